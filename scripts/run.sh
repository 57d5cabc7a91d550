#!/usr/bin/env bash
# Sets up the machine, builds, and runs the main job: a generated test signal
# processed through a chain of sample DMOs hosted in the container.
# Extra arguments go to the host program, e.g. --chain gain=0.5,delay=250ms.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target qvxhost

mkdir -p build/out
if [ $# -eq 0 ]; then
  set -- --chain gain=0.5,delay=250ms
fi
./build/dev/tools/qvxhost process "$@" build/out/processed.wav
echo "wrote build/out/processed.wav"
