#!/usr/bin/env bash
# A local natter cluster for trying it out (docs/cluster.md):
#
#   clients -> HAProxy (127.0.0.1:$CLUSTER_PORT, TCP) -> nodes a, b, c
#   (natter-server) -> PostgreSQL (a throwaway database) and nats-server
#
#   scripts/cluster.sh           starts it and waits; Ctrl-C stops everything
#   scripts/cluster.sh --check   starts it, runs two natter-host players
#                                through the balancer (they land on different
#                                nodes), chats both ways, orders a reconnect
#                                of everyone from a third node, and stops
#
# Installs what is missing (scripts/setup.sh) and builds natter-server,
# natter-host and the plug-in first. Everything it starts is stopped, and
# its temporary directories removed, when it ends, also on failure or
# Ctrl-C. Environment: NATTER_BUILD_DIR (default build/default), JOBS,
# CLUSTER_PORT (the balancer's port, default 7000; 0 for any free one),
# CLUSTER_TIMEOUT (seconds to wait for one expected event, default 30),
# NATTER_PG_BIN (default /usr/lib/postgresql/15/bin).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${NATTER_BUILD_DIR:-$ROOT/build/default}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 4)}
TIMEOUT=${CLUSTER_TIMEOUT:-30}
PG_BIN=${NATTER_PG_BIN:-/usr/lib/postgresql/15/bin}
CHECK=0
[ "${1:-}" = "--check" ] && CHECK=1

WORK=$(mktemp -d "${TMPDIR:-/tmp}/natter-cluster.XXXXXX")
PGDIR=$(mktemp -d "${TMPDIR:-/tmp}/natter-cluster-pg.XXXXXX")
PIDS=()
PG_STARTED=0
AS_PG=()
if [ "$(id -u)" -eq 0 ]; then
  # initdb refuses root: the database runs as nobody, which owns its directory.
  chown nobody "$PGDIR"
  AS_PG=(runuser -u nobody --)
fi

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$PG_STARTED" -eq 1 ]; then
    "${AS_PG[@]}" "$PG_BIN/pg_ctl" -D "$PGDIR/data" -w -t 30 stop -m fast >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK" "$PGDIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
