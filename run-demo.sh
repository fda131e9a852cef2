#!/bin/sh
# Installs what is missing, builds what the demo needs (the plugin, the
# virtual deck and the generators that draw the folder's pictures; not the
# tests), lays out the plugin folder and starts the virtual deck with the
# simulated music player (with --mpris: the MPRIS players of the session bus,
# the page offering mpv on a private bus while there is none).
# Open the address it prints.
set -eu
cd "$(dirname "$0")"
./tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target applemusic-plugin virtual-deck plugin_resources
# Laid out afresh: nothing of an older layout stays behind.
rm -rf build/plugin/com.tarvix.applemusic.klPlugin
cmake --install build/default --prefix build/plugin >/dev/null
# --mpris: the deck drives MPRIS players instead (tools/mpris-demo.sh).
if [ "${1:-}" = --mpris ]; then
  shift
  exec tools/mpris-demo.sh build/plugin/com.tarvix.applemusic.klPlugin "$@"
fi
# The demo's copy of the folder selects the simulated player's scripts.
printf '{"mode": "scripts", "folder": "Player"}\n' \
  >build/plugin/com.tarvix.applemusic.klPlugin/player.json
exec build/default/virtual-deck build/plugin/com.tarvix.applemusic.klPlugin "$@"
