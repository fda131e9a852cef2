#!/bin/sh
# A smoke run of the benchmarks: checks that they run to the end and print
# their table, never their figures against a time.
set -eu
cd "$(dirname "$0")/../.."
INSTALL_DEPS=no ./run-bench.sh --smoke
