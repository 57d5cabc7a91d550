#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the Linux build, the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# Windows build of the product sources with mingw-w64, and that build run
# end to end under Wine (scripts/wine-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

echo "== Linux build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

echo "== Sanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

echo "== Fuzzers (Load and container operations), short bounded run"
bash fuzz/run.sh 30

echo "== Windows compile check (i686-w64-mingw32)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"

echo "== Windows modules run under Wine"
bash scripts/wine-test.sh

echo "All checks passed."
