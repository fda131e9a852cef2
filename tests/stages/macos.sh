#!/bin/sh
# The macOS plugin folder, cross-built here (cmake --workflow --preset
# macos-package: Zig from npm, the image libraries from Debian's sources,
# both architectures), then checked as a Mac would find it, without a Mac:
#   - the executable is universal, arm64 and x86_64, each slice for macOS
#     (LC_BUILD_VERSION) 11.0 or older;
#   - it loads only /usr/lib/libSystem.B.dylib, every undefined symbol comes
#     from it, and no glibc-only function is asked for;
#   - the arm64 slice's ad-hoc signature matches its pages
#     (check_macho_signature), and a copy with one byte changed fails;
#   - the folder has the Linux folder's manifest actions, the sixteen
#     AppleScript sources and every image the manifest names;
#   - the script host (bin/script_host.js) is the source tree's, byte for
#     byte, and `node --check` passes on it.
# Prints how long the workflow took (the first run builds Zig's C++ library,
# the four libraries twice and the plugin twice).
set -eu
cd "$(dirname "$0")/../.."
jobs=${MACOS_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -le 6 ] || jobs=6
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
folder=com.tarvix.applemusic.klPlugin

# The newest installed LLVM's tools ("$lipo" on Debian 12, -19 on 13).
newest() { ls /usr/bin/"$1"-[0-9]* 2>/dev/null | sort -V | tail -n 1; }
lipo=$(newest llvm-lipo)
objdump=$(newest llvm-objdump)
nm=$(newest llvm-nm)
[ -n "$lipo" ] && [ -n "$objdump" ] && [ -n "$nm" ] ||
  { echo "no llvm-lipo-N, llvm-objdump-N or llvm-nm-N in /usr/bin (tools/install-deps.sh installs LLVM)"; exit 1; }
echo "LLVM tools: $lipo, $objdump, $nm"

mkdir -p build
started=$(date +%s)
cmake --workflow --preset macos-package >build/macos-package.log 2>&1 ||
  { tail -n 60 build/macos-package.log; exit 1; }
echo "macos-package workflow: $(($(date +%s) - started)) s (log: build/macos-package.log)"

tarball=$(ls build/macos-package/$folder-*-macos-universal.tar.gz)
echo "tarball: $tarball, $(wc -c <"$tarball") bytes"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/mac"
tar -xzf "$tarball" -C "$tmp/mac"
exe=$tmp/mac/$folder/bin/applemusic-plugin
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# Architectures. (llvm-otool reads the first slice whatever -arch says:
# llvm-objdump is asked for each slice by name.)
archs=$("$lipo" -archs "$exe")
echo "architectures: $archs"
for arch in arm64 x86_64; do
  case " $archs " in *" $arch "*) ;; *) fail "no $arch slice" ;; esac
done

for arch in arm64 x86_64; do
  commands=$("$objdump" --macho --arch="$arch" --private-headers "$exe")
  echo "$arch load commands: $(echo "$commands" | sed -n 's/^ *cmd \(LC_[A-Z0-9_]*\)$/\1/p' | tr '\n' ' ')"
  platform=$(echo "$commands" | sed -n '/cmd LC_BUILD_VERSION/,/minos/s/^ *platform //p')
  minos=$(echo "$commands" | sed -n '/cmd LC_BUILD_VERSION/,/minos/s/^ *minos //p')
  echo "$arch LC_BUILD_VERSION: platform $platform, minos $minos"
  [ "$platform" = macos ] || fail "$arch: platform $platform"
  major=${minos%%.*}
  rest=${minos#*.}
  minor=${rest%%.*}
  { [ -n "$major" ] && { [ "$major" -lt 11 ] || { [ "$major" -eq 11 ] && [ "${minor:-0}" -eq 0 ]; }; }; } ||
    fail "$arch: minos $minos is newer than 11.0"

  dylibs=$(echo "$commands" | sed -n '/cmd LC_LOAD\(_WEAK\)*_DYLIB/,/name/s/^ *name \([^ ]*\) .*/\1/p')
  echo "$arch dynamic libraries: $(echo "$dylibs" | tr '\n' ' ')"
  for lib in $dylibs; do
    case $lib in
      /usr/lib/libSystem.B.dylib) ;;
      *) fail "$arch loads $lib" ;;
    esac
  done

  # Two-level namespace: each undefined symbol names the library it is
  # taken from.
  undefined=$("$nm" --arch="$arch" -m -u "$exe")
  count=$(echo "$undefined" | grep -c . || true)
  outside=$(echo "$undefined" | grep -v '(from libSystem)$' || true)
  echo "$arch undefined symbols: $count, $(echo "$outside" | grep -c . || true) from outside libSystem"
  [ -z "$outside" ] || fail "$arch takes symbols from elsewhere: $outside"
  all=$("$nm" --arch="$arch" "$exe")
  for glibc in pidfd_open pidfd_send_signal program_invocation_short_name gettid; do
    if echo "$all" | grep -q " _$glibc\$"; then fail "$arch names glibc's $glibc"; fi
  done
