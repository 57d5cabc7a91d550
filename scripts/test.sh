#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the Linux build, the
# host's command-line tests, the example client and example DMO against an
# installed SDK (Linux, and cross-compiled for Windows), the
# same tests under AddressSanitizer and UndefinedBehaviorSanitizer and under
# ThreadSanitizer, the Windows build of the product sources with mingw-w64,
# and that build run end to end under Wine (scripts/wine-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
jobs=$(nproc)

echo "== Linux build and tests"
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

echo "== Host command lines"
ctest --preset dev -j "$jobs" -R '^HostCli\.'

echo "== SDK: the example client built and run against the installed tree"
rm -rf build/sdk-install build/example
cmake --install build/dev --prefix "$PWD/build/sdk-install" >/dev/null
cmake -S examples -B build/example -DCMAKE_PREFIX_PATH="$PWD/build/sdk-install" >/dev/null
cmake --build build/example -j "$jobs"
sdk=$PWD/build/sdk-install
# The same client through pkg-config.
# shellcheck disable=SC2046
g++ -Wall -Wextra -Werror examples/example_client.cpp -o build/example/qvx_example_pc \
  $(PKG_CONFIG_PATH=$sdk/lib/pkgconfig pkg-config --cflags --libs qvxcontainerdmo)
(
  export QVX_REGISTRY_FILE=$PWD/build/example/registry
  rm -f "$QVX_REGISTRY_FILE"
  "$sdk/bin/qvxregsvr" /s "$sdk/lib/qvxcontainerdmo/QvxContainerDMO.so"
  "$sdk/bin/qvxregsvr" /s "$sdk/lib/qvxcontainerdmo/QvxSampleDmos.so"
  build/example/qvx_example build/example/chain.bin
  build/example/qvx_example_pc build/example/chain_pc.bin
  cmp build/example/chain.bin build/example/chain_pc.bin
  "$sdk/bin/qvxhost" show build/example/chain.bin
  # The example DMO, built against the SDK, registered and used in a chain.
  "$sdk/bin/qvxregsvr" /s build/example/QvxExampleDmo.so
  "$sdk/bin/qvxhost" process --quiet --generate 0.5 --chain '"QVX Example Invert",gain=0.5' build/example/inverted.wav
  "$sdk/bin/qvxhost" info '"QVX Example Invert"' | grep -q 'module:      .*/build/example/QvxExampleDmo.so'
)
# The SDK holds no test hooks; the platform library has a versioned SONAME.
! ls "$sdk/include/qvxcontainerdmo/platform" | grep -q hooks
readelf -d "$sdk/lib/libqvxplatform.so" | grep -q 'SONAME.*libqvxplatform\.so\.1\]'

echo "== Sanitizer build and tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset asan -j "$jobs"

echo "== ThreadSanitizer build and tests (the stress test runs a bounded time)"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 QVX_STRESS_SECONDS=5 ctest --preset tsan -j "$jobs" --timeout 600

echo "== Fuzzers (Load and container operations), short bounded run"
bash fuzz/run.sh 30

echo "== Windows compile check (i686-w64-mingw32)"
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"

echo "== Windows SDK: the examples cross-compiled against the installed tree"
rm -rf build/sdk-install-win build/example-win
cmake --install build/mingw --prefix "$PWD/build/sdk-install-win" >/dev/null
# No import library of a COM server: clients reach the servers through COM.
! find build/sdk-install-win -name '*.a' | grep -q .
cmake -S examples -B build/example-win -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" \
  -DCMAKE_PREFIX_PATH="$PWD/build/sdk-install-win" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/example-win -j "$jobs"
test -f build/example-win/qvx_example.exe && test -f build/example-win/QvxExampleDmo.dll

echo "== Windows modules run under Wine"
bash scripts/wine-test.sh

echo "All checks passed."
