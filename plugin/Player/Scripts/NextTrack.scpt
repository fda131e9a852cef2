#!/bin/sh
# Skips to the next track; after the last comes the first.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" next
