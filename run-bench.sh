#!/bin/sh
# Installs what is missing, builds in release mode, lays out the plugin
# folder and prints the benchmark table: the plugin process's own figures
# (start-up, memory, CPU per poll, key answer, scaling with the keys shown)
# and the key image conversion's, each against its goal. Takes a few
# minutes. --smoke runs every loop only a few times, to check that the
# benchmark works (CI does that); its figures then mean little.
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
cmake --install build/release --prefix build/release/plugin >/dev/null
exec build/release/plugin_benchmark build/release/plugin/com.tarvix.applemusic.klPlugin \
  --image-benchmark build/release/image_benchmark "$@"
