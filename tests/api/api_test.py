#!/usr/bin/env python3
"""natter-server's HTTP API through a real HTTP client (http.client), every
answer checked against docs/api.yaml's schemas (python3-jsonschema).

    api_test.py NATTER_SERVER NATTER_TEST_PLAYER API_YAML [--postgresql] [--admin NATTER_ADMIN]

Starts its own natter-server on loopback with a fresh database (SQLite in a
temporary folder; with --postgresql the database NATTER_PG_URL names, which
natter_pg_cluster with-db provides), runs the tables of cases, with a player
logged in (natter_test_player) to see what reaches him, and natter-admin's
commands and exit codes over the same server, and stops it. Exits 0 when
every case held.
"""
import http.client
import json
import os
import queue
import threading
import re
import signal
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

import jsonschema
import yaml

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what)


class Spec:
    """docs/api.yaml's paths and schemas, OpenAPI's nullable made JSON Schema."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = self._nullable(yaml.safe_load(f))
        self.resolver = jsonschema.RefResolver("", self.doc)
        self.routes = []
        for template, methods in self.doc["paths"].items():
            pattern = "^" + re.sub(r"\{[^}]+\}", "[^/]+", template) + "$"
            for method in methods:
                self.routes.append((re.compile(pattern), method.upper(), template))
        self.answered = set()  # (method, template) seen with a 2xx answer

    def _nullable(self, node):
        if isinstance(node, dict):
            node = {k: self._nullable(v) for k, v in node.items()}
            if node.pop("nullable", False) and "type" in node:
                node["type"] = [node["type"], "null"]
            return node
        if isinstance(node, list):
            return [self._nullable(v) for v in node]
        return node

    def validate(self, method, path, status, body):
        path = path.split("?")[0]
        for pattern, m, template in self.routes:
            if m == method and pattern.match(path):
                break
        else:
            # Not a documented route: the answer must still be an Error.
            template = None
        if template is None:
            schema = {"$ref": "#/components/schemas/Error"}
        else:
            responses = self.doc["paths"][template][method.lower()]["responses"]
            answer = responses.get(str(status), responses.get("default"))
            check(answer is not None, f"{method} {path}: status {status} is not documented")
            if answer is None:
                return
            if "$ref" in answer:
                answer = self.resolver.resolve(answer["$ref"])[1]
            schema = answer["content"]["application/json"]["schema"]
            if 200 <= status < 300:
                self.answered.add((method, template))
        try:
            jsonschema.validate(body, schema, resolver=self.resolver)
        except jsonschema.ValidationError as e:
            check(False, f"{method} {path} -> {status}: answer does not fit docs/api.yaml: {e.message}")


class Api:
    def __init__(self, port, spec):
        self.port = port
        self.spec = spec

    def call(self, method, path, token=None, body=None, headers=None, raw=None, source=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                          source_address=(source, 0) if source else None)
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = "Bearer " + token
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        if data is not None:
            h.setdefault("Content-Type", "application/json")
        conn.request(method, path, body=data, headers=h)
        res = conn.getresponse()
        text = res.read()
        conn.close()
        check(res.getheader("Content-Type", "").startswith("application/json"),
              f"{method} {path}: answer is not JSON ({res.getheader('Content-Type')})")
        try:
            answer = json.loads(text)
        except ValueError:
            check(False, f"{method} {path}: answer {text[:100]!r} does not parse")
            answer = None
        self.spec.validate(method, path, res.status, answer)
        return res.status, answer


class Player:
    """natter_test_player: a player logged in, and the frames he receives."""

    def __init__(self, binary, port, user, key):
        self.process = subprocess.Popen([binary, str(port), str(user), str(key)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def wait_for(self, prefix, timeout=20):
        """Whether a line starting with prefix comes within timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                return False
            if line is None:
                return False
            if line.startswith(prefix):
                return True
        return False

    def send(self, type_, subject, arg1=0, arg2=0, arg3=0):
        """A frame without a body, as the player's client would send it."""
        self.process.stdin.write(f"send {type_} {subject} {arg1} {arg2} {arg3}\n")
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def start_server(binary, workdir, db, extra=(), api="127.0.0.1:0"):
    tokens = os.path.join(workdir, "tokens")
    secrets = {}
    with open(tokens, "w") as f:
        for name, role in (("ops", "admin"), ("backend", "write"), ("mod", "moderate"), ("viewer", "read"),
                           ("old", "admin")):
            out = subprocess.run([binary, "new-token", name, role], check=True, capture_output=True,
                                 text=True).stdout
            secrets[name] = re.search(r"^token: (\S+)$", out, re.M).group(1)
            line = re.search(r"^line for the token file: (.+)$", out, re.M).group(1)
            if name == "old":
                line += " until=2001-01-01T00:00:00Z"
            f.write(line + "\n")
    help_text = subprocess.run([binary, "--help"], capture_output=True, text=True).stdout
    args = [binary, "--db", db, "--listen", "127.0.0.1:0", "--api", api, "--api-tokens", tokens,
            "--api-header-timeout", "2"]
    if "--sample-roster" in help_text:
        args += ["--sample-roster", "true"]
    args += list(extra)
    log = open(os.path.join(workdir, "server.log"), "w+")
    server = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=log, cwd=workdir)
    deadline = time.monotonic() + 60
    port = game = None
    while port is None and time.monotonic() < deadline and server.poll() is None:
        log.seek(0)
        text = log.read()
        m = re.search(r"api: listening on https?://127\.0\.0\.1:(\d+)", text)
        g = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
        if m and g:
            port, game = int(m.group(1)), int(g.group(1))
        else:
            time.sleep(0.05)
    if port is None:
        log.seek(0)
        sys.exit("natter-server did not start its API:\n" + log.read())
    return server, port, game, secrets, log


