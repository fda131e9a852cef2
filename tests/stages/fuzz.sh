#!/bin/sh
# stage-needs: none
# Smoke runs of the libFuzzer targets: builds them with clang (the "fuzz"
# preset, in build/fuzz) and runs each on its seed corpus for FUZZ_SECONDS
# (default 60), all side by side, failing on any crash, leak or sanitizer
# report. One test per fuzzer. New inputs the fuzzers find go to a scratch
# directory, not into the committed corpora.
set -eu
cd "$(dirname "$0")/../.."
. tests/stages/lib/protocol.sh
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
targets=$(sed -n 's/^add_fuzzer(\([a-z_]*\)).*/\1/p' fuzz/CMakeLists.txt)
stage_build cmake --build --preset fuzz -j "$(stage_build_jobs)" --target $targets
stage_scratch scratch

# Each fuzzer runs in the background and leaves its exit status beside its log.
for target in $targets; do
  corpus=fuzz/corpus/${target%_fuzzer}
  mkdir -p "$scratch/$target"
  dict=""
  [ -f "fuzz/$target.dict" ] && dict="-dict=fuzz/$target.dict"
  # fuzz/NAME.seeds names further seed corpora, one directory a line.
  seeds=""
  [ -f "fuzz/$target.seeds" ] && seeds=$(cat "fuzz/$target.seeds")
  echo "fuzz: $target for ${seconds}s"
  (
    status=0
    build/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 $dict \
      -artifact_prefix="$scratch/$target/" "$scratch/$target" "$corpus" $seeds \
      >"$scratch/$target.log" 2>&1 || status=$?
    echo "$status" >"$scratch/$target.status"
  ) &
done
wait

for target in $targets; do
  if [ "$(cat "$scratch/$target.status")" -ne 0 ]; then
    tail -60 "$scratch/$target.log"
    echo "fuzz: $target FAILED"
    stage_count 0 1
  else
    echo "fuzz: $target: $(grep -E 'stat::number_of_executed_units|Done ' "$scratch/$target.log" | tail -2 | tr '\n' ' ')"
    stage_count 1 0
  fi
done
stage_finish
