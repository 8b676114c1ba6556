#!/usr/bin/env python3
"""Checks which folder's sources include which folder's headers.

Every source reaches every header by a root-relative path ("wire/frame.h"),
so the include path cannot keep a folder from reaching another; this check
does. A line '#include "FOLDER/..."' in a file under a checked folder fails
unless FOLDER is one the file's folder may use. natter.h (include/) may be
used by all; tests/, fuzz/ and bench/ may use anything.

    scripts/check-layers.py [ROOT]

Prints every include that crosses a layer as "FILE:LINE: includes HEADER
(FOLDER may use ...)" and exits 1 when there is one.
"""
import os
import re
import sys

PLUGIN = {"host", "worker", "roster", "incoming", "requests"}

# What each folder may include besides its own headers.
MAY_USE = {
    "platform": set(),
    "wire": {"platform"},
    "text": set(),
    "server": {"wire", "platform", "text"},
    "tools": {"wire", "platform", "text"},
}
for folder in PLUGIN:
    MAY_USE[folder] = (PLUGIN - {folder}) | {"wire", "platform", "text"}

# Single headers a folder may use beyond its folders.
MAY_USE_FILES = {}

# Single headers a file may use beyond its folder's.
MAY_USE_FOR_FILE = {
    # The test build's clock and hooks report the worker's state; they are
    # linked into the test library only, never into natter_platform.
    "platform/clock_virtual.cc": {"host/state.h"},
}

# natter-server's rooms: which rooms' headers the sources of each may
# include ("." stands for the headers at server/ itself: server.h,
# metrics.h, test_hooks.h). The store knows nothing of the server around it,
# the router only the store whose change notices it carries; the handlers
# know the store and the router but nothing of the loop; the loop (net)
# knows no handler but the Session and FrameHandler it deals with
# (handlers/session.h); the word filter (filter) knows nothing else; ops and
# server/ itself put everything together; the HTTP API (api) is a door to the
# operations.
SERVER_ROOMS = {
    "store": {"store"},
    "route": {"route", "store"},
    "handlers": {"handlers", "route", "store", "filter", "."},
    "net": {"net", "."},
    "ops": {"ops", "handlers", "net", "route", "store", "filter", ".", "api"},
    "filter": {"filter"},
    # The HTTP API is a door to the operations: it calls them through the
    # server (".") and its loops (ops/server_group.h), reads the store, and
    # knows nothing of the handlers, the loop's insides or the routing.
    "api": {"api", "ops", "store", "filter", "."},
    # natter-admin talks to the API over HTTP and includes nothing of the server.
    "cli": {"cli"},
}

# Single headers of another room a room may include.
SERVER_ROOM_FILES = {
    "net": {"server/handlers/session.h"},
}


def room_of(relative):
    """The server room of a path under server/ ("." for server/ itself)."""
    parts = relative.split("/")
    if parts[0] != "server":
        return None
    return parts[1] if len(parts) > 2 else "."


# Headers no folder but its own and the programs around the plug-in may use:
# the GBK converter needs iconv, which the plug-in never links.
NOT_FOR_PLUGIN = {"text/gbk.h"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([^"]+)"')
SOURCE = re.compile(r"\.(c|cc|h)$")


def check(root):
    bad = []
    checked = 0
    for folder in sorted(MAY_USE):
        top = os.path.join(root, folder)
        for directory, _, files in os.walk(top):
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(directory, name)
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target, header = m.group(1), m.group(1) + "/" + m.group(2)
                        if not os.path.isdir(os.path.join(root, target)):
                            continue  # a folder of the including one's own (tools/host: "os.h")
                        relative = os.path.relpath(path, root).replace(os.sep, "/")
                        allowed = target == folder or target in MAY_USE[folder] or \
                            header in MAY_USE_FILES.get(folder, set()) or \
                            header in MAY_USE_FOR_FILE.get(relative, set())
                        if folder in PLUGIN and header in NOT_FOR_PLUGIN:
                            allowed = False
                        room = room_of(relative)
                        if allowed and target == "server" and room in SERVER_ROOMS and \
                                room_of(header) not in SERVER_ROOMS[room] and \
                                header not in SERVER_ROOM_FILES.get(room, set()):
                            uses = ", ".join(sorted(SERVER_ROOMS[room]))
                            bad.append(f"{relative}:{number}: includes {header} "
                                       f"(server/{room} may use the rooms {uses})")
                            continue
                        if not allowed:
                            uses = ", ".join(sorted(MAY_USE[folder] | {folder})) or "nothing"
                            bad.append(f"{relative}:{number}: includes {header} "
                                       f"({folder} may use {uses})")
    return checked, bad


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    checked, bad = check(os.path.abspath(root))
    if checked == 0:
        print("check-layers: no sources found under", root)
        return 2
    for line in bad:
        print(line)
    if bad:
        return 1
    print(f"check-layers: {checked} files, every include within its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
