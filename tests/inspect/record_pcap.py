#!/usr/bin/env python3
"""Records the dissector's test capture: plays the sample conversation of
exchange.cc over TCP on loopback while tshark captures it.

    record_pcap.py --exchange build/default/tests/inspect/natter_inspect_exchange \\
        --out tests/inspect/fixtures/exchange.pcap \\
        --expected tests/inspect/fixtures/exchange.expected

The conversation comes from the natter_inspect_exchange program (one piece a
line: side, cut, reconnect, hex bytes, natter-inspect's line). A client socket
and a server socket on a free port write the pieces in order; each piece is
read completely by the other side before the next is written, so every piece
travels in its own TCP segment, and a piece with a cut is written in two
segments 100 ms apart. A piece marked reconnect is written on a new
connection. The lines of the pieces, in order, go to the --expected file: the
dissector's summaries of the capture. Needs permission to capture on lo.
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time


def parse_exchange(program):
    out = subprocess.run([program], check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
    pieces = []
    for row in out.splitlines():
        side, cut, reconnect, hexbytes, line = row.split("\t", 4)
        pieces.append({"side": side, "cut": int(cut), "reconnect": reconnect == "1",
                       "bytes": bytes.fromhex(hexbytes), "line": line})
    return pieces


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_capture(tshark, port, out):
    proc = subprocess.Popen([tshark, "-i", "lo", "-F", "pcap", "-w", out, "-f", f"tcp port {port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    ready = threading.Event()
    lines = []

    def watch():
        for raw in iter(proc.stderr.readline, b""):
            text = raw.decode("utf-8", "replace").rstrip()
            lines.append(text)
            if text.startswith("Capturing on"):
                ready.set()
        ready.set()

    threading.Thread(target=watch, daemon=True).start()
    if not ready.wait(30) or proc.poll() is not None:
        proc.kill()
        sys.exit("record_pcap: tshark did not start capturing:\n" + "\n".join(lines))
    return proc


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError("connection closed early")
        data += chunk
    return data


def connect(listener, port):
    client = socket.create_connection(("127.0.0.1", port))
    server, _ = listener.accept()
    for s in (client, server):
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client, server


def play(pieces, port):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    client, server = connect(listener, port)
    for piece in pieces:
        if piece["reconnect"]:
            client.close()
            read_rest = server.recv(1)
            if read_rest:
                raise RuntimeError("unexpected bytes before the reconnection")
            server.close()
            time.sleep(0.1)
            client, server = connect(listener, port)
        writer, reader = (client, server) if piece["side"] == "client" else (server, client)
        data = piece["bytes"]
        parts = [data[:piece["cut"]], data[piece["cut"]:]] if piece["cut"] else [data]
        for i, part in enumerate(parts):
            if i:
                time.sleep(0.1)
            writer.sendall(part)
            read_exactly(reader, len(part))
        time.sleep(0.02)
    client.close()
    server.recv(1)
    server.close()
    listener.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--exchange", required=True, help="the natter_inspect_exchange program")
    ap.add_argument("--out", required=True, help="the capture to write (pcap)")
    ap.add_argument("--expected", required=True, help="the dissector's expected summaries")
    ap.add_argument("--tshark", default="tshark")
    args = ap.parse_args()

    pieces = parse_exchange(args.exchange)
    port = free_port()
    capture = start_capture(args.tshark, port, args.out)
    try:
        time.sleep(0.5)
        play(pieces, port)
        time.sleep(1.0)
    finally:
        capture.send_signal(signal.SIGINT)
        capture.wait(30)
    with open(args.expected, "w", encoding="utf-8") as f:
        for piece in pieces:
            f.write(piece["line"] + "\n")
    print(f"record_pcap: {len(pieces)} pieces on port {port}: {args.out} ({os.path.getsize(args.out)} bytes)")


if __name__ == "__main__":
    main()
