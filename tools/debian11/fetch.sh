#!/bin/sh
# Fetches the run-time libraries of Debian 11 (bullseye) for one
# architecture, as a Debian 11 system has them: the C library with its
# loader, libsystemd0, libcurl4 and libpulse0 (which the plugin opens at
# first use) and every package they depend on. apt resolves the
# dependencies in a configuration of the project's own: its own sources
# list, lists, cache and an empty dpkg status, all under OUT, so the
# machine's apt state and its dpkg architectures stay as they are. Whatever
# revision the archive serves is taken.
#
# Usage: fetch.sh ARCH OUT      (ARCH: amd64 or arm64)
# Leaves
#   OUT/root      the packages unpacked as on a Debian 11 system, absolute
#                 symbolic links made relative, so that the tree works where
#                 it lies (qemu's -L takes it as the root);
#   OUT/lib       every shared library of the tree in one folder, the loader
#                 among them, for the loader's --library-path;
#   OUT/versions  the packages taken, "NAME VERSION ARCH" a line.
# Fails when a library in OUT/lib needs one that is not there.
#
# bullseye is asked of deb.debian.org, then of archive.debian.org, where
# Debian moves the releases it no longer serves; DEBIAN11_MIRROR names
# another archive (a snapshot.debian.org one, say) to ask instead.
set -eu
arch=$1
out=$2
case $arch in
  amd64) triplet=x86_64-linux-gnu loader=ld-linux-x86-64.so.2 ;;
  arm64) triplet=aarch64-linux-gnu loader=ld-linux-aarch64.so.1 ;;
  *) echo "fetch.sh: unknown architecture $arch" >&2; exit 2 ;;
esac
mkdir -p "$out/apt/lists/partial" "$out/apt/cache/archives/partial" "$out/apt/parts"
out=$(cd "$out" && pwd)
: >"$out/apt/status"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

# apt reads only this configuration, which points it at OUT: none of the
# machine's apt.conf.d (whose hooks clean the machine's own cache after an
# update, say), but the machine's proxy, if it has one.
http_proxy_setting=""
eval "$(apt-config shell http_proxy_setting Acquire::http::Proxy)"
cat >"$out/apt/apt.conf" <<EOF
Dir::Etc::Parts "$out/apt/parts";
Dir::Etc::SourceList "$out/apt/sources.list";
Dir::Etc::SourceParts "$out/apt/parts";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "$out/apt/parts";
Dir::State::Lists "$out/apt/lists";
Dir::State::status "$out/apt/status";
Dir::State::extended_states "$out/apt/extended_states";
Dir::Cache "$out/apt/cache";
Dir::Cache::archives "$out/apt/cache/archives";
Debug::NoLocking "true";
APT::Architecture "$arch";
#clear APT::Architectures;
APT::Architectures { "$arch"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
EOF
[ -z "$http_proxy_setting" ] || echo "Acquire::http::Proxy \"$http_proxy_setting\";" >>"$out/apt/apt.conf"
export APT_CONFIG="$out/apt/apt.conf"

# The sources of one archive (sources MIRROR yes|no): the release, and with
# "yes" its updates and its security archive where the archive has them.
sources() {
  base=$1
  echo "deb [signed-by=$keyring] $base bullseye main"
  [ "$2" = yes ] || return 0
  case $base in
    http://deb.debian.org/debian)
      echo "deb [signed-by=$keyring] $base bullseye-updates main"
      echo "deb [signed-by=$keyring] http://deb.debian.org/debian-security bullseye-security main" ;;
    http://archive.debian.org/debian)
      echo "deb [signed-by=$keyring] http://archive.debian.org/debian-security bullseye-security main" ;;
  esac
}

# apt's own resolver picks the packages, as it would on an empty system.
packages="libc6 libsystemd0 libcurl4 libpulse0"
served=""
fetched=""
for mirror in ${DEBIAN11_MIRROR:-http://deb.debian.org/debian http://archive.debian.org/debian}; do
  # A mirror may lack an architecture's security updates (or fail to
  # serve them): then the release's own revisions are taken, and said so.
  for security in yes no; do
    sources "$mirror" "$security" >"$out/apt/sources.list"
    # An archive that keeps a release past its life lets its signature's
    # validity run out; the signature itself is still checked.
    if ! apt-get -o Acquire::Check-Valid-Until=false -q update >"$out/apt/update.log" 2>&1 ||
      grep -q '^[WE]:' "$out/apt/update.log"; then
      continue
    fi
    served=$mirror
    if apt-get -q -y --no-install-recommends install --download-only $packages \
      >"$out/apt/install.log" 2>&1; then
      fetched=yes
      [ "$security" = yes ] ||
        echo "note: $mirror does not serve Debian 11's $arch security updates here; taking bullseye's own revisions"
      break 2
    fi
  done
done
if [ -z "$served" ]; then
  echo "Debian 11 (bullseye) is no longer served by ${DEBIAN11_MIRROR:-deb.debian.org or archive.debian.org} (see $out/apt/update.log): set DEBIAN11_MIRROR to an archive that still serves it, e.g. http://snapshot.debian.org/archive/debian/20260801T000000Z" >&2
  exit 1
fi
if [ -z "$fetched" ]; then
  cat "$out/apt/install.log" >&2
  echo "fetch.sh: apt cannot fetch Debian 11's $packages for $arch from $served" >&2
  exit 1
fi
apt-get -q -s --no-install-recommends install $packages |
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*\[\([a-z0-9]*\)\]).*$/\1 \2 \3/p' | sort >"$out/versions.new"
[ -s "$out/versions.new" ] || { echo "fetch.sh: apt listed no package to unpack" >&2; exit 1; }

if [ -d "$out/root" ] && [ -d "$out/lib" ] && cmp -s "$out/versions.new" "$out/versions"; then
  rm -f "$out/versions.new"
  exit 0
fi
rm -rf "$out/root" "$out/lib"
mkdir -p "$out/root" "$out/lib"
while read -r name version debarch; do
  deb="$out/apt/cache/archives/${name}_$(echo "$version" | sed 's/:/%3a/')_$debarch.deb"
  [ -f "$deb" ] || { echo "fetch.sh: $deb was not downloaded" >&2; exit 1; }
  dpkg-deb -x "$deb" "$out/root"
done <"$out/versions.new"
# Debian 11 points some links (the loader's, for one) at absolute paths,
# which would lead out of the tree.
find "$out/root" -type l | while read -r link; do
  target=$(readlink "$link")
  case $target in
    /*) ln -sfnr "$out/root$target" "$link" ;;
  esac
done
# One folder of every shared library, for the loader's --library-path.
find "$out/root/lib/$triplet" "$out/root/usr/lib/$triplet" \( -name 'lib*.so*' -o -name 'ld-*.so*' \) \( -type f -o -type l \) |
  while read -r library; do
    [ -e "$out/lib/$(basename "$library")" ] || cp -L "$library" "$out/lib/"
  done
[ -f "$out/lib/$loader" ] || { echo "fetch.sh: Debian 11's $arch libc6 has no $loader" >&2; exit 1; }
# Every library the folder's libraries need must be in the folder, or the
# loader would take the machine's own.
missing=$(for library in "$out"/lib/*.so*; do
  readelf -d "$library" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
done | sort -u | while read -r needed; do [ -e "$out/lib/$needed" ] || echo "$needed"; done)
[ -z "$missing" ] || { echo "fetch.sh: Debian 11's $arch libraries need what no package fetched:" $missing >&2; exit 1; }
mv "$out/versions.new" "$out/versions"
