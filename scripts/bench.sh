#!/bin/sh
# The benchmark suite: installs what is missing (scripts/setup.sh, then the
# tools only the benchmarks use), builds a Release configuration in
# build/bench, runs every benchmark, prints the results table and writes it,
# with its plots, to docs/performance.md and docs/perf-*.png. Takes a quarter
# of an hour. Not part of scripts/test.sh or CI.
set -eu

cd "$(dirname "$0")/.." || exit 1
JOBS=${JOBS:-4}
BUILD=build/bench
OUT=$BUILD/results
BIN=$BUILD/bench

scripts/setup.sh

# Only the benchmarks need these: valgrind counts the instructions of the
# per-frame breakdown, gnuplot draws the plots.
scripts/setup.sh valgrind gnuplot-nox

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATTER_BENCH=ON
cmake --build "$BUILD" -j "$JOBS" --target natter_bench_codec natter_bench_codec_count natter_bench_stream \
  natter_bench_filter natter_bench_plugin natter_bench_frame natter_bench_latency natter_bench_server natter_bench_cluster \
  natter_bench_upgrade natter_bench_storm natter_bench_stall natter_bench_api

rm -rf "$OUT"
mkdir -p "$OUT"

# Google Benchmark programs: repetitions interleaved at random, so that a
# noisy moment hits every contender alike; the single repetitions are kept in
# the JSON for the spread of each ratio. Both run at the start and again at
# the end, and the report takes the best repetition of each over both (see
# bench/report.py): the codec's calls take nanoseconds (many short
# repetitions), the stream's a few microseconds at its smallest (seven).
gbench() {
  name=$1
  out=$2
  repetitions=$3
  shift 3
  echo "bench.sh: $out" >&2
  "$BIN/natter_bench_$name" --benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true --benchmark_out="$OUT/$out.json" \
    --benchmark_out_format=json "$@" >&2
}

# Instructions per frame of each stage of the receive path, counted by
# callgrind: the difference between a run over 60,000 frames and one over
# 20,000, so that start-up is left out. Unlike times, counts do not move with
# the machine's load.
stage_counts() {
  for stage in scan header cycle text dispatch; do
    echo "bench.sh: callgrind, stage $stage" >&2
    small=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BIN/natter_bench_frame" count "$stage" 20000 \
      2>&1 | awk '/Collected/ {print $4}')
    large=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BIN/natter_bench_frame" count "$stage" 60000 \
      2>&1 | awk '/Collected/ {print $4}')
    echo "{\"stage\": \"$stage\", \"instructions\": $(( (large - small) / 40000 ))}"
  done
}

# Instructions per codec call at the sizes of chat texts, SixBitEncode /
# SixBitDecode on the active path and modp_b64, counted by callgrind the same
# way: the difference between 40,000 calls and 20,000, loop included.
codec_counts() {
  for direction in encode decode; do
    for size in 16 32 64 128; do
      echo "bench.sh: callgrind, $direction $size B" >&2
      line="{\"direction\": \"$direction\", \"size\": $size"
      for who in natter modp; do
        mode=$direction
        [ "$who" = modp ] && mode="modp-$direction"
        small=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BIN/natter_bench_codec_count" "$mode" "$size" \
          20000 2>&1 | awk '/Collected/ {print $4}')
        large=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$BIN/natter_bench_codec_count" "$mode" "$size" \
          40000 2>&1 | awk '/Collected/ {print $4}')
        line="$line, \"$who\": $(( (large - small) / 20000 ))"
      done
      echo "$line}"
    done
  done
}

# Whole-process programs: one JSON line per figure on standard output.
# A program that fails leaves its figures out of the table (the report says
# so) and makes bench.sh exit 1 once the table is written.
failed=""
program() {
  file=$1
  shift
  echo "bench.sh: $*" >&2
  if ! "$@" >"$OUT/$file"; then
    echo "bench.sh: $* failed; its figures are missing from the table" >&2
    failed="$failed $file"
  fi
}

gbench codec codec 25 --benchmark_min_time=0.02
codec_counts >"$OUT/codec_counts.jsonl"
gbench stream stream 7
gbench filter filter 5
program alloc.jsonl "$BIN/natter_bench_plugin" alloc
# The receive path in three passes minutes apart; the report keeps the pass
# with the median ratio.
program receive.jsonl "$BIN/natter_bench_plugin" receive 10
program frame.jsonl "$BIN/natter_bench_frame" time
stage_counts >"$OUT/stages.jsonl"
program idle.jsonl "$BIN/natter_bench_plugin" idle 10
program scale.jsonl "$BIN/natter_bench_plugin" scale
program latency.jsonl "$BIN/natter_bench_latency"
program receive-2.jsonl "$BIN/natter_bench_plugin" receive 10
program server.jsonl "$BIN/natter_bench_server"
program cluster.jsonl "$BIN/natter_bench_cluster"
program upgrade.jsonl "$BIN/natter_bench_upgrade"
# Logins of 10,000 and 20,000 players at once against the real server.
program storm.jsonl "$BIN/natter_bench_storm"
# Other players' texts while 60 write to the store: --sync full, and
# PostgreSQL 20 ms away.
program stall.jsonl "$BIN/natter_bench_stall"
# The operators' HTTP API: 100,000 users imported in one call, and 1,000
# calls a second beside 1,000 players texting.
program api.jsonl "$BIN/natter_bench_api"
program receive-3.jsonl "$BIN/natter_bench_plugin" receive 10
gbench codec codec-late 25 --benchmark_min_time=0.02
gbench stream stream-late 7

python3 bench/report.py "$OUT" docs/performance.md "scripts/bench.sh"
echo "bench.sh: table written to docs/performance.md, plots to docs/perf-*.png" >&2

# Every run's results are kept in build/bench/runs; with two runs or more,
# the ratios of the last three side by side, each against their median.
RUNS=$BUILD/runs
mkdir -p "$RUNS"
cp -r "$OUT" "$RUNS/$(date +%Y%m%d-%H%M%S)"
# shellcheck disable=SC2046 # run directories are timestamps, without blanks
set -- $(ls -d "$RUNS"/*/ | tail -n 3)
if [ $# -ge 2 ]; then
  echo "bench.sh: the ratios of the last $# runs ($*):" >&2
  python3 bench/report.py --compare "$@" >&2 || true
fi
if [ -n "$failed" ]; then
  echo "bench.sh: no figures from:$failed" >&2
  exit 1
fi
