#!/bin/sh
# Pauses playback; a stopped player stays stopped.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" pause
