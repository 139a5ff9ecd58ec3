#!/usr/bin/env bash
# Builds the program and starts it. Extra arguments go to the program ("--decode-mode native", ...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target quillora
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting the program under a virtual X server (Xvfb)." >&2
  exec xvfb-run -a -s "-screen 0 1600x1000x24" ./build/quillora "$@"
fi
exec ./build/quillora "$@"
