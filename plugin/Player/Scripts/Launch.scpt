#!/bin/sh
# Starts the player; does nothing when it runs already.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" launch
