#!/usr/bin/env bash
# Builds the release preset, runs the benchmarks (pinned to one core when
# taskset is there), counts instructions per block under callgrind, runs the
# host's main job on a 10-minute file against libsndfile alone, and prints
# one table with the targets beside the figures.
#   QVX_BENCH_CORE=<cpu>   the core to pin to (default: the last one)
#   QVX_BENCH_REPS=<n>     benchmark repetitions, interleaved; the fastest is reported (default 5)
#   QVX_BENCH_SKIP=host,callgrind,bench   parts to leave out (their figures show as -)
set -euo pipefail
cd "$(dirname "$0")/.."

B=build/release
R=$B/bench/results
REPS=${QVX_BENCH_REPS:-5}
SKIP=${QVX_BENCH_SKIP:-}
skip() { [[ ",$SKIP," == *",$1,"* ]]; }

cmake --preset release >/dev/null
cmake --build --preset release -j 8 --target qvx_bench qvx_bench_driver qvx_bench_sndfile qvxhost qvxregsvr >/dev/null
mkdir -p "$R"

PIN=()
if command -v taskset >/dev/null; then
  PIN=(taskset -c "${QVX_BENCH_CORE:-$(($(nproc) - 1))}")
fi

if ! skip bench; then
  echo "benchmarks ($REPS repetitions)..." >&2
  "${PIN[@]}" "$B/bench/qvx_bench" --benchmark_filter=-BM_Growth --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 \
    --benchmark_out="$R/bench.json" --benchmark_out_format=json >/dev/null
fi

# Instructions per block: the difference of two runs of different lengths,
# so that start-up and warm-up cancel.
if ! skip callgrind; then
  echo "callgrind..." >&2
  command -v valgrind >/dev/null || { echo "valgrind is missing" >&2; exit 1; }
  jobs_file="$R/callgrind.jobs"
  : >"$jobs_file"
  for mode in container hand; do
    for n in 1 4 8; do
      for cb in 1920 16384 262144; do
        case $cb in 1920) lo=200 hi=600 ;; 16384) lo=50 hi=150 ;; *) lo=10 hi=30 ;; esac
        for it in $lo $hi; do echo "$mode $n $cb $it" >>"$jobs_file"; done
      done
    done
  done
  # Instruction counts do not depend on the core, so these run side by side.
  xargs -P 4 -L 1 bash -c 'ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      '"$B"'/bench/qvx_bench_driver "$0" "$1" "$2" "$3" 2>&1 | sed -n "s/.*Collected : \([0-9]*\).*/\1/p")
      [ -n "$ir" ] || { echo "callgrind failed: $0 $1 $2 $3" >&2; exit 255; }
      echo "$0 $1 $2 $3 $ir"' <"$jobs_file" >"$R/callgrind.txt"
  # A profile to read with callgrind_annotate: N=4, 1,920-byte blocks.
  valgrind --tool=callgrind --callgrind-out-file="$R/profile-container-4-1920.out" \
    "$B/bench/qvx_bench_driver" container 4 1920 2000 2>/dev/null
fi

# The host's main job: best of three runs each, after one run that warms the
# page cache.
if ! skip host; then
  echo "host job..." >&2
  wav=$B/bench/tenmin.wav
  [ -f "$wav" ] || "$B/bench/qvx_bench_sndfile" make "$wav" 600
  export QVX_REGISTRY_FILE=$PWD/$B/bench/bench.registry
  "$B/tools/qvxregsvr" "$B/QvxContainerDMO.so" >/dev/null
  "$B/tools/qvxregsvr" "$B/QvxSampleDmos.so" >/dev/null
  host() { "${PIN[@]}" "$B/tools/qvxhost" process --chain gain=0.5,delay=250ms "$wav" "$B/bench/host-out.wav"; }
  host >/dev/null
  : >"$R/host.txt"
  for i in 1 2 3; do
    # Seconds of the host's own timed loop, from its frame count (4 bytes a
    # frame: 16-bit stereo) and rate.
    host | awk '/^in:/ {b=$2*4} /^throughput:/ {r=$2} END {printf "host %.6f\n", b / (r * 1e6)}' >>"$R/host.txt"
  done
  for mode in copy hand; do
    "${PIN[@]}" "$B/bench/qvx_bench_sndfile" "$mode" "$wav" "$B/bench/$mode-out.wav" >/dev/null
    for i in 1 2 3; do
      "${PIN[@]}" "$B/bench/qvx_bench_sndfile" "$mode" "$wav" "$B/bench/$mode-out.wav" | awk -v m="$mode" '{print m, $2}' >>"$R/host.txt"
    done
  done
  # The container's share in instructions, steady where times are not.
  if ! skip callgrind; then
    ir() { valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
             sed -n "s/.*Collected : \([0-9]*\).*/\1/p"; }
    ir "$B/tools/qvxhost" process --chain gain=0.5,delay=250ms "$wav" "$B/bench/host-ir.wav" >"$R/ir.host" &
    ir "$B/bench/qvx_bench_sndfile" hand "$wav" "$B/bench/hand-ir.wav" >"$R/ir.hand" &
    wait
    for k in host hand; do echo "ir_$k $(cat "$R/ir.$k")" >>"$R/host.txt"; done
    rm -f "$B/bench/"*-ir.wav
  fi
  # The container must give the bytes the hand-driven chain gives.
  if cmp -s "$B/bench/host-out.wav" "$B/bench/hand-out.wav"; then echo "same 1" >>"$R/host.txt"; else echo "same 0" >>"$R/host.txt"; fi
fi

skip hostsox || bash bench/host_vs_sox.sh
python3 bench/report.py "$R"
if [ -f "$R/profile-container-4-1920.out" ]; then
  echo "profile (N=4, 1,920 B, 2,000 blocks): callgrind_annotate --inclusive=yes $R/profile-container-4-1920.out"
fi
