#!/usr/bin/env bash
# qvxhost against sox and against libsndfile with the same DMOs driven by
# hand (qvx_bench_sndfile), side by side in one run, on a long 44.1 kHz
# 16-bit stereo file: gain 0.5 and a plain copy. sox runs without dither
# (-D), which the host does not do and which more than doubles sox's time.
# Each job's whole process is timed; the jobs run interleaved, the best of
# the repetitions counts.
# Instruction counts (callgrind) of the same jobs stand beside the times:
# a 120-second file less a 60-second one, so that start-up cancels. Prints a
# table with the targets.
#   QVX_BENCH_HOST_SECONDS=<s>   length of the long file (default 7200: 2 hours)
#   QVX_BENCH_HOST_REPS=<n>      repetitions (default 3)
#   QVX_BENCH_SKIP=callgrind     leaves the instruction counts out
#   QVX_BENCH_CORE=<cpu>         the core to pin to (default: the last one)
set -euo pipefail
cd "$(dirname "$0")/.."

B=build/release
R=$B/bench/results
LONG=${QVX_BENCH_HOST_SECONDS:-7200}
REPS=${QVX_BENCH_HOST_REPS:-3}
SKIP=${QVX_BENCH_SKIP:-}
skip() { [[ ",$SKIP," == *",$1,"* ]]; }
command -v sox >/dev/null || { echo "sox is missing" >&2; exit 1; }

cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target qvx_bench_sndfile qvxhost qvxregsvr QvxContainerDMO QvxSampleDmos >/dev/null
mkdir -p "$R"
PIN=()
if command -v taskset >/dev/null; then
  PIN=(taskset -c "${QVX_BENCH_CORE:-$(($(nproc) - 1))}")
fi

export QVX_REGISTRY_FILE=$PWD/$B/bench/host-vs-sox.registry
"$B/tools/qvxregsvr" /s "$B/QvxContainerDMO.so"
"$B/tools/qvxregsvr" /s "$B/QvxSampleDmos.so"

in=$B/bench/long-$LONG.wav
# Made under a temporary name, so that a run cut short leaves no partial file.
make() { [ -f "$1" ] || { "$B/bench/qvx_bench_sndfile" make "$1.part" "$2" 44100 && mv "$1.part" "$1"; }; }
make "$in" "$LONG"
make "$B/bench/long-60.wav" 60
make "$B/bench/long-120.wav" 120
out=$B/bench/host-vs-sox-out.wav

# The command of a job on file $1.
job() {
  case $2 in
    host-gain) echo "$B/tools/qvxhost process --quiet --chain gain=0.5 $1 $out" ;;
    sox-gain) echo "sox -D $1 $out vol 0.5" ;;
    hand-gain) echo "$B/bench/qvx_bench_sndfile hand $1 $out gain" ;;
    host-copy) echo "$B/tools/qvxhost process --quiet --chain copy $1 $out" ;;
    sox-copy) echo "sox -D $1 $out" ;;
    hand-copy) echo "$B/bench/qvx_bench_sndfile hand $1 $out copy" ;;
  esac
}
jobs="host-gain sox-gain hand-gain host-copy sox-copy hand-copy"

echo "host against sox: $LONG s file, $REPS repetitions..." >&2
cat "$in" >/dev/null   # into the page cache
declare -A best
for ((i = 0; i < REPS; i++)); do
  for j in $jobs; do
    read -r -a cmd <<<"$(job "$in" "$j")"
    rm -f "$out"   # every job writes a new file
    t0=$(date +%s.%N)
    "${PIN[@]}" "${cmd[@]}" >/dev/null
    t=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "${best[$j]:-}" ] || awk -v t="$t" -v b="${best[$j]}" 'BEGIN { exit !(t < b) }'; then best[$j]=$t; fi
  done
done

declare -A ir
if ! skip callgrind && command -v valgrind >/dev/null; then
  echo "callgrind on 60 s and 120 s files..." >&2
  count() {
    read -r -a cmd <<<"$(job "$B/bench/long-$1.wav" "$2")"
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "${cmd[@]}" 2>&1 >/dev/null |
      sed -n "s/.*Collected : \([0-9]*\).*/\1/p"
  }
  for j in $jobs; do ir[$j]=$(($(count 120 "$j") - $(count 60 "$j"))); done
fi
rm -f "$out"

{
  printf "%-10s %10s %14s   (%s s of 44.1 kHz 16-bit stereo; instructions for 60 s)\n" job seconds instructions "$LONG"
  for j in $jobs; do printf "%-10s %10.3f %14s\n" "$j" "${best[$j]}" "${ir[$j]:--}"; done
  ratio() { awk -v a="${best[$1]}" -v b="${best[$2]}" 'BEGIN { printf "%.3f", a / b }'; }
  irratio() {
    if [ -n "${ir[$1]:-}" ]; then awk -v a="${ir[$1]}" -v b="${ir[$2]}" 'BEGIN { printf "%.3f", a / b }'; else echo -; fi
  }
  printf "\n%-32s %8s %8s %10s\n" ratio time instr target
  printf "%-32s %8s %8s %10s\n" "host / sox, gain 0.5" "$(ratio host-gain sox-gain)" "$(irratio host-gain sox-gain)" "<= 1"
  printf "%-32s %8s %8s %10s\n" "host / sox, copy" "$(ratio host-copy sox-copy)" "$(irratio host-copy sox-copy)" "<= 1"
  printf "%-32s %8s %8s %10s\n" "host / by hand, gain 0.5" "$(ratio host-gain hand-gain)" "$(irratio host-gain hand-gain)" "<= 1.15"
  printf "%-32s %8s %8s %10s\n" "host / by hand, copy" "$(ratio host-copy hand-copy)" "$(irratio host-copy hand-copy)" "<= 1.15"
} | tee "$R/host_vs_sox.txt"
