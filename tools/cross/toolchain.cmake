# Cross-compiles on this Linux machine with Zig 0.11's clang (see zig-tool)
# for the Zig target APPLEMUSIC_CROSS_TARGET, given on the command line:
#   aarch64-macos.11.0, x86_64-macos.11.0    macOS 11 or later: Zig carries
#       macOS's C library headers and the system library's stubs, no Apple
#       SDK is involved;
#   x86_64-linux-gnu.2.31, aarch64-linux-gnu.2.31    Linux with glibc 2.31
#       or later: Zig links against that glibc's symbol versions, and the
#       C++ runtime (LLVM's libc++) goes into the executable.
#
# Only this checkout's build/cross/ is searched: the image libraries built
# there for the target (TARGET/prefix/, by build-libs.sh), and a folder of
# links to the header-only libraries and, for Linux, to the headers of the
# libraries opened at run time (headers/). /usr/include itself is never
# seen, or the build machine's glibc headers would leak into the compile.
if(NOT APPLEMUSIC_CROSS_TARGET)
  message(FATAL_ERROR "toolchain.cmake needs -DAPPLEMUSIC_CROSS_TARGET=ZIG_TARGET")
endif()
# try_compile's projects read this file again: they get the target too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES APPLEMUSIC_CROSS_TARGET)
string(REGEX MATCH "^[^-]+" zig_arch ${APPLEMUSIC_CROSS_TARGET})
get_filename_component(cross_root "${CMAKE_CURRENT_LIST_DIR}/../../build/cross" ABSOLUTE)
set(target_root ${cross_root}/${APPLEMUSIC_CROSS_TARGET})

# The compiler, archiver and indexer: links to zig-tool, which reads the
# target from the folder they are in.
set(zig_bin ${target_root}/bin)
foreach(tool IN ITEMS cc c++ ar ranlib)
  if(NOT EXISTS ${zig_bin}/${tool})
    file(MAKE_DIRECTORY ${zig_bin})
    file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR}/zig-tool ${zig_bin}/${tool} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_C_COMPILER ${zig_bin}/cc)
set(CMAKE_CXX_COMPILER ${zig_bin}/c++)
set(CMAKE_AR ${zig_bin}/ar CACHE FILEPATH "Zig's archiver")
set(CMAKE_RANLIB ${zig_bin}/ranlib CACHE FILEPATH "Zig's archive indexer")
# libjpeg-turbo's x86-64 SIMD: Debian's nasm writes Mach-O and ELF objects.
set(CMAKE_ASM_NASM_COMPILER /usr/bin/nasm)

if(APPLEMUSIC_CROSS_TARGET MATCHES "-macos")
  set(CMAKE_SYSTEM_NAME Darwin)
  # Apple's name of the architecture; Darwin 20 is macOS 11.
  if(zig_arch STREQUAL "aarch64")
    set(CMAKE_SYSTEM_PROCESSOR arm64)
  else()
    set(CMAKE_SYSTEM_PROCESSOR ${zig_arch})
  endif()
  set(CMAKE_SYSTEM_VERSION 20.0)
  # CMake's Apple binutils check wants one; nothing here installs a shared
  # library, whose names it would rewrite.
  include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/newest_llvm_tool.cmake)
  newest_llvm_tool(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool)
  set(CMAKE_OSX_SYSROOT "" CACHE PATH "none: Zig carries the headers and stubs")
  set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "none: the Zig target says 11.0")
  # Symbols are stripped by the linker, which signs the arm64 executable
  # last: nothing may change it afterwards (GNU strip does not know Mach-O
  # anyway).
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
  set(APPLEMUSIC_LINKER_STRIPS ON)
  # The Mac compiles the AppleScripts: osacompile exists only there.
  set(APPLEMUSIC_SHIP_SCRIPT_SOURCES ON)
else()
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${zig_arch})
  # The linker strips the executable too: the build machine's strip knows
  # only its own architecture.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
  set(APPLEMUSIC_LINKER_STRIPS ON)
  # glibc's loader reads packed relocations (DT_RELR) from 2.36 on only.
  set(APPLEMUSIC_PACK_RELOCATIONS OFF CACHE BOOL "Pack the executable's relocations (glibc 2.36 or later)")
endif()

set(CMAKE_FIND_ROOT_PATH ${target_root}/prefix ${cross_root}/headers)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(Boost_NO_BOOST_CMAKE ON)
set(ENV{PKG_CONFIG_LIBDIR} ${target_root}/prefix/lib/pkgconfig:${cross_root}/headers/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Boost 1.74's Asio, under C++20, asks for std::result_of unless told that
# std::invoke_result is there; libc++ no longer has the former.
set(CMAKE_CXX_FLAGS_INIT "-DBOOST_ASIO_HAS_STD_INVOKE_RESULT=1")
