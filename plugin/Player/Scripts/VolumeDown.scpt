#!/bin/sh
# Lowers the volume by 10, to at least 0.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" volume-down
