#!/bin/sh
# The Linux packages a user downloads, for glibc 2.31 and newer on x86-64
# and arm64, proven on Debian 11's C library (glibc 2.31):
#   - builds both tarballs (cmake --workflow --preset linux-packages) and
#     runs their static checks (ELF machine, newest glibc symbol version,
#     needed sonames);
#   - fetches Debian 11's libc6, libsystemd0, libcurl4 and libpulse0 with
#     what they need, for amd64 and arm64 (tools/debian11/fetch.sh, an apt
#     configuration of its own under build/linux-packages-debian11/);
#   - runs the tests that start the real plugin binary twice more, each
#     setting with the package's executable in the tests' plugin folders
#     (PLUGIN_BINARY): the host link's end-to-end tests (a bad command line
#     among them), the plugin's (the simulated player's keys, artwork,
#     hostile scripts), the hostile host table's fast rows, and MPRIS mode
#     against mpv on a private bus:
#       x86-64  through Debian 11's loader, every library from Debian 11's
#               packages in one folder (ld-linux-x86-64.so.2 --library-path);
#       arm64   under qemu-aarch64 with a Debian 11 arm64 sysroot (-L);
#   - prints the start-up of the x86-64 package's executable against this
#     build's (a smoke run of the benchmark: a figure, not judged), the
#     goals, and the stage's time and CPU time.
# Needs the default build (the tests and the benchmark are its). Writes
# only under build/linux-packages*/.
set -eu
cd "$(dirname "$0")/../.."
started=$(date +%s)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
tests=build/default/applemusic_tests
bench=build/default/plugin_benchmark
debian11=build/linux-packages-debian11
work=build/linux-packages-run
folder=com.tarvix.applemusic.klPlugin
case $PWD in *" "*) echo "linux-packages stage: the checkout's path must hold no spaces"; echo "0 passed, 1 failed"; exit 1 ;; esac
rm -rf "$work"
mkdir -p "$work/logs" "$debian11"
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
finish() {
  end=$(date +%s)
  # The CPU time of the stage's shell and of everything it waited for (the
  # builds, the tests, the plugins they started), user and system. times
  # writes to a file: in a pipeline it would report a fresh subshell's.
  times >"$work/times"
  cpu=$(awk '{ for (i = 1; i <= 2; i++) { split($i, t, "m"); s += t[1] * 60 + t[2] } } END { printf "%.0f", s }' "$work/times")
  echo "linux-packages stage: $((end - started)) s, CPU time $cpu s"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
give_up() {
  echo "linux-packages stage: $*" >&2
  failed=$((failed + 1))
  finish || exit 1
}

[ -x "$tests" ] || give_up "no test binary at $tests; build the default preset first"
for tool in qemu-aarch64 readelf; do
  command -v "$tool" >/dev/null 2>&1 || give_up "$tool is not installed (deps/debian-packages.txt lists its package)"
done

# Debian 11's libraries come over the network while the packages build.
sh tools/debian11/fetch.sh amd64 "$debian11/amd64" >"$work/logs/fetch-amd64.log" 2>&1 &
fetch_amd64=$!
sh tools/debian11/fetch.sh arm64 "$debian11/arm64" >"$work/logs/fetch-arm64.log" 2>&1 &
fetch_arm64=$!

workflow_started=$(date +%s)
if cmake --workflow --preset linux-packages >"$work/logs/workflow.log" 2>&1; then
  pass
  echo "linux-packages workflow: $(($(date +%s) - workflow_started)) s (log: $work/logs/workflow.log)"
else
  tail -n 60 "$work/logs/workflow.log"
  fail "cmake --workflow --preset linux-packages"
fi
fetched=yes
for arch in amd64 arm64; do
  eval "pid=\$fetch_$arch"
  if wait "$pid"; then
    cat "$work/logs/fetch-$arch.log"
  else
    # The fetch's last line says what failed (bullseye no longer served, say).
    tail -n 1 "$work/logs/fetch-$arch.log"
    fetched=no
  fi
done
[ "$fetched" = yes ] || give_up "Debian 11's libraries could not be fetched (logs: $work/logs/fetch-*.log)"
libc_amd64=$(sed -n 's/^libc6 \([^ ]*\) .*/\1/p' "$debian11/amd64/versions")
libc_arm64=$(sed -n 's/^libc6 \([^ ]*\) .*/\1/p' "$debian11/arm64/versions")
echo "Debian 11's C library: libc6 $libc_amd64 (amd64), $libc_arm64 (arm64)"

for arch in x86_64 arm64; do
  eval "tarball_$arch=\$(ls build/linux-packages/$folder-*-linux-$arch.tar.gz 2>/dev/null | head -n 1)"
done
# shellcheck disable=SC2154
[ -n "$tarball_x86_64" ] && [ -n "$tarball_arm64" ] || give_up "the workflow left no tarball in build/linux-packages/"

# ---- Static checks of each tarball (the packaging's own tool): one line
# per check, "ok: ..." or "FAIL: ...".
for arch in x86_64 arm64; do
  eval "tarball=\$tarball_$arch"
  sh tools/cross/check-linux-package.sh "$tarball" >"$work/logs/check-$arch.out" 2>&1 || true
  cat "$work/logs/check-$arch.out"
  ok=$(grep -c '^ok:' "$work/logs/check-$arch.out" || true)
  bad=$(grep -c '^FAIL:' "$work/logs/check-$arch.out" || true)
  [ "$ok" -gt 0 ] || [ "$bad" -gt 0 ] || bad=1
  passed=$((passed + ok))
  failed=$((failed + bad))
done

for arch in x86_64 arm64; do
  eval "tarball=\$tarball_$arch"
  mkdir -p "$work/$arch"
  tar -xzf "$tarball" -C "$work/$arch"
  [ -x "$work/$arch/$folder/bin/applemusic-plugin" ] || give_up "$tarball holds no $folder/bin/applemusic-plugin"
done
exe_x86_64=$(pwd)/$work/x86_64/$folder/bin/applemusic-plugin
exe_arm64=$(pwd)/$work/arm64/$folder/bin/applemusic-plugin
lib=$(cd "$debian11/amd64/lib" && pwd)
sysroot=$(cd "$debian11/arm64/root" && pwd)
loader="$lib/ld-linux-x86-64.so.2 --library-path $lib"
emulator="qemu-aarch64 -L $sysroot"

# The C library each setting runs on, as it reports itself.
# shellcheck disable=SC2086
glibc_x86_64=$($loader "$lib/libc.so.6" | sed -n '1s/.*(\(.*\)) stable release version \([0-9.]*\)\./\1, \2/p')
# shellcheck disable=SC2086
glibc_arm64=$($emulator "$sysroot/lib/aarch64-linux-gnu/libc.so.6" | sed -n '1s/.*(\(.*\)) stable release version \([0-9.]*\)\./\1, \2/p')
echo "x86-64 runs on: $glibc_x86_64 (Debian 11's loader, --library-path $lib)"
echo "arm64 runs on: $glibc_arm64 (qemu-aarch64 $(qemu-aarch64 --version | sed -n '1s/^qemu-aarch64 version \([^ ]*\).*/\1/p'), -L $sysroot)"

# Every library the x86-64 executable loads comes from Debian 11's folder,
# not from the machine (the loader resolves them, and stops, with --list).
# shellcheck disable=SC2086
resolved=$($loader --list "$exe_x86_64" 2>&1) || true
outside=$(echo "$resolved" | awk '/=>/ { print $3 }' | grep -v "^$lib/" || true)
if echo "$resolved" | grep -q "=> $lib/libc.so.6" && [ -z "$outside" ]; then
  pass
else
  echo "$resolved"
  fail "the x86-64 executable does not load every library from Debian 11's folder"
fi

# ---- The end-to-end tests, once per setting. Each group runs in a process
# of its own, the groups side by side; a group's output is printed when one
# of its tests fails (every output is kept in $work/logs).
# A group is a test or a whole suite.
groups="HostileHostTest.EveryRowEndsAsTheProtocolSays PluginEndToEndTest HostLinkEndToEndTest MprisEndToEndTest"
filter() { case $1 in *.*) echo "$1" ;; *) echo "$1.*" ;; esac; }
start_setting() {  # NAME WRAPPER EXE TIME_SCALE
  for group in $groups; do
    (
      PLUGIN_BINARY=$3 PLUGIN_WRAPPER=$2 PLUGIN_TIME_SCALE=$4 HOSTILE_SKIP_SLOW_ROWS=1
      export PLUGIN_BINARY PLUGIN_WRAPPER PLUGIN_TIME_SCALE HOSTILE_SKIP_SLOW_ROWS
      group_started=$(date +%s)
      status=0
      "$tests" --gtest_filter="$(filter "$group")" >"$work/logs/$1.${group%%.*}.out" 2>&1 || status=$?
      echo "$status $(($(date +%s) - group_started))" >"$work/logs/$1.${group%%.*}.status"
    ) &
  done
}
# Counts a setting's tests, into passed and failed and into
# passed_NAME and failed_NAME.
count_setting() {  # NAME
  setting_passed=0
  setting_failed=0
  for group in $groups; do
    out=$work/logs/$1.${group%%.*}.out
    read -r status seconds <"$work/logs/$1.${group%%.*}.status"
    ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$out" | tail -n 1)
    bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:.*/\1/p' "$out" | tail -n 1)
    ok=${ok:-0}
    bad=${bad:-0}
    # A test binary that ended without its summary (a crash) counts once.
    [ "$status" -eq 0 ] || [ "$bad" -ne 0 ] || bad=1
    echo "$1 $(filter "$group"): $ok passed, $bad failed, $seconds s"
    [ "$bad" -eq 0 ] || { cat "$out"; echo "FAIL: $1 $(filter "$group")"; }
    setting_passed=$((setting_passed + ok))
    setting_failed=$((setting_failed + bad))
  done
  passed=$((passed + setting_passed))
  failed=$((failed + setting_failed))
  eval "passed_$1=$setting_passed failed_$1=$setting_failed"
}

