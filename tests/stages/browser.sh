#!/bin/sh
# The virtual deck in a real browser: lays out the plugin folder from the
# default build, installs the test's npm packages and lets Chromium drive the
# deck's page (tests/browser/deck.test.mjs). Builds nothing; exits non-zero
# when the test fails. Counts the test's cases. Everything lands in
# build/browser/: the plugin folder (plugin/), the MPRIS demo's copy of it
# (mpris-demo/) and the screenshots (artifacts/: deck.png, deck-1280.png,
# deck-800x600.png, deck-plugin-gone.png, deck-stopped.png, deck-mpris.png).
# The MPRIS case runs tools/mpris-demo.sh with no session bus (mpv,
# mpv-mpris, dbus-daemon and sox from the Debian packages).
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
if [ ! -x build/default/virtual-deck ]; then
  echo "browser stage: build/default/virtual-deck is missing; build the default preset first" >&2
  exit 1
fi
out=$(pwd)/build/browser
folder=$out/plugin/com.tarvix.applemusic.klPlugin
# Laid out afresh: nothing of an older layout stays behind.
rm -rf "$out/plugin" "$out/mpris-demo"
mkdir -p "$out"
cmake --install build/default --prefix "$out/plugin" >/dev/null
# The simulated player's scripts, selected as ./run-demo.sh selects them.
printf '{"mode": "scripts", "folder": "Player"}\n' >"$folder/player.json"
(cd tests/browser && npm ci --no-audit --no-fund --no-progress --loglevel=error)
stage_scratch scratch
status=0
PLUGIN_FOLDER=$folder ARTIFACTS_DIR=$out/artifacts MPRIS_DEMO_DIR=$out/mpris-demo \
  node tests/browser/deck.test.mjs >"$scratch/browser.out" 2>&1 || status=1
cat "$scratch/browser.out"
counts=$(sed -n 's/^browser: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$scratch/browser.out" | tail -n 1)
if [ -n "$counts" ]; then
  stage_count $counts
else
  stage_count 0 1
fi
stage_finish "$status"
