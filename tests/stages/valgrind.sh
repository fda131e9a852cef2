#!/bin/sh
# Runs the tests that start the real plugin binary once more, with every
# plugin process under Valgrind's memcheck: the hostile host table (without
# its slowest rows), the host link's end-to-end tests and the plugin's (key
# images, artwork, polling, hostile scripts). Fails when a test
# fails or when memcheck finds any error, a definite leak included, in any
# plugin process. Counts the gtest tests it runs and one more for
# memcheck's verdict over every plugin process.
#
# Needs the default build (./run-tests.sh makes it first). TEST_BINARY names
# another test binary; the log directory's path must hold no spaces, since
# the wrapper command is split at spaces.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh

tests=${TEST_BINARY:-build/default/applemusic_tests}
if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind stage: valgrind is not installed" >&2
  exit 1
fi
if [ ! -x "$tests" ]; then
  echo "valgrind stage: no test binary at $tests; build the default preset first" >&2
  exit 1
fi

stage_scratch logs

# The plugin runs 20 to 50 times slower under memcheck, but it mostly waits
# on the network, so a factor of 10 on the time limits is plenty where
# there are cores to spare. On a machine of few cores, which the other
# stages' builds and tests share, the factor grows as the cores shrink (40
# on 2 cores, where 10 failed a fifth of these tests).
PLUGIN_WRAPPER="valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --track-fds=no --child-silent-after-fork=yes --log-file=$logs/memcheck.%p.log"
cores=$(stage_jobs)
if [ "$cores" -ge 8 ]; then PLUGIN_TIME_SCALE=10; else PLUGIN_TIME_SCALE=$((80 / cores)); fi
HOSTILE_SKIP_SLOW_ROWS=1
export PLUGIN_WRAPPER PLUGIN_TIME_SCALE HOSTILE_SKIP_SLOW_ROWS

start=$(date +%s)
status=0
# The three groups run side by side where there are 4 cores or more, else
# one after another; the table runs its rows in parallel too. The scripts
# the plugin starts are not checked (they are shell scripts).
group() { # FILTER OUTPUT
  "$tests" --gtest_filter="$1" >"$logs/$2" 2>&1 || echo 1 >"$logs/$2.failed"
}
if [ "$cores" -ge 4 ]; then
  group 'HostileHostTest.EveryRowEndsAsTheProtocolSays' hostile.out &
  group 'PluginEndToEndTest.*' plugin.out &
  group 'HostLinkEndToEndTest.*' hostlink.out
  wait
else
  group 'HostileHostTest.EveryRowEndsAsTheProtocolSays' hostile.out
  group 'PluginEndToEndTest.*' plugin.out
  group 'HostLinkEndToEndTest.*' hostlink.out
fi
for out in hostile.out plugin.out hostlink.out; do
  [ ! -e "$logs/$out.failed" ] || status=1
done
for out in "$logs/hostile.out" "$logs/hostlink.out" "$logs/plugin.out"; do
  cat "$out"
  stage_gtest_counts "$out"
done

# Every plugin process leaves one log. A process that ended by a signal is
# reported as well, so the summary line of every log counts.
runs=0
bad=0
for log in "$logs"/memcheck.*.log; do
  [ -e "$log" ] || continue
  runs=$((runs + 1))
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    bad=$((bad + 1))
    echo "== memcheck found errors (or no summary) in $(basename "$log"):"
    cat "$log"
  fi
done
end=$(date +%s)

echo "valgrind stage: $runs plugin processes under memcheck, $bad with errors, $((end - start)) s"
if [ "$runs" -eq 0 ]; then
  echo "valgrind stage: no plugin process ran under memcheck"
  stage_count 0 1
elif [ "$bad" -ne 0 ]; then
  stage_count 0 1
else
  stage_count 1 0
fi
stage_finish "$status"