def main():
    binary, player_binary, yaml_path = sys.argv[1], sys.argv[2], sys.argv[3]
    postgresql = "--postgresql" in sys.argv[4:]
    admin = sys.argv[sys.argv.index("--admin") + 1] if "--admin" in sys.argv else None
    spec = Spec(yaml_path)
    workdir = tempfile.mkdtemp(prefix="natter-api-")
    db = os.environ["NATTER_PG_URL"] if postgresql else os.path.join(workdir, "natter.db")
    server, port, game, tok, log = start_server(binary, workdir, db)
    api = Api(port, spec)
    try:
        run_cases(api, tok)
        lifecycle(api, tok, postgresql, workdir)
        imports(api, tok)
        live(api, tok, player_binary, game)
        profiles_and_invitations(api, tok, player_binary, game)
        if admin:
            admin_cli(admin, port, tok, workdir)
        reload_tokens(api, tok, binary, workdir, server, log)
        budgets(api, tok, port)
        throttle(api, tok)
    finally:
        server.stdin.close()
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        if FAILURES:
            log.seek(0)
            print("---- server log ----\n" + log.read()[-4000:])
        shutil.rmtree(workdir, ignore_errors=True)
    if not postgresql:
        tls(binary, workdir)
    missing = set((m, t) for _, m, t in spec.routes) - spec.answered
    check(not missing, f"documented but never answered 2xx: {sorted(missing)}")
    print(f"{'FAILED' if FAILURES else 'ok'}: {len(FAILURES)} failures")
    return 1 if FAILURES else 0


def run_cases(api, tok):
    ops, backend, mod, viewer, old = (tok[n] for n in ("ops", "backend", "mod", "viewer", "old"))
    # (token, method, path, body, status, error code or a check of the answer)
    cases = [
        (None, "GET", "/healthz", None, 200, lambda a: a["status"] == "ok"),
        (None, "GET", "/readyz", None, 200, lambda a: a["status"] == "ready"),
        (viewer, "GET", "/v1/whoami", None, 200, lambda a: a == {"name": "viewer", "role": "read"}),
        (viewer, "GET", "/v1/users/10001", None, 200, lambda a: a["id"] == 10001 and a["online"] is False),
        (viewer, "GET", "/v1/users/10001/relations", None, 200, lambda a: len(a["relations"]) >= 1),
        (viewer, "GET", "/v1/users/10001/groups", None, 200, lambda a: isinstance(a["groups"], list)),
        (viewer, "GET", "/v1/users/10001/kept-texts?limit=5", None, 200, lambda a: a["count"] >= 0),
        (viewer, "GET", "/v1/sessions", None, 200, lambda a: a["count"] == len(a["sessions"])),
        (mod, "POST", "/v1/say", {"text": "服务器维护"}, 200, lambda a: a["reached"] >= 0),
        (backend, "POST", "/v1/friendships", {"user": 10003, "friend": 10004}, 200, lambda a: a["kind"] == 1),
        (viewer, "GET", "/v1/groups/20001", None, 200, lambda a: a["id"] == 20001 and "members" in a),
        # Tokens and roles.
        (None, "GET", "/v1/users/10001", None, 401, "unauthorized"),
        ("nt_wrong", "GET", "/v1/users/10001", None, 401, "bad_token"),
        (old, "GET", "/v1/users/10001", None, 401, "token_expired"),
        (viewer, "POST", "/v1/say", {"text": "x"}, 403, "forbidden"),
        (mod, "POST", "/v1/friendships", {"user": 10003, "friend": 10004}, 403, "forbidden"),
        # Paths, methods and ids.
        (viewer, "GET", "/v1/nothing", None, 404, "not_found"),
        (viewer, "DELETE", "/v1/sessions", None, 405, "method_not_allowed"),
        (viewer, "GET", "/v1/users/0", None, 400, "invalid_id"),
        (viewer, "GET", "/v1/users/2147483648", None, 400, "invalid_id"),
        (viewer, "GET", "/v1/users/abc", None, 400, "invalid_id"),
        (viewer, "GET", "/v1/users/-5", None, 400, "invalid_id"),
        (viewer, "GET", "/v1/users/99999", None, 404, "not_found"),
        (viewer, "GET", "/v1/groups/99999", None, 404, "not_found"),
        (viewer, "GET", "/v1/users/10001/kept-texts?limit=0", None, 400, "invalid_value"),
        # Bodies.
        (mod, "POST", "/v1/say", b'{"text": "x",', 400, "invalid_json"),
        (mod, "POST", "/v1/say", b'["x"]', 400, "invalid_json"),
        (mod, "POST", "/v1/say", {"text": "x", "colour": "red"}, 400, "unknown_field"),
        (mod, "POST", "/v1/say", {}, 400, "missing_field"),
        (mod, "POST", "/v1/say", {"text": 5}, 400, "invalid_value"),
        (mod, "POST", "/v1/say", {"text": ""}, 400, "invalid_value"),
        (mod, "POST", "/v1/say", {"text": "😀"}, 400, "not_gbk"),
        (mod, "POST", "/v1/say", {"text": "长" * 600}, 400, "too_long"),
        (mod, "POST", "/v1/say", b"\xff\xfe", 400, "invalid_json"),
        (mod, "POST", "/v1/users/10001/kick", {"reason": "spam"}, 409, "user_offline"),
        (mod, "POST", "/v1/users/99999/kick", {}, 404, "not_found"),
        (backend, "POST", "/v1/friendships", {"user": 10003}, 400, "missing_field"),
        (backend, "POST", "/v1/friendships", {"user": 10003, "friend": 10003}, 400, "invalid_value"),
        (backend, "POST", "/v1/friendships", {"user": 10003, "friend": 4294967296}, 400, "invalid_id"),
        (backend, "POST", "/v1/friendships", {"user": 10003, "friend": 1.5}, 400, "invalid_id"),
        (backend, "POST", "/v1/friendships", {"user": 10003, "friend": "10004"}, 400, "invalid_id"),
        (backend, "POST", "/v1/friendships", {"user": 10003, "friend": 99999}, 404, "user_not_found"),
    ]
    before = api.call("GET", "/v1/users/10003/relations", viewer)[1]
    for token, method, path, body, status, expect in cases:
        raw = body if isinstance(body, bytes) else None
        got, answer = api.call(method, path, token, None if raw is not None else body, raw=raw)
        what = f"{method} {path} {str(body)[:40]}"
        check(got == status, f"{what}: status {got}, wanted {status}: {answer}")
        if callable(expect):
            check(got != status or expect(answer), f"{what}: unexpected answer {answer}")
        else:
            check(isinstance(answer, dict) and answer.get("error", {}).get("code") == expect,
                  f"{what}: error {answer}, wanted code {expect}")
    # The bad bodies changed nothing: 10003's list is what it was (with the
    # one friend the good case added).
    after = api.call("GET", "/v1/users/10003/relations", viewer)[1]
    check([r["user"] for r in after["relations"]] == sorted(set([r["user"] for r in before["relations"]] + [10004])),
          f"relations after the bad requests: {after}, before {before}")

    # Sizes: a body over the budget is answered 413 from its headers, before
    # it is read, and the connection closed; headers over it get 431.
    answer = raw_exchange(api.port, b"POST /v1/say HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + mod.encode() +
                          b"\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n{\"text\":\"")
    check(answer.startswith(b"HTTP/1.1 413") and b'"payload_too_large"' in answer, f"huge body: {answer!r}")
    status, answer = api.call("GET", "/v1/sessions", viewer, headers={"X-Filler": "y" * 20000})
    check(status == 431 and answer["error"]["code"] == "header_too_large", f"huge header: {status} {answer}")


