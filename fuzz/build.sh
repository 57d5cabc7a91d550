#!/usr/bin/env bash
# Builds the fuzz targets (the Load fuzzer and the operations fuzzer) and the
# seed generator into build/fuzz/ with clang, straight from the product,
# sample and platform sources, with the test kit's counting operator new.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out/obj"

CXX="${CXX:-clang++}"
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra
       -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root" -I"$root/include" -I"$root/platform/include" -I"$root/tests")

# The whole platform but its window layer, which neither target reaches.
platform_sources=()
for src in "$root"/platform/src/*.cpp; do
  [[ "$(basename "$src")" == window*.cpp ]] || platform_sources+=("$src")
done

# The samples without their module entry points.
sample_sources=()
for src in "$root"/samples/*.cpp; do
  [[ "$(basename "$src")" == SampleModule.cpp ]] || sample_sources+=("$src")
done

sources=(
  "${platform_sources[@]}"
  "${sample_sources[@]}"
  "$root"/support/ComSupport.cpp
  "$root"/chain/*.cpp
  "$root"/streaming/*.cpp
  "$root"/persistence/*.cpp
  "$root"/module/ContainerDMO.cpp
  "$root"/fuzz/fuzz_dmo.cpp
  "$root"/tests/kit/NewFailure.cpp
)

# Headers change objects too: rebuild everything when any header is newer.
newest_header="$(find "$root" -path "$root/build" -prune -o -name '*.h' -newer "$out/obj/.stamp" -print -quit 2>/dev/null || true)"
[[ -f "$out/obj/.stamp" && -z "$newest_header" ]] || rm -f "$out"/obj/*.o

rm -f "$out/obj/.failed"
objs=()
for src in "${sources[@]}"; do
  rel="${src#"$root"/}"
  obj="$out/obj/${rel//\//_}.o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" ]]; then
    { "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" || touch "$out/obj/.failed"; } &
    while (( $(jobs -r | wc -l) >= 8 )); do wait -n || true; done
  fi
  objs+=("$obj")
done
wait
if [[ -f "$out/obj/.failed" ]]; then echo "fuzz build failed" >&2; exit 1; fi
touch "$out/obj/.stamp"

for target in load_fuzzer ops_fuzzer; do
  "$CXX" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$target.cpp" "${objs[@]}" -o "$out/$target" -lpthread -ldl
done
"$CXX" "${flags[@]}" "$root/fuzz/make_seeds.cpp" "${objs[@]}" -o "$out/make_seeds" -lpthread -ldl
echo "built $out/load_fuzzer, $out/ops_fuzzer and $out/make_seeds"
