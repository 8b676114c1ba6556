#!/usr/bin/env python3
"""Checks the Wireshark dissector (tools/wireshark/natter.lua) with tshark on a
recorded capture.

For every natter frame of the capture:
  * the dissector's summary equals the recorded line (--expected, login keys
    hidden), in order;
  * the summaries of each TCP stream and direction equal natter-inspect's
    lines for the same payload bytes, with login keys hidden (the default of
    both tools) and shown (natter.show_keys, natter-inspect --show-keys);
  * the dissector's fields (type names, sequence digits, subject ids, user
    records) agree with the recorded lines;
  * with keys hidden, no natter field, tree item or summary of any frame holds
    a login key of the capture (the keys are read with natter.show_keys on);
  * with --text-filter, a display filter on natter.text finds the texts given
    by --text-filter-expect (a check that suits the capture's content).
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
import xml.etree.ElementTree as ET

SEP = "\x1f"
failures = []


def check(cond, message):
    if not cond:
        failures.append(message)
    return cond


def tshark(args, ns, lua=True, env=None, show_keys=False):
    cmd = [ns.tshark, "-n", "-r", ns.capture]
    if lua:
        cmd += ["-X", "lua_script:" + ns.dissector, "-o", f"natter.tcp_port:{ns.port}"]
        if show_keys:
            cmd += ["-o", "natter.show_keys:TRUE"]
    cmd += args
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    return proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


def fields(ns, names, env, display_filter="natter", show_keys=False):
    args = ["-Y", display_filter, "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + SEP]
    for name in names:
        args += ["-e", name]
    out, err = tshark(args, ns, env=env, show_keys=show_keys)
    rows = []
    for line in out.splitlines():
        cols = line.split("\t")
        cols += [""] * (len(names) - len(cols))
        rows.append([c.split(SEP) if c else [] for c in cols])
    return rows, err


LOGIN_FILTER = "natter.type == 6001 || natter.type == 6020"  # C2S_LOGIN, C2S_RELOGIN


def key_forms(key):
    """The ways a 32-bit login key can be written: the key and its 16-bit
    halves in decimal (signed and unsigned; values under 100 are too common
    to look for) and its little-endian bytes in hex."""
    def signed(v, bits):
        return v - (1 << bits) if v >= 1 << (bits - 1) else v
    lo, hi = key & 0xFFFF, key >> 16
    forms = {str(v) for v in (key, signed(key, 32), lo, signed(lo, 16), hi, signed(hi, 16)) if abs(v) >= 100}
    raw = key.to_bytes(4, "little")
    if key:
        forms |= {raw.hex(), ":".join(f"{b:02x}" for b in raw)}
    return forms


def contains_form(text, form):
    if re.fullmatch(r"-?\d+", form):
        return re.search(r"(?<![0-9])" + re.escape(form) + r"(?![0-9])", text) is not None
    return form in text


def natter_texts(pdml):
    """Every label and value of the natter trees of a PDML dissection."""
    texts = []
    for _, packet in ET.iterparse(pdml):
        if packet.tag != "packet":
            continue
        for proto in packet.iter("proto"):
            if proto.get("name") != "natter":
                continue
            for element in proto.iter():
                texts += [element.get(a) for a in ("showname", "show") if element.get(a)]
        packet.clear()
    return texts


def check_keys_hidden(ns, env, expected):
    """Reads the capture's login keys with natter.show_keys on, then looks for
    them in everything the dissector shows with it off."""
    logins = sum(1 for l in expected if re.match(r"client #\S+ C2S_(RE)?LOGIN ", l))
    rows, _ = fields(ns, ["natter.arg1", "natter.arg2", "natter.login_key"], env, LOGIN_FILTER, show_keys=True)
    keys = set()
    for arg1, arg2, body_keys in rows:
        if arg1 and arg2:
            keys.add((int(arg1[0]) & 0xFFFF) | ((int(arg2[0]) & 0xFFFF) << 16))
        keys |= {int(k) for k in body_keys}
    check(len(rows) == logins, f"{len(rows)} login frames with natter.show_keys, {logins} in the expected lines")
    forms = set().union(*(key_forms(k) for k in keys)) if keys else set()
    check(logins == 0 or forms, "natter.show_keys: no login key to look for in the login frames")

    # Hidden: no key field in the login frames...
    rows, _ = fields(ns, ["natter.arg1", "natter.arg2", "natter.login_key", "natter.meaning"], env, LOGIN_FILTER)
    check(len(rows) == logins, f"{len(rows)} login frames with keys hidden, {logins} expected")
    check(all(not r[0] and not r[1] and not r[2] for r in rows),
          "natter.arg1, natter.arg2 or natter.login_key present in a login frame with keys hidden")
    check(all("loginKey=<hidden>" in r[3] for r in rows), "a login frame's meaning is not loginKey=<hidden>")
    # ... and no key anywhere in any frame's natter tree.
    out, _ = tshark(["-T", "pdml"], ns, env=env)
    with tempfile.TemporaryFile() as pdml:
        pdml.write(out.encode("utf-8"))
        pdml.seek(0)
        texts = natter_texts(pdml)
    check(len(texts) > 0, "no natter tree in the PDML dissection")
    leaks = [(form, t) for t in texts for form in sorted(forms) if contains_form(t, form)]
    check(not leaks, "login keys shown with natter.show_keys off:\n" +
          "\n".join(f"  {form} in: {t}" for form, t in leaks[:10]))
    return len(keys)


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
    ap.add_argument("--text-filter", help="check the display filter natter.text contains TEXT")
    ap.add_argument("--text-filter-expect", action="append", default=[], metavar="TEXT",
                    help="a text the --text-filter finds, in frame order (repeat for each match)")
    ns = ap.parse_args()
    if ns.text_filter_expect and not ns.text_filter:
        ap.error("--text-filter-expect needs --text-filter")
    if ns.text_filter and not ns.text_filter_expect:
        ap.error("--text-filter needs at least one --text-filter-expect")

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
    def summaries_of(show_keys):
        rows, _ = fields(ns, ["tcp.stream", "tcp.srcport", "natter.summary"], env, show_keys=show_keys)
        return [(r[0][0], r[1][0], s) for r in rows for s in r[2]]
    summaries = summaries_of(False)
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

    # 3. natter-inspect on the same bytes, per TCP stream and direction, with
    # login keys hidden and shown.
    out, _ = tshark(["-Y", "tcp.len > 0", "-T", "fields", "-e", "tcp.stream", "-e", "tcp.srcport", "-e",
                     "tcp.payload"], ns, lua=False, env=env)
    streams = collections.OrderedDict()
    for line in out.splitlines():
        stream, port, payload = line.split("\t")
        streams.setdefault((stream, port), bytearray()).extend(bytes.fromhex(payload.replace(":", "")))
    check(len(streams) >= 2, "the capture should hold both directions")
    with_keys = summaries_of(True)
    for show_keys, dissection in ((False, summaries), (True, with_keys)):
        mode = "keys shown" if show_keys else "keys hidden"
        for (stream, port), data in streams.items():
            side = "server" if int(port) == ns.port else "client"
            argv = [ns.inspect, "--no-offsets", "--from", side] + (["--show-keys"] if show_keys else [])
            proc = subprocess.run(argv, input=bytes(data), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            check(proc.returncode == 0, f"natter-inspect failed: {proc.stderr.decode()}")
            inspected = proc.stdout.decode("utf-8").splitlines()
            dissected = [s for st, p, s in dissection if st == stream and p == port]
            check(inspected == dissected,
                  f"stream {stream} from port {port}, {mode}: natter-inspect and the dissector differ:\n" +
                  "\n".join(f"  inspect   {a}\n  dissector {b}" for a, b in zip(inspected, dissected)
                            if a != b)[:3000] +
                  f"\n  ({len(inspected)} and {len(dissected)} lines)")
    # Showing keys changes the login lines only, and only where the key was.
    check(len(with_keys) == len(summaries), "natter.show_keys changes the number of summaries")
    for (_, _, hidden), (_, _, shown) in zip(summaries, with_keys):
        if re.match(r"client #\S+ C2S_(RE)?LOGIN ", hidden):
            pattern = re.escape(hidden).replace(re.escape("<hidden>"), r"\S+")
            check("<hidden>" not in shown and re.fullmatch(pattern, shown) is not None,
                  f"with natter.show_keys: {shown}\n  without: {hidden}")
        else:
            check(shown == hidden, f"natter.show_keys changes a frame without a key: {hidden}")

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
    if ns.text_filter:
        rows, _ = fields(ns, ["natter.text"], env,
                         display_filter='natter.text contains "' + ns.text_filter.replace('"', '\\"') + '"')
        found = [v for r in rows for v in r[0]]
        check(found == ns.text_filter_expect,
              f'natter.text filter for "{ns.text_filter}": found {found}, expected {ns.text_filter_expect}')

    # 5. Login keys stay hidden unless asked for.
    keys = check_keys_hidden(ns, env, expected)

    if failures:
        for f in failures:
            print("FAIL:", f)
        sys.exit(1)
    print(f"dissector_test: ok: {len(got)} summaries ({len(frames)} frames) on port {ns.port}, "
          f"{len(streams)} stream directions, {keys} login keys hidden")


if __name__ == "__main__":
    main()
