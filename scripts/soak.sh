#!/bin/sh
# Runs the test presets again and again under CPU load to find tests that fail
# by chance, and prints for every test that failed how often it failed.
#
# Each round runs ctest for every chosen preset once while stress-ng (or, if
# it is missing, one busy loop per worker) keeps the processors busy beside
# it. Loaded rounds use the whole machine; pinned rounds run the tests and
# the load on two cores only (taskset), as on a small CI machine. The presets
# must be configured; they are built first unless -B is given.
#
#   scripts/soak.sh [-r ROUNDS] [-n PINNED] [-p "PRESETS"] [-c CPUS]
#                   [-l LOAD] [-j JOBS] [-R REGEX] [-o DIR] [-B]
#
#   -r ROUNDS   loaded rounds on the whole machine (default 3)
#   -n PINNED   rounds pinned to CPUS (default 1)
#   -p PRESETS  presets to run (default "default asan tsan linux32")
#   -c CPUS     the cores of the pinned rounds, a taskset list (default 0,1)
#   -l LOAD     CPU load workers beside the tests; default: one per core of
#               the machine in loaded rounds, one per pinned core in pinned
#               rounds; 0 for none
#   -j JOBS     ctest jobs (default 4 loaded, one per pinned core pinned)
#   -R REGEX    only the tests whose names match (ctest -R)
#   -o DIR      where the logs of failed runs go (default build/soak/<time>)
#   -B          do not build the presets first
#
# The output of every run that had a failure is kept in DIR; the summary at
# the end counts runs per preset and mode and failures per test. The exit
# status is 1 when any test failed.
set -u

cd "$(dirname "$0")/.." || exit 1

rounds=3
pinned=1
presets="default asan tsan linux32"
cpus=0,1
load=""
jobs=""
regex=""
outdir=""
build=1

usage() {
  sed -n '/^#   scripts\/soak.sh/,/^#   -B/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while getopts r:n:p:c:l:j:R:o:Bh opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    n) pinned=$OPTARG ;;
    p) presets=$OPTARG ;;
    c) cpus=$OPTARG ;;
    l) load=$OPTARG ;;
    j) jobs=$OPTARG ;;
    R) regex=$OPTARG ;;
    o) outdir=$OPTARG ;;
    B) build=0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage

[ -n "$outdir" ] || outdir="build/soak/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$outdir" || exit 1
results="$outdir/results" # one line per run: preset mode round seconds status
failures="$outdir/failures" # one line per failed test: preset mode round test
: >"$results"
: >"$failures"

# The number of cores in a taskset list such as 0,1 or 0-3,6.
count_cpus() {
  echo "$1" | tr ',' '\n' | awk -F- '{ n += (NF == 2 ? $2 - $1 + 1 : 1) } END { print n }'
}
pinned_cores=$(count_cpus "$cpus")
all_cores=$(nproc)

# ThreadSanitizer needs a fixed address-space layout on kernels with many
# bits of mmap randomisation (as in scripts/test.sh).
no_aslr=""
if setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr="setarch $(uname -m) -R"
fi

load_pids=""
stop_load() {
  for pid in $load_pids; do
    kill "$pid" 2>/dev/null
  done
  for pid in $load_pids; do
    wait "$pid" 2>/dev/null
  done
  load_pids=""
}
trap 'stop_load; exit 130' INT TERM
trap 'stop_load' EXIT

# start_load WORKERS [PIN]: keeps WORKERS processors busy, on the cores PIN
# when given.
start_load() {
  workers=$1
  pin=${2:-}
  [ "$workers" -gt 0 ] || return 0
  set --
  [ -z "$pin" ] || set -- taskset -c "$pin"
  if command -v stress-ng >/dev/null 2>&1; then
    "$@" stress-ng --cpu "$workers" --quiet >/dev/null 2>&1 &
    load_pids="$load_pids $!"
  else
    i=0
    while [ $i -lt "$workers" ]; do
      "$@" sh -c 'while :; do :; done' &
      load_pids="$load_pids $!"
      i=$((i + 1))
    done
  fi
}

