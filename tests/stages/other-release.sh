#!/bin/sh
# stage-needs: none
# The other Debian release, proved on every run: a pristine Debian 13
# (trixie) on a Debian 12 machine, a pristine Debian 12 (bookworm) on a
# Debian 13 one, made with debootstrap --variant=minbase under
# build/other-release/ (tools/release-root.sh). In it, run in a private mount
# and PID namespace (its mounts vanish and nothing it started outlives it),
# with a copy of this checkout's files and a build folder of its own:
#   - tools/install-deps.sh installs the packages under the release's names;
#   - the default preset (GCC) and the fuzz preset (clang) configure with no
#     "CMake Warning" or "CMake Deprecation Warning" and build with no
#     compiler warning from the project's own files (one check each);
#   - the default suite passes (ctest: one test each).
# The macOS folder is not built there (tests/stages/macos.sh does it here).
# Runs as root (through sudo for another user). Prints its wall and CPU
# time; the logs are in build/other-release/logs/, and a failing step's log
# is printed.
set -eu
case ${1:-} in
  --inside) ;;
  *)
    cd "$(dirname "$0")/../.."
    out=build/other-release
    release=$(tools/release-root.sh other)
    if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
    started=$(date +%s)
    # A mount left in the old system (there should be none: they live in the
    # namespace) would take the host's files with it.
    if grep -q " $(pwd)/$out/" /proc/mounts; then
      echo "other-release: something is mounted under $out; not removing it"
      echo "0 passed, 1 failed"
      exit 1
    fi
    $sudo rm -rf "$out"
    mkdir -p "$out/logs"
    out=$(cd "$out" && pwd)
    echo "other-release: a pristine Debian $release in $out/root"
    if ! $sudo tools/release-root.sh make "$out/root" "$release" --throwaway >"$out/logs/debootstrap.log" 2>&1; then
      echo "other-release: debootstrap $release failed; $out/logs/debootstrap.log:"
      cat "$out/logs/debootstrap.log"
      echo "0 passed, 1 failed"
      exit 1
    fi
    echo "other-release: debootstrap took $(($(date +%s) - started)) s"
    src=$out/root/src
    $sudo tools/release-root.sh copy "$out/root" src
    jobs=${OTHER_RELEASE_JOBS:-$(nproc 2>/dev/null || echo 2)}
    status=0
    $sudo tools/release-root.sh run "$out/root" "JOBS=$jobs sh /src/tests/stages/other-release.sh --inside" ||
      status=$?
    cp "$src"/build/stage-logs/* "$out/logs/" 2>/dev/null || true
    # The CPU time of everything the stage ran (its children, waited for).
    times >"$out/logs/times"
    cpu=$(awk 'NR == 2 {
      split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.0f s (user %.0f, system %.0f)",
        u[1] * 60 + u[2] + s[1] * 60 + s[2], u[1] * 60 + u[2], s[1] * 60 + s[2] }' "$out/logs/times")
    echo "other-release: Debian $release, wall $(($(date +%s) - started)) s, CPU $cpu"
    if [ "$status" -ne 0 ] && [ ! -f "$out/logs/counts" ]; then
      echo "0 passed, 1 failed"
    fi
    [ -f "$out/logs/counts" ] && cat "$out/logs/counts"
    exit "$status"
    ;;
esac

# Inside the pristine system, in /src (where the tests that drop to user
# nobody can reach their programs), as root.
cd /src
logs=build/stage-logs
mkdir -p "$logs"
jobs=${JOBS:-2}
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
. /etc/os-release
echo "other-release: $PRETTY_NAME, $jobs jobs"
passed=0
failed=0
counts() { echo "$passed passed, $failed failed" >"$logs/counts"; }
# A step that stops the stage: its log is printed whole.
stop() { # WHAT LOG
  echo "other-release: $1 failed; $2:"
  cat "$2"
  failed=$((failed + 1))
  counts
  exit 1
}
step_started=$(date +%s)
./tools/install-deps.sh >"$logs/install-deps.log" 2>&1 ||
  { cat build/install-deps.log >>"$logs/install-deps.log"; stop "tools/install-deps.sh" "$logs/install-deps.log"; }
cp build/install-deps.log "$logs/apt.log"
echo "other-release: tools/install-deps.sh took $(($(date +%s) - step_started)) s;" \
  "$(g++ --version | head -n 1), $(clang --version | head -n 1), $(cmake --version | head -n 1)"

# One preset configured and built (through COMMAND..., say nice, when
# given); its time beside its logs. Both build at nice 10, as the test
# command's own builds do, so that the stages testing beside them keep
# their timing. Without debug information: nothing built here is ever
# debugged, the compilers warn the same without it, and it is a third of
# their time.
build_preset() { # PRESET [COMMAND...]
  preset=$1
  shift
  step_started=$(date +%s)
  "$@" cmake --preset "$preset" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" >"$logs/$preset.configure.log" 2>&1 || return 1
  "$@" cmake --build --preset "$preset" >"$logs/$preset.build.log" 2>&1 || return 2
  echo $(($(date +%s) - step_started)) >"$logs/$preset.seconds"
}

# Its result: stops the stage when it did not build, else one check that
# its configure printed no CMake warning and its build no compiler warning.
check_preset() { # PRESET STATUS
  case $2 in
    1) stop "cmake --preset $1" "$logs/$1.configure.log" ;;
    2) stop "cmake --build --preset $1" "$logs/$1.build.log" ;;
  esac
  cmake_warnings=$(grep -c -E '^CMake (Deprecation )?Warning' "$logs/$1.configure.log" || true)
  # The compilers' warnings in the project's own files (not in /usr/include).
  compiler_warnings=$(grep -c -E '^/src/[^:]*:[0-9]+:([0-9]+:)? warning:' "$logs/$1.build.log" || true)
  echo "other-release: $1 preset: $(cat "$logs/$1.seconds") s, $cmake_warnings CMake warnings," \
    "$compiler_warnings compiler warnings in the project's files"
  if [ "$cmake_warnings" -eq 0 ] && [ "$compiler_warnings" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    grep -A 6 -E '^CMake (Deprecation )?Warning' "$logs/$1.configure.log" || true
    grep -A 4 -E '^/src/[^:]*:[0-9]+:([0-9]+:)? warning:' "$logs/$1.build.log" || true
  fi
}
status=0
build_preset default nice -n 10 || status=$?
check_preset default "$status"

# The fuzz preset builds while the suite runs, at a lower priority than the
# tests (as the test command's own builds do): the suite mostly waits on
# its children, so the build takes the cores it leaves.
( status=0
  build_preset fuzz nice -n 10 || status=$?
  echo "$status" >"$logs/fuzz.status" ) &
fuzz_build=$!
step_started=$(date +%s)
ctest_status=0
ctest --preset default -j "$jobs" >"$logs/ctest.log" 2>&1 || ctest_status=$?
ctest_seconds=$(($(date +%s) - step_started))
wait "$fuzz_build" || true
check_preset fuzz "$(cat "$logs/fuzz.status" 2>/dev/null || echo 2)"

total=$(sed -n 's/.*tests passed, [0-9]* tests* failed out of \([0-9]*\)$/\1/p' "$logs/ctest.log")
bad=$(sed -n 's/.*tests passed, \([0-9]*\) tests* failed out of [0-9]*$/\1/p' "$logs/ctest.log")
if [ -z "$total" ]; then
  stop "ctest --preset default" "$logs/ctest.log"
fi
passed=$((passed + total - bad))
failed=$((failed + bad))
echo "other-release: ctest: $((total - bad)) of $total passed in $ctest_seconds s"
if [ "$ctest_status" -ne 0 ]; then
  echo "other-release: ctest failed; $logs/ctest.log:"
  cat "$logs/ctest.log"
fi
counts
[ "$failed" -eq 0 ]
