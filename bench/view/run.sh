#!/usr/bin/env bash
# Decrypted view beside gocryptfs and securefs: installs the two peers, builds the Release
# programs the bench needs, and runs bench/view/view_bench.py as root. Figures are printed and
# written to bench/view/results.md.
#
# Environment: QX_BENCH_BUILD (build folder, default build/release; configured Release if new),
# QX_BENCH_DIR (an ext4 folder for storage and mounts, default the build folder's disk),
# QX_BENCH_REPS (3), QX_BENCH_MIB (1024), QX_BENCH_ONLY (view,gocryptfs,securefs),
# QX_BENCH_NO_BUILD=1 (use what is built).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
[ "$(id -u)" = 0 ] || { echo "run.sh: run as root (drop_caches and mounts)" >&2; exit 1; }
build=${QX_BENCH_BUILD:-build/release}
work=${QX_BENCH_DIR:-$top/$build/bench/view}

missing=()
for tool in gocryptfs securefs sqlite3 openssl; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y "${missing[@]}" >/dev/null || { apt-get update >/dev/null && apt-get install -y "${missing[@]}" >/dev/null; }
fi

if [ "${QX_BENCH_NO_BUILD:-0}" != 1 ]; then
  # Keeps the folder's other settings (a tree with tests builds quelvix-view-host in tests/,
  # one without in bench/view/).
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" || {
    echo "run.sh: $build is not a Release build" >&2; exit 1; }
  cmake --build "$build" -j "${QX_BENCH_JOBS:-2}" --target quelvix-view-host quelvix-server Quelvix \
    view_bench_io container_read
fi

mkdir -p "$work"
# The script unmounts everything it mounted; this catches a script that was killed outright.
cleanup() {
  local point
  while read -r point; do
    umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null || true
  done < <(awk -v w="$work/qx-view-bench-" 'index($5, w) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
}
trap cleanup EXIT
python3 bench/view/view_bench.py --bins "$top/$build" --work "$work" --reps "${QX_BENCH_REPS:-3}" \
  --mib "${QX_BENCH_MIB:-1024}" --only "${QX_BENCH_ONLY:-view,gocryptfs,securefs}" \
  --out "$top/bench/view/results.md"
