#!/bin/sh
# Goes back to the previous track; before the first comes the last.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" previous