def lifecycle(api, tok, postgresql, workdir):
    """Every resource from creation to erasure, and its bad inputs."""
    ops, backend, mod, viewer = (tok[n] for n in ("ops", "backend", "mod", "viewer"))
    long_name = "名" * 12  # 24 bytes in GBK
    cases = [
        (backend, "POST", "/v1/users", {"id": 50001, "name": "Kestrel", "key": 123456}, 201,
         lambda a: a["id"] == 50001 and "key" not in a and a["banned_until"] is None),
        (backend, "POST", "/v1/users", {"id": 50002, "name": "Wren", "key": "generate", "expires_in": 3600}, 201,
         lambda a: a["key"].isdigit() and a["key_expires_at"] > time.time()),
        (backend, "POST", "/v1/users", {"id": 50003, "name": "Lark", "key": "777"}, 201, None),
        (backend, "POST", "/v1/users", {"id": 50001, "name": "Other", "key": 1}, 409, "conflict"),
        (backend, "POST", "/v1/users", {"id": 50009, "name": "Kestrel", "key": 1}, 409, "conflict"),
        (backend, "POST", "/v1/users", {"id": 50009, "name": long_name, "key": 1}, 400, "too_long"),
        (backend, "POST", "/v1/users", {"id": 50009, "name": "a😀", "key": 1}, 400, "not_gbk"),
        (backend, "POST", "/v1/users", {"id": 0, "name": "x", "key": 1}, 400, "invalid_id"),
        (backend, "POST", "/v1/users", {"id": 50009, "name": "x", "key": -1}, 400, "invalid_value"),
        (backend, "POST", "/v1/users", {"id": 50009, "name": "x", "key": 1, "admin": True}, 400, "unknown_field"),
        (backend, "POST", "/v1/users", {"id": 50009, "name": "x"}, 400, "missing_field"),
        (mod, "POST", "/v1/users", {"id": 50009, "name": "x", "key": 1}, 403, "forbidden"),
        (viewer, "GET", "/v1/users?prefix=K&limit=10", None, 200,
         lambda a: [u["id"] for u in a["users"]] == [50001]),
        (viewer, "GET", "/v1/users?limit=2", None, 200, lambda a: len(a["users"]) == 2 and a["next"] is not None),
        (viewer, "GET", "/v1/users?limit=0", None, 400, "invalid_value"),
        (backend, "PATCH", "/v1/users/50003", {"name": "Skylark", "status_text": "在线"}, 200,
         lambda a: a["name"] == "Skylark" and a["status_text"] == "在线"),
        (backend, "PATCH", "/v1/users/50003", {}, 400, "missing_field"),
        (backend, "PATCH", "/v1/users/50003", {"status_text": "长" * 16}, 400, "too_long"),
        (backend, "PUT", "/v1/users/50001/key", {"key": "generate", "expires_in": 600}, 200,
         lambda a: a["key"].isdigit() and a["expires_at"] is not None),
        (backend, "PUT", "/v1/users/50001/key", {"key": 123456}, 200, lambda a: a["expires_at"] is None),
        (backend, "PUT", "/v1/users/50001/key", {"key": 1, "expires_in": 0}, 400, "invalid_value"),
        (backend, "PUT", "/v1/users/59999/key", {"key": 1}, 404, "not_found"),
        (mod, "POST", "/v1/users/50003/ban", {"duration": 7 * 86400, "reason": "spam"}, 200,
         lambda a: a["banned_until"] > time.time() and a["ban_reason"] == "spam"),
        (mod, "POST", "/v1/users/50003/ban", {"reason": "spam", "duration": 60, "until": 9999999999}, 400,
         "invalid_value"),
        (mod, "POST", "/v1/users/50003/ban", {"duration": 60}, 400, "missing_field"),
        (mod, "POST", "/v1/users/50003/ban", {"reason": "x", "until": 1000}, 400, "invalid_value"),
        (viewer, "GET", "/v1/bans", None, 200, lambda a: [b["user"] for b in a["bans"]] == [50003]),
        (mod, "DELETE", "/v1/users/50003/ban", None, 200, lambda a: a["banned_until"] is None),
        (mod, "POST", "/v1/users/50003/mute", {"reason": "flood"}, 200, lambda a: a["muted_until"] == 0),
        (viewer, "GET", "/v1/mutes", None, 200, lambda a: [m["user"] for m in a["mutes"]] == [50003]),
        (mod, "DELETE", "/v1/users/50003/mute", None, 200, lambda a: a["muted_until"] is None),
        (backend, "PUT", "/v1/users/50001/relations/50003", {"kind": 5}, 200, lambda a: a["kind"] == 5),
        (backend, "PUT", "/v1/users/50001/relations/50003", {"kind": 128}, 400, "invalid_value"),
        (backend, "PUT", "/v1/users/50001/relations/59999", {"kind": 5}, 404, "not_found"),
        (viewer, "GET", "/v1/users/50001/relations", None, 200,
         lambda a: [(r["user"], r["kind"]) for r in a["relations"]] == [(50003, 5)]),
        (backend, "DELETE", "/v1/users/50001/relations/50003", None, 200, lambda a: a["kind"] is None),
        (backend, "POST", "/v1/groups", {"id": 20010, "name": "Hawks", "text": "we fly", "owner": 50001}, 201,
         lambda a: a["members"] == [50001]),
        (backend, "POST", "/v1/groups", {"id": 20010, "name": "Again", "owner": 50001}, 409, "conflict"),
        (backend, "POST", "/v1/groups", {"id": 20011, "name": "Nobody's", "owner": 59999}, 404, "not_found"),
        (backend, "PUT", "/v1/groups/20010/members/50002", None, 200, lambda a: a["members"] == [50001, 50002]),
        (backend, "PUT", "/v1/groups/20010/members/50002", None, 409, "conflict"),
        (backend, "PATCH", "/v1/groups/20010", {"name": "Falcons", "text": "higher", "owner": 50002}, 200,
         lambda a: (a["name"], a["text"], a["owner"]) == ("Falcons", "higher", 50002)),
        (viewer, "GET", "/v1/groups?limit=1", None, 200, lambda a: len(a["groups"]) == 1),
        (viewer, "GET", "/v1/users/50002/groups", None, 200, lambda a: [g["id"] for g in a["groups"]] == [20010]),
        (backend, "DELETE", "/v1/groups/20010/members/50001", None, 200, lambda a: a["members"] == [50002]),
        (backend, "DELETE", "/v1/groups/20010", None, 200, lambda a: a["deleted"] is True),
        (viewer, "GET", "/v1/groups/20010", None, 404, "not_found"),
        (mod, "DELETE", "/v1/users/50001/kept-texts", None, 200, lambda a: a["purged"] == 0),
        (ops, "GET", "/v1/users/50001/export", None, 200, lambda a: a["user"]["id"] == 50001),
        (backend, "DELETE", "/v1/users/50003", None, 403, "forbidden"),
        (ops, "DELETE", "/v1/users/50003", None, 200, lambda a: a["deleted"] is True),
        (viewer, "GET", "/v1/users/50003", None, 404, "not_found"),
        (ops, "DELETE", "/v1/users/50003", None, 404, "not_found"),
        (mod, "GET", "/v1/audit?limit=3", None, 200,
         lambda a: len(a["entries"]) == 3 and a["entries"][0]["actor"] == "ops" and a["next"] is not None),
        (viewer, "GET", "/v1/audit", None, 403, "forbidden"),
        # A reason in its own column, beside the token's name; none where none was given.
        (mod, "GET", "/v1/audit?limit=1000", None, 200,
         lambda a: [(e["actor"], e["reason"]) for e in a["entries"] if e["operation"] in ("user.ban", "user.unban")]
         == [("mod", ""), ("mod", "spam")]),
        (ops, "POST", "/v1/backup", {"path": "relative.db"}, 400, "invalid_value"),
    ]
    if not postgresql:
        cases.append((ops, "POST", "/v1/backup", {"path": os.path.join(workdir, "backup.db")}, 200,
                      lambda a: a["done"] is True))
    table(api, cases)
    if postgresql:
        # PostgreSQL is backed up with pg_dump: the server says so.
        status, answer = api.call("POST", "/v1/backup", ops, {"path": os.path.join(workdir, "backup.db")})
        check(400 <= status < 500 and "pg_dump" in answer["error"]["message"], f"backup on PostgreSQL: {answer}")
        api.spec.answered.add(("POST", "/v1/backup"))  # answered 200 on SQLite
    if not postgresql:
        check(os.path.getsize(os.path.join(workdir, "backup.db")) > 0, "the backup file is empty")


