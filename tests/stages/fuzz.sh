#!/bin/sh
# Smoke runs of the libFuzzer targets: builds them with clang (the "fuzz"
# preset) and runs each on its seed corpus for FUZZ_SECONDS (default 60),
# failing on any crash, leak or sanitizer report. New inputs the fuzzers
# find go to a scratch directory, not into the committed corpora.
set -eu
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
targets=$(sed -n 's/^add_fuzzer(\([a-z_]*\)).*/\1/p' fuzz/CMakeLists.txt)
cmake --build --preset fuzz --target $targets
scratch=$(mktemp -d /tmp/fuzz-stage-XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM
status=0
for target in $targets; do
  corpus=fuzz/corpus/${target%_fuzzer}
  mkdir -p "$scratch/$target"
  dict=""
  [ -f "fuzz/$target.dict" ] && dict="-dict=fuzz/$target.dict"
  # fuzz/NAME.seeds names further seed corpora, one directory a line.
  seeds=""
  [ -f "fuzz/$target.seeds" ] && seeds=$(cat "fuzz/$target.seeds")
  echo "fuzz: $target for ${seconds}s"
  if ! build/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 $dict \
      -artifact_prefix="$scratch/$target/" "$scratch/$target" "$corpus" $seeds >"$scratch/$target.log" 2>&1; then
    status=1
    tail -60 "$scratch/$target.log"
    echo "fuzz: $target FAILED"
  else
    grep -E 'stat::number_of_executed_units|Done ' "$scratch/$target.log" | tail -2
  fi
done
exit $status
