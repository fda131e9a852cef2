# Builds and job counts, for the stages (through protocol.sh) and for
# run-tests.sh itself.
#
# Run side by side, every stage's build at once would start as many
# compilers as there are cores, each: several times the cores, and more
# memory than the machine has (a compiler of the sanitizer build takes
# 0.8 GB). So run-tests.sh hands out build slots: RUN_TESTS_SLOTS names a
# folder of lock files, one per build that may run at a time, and
# RUN_TESTS_BUILD_JOBS the jobs each build takes. A build waits for a free
# slot; tests never wait. A stage run alone (no RUN_TESTS_SLOTS) builds at
# once, with a job per core.
#
#   stage_jobs [CAP]         the cores there are, at most CAP: for tests
#   stage_build_jobs [CAP]   the jobs of one build, at most CAP
#   stage_build COMMAND...   runs the build COMMAND in a free slot, at a
#                            lower priority than tests (nice 10: about a
#                            tenth of a busy core's time against a test's
#                            process), so that the stages that test while
#                            others compile keep the timing they have alone

stage_jobs() {
  n=$(nproc 2>/dev/null || echo 2)
  if [ -n "${1:-}" ] && [ "$n" -gt "$1" ]; then n=$1; fi
  echo "$n"
}

stage_build_jobs() {
  n=${RUN_TESTS_BUILD_JOBS:-$(stage_jobs)}
  if [ -n "${1:-}" ] && [ "$n" -gt "$1" ]; then n=$1; fi
  echo "$n"
}

# flock -E: the status that says "the slot is taken", never a build's own.
stage_build() {
  if [ -z "${RUN_TESTS_SLOTS:-}" ]; then
    nice -n 10 "$@"
    return
  fi
  while :; do
    for slot in "$RUN_TESTS_SLOTS"/slot-*; do
      build_status=0
      flock -n -E 75 "$slot" nice -n 10 "$@" || build_status=$?
      [ "$build_status" -eq 75 ] || return "$build_status"
    done
    sleep 1
  done
}