def imports(api, tok):
    """Bulk imports: NDJSON and CSV, per-line errors, earlier batches kept."""
    backend = tok["backend"]
    ndjson = "".join(json.dumps({"id": 60000 + i, "name": "imp%d" % i, "key": 1000 + i}) + "\n"
                     for i in range(1, 1201)).encode()
    status, answer = api.call("POST", "/v1/users/import", backend, raw=ndjson,
                              headers={"Content-Type": "application/x-ndjson"})
    check(status == 200 and answer["imported"] == 1200 and answer["complete"] and not answer["errors"],
          f"NDJSON import: {status} {answer}")
    csv = ("id,name,key\n" + "".join('%d,"csv, %d",generate\n' % (71000 + i, i) for i in range(1, 1101)) +
           "71999,bad😀,5\n" + "".join("%d,late%d,5\n" % (79000 + i, i) for i in range(5))).encode()
    status, answer = api.call("POST", "/v1/users/import", backend, raw=csv, headers={"Content-Type": "text/csv"})
    check(status == 200 and answer["imported"] == 1000 and not answer["complete"] and
          [e["line"] for e in answer["errors"]] == [1102] and len(answer["generated_keys"]) == 1000,
          f"CSV import with a bad line: {status} {str(answer)[:300]}")
    # The first batch of 1000 is whole; the one with the bad line is not written.
    check(api.call("GET", "/v1/users/71001", tok["viewer"])[1].get("name") == "csv, 1", "imported CSV user 71001")
    check(api.call("GET", "/v1/users/71001", tok["viewer"])[0] == 200, "first batch kept")
    check(api.call("GET", "/v1/users/72000", tok["viewer"])[0] == 200, "first batch kept")
    check(api.call("GET", "/v1/users/72001", tok["viewer"])[0] == 404, "the failed batch was not written")
    for raw, ctype, status, code in [
        (b'{"id":63001,"name":"x","key":1}\n', "application/json", 415, "unsupported_media_type"),
    ]:
        got, answer = api.call("POST", "/v1/users/import", backend, raw=raw, headers={"Content-Type": ctype})
        check(got == status and answer["error"]["code"] == code, f"import as {ctype}: {got} {answer}")
    got, answer = api.call("POST", "/v1/users/import", backend, raw=b'{"id":63001,"name":"x"}\n',
                           headers={"Content-Type": "application/x-ndjson"})
    check(got == 200 and answer["imported"] == 0 and answer["errors"][0]["line"] == 1, f"bad NDJSON: {answer}")


