#!/bin/sh
# Raises the volume by 10, to at most 100.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" volume-up
