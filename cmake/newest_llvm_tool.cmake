# newest_llvm_tool(VAR NAME): sets VAR (a cache entry) to the newest
# installed /usr/bin/NAME-N of Debian's versioned LLVM tools (llvm-lipo-14 on
# Debian 12, llvm-lipo-19 on Debian 13), or fails when there is none. A path
# already in the cache is kept, so that one can be chosen with -DVAR=PATH.
function(newest_llvm_tool var name)
  if(${var})
    return()
  endif()
  file(GLOB candidates /usr/bin/${name}-[0-9]*)
  set(versions)
  foreach(candidate IN LISTS candidates)
    string(REGEX MATCH "-([0-9]+)$" suffix ${candidate})
    if(suffix)
      list(APPEND versions ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT versions)
    message(FATAL_ERROR "no /usr/bin/${name}-N (tools/install-deps.sh installs LLVM)")
  endif()
  list(SORT versions COMPARE NATURAL ORDER DESCENDING)
  list(GET versions 0 newest)
  set(${var} /usr/bin/${name}-${newest} CACHE FILEPATH "LLVM's ${name}, the newest installed")
endfunction()
