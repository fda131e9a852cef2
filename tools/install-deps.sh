#!/bin/sh
# Installs the Debian packages listed in deps/debian-packages.txt that are not
# installed yet. Uses sudo when not running as root.
#
# apt's and dpkg's output (thousands of lines on a fresh machine) goes to
# build/install-deps.log; the terminal gets one line saying what is being
# installed and where that log is, and, when the install fails, the log's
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
: >"$log"
if [ "$count" -eq 1 ]; then what="1 Debian package and what it needs"
else what="$count Debian packages and what they need"; fi
echo "install-deps: installing $what:$missing (apt's output: $log)"

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
# Waits for another apt or dpkg run (say, the system's own updates) to end
# instead of failing at once on its lock.
apt_get() {
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" \
    </dev/null >>"$log" 2>&1
}
failed() {
  echo "install-deps: $1 failed; the last lines of $log:" >&2
  tail -n 25 "$log" >&2
  exit 1
}
apt_get update || failed "apt-get update"
# shellcheck disable=SC2086 # one word per package
apt_get install -y $missing || failed "apt-get install"
