#!/bin/sh
# The whole suite (ctest) in the default build, which ./run-tests.sh builds
# before this stage starts. Tests run side by side, one per core.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
stage_scratch scratch
status=0
ctest --preset default -j "$(stage_jobs)" >"$scratch/ctest.out" 2>&1 || status=1
cat "$scratch/ctest.out"
stage_ctest_counts "$scratch/ctest.out"
stage_finish "$status"
