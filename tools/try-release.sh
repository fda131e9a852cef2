#!/bin/sh
# Tries both README commands as a new user would on a fresh Debian of the
# given release, before a release of the plugin: in a pristine system
# (tools/release-root.sh: debootstrap minbase with git, the CA certificates
# and sudo) under build/try-release/RELEASE/, as a user who may use sudo, in
# a copy of this checkout:
#   1. ./run-demo.sh (which installs the packages first), until the address
#      it prints answers an HTTP GET with the virtual deck's page; then
#      SIGINT, after which none of its processes may be left;
#   2. ./run-tests.sh, to its end.
# With --again, both run a second time in the same system, as a user's next
# runs would (everything installed and built). Prints each command's time
# and exits non-zero if any fails. Needs root; takes long (everything is
# downloaded and built from nothing, and every stage runs).
# Usage: tools/try-release.sh trixie|bookworm [--again]
set -eu
case ${1:-} in
  --inside) ;;
  bookworm | trixie)
    release=$1
    cd "$(dirname "$0")/.."
    out=build/try-release/$release
    if grep -q " $(pwd)/$out/" /proc/mounts; then
      echo "try-release: something is mounted under $out; not removing it" >&2
      exit 1
    fi
    started=$(date +%s)
    rm -rf "$out"
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    echo "try-release: Debian $release in $out/root ($(nproc) cores here), $(date -u '+%Y-%m-%d %H:%M UTC')"
    tools/release-root.sh make "$out/root" "$release" >"$out/debootstrap.log" 2>&1 ||
      { cat "$out/debootstrap.log"; echo "try-release: debootstrap failed"; exit 1; }
    echo "try-release: debootstrap took $(($(date +%s) - started)) s"
    tools/release-root.sh add-user "$out/root" developer
    tools/release-root.sh copy "$out/root" home/developer/applemusic-plugin developer
    status=0
    tools/release-root.sh run "$out/root" --user developer \
      "sh applemusic-plugin/tools/try-release.sh --inside ${2:-}" || status=$?
    echo "try-release: Debian $release: $([ "$status" -eq 0 ] && echo passed || echo FAILED)," \
      "$(($(date +%s) - started)) s in all (logs: $out/root/home/developer/*.log)"
    exit "$status"
    ;;
  *)
    echo "usage: tools/try-release.sh trixie|bookworm [--again]" >&2
    exit 2
    ;;
esac

# Inside the pristine system, as the user, in the home folder.
status=0
cd applemusic-plugin
echo "try-release: $(. /etc/os-release && echo "$PRETTY_NAME"), user $(id -un)"
try_tests() { # RUN: "first" or "again"
  started=$(date +%s)
  if ./run-tests.sh >"../run-tests.$1.log" 2>&1; then
    echo "try-release: ./run-tests.sh ($1 run) passed in $(($(date +%s) - started)) s:" \
      "$(tail -n 2 "../run-tests.$1.log" | tr '\n' ' ')"
  else
    echo "try-release: ./run-tests.sh ($1 run) FAILED after $(($(date +%s) - started)) s; the end of its log:"
    tail -n 80 "../run-tests.$1.log"
    status=1
  fi
  # The stages' logs of this run, kept from the next one's.
  rm -rf "../logs.$1"
  cp -r build/logs "../logs.$1" 2>/dev/null || true
}

# Whether the process runs (a zombie, ended but not yet waited for, does not).
alive() { grep -q '^State:[[:space:]]*[^Z]' "/proc/$1/status" 2>/dev/null; }

try_demo() { # RUN: "first" or "again"
  # The demo, until its page answers (its first run builds what it needs).
  started=$(date +%s)
  # In a process group of its own with SIGINT's default action, as a terminal
  # runs a command (a background job would ignore SIGINT); SIGINT goes to the
  # group, as Ctrl-C would.
  env --default-signal=INT setsid ./run-demo.sh >"../run-demo.$1.log" 2>&1 &
  demo=$!
  address=""
  page=""
  while alive "$demo" && [ $(($(date +%s) - started)) -lt 900 ]; do
    address=$(sed -n 's|.*virtual-deck: open \(http://[0-9.:]*/\).*|\1|p' "../run-demo.$1.log" | head -n 1)
    if [ -n "$address" ]; then
      page=$(node -e '
        require("http").get(process.argv[1], (res) => {
          let body = "";
          res.on("data", (d) => body += d);
          res.on("end", () => console.log(res.statusCode + " " + (body.match(/<title>([^<]*)</) || [])[1]));
        }).on("error", (e) => console.log("error " + e.message));' "$address")
      break
    fi
    sleep 1
  done
  if [ "$page" = "200 Virtual deck" ]; then
    echo "try-release: ./run-demo.sh ($1 run) answered at $address with the deck's page after $(($(date +%s) - started)) s"
  else
    echo "try-release: ./run-demo.sh gave no deck page (address ${address:-none}, answer ${page:-none}); its log:"
    cat "../run-demo.$1.log"
    status=1
  fi
  kill -INT -"$demo" 2>/dev/null || true
  waited=0
  while alive "$demo" && [ "$waited" -lt 20 ]; do
    sleep 0.5
    waited=$((waited + 1))
  done
  if alive "$demo"; then
    echo "try-release: ./run-demo.sh still runs 10 s after SIGINT"
    status=1
  fi
  wait "$demo" 2>/dev/null || true

  # Nothing of the demo may be left: no process of its session (setsid made
  # one, numbered as the demo). Others still running (left by the tests) are
  # named too.
  left=""
  others=""
  for process in /proc/[0-9]*; do
    pid=${process##*/}
    [ "$pid" != $$ ] || continue
    args=$(tr '\0' ' ' <"$process/cmdline" 2>/dev/null) || continue
    [ -n "$args" ] || continue
    # The session is the 6th field of stat, the 4th after the command's ")".
    session=$(sed 's/.*) //' "$process/stat" 2>/dev/null | awk '{print $4}')
    if [ "$session" = "$demo" ]; then
      left="$left  $pid $args
  "
    elif [ "$pid" != 1 ] && case $args in *"try-release.sh --inside"*) false ;; *) true ;; esac then
      others="$others  $pid $args
  "
    fi
  done
  if [ -n "$left" ]; then
    echo "try-release: still running after the demo's SIGINT:"
    printf '%s' "$left"
    status=1
  else
    echo "try-release: nothing of the demo left running after its SIGINT"
  fi
  if [ -n "$others" ]; then
    echo "try-release: note: still running, not the demo's:"
    printf '%s' "$others"
  fi
}

# The demo first, as a new user starts (its first run installs the
# packages), then the tests.
try_demo first
try_tests first
if [ "${2:-}" = --again ]; then
  try_tests again
  try_demo again
fi
exit "$status"
