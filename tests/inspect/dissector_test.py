#!/usr/bin/env python3
"""Checks the Wireshark dissector (tools/wireshark/natter.lua) with tshark on a
recorded capture.

For every natter frame of the capture:
  * the dissector's summary equals the recorded line (--expected), in order;
  * the summaries of each TCP stream and direction equal natter-inspect's
    lines for the same payload bytes;
  * the dissector's fields (type names, sequence digits, subject ids, user
    records) agree with the recorded lines.
tshark exits 0 even when a Lua script fails to load or throws, so the run is
judged by what it prints, never by its exit status.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

SEP = "\x1f"
failures = []


def check(cond, message):
    if not cond:
        failures.append(message)
    return cond


def tshark(args, ns, lua=True, env=None):
    cmd = [ns.tshark, "-n", "-r", ns.capture]
    if lua:
        cmd += ["-X", "lua_script:" + ns.dissector, "-o", f"natter.tcp_port:{ns.port}"]
    cmd += args
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def fields(ns, names, env, display_filter="natter"):
    args = ["-Y", display_filter, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + SEP]
    for name in names:
        args += ["-e", name]
    out, err = tshark(args, ns, env=env)
    rows = []
    for line in out.splitlines():
        cols = line.split("\t")
        cols += [""] * (len(names) - len(cols))
        rows.append([c.split(SEP) if c else [] for c in cols])
    return rows, err


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tshark", default="tshark")
    ap.add_argument("--inspect", required=True, help="the natter-inspect program")
    ap.add_argument("--dissector", required=True)
    ap.add_argument("--capture", required=True)
    ap.add_argument("--expected", required=True, help="the summaries recorded with the capture")
    ap.add_argument("--write-expected", action="store_true",
                    help="write the dissector's summaries to --expected first (for a capture recorded "
                         "elsewhere, e.g. from the demo); the other checks still run")
    ns = ap.parse_args()

    try:
        subprocess.run([ns.tshark, "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    except (OSError, subprocess.CalledProcessError):
        sys.exit(f"dissector_test: FAIL: cannot run '{ns.tshark}'; scripts/setup.sh installs tshark")

    # A fresh configuration: no personal preference may change the decoding.
    confdir = tempfile.mkdtemp(prefix="natter-tshark-")
    env = dict(os.environ, WIRESHARK_CONFIG_DIR=confdir, HOME=confdir)

    # The server's port: where the first SYN goes.
    ns.port = 0
    out, _ = tshark(["-Y", "tcp.flags.syn == 1 && tcp.flags.ack == 0", "-T", "fields", "-e", "tcp.dstport"], ns,
                    lua=False, env=env)
    ports = out.split()
    if not ports:
        sys.exit("dissector_test: FAIL: no TCP connection in " + ns.capture)
    ns.port = int(ports[0])


    # 1. The script loads and nothing throws.
    verbose, err = tshark(["-V"], ns, env=env)
    check("Lua:" not in err and "Lua Error" not in err, "the dissector did not load:\n" + err)
    check("Lua Error" not in verbose, "the dissector threw: " +
          "\n".join(l for l in verbose.splitlines() if "Lua Error" in l)[:2000])
    check("Malformed" not in verbose, "malformed packets in the dissection")

    # 2. Every summary, in order, as recorded.
    rows, err = fields(ns, ["tcp.stream", "tcp.srcport", "natter.summary"], env)
    summaries = [(r[0][0], r[1][0], s) for r in rows for s in r[2]]
    got = [s for _, _, s in summaries]
    if ns.write_expected:
        with open(ns.expected, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in got))
    with open(ns.expected, encoding="utf-8") as f:
        expected = f.read().splitlines()
    check(len(got) > 0, "no natter frame dissected")
    if got != expected:
        for i in range(max(len(got), len(expected))):
            g = got[i] if i < len(got) else "<none>"
            e = expected[i] if i < len(expected) else "<none>"
            if g != e:
                check(False, f"summary {i + 1}:\n  got      {g}\n  expected {e}")
                break
        check(len(got) == len(expected), f"{len(got)} summaries, {len(expected)} expected")

    # 3. natter-inspect on the same bytes, per TCP stream and direction.
    out, _ = tshark(["-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.stream", "-e", "tcp.srcport", "-e",
                     "tcp.payload"], ns, lua=False, env=env)
    streams = collections.OrderedDict()
    for line in out.splitlines():
        stream, port, payload = line.split("\t")
        streams.setdefault((stream, port), bytearray()).extend(bytes.fromhex(payload.replace(":", "")))
    check(len(streams) >= 2, "the capture should hold both directions")
    for (stream, port), data in streams.items():
        side = "server" if int(port) == ns.port else "client"
        proc = subprocess.run([ns.inspect, "--no-offsets", "--from", side], input=bytes(data),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        check(proc.returncode == 0, f"natter-inspect failed: {proc.stderr.decode()}")
        inspected = proc.stdout.decode("utf-8").splitlines()
        dissected = [s for st, p, s in summaries if st == stream and p == port]
        check(inspected == dissected,
              f"stream {stream} from port {port}: natter-inspect and the dissector differ:\n" +
              "\n".join(f"  inspect   {a}\n  dissector {b}" for a, b in zip(inspected, dissected) if a != b)[:3000] +
              f"\n  ({len(inspected)} and {len(dissected)} lines)")

    # 4. The fields behind the summaries.
    frames = [l for l in expected if l.startswith(("client ", "server "))]
    rows, _ = fields(ns, ["natter.type_name", "natter.seq", "natter.subject_id", "natter.user.id",
                          "natter.user.name", "natter.garbage"], env)
    col = lambda i: [v for r in rows for v in r[i]]
    check(col(0) == [l.split()[2 if l.startswith("client") else 1] for l in frames], "natter.type_name differs")
    check(col(1) == [l.split()[1][1:] for l in frames if l.startswith("client")], "natter.seq differs")
    check(col(2) == [re.search(r" subjectId=(-?\d+)", l).group(1) for l in frames], "natter.subject_id differs")
    users = [m for l in frames for m in re.findall(r'user=\{id=(-?\d+) .*? name="([^"]*)"', l)]
    check(col(3) == [u[0] for u in users], "natter.user.id differs")
    check(col(4) == [u[1] for u in users], "natter.user.name differs")
    check(len(col(5)) == sum(1 for l in expected if l.startswith("garbage ")), "natter.garbage count differs")
    # Filters work on decoded values.
    rows, _ = fields(ns, ["natter.text"], env, display_filter='natter.text contains "晚上"')
    check([v for r in rows for v in r[0]] == ["晚上好", "大家晚上好"], 'natter.text filter for "晚上"')

    if failures:
        for f in failures:
            print("FAIL:", f)
        sys.exit(1)
    print(f"dissector_test: ok: {len(got)} summaries ({len(frames)} frames) on port {ns.port}, "
          f"{len(streams)} stream directions")


if __name__ == "__main__":
    main()
