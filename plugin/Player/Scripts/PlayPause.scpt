#!/bin/sh
# Toggles between playing and paused; a stopped player starts playing.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" playpause
