#!/bin/sh
# Turns shuffling off.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" shuffle-off
