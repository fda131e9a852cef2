#!/bin/sh
# Installs what is missing, builds, lays out the plugin folder and starts the
# virtual deck with the simulated music player. Open the address it prints.
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
cmake --install build/default --prefix build/plugin >/dev/null
exec build/default/virtual-deck build/plugin/com.tarvix.applemusic.klPlugin "$@"
