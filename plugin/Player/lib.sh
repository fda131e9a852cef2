# The simulated music player, shared by the scripts in Player/Scripts/ and by
# Player/player.sh. This file is sourced, never run: the caller sets
# player_dir to the directory that holds it and calls
#   player_main NAME COMMAND
# where NAME names the caller in error messages.
#
# The whole player lives in one small text file, one setting per line as
# "key value" (the value is the rest of the line, taken verbatim):
#
#   running false         true while the player runs
#   state stopped         playing, paused or stopped
#   shuffle false         true or false
#   repeat false          true or false
#   volume 50             0..100
#   current 1             the current track, 1..number of tracks
#   track.1.id 1001       the playlist, tracks 1..n (at most 100), each with
#   track.1.name ...      an identifier, name, artist, loved mark (true or
#   track.1.artist ...    false) and artwork: a JPEG file, a relative path
#   track.1.loved false   being taken from the plugin folder
#   track.1.artwork Player/Artwork/track-1.jpg
#
# Lines it does not know are dropped, bad values fall back to their defaults
# and a file without tracks gets the default playlist. Every command holds an
# exclusive flock on "<file>.lock" while it reads and writes, and writes by
# renaming a complete "<file>.new" over the file, so a command killed half-way
# or many commands at once never leave a broken or half-applied state.
#
# The file is $APPLEMUSIC_SIM_STATE when that is set; otherwise "state" in a
# private directory of the user: $XDG_RUNTIME_DIR/applemusic-sim, or
# ${TMPDIR:-/tmp}/applemusic-sim-<uid>. That directory is created with mode
# 700 and refused when it is a symbolic link, not a directory, someone else's,
# or writable by others, so no other user can plant files or links in it.
#
# Failures end the shell with status 1 and one line on standard error that
# ends in the error number in parentheses, the way the real player's script
# errors read, e.g. "Music got an error: Application isn't running. (-600)".

umask 077

# player_fail NUMBER MESSAGE
player_fail() {
  printf '%s: execution error: %s (%s)\n' "$pl_name" "$2" "$1" >&2
  exit 1
}

# The owner's user id and the permissions ("drwx------") of directory $1, in
# REPLY; empty when it is a symbolic link or not a directory.
player_dir_owner_and_mode() {
  REPLY=
  if [ ! -L "$1" ] && [ -d "$1" ]; then
    REPLY=$(stat -c '%u %A' -- "$1" 2>/dev/null) || REPLY=
  fi
}

# Refuses a directory that another user could write into or swap.
player_check_private_dir() {
  player_dir_owner_and_mode "$1"
  case $REPLY in
  "$pl_uid "?????w* | "$pl_uid "????????w*)
    player_fail -5000 "The state directory $1 is writable by other users." ;;
  "$pl_uid "*) ;;
  *) player_fail -5000 "The state directory $1 is not a private directory of this user." ;;
  esac
}

