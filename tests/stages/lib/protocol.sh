# The stages' side of the test command's protocol (see run-tests.sh), sourced
# by each tests/stages/NAME.sh after it has changed to the checkout's root:
#
#   . tests/stages/lib/protocol.sh
#   stage_count PASSED FAILED     adds to the stage's counts (any number of times)
#   stage_ctest_counts FILE       adds the counts of a ctest run's output
#   stage_gtest_counts FILE       adds the counts of a gtest binary's output
#   stage_ctest PRESET            runs ctest --preset PRESET, a test per core,
#                                 prints its output, counts it and finishes
#   stage_finish [STATUS]         prints "N passed, M failed" and exits: non-zero
#                                 when a test failed or STATUS is non-zero
#   stage_scratch VAR             sets VAR to a new temporary directory,
#                                 removed at exit
#   stage_jobs [CAP], stage_build_jobs [CAP], stage_build COMMAND...
#                                 job counts and builds (see builds.sh)
#
# A stage that ends any other way (set -e, a missing tool, a failed build)
# prints "0 passed, 1 failed" as its last line and exits non-zero: a stage
# that fails before its tests run counts as one failed test.

. tests/stages/lib/builds.sh

stage_passed=0
stage_failed=0
stage_finished=""
stage_scratch_dirs=""

stage_on_exit() {
  status=$?
  # shellcheck disable=SC2086 # one word per directory, made by mktemp
  [ -z "$stage_scratch_dirs" ] || rm -rf $stage_scratch_dirs
  if [ -z "$stage_finished" ]; then
    echo "0 passed, 1 failed"
    [ "$status" -ne 0 ] || status=1
  fi
  exit "$status"
}
trap stage_on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stage_count() {
  stage_passed=$((stage_passed + $1))
  stage_failed=$((stage_failed + $2))
}

# ctest's summary: "97% tests passed, 3 tests failed out of 295". A run that
# never got there (no test found, a crash of ctest) counts as one failed.
stage_ctest_counts() {
  summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$1" | tail -n 1)
  if [ -z "$summary" ]; then
    stage_count 0 1
    return
  fi
  set -- $summary
  stage_count $(($2 - $1)) "$1"
}

# gtest's summary: "[  PASSED  ] 45 tests." and, when some fail,
# "[  FAILED  ] 2 tests, listed below:". A binary that ended before its
# summary (a crash, a timeout) counts as one failed.
stage_gtest_counts() {
  ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$1" | tail -n 1)
  bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$1" | tail -n 1)
  if [ -z "$ok" ]; then
    stage_count 0 $((${bad:-0} > 0 ? ${bad:-0} : 1))
    return
  fi
  stage_count "$ok" "${bad:-0}"
}

stage_ctest() {
  stage_scratch ctest_scratch
  ctest_status=0
  ctest --preset "$1" -j "$(stage_jobs)" >"$ctest_scratch/ctest.out" 2>&1 || ctest_status=1
  cat "$ctest_scratch/ctest.out"
  stage_ctest_counts "$ctest_scratch/ctest.out"
  stage_finish "$ctest_status"
}

stage_finish() {
  stage_finished=yes
  echo "$stage_passed passed, $stage_failed failed"
  if [ "$stage_failed" -ne 0 ] || [ "${1:-0}" -ne 0 ]; then
    exit 1
  fi
  exit 0
}

stage_scratch() {
  dir=$(mktemp -d "${TMPDIR:-/tmp}/stage-XXXXXX")
  stage_scratch_dirs="$stage_scratch_dirs $dir"
  eval "$1=\$dir"
}

