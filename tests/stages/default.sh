#!/bin/sh
# The whole suite (ctest) in the default build, which ./run-tests.sh builds
# before this stage starts. Tests run side by side, one per core.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
stage_ctest default
