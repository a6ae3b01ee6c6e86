#!/bin/sh
# The credential record in a real Secret Service: written, read back by another process, still
# there after the keyring daemon restarts, and without its token after sign-out. Runs its own
# session bus and gnome-keyring-daemon under a temporary HOME.
set -eu
probe=$1
for tool in dbus-run-session gnome-keyring-daemon secret-tool dbus-send; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool missing"; exit 77; }
done

home=$(mktemp -d /tmp/qx-ss-XXXXXX)
# Daemons started here are ours: they are the only ones with this HOME.
kill_our_daemons() {
  for d in /proc/[0-9]*; do
    [ "$(cat "$d/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qx "HOME=$home" && kill "${d#/proc/}" 2>/dev/null || true
  done
}
cleanup() { kill_our_daemons; rm -rf "$home"; }
trap cleanup EXIT

env -i PATH="$PATH" HOME="$home" QX_LOG_STDERR=1 PROBE="$probe" \
  dbus-run-session -- sh -eu "$(dirname "$0")/secret_service_session.sh"
