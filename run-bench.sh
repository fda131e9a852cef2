#!/bin/sh
# Installs what is missing, builds in release mode, lays out the plugin
# folder and prints the benchmark table: the plugin process's own figures
# (start-up, also against a static C floor, events read per second against
# a Node plugin on the ws library, memory, CPU per poll, key answer, scaling
# with the keys shown) and the key image conversion's, each against its goal. Takes a few
# minutes. --smoke runs every loop only a few times, to check that the
# benchmark works (CI does that); its figures then mean little.
# --startup [RUNS] [EXE] takes only the start-up rows; EXE, another build of
# the plugin (the x86-64 package's executable, say), is timed in turn with
# this build's, in a copy of the same folder, and the two are set against
# each other.
set -eu
# A file named on the command line (--startup's EXE) is taken from where the
# command was run.
for arg in "$@"; do
  shift
  [ ! -f "$arg" ] || arg=$(cd "$(dirname "$arg")" && pwd)/$(basename "$arg")
  set -- "$@" "$arg"
done
cd "$(dirname "$0")"
# The test stage runs this after run-tests.sh has installed everything
# (INSTALL_DEPS=no); run by hand, it installs what is missing first.
[ "${INSTALL_DEPS:-yes}" = no ] || ./tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
cmake --install build/release --prefix build/release/plugin >/dev/null
# The Node plugin the rate of reading events is set against; without node
# the benchmark says so in its row.
peer=""
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  (cd bench/node_peer && npm ci --no-audit --no-fund --no-progress --loglevel=error) >&2
  peer=bench/node_peer/peer.mjs
fi
exec build/release/plugin_benchmark build/release/plugin/com.tarvix.applemusic.klPlugin \
  --image-benchmark build/release/image_benchmark ${peer:+--node-peer "$peer"} "$@"
