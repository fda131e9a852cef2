# The Linux packages, for x86-64 and 64-bit ARM with glibc 2.31 or later,
# cross-built on this machine with Zig: included by CMakeLists.txt when
# APPLEMUSIC_LINUX_PACKAGES is on (the linux-packages preset), in place of
# the project's own targets.
#
# Each step is a build of its own, run one at a time with
# APPLEMUSIC_CROSS_JOBS jobs each:
#   1. what every cross build shares (cmake/cross.cmake): Zig, the image
#      libraries' Debian sources, and the generators and pictures built for
#      this machine;
#   2. the image libraries, static, for each Zig target
#      (x86_64-linux-gnu.2.31, aarch64-linux-gnu.2.31), in build/cross/TARGET/;
#   3. the project for each target (TARGET/ here), with
#      tools/cross/toolchain.cmake, installed into stage-TARGET/;
#   4. each stage's plugin folder packed into
#      PLUGIN-VERSION-linux-ARCH.tar.gz here, with its .sha256.
# Zig links the executables against glibc 2.31's symbol versions and puts
# LLVM's C++ runtime in them; the image libraries are linked in too, and
# libsystemd, libcurl and libpulse are opened at first use, as in every
# Linux build. The packages are the ones a user downloads.
include(cmake/cross.cmake)

set(linux_targets x86_64-linux-gnu.2.31 aarch64-linux-gnu.2.31)
set(linux_archs x86_64 arm64)
foreach(target arch IN ZIP_LISTS linux_targets linux_archs)
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/stage-${target})
  set(tarball ${CMAKE_CURRENT_BINARY_DIR}/${PLUGIN_FOLDER}-${PROJECT_VERSION}-linux-${arch}.tar.gz)
  cross_libraries(${target})
  cross_plugin(${target} ${stage})
  # Packed on every build: the stage is installed afresh each time.
  add_custom_target(linux_package_${arch} ALL
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${PLUGIN_FOLDER} -DOUTPUT=${tarball}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/pack_folder.cmake
    WORKING_DIRECTORY ${stage}
    DEPENDS plugin_${target}
    BYPRODUCTS ${tarball} ${tarball}.sha256
    COMMENT "Packing the ${arch} plugin folder"
    VERBATIM)
endforeach()
