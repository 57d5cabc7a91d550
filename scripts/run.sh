#!/usr/bin/env bash
# Sets up the machine, builds, registers the container and sample modules,
# and runs the main job: a generated test signal processed through a chain of
# sample DMOs hosted in the container, all created through the registry.
# Extra arguments go to the host program's process command before the output
# file, e.g. --chain gain=0.5,delay=250ms, or an input file to process instead
# of the generated signal.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset dev >/dev/null
# The host target brings both modules and qvxregsvr with it.
cmake --build --preset dev -j "$(nproc)" --target qvxhost

# A registry file of the main job's own: the developer's per-user registry
# is not touched.
export QVX_REGISTRY_FILE="$PWD/build/main-job.registry"
mkdir -p build/out

./build/dev/tools/qvxregsvr build/dev/QvxContainerDMO.so
./build/dev/tools/qvxregsvr build/dev/QvxSampleDmos.so
./build/dev/tools/qvxhost list

if [ $# -eq 0 ]; then
  set -- --chain gain=0.5,delay=250ms
fi
# The generated signal, unless the arguments name an input file of their own.
generate=1
prev=
for a in "$@"; do
  case "$a" in --generate | --seconds) generate=0 ;; esac
  if [ -f "$a" ] && [ "$prev" != --chain-file ] && [ "$prev" != --save ]; then generate=0; fi
  prev=$a
done
if [ "$generate" -eq 1 ]; then
  set -- --generate "$@"
fi
./build/dev/tools/qvxhost process "$@" build/out/processed.wav
echo "wrote build/out/processed.wav"
