#!/bin/sh
# stage-needs: none
# A smoke run of the benchmarks: checks that they run to the end and print
# their table, never their figures against a time. One test: the smoke run.
# Writes build/release (the release preset is the benchmarks' alone) and
# bench/node_peer/node_modules.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
# The release build first, as every stage's build (run-bench.sh then finds
# it built).
cmake --preset release >/dev/null
stage_build cmake --build --preset release -j "$(stage_build_jobs)"
if INSTALL_DEPS=no ./run-bench.sh --smoke; then
  stage_count 1 0
else
  stage_count 0 1
fi
stage_finish
