#!/usr/bin/env bash
# Peak resident memory of quelvix-tool encrypting and decrypting a large file (default 2 GiB).
# usage: bench/format/memory_peak.sh [TOOL] [SIZE]   (TOOL defaults to the Release build)
# The input is sparse (no disk space needed for it); set QX_BENCH_RANDOM=1 for random content.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
tool=${1:-$top/build/release/tools/quelvix-tool}
size=${2:-2G}
[ -x "$tool" ] || { echo "no quelvix-tool at $tool (build the Release configuration first)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qx-memory.XXXXXX")
trap 'rm -rf "$work"' EXIT

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out "$work/key.pem" 2>/dev/null
pub=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | base64 -w0 | tr '+/' '-_' | tr -d '=')
salt=$(openssl rand 16 | base64 -w0 | tr '+/' '-_' | tr -d '=')
if [ "${QX_BENCH_RANDOM:-0}" = 1 ]; then
  head -c "$size" /dev/urandom > "$work/plain.bin"
else
  truncate -s "$size" "$work/plain.bin"
fi

# Runs a command and prints its peak resident set (VmHWM of the child, via getrusage).
peak() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
start = time.monotonic()
code = subprocess.call(sys.argv[1:], stdout=subprocess.DEVNULL)
took = time.monotonic() - start
kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
print("%-8s exit %d, peak RSS %.1f MiB, %.1f s" % (sys.argv[2], code, kib / 1024.0, took))
sys.exit(code)
PY
}

echo "input: $size ($(stat -c %s "$work/plain.bin") bytes) in $work"
peak "$tool" encrypt "$work/plain.bin" "$work/plain.bin.quelvix" --email m@example.com --salt "$salt" \
  --public-key "$pub" --public-key-id bench --descriptor-out "$work/d.json"
peak "$tool" decrypt "$work/plain.bin.quelvix" "$work/out.bin" --descriptor "$work/d.json"
cmp "$work/plain.bin" "$work/out.bin" && echo "round trip: identical"
