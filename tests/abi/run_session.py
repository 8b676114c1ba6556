#!/usr/bin/env python3
"""Runs one session of the C test hosts against the reference server.

Starts natter-server on a free loopback port with a fresh database (the sample
roster), then the host as "alice". alice stops at named steps ("STEP name" on
her standard output) and goes on when told ("GO name" on her standard input):

  ready            bob is started (a second host process), then alice goes on
  reconnect        the server is told to order alice to reconnect
  reconnect-again  the same, and alice goes on only once the server has seen
                   her connection close, so that she stops the plug-in while
                   its worker waits to reconnect

Passes when both hosts exit with status 0 and report "RESULT ok". The hosts
run through --emulator when given (qemu-i386-static, wine64).

With --stall, only one host runs, in the role "stall", and the server is
stopped (SIGSTOP) at "stop-server" and "stop-server-again" and let go on
(SIGCONT) at "resume-server" and "resume-server-again": a server that stops
reading while the host keeps sending.
"""

import argparse
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

ALICE_ID = 10005
DEADLINE_S = 300


class Lines:
    """Reads a pipe line by line on a thread, echoing each line with a prefix."""

    def __init__(self, pipe, prefix):
        self.queue = queue.Queue()
        self.all = []
        self.thread = threading.Thread(target=self._run, args=(pipe, prefix), daemon=True)
        self.thread.start()

    def _run(self, pipe, prefix):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.all.append(line)
            print(f"{prefix}{line}", flush=True)
            self.queue.put(line)
        self.queue.put(None)

    def next(self, timeout):
        try:
            return self.queue.get(timeout=max(timeout, 0.01))
        except queue.Empty:
            return ""


