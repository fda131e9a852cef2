#!/bin/sh
# Starts the virtual deck on a copy of the plugin folder set to MPRIS
# players (player.json, every script built in), for ./run-demo.sh --mpris.
#
#   tools/mpris-demo.sh PLUGIN_FOLDER [virtual deck options]
#
# The keys show and drive the player the plugin chooses on the user's
# session bus, and the page says which one that is. While it finds none
# (or there is no session bus), the page offers a button that starts mpv
# (with mpv-mpris) on a private bus, paused on three tracks generated here,
# each with a cover of its own, and starts the plugin again on that bus, so
# that the whole real path can be seen on any machine. The deck stops mpv
# and the bus when it ends. MPRIS_DEMO_PLAYER=mpv presses the button at once.
# The copy and the tracks are made in MPRIS_DEMO_DIR (build/mpris-demo).
set -eu
source_folder=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
work=${MPRIS_DEMO_DIR:-$here/build/mpris-demo}
rm -rf "$work"
mkdir -p "$work"
folder=$work/$(basename "$source_folder")
cp -R "$source_folder" "$folder"
rm -rf "$folder/Scripts"
printf '{"mode": "mpris", "players": [], "launch": ["mpv", "--idle=yes", "--force-window=no"]}\n' \
  >"$folder/player.json"

# Three 30-second tones (a tenth of a second to make), each in a directory
# of its own beside the cover that mpv-mpris hands out as its artwork.
n=1
for freq in 330 440 550; do
  mkdir -p "$work/music/$n"
  sox -n -r 8000 -c 1 "$work/music/$n/track-$n.flac" synth 30 sine "$freq" vol 0.05
  art=$source_folder/Player/Artwork/track-$n.jpg
  [ ! -f "$art" ] || cp "$art" "$work/music/$n/cover.jpg"
  n=$((n + 1))
done

start=
[ "${MPRIS_DEMO_PLAYER:-}" != mpv ] || start=--start-mpris-player
exec "$here/build/default/virtual-deck" "$folder" --mpris "$work/music" $start "$@"
