#!/bin/sh
# Starts the virtual deck on a copy of the plugin folder set to MPRIS
# players (player.json, every script built in), for ./run-demo.sh --mpris.
#
#   tools/mpris-demo.sh PLUGIN_FOLDER [virtual deck options]
#
# The keys then show and drive the players of the user's session bus. When
# there is no session bus, or no MPRIS player runs on it, a private bus is
# started with mpv (and mpv-mpris) playing three generated tracks, each with
# a cover of its own, so that the whole real path can be seen on any
# machine; it is stopped when the deck ends. MPRIS_DEMO_PLAYER=mpv forces it.
set -eu
source_folder=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
work=$here/build/mpris-demo
rm -rf "$work"
mkdir -p "$work"
folder=$work/$(basename "$source_folder")
cp -R "$source_folder" "$folder"
rm -rf "$folder/Scripts"
printf '{"mode": "mpris", "players": [], "launch": ["mpv", "--idle=yes", "--force-window=no"]}\n' \
  >"$folder/player.json"

players() {
  busctl --user list --no-legend 2>/dev/null | awk '$1 ~ /^org\.mpris\.MediaPlayer2\./ && $2 != "-" {print $1}'
}

pids=
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT INT TERM

if [ "${MPRIS_DEMO_PLAYER:-}" = mpv ] || [ -z "$(players)" ]; then
  echo "No MPRIS player on the session bus: starting mpv on a private bus." >&2
  mkdir -p "$work/music"
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" &
  pids="$pids $!"
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
  n=1
  for freq in 330 440 550; do
    mkdir -p "$work/music/$n"
    sox -n -r 22050 -c 2 "$work/music/$n/track-$n.flac" synth 120 sine "$freq" vol 0.05
    art=$source_folder/Player/Artwork/track-$n.jpg
    [ ! -f "$art" ] || cp "$art" "$work/music/$n/cover.jpg"
    n=$((n + 1))
  done
  i=0
  while [ ! -S "$work/bus" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  mpv --no-video --ao=null --idle=yes --no-terminal --pause --no-config \
    --script=/usr/lib/mpv-mpris/mpris.so "$work/music"/*/track-*.flac &
  pids="$pids $!"
fi
echo "MPRIS players: $(players | tr '\n' ' ')" >&2
"$here/build/default/virtual-deck" "$folder" "$@"
