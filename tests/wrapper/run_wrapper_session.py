#!/usr/bin/env python3
"""The C++ wrapper (include/natter.hpp) against the reference server.

Starts natter-server on a free loopback port with a fresh database holding the
sample roster, then, through --emulator when given (qemu-i386-static, wine64):

  1. bob (10006) as wrapper_check, then alice (10005) as the game loop of
     docs/integration.md (game_loop): alice lists her friends and groups; bob
     writes to her privately in Chinese and in English and in their group
     20002, and alice's loop answers each on its own thread; wang (10003)
     invites alice as a friend and her loop says yes from its thread; bob's
     "bye" and the texts right behind it stop alice's loop, which stops the
     plug-in while those texts are still queued.
  2. alice again, as wrapper_check: texts and names too long in GBK or not
     writable in GBK are refused by this system's conversion (iconv, or code
     page 936 under wine); a second client in her process is refused; she polls nothing while bob sends her 8 texts, stops with them
     queued (within a bound), and then polls all 8 in order.

Every wait is for a line, with a generous limit for a loaded machine.
"""

import argparse
import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import re

WAIT_S = 90
QUEUED = 8


class Process:
    """A child with its output read line by line on a thread."""

    def __init__(self, name, command, cwd=None):
        print(f"run_wrapper_session: starting {name}: {' '.join(command)}", flush=True)
        self.name = name
        self.lines = queue.Queue()
        self.seen = []
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, cwd=cwd)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            print(f"  [{self.name}] {line}", flush=True)
            self.lines.put(line)
        self.lines.put(None)

    def wait_for(self, pattern, limit=WAIT_S):
        """The first line from now on that matches pattern (a regex)."""
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(left, 0.01))
            except queue.Empty:
                line = ""
            if line is None:
                raise RuntimeError(f"{self.name} ended before a line matching {pattern!r}")
            if line == "" and time.monotonic() >= deadline:
                raise RuntimeError(f"{self.name}: no line matching {pattern!r} within {limit} s")
            self.seen.append(line)
            match = re.search(pattern, line)
            if match:
                return match

    def send(self, line):
        print(f"  [{self.name}] <- {line}", flush=True)
        self.proc.stdin.write((line + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def finish(self, limit=WAIT_S):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise RuntimeError(f"{self.name} did not end within {limit} s")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--game-loop", required=True)
    parser.add_argument("--check", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--cwd", default=None)
    parser.add_argument("--work-dir", required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    emulator = [args.emulator] if args.emulator else []
    processes = []

    def start(name, program, user, key):
        p = Process(name, emulator + [program, "127.0.0.1", str(port), str(user), str(key), args.library],
                    cwd=args.cwd)
        processes.append(p)
        return p

    server = Process("server", [args.server, "--db", os.path.join(args.work_dir, "natter.db"),
                                "--listen", "127.0.0.1:0", "--sample-roster"])
    processes.append(server)
    try:
        port = int(server.wait_for(r"listening on [0-9.]+:(\d+)").group(1))

        # ---- 1. the guide's game loop ----
        bob = start("bob", args.check, 10006, 66666)
        bob.wait_for(r"^started$")
        bob.send("expect friend list")
        bob.wait_for(r"^expected: friend list")

        alice = start("alice", args.game_loop, 10005, 55555)
        lines = {"friend bob online", "friend 张伟", "group 20001 茶馆", "group 20002 Raiders"}
        while lines:
            line = alice.wait_for(r".").string
            lines.discard(line)

        bob.send("msg 10005 你好 alice")
        bob.wait_for(r"^msg: ok$")
        alice.wait_for(r"^bob says in 0: 你好 alice$")
        bob.send("expect private from 10005 alice: 收到 你好 alice")
        bob.wait_for(r"^expected: ")

        bob.send("msg 10005 hello there")
        alice.wait_for(r"^bob says in 0: hello there$")
        bob.send("expect private from 10005 alice: 收到 hello there")
        bob.wait_for(r"^expected: ")

        bob.send("gmsg 20002 大家好 raiders")
        alice.wait_for(r"^bob says in 20002: 大家好 raiders$")
        bob.send("expect group 20002 from 10005 alice: 收到 大家好 raiders")
        bob.wait_for(r"^expected: ")

        wang = start("wang", args.check, 10003, 33333)
        wang.wait_for(r"^started$")
        wang.send("expect friend list")
        wang.wait_for(r"^expected: ")
        wang.send("invite 10005")
        alice.wait_for(r"^question: 玩家 王芳 邀请你加为好友\.$")
        wang.send("expect user added 10005 alice")
        wang.wait_for(r"^expected: ")

        # "bye" and the texts behind it: the loop stops with them queued.
        bob.send("msg 10005 bye")
        for i in range(5):
            bob.send(f"msg 10005 after {i}")
        alice.wait_for(r"^bob says in 0: bye$")
        alice.wait_for(r"^stopped, \d+ requests unsent$")
        rc = alice.finish()
        if rc != 0:
            raise RuntimeError(f"the game loop exited with {rc}")

        # ---- 2. one client per process; stop with events queued ----
        alice = start("alice2", args.check, 10005, 55555)
        alice.wait_for(r"^started$")
        alice.send("expect friend list")
        alice.wait_for(r"^expected: ")
        # The member lists come one group a time, 3 s apart: once the last
        # has come, only bob's texts (each after his state) reach the queue.
        alice.send("expect member 10006 bob in 20002")
        alice.wait_for(r"^expected: ")
        alice.send("limits")
        alice.wait_for(r"^limits: natter is not running; the text is longer than 1023 bytes in GBK; "
                       r"the text is not UTF-8 that GBK can write; the text is not UTF-8 that GBK can write; "
                       r"natter is not running; the name is longer than 23 bytes in GBK;$", limit=10)
        alice.send("second")
        alice.wait_for(r"^second: another natter::Client of this process is running")
        for i in range(QUEUED):
            bob.send(f"msg 10005 queued {i} 排队")
        alice.send(f"hold {2 * QUEUED}")
        alice.wait_for(r"^held \d+$")
        alice.send("stop")
        took = int(alice.wait_for(r"^stopped in (\d+) ms with (\d+) events queued").group(1))
        # shutdownchatclient returns within about 100 ms; under an emulator on
        # a loaded machine, allow much more, but not the 30 s of a login.
        if took > 5000:
            raise RuntimeError(f"stop() took {took} ms")
        for i in range(QUEUED):
            alice.wait_for(rf"^event: private from 10006 bob: queued {i} 排队$", limit=10)
        alice.wait_for(r"^drained, lost 0$")
        rc = alice.finish()
        if rc != 0:
            raise RuntimeError(f"wrapper_check (alice) exited with {rc}")

        for p in (bob, wang):
            p.send("quit")
            p.wait_for(r"^drained")
            if p.finish() != 0:
                raise RuntimeError(f"{p.name} exited with an error")
        print("run_wrapper_session: ok", flush=True)
        return 0
    except RuntimeError as error:
        print(f"run_wrapper_session: FAIL: {error}", flush=True)
        return 1
    finally:
        for p in processes:
            if p is not server:
                p.kill()
        server.proc.terminate()
        try:
            server.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    sys.exit(main())
