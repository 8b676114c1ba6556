#!/bin/sh
# scripts/check-layers.py rejects includes that cross a layer and only those:
# in the tree tests/build/layers, wire/frame.h includes host/state.h,
# roster/roster.cc includes text/gbk.h, a server handler includes the
# plug-in's requests/worker_requests.h and the loop's server/net/conn.h, the
# server's store includes server/net/conn.h and the loop includes
# server/handlers/handlers.h (all six reported), while the other includes
# (the loop's of server/handlers/session.h among them) are allowed (not
# reported).
#
#   layers_selftest.sh PYTHON CHECK TREE
set -u
out=$("$1" "$2" "$3")
rc=$?
printf '%s\n' "$out"
[ $rc -eq 1 ] || { echo "expected exit status 1, got $rc"; exit 1; }
expected='roster/roster.cc:2: includes text/gbk.h
server/handlers/texts.cc:4: includes server/net/conn.h
server/handlers/texts.cc:5: includes requests/worker_requests.h
server/net/loop.cc:3: includes server/handlers/handlers.h
server/store/store.cc:3: includes server/net/conn.h
wire/frame.h:2: includes host/state.h'
got=$(printf '%s\n' "$out" | sed 's/ (.*//' | sort)
[ "$got" = "$expected" ] || { echo "expected exactly:"; echo "$expected"; exit 1; }
