#!/bin/sh
# A pristine Debian system in a folder, and commands run inside it: what a
# new user's fresh Debian of another release would be, made on this machine.
# Used by tests/stages/other-release.sh and tools/try-release.sh. Needs root
# (debootstrap, chroot, mounts).
#
#   release-root.sh make DIR RELEASE [--throwaway]
#     debootstrap --variant=minbase RELEASE (bookworm, trixie) into DIR, then
#     what a fresh install has besides: the release's security and updates
#     suites, git, the CA certificates, sudo and a hosts file; this
#     machine's name servers and the certificate authorities it added
#     (/usr/local/share/ca-certificates). Services are never started inside
#     (policy-rc.d): a package's postinst must not leave a daemon running.
#     Replaces DIR if it exists. --throwaway: a system
#     used once, for a test, installs faster: dpkg does not sync each file
#     to disk and leaves out documentation and manual pages (as Debian's
#     container images do), and man-db does not index them.
#   release-root.sh run DIR [--user NAME] COMMAND...
#     Runs COMMAND (with sh -c) in DIR as root or as NAME, in a private mount
#     namespace and PID namespace of its own: /proc, /dev, /dev/pts, /dev/shm,
#     /sys, a fresh /tmp and /run are mounted for it and vanish when it ends,
#     and any process it leaves (a D-Bus daemon, a sound server, a player) is
#     named on standard error and then killed with the namespace. Exits with
#     COMMAND's status.
#   release-root.sh copy DIR PATH [OWNER]
#     Copies this checkout's files as a clone has them (tracked and new ones
#     not ignored: no build/, no node_modules/), uncommitted changes included,
#     into DIR/PATH, owned by OWNER if given.
#   release-root.sh add-user DIR NAME
#     Adds the user NAME, who may use sudo without a password, as a
#     developer's account on a fresh machine would.
#   release-root.sh other
#     Prints the release to prove on this machine: trixie on Debian 12 (or
#     any other), bookworm on Debian 13.
set -eu
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

other_release() {
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [ "$codename" = trixie ]; then echo bookworm; else echo trixie; fi
}

make_root() {
  dir=$1
  release=$2
  throwaway=${3:-}
  case $release in bookworm | trixie) ;; *) echo "release-root.sh: no release $release" >&2; exit 2 ;; esac
  command -v debootstrap >/dev/null || { echo "release-root.sh: debootstrap is missing" >&2; exit 1; }
  rm -rf "$dir"
  mkdir -p "$dir"
  debootstrap --variant=minbase --include=git,ca-certificates,sudo "$release" "$dir" "$mirror" ||
    { echo "release-root.sh: debootstrap failed; its log:" >&2; tail -n 40 "$dir/debootstrap/debootstrap.log" >&2; exit 1; }
  cat >"$dir/etc/apt/sources.list" <<EOF
