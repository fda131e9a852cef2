# The macOS plugin folder, universal (arm64 and x86_64), cross-built on this
# Linux machine: included by CMakeLists.txt when APPLEMUSIC_MACOS_UNIVERSAL is
# on (the macos-package preset), in place of the project's own targets.
#
# Each step is a build of its own, run one at a time with
# APPLEMUSIC_MACOS_JOBS jobs each:
#   1. Zig 0.11.0, the cross compiler, from npm (tools/macos-cross/package-lock.json);
#   2. the Debian sources of the four image libraries (fetch-sources.sh);
#   3. those libraries, static, for each architecture (build-libs.sh);
#   4. the generators that draw the images, built for THIS machine
#      (host-tools/, a plain Linux configuration of this project);
#   5. the project for each architecture (arm64/, x86_64/), with
#      tools/macos-cross/toolchain-ARCH.cmake, installed into stage-ARCH/;
#   6. the two executables joined by llvm-lipo (the newest LLVM installed)
#      into universal/.
# Installing lays out the folder of stage-arm64/ with the universal
# executable; cpack packs it as PLUGIN-VERSION-macos-universal.tar.gz. Zig,
# the sources, the libraries and every cache live in build/macos-cross/ of
# the checkout, which the toolchain files look in.
include(ExternalProject)

set(cross ${CMAKE_CURRENT_SOURCE_DIR}/build/macos-cross)
set(tools ${CMAKE_CURRENT_SOURCE_DIR}/tools/macos-cross)
set(stamps ${CMAKE_CURRENT_BINARY_DIR}/stamps)
file(MAKE_DIRECTORY ${stamps} ${cross}/zig)
find_program(NPM npm REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/newest_llvm_tool.cmake)
newest_llvm_tool(LLVM_LIPO llvm-lipo)
message(STATUS "Joining the slices with ${LLVM_LIPO}")
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs_default $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT jobs_default QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(APPLEMUSIC_MACOS_JOBS ${jobs_default} CACHE STRING "Parallel jobs of each step of the macOS build")
set(jobs ${APPLEMUSIC_MACOS_JOBS})

# The header-only libraries, each through a folder of its own: the cross
# compiler must never see /usr/include, where glibc's headers are.
file(MAKE_DIRECTORY ${cross}/headers/include ${cross}/headers/share/cmake)
foreach(link IN ITEMS include/boost include/nlohmann share/cmake/nlohmann_json)
  get_filename_component(target /usr/${link} ABSOLUTE)
  if(NOT EXISTS ${target})
    message(FATAL_ERROR "/usr/${link} is missing (tools/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK ${target} ${cross}/headers/${link} SYMBOLIC)
endforeach()

# 1. Zig, installed by npm ci from the project's lock file (its integrity
#    hash is all that ties the third-party upload to Zig's release).
add_custom_command(
  OUTPUT ${stamps}/zig
  COMMAND ${CMAKE_COMMAND} -E copy ${tools}/package.json ${tools}/package-lock.json ${cross}/zig
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error --cache ${cross}/npm-cache
  COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/zig
  WORKING_DIRECTORY ${cross}/zig
  DEPENDS ${tools}/package.json ${tools}/package-lock.json
  COMMENT "Installing Zig 0.11.0 from npm"
  USES_TERMINAL VERBATIM)

# 2. The Debian sources.
add_custom_command(
  OUTPUT ${stamps}/sources
  COMMAND sh ${tools}/fetch-sources.sh ${cross}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/sources
  DEPENDS ${tools}/fetch-sources.sh ${tools}/debian-sources.list
  COMMENT "Fetching the image libraries' Debian sources"
  USES_TERMINAL VERBATIM)

set(toolchain_files ${tools}/toolchain.cmake ${tools}/zig-tool)
set(archs arm64 x86_64)
set(slices)
foreach(arch IN LISTS archs)
  # 3. The image libraries for the architecture.
  add_custom_command(
    OUTPUT ${stamps}/libs-${arch}
    COMMAND ${CMAKE_COMMAND} -E env JOBS=${jobs} sh ${tools}/build-libs.sh ${arch}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/libs-${arch}
    DEPENDS ${stamps}/zig ${stamps}/sources ${tools}/build-libs.sh ${tools}/toolchain-${arch}.cmake
            ${toolchain_files}
    COMMENT "Building zlib, libpng, libdeflate and libjpeg-turbo for ${arch}"
    USES_TERMINAL VERBATIM)
  add_custom_target(macos_libs_${arch} DEPENDS ${stamps}/libs-${arch})
endforeach()

# 4. The generators, for this machine.
ExternalProject_Add(host_tools
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/host-tools
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DAPPLEMUSIC_TESTS=OFF -DAPPLEMUSIC_BENCHMARKS=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target make_key_icons -j ${jobs}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_CONFIGURE ON USES_TERMINAL_BUILD ON)

# 5. The project for each architecture.
foreach(arch IN LISTS archs)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/stage-${arch})
  ExternalProject_Add(plugin_${arch}
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/${arch}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${tools}/toolchain-${arch}.cmake -DCMAKE_BUILD_TYPE=Release
               -DAPPLEMUSIC_HOST_TOOLS=${CMAKE_CURRENT_BINARY_DIR}/host-tools
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target applemusic-plugin plugin_resources -j ${jobs}
    INSTALL_COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install <BINARY_DIR> --prefix ${stage}
    DEPENDS host_tools macos_libs_${arch}
    BUILD_ALWAYS ON
    USES_TERMINAL_CONFIGURE ON USES_TERMINAL_BUILD ON USES_TERMINAL_INSTALL ON)
  list(APPEND slices ${stage}/${PLUGIN_FOLDER}/bin/applemusic-plugin)
endforeach()

# 6. One executable for both. llvm-lipo copies each slice as it is, so the
#    signature Zig's linker wrote into the arm64 one stays valid.
set(universal ${CMAKE_CURRENT_BINARY_DIR}/universal/applemusic-plugin)
add_custom_target(macos_universal ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/universal
  COMMAND ${LLVM_LIPO} -create -output ${universal} ${slices}
  DEPENDS plugin_arm64 plugin_x86_64
  COMMENT "Joining the arm64 and x86_64 executables"
  VERBATIM)

# The signature checker of tests/stages/macos.sh, for this machine.
add_executable(check_macho_signature tools/macos-cross/check_macho_signature.cc src/text/sha256.cc)
target_include_directories(check_macho_signature PRIVATE src)

install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stage-arm64/${PLUGIN_FOLDER} DESTINATION .
  USE_SOURCE_PERMISSIONS PATTERN bin EXCLUDE)
install(PROGRAMS ${universal} DESTINATION ${PLUGIN_FOLDER}/bin)
# The script host beside it, as either architecture's build installed it.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/stage-arm64/${PLUGIN_FOLDER}/bin/script_host.js
  DESTINATION ${PLUGIN_FOLDER}/bin)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PLUGIN_FOLDER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PLUGIN_FOLDER}-${PROJECT_VERSION}-macos-universal)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
