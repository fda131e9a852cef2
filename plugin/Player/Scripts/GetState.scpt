#!/bin/sh
# Prints the player state record: shuffle, loved, repeat, player state, track.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" state
