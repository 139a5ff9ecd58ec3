#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the fixture tools need, then the pinned
# npm packages. Safe to run again: apt and npm ci skip what is already in place.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth dbus-x11 xdotool
  libdcmtk-dev dcmtk libopenjp2-7-dev libopenjp2-tools openjph-tools libopenjph-dev libgdcm-tools
  libsqlite3-dev sqlite3 nlohmann-json3-dev libexpected-dev libfmt-dev libssl-dev
  libbrotli-dev brotli libcurl4-openssl-dev libseccomp-dev libsodium-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format-14 clang-tidy-14 lld
  python3 python3-gi dbus curl strace
)
# A machine may carry its own Node.js build (which bundles npm); Debian's packages only when none is there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
