#!/usr/bin/env bash
# fuzz/run.sh [seconds] [--scratch]: builds the fuzz targets with clang and runs each for a set
# time (default 120 s) on its corpus. New inputs land in the corpus folder, or with --scratch (as
# ./test runs it) in a temporary folder that goes afterwards, so a run leaves the tree as it was. A
# crash leaves its input in fuzz/finds/ - add it to the corpus as a regression row once fixed.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
scratch="${2:-}"
build="$top/build/fuzz"
command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORIN_TESTS=OFF -DPELORIN_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets
mkdir -p "$top/fuzz/finds"

# target, longest input, then the seed folders; new inputs go to the first.
run() {
  local name="$1" max_len="$2"
  shift 2
  local seeds=("$@")
  if [ "$scratch" = "--scratch" ]; then
    local fresh
    fresh="$(mktemp -d)"
    seeds=("$fresh" "${seeds[@]}")
  fi
  mkdir -p "${seeds[0]}"
  echo "fuzz: $name for ${seconds} s" >&2
  local log status=0
  log="$(mktemp)"
  "$build/fuzz_$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=5 -print_final_stats=1 \
    -artifact_prefix="$top/fuzz/finds/$name-" "${seeds[@]}" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then tail -n 60 "$log" >&2; else grep -E '^stat::number_of_executed_units' "$log" >&2 || true; fi
  rm -f "$log"
  if [ "$scratch" = "--scratch" ]; then rm -rf "${seeds[0]}"; fi
  return "$status"
}
run http_parser 8192 "$top/fuzz/corpus/http_parser"
run json 65536 "$top/fuzz/corpus/json" "$top/tests/app/core/JSONTestSuite/test_parsing"
