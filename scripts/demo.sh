#!/usr/bin/env bash
# The main job at this stage: build the Release configuration, then take a sample file through
# quelvix-tool and back, printing every step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() { printf '$ %s\n' "$*"; "$@"; }
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }

# QUELVIX_TOOL names an already built quelvix-tool and skips the build (development only).
if [ -n "${QUELVIX_TOOL:-}" ]; then
  tool=$QUELVIX_TOOL
else
  step "Build (installs missing packages, Release build into build/release)"
  scripts/build-release.sh
  tool="$top/build/release/tools/quelvix-tool"
fi
[ -x "$tool" ] || { echo "quelvix-tool was not built at $tool" >&2; exit 1; }
command -v openssl >/dev/null || { echo "the openssl command is needed (Debian package 'openssl')" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quelvix-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

step "1. An RSA-3072 key pair (the server would hold the private key)"
run openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out private.pem -quiet
public_key=$(openssl pkey -in private.pem -pubout -outform DER | b64url)
echo "public key text (base64url DER SubjectPublicKeyInfo): ${public_key:0:48}... (${#public_key} characters)"

step "2. The user's salt (base64url of 16 random bytes)"
salt=$(openssl rand 16 | b64url)
echo "salt: $salt"

step "3. A sample plain file"
{
  echo "Quelvix demo, $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  for i in $(seq 1 200); do echo "line $i: the quick brown fox jumps over the lazy dog"; done
} > report.txt
run ls -l report.txt
run sha256sum report.txt

step "4. Encrypt into a container"
run "$tool" encrypt report.txt report.txt.quelvix --email demo@example.com --salt "$salt" \
  --public-key "$public_key" --public-key-id demo-key-1 --device-id demo-machine \
  --team '{"id":1,"name":"Demo team"}' --descriptor-out descriptor.json
run ls -l report.txt.quelvix descriptor.json

step "5. Inspect the container header"
run "$tool" inspect report.txt.quelvix

step "6. Decrypt with the key descriptor"
run "$tool" decrypt report.txt.quelvix report.from-descriptor.txt --descriptor descriptor.json
run cmp report.txt report.from-descriptor.txt && echo "identical to the original"

step "7. Decrypt with the private key (unwraps file_encryption_key from the header)"
run "$tool" decrypt report.txt.quelvix report.from-private-key.txt --private-key private.pem
run cmp report.txt report.from-private-key.txt && echo "identical to the original"

step "8. A damaged container is refused and leaves nothing behind"
cp report.txt.quelvix damaged.quelvix
size=$(stat -c %s damaged.quelvix)
printf '\xff' | dd of=damaged.quelvix bs=1 seek=$((size - 30)) conv=notrunc status=none
if "$tool" decrypt damaged.quelvix damaged.txt --descriptor descriptor.json; then
  echo "unexpected: the damaged container decrypted" >&2
  exit 1
fi
[ ! -e damaged.txt ] && echo "refused; no damaged.txt was written"

step "Round trip complete"
