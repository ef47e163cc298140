#!/usr/bin/env bash
# Copies the page's Vazirmatn faces (400, 500, 700) from the npm package into web/fonts/, where
# both a source-tree run and the packer find them. The copies are ignored by git.
set -euo pipefail
cd "$(dirname "$0")/.."
src=node_modules/vazirmatn/fonts/webfonts
mkdir -p web/fonts
for face in Regular Medium Bold; do
  f="Vazirmatn-$face.woff2"
  if [ ! -f "$src/$f" ]; then echo "fonts: $src/$f is missing (run npm install)" >&2; exit 1; fi
  if [ ! -f "web/fonts/$f" ] || ! cmp -s "$src/$f" "web/fonts/$f"; then cp "$src/$f" "web/fonts/$f"; fi
done