tests_started=$(date +%s)
# The loader adds next to nothing; the emulator runs the plugin some times
# slower, which only the hostile table's tight limits feel.
start_setting x86_64 "$loader" "$exe_x86_64" 2
start_setting arm64 "$emulator" "$exe_arm64" 5
wait
count_setting x86_64
count_setting arm64
echo "end-to-end tests: $(($(date +%s) - tests_started)) s"

# ---- Start-up: the x86-64 package's executable, on this machine's C
# library, against this build's, each in a copy of the same folder.
mkdir -p "$work/native"
cp -R "$work/x86_64/$folder" "$work/native/"
cp build/default/applemusic-plugin "$work/native/$folder/bin/applemusic-plugin"
if [ -x "$bench" ] && "$bench" "$work/native/$folder" --smoke --startup "$exe_x86_64" >"$work/logs/startup.out" 2>&1; then
  pass
  cat "$work/logs/startup.out"
else
  cat "$work/logs/startup.out" 2>/dev/null || true
  fail "the start-up benchmark ($bench --startup)"
fi

# ---- The goals.
newest_glibc() { readelf -V --wide "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -uV | tail -n 1; }
met() { if [ "$1" = yes ]; then echo "met"; else echo "NOT MET"; fi; }
glibc_ok=yes
for arch in x86_64 arm64; do
  eval "exe=\$exe_$arch"
  version=$(newest_glibc "$exe")
  eval "newest_$arch=$version"
  [ "$(printf '%s\n' "$version" GLIBC_2.31 | sort -V | tail -n 1)" = GLIBC_2.31 ] || glibc_ok=no
done
size_ok=yes
size_x86_64=$(wc -c <"$tarball_x86_64")
size_arm64=$(wc -c <"$tarball_arm64")
[ "$size_x86_64" -le 2097152 ] && [ "$size_arm64" -le 2097152 ] || size_ok=no
e2e_ok=no
# shellcheck disable=SC2154
[ "$failed_x86_64" -ne 0 ] || [ "$failed_arm64" -ne 0 ] || [ "$passed_x86_64" -eq 0 ] || [ "$passed_arm64" -eq 0 ] || e2e_ok=yes
# shellcheck disable=SC2154
echo "goals:"
echo "  both executables' newest glibc symbol <= 2.31: x86_64 $newest_x86_64, arm64 $newest_arm64: $(met $glibc_ok)"
echo "  end-to-end tests, scripts and MPRIS modes, on Debian 11's C library: x86-64 through its loader $passed_x86_64 passed, $failed_x86_64 failed; arm64 under qemu $passed_arm64 passed, $failed_arm64 failed: $(met $e2e_ok)"
echo "  each tarball <= 2 MB: x86_64 $size_x86_64 bytes, arm64 $size_arm64 bytes: $(met $size_ok)"
echo "  start-up of the x86-64 package's executable within 1.2x of the native one: the benchmark's last rows above (a smoke run: a figure, not judged)"
finish
