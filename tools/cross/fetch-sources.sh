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
mkdir -p "$out/apt-lists/partial" "$out/apt-cache/archives/partial" "$out/downloads" "$out/src"
out=$(cd "$out" && pwd)
# Every cross build takes its sources from OUT: one fetches while the
# others wait, then find them there.
exec 9>"$out/sources.lock"
flock 9
# The deb-src list, for this machine's release.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "fetch-sources.sh: /etc/os-release names no VERSION_CODENAME" >&2; exit 1; }
sed "s/@CODENAME@/$codename/g" "$here/debian-sources.list" >"$out/debian-sources.list"
apt_options="-o Dir::Etc::SourceList=$out/debian-sources.list -o Dir::Etc::SourceParts=/dev/null
 -o Dir::State::Lists=$out/apt-lists -o Dir::Cache=$out/apt-cache -o APT::Sandbox::User=root"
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
    # shellcheck disable=SC2086
    apt-get $apt_options -qq update
    updated=yes
  fi
  upstream=${version%-*}
  # shellcheck disable=SC2086
  candidates=$( (echo "$version"; apt-cache $apt_options showsrc "$source" | sed -n 's/^Version: //p' |
    while read -r v; do [ "${v%-*}" = "$upstream" ] && echo "$v"; done | sort -Vr) | awk '!seen[$0]++')
  taken=""
  for candidate in $candidates; do
    # shellcheck disable=SC2086
    if (cd "$out/downloads" && apt-get $apt_options -qq source --download-only "$source=$candidate" >/dev/null 2>&1); then
      taken=$candidate
      break
    fi
  done
  [ -n "$taken" ] || { echo "no source of $source $upstream can be fetched" >&2; exit 1; }
  [ "$taken" = "$version" ] || echo "note: $source $version (of the installed $dev) cannot be fetched; taking $taken"
  installed=$version
  version=$taken
  echo "unpacking $source $version (for $dev)"
  rm -rf "$out/src/$name"
  # dpkg-source applies Debian's patches; its complaint that no key is at
  # hand for the .dsc's signature is dropped (apt checked the download
  # against the archive's signed index).
  (cd "$out/downloads" && dpkg-source -x "${source}_${version#*:}.dsc" "$out/src/$name" >/dev/null 2>&1) ||
    { echo "cannot unpack $source $version" >&2; exit 1; }
  printf '%s\n%s\n' "$source $installed" "$source $version" >"$stamp"
done
