#!/usr/bin/env bash
# Runs both fuzz targets on freshly generated seeds for a bounded time in all
# (default 60 seconds, split between the Load fuzzer and the operations
# fuzzer), then replays the inputs that must always pass: those kept in
# fuzz/regress/<target>/ and a generated chain nested 3,000 levels deep.
# Every stage runs even after one fails; the script fails if any did.
# QVX_FUZZ_NO_NEW_FAILURES=1 keeps the targets from failing operator new.
# Findings go to build/fuzz/findings/.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
seconds="${1:-60}"
first=$(( seconds / 2 > 0 ? seconds / 2 : 1 ))
second=$(( seconds - first > 0 ? seconds - first : 1 ))

bash "$root/fuzz/build.sh" || exit 1
rm -rf "$out/seeds"
mkdir -p "$out/seeds/load" "$out/seeds/ops" "$out/seeds/deep" "$out/corpus/load" "$out/corpus/ops" "$out/findings"
"$out/make_seeds" "$out/seeds/load" "$out/seeds/ops" "$out/seeds/deep" || exit 1

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/findings/" -print_final_stats=1)
failed=()

# Long enough inputs for deeply nested containers.
"$out/load_fuzzer" "${common[@]}" -max_total_time="$first" -max_len=200000 "$out/corpus/load" "$out/seeds/load" ||
  failed+=("load_fuzzer run")
"$out/ops_fuzzer" "${common[@]}" -max_total_time="$second" -max_len=65536 "$out/corpus/ops" "$out/seeds/ops" ||
  failed+=("ops_fuzzer run")

shopt -s nullglob
for target in load ops; do
  replay=("$root/fuzz/regress/$target"/*)
  [[ $target == load ]] && replay+=("$out/seeds/deep"/*)
  for input in "${replay[@]}"; do
    echo "== replaying $input"
    "$out/${target}_fuzzer" "${common[@]}" "$input" || failed+=("${target}_fuzzer on $(basename "$input")")
  done
done

if (( ${#failed[@]} )); then
  printf 'fuzz: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
