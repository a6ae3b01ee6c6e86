#!/bin/bash
# Runs every fuzz target (or the ones named) for SECONDS each and reports executions, coverage
# and findings. Exits non-zero when any target found something (a crash, a leak, a time-out, an
# out-of-memory, a sanitizer report); the inputs are kept under FINDINGS/<target>/.
#   fuzz/run.sh SECONDS [TARGET...]          (TARGET: container_parser or container_parser_fuzz)
# Environment: QX_FUZZ_BUILD (build/fuzz), QX_FUZZ_CORPUS (build/fuzz/corpus; made by
# make_corpus.sh when missing), QX_FUZZ_FINDINGS (build/fuzz/findings), QX_FUZZ_MALLOC_MB (256),
# QX_FUZZ_RUNS (stop each target after this many executions, or at SECONDS, whichever comes first).
# A finding is fixed in the code and its input becomes a case in the parser's own unit tests.
set -uo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
build=${QX_FUZZ_BUILD:-$top/build/fuzz}
corpus=${QX_FUZZ_CORPUS:-$build/corpus}
findings=${QX_FUZZ_FINDINGS:-$build/findings}
malloc_mb=${QX_FUZZ_MALLOC_MB:-256}

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for bin in "$build"/fuzz/*_fuzz; do
    [ -x "$bin" ] && names+=("$(basename "$bin")")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "run.sh: no fuzz targets in $build/fuzz (configure with -DQX_FUZZ=ON and build qx_fuzz_all)" >&2
  exit 2
fi
[ -d "$corpus" ] || "$here/make_corpus.sh" "$corpus" "$build" >/dev/null || echo "run.sh: seeds incomplete" >&2

status=0
printf '%-24s %12s %8s %8s  %s\n' target executions exec/s cov result
for name in "${names[@]}"; do
  name=${name%_fuzz}
  bin="$build/fuzz/${name}_fuzz"
  if [ ! -x "$bin" ]; then
    printf '%-24s %12s %8s %8s  %s\n' "$name" - - - "not built"
    status=1
    continue
  fi
  mkdir -p "$corpus/$name" "$findings/$name"
  args=(-max_total_time="$seconds" -rss_limit_mb=512 -malloc_limit_mb="$malloc_mb" -timeout=10
        -print_final_stats=1 -artifact_prefix="$findings/$name/")
  [ -n "${QX_FUZZ_RUNS:-}" ] && args+=(-runs="$QX_FUZZ_RUNS")
  dict=$(sed -n 's|^// fuzz-dict:[ \t]*\([a-z0-9_]*\).*|\1|p' "$here/${name}_fuzz.cc" 2>/dev/null | head -1)
  [ -n "$dict" ] && [ -f "$here/dict/$dict.dict" ] && args+=(-dict="$here/dict/$dict.dict")
  log="$findings/$name/last-run.log"
  before=$(find "$findings/$name" -type f ! -name '*.log' | wc -l)
  "$bin" "${args[@]}" "$corpus/$name" >"$log" 2>&1
  rc=$?
  after=$(find "$findings/$name" -type f ! -name '*.log' | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  result=ok
  if [ $rc -ne 0 ] || [ "$after" -gt "$before" ] || grep -qE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: ' "$log"; then
    result="FINDING (exit $rc; see $log)"
    status=1
  fi
  printf '%-24s %12s %8s %8s  %s\n' "$name" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$result"
done
exit $status
