#!/bin/sh
# Makes the self-extracting installer: header.sh with the version filled in, then the files of
# <tree> as a gzip-compressed tar archive.
#   make_installer.sh <tree> <out> <version>
set -eu
here=$(dirname "$0")
tree=$1 out=$2 version=$3
tmp="$out.tmp"
sed "s/@VERSION@/$version/g" "$here/header.sh" > "$tmp"
tar -C "$tree" -czf - --owner=0 --group=0 . >> "$tmp"
chmod 0755 "$tmp"
mv "$tmp" "$out"