def table(api, cases):
    for token, method, path, body, status, expect in cases:
        raw = body if isinstance(body, bytes) else None
        got, answer = api.call(method, path, token, None if raw is not None else body, raw=raw)
        what = f"{method} {path} {str(body)[:40]}"
        check(got == status, f"{what}: status {got}, wanted {status}: {answer}")
        if callable(expect):
            check(got != status or expect(answer), f"{what}: unexpected answer {answer}")
        elif expect is not None:
            check(isinstance(answer, dict) and answer.get("error", {}).get("code") == expect,
                  f"{what}: error {answer}, wanted code {expect}")


def live(api, tok, player_binary, game):
    """What the API does reaches an online player at once."""
    player = Player(player_binary, game, 10002, 22222)
    try:
        check(player.wait_for("logged in"), "player 10002 did not log in")
        status, answer = api.call("GET", "/v1/users/10002", tok["viewer"])
        check(status == 200 and answer["online"] is True, f"10002 online: {status} {answer}")
        status, answer = api.call("GET", "/v1/sessions", tok["viewer"])
        check(status == 200 and [s["user"] for s in answer["sessions"]] == [10002], f"sessions: {answer}")
        status, answer = api.call("POST", "/v1/say", tok["mod"], {"text": "hello you", "user": 10002})
        check(status == 200 and answer["reached"] == 1, f"say to one: {status} {answer}")
        check(player.wait_for("frame 7007"), "the player got no server text for him")
        status, answer = api.call("POST", "/v1/say", tok["mod"], {"text": "维护 in 5 minutes"})
        check(status == 200 and answer["reached"] == 1, f"say: {status} {answer}")
        check(player.wait_for("frame 7007"), "the player got no server text")
        status, answer = api.call("POST", "/v1/users/10002/kick", tok["mod"], {"reason": "test"})
        check(status == 200 and answer == {"user": 10002, "kicked": True}, f"kick: {status} {answer}")
        check(player.wait_for("frame 6022"), "the player was not told to reconnect")
    finally:
        player.close()
    # A ban closes an online player's session at once.
    player = Player(player_binary, game, 10004, 44444)
    try:
        check(player.wait_for("logged in"), "player 10004 did not log in")
        status, answer = api.call("POST", "/v1/users/10004/ban", tok["mod"], {"reason": "cheating", "duration": 3600})
        check(status == 200 and answer["banned_until"] > 0, f"ban: {status} {answer}")
        check(player.wait_for("closed"), "the banned player's session was not closed")
    finally:
        player.close()
    player = Player(player_binary, game, 10004, 44444)
    try:
        check(player.wait_for("login refused"), "a banned player logged in")
    finally:
        player.close()


