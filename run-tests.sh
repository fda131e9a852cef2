#!/usr/bin/env bash
# Installs what is missing, builds the default preset and runs every test
# stage side by side; exits non-zero when any test fails.
#
#   ./run-tests.sh              every stage
#   ./run-tests.sh asan fuzz    only the stages named (tests/stages/NAME.sh)
#
# The stages, one file each in tests/stages/ (a new file is a new stage):
#   - tests/stages/NAME.sh is run with sh from the checkout's root, its
#     standard input /dev/null, its output into build/logs/NAME.log.
#   - It writes only under build/NAME/ (and temporary directories it removes),
#     never into another stage's folder. It may read build/default/.
#   - Among its first lines, "# stage-needs: none" says that it does not need
#     the default build: it starts at once, while the default preset builds.
#     Every other stage starts once build/default is built. "# stage-order:
#     N" (lower first, 50 when none) orders the stages that start together:
#     the one that takes longest should ask for a build slot first.
#   - It runs beside the others and passes as it does alone. Its tests take
#     their job count from the cores there are (stage_jobs: nproc, capped
#     where it says why). Its builds go through stage_build with
#     $(stage_build_jobs) jobs: at most three builds run at once, at a lower
#     priority than tests (tests/stages/lib/builds.sh).
#   - Its last line of output is "N passed, M failed", counting its own
#     tests: every ctest and gtest test it runs, the browser's cases, one per
#     fuzzer, one per check of a list of checks, one for a smoke run. It exits
#     non-zero on any failure; one that fails before its tests run prints
#     "0 passed, 1 failed". tests/stages/lib/protocol.sh does the counting.
#
# The output: one line per stage as it ends (its wall time, the CPU time of
# it and all it ran, its result and counts), the whole log of each stage that
# failed, the CPU time of the whole run, and last "N passed, M failed" over
# all stages. A stage that passes without that last line counts as one
# failed.
set -u
# The whole script is one block, read before it runs: a change to this file
# during a run (a git checkout, say) does not reach the running one.
{
cd "$(dirname "$0")"
root=$(pwd)
logs=build/logs
started_at=$(date +%s)

# The stages asked for, with what each needs.
if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for file in tests/stages/*.sh; do
    [ -e "$file" ] && names+=("$(basename "$file" .sh)")
  done
fi
early=()
later=()
# The stages that start at once start in the order their "# stage-order: N"
# lines give (lower first; 50 when none), half a second apart, so that the
# one whose build and tests take longest asks for a build slot first.
order_of() {
  local n
  n=$(head -n 20 "tests/stages/$1.sh" 2>/dev/null | sed -n 's/^# stage-order: \([0-9]*\)$/\1/p' | head -n 1)
  echo "${n:-50} $1"
}
mapfile -t names < <(for name in "${names[@]}"; do order_of "$name"; done | sort -n -k1,1 -k2 | cut -d' ' -f2)
for name in "${names[@]}"; do
  file=tests/stages/$name.sh
  if [ ! -f "$file" ]; then
    echo "run-tests: no stage $name ($file)" >&2
    exit 2
  fi
  if head -n 20 "$file" | grep -q '^# stage-needs: none$'; then
    early+=("$name")
  else
    later+=("$name")
  fi
done

./tools/install-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

mkdir -p "$logs"
for name in "${names[@]}"; do
  rm -f "$logs/$name.log" "$logs/.$name.result"
done

# Three builds at a time, each with a third of the cores plus one (part of
# its time a build links, configures or waits on one slow file);
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is each build's job count instead.
# See tests/stages/lib/builds.sh.
. tests/stages/lib/builds.sh
cores=$(stage_jobs)
RUN_TESTS_BUILD_JOBS=${CMAKE_BUILD_PARALLEL_LEVEL:-$((cores / 3 + 1))}
default_build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$((cores / 2 + 1))}
[ "$RUN_TESTS_BUILD_JOBS" -le "$cores" ] || RUN_TESTS_BUILD_JOBS=$cores
RUN_TESTS_SLOTS=$root/$logs/.slots
rm -rf "$RUN_TESTS_SLOTS"
mkdir -p "$RUN_TESTS_SLOTS"
touch "$RUN_TESTS_SLOTS/slot-0" "$RUN_TESTS_SLOTS/slot-1" "$RUN_TESTS_SLOTS/slot-2"
export RUN_TESTS_SLOTS RUN_TESTS_BUILD_JOBS
export CMAKE_BUILD_PARALLEL_LEVEL=$RUN_TESTS_BUILD_JOBS

# Runs one stage, then writes "STATUS WALL USER SYSTEM" (seconds) beside its
# log. Bash's time keyword counts the CPU time of every process the stage
# waited for, its builds and tests included.
run_stage() {
  local name=$1 status
  local log=$logs/$name.log result=$logs/.$name.result
  TIMEFORMAT='%R %U %S'
  { time { sh "tests/stages/$name.sh" </dev/null >"$log" 2>&1; echo $? >"$result.status"; }; } 2>"$result.time"
  echo "$(cat "$result.status") $(tail -n 1 "$result.time")" >"$result.tmp"
  rm -f "$result.status" "$result.time"
  mv "$result.tmp" "$result"
}

declare -A pids=()
start_stages() {
  local name
  for name in "$@"; do
    run_stage "$name" 9>&- &
    pids[$name]=$!
    sleep 0.5
  done
}

seconds() { awk -v s="$1" 'BEGIN { printf "%.0f", s }'; }
cpu_of() { awk -v u="$1" -v s="$2" 'BEGIN { printf "%.0f", u + s }'; }

passed=0
failed=0
failing=()
# One line for a stage that has ended, its counts added to the totals.
report() {
  local name=$1 status wall user sys counts p f result
  read -r status wall user sys <"$logs/.$name.result"
  counts=$(tail -n 1 "$logs/$name.log" 2>/dev/null)
  if [[ $counts =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    p=${BASH_REMATCH[1]}
    f=${BASH_REMATCH[2]}
  else
    p=0
    f=0
    counts="no summary line"
  fi
  if [ "$status" -ne 0 ] || [ "$f" -ne 0 ] || [ "$counts" = "no summary line" ]; then
    result=FAILED
    [ "$f" -ne 0 ] || f=1
    failing+=("$name")
  else
    result=passed
  fi
  passed=$((passed + p))
  failed=$((failed + f))
  printf '%-14s %5s s wall %6s s CPU  %-6s  %s\n' "$name" "$(seconds "$wall")" \
    "$(cpu_of "$user" "$sys")" "$result" "$counts"
}

# Every stage still running ends with the run (Ctrl-C, or CI's own limit).
trap 'trap - TERM INT; kill 0; exit 130' INT TERM

echo "run-tests: stages ${names[*]}; logs in $logs/; $cores cores, builds three at a time with $RUN_TESTS_BUILD_JOBS jobs each"
# The default build, in the background (its line comes when it ends, among
# the stages'), takes the first slot before any stage starts: its subshell
# holds the lock until it ends; the stages and the build's own commands get
# the lock file's descriptor closed.
build_log=$logs/default-build.log
build_result=$logs/.default-build.result
rm -f "$build_result"
building=""
if [ ${#later[@]} -gt 0 ]; then
  exec 9>"$RUN_TESTS_SLOTS/slot-0"
  flock 9
  (
    TIMEFORMAT='%R %U %S'
    # At the builds' lower priority, as in the stages (stage_build), with
    # half the cores: the stages that need it wait for it.
    { time { cmake --preset default >"$build_log" 2>&1 &&
             nice -n 10 cmake --build --preset default -j "$default_build_jobs" >>"$build_log" 2>&1; } 9>&-; } \
      2>"$build_result.time"
    status=$?
    echo "$status $(tail -n 1 "$build_result.time")" >"$build_result.tmp"
    rm -f "$build_result.time"
    mv "$build_result.tmp" "$build_result"
  ) &
  building=$!
  exec 9>&-
fi
start_stages "${early[@]}"

# Once the default build has ended: its line, and the stages that need it.
built() {
  local status wall user sys
  read -r status wall user sys <"$build_result"
  if [ "$status" -eq 0 ]; then
    printf '%-14s %5s s wall %6s s CPU  built (log: %s)\n' "default build" "$(seconds "$wall")" \
      "$(cpu_of "$user" "$sys")" "$build_log"
    start_stages "${later[@]}"
  else
    printf '%-14s %5s s wall %6s s CPU  FAILED: %s do not run\n' "default build" "$(seconds "$wall")" \
      "$(cpu_of "$user" "$sys")" "${later[*]}"
    echo "== $build_log"
    cat "$build_log"
    # Each stage that could not run counts as one failed.
    failed=$((failed + ${#later[@]}))
  fi
}

# The stages as they end.
while [ ${#pids[@]} -gt 0 ] || [ -n "$building" ]; do
  if [ -n "$building" ] && [ -f "$build_result" ]; then
    wait "$building" 2>/dev/null
    building=""
    built
  fi
  for name in "${!pids[@]}"; do
    if [ -f "$logs/.$name.result" ]; then
      wait "${pids[$name]}" 2>/dev/null
      unset "pids[$name]"
      report "$name"
    fi
  done
  if [ ${#pids[@]} -gt 0 ] || [ -n "$building" ]; then sleep 1; fi
done

for name in "${failing[@]}"; do
  echo "== $name failed; its whole log ($logs/$name.log):"
  cat "$logs/$name.log"
  echo "== end of $name's log"
done

# The CPU time of everything the run waited for: builds, tests, stages.
# (times runs in this shell, never in a pipe's subshell, whose children
# would be none.)
times >"$logs/.times"
cpu=$(tail -n 1 "$logs/.times" | sed 's/\([0-9]*\)m\([0-9.]*\)s/\1 \2/g' |
  awk '{ printf "%.0f", $1 * 60 + $2 + $3 * 60 + $4 }')
rm -f "$logs/.times"
echo "run-tests: $(($(date +%s) - started_at)) s wall, $cpu s CPU ($((cpu / 60)) min) on $(nproc) cores"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
exit
}