# run_preset PRESET MODE ROUND: one ctest run, its result and failed tests
# recorded.
run_preset() {
  preset=$1
  mode=$2
  round=$3
  set -- ctest --preset "$preset" --output-on-failure
  if [ "$mode" = pinned ]; then
    set -- taskset -c "$cpus" "$@" -j "${jobs:-$pinned_cores}"
  else
    set -- "$@" -j "${jobs:-4}"
  fi
  [ -z "$regex" ] || set -- "$@" -R "$regex"
  # shellcheck disable=SC2086 # no_aslr is a command prefix, split on purpose
  [ "$preset" != tsan ] || set -- $no_aslr "$@"

  failed_log="build/$preset/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  log="$outdir/$preset-$mode-$round.log"
  started=$(date +%s)
  "$@" >"$log" 2>&1
  rc=$?
  took=$(($(date +%s) - started))
  if [ $rc -eq 0 ]; then
    status=ok
    rm -f "$log"
  else
    status=FAIL
    if [ -s "$failed_log" ]; then
      # Lines "NUMBER:NAME".
      sed 's/^[0-9]*://' "$failed_log" | while IFS= read -r name; do
        echo "$preset $mode $round $name" >>"$failures"
      done
    else
      echo "$preset $mode $round (ctest itself, exit $rc)" >>"$failures"
    fi
  fi
  echo "$preset $mode $round $took $status" >>"$results"
  printf 'soak: %-8s %-6s round %-3s %5ss  %s\n' "$preset" "$mode" "$round" "$took" "$status"
  if [ $status = FAIL ]; then
    grep -E '^[[:space:]]*[0-9]+ - ' "$log" | sed 's/^/soak:     /'
  fi
}

if [ $build -eq 1 ]; then
  for preset in $presets; do
    echo "soak: building $preset"
    if ! cmake --build --preset "$preset" -j "${JOBS:-3}" >"$outdir/build-$preset.log" 2>&1; then
      echo "soak: FAIL: building $preset, see $outdir/build-$preset.log" >&2
      exit 2
    fi
  done
fi

echo "soak: $rounds loaded rounds (load ${load:-$all_cores}), $pinned rounds pinned to cores $cpus" \
  "(load ${load:-$pinned_cores}); presets: $presets; logs in $outdir"
round=1
while [ $round -le "$rounds" ]; do
  start_load "${load:-$all_cores}"
  for preset in $presets; do
    run_preset "$preset" loaded "$round"
  done
  stop_load
  round=$((round + 1))
done
round=1
while [ $round -le "$pinned" ]; do
  start_load "${load:-$pinned_cores}" "$cpus"
  for preset in $presets; do
    run_preset "$preset" pinned "$round"
  done
  stop_load
  round=$((round + 1))
done

echo
echo "==== soak: runs per preset (mode: runs, failed runs, seconds per run)"
awk '{ k = $1 " " $2; runs[k]++; secs[k] += $4; if ($5 != "ok") bad[k]++ }
     END { for (k in runs) printf "  %-8s %-6s %3d runs, %3d failed, %5.0f s each\n",
                                  substr(k, 1, index(k, " ") - 1), substr(k, index(k, " ") + 1),
                                  runs[k], bad[k], secs[k] / runs[k] }' "$results" | sort
echo
if [ -s "$failures" ]; then
  echo "==== soak: failures per test (preset mode: failed/runs)"
  awk 'NR == FNR { runs[$1 " " $2]++; next }
       { k = $1 " " $2; name = $4; for (i = 5; i <= NF; ++i) name = name " " $i
         n[name SUBSEP k]++ }
       END { for (x in n) { split(x, p, SUBSEP)
               printf "  %-60s %-16s %d/%d\n", p[1], p[2], n[x], runs[p[2]] } }' "$results" "$failures" | sort
  echo
  echo "soak: logs of the failed runs are in $outdir"
  exit 1
fi
echo "soak: no test failed"
