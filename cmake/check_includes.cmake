# Run by the build (cmake -P): fails when a file of src/ or of the virtual
# deck reaches past its include root with a relative "../" include, includes
# an outside library's header that its folder does not use, or crosses one
# of the narrow lines of the layout: the plugin sees of io only the timer
# interface and of scripts only the script-run interface, the script names,
# the result notation and the player events; the host sees of io only the
# WebSocket interface. Which folders a folder may include at all is held by
# the include roots themselves (APPLEMUSIC_USES_* in CMakeLists.txt); tests
# (*_test.cc) see everything.
#   -DSOURCE_DIR=<project source dir>
cmake_policy(SET CMP0057 NEW)

# The outside headers, each allowed only in the folders listed.
set(outside_groups asio_beast sd_bus curl pulse nlohmann codecs posix_spawn)
set(outside_asio_beast "boost/")
set(outside_asio_beast_in io mpris deck)
set(outside_sd_bus "systemd/")
set(outside_sd_bus_in io mpris system)
set(outside_curl "curl/")
set(outside_curl_in io system)
set(outside_pulse "pulse/")
set(outside_pulse_in io mpris system)
set(outside_nlohmann "nlohmann/")
set(outside_nlohmann_in json)
set(outside_codecs "turbojpeg\\.h|jpeglib\\.h|png\\.h|libdeflate\\.h|stb_")
set(outside_codecs_in image)
set(outside_posix_spawn "spawn\\.h|sys/wait\\.h")
set(outside_posix_spawn_in system deck)

# The narrow lines: in `from`, an include of folder `to` must name one of
# the files listed.
set(narrow_lines plugin_io plugin_scripts host_io)
set(narrow_plugin_io plugin io run_loop.h)
set(narrow_plugin_scripts plugin scripts script_runner.h music_scripts.h apple_script.h
    apple_event_descriptor.h state_dictionary.h player_events.h)
set(narrow_host_io host io websocket_client.h)

file(GLOB_RECURSE files "${SOURCE_DIR}/src/*.h" "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/src/*.c"
  "${SOURCE_DIR}/tools/virtual_deck/*.h" "${SOURCE_DIR}/tools/virtual_deck/*.cc")
set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include")
  file(RELATIVE_PATH relative "${SOURCE_DIR}" "${file}")
  if(relative MATCHES "^tools/virtual_deck/")
    set(folder deck)
  elseif(relative MATCHES "^src/([a-z_]+)/")
    set(folder ${CMAKE_MATCH_1})
  else()
    set(folder entry)  # src/main.cc, which wires every part
  endif()
  set(is_test OFF)
  if(relative MATCHES "_test\\.cc$")
    set(is_test ON)
  endif()
  foreach(line IN LISTS includes)
    if(line MATCHES "#[ \t]*include[ \t]*[\"<]\\.\\./")
      string(APPEND problems "  ${relative}: ${line}\n")
    endif()
    if(is_test OR folder STREQUAL "entry")
      continue()
    endif()
    foreach(group IN LISTS outside_groups)
      if(line MATCHES "#[ \t]*include[ \t]*<(${outside_${group}})" AND NOT folder IN_LIST outside_${group}_in)
        string(APPEND problems "  ${relative}: ${line} (only in ${outside_${group}_in})\n")
      endif()
    endforeach()
    foreach(narrow IN LISTS narrow_lines)
      set(rule ${narrow_${narrow}})
      list(POP_FRONT rule from to)
      if(folder STREQUAL from AND line MATCHES "#[ \t]*include[ \t]*\"${to}/([^\"]+)\"")
        if(NOT CMAKE_MATCH_1 IN_LIST rule)
          string(APPEND problems "  ${relative}: ${line} (${from} sees of ${to} only ${rule})\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "includes across a forbidden line:\n${problems}")
endif()
