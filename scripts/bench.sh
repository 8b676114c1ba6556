#!/bin/sh
# The benchmark suite: installs what is missing (scripts/setup.sh), builds a
# Release configuration in build/bench, runs every benchmark, prints the
# results table and writes it to docs/performance.md. Takes a few minutes.
# Not part of scripts/test.sh or CI: the figures need a quiet machine.
set -eu

cd "$(dirname "$0")/.." || exit 1
JOBS=${JOBS:-4}
BUILD=build/bench
OUT=$BUILD/results
BIN=$BUILD/bench

scripts/setup.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATTER_BENCH=ON
cmake --build "$BUILD" -j "$JOBS" --target natter_bench_codec natter_bench_stream natter_bench_plugin \
  natter_bench_latency natter_bench_server

rm -rf "$OUT"
mkdir -p "$OUT"

# Google Benchmark programs: repetitions interleaved at random, so that a
# noisy moment hits every contender alike; the medians are reported.
gbench() {
  name=$1
  shift
  echo "bench.sh: $name" >&2
  "$BIN/natter_bench_$name" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true --benchmark_out="$OUT/$name.json" \
    --benchmark_out_format=json "$@" >&2
}

# Whole-process programs: one JSON line per figure on standard output.
program() {
  file=$1
  shift
  echo "bench.sh: $*" >&2
  "$@" >"$OUT/$file"
}

gbench codec
gbench stream
program alloc.jsonl "$BIN/natter_bench_plugin" alloc
program receive.jsonl "$BIN/natter_bench_plugin" receive
program idle.jsonl "$BIN/natter_bench_plugin" idle 10
program scale.jsonl "$BIN/natter_bench_plugin" scale
program latency.jsonl "$BIN/natter_bench_latency"
program server.jsonl "$BIN/natter_bench_server"

python3 bench/report.py "$OUT" docs/performance.md "scripts/bench.sh"
echo "bench.sh: table written to docs/performance.md" >&2
