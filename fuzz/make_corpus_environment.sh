#!/bin/sh
# Seeds for the environment's readers of Dropbox's files: info.json and host.db (the host.db
# target also reads each seed as /etc/machine-info and as a secure folder name).
#   fuzz/make_corpus_environment.sh OUT_DIR
set -eu
out=${1:?usage: make_corpus_environment.sh OUT_DIR}
mkdir -p "$out"
/usr/bin/python3 - "$out" <<'PY'
import base64, json, os, sys

out = sys.argv[1]
counts = {}

def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    os.makedirs(os.path.join(out, target), exist_ok=True)
    n = counts[target] = counts.get(target, 0) + 1
    with open(os.path.join(out, target, "seed-%03d" % n), "wb") as f:
        f.write(data)

name = "/home/ann/Dropbox (O'Neil Ltd) & $(touch x) \u00e9\u2019"
seed("info_json", json.dumps({"personal": {"path": "/home/ann/Dropbox", "host": 1234, "is_team": False,
                                           "subscription_type": "Basic"}}))
seed("info_json", json.dumps({"business": {"path": name, "host": 5}}))
seed("info_json", json.dumps({"personal": {"path": "/home/ann/Dropbox (Personal)"},
                              "business": {"path": name}}))
seed("info_json", '{"personal": {"path": 7}, "business": []}')
seed("info_json", '{"personal": {"path": "relative"}}')

for encode in (base64.b64encode, base64.urlsafe_b64encode):
    raw = encode(name.encode()).decode()
    seed("host_db", "6b2d7e0e1f00\n" + raw + "\n")
    seed("host_db", "6b2d7e0e1f00\r\n" + raw.rstrip("=") + "\r\n")
seed("host_db", "only one line")
seed("host_db", 'PRETTY_HOSTNAME="Ann\u2019s Laptop"\nCHASSIS=laptop\n')
seed("host_db", "PRETTY_HOSTNAME='Bob''s box'\n")
seed("host_db", "/Quelvix")

for target in sorted(counts):
    print("%-20s %d seeds" % (target, counts[target]))
PY
