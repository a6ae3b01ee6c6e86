#!/bin/sh
# Seeds for the server-side and server-reply fuzz targets, from real traffic: a quelvix-server
# is started, signed in to and asked for a key the way the client does; the headers and bodies
# sent and the replies received are written as seeds.
#   fuzz/make_corpus_server.sh OUT_DIR [QUELVIX_SERVER_BIN]
# Writes OUT_DIR/<target>/ for oauth_header, form_codec, server_reply, key_request_serialized
# and audit_entry.
set -eu
out=${1:?usage: make_corpus_server.sh OUT_DIR [QUELVIX_SERVER_BIN]}
here=$(cd "$(dirname "$0")" && pwd)
export QX_SERVER_BIN="${2:-${QX_SERVER_BIN:-$here/../build/debug/devserver/quelvix-server}}"
mkdir -p "$out"
PYTHONPATH="$here/../tests/devserver" /usr/bin/python3 - "$out" <<'PY'
import json, os, sys, time
from qxserver import Container, Server

out = sys.argv[1]
seeds = {}

def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    os.makedirs(os.path.join(out, target), exist_ok=True)
    n = seeds[target] = seeds.get(target, 0) + 1
    with open(os.path.join(out, target, f"seed-{n:03d}"), "wb") as f:
        f.write(data)

with Server() as s:
    sent = []

    def recording(method, path, body=None, headers=None):
        sent.append((path, body, dict(headers or {})))
        status, reply = s.request(method, path, body=body, headers=headers)
        seed("server_reply", reply)
        return status, reply

    s.add_user("alice@example.com", team="acme")
    s.add_user("alert@example.com")
    token = s.sign_in("alice@example.com")
    s.signed("POST", "/api/oauth/access_token", {
        "x_auth_username": "alert@example.com", "x_auth_password": "Passw0rd!",
        "x_auth_mode": "client_auth", "quelvix_devicename": "Box é",
        "quelvix_deviceid": "dev-2"}, send=recording)
    s.signed("GET", "/api/v3/user/alice@example.com", token=token, send=recording)
    settings = s.settings("alice@example.com", token)
    s.admin("alert-add", "alice@example.com",
            json.dumps({"title": "Hi", "description": "Text", "frequency": "00:00:30"}))
    s.signed("GET", "/api/alerts", token=token, send=recording)
    c = Container(settings, "alice@example.com")
    for op in ("READ", "CACHE"):
        s.key_request(token, c.fingerprint, c.md, operation=op, send=recording)
    s.key_request(token, c.fingerprint, c.md, timestamp=int(time.time()) - 60, send=recording)
    s.signed("GET", "/api/alerts", token=("nope", "nope"), send=recording)  # error body
    s.signed("GET", "/accounts/password_strength", {"Mixed": "a b+c"}, send=recording)
    for path, body, headers in sent:
        seed("oauth_header", headers["Authorization"])
        if body:
            seed("form_codec", body)
        elif "?" in path:
            seed("form_codec", path.split("?", 1)[1])
    seed("key_request_serialized", json.dumps({
        "fingerprint": c.fingerprint,
        "parameters": {"header": "2", "md": c.md, "path": "/Quelvix/a.txt", "operation": "READ"},
        "timestamp": "Friday, March 1, 2024 at 12:34:56 PM Coordinated Universal Time"}))
    seed("audit_entry", json.dumps({"type": 0, "serializedEvent": "{}"}))
print(" ".join(f"{k}:{v}" for k, v in sorted(seeds.items())))
PY
