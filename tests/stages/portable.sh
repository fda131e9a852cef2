#!/bin/sh
# stage-needs: none
# The script runner's portable POSIX path, the one a Mac runs (posix_spawn;
# the child's exit seen by a periodic check where there is no kqueue), built
# on Linux with the portable preset: the script runner's tests, the player
# scripts' and the end-to-end tests of the real binary run against it. Only
# their own test binary (applemusic_portable_tests) and what it needs are
# built, in build/portable.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
cmake --preset portable >/dev/null
stage_build cmake --build --preset portable -j "$(stage_build_jobs)"
stage_scratch scratch
# Most of these tests wait on child processes and their limits: the binary
# runs as gtest shards side by side, one per core up to four.
shards=$(stage_jobs 4)
shard=0
while [ "$shard" -lt "$shards" ]; do
  ( status=0
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard build/portable/applemusic_portable_tests \
      >"$scratch/shard-$shard.out" 2>&1 || status=$?
    echo "$status" >"$scratch/shard-$shard.status" ) &
  shard=$((shard + 1))
done
wait
status=0
shard=0
while [ "$shard" -lt "$shards" ]; do
  echo "== shard $shard of $shards"
  cat "$scratch/shard-$shard.out"
  stage_gtest_counts "$scratch/shard-$shard.out"
  [ "$(cat "$scratch/shard-$shard.status")" -eq 0 ] || status=1
  shard=$((shard + 1))
done
stage_finish "$status"
