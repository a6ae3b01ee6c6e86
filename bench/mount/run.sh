#!/usr/bin/env bash
# Mount-level figures of `quelvix --headless`: event latency seen by the sync client, mount and
# unmount times over many files, propagation between two simulated machines joined by the
# Dropbox stand-in. Runs bench/mount/mount_bench.py as root; figures are printed and written to
# bench/mount/results.md. Nothing is asserted about speed.
#
# Environment: QX_BENCH_BUILD (build folder; default build/release when it holds quelvix,
# quelvix-tool, quelvix-server and dropbox-standin, else build/debug), QX_BENCH_DIR (parent of the
# work folder, default /tmp; one ext4 file system), QX_MOUNT_LATENCY_FILES (200),
# QX_MOUNT_FILES (10000), QX_MOUNT_PER_FOLDER (100), QX_MOUNT_SYNC_FILES (1000),
# QX_MOUNT_ONLY (latency,sync,mount), QX_MOUNT_TIMEOUT (900 s per long wait),
# QX_MOUNT_KEEP=1 (keep the work folder and its logs).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
[ "$(id -u)" = 0 ] || { echo "run.sh: run as root (FUSE mounts of simulated machines)" >&2; exit 1; }
command -v fusermount3 >/dev/null || { echo "run.sh: fusermount3 is needed (package fuse3)" >&2; exit 1; }
[ -e /dev/fuse ] || { echo "run.sh: /dev/fuse is missing" >&2; exit 1; }

has_all() {
  local b=$1
  [ -x "$b/app/ui/quelvix" ] && [ -x "$b/tools/quelvix-tool" ] && [ -x "$b/devserver/quelvix-server" ] &&
    [ -x "$b/tools/dropbox-standin" ]
}
if [ -n "${QX_BENCH_BUILD:-}" ]; then
  build=$(cd "$QX_BENCH_BUILD" && pwd)
elif has_all build/release; then
  build=$top/build/release
else
  build=$top/build/debug
fi
has_all "$build" || { echo "run.sh: $build lacks quelvix, quelvix-tool, quelvix-server or dropbox-standin" >&2; exit 1; }

# A real interpreter (not a launcher script): the watcher is started through a link to it.
python=$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')

# Short: each machine's service socket lives under its HOME and must fit in sun_path.
run_dir=$(mktemp -d "${QX_BENCH_DIR:-/tmp}/qxmb.XXXXXX")
# The driver stops everything it started and then removes its pid list; this catches a driver
# that was killed outright. Only pids still running one of the bench's programs are signalled.
ours() {
  case $(cat "/proc/$1/comm" 2>/dev/null) in
    quelvix|quelvix-server|dropbox-standin|dropbox-watch) return 0 ;;
  esac
  return 1
}
cleanup() {
  local status=$? pid point
  set +e
  # The stand-in daemon restarted by a mount is not the driver's child; its pid is in its state.
  for pid in $(cat "$run_dir"/*/pids "$run_dir"/*/standin/.dropbox-standin/pid 2>/dev/null); do
    ours "$pid" && kill -TERM "$pid" 2>/dev/null
  done
  for pid in $(cat "$run_dir"/*/pids "$run_dir"/*/standin/.dropbox-standin/pid 2>/dev/null); do
    for _ in $(seq 1 300); do ours "$pid" || break; sleep 0.1; done
    ours "$pid" && kill -KILL "$pid" 2>/dev/null
  done
  while read -r point; do
    fusermount3 -uz "$point" 2>/dev/null || umount -l "$point" 2>/dev/null
  done < <(awk -v w="$run_dir/" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
  [ "${QX_MOUNT_KEEP:-0}" = 1 ] || rm -rf --one-file-system "$run_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

keep=()
[ "${QX_MOUNT_KEEP:-0}" = 1 ] && keep=(--keep) && echo "run.sh: work folder $run_dir is kept"
python3 bench/mount/mount_bench.py --bins "$build" --work "$run_dir" --python "$python" \
  --latency-files "${QX_MOUNT_LATENCY_FILES:-200}" --files "${QX_MOUNT_FILES:-10000}" \
  --per-folder "${QX_MOUNT_PER_FOLDER:-100}" --sync-files "${QX_MOUNT_SYNC_FILES:-1000}" \
  --only "${QX_MOUNT_ONLY:-latency,sync,mount}" --timeout "${QX_MOUNT_TIMEOUT:-900}" \
  --out "$top/bench/mount/results.md" "${keep[@]}"
