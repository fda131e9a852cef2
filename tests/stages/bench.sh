#!/bin/sh
# stage-needs: none
# A smoke run of the benchmarks: checks that they run to the end and print
# their table, never their figures against a time. One test: the smoke run.
# Writes build/release (the release preset is the benchmarks' alone) and
# bench/node_peer/node_modules.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(stage_jobs)}"
# The release build and the smoke run alike at the builds' lower priority:
# the smoke run's figures are not read.
if stage_build env INSTALL_DEPS=no ./run-bench.sh --smoke; then
  stage_count 1 0
else
  stage_count 0 1
fi
stage_finish
