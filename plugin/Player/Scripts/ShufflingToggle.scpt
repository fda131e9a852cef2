#!/bin/sh
# Turns shuffling on when it is off, off when it is on.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" shuffle-toggle