def profiles_and_invitations(api, tok, player_binary, game):
    """A user's profile as the game stores it, and the invitations waiting
    for an answer: listed, and withdrawn so that the answer finds none."""
    backend, mod, viewer = tok["backend"], tok["mod"], tok["viewer"]
    raw = (10006).to_bytes(4, "little") + "游侠".encode("gbk") + b"\0" + bytes(range(1, 200))
    profile = raw[:168].hex()
    path = "/v1/users/10006/profile"
    table(api, [
        (viewer, "GET", path, None, 200, lambda a: a["user"] == 10006 and len(a["profile_hex"]) == 336),
        (backend, "PUT", path, {"profile_hex": profile.upper()}, 200, lambda a: a["profile_hex"] == profile),
        (viewer, "GET", path, None, 200, lambda a: a == {"user": 10006, "profile_hex": profile}),
        (backend, "PUT", path, {"profile_hex": profile[:-2]}, 400, "invalid_value"),
        (backend, "PUT", path, {"profile_hex": profile + "00"}, 400, "invalid_value"),
        (backend, "PUT", path, {"profile_hex": profile[:-1] + "g"}, 400, "invalid_value"),
        (backend, "PUT", path, {"profile_hex": 5}, 400, "invalid_value"),
        (backend, "PUT", path, {}, 400, "missing_field"),
        (backend, "PUT", path, {"profile_hex": profile, "owner": 1}, 400, "unknown_field"),
        (mod, "PUT", path, {"profile_hex": "00" * 168}, 403, "forbidden"),
        (backend, "PUT", "/v1/users/59999/profile", {"profile_hex": profile}, 404, "not_found"),
        (viewer, "GET", "/v1/users/59999/profile", None, 404, "not_found"),
        # Nothing refused changed it.
        (viewer, "GET", path, None, 200, lambda a: a["profile_hex"] == profile),
    ])
    inviter = Player(player_binary, game, 10002, 22222)
    invitee = Player(player_binary, game, 10006, 66666)
    try:
        check(inviter.wait_for("logged in") and invitee.wait_for("logged in"), "players 10002 and 10006 logged in")
        # The login answer carries the profile the API stored.
        check(invitee.wait_for("profile " + profile), "10006's login answer carries the stored profile")
        inviter.send(6005, 10006)             # a friend invitation to 10006
        inviter.send(6011, 20001, 10003)      # 10003 into group 20001
        check(invitee.wait_for("frame 7998 10002"), "10006 was not asked")
        friend = {"kind": 1, "inviter": 10002, "invitee": 10006, "group": None}
        into = {"kind": 3, "inviter": 10002, "invitee": 10003, "group": 20001}
        deadline = time.monotonic() + 20
        answer = None
        while time.monotonic() < deadline:
            status, answer = api.call("GET", "/v1/users/10002/invitations", viewer)
            if status == 200 and len(answer["invitations"]) == 2:
                break
            time.sleep(0.05)
        check(answer == {"user": 10002, "invitations": [friend, into]}, f"10002's invitations: {answer}")
        cancel = "/v1/invitations/cancel"
        table(api, [
            (viewer, "GET", "/v1/users/10006/invitations", None, 200, lambda a: a["invitations"] == [friend]),
            (viewer, "GET", "/v1/users/59999/invitations", None, 404, "not_found"),
            (viewer, "POST", cancel, friend, 403, "forbidden"),
            (mod, "POST", cancel, dict(friend, kind=4), 400, "invalid_value"),
            (mod, "POST", cancel, dict(friend, group=20001), 400, "invalid_value"),
            (mod, "POST", cancel, dict(into, group=None), 400, "invalid_value"),
            (mod, "POST", cancel, dict(friend, invitee=0), 400, "invalid_id"),
            (mod, "POST", cancel, dict(friend, why="spam"), 400, "unknown_field"),
            (mod, "POST", cancel, {"kind": 1, "inviter": 10002}, 400, "missing_field"),
            (mod, "POST", cancel, dict(friend, invitee=10005), 404, "not_found"),
            # Nothing refused withdrew one.
            (viewer, "GET", "/v1/users/10002/invitations", None, 200, lambda a: len(a["invitations"]) == 2),
            (mod, "POST", cancel, {"kind": 1, "inviter": 10002, "invitee": 10006}, 200,
             lambda a: a == {"cancelled": friend}),
            (mod, "POST", cancel, friend, 404, "not_found"),
            (mod, "POST", cancel, into, 200, lambda a: a == {"cancelled": into}),
            (viewer, "GET", "/v1/users/10002/invitations", None, 200, lambda a: a["invitations"] == []),
        ])
        # 10006 says yes to the prompt he still has: no invitation waits, no
        # friendship comes of it.
        invitee.send(6998, 10002, 0, 0, 0x0101)
        invitee.send(8001, 0)
        check(invitee.wait_for("frame 8002"), "10006's keep-alive was not answered")
        status, answer = api.call("GET", "/v1/users/10006/relations", viewer)
        check(status == 200 and all(r["user"] != 10002 for r in answer["relations"]),
              f"a withdrawn invitation made friends: {answer}")
        status, answer = api.call("GET", "/v1/audit?limit=5", mod)
        check(status == 200 and any(r["operation"] == "invitation.cancel" and r["actor"] == "mod"
                                    for r in answer["entries"]), f"audit: {answer}")
    finally:
        inviter.close()
        invitee.close()


