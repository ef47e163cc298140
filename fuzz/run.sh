#!/usr/bin/env bash
# fuzz/run.sh [seconds]: builds the fuzz targets with clang and runs each for a set time
# (default 120 s) on its corpus. New inputs land in the corpus folder; a crash leaves its input in
# fuzz/finds/ - add it to the corpus as a regression row once fixed.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
build="$top/build/fuzz"
command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed" >&2; exit 1; }
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELORIN_TESTS=OFF -DPELORIN_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_targets
mkdir -p "$top/fuzz/finds"
"$build/fuzz_http_parser" -max_total_time="$seconds" -max_len=8192 -timeout=5 \
  -artifact_prefix="$top/fuzz/finds/" "$top/fuzz/corpus/http_parser"
