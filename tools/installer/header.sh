#!/bin/sh
# Pelorin @VERSION@ for Linux: a self-extracting installer. The program's files follow this script
# as a gzip-compressed tar archive.
#
#   sh Pelorin-@VERSION@-setup.run [/DIR=<folder>]
#
# The archive is an installed tree (bin/ with the program, share/ with what it reads). <folder>
# is the program's own folder: a folder named bin takes the tree in its parent, any other folder
# takes it whole. By default the tree goes to the per-user programs folder. It waits first while
# a copy of Pelorin is running (it holds its single-instance name), so that the running copy's
# files are never replaced under it.
set -eu

dir=""
for arg in "$@"; do
  case "$arg" in
    /DIR=*) dir=${arg#/DIR=} ;;
    *) echo "Pelorin setup: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
if [ -z "$dir" ]; then
  base=${LOCALAPPDATA:-}
  [ -n "$base" ] || base=${XDG_DATA_HOME:-}
  [ -n "$base" ] || base="$HOME/.local/share"
  dir="$base/Programs/Pelorin"
fi

if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
  name="$XDG_RUNTIME_DIR/Corvane-Running-5D71B2E9"
else
  name="${TMPDIR:-/tmp}/Corvane-Running-5D71B2E9-$(id -u)"
fi
said=0
while [ -e "$name" ] && ! flock -n "$name" true 2>/dev/null; do
  if [ "$said" = 0 ]; then
    echo "Pelorin is running. Close it, and the setup goes on by itself." >&2
    said=1
  fi
  sleep 1
done

case "$dir" in
  */bin) dir=${dir%/bin} ;;
esac
mkdir -p "$dir"
chmod 0700 "$dir"
skip=$(awk '/^__PAYLOAD__$/ { print NR + 1; exit }' "$0")
tail -n "+$skip" "$0" | tar -xzf - -C "$dir"
echo "Pelorin @VERSION@ is installed in $dir"
exit 0
__PAYLOAD__
