#!/usr/bin/env bash
# Checks the formatting, builds everything and runs every test: C++ unit tests, page-script tests,
# end-to-end tests of the real program under Xvfb (beside them, clang-tidy on our sources), then the
# unit tests again under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

# Formatting first: it takes seconds and names every file that .clang-format would change.
bash tools/check-format.sh

jobs=$(nproc)
# Every build here is a clean one: line tables only, one translation unit per test executable and
# lld cost nothing in what is checked and save most of the compile and link time (CMakeLists.txt).
fast=(-DQUILLORA_LINE_TABLES_ONLY=ON -DQUILLORA_UNITY_TESTS=ON -DQUILLORA_LINKER=lld)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${fast[@]}" >/dev/null
cmake --build build -j "$jobs"
# clang-tidy reads this build's compile commands and generated headers. It runs beside the tests at
# the lowest priority, on the processor time they leave idle, and its verdict is taken after them.
nice -n 19 bash tools/check-tidy.sh build "$jobs" >build/tidy.out 2>&1 &
tidy=$!
tests_status=0
ctest --test-dir build --output-on-failure -j "$jobs" || tests_status=$?
tidy_status=0
wait "$tidy" || tidy_status=$?
cat build/tidy.out
if [ "$tests_status" -ne 0 ] || [ "$tidy_status" -ne 0 ]; then exit 1; fi

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLORA_UNIT_ONLY=ON -DQUILLORA_SANITIZE=ON "${fast[@]}" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

# The decode fuzz steps (clang's libFuzzer): every input that ever crashed and the fixture set
# through the decode boundary, then a deterministic run (fixed seed, fixed number of runs). The
# exploratory target (label fuzz-explore) is for longer runs by hand and is not run here.
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_UNIT_ONLY=ON -DQUILLORA_FUZZ=ON "${fast[@]}" >/dev/null && cmake --build build-fuzz -j "$jobs" --target decode_fuzz fuzz_regression scan_header_fuzz page_frame_fuzz json_entry_fuzz page_body_fuzz quillora_dicom_fixtures && ctest --test-dir build-fuzz --output-on-failure -L '^fuzz$'
