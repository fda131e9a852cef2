# macOS on Intel; see toolchain.cmake.
set(APPLEMUSIC_MACOS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