die() {
  printf '\ncluster: FAILED: %s\n' "$*" >&2
  for f in "$WORK"/*.log; do
    [ -f "$f" ] || continue
    printf '\n-- %s\n' "$(basename "$f")" >&2
    tail -n 20 "$f" >&2
  done
  exit 1
}

# wait_for FILE TEXT [SECONDS]: until FILE has a line holding TEXT (at most
# SECONDS, default TIMEOUT).
wait_for() {
  local limit=${3:-$TIMEOUT}
  local deadline=$(($(date +%s) + limit))
  until grep -q -F -- "$2" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || die "no '$2' in $(basename "$1") within $limit s"
    sleep 0.1
  done
}

# ---- Packages and build --------------------------------------------------------

say "Checking packages (scripts/setup.sh)"
sh "$ROOT/scripts/setup.sh"
for program in "$PG_BIN/initdb" "$PG_BIN/pg_ctl" /usr/sbin/nats-server /usr/sbin/haproxy; do
  [ -x "$program" ] || die "missing: $program"
done

say "Building natter-server, natter-host and the plug-in in ${BUILD_DIR#$ROOT/}"
cd "$ROOT"
if ! { cmake --preset default -B "$BUILD_DIR" &&
       ninja -C "$BUILD_DIR" -j "$JOBS" natter natter-server natter-host; } >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log" >&2
  die "the build failed"
fi
SERVER_BIN=$BUILD_DIR/server/natter-server
HOST_BIN=$BUILD_DIR/tools/host/natter-host
PLUGIN=$BUILD_DIR/libnatter.so

# ---- PostgreSQL -------------------------------------------------------------------

say "PostgreSQL: a throwaway database in $PGDIR (unix socket only)"
PGPASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export PGPASSWORD
printf '%s\n' "$PGPASSWORD" >"$PGDIR/pw"
[ "$(id -u)" -eq 0 ] && chown nobody "$PGDIR/pw"
chmod 600 "$PGDIR/pw"
"${AS_PG[@]}" "$PG_BIN/initdb" -D "$PGDIR/data" -U natter --pwfile="$PGDIR/pw" -A scram-sha-256 -E UTF8 \
  --no-locale --no-sync >"$WORK/initdb.log" 2>&1 || die "initdb failed"
rm -f "$PGDIR/pw"
printf "listen_addresses = ''\nunix_socket_directories = '%s'\nport = 5432\n" "$PGDIR" >>"$PGDIR/data/postgresql.conf"
"${AS_PG[@]}" "$PG_BIN/pg_ctl" -D "$PGDIR/data" -l "$PGDIR/server.log" -w -t 30 start >/dev/null ||
  die "pg_ctl start failed"
PG_STARTED=1
"$PG_BIN/createdb" -h "$PGDIR" -p 5432 -U natter natter || die "createdb failed"
# The password stays out of the URL: libpq reads PGPASSWORD.
DB="postgresql://natter@/natter?host=$PGDIR&port=5432"
note "database $DB (password in PGPASSWORD)"

# ---- NATS ---------------------------------------------------------------------------

say "nats-server on loopback"
/usr/sbin/nats-server -a 127.0.0.1 -p -1 >"$WORK/nats.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/nats.log" "Listening for client connections on"
NATS_PORT=$(grep -m 1 -o 'client connections on 127.0.0.1:[0-9]*' "$WORK/nats.log" | sed 's/.*://')
note "nats://127.0.0.1:$NATS_PORT"

# ---- Nodes ----------------------------------------------------------------------------

# HAProxy connects to the nodes from BALANCER_SOURCE, the one address whose
# PROXY header (the player's own address) the nodes believe.
BALANCER_SOURCE=127.0.0.2
declare -A NODE_PORT HEALTH_PORT
for node in a b c; do
  "$SERVER_BIN" --db "$DB" --listen 127.0.0.1:0 --nats "nats://127.0.0.1:$NATS_PORT" --node "$node" \
    --admin-socket "$WORK/$node.sock" --proxy-from "$BALANCER_SOURCE" --health 127.0.0.1:0 --sample-roster \
    </dev/null >"$WORK/node-$node.log" 2>&1 &
  PIDS+=($!)
done
for node in a b c; do
  wait_for "$WORK/node-$node.log" "listening on 127.0.0.1:"
  NODE_PORT[$node]=$(grep -m 1 -o 'listening on 127.0.0.1:[0-9]*' "$WORK/node-$node.log" | sed 's/.*://')
  wait_for "$WORK/node-$node.log" "health checks on http://127.0.0.1:"
  HEALTH_PORT[$node]=$(grep -m 1 -o 'health checks on http://127.0.0.1:[0-9]*' "$WORK/node-$node.log" | sed 's/.*://')
done
for node in a b c; do
  for other in a b c; do
    [ "$node" = "$other" ] || wait_for "$WORK/node-$node.log" "node $other joined"
  done
  note "node $node on 127.0.0.1:${NODE_PORT[$node]}, admin socket $WORK/$node.sock"
done

# ---- HAProxy ----------------------------------------------------------------------------

PORT=${CLUSTER_PORT:-7000}
if [ "$PORT" = 0 ]; then
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
{
  printf 'global\n  maxconn 4000\n'
  printf 'defaults\n  mode tcp\n  timeout connect 2s\n  timeout client 1h\n  timeout server 1h\n'
  printf '  timeout check 1s\n  retries 3\n  option redispatch\n'
  printf 'frontend players\n  bind 127.0.0.1:%s\n  default_backend nodes\n' "$PORT"
  printf 'backend nodes\n  balance roundrobin\n  source %s\n' "$BALANCER_SOURCE"
  # The check asks each node's loop itself (GET /healthz on its health port):
  # a node that stands still fails it within two seconds.
  printf '  option httpchk GET /healthz\n  http-check expect status 200\n'
  for node in a b c; do
    printf '  server %s 127.0.0.1:%s send-proxy-v2 check port %s inter 1s fall 2 rise 2\n' \
      "$node" "${NODE_PORT[$node]}" "${HEALTH_PORT[$node]}"
  done
} >"$WORK/haproxy.cfg"
say "HAProxy on 127.0.0.1:$PORT (TCP, round robin over the three nodes, PROXY protocol v2)"
/usr/sbin/haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
PIDS+=($!)
deadline=$(($(date +%s) + TIMEOUT))
until (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; do
  [ "$(date +%s)" -lt "$deadline" ] || die "HAProxy does not answer on $PORT"
  sleep 0.1
done

if [ "$CHECK" -eq 0 ]; then
  say "The cluster runs. Players connect to 127.0.0.1:$PORT, e.g."
  note "$HOST_BIN --server 127.0.0.1:$PORT --user 10005 --key 55555 --lib $PLUGIN"
  note "$HOST_BIN --server 127.0.0.1:$PORT --user 10002 --key 22222 --lib $PLUGIN"
  note "admin on any node acts on all: $SERVER_BIN --admin $WORK/a.sock who"
  note "kill a node (kill -9 on its pid) and its players come back on the others"
  note "logs: $WORK/node-{a,b,c}.log, nats.log, haproxy.log"
  note "Ctrl-C stops everything."
  while :; do sleep 3600; done
fi

# ---- --check: two players on two nodes ------------------------------------------------------

say "Two players through the balancer: alice (10005) and 李娜 (10002)"
declare -A IN_FD
for player in alice lina; do
  mkfifo "$WORK/$player.in"
  exec {fd}<>"$WORK/$player.in"
  IN_FD[$player]=$fd
done
"$HOST_BIN" --server "127.0.0.1:$PORT" --user 10005 --key 55555 --lib "$PLUGIN" --echo \
  <"$WORK/alice.in" >"$WORK/alice.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/alice.log" "logged in: "
"$HOST_BIN" --server "127.0.0.1:$PORT" --user 10002 --key 22222 --lib "$PLUGIN" --echo \
  <"$WORK/lina.in" >"$WORK/lina.log" 2>&1 &
PIDS+=($!)
wait_for "$WORK/lina.log" "logged in: "
for node in a b c; do
  for who in "user 10005 alice: logged in" "user 10002 李娜: logged in"; do
    grep -q -F "$who" "$WORK/node-$node.log" && note "${who%%:*} on node $node"
  done
done
# grep reads the files itself: under pipefail, "cat | grep -q" fails whenever
# grep quits at its first match before cat has written everything.
grep -q -F "connected through the balancer at $BALANCER_SOURCE:" "$WORK"/node-?.log ||
  die "no node took a player's address from HAProxy's PROXY header"
note "the nodes see the players' own addresses (PROXY header from $BALANCER_SOURCE)"
wait_for "$WORK/alice.log" "friend list received"
wait_for "$WORK/lina.log" "friend list received"
printf 'msg 10002 Hello from the cluster\n' >&"${IN_FD[alice]}"
wait_for "$WORK/lina.log" "chat from alice(10005): Hello from the cluster"
note "李娜 got alice's text"
printf 'msg 10005 你好, alice\n' >&"${IN_FD[lina]}"
wait_for "$WORK/alice.log" "chat from 李娜(10002): 你好, alice"
note "alice got 李娜's text"
say "Admin on node a acts on the whole cluster: who, then reconnect all"
"$SERVER_BIN" --admin "$WORK/a.sock" who | sed 's/^/   /'
"$SERVER_BIN" --admin "$WORK/a.sock" reconnect all | sed 's/^/   /'
# The plug-in comes back after its back-off, 20 to 39 s.
note "the players come back within the plug-in's back-off (20 to 39 s)"
for who in "user 10005 alice: logged in again" "user 10002 李娜: logged in again"; do
  deadline=$(($(date +%s) + TIMEOUT + 40))
  until grep -q -F -- "$who" "$WORK"/node-?.log; do
    [ "$(date +%s)" -lt "$deadline" ] || die "no '$who' on any node"
    sleep 0.2
  done
  for node in a b c; do
    grep -q -F "$who" "$WORK/node-$node.log" && note "${who%%:*} back on node $node"
  done
done
printf 'msg 10002 Still here after the reconnect\n' >&"${IN_FD[alice]}"
wait_for "$WORK/lina.log" "chat from alice(10005): Still here after the reconnect"
say "cluster check passed"