def admin_cli(admin, port, tok, workdir):
    """natter-admin: its commands, --json and its exit codes."""
    token_file = os.path.join(workdir, "admin.token")
    with open(token_file, "w") as f:
        f.write(tok["ops"] + "\n")
    players = os.path.join(workdir, "players.csv")
    with open(players, "w") as f:
        f.write("id,name,key\n50102,Osprey,222\n50103,Heron,generate\n")
    bad = os.path.join(workdir, "bad.csv")
    with open(bad, "w") as f:
        f.write("50104,Ok,1\n50105,名名名名名名名名名名名名,1\n")
    env = dict(os.environ, NATTER_URL="http://127.0.0.1:%d" % port, NATTER_TOKEN_FILE=token_file)
    env.pop("NATTER_TOKEN", None)
    # (arguments, environment changes, exit code, a check of the --json answer or None)
    cases = [
        (["user", "add", "50101", "Merlin", "--key", "123456"], {}, 0, lambda a: a["id"] == 50101),
        (["user", "add", "50101", "Merlin", "--key", "123456"], {}, 1, lambda a: a["error"]["code"] == "conflict"),
        (["user", "import", players], {}, 0, lambda a: a["imported"] == 2 and len(a["generated_keys"]) == 1),
        (["user", "import", bad], {}, 1, lambda a: a["errors"][0]["line"] == 2 and a["imported"] == 0),
        (["ban", "50103", "--for", "7d", "--reason", "spam"], {}, 0,
         lambda a: 7 * 86400 - 60 < a["banned_until"] - time.time() <= 7 * 86400),
        (["audit", "--limit", "1"], {}, 0,
         lambda a: [(e["operation"], e["reason"]) for e in a["entries"]] == [("user.ban", "spam")]),
        (["group", "add", "20110", "Eyrie", "--owner", "50101"], {}, 0, lambda a: a["members"] == [50101]),
        (["group", "add-member", "20110", "50102"], {}, 0, lambda a: a["members"] == [50101, 50102]),
        (["user", "key", "50101", "generate", "--expires-in", "2h"], {}, 0, lambda a: a["expires_at"] is not None),
        (["user", "get", "59999"], {}, 5, lambda a: a["error"]["code"] == "not_found"),
        (["whoami"], {"NATTER_TOKEN_FILE": os.devnull, "NATTER_TOKEN": "nt_nope"}, 4, None),
        (["whoami"], {"NATTER_URL": "http://127.0.0.1:1"}, 3, None),
        (["ban", "50103", "--for", "3x", "--reason", "y"], {}, 2, None),
        (["frobnicate"], {}, 2, None),
        (["user", "profile", "50102", "--set", "ab" * 168], {}, 0, lambda a: a["profile_hex"] == "ab" * 168),
        (["user", "profile", "50102"], {}, 0, lambda a: a["profile_hex"] == "ab" * 168),
        (["user", "profile", "50102", "--set", "ab"], {}, 1, lambda a: a["error"]["code"] == "invalid_value"),
        (["invitations", "list", "50102"], {}, 0, lambda a: a == {"user": 50102, "invitations": []}),
        (["invitations", "cancel", "1", "50102", "50101"], {}, 5, lambda a: a["error"]["code"] == "not_found"),
        (["invitations", "cancel", "7", "50102", "50101"], {}, 2, None),
        (["user", "delete", "50101", "--yes"], {}, 0, lambda a: a["deleted"] is True),
    ]
    for args, changes, code, expect in cases:
        run = subprocess.run([admin, "--json"] + args, env=dict(env, **changes), capture_output=True, text=True,
                             timeout=60)
        what = "natter-admin " + " ".join(args)
        check(run.returncode == code, f"{what}: exit {run.returncode}, wanted {code}: {run.stdout} {run.stderr}")
        if expect is not None and run.returncode == code:
            try:
                answer = json.loads(run.stdout)
            except ValueError:
                answer = None
            check(answer is not None and expect(answer), f"{what}: answer {run.stdout!r}")


