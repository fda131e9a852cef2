#!/bin/sh
# stage-needs: none
# stage-order: 10
# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset, in build/asan): any leak, bad access or undefined
# behaviour fails its test.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
# Configured in its build slot too: the first stage to ask gets the slot.
stage_build sh -c 'cmake --preset asan >/dev/null && cmake --build --preset asan -j "$1"' \
  asan "$(stage_build_jobs)"
stage_ctest asan
