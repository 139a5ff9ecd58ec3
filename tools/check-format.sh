#!/usr/bin/env bash
# Fails when a C++ source of ours is not formatted as .clang-format says (clang-format 14), and
# names each such file; `clang-format-14 -i <file>` mends it.
set -euo pipefail
cd "$(dirname "$0")/.."
count=$(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc' | wc -l)
unformatted=$(git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' |
  xargs -0 -P "$(nproc)" -I{} sh -c 'clang-format-14 --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' _ {})
if [ -n "$unformatted" ]; then
  echo "not formatted (clang-format-14 -i <file>):" >&2
  echo "$unformatted" | sort | sed 's/^/  /' >&2
  exit 1
fi
echo "formatting: $count files checked"