done
echo "glibc-only symbols (pidfd_open, pidfd_send_signal, program_invocation_short_name, gettid): checked"

# The signature, and the checker itself: one byte changed in the first code
# page after the header must be caught.
checker=build/macos-package/check_macho_signature
"$checker" "$exe" arm64 || fail "the arm64 signature does not match"
offset=$("$objdump" --macho --universal-headers "$exe" |
  awk '/architecture arm64/ {found=1} found && $1 == "offset" {print $2; exit}')
at=$((offset + 16384 + 100))
cp "$exe" "$tmp/flipped"
byte=$(od -An -tu1 -j "$at" -N1 "$exe" | tr -d ' ')
printf "\\$(printf '%03o' $((255 - byte)))" | dd of="$tmp/flipped" bs=1 seek="$at" conv=notrunc 2>/dev/null
if "$checker" "$tmp/flipped" arm64 >"$tmp/flipped.out"; then
  fail "the checker passes a copy with byte $at changed"
else
  echo "a copy with byte $at changed: $(grep -m1 'does not match' "$tmp/flipped.out" | sed 's/^ *//')"
fi

# The folder against the Linux one.
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default --target applemusic-plugin plugin_resources >/dev/null
cmake --install build/default --prefix "$tmp/linux" >/dev/null
node - "$tmp/mac/$folder" "$tmp/linux/$folder" plugin/macos <<'EOF' || failed=1
const fs = require('fs');
const path = require('path');
const [mac, linux, sources] = process.argv.slice(2);
const read = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
let ok = true;
const fail = (why) => { console.log('FAIL: ' + why); ok = false; };
const macManifest = read(mac);
if (JSON.stringify(macManifest.actions) !== JSON.stringify(read(linux).actions)) {
  fail('the manifest actions differ from the Linux folder\'s');
}
const images = new Set(['Images/btn_music_volume_up.png', 'Images/btn_music_volume_down.png']);
for (const action of macManifest.actions) for (const state of action.states) images.add(state.image);
for (const image of images) if (!fs.existsSync(path.join(mac, image))) fail('missing ' + image);
const expected = fs.readdirSync(sources).filter((f) => f.endsWith('.applescript')).sort();
const shipped = fs.readdirSync(path.join(mac, 'Scripts')).sort();
if (expected.length !== 16 || JSON.stringify(shipped) !== JSON.stringify(expected)) {
  fail('Scripts/ holds ' + shipped.join(' ') + ', not the sixteen sources');
}
for (const name of expected) {
  if (!fs.readFileSync(path.join(mac, 'Scripts', name)).equals(fs.readFileSync(path.join(sources, name)))) {
    fail('Scripts/' + name + ' differs from its source');
  }
}
if (fs.existsSync(path.join(mac, 'Player')) || macManifest.simulatedPlayer) fail('the simulated player is in the folder');
console.log(`layout: ${macManifest.actions.length} manifest actions as on Linux, ${shipped.length} script sources, ` +
            `${images.size} images`);
process.exit(ok ? 0 : 1);
EOF

# The script host: shipped as it stands in the source tree, and valid
# JavaScript (osascript -l JavaScript reads the same language).
host_js="$tmp/mac/$folder/bin/script_host.js"
if cmp -s "$host_js" plugin/macos/script_host.js; then
  echo "script host: bin/script_host.js, $(wc -c <"$host_js") bytes, as in plugin/macos/"
else
  fail "bin/script_host.js is missing or differs from plugin/macos/script_host.js"
fi
if node --check "$host_js"; then
  echo "script host: node --check passes"
else
  fail "node --check fails on bin/script_host.js"
fi

if [ "$failed" -ne 0 ]; then
  echo "macOS folder: FAILED"
  exit 1
fi
echo "macOS folder: all checks passed"
