#!/bin/sh
# Builds the libFuzzer targets (preset "fuzz": clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# the seed corpus in fuzz/corpus/<target> and the inputs found by earlier runs
# in build/fuzz/runs/<target>/corpus.
#
#   scripts/fuzz.sh [SECONDS-PER-TARGET [TARGET...]]
#
# SECONDS defaults to 60 (the CI run); targets default to all three: receive
# (the receive cycle and dispatch), login (the login answers), codec (codec
# and frame round trip). Longer runs by hand: scripts/fuzz.sh 3600.
# A crash or a failed check stops the run; the input that caused it is left
# in build/fuzz/runs/<target>/ (crash-*, leak-*, timeout-*, oom-*) and can be
# replayed with build/fuzz/fuzz/natter_fuzz_<target> FILE.
set -u

cd "$(dirname "$0")/.." || exit 1
JOBS=${JOBS:-4}
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=${*:-receive login codec}

scripts/setup.sh || exit 1
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$JOBS" || exit 1

runs=build/fuzz/runs
table="target    seconds  executions  exec/s  new-inputs  corpus  peak-RSS-MB  result"
failed=0
for target in $targets; do
  binary=build/fuzz/fuzz/natter_fuzz_$target
  if [ ! -x "$binary" ]; then
    echo "fuzz.sh: no target '$target'" >&2
    exit 1
  fi
  mkdir -p "$runs/$target/corpus"
  log=$runs/$target/last.log
  echo "==== fuzz $target for ${seconds}s"
  # Leaks are checked after every input; an input running over 10 s counts
  # as a hang.
  UBSAN_OPTIONS=print_stacktrace=1 "$binary" "$runs/$target/corpus" "fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -max_len=16384 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$runs/$target/" >"$log" 2>&1
  rc=$?
  stat_of() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAIL (exit $rc)"
    failed=1
    tail -60 "$log"
  fi
  corpus=$(find "$runs/$target/corpus" -type f | wc -l)
  table="$table
$(printf '%-9s %7s  %10s  %6s  %10s  %6s  %11s  %s' "$target" "$seconds" "$(stat_of number_of_executed_units)" \
    "$(stat_of average_exec_per_sec)" "$(stat_of new_units_added)" "$corpus" "$(stat_of peak_rss_mb)" "$result")"
done

echo
echo "==== fuzz summary"
printf '%s\n' "$table"
if [ $failed -ne 0 ]; then
  echo "fuzz.sh: FAILED; see build/fuzz/runs/<target>/last.log and the artifacts beside it" >&2
  exit 1
fi
