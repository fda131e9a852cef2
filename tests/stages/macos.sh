#!/bin/sh
# The macOS plugin folder, cross-built here (the macos-package preset: Zig
# from npm, the image libraries from Debian's sources, both architectures),
# then checked as a Mac would find it, without a Mac:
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
# Each check counts as one test. The package is built in build/macos/package
# (its log: build/macos/build.log); Zig, the sources, the libraries and the
# generators are build/cross/'s, which the Linux packages share (each made
# once, under a lock of its own: see cmake/cross.cmake). Needs the default
# build, for the Linux folder to compare. Prints how long the build took
# (the first run builds Zig's C++ library, the four libraries twice and the
# plugin twice).
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
jobs=$(stage_build_jobs 6)
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
folder=com.tarvix.applemusic.klPlugin
if [ ! -x build/default/applemusic-plugin ]; then
  echo "macos stage: build/default is not built; build the default preset first" >&2
  exit 1
fi

# The newest installed LLVM's tools ("$lipo" on Debian 12, -19 on 13).
newest() { ls /usr/bin/"$1"-[0-9]* 2>/dev/null | sort -V | tail -n 1; }
lipo=$(newest llvm-lipo)
objdump=$(newest llvm-objdump)
nm=$(newest llvm-nm)
[ -n "$lipo" ] && [ -n "$objdump" ] && [ -n "$nm" ] ||
  { echo "no llvm-lipo-N, llvm-objdump-N or llvm-nm-N in /usr/bin (tools/install-deps.sh installs LLVM)"; exit 1; }
echo "LLVM tools: $lipo, $objdump, $nm"

out=build/macos
mkdir -p "$out"
log=$out/build.log
started=$(date +%s)
stage_build sh -c 'cmake --preset macos-package -B "$1/package" &&
                   cmake --build "$1/package" && cd "$1/package" && cpack -G TGZ' macos "$out" >"$log" 2>&1 ||
  { tail -n 60 "$log"; exit 1; }
echo "macos-package build: $(($(date +%s) - started)) s (log: $log)"

tarball=$(ls "$out/package/$folder"-*-macos-universal.tar.gz)
echo "tarball: $tarball, $(wc -c <"$tarball") bytes"
stage_scratch tmp
mkdir "$tmp/mac"
tar -xzf "$tarball" -C "$tmp/mac"
exe=$tmp/mac/$folder/bin/applemusic-plugin
# check WHY COMMAND...: one test, passed when COMMAND succeeds; WHY says
# what is wrong when it does not.
check() {
  why=$1
  shift
  if "$@"; then
    stage_count 1 0
  else
    echo "FAIL: $why"
    stage_count 0 1
  fi
}

# Architectures. (llvm-otool reads the first slice whatever -arch says:
# llvm-objdump is asked for each slice by name.)
archs=$("$lipo" -archs "$exe")
echo "architectures: $archs"
for arch in arm64 x86_64; do
  case " $archs " in *" $arch "*) check "" true ;; *) check "no $arch slice" false ;; esac
done

for arch in arm64 x86_64; do
  commands=$("$objdump" --macho --arch="$arch" --private-headers "$exe")
  echo "$arch load commands: $(echo "$commands" | sed -n 's/^ *cmd \(LC_[A-Z0-9_]*\)$/\1/p' | tr '\n' ' ')"
  platform=$(echo "$commands" | sed -n '/cmd LC_BUILD_VERSION/,/minos/s/^ *platform //p')
  minos=$(echo "$commands" | sed -n '/cmd LC_BUILD_VERSION/,/minos/s/^ *minos //p')
  echo "$arch LC_BUILD_VERSION: platform $platform, minos $minos"
  check "$arch: platform $platform" [ "$platform" = macos ]
  major=${minos%%.*}
  rest=${minos#*.}
  minor=${rest%%.*}
  old_enough=false
  { [ -n "$major" ] && { [ "$major" -lt 11 ] || { [ "$major" -eq 11 ] && [ "${minor:-0}" -eq 0 ]; }; }; } &&
    old_enough=true
  check "$arch: minos $minos is newer than 11.0" $old_enough

  dylibs=$(echo "$commands" | sed -n '/cmd LC_LOAD\(_WEAK\)*_DYLIB/,/name/s/^ *name \([^ ]*\) .*/\1/p')
  echo "$arch dynamic libraries: $(echo "$dylibs" | tr '\n' ' ')"
  others=""
  for lib in $dylibs; do
    case $lib in
      /usr/lib/libSystem.B.dylib) ;;
      *) others="$others $lib" ;;
    esac
  done
  check "$arch loads$others" [ -z "$others" ]

  # Two-level namespace: each undefined symbol names the library it is
  # taken from.
  undefined=$("$nm" --arch="$arch" -m -u "$exe")
  count=$(echo "$undefined" | grep -c . || true)
  outside=$(echo "$undefined" | grep -v '(from libSystem)$' || true)
  echo "$arch undefined symbols: $count, $(echo "$outside" | grep -c . || true) from outside libSystem"
  check "$arch takes symbols from elsewhere: $outside" [ -z "$outside" ]
  all=$("$nm" --arch="$arch" "$exe")
  named=""
  for glibc in pidfd_open pidfd_send_signal program_invocation_short_name gettid; do
    if echo "$all" | grep -q " _$glibc\$"; then named="$named $glibc"; fi
  done
  check "$arch names glibc's$named" [ -z "$named" ]
