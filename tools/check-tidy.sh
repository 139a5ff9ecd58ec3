#!/usr/bin/env bash
# Fails when clang-tidy 14, with the short list of checks in .clang-tidy, finds something in a C++
# source of ours under src/, and names every finding. Needs a configured and built tree (its
# compile_commands.json and generated headers): tools/check-tidy.sh [build dir] [jobs].
#
# Parsing the headers (GTK, WebKit, DCMTK, the standard library) costs most of tidy's time, and one
# library's files include the same ones, so each library is checked as one translation unit that
# includes all its sources. A library whose sources cannot share one (two files with a helper of
# the same name) is halved until they can; what then still does not compile is a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}
work="$build/tidy"
rm -rf "$work"
mkdir -p "$work"
python3 tools/tidy_units.py "$build" "$work"

# Checks one unit; a unit that does not compile is split in two and each half checked again.
check_unit() {
  local unit=$1
  local log="$unit.log"
  # The compiler's own warnings are the build's to enforce (-Werror there); here they stay warnings,
  # which the list of checks leaves out.
  clang-tidy-14 -p "$work" --quiet --extra-arg=-Wno-error "$unit" >"$log" 2>&1 || true
  if grep -q 'clang-diagnostic-error' "$log" && [ "$(grep -c '^#include' "$unit")" -gt 1 ]; then
    local n half
    n=$(grep -c '^#include' "$unit")
    half=$(((n + 1) / 2))
    head -n "$half" "$unit" >"${unit%.cpp}-a.cpp"
    tail -n "+$((half + 1))" "$unit" >"${unit%.cpp}-b.cpp"
    python3 tools/tidy_units.py --add "$work" "$unit" "${unit%.cpp}-a.cpp" "${unit%.cpp}-b.cpp"
    rm -f "$log"
    check_unit "${unit%.cpp}-a.cpp"
    check_unit "${unit%.cpp}-b.cpp"
  fi
}
export -f check_unit
export work
# The largest libraries first, so that none is left to run alone at the end.
for unit in "$work"/*.cpp; do echo "$(grep -c '^#include' "$unit") $unit"; done | sort -rn | cut -d' ' -f2- |
  tr '\n' '\0' | xargs -0 -P "$jobs" -I{} bash -c 'check_unit "$1"' _ {}

findings=$(cat "$work"/*.log | grep -E '^[^ ].*: (warning|error): ' | sort -u || true)
units=$(find "$work" -name '*.log' | wc -l)
if [ -n "$findings" ]; then
  echo "clang-tidy findings:" >&2
  echo "$findings" | sed "s|^$(pwd)/||; s/^/  /" >&2
  exit 1
fi
echo "clang-tidy: $units units checked, nothing found"
