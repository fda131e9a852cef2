# macOS on Apple silicon; see toolchain.cmake.
set(APPLEMUSIC_MACOS_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)