def tls(binary, workdir):
    """TLS with a certificate and key; plain HTTP off loopback refused."""
    tlsdir = os.path.join(workdir, "tls")
    os.makedirs(tlsdir, exist_ok=True)
    cert, key = os.path.join(tlsdir, "api.crt"), os.path.join(tlsdir, "api.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    refused = subprocess.run([binary, "--db", os.path.join(tlsdir, "n.db"), "--listen", "127.0.0.1:0",
                              "--api", "0.0.0.0:0"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
    check(refused.returncode != 0 and "plain HTTP is for a loopback address only" in refused.stderr,
          f"plain HTTP on 0.0.0.0: exit {refused.returncode} {refused.stderr[-300:]}")
    server, port, _, tok, log = start_server(binary, tlsdir, os.path.join(tlsdir, "t.db"),
                                             extra=["--api-cert", cert, "--api-key", key])
    try:
        context = ssl.create_default_context(cafile=cert)
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context)
        conn.request("GET", "/v1/whoami", headers={"Authorization": "Bearer " + tok["viewer"]})
        res = conn.getresponse()
        answer = json.loads(res.read())
        check(res.status == 200 and answer["name"] == "viewer", f"whoami over TLS: {res.status} {answer}")
        conn.close()
        # A plain HTTP request to the TLS port gets no answer but a closed connection.
        plain = raw_exchange(port, b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        check(not plain.startswith(b"HTTP/1.1 200"), f"plain HTTP to the TLS port: {plain[:60]!r}")
    finally:
        server.stdin.close()
        server.terminate()
        server.wait(timeout=30)


def raw_exchange(port, data, wait=True):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(data)
    chunks = []
    while wait:
        chunk = s.recv(65536)
        if not chunk:
            break
        chunks.append(chunk)
    s.close()
    return b"".join(chunks)


def wait_log(log, text, count, timeout=30):
    """Whether the server log holds text count times within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        log.seek(0)
        if log.read().count(text) >= count:
            return True
        time.sleep(0.05)
    return False


def reload_tokens(api, tok, binary, workdir, server, log):
    # SIGHUP reads the token file again: a token added works and one removed
    # is refused from the next request, without a restart; a bad file changes
    # nothing. Asked from an address of its own, so that the refusals here
    # cost the other tests' address nothing.
    path = os.path.join(workdir, "tokens")
    with open(path) as f:
        original = f.read()
    out = subprocess.run([binary, "new-token", "fresh", "read"], check=True, capture_output=True, text=True).stdout
    fresh = re.search(r"^token: (\S+)$", out, re.M).group(1)
    line = re.search(r"^line for the token file: (.+)$", out, re.M).group(1)
    kept = [l for l in original.splitlines() if not l.startswith("viewer ")]

    def rewrite(text):
        with open(path + ".new", "w") as f:
            f.write(text)
        os.replace(path + ".new", path)

    src = "127.0.0.71"
    check(api.call("GET", "/v1/sessions", tok["viewer"], source=src)[0] == 200, "viewer before the reload")
    rewrite("\n".join(kept + [line]) + "\n")
    server.send_signal(signal.SIGHUP)
    check(wait_log(log, "SIGHUP: API tokens reloaded", 1), "SIGHUP: tokens reloaded")
    check(api.call("GET", "/v1/sessions", fresh, source=src)[0] == 200, "a token added by a reload")
    status, answer = api.call("GET", "/v1/sessions", tok["viewer"], source=src)
    check(status == 401 and answer["error"]["code"] == "bad_token", f"a token removed by a reload: {status} {answer}")
    check(api.call("GET", "/v1/sessions", tok["ops"], source=src)[0] == 200, "a token kept by a reload")

    rewrite("not a token line\n")
    server.send_signal(signal.SIGHUP)
    check(wait_log(log, "SIGHUP: API tokens not reloaded", 1), "SIGHUP: a bad token file refused")
    check(api.call("GET", "/v1/sessions", fresh, source=src)[0] == 200, "tokens kept after a bad file")

    rewrite(original)
    server.send_signal(signal.SIGHUP)
    check(wait_log(log, "SIGHUP: API tokens reloaded", 2), "SIGHUP: the first tokens back")
    check(api.call("GET", "/v1/sessions", tok["viewer"], source=src)[0] == 200, "viewer back after a reload")


def budgets(api, tok, port):
    # A client that never finishes its headers is answered 408 once the
    # header time (2 s here) is up, and the connection is closed.
    answer = raw_exchange(port, b"GET /v1/sessions HTTP/1.1\r\nHost: x\r\n")
    check(answer.startswith(b"HTTP/1.1 408"), f"slow headers: {answer[:60]!r}")
    # Connections beyond the budget (8 served at once, 8 waiting; 16 from one
    # address) are refused at once with a JSON 503 or 429. Eight are served
    # and kept open (keep-alive holds their threads); of nine more, eight
    # wait and one is refused.
    request = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    held = []
    try:
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            held.append(s)
            s.sendall(request)
            check(s.recv(65536).startswith(b"HTTP/1.1 200"), "a connection within the budget was not served")
        more = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(9)]
        held += more
        for s in more:
            s.sendall(request)
        refused = b""
        deadline = time.monotonic() + 30
        while not refused and time.monotonic() < deadline:
            import select
            ready, _, _ = select.select(more, [], [], 1)
            for s in ready:
                answer = s.recv(65536)
                if b"too_many_connections" in answer:
                    refused = answer
        check(refused.startswith(b"HTTP/1.1 503") or refused.startswith(b"HTTP/1.1 429"),
              f"connection beyond the budget: {refused[:60]!r}")
    finally:
        for s in held:
            s.close()
    # Served again once they are gone (the server sees them close).
    deadline = time.monotonic() + 30
    status = None
    while time.monotonic() < deadline:
        try:
            status, _ = Api(port, api.spec).call("GET", "/healthz")
        except (ConnectionError, http.client.HTTPException):
            status = None
        if status == 200:
            break
    check(status == 200, f"healthz after the idle connections closed: {status}")


def throttle(api, tok):
    # Bad tokens from one address: 10 free, then 429 even for a good one.
    # Some were spent by the cases before; the eleventh failure is still
    # answered 401 and locks the address.
    codes = [api.call("GET", "/v1/whoami", "nt_guess%d" % i)[0] for i in range(11)]
    first = codes.index(429) if 429 in codes else len(codes)
    check(1 <= first <= 9 and codes == [401] * first + [429] * (11 - first), f"bad tokens: {codes}")
    status, answer = api.call("GET", "/v1/whoami", tok["ops"])
    check(status == 429 and answer["error"]["code"] == "too_many_failures", f"after bad tokens: {status} {answer}")


if __name__ == "__main__":
    sys.exit(main())
