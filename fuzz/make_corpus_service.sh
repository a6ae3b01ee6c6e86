#!/bin/sh
# Seeds for the lines of the application's socket: a request of every kind as the clients write
# it, the file manager's style of URL, and near misses the check must refuse.
#   fuzz/make_corpus_service.sh OUT_DIR
set -eu
out=${1:?usage: make_corpus_service.sh OUT_DIR}
mkdir -p "$out"
/usr/bin/python3 - "$out" <<'PY'
import json, os, sys, urllib.parse

out = sys.argv[1]
counts = {}

def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    os.makedirs(os.path.join(out, target), exist_ok=True)
    n = counts[target] = counts.get(target, 0) + 1
    with open(os.path.join(out, target, "seed-%03d" % n), "wb") as f:
        f.write(data)

def uri(path):
    return "file://" + urllib.parse.quote(path, safe="/~")

def line(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"))

odd = uri(b"/home/ann/Dropbox/\xff\xfe name.quelvix")
paths = [odd, uri("/home/ann/Dropbox/Quelvix/report \u00e9.pdf.quelvix")]
for obj in ({"request": "getConfig", "id": 1},
            {"request": "subscribe"},
            {"request": "decryptServiceForPaths", "id": "a", "paths": paths, "type": 1},
            {"request": "decryptServiceForPaths", "paths": paths[:1], "type": 0},
            {"request": "moveToQuelvixServiceForPaths", "id": 2, "paths": paths},
            {"request": "shareQuelvixLinkServiceForPath", "id": 3, "path": odd},
            {"request": "cancelAllDecryptOperationsService"},
            {"request": "openFiles", "id": -4, "paths": paths},
            {"request": "show"},
            {"request": "decrypt", "id": 5, "arguments": ["--output", "/tmp/x"], "paths": paths},
            {"request": "lock", "arguments": []},
            {"request": "unlock", "arguments": ["--password-stdin"]},
            {"request": "prepare-offline", "arguments": [], "paths": paths[:1]},
            {"request": "signout", "id": 6, "arguments": []},
            {"request": "status", "id": "s", "arguments": ["--json", "gr\u00fc\u00df"]}):
    seed("service_message", line(obj))

# URLs on their own, as another writer leaves them, and refusals one byte away from acceptance.
for text in ("file://localhost/home/ann/a:b@c!$&'()*+,;=", "FILE:///a%2fb", "file:////twice",
             "file:///a%00b", "file:///a%zz", "file://host/a", "file:///a b", "file:///a?q#f"):
    seed("service_message", text)
seed("service_message", '{"request":"openFiles","id":7,"paths":["relative/a"]}')
seed("service_message", '{"request":"decryptServiceForPaths","paths":["file:///a"],"type":2}')
seed("service_message", '{"request":"status","arguments":["a\\u0000b"],"id":{"x":1}}')

for target in sorted(counts):
    print("%-20s %d seeds" % (target, counts[target]))
PY
