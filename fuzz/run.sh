#!/usr/bin/env bash
# Runs the Load fuzzer for a bounded time (default 60 seconds) on a freshly
# generated seed corpus. Findings go to build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
seconds="${1:-60}"

bash "$root/fuzz/build.sh"
rm -rf "$out/seeds"
mkdir -p "$out/seeds" "$out/corpus" "$out/findings"
"$out/make_seeds" "$out/seeds"

ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" \
  "$out/load_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/findings/" -print_final_stats=1 \
  "$out/corpus" "$out/seeds"
