#!/usr/bin/env bash
# Builds the Load fuzzer and its seed generator into build/fuzz/ with clang,
# straight from the product and platform sources.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out/obj"

CXX="${CXX:-clang++}"
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -Wall -Wextra
       -fsanitize=address,undefined -fno-sanitize-recover=all
       -I"$root" -I"$root/include" -I"$root/platform/include")

# The whole platform but its window layer, which Load never reaches.
platform_sources=()
for src in "$root"/platform/src/*.cpp; do
  [[ "$(basename "$src")" == window*.cpp ]] || platform_sources+=("$src")
done

sources=(
  "${platform_sources[@]}"
  "$root"/support/ComSupport.cpp
  "$root"/chain/*.cpp
  "$root"/streaming/*.cpp
  "$root"/persistence/*.cpp
  "$root"/module/ContainerDMO.cpp
  "$root"/fuzz/fuzz_dmo.cpp
)

objs=()
for src in "${sources[@]}"; do
  rel="${src#"$root"/}"
  obj="$out/obj/${rel//\//_}.o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" ]]; then
    "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done

"$CXX" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/load_fuzzer.cpp" "${objs[@]}" -o "$out/load_fuzzer" -lpthread -ldl
"$CXX" "${flags[@]}" "$root/fuzz/make_seeds.cpp" "${objs[@]}" -o "$out/make_seeds" -lpthread -ldl
echo "built $out/load_fuzzer and $out/make_seeds"
