#!/bin/sh
# Runs inside dbus-run-session (see secret_service_test.sh).
set -eu

start_keyring() {
  echo -n keyring-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}

owner_pid() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}'
}

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}

wait_released() {
  deadline=$(($(date +%s) + 20))
  while has_owner; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "keyring daemon did not stop"; exit 1; }
  done
}

record() { secret-tool lookup service com.quelvix.Quelvix account QuelvixKeys; }

start_keyring
"$PROBE" write
record | grep -q '"user.token.secret":"sec-1"' || { echo "record not in the Secret Service"; exit 1; }
[ ! -e "$HOME/.local/share/com.quelvix.Quelvix/secrets/secrets.json" ] || { echo "file store used"; exit 1; }
"$PROBE" check

pid=$(owner_pid)
[ -n "$pid" ] || { echo "no Secret Service owner"; exit 1; }
kill "$pid"
wait_released
start_keyring
"$PROBE" check

"$PROBE" signout
text=$(record)
case "$text" in
  *user.token*|*keycache.token*|*variables.*) echo "sign-out left credentials behind"; exit 1 ;;
  *'"user.email":"ann@example.com"'*) ;;
  *) echo "sign-out lost the e-mail"; exit 1 ;;
esac
echo "secret service record: ok"
