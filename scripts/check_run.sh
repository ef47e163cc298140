#!/usr/bin/env bash
# scripts/check_run.sh: ./run builds every program the README tells a person to run, and what the
# program itself starts at run time. Run by ./test after the release build: the files are removed
# from build/release, `./run --help` is run, and each must be back. (A clean clone would prove the
# same at the cost of a whole second release build.)
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
out="$top/build/release"
mapfile -t named < <(grep -o 'build/release/[A-Za-z0-9_]*' "$top/README.md" | sed 's|^build/release/||' | sort -u)
# Started by the program itself: the clipboard's file holder, found beside it.
wanted=("${named[@]}" clipholder)
if ((${#named[@]} == 0)); then echo "check_run: the README names no program under build/release" >&2; exit 1; fi
for n in "${wanted[@]}"; do rm -f "$out/$n"; done
"$top/run" --help >/dev/null
missing=()
for n in "${wanted[@]}"; do [ -x "$out/$n" ] || missing+=("$n"); done
if ((${#missing[@]})); then
  echo "check_run: ./run did not build ${missing[*]}" >&2
  exit 1
fi
echo "check_run: ./run built ${wanted[*]}" >&2