deb $mirror $release main
deb $mirror $release-updates main
deb http://deb.debian.org/debian-security $release-security main
EOF
  if [ "$throwaway" = --throwaway ]; then
    printf 'force-unsafe-io\npath-exclude /usr/share/doc/*\npath-exclude /usr/share/man/*\npath-exclude /usr/share/info/*\n' \
      >"$dir/etc/dpkg/dpkg.cfg.d/throwaway"
    echo "man-db man-db/auto-update boolean false" | chroot "$dir" debconf-set-selections
  fi
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  # This machine's way to the network: its name servers, and the
  # certificate authorities it added itself (a proxy's, say), trusted in
  # the new system as here.
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  if ls /usr/local/share/ca-certificates/*.crt >/dev/null 2>&1; then
    cp /usr/local/share/ca-certificates/*.crt "$dir/usr/local/share/ca-certificates/"
    chroot "$dir" update-ca-certificates >/dev/null
  fi
  # The machine's name (the system shares this one's), as an installed
  # system's hosts file has it: sudo looks it up.
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(cat /proc/sys/kernel/hostname)" >"$dir/etc/hosts"
}

copy_checkout() {
  dir=$1
  dest=$dir/$2
  checkout=$(cd "$(dirname "$0")/.." && pwd)
  mkdir -p "$dest"
  if git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$checkout" && git ls-files -z -co --exclude-standard |
      xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
      tar --null -T - -cf -) | tar -xf - -C "$dest"
  else
    (cd "$checkout" && tar --exclude=./build --exclude=node_modules -cf - .) | tar -xf - -C "$dest"
  fi
  [ -z "${3:-}" ] || chroot "$dir" chown -R "$3:$3" "/$2"
}

# The part of `run` inside the namespaces: PID 1 there, so that every other
# process of the namespace is killed when it returns.
inside() {
  dir=$1
  user=$2
  shift 2
  mount --make-rprivate /
  # The system's root a mount point of its own: inside it, / is then one,
  # and a namespace made there can change its propagation (unshare does),
  # as the test command's other-release stage needs when it runs in here.
  mount --bind "$dir" "$dir"
  mount -t proc proc "$dir/proc"
  mount --rbind /dev "$dir/dev"
  mount -t tmpfs tmpfs "$dir/dev/shm"
  mount --rbind /sys "$dir/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$dir/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$dir/run"
  mkdir -p "$dir/run/lock"
  status=0
  if [ -n "$user" ]; then
    chroot --userspec="$user:$user" "$dir" /usr/bin/env -i HOME="/home/$user" USER="$user" LOGNAME="$user" \
      PATH=/usr/local/bin:/usr/bin:/bin TERM="${TERM:-dumb}" LANG=C.UTF-8 sh -c "cd; $*" || status=$?
  else
    chroot "$dir" /usr/bin/env -i HOME=/root USER=root LOGNAME=root \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}" LANG=C.UTF-8 \
      sh -c "cd; $*" || status=$?
  fi
  # What is still running is named here; the kernel kills it all when this
  # shell, the namespace's first process, ends.
  left=""
  for process in "$dir"/proc/[0-9]*; do
    pid=${process##*/}
    [ "$pid" != 1 ] || continue
    args=$(tr '\0' ' ' <"$process/cmdline" 2>/dev/null) || continue
    [ -z "$args" ] || left="$left  $pid $args
"
  done
  if [ -n "$left" ]; then
    echo "release-root.sh: still running when the command ended (killed now):" >&2
    printf '%s' "$left" >&2
  fi
  exit "$status"
}

case ${1:-} in
  make)
    [ $# -eq 3 ] || [ $# -eq 4 ] || { echo "usage: release-root.sh make DIR RELEASE [--throwaway]" >&2; exit 2; }
    make_root "$2" "$3" "${4:-}"
    ;;
  run)
    [ $# -ge 3 ] || { echo "usage: release-root.sh run DIR [--user NAME] COMMAND..." >&2; exit 2; }
    dir=$(cd "$2" && pwd)
    shift 2
    user=""
    if [ "$1" = --user ]; then
      user=$2
      shift 2
    fi
    exec unshare --mount --pid --fork sh "$0" inside "$dir" "$user" "$@"
    ;;
  inside)
    shift
    inside "$@"
    ;;
  copy)
    [ $# -ge 3 ] || { echo "usage: release-root.sh copy DIR PATH [OWNER]" >&2; exit 2; }
    copy_checkout "$2" "$3" "${4:-}"
    ;;
  add-user)
    [ $# -eq 3 ] || { echo "usage: release-root.sh add-user DIR NAME" >&2; exit 2; }
    chroot "$2" useradd --create-home --shell /bin/bash "$3"
    echo "$3 ALL=(ALL) NOPASSWD: ALL" >"$2/etc/sudoers.d/$3"
    chmod 440 "$2/etc/sudoers.d/$3"
    ;;
  other)
    other_release
    ;;
  *)
    echo "usage: release-root.sh make DIR RELEASE [--throwaway] | run DIR [--user NAME] COMMAND... | copy DIR PATH [OWNER]" >&2
    echo "       | add-user DIR NAME | other" >&2
    exit 2
    ;;
esac
