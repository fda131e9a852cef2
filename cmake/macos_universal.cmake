# The macOS plugin folder, universal (arm64 and x86_64), cross-built on this
# Linux machine: included by CMakeLists.txt when APPLEMUSIC_MACOS_UNIVERSAL is
# on (the macos-package preset), in place of the project's own targets.
#
# Each step is a build of its own, run one at a time with
# APPLEMUSIC_CROSS_JOBS jobs each:
#   1. what every cross build shares (cmake/cross.cmake): Zig, the image
#      libraries' Debian sources, and the generators and pictures built for
#      this machine;
#   2. the image libraries, static, for each Zig target (aarch64-macos.11.0,
#      x86_64-macos.11.0), in build/cross/TARGET/;
#   3. the project for each target (TARGET/ here), with
#      tools/cross/toolchain.cmake, installed into stage-TARGET/;
#   4. the two executables joined by llvm-lipo (the newest LLVM installed)
#      into universal/.
# Installing lays out the folder of the arm64 stage with the universal
# executable; cpack packs it as PLUGIN-VERSION-macos-universal.tar.gz.
include(cmake/cross.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/newest_llvm_tool.cmake)
newest_llvm_tool(LLVM_LIPO llvm-lipo)
message(STATUS "Joining the slices with ${LLVM_LIPO}")

set(targets aarch64-macos.11.0 x86_64-macos.11.0)
set(slices)
foreach(target IN LISTS targets)
  cross_libraries(${target})
  cross_plugin(${target} ${CMAKE_CURRENT_BINARY_DIR}/stage-${target})
  list(APPEND slices ${CMAKE_CURRENT_BINARY_DIR}/stage-${target}/${PLUGIN_FOLDER}/bin/applemusic-plugin)
endforeach()

# One executable for both. llvm-lipo copies each slice as it is, so the
# signature Zig's linker wrote into the arm64 one stays valid.
set(universal ${CMAKE_CURRENT_BINARY_DIR}/universal/applemusic-plugin)
add_custom_target(macos_universal ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/universal
  COMMAND ${LLVM_LIPO} -create -output ${universal} ${slices}
  DEPENDS plugin_aarch64-macos.11.0 plugin_x86_64-macos.11.0
  COMMENT "Joining the arm64 and x86_64 executables"
  VERBATIM)

# The signature checker of tests/stages/macos.sh, for this machine.
add_executable(check_macho_signature tools/cross/check_macho_signature.cc src/text/sha256.cc)
target_include_directories(check_macho_signature PRIVATE src)

install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/stage-aarch64-macos.11.0/${PLUGIN_FOLDER} DESTINATION .
  USE_SOURCE_PERMISSIONS PATTERN bin EXCLUDE)
install(PROGRAMS ${universal} DESTINATION ${PLUGIN_FOLDER}/bin)
# The script host beside it, as either architecture's build installed it.
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/stage-aarch64-macos.11.0/${PLUGIN_FOLDER}/bin/script_host.js
  DESTINATION ${PLUGIN_FOLDER}/bin)

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME ${PLUGIN_FOLDER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PLUGIN_FOLDER}-${PROJECT_VERSION}-macos-universal)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
