#!/usr/bin/env bash
# Runs both fuzz targets on freshly generated seeds for a bounded time in all
# (default 60 seconds, split between the Load fuzzer and the operations
# fuzzer), then replays the inputs that must always pass: those kept in
# fuzz/regress/<target>/ and a generated chain nested 3,000 levels deep.
# Findings go to build/fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
seconds="${1:-60}"
first=$(( seconds / 2 > 0 ? seconds / 2 : 1 ))
second=$(( seconds - first > 0 ? seconds - first : 1 ))

bash "$root/fuzz/build.sh"
rm -rf "$out/seeds"
mkdir -p "$out/seeds/load" "$out/seeds/ops" "$out/seeds/deep" "$out/corpus/load" "$out/corpus/ops" "$out/findings"
"$out/make_seeds" "$out/seeds/load" "$out/seeds/ops" "$out/seeds/deep"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/findings/" -print_final_stats=1)

# Long enough inputs for deeply nested containers.
"$out/load_fuzzer" "${common[@]}" -max_total_time="$first" -max_len=200000 "$out/corpus/load" "$out/seeds/load"
"$out/ops_fuzzer" "${common[@]}" -max_total_time="$second" -max_len=65536 "$out/corpus/ops" "$out/seeds/ops"

shopt -s nullglob
for target in load ops; do
  replay=("$root/fuzz/regress/$target"/*)
  [[ $target == load ]] && replay+=("$out/seeds/deep"/*)
  if (( ${#replay[@]} )); then
    echo "== replaying ${#replay[@]} input(s) for ${target}_fuzzer"
    "$out/${target}_fuzzer" "${common[@]}" "${replay[@]}"
  fi
done
