#!/bin/sh
# Prints the current track's artwork as raw JPEG data.
case $0 in */*) player_dir=${0%/*}/.. ;; *) player_dir=.. ;; esac
. "$player_dir/lib.sh"
player_main "${0##*/}" artwork
