# What the cross-built packages share (the macOS universal folder of
# cmake/macos_universal.cmake, the Linux packages of
# cmake/linux_packages.cmake), in build/cross/ of the checkout, whichever of
# them runs first making it and the other taking it:
#   - Zig 0.11.0, the cross compiler, from npm (tools/cross/install-zig.sh);
#   - the Debian sources of the four image libraries (fetch-sources.sh);
#   - a folder of links to the headers the compiler may see (headers/);
#   - the generators, and the pictures they draw, built for THIS machine
#     (host-tools/, a plain Linux configuration of this project).
# Each is made under a lock of its own, so the two package builds may run at
# once. After this file, cross_libraries(TARGET) adds the image libraries
# for a Zig target, built into build/cross/TARGET/ (build-libs.sh), and
# cross_plugin(TARGET STAGE) the project configured for it with
# tools/cross/toolchain.cmake and installed into STAGE.
include(ExternalProject)

set(cross ${CMAKE_CURRENT_SOURCE_DIR}/build/cross)
set(cross_tools ${CMAKE_CURRENT_SOURCE_DIR}/tools/cross)
set(stamps ${CMAKE_CURRENT_BINARY_DIR}/stamps)
set(host_tools ${cross}/host-tools)
file(MAKE_DIRECTORY ${stamps} ${cross})
find_program(NPM npm REQUIRED)
find_program(FLOCK flock REQUIRED)
if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
  set(jobs_default $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
else()
  cmake_host_system_information(RESULT jobs_default QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(APPLEMUSIC_CROSS_JOBS ${jobs_default} CACHE STRING "Parallel jobs of each step of a cross build")
set(jobs ${APPLEMUSIC_CROSS_JOBS})

# The header-only libraries, and the headers of the libraries the Linux
# plugin opens at run time (sd-bus, curl, libpulse), each through a link of
# its own: the cross compiler must never see /usr/include, where the build
# machine's glibc headers are. The Linux ones come with pkg-config files
# that give their headers and no library to link.
set(header_links include/boost include/nlohmann share/cmake/nlohmann_json
  linux/include/systemd linux/include/pulse linux/include/curl)
set(header_targets /usr/include/boost /usr/include/nlohmann /usr/share/cmake/nlohmann_json
  /usr/include/systemd /usr/include/pulse /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/curl)
file(MAKE_DIRECTORY ${cross}/headers/include ${cross}/headers/share/cmake ${cross}/headers/linux/include
  ${cross}/headers/lib/pkgconfig)
foreach(link target IN ZIP_LISTS header_links header_targets)
  get_filename_component(target ${target} ABSOLUTE)
  if(NOT EXISTS ${target})
    message(FATAL_ERROR "${target} is missing (tools/install-deps.sh installs it)")
  endif()
  if(NOT IS_SYMLINK ${cross}/headers/${link})
    file(CREATE_LINK ${target} ${cross}/headers/${link} SYMBOLIC)
  endif()
endforeach()
foreach(module IN ITEMS libsystemd libcurl libpulse)
  file(CONFIGURE OUTPUT ${cross}/headers/lib/pkgconfig/${module}.pc CONTENT
"Name: ${module}
Description: ${module}'s headers only: the plugin opens the library at run time
Version: 0
Cflags: -I${cross}/headers/linux/include
")
endforeach()

# Zig, installed by npm ci from the project's lock file.
add_custom_command(
  OUTPUT ${stamps}/zig
  COMMAND sh ${cross_tools}/install-zig.sh ${cross}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/zig
  DEPENDS ${cross_tools}/install-zig.sh ${cross_tools}/package.json ${cross_tools}/package-lock.json
  COMMENT "Installing Zig 0.11.0 from npm"
  USES_TERMINAL VERBATIM)

# The Debian sources.
add_custom_command(
  OUTPUT ${stamps}/sources
  COMMAND sh ${cross_tools}/fetch-sources.sh ${cross}
  COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/sources
  DEPENDS ${cross_tools}/fetch-sources.sh ${cross_tools}/debian-sources.list
  COMMENT "Fetching the image libraries' Debian sources"
  USES_TERMINAL VERBATIM)

# The generators and the pictures, for this machine: a Release build of the
# plugin's resources, configured once. Run on every build (ninja finds
# nothing to do when nothing changed).
add_custom_target(cross_host_tools
  COMMAND ${FLOCK} ${cross}/host-tools.lock
          sh -c "[ -f '${host_tools}/build.ninja' ] || '${CMAKE_COMMAND}' -S '${CMAKE_CURRENT_SOURCE_DIR}' -B '${host_tools}' -G Ninja -DCMAKE_BUILD_TYPE=Release -DAPPLEMUSIC_TESTS=OFF -DAPPLEMUSIC_BENCHMARKS=OFF >'${cross}/host-tools.configure.log' || { cat '${cross}/host-tools.configure.log'; exit 1; }; '${CMAKE_COMMAND}' --build '${host_tools}' --target plugin_resources -j ${jobs}"
  COMMENT "Building the generators and drawing the pictures for this machine"
  USES_TERMINAL VERBATIM)

# cross_libraries(TARGET): zlib, libpng, libdeflate and libjpeg-turbo,
# static, for the Zig target TARGET; the target cross_libs_TARGET.
function(cross_libraries target)
  add_custom_command(
    OUTPUT ${stamps}/libs-${target}
    COMMAND ${CMAKE_COMMAND} -E env JOBS=${jobs} sh ${cross_tools}/build-libs.sh ${target}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamps}/libs-${target}
    DEPENDS ${stamps}/zig ${stamps}/sources ${cross_tools}/build-libs.sh ${cross_tools}/toolchain.cmake
            ${cross_tools}/zig-tool
    COMMENT "Building zlib, libpng, libdeflate and libjpeg-turbo for ${target}"
    USES_TERMINAL VERBATIM)
  add_custom_target(cross_libs_${target} DEPENDS ${stamps}/libs-${target})
endfunction()

# cross_plugin(TARGET STAGE): the project for the Zig target TARGET, built
# in TARGET/ of this build (the executable and the plugin folder's
# resources) and installed into STAGE, afresh each time; the target
# plugin_TARGET.
function(cross_plugin target stage)
  ExternalProject_Add(plugin_${target}
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/${target}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${cross_tools}/toolchain.cmake -DAPPLEMUSIC_CROSS_TARGET=${target}
               -DCMAKE_BUILD_TYPE=Release -DAPPLEMUSIC_HOST_TOOLS=${host_tools}
               -DAPPLEMUSIC_TESTS=OFF -DAPPLEMUSIC_BENCHMARKS=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target applemusic-plugin plugin_resources -j ${jobs}
    INSTALL_COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install <BINARY_DIR> --prefix ${stage}
    DEPENDS cross_host_tools cross_libs_${target}
    BUILD_ALWAYS ON
    USES_TERMINAL_CONFIGURE ON USES_TERMINAL_BUILD ON USES_TERMINAL_INSTALL ON)
endfunction()
