#!/bin/sh
# The static checks of one Linux package, its architecture read from its name
# (PLUGIN-VERSION-linux-x86_64.tar.gz or -linux-arm64.tar.gz), with readelf,
# which reads any architecture's ELF files:
#   - the executable is an ELF file for the package's machine;
#   - the newest glibc symbol version it asks for is GLIBC_2.31 or older;
#   - the libraries it needs are the C library's own (libc, libm, libdl,
#     libpthread, librt and the loader): everything else is linked in or
#     opened at first use;
#   - the tarball is 2 MB or smaller.
# Prints one line per check, "ok: ..." or "FAIL: ...", and exits 1 when any
# failed.
# Usage: check-linux-package.sh TARBALL
set -eu
tarball=$1
folder=com.tarvix.applemusic.klPlugin
newest_allowed=2.31
max_bytes=$((2 * 1024 * 1024))
case $tarball in
  *-linux-x86_64.tar.gz) arch=x86_64 machine="Advanced Micro Devices X86-64" loader=ld-linux-x86-64.so.2 ;;
  *-linux-arm64.tar.gz) arch=arm64 machine=AArch64 loader=ld-linux-aarch64.so.1 ;;
  *) echo "FAIL: $tarball: not a -linux-x86_64 or -linux-arm64 package"; exit 1 ;;
esac
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
ok() { echo "ok: $arch: $*"; }
fail() { echo "FAIL: $arch: $*"; failed=1; }

tar -xzf "$tarball" -C "$tmp" "$folder/bin/applemusic-plugin" ||
  { echo "FAIL: $arch: $tarball holds no $folder/bin/applemusic-plugin"; exit 1; }
exe=$tmp/$folder/bin/applemusic-plugin

found=$(readelf -h "$exe" 2>/dev/null | sed -n 's/^ *Machine: *//p')
if [ "$found" = "$machine" ]; then ok "ELF machine $found"; else fail "ELF machine '$found', not $machine"; fi

# The versions of the executable's needs (.gnu.version_r), newest last.
newest=$(readelf -V -W "$exe" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -uV | tail -n 1)
if [ -z "$newest" ]; then
  fail "no GLIBC_ symbol version found"
elif [ "$(printf '%s\n%s\n' "$newest" "$newest_allowed" | sort -V | tail -n 1)" = "$newest_allowed" ]; then
  ok "newest glibc symbol version GLIBC_$newest (at most GLIBC_$newest_allowed)"
else
  fail "asks for GLIBC_$newest: $(readelf -W --dyn-syms "$exe" | grep -o "[^ ]*@GLIBC_$newest" | sort -u | tr '\n' ' ')"
fi

needed=$(readelf -d -W "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
outside=""
for lib in $needed; do
  case $lib in
    libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | librt.so.1 | "$loader") ;;
    *) outside="$outside $lib" ;;
  esac
done
if [ -z "$outside" ]; then
  ok "needs only $(echo "$needed" | tr '\n' ' ' | sed 's/ $//')"
else
  fail "needs$outside"
fi

bytes=$(wc -c <"$tarball")
if [ "$bytes" -le "$max_bytes" ]; then
  ok "tarball $bytes bytes (at most $max_bytes)"
else
  fail "tarball $bytes bytes, over $max_bytes"
fi
exit "$failed"
