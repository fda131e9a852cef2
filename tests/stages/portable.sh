#!/bin/sh
# The script runner's portable POSIX path, the one a Mac runs (posix_spawn;
# the child's exit seen by a periodic check where there is no kqueue), built
# on Linux with the portable preset: the script runner's tests, the player
# scripts' and the end-to-end tests of the real binary run against it. Only
# their own test binary (applemusic_portable_tests) and what it needs are
# built, in build/portable.
set -eu
cd "$(dirname "$0")/../.."
jobs=${PORTABLE_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -le 6 ] || jobs=6
cmake --preset portable >/dev/null
cmake --build --preset portable -j "$jobs"
build/portable/applemusic_portable_tests
