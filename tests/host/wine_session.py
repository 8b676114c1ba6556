#!/usr/bin/env python3
"""natter-host.exe and natter-inspect.exe under wine, as a studio on Windows
uses them.

Starts natter-server (a native build) on a free loopback port with a fresh
database (the sample roster), then natter-host.exe through the emulator:

  1. with a wrong key: it says that the player is not logged in, and refuses
     to send;
  2. alice (10005) and bob (10006): both log in, chat both ways in Chinese
     (GBK through the system's code page 936), talk in their group 20002, and
     quit with status 0.

Then natter-inspect.exe reads tshark's follow output of the committed capture
and prints the lines recorded with it.

Every wait is for a line, with a generous limit for a loaded machine.
"""

import argparse
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

WAIT_S = 90


class Process:
    """A child with its standard output read line by line on a thread."""

    def __init__(self, name, command, stderr_to_stdout=True):
        print(f"wine_session: starting {name}: {' '.join(command)}", flush=True)
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.closed = False
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT if stderr_to_stdout else subprocess.PIPE)
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout,), daemon=True)]
        if not stderr_to_stdout:
            self.readers.append(threading.Thread(target=self._read, args=(self.proc.stderr,), daemon=True))
        for r in self.readers:
            r.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            # natter-host stamps each line with the time of day.
            line = re.sub(r"^\d\d:\d\d:\d\d\.\d\d\d ", "", line)
            print(f"  [{self.name}] {line}", flush=True)
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, text, start=0):
        """The index of the first line at or after start that contains text."""
        deadline = time.monotonic() + WAIT_S
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if text in self.lines[i]:
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise SystemExit(f"wine_session: FAILED: {self.name} did not print '{text}'")
                self.cond.wait(left)

    def count(self):
        with self.cond:
            return len(self.lines)

    def send(self, line):
        print(f"  [{self.name}] < {line}", flush=True)
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def finish(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            status = self.proc.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise SystemExit(f"wine_session: FAILED: {self.name} did not exit")
        for r in self.readers:
            r.join(timeout=WAIT_S)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--emulator", required=True)
    ap.add_argument("--server", required=True, help="natter-server, built for this machine")
    ap.add_argument("--host", required=True, help="natter-host.exe")
    ap.add_argument("--inspect", required=True, help="natter-inspect.exe")
    ap.add_argument("--fixtures", required=True, help="tests/inspect/fixtures")
    ap.add_argument("--work-dir", required=True)
    args = ap.parse_args()

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    started = []
    try:
        server = Process("server", [args.server, "--db", os.path.join(args.work_dir, "natter.db"),
                                    "--listen", "127.0.0.1:0", "--sample-roster"])
        started.append(server)
        at = server.wait_for("listening on 127.0.0.1:")
        port = int(re.search(r"listening on 127\.0\.0\.1:(\d+)", server.lines[at]).group(1))

        def host(name, user, key, extra=()):
            p = Process(name, [args.emulator, args.host, "--server", f"127.0.0.1:{port}", "--user", str(user),
                               "--key", str(key), *extra])
            started.append(p)
            return p

        # 1. A wrong key.
        wrong = host("wrong-key", 10005, 12345, ["--login-wait", "500"])
        wrong.wait_for("not logged in yet after 0.5 s: server unreachable, refused, or slow; "
                       "natter keeps retrying every 20\u201339 s")
        server.wait_for("login of user 10005 refused")
        at = wrong.count()
        wrong.send("msg 10006 hello")
        wrong.wait_for("not sent: not logged in yet", at)
        wrong.send("quit")
        if wrong.finish() != 0:
            raise SystemExit("wine_session: FAILED: natter-host.exe with a wrong key did not exit with 0")

        # 2. alice and bob.
        alice = host("alice", 10005, 55555)
        alice.wait_for("logged in: the server sent the ")
        alice.wait_for("friend list received; natter holds 2 users")
        bob = host("bob", 10006, 66666)
        bob.wait_for("logged in: the server sent the ")
        alice.wait_for("user added: bob(10006) kind 1 online")

        at = alice.count()
        alice.send("msg 10006 你好 bob, 我是 alice")
        alice.wait_for("handed to natter for bob(10006): 你好 bob, 我是 alice", at)
        bob.wait_for("chat from alice(10005): 你好 bob, 我是 alice")

        bob.send("msgname alice 收到! 今晚见")
        alice.wait_for("chat from bob(10006): 收到! 今晚见")

        # The group's members come a few seconds after the group list.
        bob.wait_for("group 20002 (Raiders) member: alice(10005) online")
        at = alice.count()
        alice.send("gmsg 20002 八点集合")
        alice.wait_for("sent to group 20002 (Raiders): 八点集合", at)
        bob.wait_for("group 20002 (Raiders) chat from alice(10005): 八点集合")

        at = alice.count()
        alice.send("friends")
        alice.wait_for("friends (kind 1): 2", at)
        alice.wait_for("张伟(10001) kind 1 offline \"今天也要加油\"", at)

        alice.send("quit")
        bob.send("quit")
        for p in (alice, bob):
            if p.finish() != 0:
                raise SystemExit(f"wine_session: FAILED: natter-host.exe ({p.name}) did not exit with 0")
            p.wait_for("stopped")
        server.send("quit")
        if server.finish() != 0:
            raise SystemExit("wine_session: FAILED: natter-server did not exit with 0")

        # 3. natter-inspect.exe on tshark's follow output.
        with open(os.path.join(args.fixtures, "exchange.expected"), encoding="utf-8") as f:
            expected = [l.rstrip("\n") for l in f if l.strip()]
        for fmt in ("raw", "hex"):
            out = subprocess.run([args.emulator, args.inspect, "--hex", "--no-offsets",
                                  os.path.join(args.fixtures, f"exchange.follow-{fmt}")],
                                 capture_output=True, timeout=WAIT_S)
            if out.returncode != 0:
                raise SystemExit(f"wine_session: FAILED: natter-inspect.exe exited with {out.returncode}: "
                                 f"{out.stderr.decode('utf-8', 'replace')}")
            lines = [l.rstrip("\r") for l in out.stdout.decode("utf-8", "replace").split("\n") if l.strip()]
            if sorted(lines) != sorted(expected):
                for l in sorted(set(lines) ^ set(expected)):
                    print(f"  differs: {l}")
                raise SystemExit(f"wine_session: FAILED: natter-inspect.exe on follow-{fmt} printed other lines")
            print(f"wine_session: natter-inspect.exe read follow-{fmt}: {len(lines)} lines as recorded", flush=True)
    finally:
        for p in started:
            p.kill()
    print("wine_session: ok", flush=True)


if __name__ == "__main__":
    sys.exit(main())
