#!/bin/sh
# The virtual deck in a real browser: lays out the plugin folder from the
# default build, installs the test's npm packages and lets Chromium drive the
# deck's page (tests/browser/deck.test.mjs). Builds nothing; exits non-zero
# when the test fails. The screenshots land in build/artifacts/ (deck.png,
# deck-1280.png, deck-800x600.png, deck-plugin-gone.png, deck-stopped.png,
# deck-mpris.png). The MPRIS case runs tools/mpris-demo.sh with no session
# bus (mpv, mpv-mpris, dbus-daemon and sox from the Debian packages).
set -eu
cd "$(dirname "$0")/../.."
if [ ! -x build/default/virtual-deck ]; then
  echo "browser stage: build/default/virtual-deck is missing; build the default preset first" >&2
  exit 1
fi
# Laid out afresh: nothing of an older layout stays behind.
rm -rf build/plugin/com.tarvix.applemusic.klPlugin
cmake --install build/default --prefix build/plugin >/dev/null
# The simulated player's scripts, selected as ./run-demo.sh selects them.
printf '{"mode": "scripts", "folder": "Player"}\n' \
  >build/plugin/com.tarvix.applemusic.klPlugin/player.json
cd tests/browser
npm ci --no-audit --no-fund --loglevel=error
node deck.test.mjs
