#!/usr/bin/env python3
"""Every natter_* metric the alert rules name is one a running natter-server
exports.

    metrics_named_test.py NATTER_SERVER RULES_FILE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

import yaml


def main():
    binary, rules_path = sys.argv[1], sys.argv[2]
    with open(rules_path, encoding="utf-8") as f:
        rules = yaml.safe_load(f)
    named = set()
    for group in rules["groups"]:
        for rule in group["rules"]:
            named.update(re.findall(r"\bnatter_[a-z_]+", rule["expr"]))
    workdir = tempfile.mkdtemp(prefix="natter-alerts-")
    log = open(os.path.join(workdir, "server.log"), "w+")
    server = subprocess.Popen([binary, "--db", os.path.join(workdir, "n.db"), "--listen", "127.0.0.1:0",
                               "--metrics", "127.0.0.1:0"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=log)
    try:
        url = None
        deadline = time.monotonic() + 60
        while url is None and time.monotonic() < deadline and server.poll() is None:
            log.seek(0)
            m = re.search(r"metrics on (http://\S+/metrics)", log.read())
            if m:
                url = m.group(1)
            else:
                time.sleep(0.05)
        if url is None:
            print("natter-server did not serve its metrics")
            return 1
        exported = set(re.findall(r"^(natter_[a-z_]+)", urllib.request.urlopen(url, timeout=30).read().decode(),
                                  re.M))
    finally:
        server.stdin.close()
        server.terminate()
        server.wait(timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)
    missing = sorted(named - exported)
    print("named by the rules:", ", ".join(sorted(named)))
    if missing:
        print("FAIL: not exported:", ", ".join(missing))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
