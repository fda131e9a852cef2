#!/bin/sh
# Installs what is missing, builds, and runs every test: the whole suite in a
# normal build and again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the stages in tests/stages: a smoke run of the benchmarks, the browser
# test of the virtual deck, the fuzzers' smoke runs, the plugin under
# Valgrind, and the script runner's portable path (the one a Mac uses) with
# its tests.
# Exits non-zero when any test fails.
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh

echo "== build and test (default)"
cmake --preset default >/dev/null
cmake --build --preset default
ctest --preset default

echo "== build and test (asan)"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan

for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  sh "$stage"
done