class Session:
    def __init__(self, args):
        self.args = args
        self.processes = []
        self.deadline = time.monotonic() + DEADLINE_S

    def left(self):
        return self.deadline - time.monotonic()

    def start(self, command, name, stdin=True):
        print(f"run_session: starting {name}: {' '.join(command)}", flush=True)
        process = subprocess.Popen(
            command,
            stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if name != "server" else subprocess.PIPE,
        )
        self.processes.append(process)
        return process

    def host_command(self, library, role, extra):
        emulator = [self.args.emulator] if self.args.emulator else []
        return emulator + [self.args.host, library, "--server", f"127.0.0.1:{self.port}", "--role", role] + extra

    # ---- server ----------------------------------------------------------

    def start_server(self):
        db = os.path.join(self.args.work_dir, "natter.db")
        self.server = self.start(
            [self.args.server, "--db", db, "--listen", "127.0.0.1:0", "--sample-roster"], "server")
        self.server_log = Lines(self.server.stderr, "server| ")
        self.admin = Lines(self.server.stdout, "admin| ")
        while True:
            line = self.server_log.next(self.left())
            if line is None:
                raise RuntimeError("the server ended before it listened")
            match = re.search(r"listening on [0-9.]+:(\d+)", line)
            if match:
                self.port = int(match.group(1))
                return
            if self.left() <= 0:
                raise RuntimeError("the server did not report its port")

    def admin_command(self, command):
        """Sends an admin command and returns the lines of its answer."""
        self.server.stdin.write((command + "\n").encode())
        self.server.stdin.flush()
        first = self.admin.next(min(self.left(), 10))
        if first is None or first == "":
            raise RuntimeError(f"no answer to the admin command '{command}'")
        lines = [first]
        match = re.match(r"(\d+) users online", first)
        for _ in range(int(match.group(1)) if match else 0):
            lines.append(self.admin.next(10) or "")
        return lines

    def order_reconnect(self, wait_offline):
        answer = self.admin_command(f"reconnect {ALICE_ID}")
        if answer[0] != "sent to 1 users":
            raise RuntimeError(f"the server did not order alice to reconnect: {answer}")
        if not wait_offline:
            return
        # The worker closes the connection when it gets the order, and then
        # waits before it reconnects: the server sees alice go.
        limit = time.monotonic() + 30
        while time.monotonic() < limit:
            who = self.admin_command("who")
            if not any(re.match(rf"\s+{ALICE_ID}\b", line) for line in who[1:]):
                return
            time.sleep(0.05)
        raise RuntimeError("alice's connection did not close after the reconnection order")

    # ---- the session -----------------------------------------------------

    def run_stall(self):
        self.start_server()
        host = self.start(self.host_command(self.args.library, "stall", []), "stall")
        out = Lines(host.stdout, "stall| ")
        steps = {
            "stop-server": signal.SIGSTOP,
            "stop-server-again": signal.SIGSTOP,
            "resume-server": signal.SIGCONT,
            "resume-server-again": signal.SIGCONT,
        }
        while True:
            line = out.next(self.left())
            if line is None:
                break
            if self.left() <= 0:
                raise RuntimeError("the stall session did not end in time")
            match = re.fullmatch(r"STEP (\S+)", line)
            if not match:
                continue
            step = match.group(1)
            if step not in steps:
                raise RuntimeError(f"the host asked for an unknown step '{step}'")
            os.kill(self.server.pid, steps[step])
            host.stdin.write(f"GO {step}\n".encode())
            host.stdin.flush()
        try:
            status = host.wait(timeout=max(self.left(), 1))
        except subprocess.TimeoutExpired:
            return ["the stall host did not end in time"]
        out.thread.join(timeout=5)
        if status != 0:
            return [f"the stall host exited with status {status}"]
        if not any(line.endswith("RESULT ok") for line in out.all):
            return ["the stall host did not report RESULT ok"]
        return []

    def run(self):
        if self.args.stall:
            return self.run_stall()
        self.start_server()
        alice = self.start(
            self.host_command(self.args.library, "alice", ["--reconnect", "--host-threads"]), "alice")
        alice_out = Lines(alice.stdout, "alice| ")
        bob = None
        bob_out = None
        while True:
            line = alice_out.next(self.left())
            if line is None:
                break
            if self.left() <= 0:
                raise RuntimeError("the session did not end in time")
            match = re.fullmatch(r"STEP (\S+)", line)
            if not match:
                continue
            step = match.group(1)
            if step == "ready":
                bob = self.start(
                    self.host_command(self.args.peer_library, "bob", ["--reconnect"]), "bob", stdin=False)
                bob_out = Lines(bob.stdout, "bob  | ")
            elif step == "reconnect":
                self.order_reconnect(wait_offline=False)
            elif step == "reconnect-again":
                self.order_reconnect(wait_offline=True)
            else:
                raise RuntimeError(f"alice asked for an unknown step '{step}'")
            alice.stdin.write(f"GO {step}\n".encode())
            alice.stdin.flush()

        results = []
        for name, process, out in (("alice", alice, alice_out), ("bob", bob, bob_out)):
            if process is None:
                results.append(f"{name} never started")
                continue
            try:
                status = process.wait(timeout=max(self.left(), 1))
            except subprocess.TimeoutExpired:
                results.append(f"{name} did not end in time")
                continue
            out.thread.join(timeout=5)
            if status != 0:
                results.append(f"{name} exited with status {status}")
            elif not any(line.endswith("RESULT ok") for line in out.all):
                results.append(f"{name} did not report RESULT ok")
        return results

    def stop(self):
        server = getattr(self, "server", None)
        if server is not None and server.poll() is None:
            try:
                os.kill(server.pid, signal.SIGCONT)
                server.stdin.write(b"quit\n")
                server.stdin.flush()
                server.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                pass
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="natter-server binary")
    parser.add_argument("--host", required=True, help="c_host or win_host.exe")
    parser.add_argument("--library", required=True, help="plug-in loaded by alice")
    parser.add_argument("--peer-library", required=True, help="plug-in loaded by bob")
    parser.add_argument("--work-dir", required=True, help="directory for the database")
    parser.add_argument("--emulator", default="", help="runs the hosts (qemu-i386-static, wine64)")
    parser.add_argument("--stall", action="store_true", help="one host against a server that stops reading")
    args = parser.parse_args()

    shutil.rmtree(args.work_dir, ignore_errors=True)
    os.makedirs(args.work_dir)
    session = Session(args)
    try:
        failures = session.run()
    except RuntimeError as error:
        failures = [str(error)]
    finally:
        session.stop()
    if failures:
        for failure in failures:
            print(f"run_session: FAIL: {failure}", flush=True)
        return 1
    print("run_session: OK: " + ("the stall session passed" if args.stall else "alice and bob completed the session"),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