# Sets pl_file to the state file's path.
player_find_state() {
  if [ -n "${APPLEMUSIC_SIM_STATE:-}" ]; then
    pl_file=$APPLEMUSIC_SIM_STATE
    case $pl_file in */*) pl_dir=${pl_file%/*} ;; *) pl_dir=. ;; esac
    [ -n "$pl_dir" ] || pl_dir=/
    if [ ! -d "$pl_dir" ]; then
      mkdir -p -- "$pl_dir" 2>/dev/null ||
        player_fail -43 "Can't create the state directory $pl_dir."
    fi
    return
  fi
  pl_uid=$(id -u)
  pl_dir=${TMPDIR:-/tmp}/applemusic-sim-$pl_uid
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    player_dir_owner_and_mode "$XDG_RUNTIME_DIR"
    case $REPLY in "$pl_uid "*) pl_dir=$XDG_RUNTIME_DIR/applemusic-sim ;; esac
  fi
  # Another run may create it at the same moment; the check below decides.
  [ -e "$pl_dir" ] || [ -L "$pl_dir" ] || mkdir -m 700 -- "$pl_dir" 2>/dev/null
  player_check_private_dir "$pl_dir"
  pl_file=$pl_dir/state
}

# Takes the lock on fd 9; it is released when the shell closes fd 9 or exits,
# killed or not.
player_lock() {
  { true >>"$pl_file.lock"; } 2>/dev/null ||
    player_fail -54 "Can't open the lock file $pl_file.lock."
  command exec 9>>"$pl_file.lock"
  flock -w 5 9 || player_fail -1712 "Music got an error: AppleEvent timed out."
}

player_unlock() {
  exec 9>&-
}

# The five tracks a new player starts with.
player_default_playlist() {
  t_1_id=1001 t_1_name='Blue Hour' t_1_artist='The Gradients'
  t_2_id=1002 t_2_name='Copper Sky' t_2_artist='Nadia Quell'
  t_3_id=1003 t_3_name='The "Quiet" Room' t_3_artist='Juno Park'
  t_4_id=1004 t_4_name='Neon Tide' t_4_artist='Orla Vance & The Static'
  t_5_id=1005 t_5_name='Paper Lanterns' t_5_artist='Kit Lowlands'
  pl_count=5
  pl_i=1
  while [ $pl_i -le $pl_count ]; do
    eval "t_${pl_i}_loved=false t_${pl_i}_artwork=Player/Artwork/track-$pl_i.jpg"
    pl_i=$((pl_i + 1))
  done
}

player_defaults() {
  pl_running=false pl_playback=stopped pl_shuffle=false pl_repeat=false
  pl_volume=50 pl_current=1
}

# $1 normalised to true or false.
player_bool() {
  case $1 in true) REPLY=true ;; *) REPLY=false ;; esac
}

# $1 as a decimal number of at most three digits without leading zeros (the
# shell would read "050" as octal), or $2 when it is not one.
player_number() {
  REPLY=$1
  case $REPLY in '' | *[!0-9]* | ????*) REPLY=$2; return ;; esac
  while :; do
    case $REPLY in 0?*) REPLY=${REPLY#0} ;; *) break ;; esac
  done
}

# Reads the state file (when there is one) into pl_* and t_<n>_* variables.
player_load() {
  player_defaults
  if [ -f "$pl_file" ]; then
    while IFS= read -r pl_line || [ -n "$pl_line" ]; do
      pl_key=${pl_line%% *}
      case $pl_line in *' '*) pl_value=${pl_line#* } ;; *) pl_value= ;; esac
      case $pl_key in
      running) pl_running=$pl_value ;;
      state) pl_playback=$pl_value ;;
      shuffle) pl_shuffle=$pl_value ;;
      repeat) pl_repeat=$pl_value ;;
      volume) pl_volume=$pl_value ;;
      current) pl_current=$pl_value ;;
      track.*.*)
        pl_n=${pl_key#track.}
        pl_field=${pl_n#*.}
        pl_n=${pl_n%%.*}
        # Only plain numbers 1..100 and known fields reach eval.
        case $pl_n in '' | 0* | *[!0-9]* | ????*) continue ;; esac
        [ "$pl_n" -le 100 ] || continue
        case $pl_field in
        id | name | artist | loved | artwork) eval "t_${pl_n}_$pl_field=\$pl_value" ;;
        esac
        ;;
      esac
    done <"$pl_file"
  fi

  # The playlist runs from track 1 up to the first track without an id.
  pl_count=0
  while :; do
    eval "pl_v=\${t_$((pl_count + 1))_id-}"
    [ -n "$pl_v" ] || break
    pl_count=$((pl_count + 1))
  done
  [ $pl_count -gt 0 ] || player_default_playlist

  player_bool "$pl_running" && pl_running=$REPLY
  player_bool "$pl_shuffle" && pl_shuffle=$REPLY
  player_bool "$pl_repeat" && pl_repeat=$REPLY
  case $pl_playback in playing | paused | stopped) ;; *) pl_playback=stopped ;; esac
  player_number "$pl_volume" 50 && pl_volume=$REPLY
  [ "$pl_volume" -le 100 ] || pl_volume=100
  player_number "$pl_current" 1 && pl_current=$REPLY
  if [ "$pl_current" -lt 1 ] || [ "$pl_current" -gt $pl_count ]; then pl_current=1; fi
  pl_i=1
  while [ $pl_i -le $pl_count ]; do
    eval "player_bool \"\${t_${pl_i}_loved-}\"; t_${pl_i}_loved=\$REPLY"
    pl_i=$((pl_i + 1))
  done
}

player_write() {
  printf '# State of the simulated music player (see Player/lib.sh).\n'
  printf 'running %s\nstate %s\nshuffle %s\nrepeat %s\nvolume %s\ncurrent %s\n' \
    "$pl_running" "$pl_playback" "$pl_shuffle" "$pl_repeat" "$pl_volume" "$pl_current"
  pl_i=1
  while [ $pl_i -le $pl_count ]; do
    for pl_field in id name artist loved artwork; do
      eval "pl_v=\${t_${pl_i}_$pl_field-}"
      printf 'track.%s.%s %s\n' $pl_i $pl_field "$pl_v"
    done
    pl_i=$((pl_i + 1))
  done
}

# Replaces the file as a whole: readers see the old state or the new one.
player_save() {
  player_write >"$pl_file.new" 2>/dev/null ||
    player_fail -61 "Can't write the state file $pl_file.new."
  mv -f -- "$pl_file.new" "$pl_file" ||
    player_fail -61 "Can't replace the state file $pl_file."
}

# REPLY becomes $1 as a quoted string literal: "\" and '"' escaped.
player_quote() {
  pl_rest=$1
  REPLY=
  while :; do
    case $pl_rest in
    *[\\\"]*)
      pl_head=${pl_rest%%[\\\"]*}
      pl_rest=${pl_rest#"$pl_head"}
      REPLY=$REPLY$pl_head\\${pl_rest%"${pl_rest#?}"}
      pl_rest=${pl_rest#?}
      ;;
    *) break ;;
    esac
  done
  REPLY=\"$REPLY$pl_rest\"
}

# pl_output becomes the player's state as a record.
player_record() {
  case $pl_playback in
  playing) pl_code=kPSP ;;
  paused) pl_code=kPSp ;;
  *) pl_code=kPSS ;;
  esac
  eval "pl_id=\$t_${pl_current}_id pl_artist=\$t_${pl_current}_artist"
  eval "pl_title=\$t_${pl_current}_name pl_loved=\$t_${pl_current}_loved"
  player_quote "$pl_id" && pl_id=$REPLY
  player_quote "$pl_artist" && pl_artist=$REPLY
  player_quote "$pl_title" && pl_title=$REPLY
  pl_output="{isShuffling:\"$pl_shuffle\", isLoved:\"$pl_loved\", isRepeating:\"$pl_repeat\", state:\"$pl_code\", trackID:$pl_id, trackArtist:$pl_artist, trackName:$pl_title}"
}

# pl_artwork becomes the current track's artwork file.
player_find_artwork() {
  eval "pl_artwork=\$t_${pl_current}_artwork"
  case $pl_artwork in
  '') ;;
  /*) ;;
  *) pl_artwork=$player_dir/../$pl_artwork ;;
  esac
  if [ -z "$pl_artwork" ] || [ ! -f "$pl_artwork" ] || [ ! -s "$pl_artwork" ]; then
    player_fail -1728 "Music got an error: Can't get artwork 1 of current track."
  fi
}

# Prints the artwork file as raw JPEG data: guillemets (UTF-8), the type code
# and the bytes in upper-case hex.
player_print_artwork() {
  pl_hex=$(od -An -v -tx1 -- "$1") ||
    player_fail -1728 "Music got an error: Can't get artwork 1 of current track."
  printf '\302\253data JPEG'
  printf '%s' "$pl_hex" | tr -d ' \n' | tr abcdef ABCDEF
  printf '\302\273\n'
}

player_set_loved() {
  eval "t_${pl_current}_loved=$1"
}

player_apply() {
  case $1 in
  launch)
    # A player that was quit comes back paused on the track it was playing,
    # or stopped.
    if [ "$pl_running" != true ]; then
      pl_running=true pl_changed=true
      [ "$pl_playback" != playing ] || pl_playback=paused
    fi
    ;;
  quit)
    if [ "$pl_running" = true ]; then
      pl_running=false pl_changed=true
      [ "$pl_playback" != playing ] || pl_playback=paused
    fi
    ;;
  reset)
    player_defaults
    player_default_playlist
    pl_changed=true
    ;;
  is-running) pl_output=$pl_running ;;
  state) player_record ;;
  artwork) player_find_artwork ;;
  volume) pl_output=$pl_volume ;;
  play) pl_playback=playing pl_changed=true ;;
  pause)
    [ "$pl_playback" != playing ] || pl_playback=paused pl_changed=true
    ;;
  playpause)
    case $pl_playback in playing) pl_playback=paused ;; *) pl_playback=playing ;; esac
    pl_changed=true
    ;;
  shuffle-toggle)
    case $pl_shuffle in true) pl_shuffle=false ;; *) pl_shuffle=true ;; esac
    pl_changed=true
    ;;
  shuffle-on) pl_shuffle=true pl_changed=true ;;
  shuffle-off) pl_shuffle=false pl_changed=true ;;
  repeat-toggle)
    case $pl_repeat in true) pl_repeat=false ;; *) pl_repeat=true ;; esac
    pl_changed=true
    ;;
  repeat-on) pl_repeat=true pl_changed=true ;;
  repeat-off) pl_repeat=false pl_changed=true ;;
  love-toggle)
    eval "pl_loved=\$t_${pl_current}_loved"
    case $pl_loved in true) player_set_loved false ;; *) player_set_loved true ;; esac
    pl_changed=true
    ;;
  love-on) player_set_loved true && pl_changed=true ;;
  love-off) player_set_loved false && pl_changed=true ;;
  next)
    pl_current=$((pl_current % pl_count + 1)) pl_changed=true
    ;;
  previous)
    pl_current=$(((pl_current + pl_count - 2) % pl_count + 1)) pl_changed=true
    ;;
  volume-up)
    pl_volume=$((pl_volume + 10)) pl_changed=true
    [ $pl_volume -le 100 ] || pl_volume=100
    ;;
  volume-down)
    pl_volume=$((pl_volume - 10)) pl_changed=true
    [ $pl_volume -ge 0 ] || pl_volume=0
    ;;
  *) player_fail -2753 "The command $1 is not defined." ;;
  esac
}

# Commands that work while the player is not running; all others fail the
# way the real player's scripts do when it is not running.
player_main() {
  pl_name=$1
  player_find_state
  # A save replaces the file whole, so commands that only read need no lock
  # (and the state read on every poll starts no flock).
  case $2 in
  state | is-running | volume | artwork) ;;
  *) player_lock ;;
  esac
  player_load
  pl_changed=false pl_output= pl_artwork=
  case $2 in
  launch | quit | reset | is-running) ;;
  *)
    [ "$pl_running" = true ] ||
      player_fail -600 "Music got an error: Application isn't running."
    ;;
  esac
  player_apply "$2"
  [ "$pl_changed" = false ] || player_save
  player_unlock
  [ -z "$pl_output" ] || printf '%s\n' "$pl_output"
  [ -z "$pl_artwork" ] || player_print_artwork "$pl_artwork"
}
