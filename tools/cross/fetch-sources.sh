#!/bin/sh
# Fetches and unpacks, with Debian's patches applied, the source packages of
# the four image libraries at the versions of the -dev packages this machine
# has installed for the Linux build. Only Debian's archive is asked, through
# the project's own deb-src list (for this machine's release); apt's lists
# and the downloads stay in OUT.
# Usage: fetch-sources.sh OUT   (leaves OUT/src/{zlib,libpng,libdeflate,libjpeg-turbo})
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out/apt-cache/archives/partial" "$out/downloads" "$out/src"
out=$(cd "$out" && pwd)
# Every cross build takes its sources from OUT: one fetches while the
# others wait, then find them there.
exec 9>"$out/sources.lock"
flock 9
# The deb-src list, for this machine's release, one list per suite: apt
# fetches a version from the first suite that names it, and a mirror may
# lack the file there while another suite (the security archive) has it.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "fetch-sources.sh: /etc/os-release names no VERSION_CODENAME" >&2; exit 1; }
suites=""
n=0
while read -r line; do
  case $line in deb-src*) ;; *) continue ;; esac
  n=$((n + 1))
  echo "$line" | sed "s/@CODENAME@/$codename/g" >"$out/debian-sources-$n.list"
  mkdir -p "$out/apt-lists/$n/partial"
  suites="$suites $n"
done <"$here/debian-sources.list"
apt_options() { # SUITE: apt's options for the list of that number
  echo "-o Dir::Etc::SourceList=$out/debian-sources-$1.list -o Dir::Etc::SourceParts=/dev/null" \
    "-o Dir::State::Lists=$out/apt-lists/$1 -o Dir::Cache=$out/apt-cache -o APT::Sandbox::User=root"
}
# apt's lists are fetched when a source is missing, once.
updated=""
# The -dev package that the Linux build links, and the name its source is
# unpacked under.
for pair in zlib1g-dev:zlib libpng-dev:libpng libdeflate-dev:libdeflate libturbojpeg0-dev:libjpeg-turbo; do
  dev=${pair%%:*}
  name=${pair#*:}
  source=$(dpkg-query -W -f='${source:Package}' "$dev")
  version=$(dpkg-query -W -f='${source:Version}' "$dev")
  # The stamp's first line names the installed revision the source was
  # taken for, its second the revision taken.
  stamp="$out/src/$name.version"
  if [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$source $version" ] && [ -d "$out/src/$name" ]; then
    continue
  fi
  # The installed revision first. A security update can replace it in the
  # archive before the machine upgrades, and a mirror may lack the security
  # archive's sources: then the newest revision of the same upstream version
  # that can be fetched is taken, and said so.
  if [ -z "$updated" ]; then
    for suite in $suites; do
      # shellcheck disable=SC2046
      apt-get $(apt_options "$suite") -qq update
    done
    updated=yes
  fi
  upstream=${version%-*}
  # shellcheck disable=SC2046
  candidates=$( (echo "$version"; for suite in $suites; do apt-cache $(apt_options "$suite") showsrc "$source" 2>/dev/null; done |
    sed -n 's/^Version: //p' | while read -r v; do [ "${v%-*}" = "$upstream" ] && echo "$v"; done | sort -Vr) |
    awk '!seen[$0]++')
  taken=""
  for candidate in $candidates; do
    for suite in $suites; do
      # shellcheck disable=SC2046
      if (cd "$out/downloads" &&
        apt-get $(apt_options "$suite") -qq source --download-only "$source=$candidate" >/dev/null 2>&1); then
        taken=$candidate
        break 2
      fi
    done
  done
  installed=$version
  rm -rf "$out/src/$name"
  if [ -n "$taken" ]; then
    [ "$taken" = "$version" ] || echo "note: $source $version (of the installed $dev) cannot be fetched; taking $taken"
    version=$taken
    echo "unpacking $source $version (for $dev)"
    # dpkg-source applies Debian's patches; its complaint that no key is at
    # hand for the .dsc's signature is dropped (apt checked the download
    # against the archive's signed index).
    (cd "$out/downloads" && dpkg-source -x "${source}_${version#*:}.dsc" "$out/src/$name" >/dev/null 2>&1) ||
      { echo "cannot unpack $source $version" >&2; exit 1; }
  else
    # A mirror that lacks every revision's Debian files (.dsc, .debian.tar)
    # may still have the upstream tarball, which apt checked against the
    # signed index as it fetched it: then that, without Debian's patches.
    orig=$(ls "$out/downloads/${source}_${upstream#*:}.orig.tar."* 2>/dev/null | head -n 1)
    [ -n "$orig" ] || { echo "no source of $source $upstream can be fetched" >&2; exit 1; }
    echo "note: no Debian files of $source $upstream can be fetched; unpacking $(basename "$orig")" \
      "(for $dev) without Debian's patches"
    version="$upstream (upstream)"
    mkdir -p "$out/src/$name"
    tar -xf "$orig" -C "$out/src/$name" --strip-components=1 ||
      { echo "cannot unpack $orig" >&2; exit 1; }
  fi
  printf '%s\n%s\n' "$source $installed" "$source $version" >"$stamp"
done
