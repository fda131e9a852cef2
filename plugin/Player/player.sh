#!/bin/sh
# Drives the simulated music player from outside the plugin, e.g. from a
# virtual deck or a terminal. Uses the same state file as the plugin's scripts
# (APPLEMUSIC_SIM_STATE, see lib.sh).
#
#   player.sh is-running   prints "true" or "false"
#   player.sh launch       starts the player (as Player/Scripts/Launch.scpt does)
#   player.sh quit         quits it; playback is left paused
#   player.sh reset        the default playlist, not running, volume 50
#   player.sh state        the state record that Player/Scripts/GetState.scpt prints
#   player.sh volume       prints the volume, 0..100
#   player.sh repeat-on | repeat-off | repeat-toggle
#   player.sh play | pause | playpause | next | previous | artwork
#   player.sh shuffle-on | shuffle-off | shuffle-toggle
#   player.sh love-on | love-off | love-toggle | volume-up | volume-down
#
# Commands other than is-running, launch, quit and reset fail with error -600
# while the player is not running.
case $0 in */*) player_dir=${0%/*} ;; *) player_dir=. ;; esac
if [ $# -ne 1 ]; then
  echo "usage: $0 COMMAND (is-running, launch, quit, reset, state, volume, ...)" >&2
  exit 2
fi
. "$player_dir/lib.sh"
player_main player.sh "$1"