done
echo "glibc-only symbols (pidfd_open, pidfd_send_signal, program_invocation_short_name, gettid): checked"

# The signature, and the checker itself: one byte changed in the first code
# page after the header must be caught.
checker=$out/package/check_macho_signature
check "the arm64 signature does not match" "$checker" "$exe" arm64
offset=$("$objdump" --macho --universal-headers "$exe" |
  awk '/architecture arm64/ {found=1} found && $1 == "offset" {print $2; exit}')
at=$((offset + 16384 + 100))
cp "$exe" "$tmp/flipped"
byte=$(od -An -tu1 -j "$at" -N1 "$exe" | tr -d ' ')
printf "\\$(printf '%03o' $((255 - byte)))" | dd of="$tmp/flipped" bs=1 seek="$at" conv=notrunc 2>/dev/null
if "$checker" "$tmp/flipped" arm64 >"$tmp/flipped.out"; then
  check "the checker passes a copy with byte $at changed" false
else
  echo "a copy with byte $at changed: $(grep -m1 'does not match' "$tmp/flipped.out" | sed 's/^ *//')"
  check "" true
fi

# The folder against the Linux one (the default build's), five checks.
cmake --install build/default --prefix "$tmp/linux" >/dev/null
node - "$tmp/mac/$folder" "$tmp/linux/$folder" plugin/macos >"$tmp/layout.out" <<'EOF' || true
const fs = require('fs');
const path = require('path');
const [mac, linux, sources] = process.argv.slice(2);
const read = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
let passed = 0;
let failed = 0;
const check = (ok, why) => { if (ok) { passed++; } else { console.log('FAIL: ' + why); failed++; } };
const macManifest = read(mac);
check(JSON.stringify(macManifest.actions) === JSON.stringify(read(linux).actions),
      'the manifest actions differ from the Linux folder\'s');
const images = new Set(['Images/btn_music_volume_up.png', 'Images/btn_music_volume_down.png']);
for (const action of macManifest.actions) for (const state of action.states) images.add(state.image);
const missing = [...images].filter((image) => !fs.existsSync(path.join(mac, image)));
check(missing.length === 0, 'missing ' + missing.join(' '));
const expected = fs.readdirSync(sources).filter((f) => f.endsWith('.applescript')).sort();
const shipped = fs.readdirSync(path.join(mac, 'Scripts')).sort();
check(expected.length === 16 && JSON.stringify(shipped) === JSON.stringify(expected),
      'Scripts/ holds ' + shipped.join(' ') + ', not the sixteen sources');
const differing = expected.filter((name) => !fs.existsSync(path.join(mac, 'Scripts', name)) ||
    !fs.readFileSync(path.join(mac, 'Scripts', name)).equals(fs.readFileSync(path.join(sources, name))));
check(differing.length === 0, 'Scripts/ ' + differing.join(' ') + ' differ from their sources');
check(!fs.existsSync(path.join(mac, 'Player')) && !macManifest.simulatedPlayer,
      'the simulated player is in the folder');
console.log(`layout: ${macManifest.actions.length} manifest actions as on Linux, ${shipped.length} script sources, ` +
            `${images.size} images`);
console.log(`layout checks: ${passed} passed, ${failed} failed`);
EOF
cat "$tmp/layout.out"
counts=$(sed -n 's/^layout checks: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' "$tmp/layout.out")
if [ -n "$counts" ]; then
  stage_count $counts
else
  check "the layout checks did not run" false
fi

# The script host: shipped as it stands in the source tree, and valid
# JavaScript (osascript -l JavaScript reads the same language).
host_js="$tmp/mac/$folder/bin/script_host.js"
check "bin/script_host.js is missing or differs from plugin/macos/script_host.js" \
  cmp -s "$host_js" plugin/macos/script_host.js
check "node --check fails on bin/script_host.js" node --check "$host_js"
echo "script host: bin/script_host.js, $(wc -c <"$host_js" 2>/dev/null || echo 0) bytes"
stage_finish
