#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Quiet and quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PKGS=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libzip-dev zlib1g-dev liblzma-dev libicu-dev
  ca-certificates tzdata python3 curl xz-utils lzma-alone unzip python3-cryptography python3-numpy python3-pandas
  nodejs npm chromium
  tinyproxy microsocks wrk nginx-light gh
  zenity xclip xvfb xdg-utils libx11-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev openbox xdotool x11-utils
  clang libclang-rt-14-dev
  fonts-noto-color-emoji
)

missing=()
for p in "${PKGS[@]}"; do
  # A package counts as present when dpkg says it is installed; nodejs/npm may come from elsewhere.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    python3) command -v python3 >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "deps: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq >/dev/null
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Page packages (fonts, the browser driver for end-to-end tests).
# The top-level package.json holds what the tests and the build use (playwright-core,
# the Vazirmatn fonts); web/ itself is served as it is and has no node_modules.
if [ ! -d node_modules ] || [ package.json -nt node_modules/.stamp ] || [ package-lock.json -nt node_modules/.stamp ]; then
  npm install --no-audit --no-fund --silent >/dev/null 2>&1 || npm install --no-audit --no-fund
  touch node_modules/.stamp
fi

# The page's fonts, copied into web/fonts/ for a source-tree run and for the packer.
scripts/fonts.sh
