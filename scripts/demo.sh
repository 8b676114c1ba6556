#!/usr/bin/env bash
# The natter demo, from a fresh Debian 12 machine to two players chatting:
#
#   1. installs what is missing (scripts/setup.sh),
#   2. builds the plug-in, the message server, the terminal host and
#      natter-inspect (which reads captured traffic, docs/protocol.md),
#   3. starts natter-server on loopback with a fresh sample database and two
#      natter-host players, alice (10005) and 李娜 (10002), and scripts them:
#      log in, see each other online, a friend invitation accepted, chat both
#      ways, talk in the group 茶馆, survive a reconnect ordered by the server,
#   4. prints both players' transcripts and the conversation.
#
# Everything it starts is stopped when it ends, also on failure or Ctrl-C.
# Environment: NATTER_BUILD_DIR (default build/default), JOBS (default: all
# cores), DEMO_TIMEOUT (seconds to wait for one expected event, default 20),
# DEMO_PORT (the server's port, default: any free one; set it to capture the
# demo's traffic, e.g. with tshark -f "tcp port $DEMO_PORT").
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${NATTER_BUILD_DIR:-$ROOT/build/default}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
TIMEOUT=${DEMO_TIMEOUT:-20}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/natter-demo.XXXXXX")
PIDS=()
# Per process: the descriptor of its input fifo, its log file, its name.
declare -A IN_FD LOG LABEL SEEN

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  show_transcripts >&2 || true
  exit 1
}

# ---- 1 and 2: packages and build --------------------------------------------

if [ -f "$ROOT/scripts/setup.sh" ]; then
  say "Checking packages (scripts/setup.sh)"
  sh "$ROOT/scripts/setup.sh"
fi

say "Building natter, natter-server, natter-host and natter-inspect in ${BUILD_DIR#$ROOT/}"
started=$(date +%s)
cd "$ROOT"
if ! { cmake --preset default -B "$BUILD_DIR" &&
       ninja -C "$BUILD_DIR" -j "$JOBS" natter natter-server natter-host natter-inspect; } >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log" >&2
  die "the build failed (full log above)"
fi
note "built in $(($(date +%s) - started)) s"
note "the programs: ${BUILD_DIR#$ROOT/}/server/natter-server, ${BUILD_DIR#$ROOT/}/tools/host/natter-host,"
note "  ${BUILD_DIR#$ROOT/}/tools/inspect/natter-inspect (reads captured traffic; docs/protocol.md)"

SERVER_BIN=$BUILD_DIR/server/natter-server
HOST_BIN=$BUILD_DIR/tools/host/natter-host
PLUGIN=$BUILD_DIR/libnatter.so
for f in "$SERVER_BIN" "$HOST_BIN" "$PLUGIN" "$BUILD_DIR/tools/inspect/natter-inspect"; do
  [ -f "$f" ] || die "missing after the build: $f"
done

# ---- Processes ----------------------------------------------------------------

# Each process reads its standard input from a fifo that this script keeps
# open for writing on a descriptor of its own, and writes to a log file.

# start NAME LABEL COMMAND...: starts COMMAND in the background.
start() {
  local name=$1 label=$2 fd
  shift 2
  mkfifo "$WORK/$name.in"
  exec {fd}<>"$WORK/$name.in"
  IN_FD[$name]=$fd
  LOG[$name]=$WORK/$name.log
  LABEL[$name]=$label
  "$@" <"$WORK/$name.in" >"${LOG[$name]}" 2>&1 &
  PIDS+=($!)
  eval "PID_$name=$!"
}

# send NAME LINE...: writes lines to the process's standard input.
send() {
  local name=$1 line
  shift
  for line in "$@"; do printf '%s\n' "$line" >&"${IN_FD[$name]}"; done
}

# expect NAME TEXT [SECONDS]: waits until the process's log has a line that
# contains TEXT after the lines already matched by earlier expects.
expect() {
  expect_all "$1" "${3:-$TIMEOUT}" "$2"
}

