#!/bin/sh
# stage-needs: none
# The script runner's portable POSIX path, the one a Mac runs (posix_spawn;
# the child's exit seen by a periodic check where there is no kqueue), built
# on Linux with the portable preset: the script runner's tests, the player
# scripts' and the end-to-end tests of the real binary run against it. Only
# their own test binary (applemusic_portable_tests) and what it needs are
# built, in build/portable.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
cmake --preset portable >/dev/null
stage_build cmake --build --preset portable -j "$(stage_build_jobs)"
stage_scratch scratch
status=0
build/portable/applemusic_portable_tests >"$scratch/tests.out" 2>&1 || status=1
cat "$scratch/tests.out"
stage_gtest_counts "$scratch/tests.out"
stage_finish "$status"
