#!/usr/bin/env bash
# The main job: builds the Release configuration, then shows two simulated machines whose Dropbox
# folders are joined by the Dropbox stand-in. Each runs `quelvix --headless`; files written in
# one machine's Quelvix folder arrive decrypted in the other's while only containers travel.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
say() { printf '%s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }
started=$SECONDS

# QUELVIX_BUILD_DIR names an already built tree and skips the build (development only).
if [ -n "${QUELVIX_BUILD_DIR:-}" ]; then
  bin=$(cd "$QUELVIX_BUILD_DIR" && pwd)
else
  step "Build (installs missing packages, Release build into build/release)"
  scripts/build-release.sh
  bin="$top/build/release"
fi
client="$bin/app/ui/quelvix"
server="$bin/devserver/quelvix-server"
tool="$bin/tools/quelvix-tool"
standin="$bin/tools/dropbox-standin"
for program in "$client" "$server" "$tool" "$standin"; do
  [ -x "$program" ] || fail "$program was not built"
done
command -v fusermount3 >/dev/null || fail "fusermount3 is needed (Debian package 'fuse3')"
[ -e /dev/fuse ] || fail "/dev/fuse is missing: this demo needs FUSE"

work=$(mktemp -d "${TMPDIR:-/tmp}/quelvix-demo.XXXXXX")
A="$work/A"
B="$work/B"
shared="$work/dropbox-standin"   # the HOME whose .dropbox-standin holds the one daemon's state
server_pid=""
declare -A app_pid=()

# True while the process runs (a zombie has ended).
alive() {
  local state
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# Polls until the command succeeds or SECONDS pass.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

standin_pid() {
  local pid
  pid=$(cat "$shared/.dropbox-standin/pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && alive "$pid" && printf '%s\n' "$pid"
}

# SIGTERM, then waits for the unmount sequence to finish (the exit status is returned).
stop_app() {
  local name=$1 pid=${app_pid[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_until 120 eval "! alive $pid"; then
    say "machine $name did not stop within 120 s; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  local status=0
  wait "$pid" 2>/dev/null || status=$?
  unset "app_pid[$name]"
  return "$status"
}

cleanup() {
  local status=$?
  set +e
  trap - EXIT INT TERM
  for name in "${!app_pid[@]}"; do stop_app "$name"; done
  if pid=$(standin_pid); then
    HOME="$shared" "$standin" stop >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null
  fi
  # Anything still mounted under the work folder is detached before it is removed.
  if [ -d "$work" ]; then
    findmnt -rn -o TARGET | grep -F "$work/" | sort -r | while IFS= read -r target; do
      fusermount3 -uz "$target" 2>/dev/null || umount -l "$target" 2>/dev/null
    done
  fi
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The environment of the named simulated machine: its own HOME, the demo deployment, the private
# secret file, and the `dropbox` program that controls the shared stand-in daemon.
machine_env() {
  env_args=(env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR
    -u XDG_STATE_HOME -u DBUS_SESSION_BUS_ADDRESS -u QUELVIX_RESOURCES
    HOME="$work/$1" PATH="$work/bin:$PATH" QUELVIX_DEPLOYMENT="$work/deployment.json"
    QUELVIX_SECRET_STORE=file QUELVIX_DEVICE_ID="${device[$1]}")
}
on() {
  machine_env "$1"
  shift
  "${env_args[@]}" "$@"
}

step "1. A local development server with two demo accounts in one team"
mkdir -p "$work/server"
"$server" serve --data "$work/server" --listen 127.0.0.1:0 >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
server_settled() { [ -s "$work/server.out" ] || ! alive "$server_pid"; }
wait_until 30 server_settled || true
url=$(head -n 1 "$work/server.out")
[ -n "$url" ] || { cat "$work/server.log" >&2; fail "the server did not start"; }
"$server" deployment --data "$work/server" --url "$url" >"$work/deployment.json"
# One account on two devices: the simulated machines share this computer, so each is given a
# device id of its own.
demo_email=demo@example.com
declare -A email=([A]=$demo_email [B]=$demo_email)
declare -A device=([A]=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n') [B]=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n'))
demo_password='Demo-Passw0rd!'
printf '%s\n' "$demo_password" | "$server" admin --data "$work/server" user-add "$demo_email" --team "Demo team"
say "quelvix-server listens at $url"
say "account $demo_email (signed in on machines A and B), team \"Demo team\", password $demo_password"

step "2. Two machines, A and B, with Dropbox folders joined by the Dropbox stand-in"
mkdir -p "$work/bin" "$shared" "$A/Dropbox/Quelvix" "$B/Dropbox/Quelvix"
# Every machine's `dropbox stop|start` must reach the one daemon, whose state lives under the
# HOME it runs with.
printf '#!/bin/sh\nHOME=%q exec %q "$@"\n' "$shared" "$standin" >"$work/bin/dropbox"
chmod 755 "$work/bin/dropbox"
# Detached, as `dropbox start` would run it, so the apps may stop and start it at will.
(
  cd /
  HOME="$shared" setsid "$standin" sync --machine "A=$A/Dropbox" --machine "B=$B/Dropbox" \
    --log "$work/sync.log" </dev/null >"$work/standin.out" 2>"$work/standin.err" &
)
wait_until 30 grep -qx READY "$work/standin.out" || { cat "$work/standin.err" >&2; fail "the stand-in did not start"; }
say "machine A: HOME=$A"
say "machine B: HOME=$B"
say "stand-in:  dropbox-standin sync --machine A=$A/Dropbox --machine B=$B/Dropbox (pid $(standin_pid))"
say "           every machine's PATH has $work/bin/dropbox, which controls that daemon"

step "3. Sign in on both machines"
for name in A B; do
  say "machine $name:"
  printf '%s\n' "$demo_password" | on "$name" "$client" signin --email "${email[$name]}" --password-stdin
done

step "4. quelvix --headless on A, then on B (each stops the stand-in, moves its folder, mounts, restarts it)"
mounted() { grep -q "The Quelvix folder is open at" "$work/$1.log"; }
mount_settled() { mounted "$1" || ! alive "${app_pid[$1]}"; }
# This user's processes named "dropbox..." other than the stand-in daemon: the mount is refused
# while any runs (a real Dropbox client, or another run of the stand-in).
other_dropbox() {
  local ours dir name
  ours=$(standin_pid || true)
  for dir in /proc/[0-9]*; do
    [ -O "$dir" ] || continue
    name=$(cat "$dir/comm" 2>/dev/null) || continue
    case ${name,,} in dropbox*) ;; *) continue ;; esac
    [ "${dir#/proc/}" != "$ours" ] && alive "${dir#/proc/}" && printf '%s ' "${dir#/proc/}"
  done
  return 0
}
no_other_dropbox() { [ -z "$(other_dropbox)" ]; }
for name in A B; do
  for attempt in 1 2 3; do
    if ! no_other_dropbox; then
      say "waiting for other Dropbox processes of this user to end (pids $(other_dropbox))"
      wait_until 180 no_other_dropbox ||
        fail "Dropbox processes of this user still run (pids $(other_dropbox)); quit them and try again"
    fi
    : >"$work/$name.log"
    # Started directly (not through a function, which would run in a subshell), so $! is the app.
    machine_env "$name"
    "${env_args[@]}" "$client" --headless </dev/null 2>>"$work/$name.log" &
    app_pid[$name]=$!
    wait_until 120 mount_settled "$name" || true
    mounted "$name" && break
    stop_app "$name" || true
    # Only a Dropbox process that appeared meanwhile is worth another try.
    grep -q "Dropbox could not be stopped" "$work/$name.log" && [ "$attempt" -lt 3 ] && continue
    tail -n 30 "$work/$name.log" >&2
    fail "machine $name did not open its Quelvix folder"
  done
  grep -m1 "The Quelvix folder is open at" "$work/$name.log"
done
wait_until 30 standin_pid >/dev/null || fail "the stand-in was not started again"
say "the stand-in's control log (each mount stopped it and started it again):"
sed 's/^/  /' "$shared/.dropbox-standin/control.log"
findmnt -rn -o TARGET,FSTYPE | grep -F "$work/" | sed 's/^/mounted: /'

step "5. Files written on A"
marker="plain-text-$$-$RANDOM"
mkdir "$A/Dropbox/Quelvix/Plans"
printf 'Meeting notes (%s)\n- ship the Linux client\n' "$marker" >"$A/Dropbox/Quelvix/notes.txt"
printf 'Budget %s: 42\n' "$marker" >"$A/Dropbox/Quelvix/Plans/budget.csv"
head -c 300000 /dev/urandom | base64 >"$work/photo-source"
printf '%s\n' "$marker" >>"$work/photo-source"
cp "$work/photo-source" "$A/Dropbox/Quelvix/Plans/scan.b64"
say "\$ ls -R $A/Dropbox/Quelvix    (what programs on A see)"
ls -lR "$A/Dropbox/Quelvix"

step "6. They arrive decrypted on B"
same_on_b() { cmp -s "$A/Dropbox/Quelvix/$1" "$B/Dropbox/Quelvix/$1"; }
for file in notes.txt Plans/budget.csv Plans/scan.b64; do
  wait_until 90 same_on_b "$file" || { tail -n 20 "$work/sync.log" >&2; fail "$file did not arrive on B"; }
done
say "\$ cat $B/Dropbox/Quelvix/notes.txt"
cat "$B/Dropbox/Quelvix/notes.txt"
say "\$ cat $B/Dropbox/Quelvix/Plans/budget.csv"
cat "$B/Dropbox/Quelvix/Plans/budget.csv"
say "\$ sha256sum (A and B)"
sha256sum "$A/Dropbox/Quelvix/Plans/scan.b64" "$B/Dropbox/Quelvix/Plans/scan.b64"
say "stand-in's log (what travelled between the Dropbox folders):"
sed 's/^/  /' "$work/sync.log"

step "7. What the Dropbox client sees: containers only"
for name in A B; do
  say "\$ dropbox-standin ls $work/$name/Dropbox/Quelvix"
  "$standin" ls "$work/$name/Dropbox/Quelvix"
done
say "\$ dropbox-standin ls $B/Dropbox/Quelvix/Plans"
"$standin" ls "$B/Dropbox/Quelvix/Plans"
container=$("$standin" ls "$B/Dropbox/Quelvix" | grep -i '\.quelvix$' | head -n 1) || fail "no container in B's Dropbox folder"
"$standin" cat "$B/Dropbox/Quelvix/$container" >"$work/copy.quelvix"
if grep -qF "$marker" "$work/copy.quelvix"; then fail "the Dropbox client saw plain text"; fi
say "\$ dropbox-standin cat $B/Dropbox/Quelvix/$container > copy.quelvix; quelvix-tool inspect copy.quelvix"
"$tool" inspect "$work/copy.quelvix"
say "on disk (machine A's storage root, which the view decrypts):"
ls -lR "$A/.local/share/Quelvix/Quelvix"

step "8. Edit on B, the edit shows on A"
printf -- '- edited on machine B\n' >>"$B/Dropbox/Quelvix/notes.txt"
edited_on_a() { grep -q "edited on machine B" "$A/Dropbox/Quelvix/notes.txt" 2>/dev/null; }
wait_until 90 edited_on_a || { tail -n 20 "$work/sync.log" >&2; fail "B's edit did not reach A"; }
say "\$ cat $A/Dropbox/Quelvix/notes.txt"
cat "$A/Dropbox/Quelvix/notes.txt"

if [ -t 0 ]; then
  step "Try it: both machines stay mounted until you press Enter"
  say "Machine A's Quelvix folder: $A/Dropbox/Quelvix"
  say "Machine B's Quelvix folder: $B/Dropbox/Quelvix"
  say "Examples:"
  say "  echo hello > $A/Dropbox/Quelvix/hello.txt; cat $B/Dropbox/Quelvix/hello.txt"
  say "  $standin ls $A/Dropbox/Quelvix        # as the Dropbox client sees it"
  say "  $standin cat $A/Dropbox/Quelvix/hello.txt.quelvix > $work/h.quelvix; $tool inspect $work/h.quelvix"
  say "  tail -f $work/A.log $work/B.log $work/sync.log"
  say "Press Enter to unmount both and remove the demo files."
  read -r _ || true
fi

step "9. SIGTERM both: write-back, unmount, folder moved back"
for name in A B; do
  stop_app "$name" || fail "machine $name ended with status $?"
  say "machine $name stopped (exit 0): $(grep -c . "$work/$name.log") log lines; last: $(tail -n 1 "$work/$name.log")"
done
if findmnt -rn -o TARGET | grep -qF "$work/"; then fail "a view is still mounted"; fi
say "no view is mounted any more"
for name in A B; do
  say "\$ ls -lR $work/$name/Dropbox/Quelvix    (containers, directly in the Dropbox folder)"
  ls -lR "$work/$name/Dropbox/Quelvix"
  [ ! -e "$work/$name/.local/share/Quelvix/Quelvix" ] || fail "machine $name's storage root was left behind"
done
plain=$(find "$A/Dropbox" "$B/Dropbox" -type f ! -iname '*.quelvix' -print)
[ -z "$plain" ] || fail "plain files were left in a Dropbox folder: $plain"
leaks=$(grep -rlF "$marker" "$A" "$B" "$shared" "$work/sync.log" 2>/dev/null || true)
[ -z "$leaks" ] || fail "plain text was left outside the views: $leaks"
say "every file in both Dropbox folders is a container; no plain text is left anywhere under either HOME"

step "10. The server's audit trail"
for name in A; do
  say "\$ quelvix-server admin audit ${email[$name]}"
  "$server" admin --data "$work/server" audit "${email[$name]}" | tail -n 12
done

step "Done in $((SECONDS - started)) s"
