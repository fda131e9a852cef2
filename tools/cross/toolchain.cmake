# Cross-compiles for macOS 11 or later on this Linux machine with Zig 0.11's
# clang (see zig-tool), which carries macOS's C library headers and the
# system library's stubs: no Apple SDK is involved. Included by
# toolchain-arm64.cmake and toolchain-x86_64.cmake, which set
# APPLEMUSIC_MACOS_ARCH (Apple's name of the architecture).
#
# Only this checkout's build/macos-cross/ is searched: the image libraries
# built there for the architecture (prefix/), and a folder of links to the
# header-only libraries Boost and nlohmann-json (headers/). /usr/include
# itself is never seen, or glibc's headers would leak into a macOS compile.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${APPLEMUSIC_MACOS_ARCH})
# Darwin 20 is macOS 11.
set(CMAKE_SYSTEM_VERSION 20.0)
if(APPLEMUSIC_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
else()
  set(zig_arch ${APPLEMUSIC_MACOS_ARCH})
endif()
get_filename_component(macos_cross_root "${CMAKE_CURRENT_LIST_DIR}/../../build/macos-cross" ABSOLUTE)
set(zig_bin ${CMAKE_CURRENT_LIST_DIR}/bin/${zig_arch}-macos)
set(CMAKE_C_COMPILER ${zig_bin}-cc)
set(CMAKE_CXX_COMPILER ${zig_bin}-c++)
set(CMAKE_AR ${zig_bin}-ar CACHE FILEPATH "Zig's archiver")
set(CMAKE_RANLIB ${zig_bin}-ranlib CACHE FILEPATH "Zig's archive indexer")
# CMake's Apple binutils check wants one; nothing here installs a shared
# library, whose names it would rewrite.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/newest_llvm_tool.cmake)
newest_llvm_tool(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool)
# libjpeg-turbo's x86-64 SIMD: Debian's nasm writes Mach-O objects.
set(CMAKE_ASM_NASM_COMPILER /usr/bin/nasm)
set(CMAKE_OSX_SYSROOT "" CACHE PATH "none: Zig carries the headers and stubs")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "none: the -target of zig-tool says 11.0")

set(CMAKE_FIND_ROOT_PATH ${macos_cross_root}/${APPLEMUSIC_MACOS_ARCH}/prefix ${macos_cross_root}/headers)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(Boost_NO_BOOST_CMAKE ON)
set(ENV{PKG_CONFIG_LIBDIR} ${macos_cross_root}/${APPLEMUSIC_MACOS_ARCH}/prefix/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Boost 1.74's Asio, under C++20, asks for std::result_of unless told that
# std::invoke_result is there; libc++ no longer has the former.
set(CMAKE_CXX_FLAGS_INIT "-DBOOST_ASIO_HAS_STD_INVOKE_RESULT=1")
# Symbols are stripped by the linker, which signs the arm64 executable last:
# nothing may change it afterwards (GNU strip does not know Mach-O anyway).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-s")
set(APPLEMUSIC_LINKER_STRIPS ON)
# The Mac compiles the AppleScripts: osacompile exists only there.
set(APPLEMUSIC_SHIP_SCRIPT_SOURCES ON)
