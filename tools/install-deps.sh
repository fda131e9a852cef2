#!/bin/sh
# Installs the Debian packages listed in deps/debian-packages.txt that are not
# installed yet. Uses sudo when not running as root.
#
# apt's and dpkg's output (thousands of lines on a fresh machine) goes to
# build/install-deps.log; the terminal gets one line saying how many
# packages are being installed and where that log is, then apt's progress:
# on a terminal one line, rewritten in place, with the phase (lists,
# download, install) and apt's percentage of it; otherwise (a CI log) one
# line each time a phase passes a quarter. When the install fails, the log's
# last lines. Exits non-zero on failure. Debconf is told never to ask
# (DEBIAN_FRONTEND=noninteractive, passed through sudo, which drops it):
# a question sent to the log would look like a hang.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
missing=""
count=0
for pkg in $(grep -v '^#' "$root/deps/debian-packages.txt" | grep -v '^$'); do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $pkg"
    count=$((count + 1))
  fi
done
# Node.js with npm drives the browser test; take Debian's only when none is there.
if ! command -v npm >/dev/null 2>&1; then
  missing="$missing nodejs npm"
  count=$((count + 2))
fi
[ -z "$missing" ] && exit 0

mkdir -p "$root/build"
log="$root/build/install-deps.log"
echo "installing:$missing" >"$log"
if [ "$count" -eq 1 ]; then what="1 Debian package and what it needs:$missing"
elif [ "$count" -le 3 ]; then what="$count Debian packages and what they need:$missing"
else what="$count Debian packages of deps/debian-packages.txt and what they need"; fi
echo "install-deps: installing $what (apt's output: $log)"

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
if [ -t 1 ]; then terminal=1; else terminal=0; fi
# Runs apt-get with its progress on descriptor 3 (APT::Status-Fd) and its
# output in the log. The descriptors are opened by the shell that sudo
# starts, since sudo closes all but 0-2: its standard output (this pipe)
# becomes descriptor 3, and apt-get's own output goes to the log. That
# shell's last line on the pipe is apt-get's exit status. Waits for another
# apt or dpkg run (say, the system's own updates) to end instead of failing
# at once on its lock.
apt_get() { # PHASE ARGS...: PHASE names the downloads (lists, download)
  phase=$1
  shift
  # shellcheck disable=SC2016 # expanded by the shell sudo runs
  $sudo env DEBIAN_FRONTEND=noninteractive sh -c \
    'log=$1; shift; apt-get -o DPkg::Lock::Timeout=600 -o APT::Status-Fd=3 "$@" </dev/null 3>&1 >>"$log" 2>&1
     echo "status:$?"' sh "$log" "$@" 2>>"$log" |
    awk -F: -v phase="$phase" -v terminal="$terminal" '
      # Prints the phase and its percentage: on a terminal in place (with
      # the message apt gives, cut to fit 80 columns), else at each quarter.
      function show(name, percent, message,    line) {
        if (name != shown) { finish(); shown = name; quarter = 0; last = "" }
        if (terminal) {
          line = sprintf("install-deps: %s %3d%% %s", name, percent, message)
          if (length(line) > 79) line = substr(line, 1, 79)
          if (line == last) return
          last = line
          printf "\r%s\033[K", line
          drawn = 1
        } else {
          if (int(percent / 25) <= quarter) return
          quarter = int(percent / 25)
          printf "install-deps: %s %d%%\n", name, quarter * 25
        }
        fflush()
      }
      # A phase that ended: its last quarter, which apt may not report.
      function finish() {
        if (!terminal && shown != "" && quarter < 4) printf "install-deps: %s 100%%\n", shown
      }
      $1 == "dlstatus" { show(phase, $3, $4) }
      $1 == "pmstatus" { show("install", $3, $4) }
      $1 == "status" { status = $2 }
      END {
        if (status == 0) finish()
        if (drawn) { printf "\r\033[K"; fflush() }
        exit (status == "" ? 1 : status)
      }'
}
failed() {
  echo "install-deps: $1 failed; the last lines of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
}
apt_get lists update || failed "apt-get update"
# shellcheck disable=SC2086 # one word per package
apt_get download install -y $missing || failed "apt-get install"
echo "install-deps: done"