# expect_all NAME SECONDS TEXT...: the same for several texts, in any order.
expect_all() {
  local name=$1 limit=$2 deadline text at last found
  shift 2
  deadline=$(($(date +%s) + limit))
  while :; do
    found=0 last=0
    for text in "$@"; do
      at=$(tail -n +"$((${SEEN[$name]:-0} + 1))" "${LOG[$name]}" | grep -n -F -m 1 -- "$text" | cut -d: -f1 || true)
      [ -n "$at" ] || break
      found=$((found + 1))
      [ "$at" -le "$last" ] || last=$at
    done
    if [ "$found" -eq $# ]; then
      SEEN[$name]=$((${SEEN[$name]:-0} + last))
      return 0
    fi
    [ "$(date +%s)" -lt "$deadline" ] || die "${LABEL[$name]} did not show \"$text\" within ${limit} s"
    sleep 0.1
  done
}

# stop NAME COMMAND: asks the process to end and waits for it, at most
# TIMEOUT seconds.
stop() {
  local name=$1 command=$2 pidvar="PID_$1" deadline
  send "$name" "$command"
  deadline=$(($(date +%s) + TIMEOUT))
  while kill -0 "${!pidvar}" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || die "${LABEL[$name]} did not exit within ${TIMEOUT} s"
    sleep 0.1
  done
  wait "${!pidvar}" || die "${LABEL[$name]} exited with status $?"
}

show_transcripts() {
  local name
  for name in alice lina; do
    [ -f "${LOG[$name]:-/nonexistent}" ] || continue
    printf '\n---- transcript of %s ----\n' "${LABEL[$name]}"
    cat "${LOG[$name]}"
  done
  if [ -f "${LOG[server]:-/nonexistent}" ]; then
    printf '\n---- natter-server log ----\n'
    cat "${LOG[server]}"
  fi
}

# ---- 3: the demo ----------------------------------------------------------------

ALICE=10005 ALICE_KEY=55555
LINA=10002 LINA_KEY=22222
TEAHOUSE=20001

say "Starting natter-server with a fresh sample database"
start server "natter-server" "$SERVER_BIN" --db "$WORK/natter.db" --listen "127.0.0.1:${DEMO_PORT:-0}" --sample-roster
expect server "listening on 127.0.0.1:"
PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "${LOG[server]}" | head -n 1)
[ -n "$PORT" ] || die "natter-server did not say its port"
note "listening on 127.0.0.1:$PORT"

say "alice ($ALICE) and 李娜 ($LINA) start the game and log in"
player() {
  start "$1" "$2" "$HOST_BIN" --server "127.0.0.1:$PORT" --user "$3" --key "$4" --lib "$PLUGIN" --echo
}
player alice "alice" "$ALICE" "$ALICE_KEY"
player lina "李娜" "$LINA" "$LINA_KEY"
expect alice "logged in: "
expect lina "logged in: "
expect alice "friend list received"
expect lina "friend list received"
send alice "friends"
send lina "friends"
expect alice "friends (kind 1): "
expect lina "friends (kind 1): "
note "both are logged in and have their friend and group lists"

say "Both are in the group 茶馆 and see each other online there"
expect alice "group $TEAHOUSE (茶馆) member: 李娜($LINA) online"
expect lina "group $TEAHOUSE (茶馆) member: alice($ALICE) online"
note "alice sees 李娜 online, 李娜 sees alice online"

say "alice invites 李娜 to become friends, by name; 李娜 accepts"
send alice "# alice asks 李娜 to be her friend" "invite 李娜"
expect alice "friend invitation handed to natter for \"李娜\""
expect lina "邀请你加为好友"
send lina "wait 800" "y"
expect lina "you answered yes"
send alice "wait 500" "friends"
send lina "wait 500" "friends"
expect alice "李娜($LINA) kind 1 online"
expect lina "alice($ALICE) kind 1 online"
note "they are friends now (relation kind 1), both online"

say "A private chat, both ways, one message in Chinese"
send alice "msg $LINA Hi 李娜, nice to meet you!"
expect lina "chat from alice($ALICE): Hi 李娜, nice to meet you!"
send lina "wait 1000" "msg $ALICE 你好 alice! 很高兴认识你。"
expect alice "chat from 李娜($LINA): 你好 alice! 很高兴认识你。"
send alice "wait 1000" "msg $LINA Shall we meet in the teahouse?"
expect lina "chat from alice($ALICE): Shall we meet in the teahouse?"

say "Talking in the group 茶馆 ($TEAHOUSE)"
send lina "wait 500" "gmsg $TEAHOUSE 大家好! 今晚八点喝茶?"
expect alice "group $TEAHOUSE (茶馆) chat from 李娜($LINA): 大家好! 今晚八点喝茶?"
send alice "wait 1000" "gmsg $TEAHOUSE Eight is fine, I'll bring 龙井."
expect lina "group $TEAHOUSE (茶馆) chat from alice($ALICE): Eight is fine, I'll bring 龙井."

say "The server orders every client to reconnect"
note "each plug-in drops its connection, waits 20 to 39 s, and logs in again"
send server "reconnect all"
expect server "told to reconnect"
expect_all server 60 "user $ALICE alice: logged in again" "user $LINA 李娜: logged in again"
note "both are back; the roster survived, no list was fetched again"

say "After the reconnect the chat goes on"
send lina "wait 500" "msg $ALICE 还在吗?"
expect alice "chat from 李娜($LINA): 还在吗?"
send alice "wait 1000" "msg $LINA Still here. See you at eight!"
expect lina "chat from alice($ALICE): Still here. See you at eight!"

say "Both players quit; the server stops"
stop alice quit
stop lina quit
stop server quit
note "every process ended cleanly"

# ---- 4: transcripts -------------------------------------------------------------

show_transcripts

printf '\n---- the conversation ----\n'
for name in alice lina; do
  sed -n 's/^\([0-9:.]*\) \(chat from\|group .* chat from\|question\|you answered\|friend invitation\)/\1 \2/p' \
    "${LOG[$name]}" | sed "s/^\([0-9:.]*\) /\1 [${LABEL[$name]}] /"
done | sort -s -k1,1
printf '\ndemo: done\n'
