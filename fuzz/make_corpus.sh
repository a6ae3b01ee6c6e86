#!/bin/sh
# Seed corpus of every fuzz target, made from real outputs: quelvix-tool writes containers and
# descriptors, Python's plistlib writes property lists, the independent container writer of
# tests/format writes versions 0-2 under the fixed keys of container_parser_fuzz.
#   fuzz/make_corpus.sh [OUT_DIR] [BUILD_DIR]      (defaults: build/fuzz/corpus, build/fuzz)
# Writes OUT_DIR/<target>/ (without the _fuzz suffix), then runs every fuzz/make_corpus_*.sh
# with OUT_DIR for the targets that need more than this script (a server, for instance).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
out=${1:-$top/build/fuzz/corpus}
build=${2:-$top/build/fuzz}
tool="$build/tools/quelvix-tool"
[ -x "$tool" ] || tool="$top/build/debug/tools/quelvix-tool"
[ -x "$tool" ] || { echo "make_corpus.sh: no quelvix-tool in $build or build/debug" >&2; exit 1; }
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Real containers and descriptors from the tool.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$work/key.pem" 2>/dev/null
public=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | base64 -w0 | tr '+/' '-_' | tr -d '=')
salt=$(head -c 16 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
for size in 0 1 15 16 17 100 1000; do
  head -c "$size" /dev/urandom >"$work/plain-$size.txt"
  team=""
  [ "$size" = 17 ] && team='{"team_id":7,"name":"acme"}'
  "$tool" encrypt "$work/plain-$size.txt" "$work/tool-$size.quelvix" --email "fuzz@example.com" --salt "$salt" \
    --public-key "$public" --public-key-id "pk-1" --device-id "dev-1" ${team:+--team "$team"} \
    --descriptor-out "$work/tool-$size.json" >/dev/null
  "$tool" inspect "$work/tool-$size.quelvix" >"$work/inspect-$size.json"
done

PYTHONPATH="$top/tests/format" /usr/bin/python3 - "$out" "$work" <<'PY'
import base64, glob, hashlib, json, os, plistlib, struct, sys, datetime
import independent_container as ic

out, work = sys.argv[1], sys.argv[2]
counts = {}

def seed(target, data):
    if isinstance(data, str):
        data = data.encode()
    os.makedirs(os.path.join(out, target), exist_ok=True)
    n = counts[target] = counts.get(target, 0) + 1
    with open(os.path.join(out, target, "seed-%03d" % n), "wb") as f:
        f.write(data)

def read(path):
    with open(path, "rb") as f:
        return f.read()

# container_parser: the tool's containers (other keys: header and metadata paths), and
# containers under the target's fixed keys, so decryption, padding and MACs pass on the seeds.
for path in sorted(glob.glob(os.path.join(work, "tool-*.quelvix"))):
    seed("container_parser", read(path))
AES, MAC = bytes(range(1, 33)), bytes(range(33, 65))

def fixed(version, key_type, plain, metadata=None):
    iv = hashlib.sha1(AES).digest()[:16]
    payload = iv + ic.cbc_encrypt(AES, iv, plain)
    if key_type != "AES_NOAUTH_TYPE":
        payload += ic.hmac_sha1(MAC, payload)
    if version == 2:
        text = json.dumps(metadata or {"quelvix_user": "fuzz@example.com", "file_size": str(len(plain))},
                          separators=(",", ":")).encode()
        block = text + ic.hmac_sha1(MAC, text)
        return (struct.pack(">I", 2) + hashlib.sha256(payload).digest() + struct.pack(">Q", len(payload))
                + struct.pack(">I", len(block)) + block + payload)
    metadata = b'{"legacy":true}'
    header = struct.pack(">I", version) + hashlib.sha384(payload).digest()
    header += struct.pack(">I", len(metadata)) + struct.pack(">Q", len(payload))
    if version == 1:
        header += bytes(range(8))
    return header + metadata + payload

for version in (0, 1, 2):
    for key_type in ("AES_NOAUTH_TYPE", "AES_TYPE"):
        for plain in (b"", b"x", b"0123456789abcdef", b"plain text of a seed file\n" * 3):
            seed("container_parser", fixed(version, key_type, plain))
seed("container_parser", fixed(2, "AES_TYPE", b"team", {"quelvix_user": "a@b.c", "team": {"id": [1, {"x": None}]}}))

# key_descriptor: the tool's descriptors and one of each engine type.
for path in sorted(glob.glob(os.path.join(work, "tool-*.json")))[:3]:
    seed("key_descriptor", read(path).strip())
for key_type in ("AES_NOAUTH_TYPE", "AES_TYPE", "AES_PBKDF2_TYPE"):
    seed("key_descriptor", json.dumps(ic.make_descriptor(key_type, AES, MAC)))
d = ic.make_descriptor("AES_TYPE", AES[:16], MAC)
d["size"] = 128
seed("key_descriptor", json.dumps(d))

# base64_utf8
for text in ("", "QUJD", "QUJDRA", "QUJDRA==", "-_-_", "a+b/", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",
             "grüße", "\u20ac\U0001f600", "caf\xe9"):
    seed("base64_utf8", text)
seed("base64_utf8", b"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80")

# credential_record: first byte 1 = the record text, 0 = the whole file of the secret store.
record = {"credential_manager.version": "2", "user.email": "fuzz@example.com", "user.token.token": "t0k",
          "user.token.secret": "s3cret", "user.token.timestamp": "1700000000", "user.salt": "c2FsdA",
          "keycache.token": "kc", "variables.region": "eu"}
text = json.dumps(record, sort_keys=True, separators=(",", ":"))
seed("credential_record", b"\x01" + text.encode())
seed("credential_record", b"\x01{}")
seed("credential_record", b"\x00" + json.dumps({"version": 1, "items": {"com.quelvix.Quelvix": {"QuelvixKeys": text}}}).encode())
seed("credential_record", b"\x00" + json.dumps({"version": 1, "items": {}}).encode())

# preferences: what the client writes (XML), and the binary form.
prefs = {"secure_folder_path": "/home/u/Dropbox/Quelvix <&>", "staging": True, "debug_level": 5, "ratio": 0.25,
         "FirstRunDate": datetime.datetime(2024, 1, 31, 12, 0, 0), "list": ["a", 1, True, {"x": [1, 2]}],
         "blob": b"\x00\x01\x02", "x": {"nested": {"deeper": ["y"]}}}
seed("preferences", plistlib.dumps(prefs, fmt=plistlib.FMT_XML))
seed("preferences", plistlib.dumps(prefs, fmt=plistlib.FMT_BINARY))
seed("preferences", plistlib.dumps({}, fmt=plistlib.FMT_XML))
seed("preferences", plistlib.dumps({"x": [[["deep"]]]}, fmt=plistlib.FMT_BINARY))

# json_text: every JSON text above, the tool's metadata, and server-like replies.
for path in sorted(glob.glob(os.path.join(work, "inspect-*.json")))[:3]:
    seed("json_text", b"?" + read(path))
for sample in (text, json.dumps(ic.make_descriptor("AES_TYPE", AES, MAC)),
               '{"errors":[{"code":24,"message":"taken"}]}', '[1,2.5e-3,"\\u00e9\\ud83d\\ude00",null,true,{}]',
               '{"key":{"type":"AES_TYPE"},"cache_lifetime":"1"}', "[[[[[[[[[[]]]]]]]]]]"):
    seed("json_text", b"?" + sample.encode())  # the first byte picks the depth bound: '?' is 64

for target in sorted(counts):
    print("%-20s %d seeds" % (target, counts[target]))
PY

# Other seed makers (server traffic and the like) write their own targets.
for more in "$here"/make_corpus_*.sh; do
  [ -e "$more" ] || continue
  sh "$more" "$out" || echo "make_corpus.sh: $(basename "$more") failed; its targets start without seeds" >&2
done
