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
  bin=$(cd "$(dirname "$tool")/.." && pwd)
else
  step "Build (installs missing packages, Release build into build/release)"
  scripts/build-release.sh
  bin="$top/build/release"
  tool="$bin/tools/quelvix-tool"
fi
server="$bin/devserver/quelvix-server"
client="$bin/app/ui/quelvix"
for program in "$tool" "$server" "$client"; do
  [ -x "$program" ] || { echo "$program was not built" >&2; exit 1; }
done
command -v openssl >/dev/null || { echo "the openssl command is needed (Debian package 'openssl')" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quelvix-demo.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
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

step "9. A local development server"
mkdir -p server home
"$server" serve --data server --listen 127.0.0.1:0 > server.out 2> server.log &
server_pid=$!
url=""
for _ in $(seq 1 300); do
  url=$(head -n 1 server.out 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { echo "the server did not start" >&2; cat server.log >&2; exit 1; }
echo "quelvix-server listens at $url (pid $server_pid)"
"$server" deployment --data server --url "$url" > deployment.json
run cat deployment.json

step "10. A demo account"
demo_email=demo@example.com
demo_password='Demo-Passw0rd!'
printf '%s\n' "$demo_password" | "$server" admin --data server user-add "$demo_email" --team "Demo team"
echo "account: $demo_email  password: $demo_password"

# The demo machine: its own HOME, the credential record in the private file store.
export HOME="$work/home" QUELVIX_DEPLOYMENT="$work/deployment.json" QUELVIX_SECRET_STORE=file
unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME

step "11. Sign in on the demo machine"
printf '%s\n' "$demo_password" | run "$client" signin --email "$demo_email" --password-stdin
run "$client" status

step "12. A container for the signed-in user"
run "$client" encrypt report.txt account-report.txt.quelvix
run "$tool" inspect account-report.txt.quelvix

if "$client" decrypt --help >/dev/null 2>&1; then
  step "13. Open it again through the key server"
  run "$client" decrypt account-report.txt.quelvix account-report.txt
  run cmp report.txt account-report.txt && echo "identical to the original"
fi

step "14. The server's audit trail for the account"
run "$server" admin --data server audit "$demo_email"

step "Ready"
echo "Server:     $url   (data in $work/server)"
echo "Account:    $demo_email / $demo_password"
echo "Demo HOME:  $work/home"
echo "Try:        HOME=$work/home QUELVIX_DEPLOYMENT=$work/deployment.json QUELVIX_SECRET_STORE=file $client status"
if [ -t 0 ]; then
  echo "Press Enter to stop the server and remove the demo files."
  read -r _
fi
