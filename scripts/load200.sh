#!/usr/bin/env bash
# Many plug-in clients on one machine: starts natter-server on a free loopback
# port with a fresh database holding load-test users (--load-users), starts
# CLIENTS natter-host processes (each loads libnatter.so as a game does and
# logs in as its own load user), waits until every one is logged in, then has
# client i send MESSAGES private texts to client (i+1) mod CLIENTS, spaced so
# that the server's default chat rate (5 a second, 10 at once) is never hit.
# Every client stays connected while the others send. At the end it counts
# the "chat from" lines in each client's output and checks that every text
# arrived exactly once, at the right client, from the right sender.
#
#   scripts/load200.sh [BUILD_DIR]      # default build/default; built when needed
#
# Environment: CLIENTS (default 200), MESSAGES per client (default 5),
# GAP_MS between one client's texts (default 1500), LOAD_TIMEOUT (seconds to
# wait for the logins and for the deliveries, default 60), KEEP_LOGS=1 keeps
# the work directory. Prints one summary line; exits 1 on a lost, duplicated
# or misdirected text or a failed step. Everything it starts is stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${1:-${NATTER_BUILD_DIR:-$ROOT/build/default}}
case $BUILD_DIR in /*) ;; *) BUILD_DIR=$ROOT/$BUILD_DIR ;; esac
CLIENTS=${CLIENTS:-200}
MESSAGES=${MESSAGES:-5}
GAP_MS=${GAP_MS:-1500}
TIMEOUT=${LOAD_TIMEOUT:-60}
BASE=30000  # load user i (1..CLIENTS) has id BASE+i, name load<i>, key = id

WORK=$(mktemp -d "${TMPDIR:-/tmp}/natter-load.XXXXXX")
PIDS=()
FDS=()
SERVER_FD=

cleanup() {
  local pid fd
  for fd in "${FDS[@]}" $SERVER_FD; do exec {fd}>&- 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP_LOGS:-0}" = 1 ]; then echo "load: logs kept in $WORK" >&2; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() {
  echo "load: FAILED: $*" >&2
  if [ -f "$WORK/server.log" ]; then
    echo "---- last lines of the natter-server log ----" >&2
    tail -n 20 "$WORK/server.log" >&2
  fi
  exit 1
}

# ---- build --------------------------------------------------------------------

cd "$ROOT"
if ! { { [ -f "$BUILD_DIR/build.ninja" ] || cmake --preset default -B "$BUILD_DIR"; } &&
       ninja -C "$BUILD_DIR" natter natter-server natter-host; } >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log" >&2
  die "the build in $BUILD_DIR failed"
fi
SERVER_BIN=$BUILD_DIR/server/natter-server
HOST_BIN=$BUILD_DIR/tools/host/natter-host
PLUGIN=$BUILD_DIR/libnatter.so
for f in "$SERVER_BIN" "$HOST_BIN" "$PLUGIN"; do [ -f "$f" ] || die "missing after the build: $f"; done

# Each client holds a descriptor for itself and its socket; leave room.
[ "$(ulimit -n)" -ge $((CLIENTS * 2 + 64)) ] || ulimit -n $((CLIENTS * 2 + 64)) 2>/dev/null ||
  die "too few file descriptors for $CLIENTS clients (ulimit -n $(ulimit -n))"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { local ms=$(($(now_ms) - $1)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }

# poll SECONDS COMMAND...: runs COMMAND until it succeeds; false after SECONDS.
poll() {
  local deadline=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
# wait_for SECONDS DESCRIPTION COMMAND...: the same, failing the run on timeout.
wait_for() {
  local limit=$1 what=$2
  shift 2
  poll "$limit" "$@" || die "$what not within $limit s"
}

# ---- the server ---------------------------------------------------------------

started=$(now_ms)
mkfifo "$WORK/server.in"
exec {SERVER_FD}<>"$WORK/server.in"
"$SERVER_BIN" --db "$WORK/load.db" --listen 127.0.0.1:0 --load-users "$CLIENTS" \
  <"$WORK/server.in" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
server_listening() {
  kill -0 "$SERVER_PID" 2>/dev/null || die "natter-server exited"
  grep -q "listening on 127\.0\.0\.1:" "$WORK/server.log"
}
wait_for 20 "natter-server listening" server_listening
PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.log" | head -n 1)
[ -n "$PORT" ] || die "natter-server did not say its port"

# ---- the clients --------------------------------------------------------------

for ((i = 1; i <= CLIENTS; i++)); do
  id=$((BASE + i))
  mkfifo "$WORK/c$i.in"
  exec {fd}<>"$WORK/c$i.in"
  FDS[i]=$fd
  "$HOST_BIN" --server "127.0.0.1:$PORT" --user "$id" --key "$id" --lib "$PLUGIN" \
    <"$WORK/c$i.in" >"$WORK/c$i.log" 2>&1 &
  PIDS+=($!)
  CLIENT_PID[i]=$!
done

logged_in_count() { grep -l -F "friend list received" "$WORK"/c*.log 2>/dev/null | wc -l; }
all_logged_in() { [ "$(logged_in_count)" -eq "$CLIENTS" ]; }
wait_for "$TIMEOUT" "all $CLIENTS clients logged in (only $(logged_in_count))" all_logged_in
login_s=$(seconds_since "$started")

# ---- the chat -----------------------------------------------------------------

# Client i sends "m<i>.<k>" to the next client; expected.txt lists
# "recipient sender text" for every text.
: >"$WORK/expected.txt"
sending=$(now_ms)
for ((i = 1; i <= CLIENTS; i++)); do
  to=$((i % CLIENTS + 1))
  lines=()
  for ((k = 1; k <= MESSAGES; k++)); do
    [ "$k" -eq 1 ] || lines+=("wait $GAP_MS")
    lines+=("msg $((BASE + to)) m$i.$k")
    echo "$to $((BASE + i)) m$i.$k" >>"$WORK/expected.txt"
  done
  printf '%s\n' "${lines[@]}" >&"${FDS[i]}"
done
TOTAL=$((CLIENTS * MESSAGES))

received_count() { cat "$WORK"/c*.log | grep -c " chat from " || true; }
all_received() { [ "$(received_count)" -ge "$TOTAL" ]; }
poll $((TIMEOUT + MESSAGES * GAP_MS / 1000)) all_received ||
  echo "load: not every text arrived in time; counting what did" >&2
delivery_s=$(seconds_since "$sending")
sleep 2  # late duplicates would show up here

# ---- quit ---------------------------------------------------------------------

for ((i = 1; i <= CLIENTS; i++)); do echo quit >&"${FDS[i]}"; done
clients_gone() {
  local i
  for ((i = 1; i <= CLIENTS; i++)); do kill -0 "${CLIENT_PID[i]}" 2>/dev/null && return 1; done
  return 0
}
wait_for 30 "all clients exited" clients_gone
bad_exit=0
for ((i = 1; i <= CLIENTS; i++)); do wait "${CLIENT_PID[i]}" || bad_exit=$((bad_exit + 1)); done
echo quit >&"$SERVER_FD"
server_gone() { ! kill -0 "$SERVER_PID" 2>/dev/null; }
wait_for 20 "natter-server exited" server_gone
wait "$SERVER_PID" || die "natter-server exited with status $?"
[ "$bad_exit" -eq 0 ] || die "$bad_exit natter-host processes exited with an error"

# ---- count --------------------------------------------------------------------

# received.txt: "recipient sender text" for every "chat from" line.
for ((i = 1; i <= CLIENTS; i++)); do
  sed -n "s/^[^ ]* chat from [^(]*(\([0-9]*\)): \(.*\)$/$i \1 \2/p" "$WORK/c$i.log"
done >"$WORK/received.txt"
# (natter-host's "not logged in yet: server unreachable, refused, or slow"
# only says that a login took a while, and is no refusal.)
refused=$(cat "$WORK"/c*.log | grep -e "not sent" -e "refused" -e "error" | grep -v -c " not logged in yet " || true)

read -r delivered lost duplicated unexpected < <(awk '
  NR == FNR { want[$0] = 1; n++; next }
  { if ($0 in want) { got[$0]++ } else { stray++ } }
  END {
    for (k in want) { if (got[k] >= 1) d++; else l++; if (got[k] > 1) dup += got[k] - 1 }
    printf "%d %d %d %d\n", d, l, dup, stray
  }' "$WORK/expected.txt" "$WORK/received.txt")

elapsed=$(seconds_since "$started")
printf '%d plug-in clients, %d messages sent, %d delivered, %d lost, %d duplicated, %d misdirected, %s s' \
  "$CLIENTS" "$TOTAL" "$delivered" "$lost" "$duplicated" "$unexpected" "$elapsed"
printf ' (all logged in after %s s, deliveries done %s s after the first send)\n' "$login_s" "$delivery_s"
[ "$refused" -eq 0 ] || echo "load: $refused client lines tell of a refused or failed request" >&2
if [ "$lost" -ne 0 ] || [ "$duplicated" -ne 0 ] || [ "$unexpected" -ne 0 ] || [ "$delivered" -ne "$TOTAL" ]; then
  KEEP_LOGS=1
  exit 1
fi
