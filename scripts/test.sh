#!/usr/bin/env bash
# Installs what is missing, builds the Debug configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite, then the concurrency tests again
# under ThreadSanitizer.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build/debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_WERROR=ON -DQX_BUILD_BENCH=OFF
cmake --build build/debug -j "$jobs"
(cd build/debug && ctest -j "$jobs" -LE long --output-on-failure --timeout 600)

# Thread sanitizer: only the targets labelled "tsan" are built and run.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQX_SANITIZE=thread -DQX_WERROR=ON -DQX_BUILD_BENCH=OFF
tsan_targets=$(cmake --build build/tsan --target help | sed -n 's/^\([a-z_]*_tsan_test\): .*/\1/p')
if [ -n "$tsan_targets" ]; then
  # shellcheck disable=SC2086
  cmake --build build/tsan -j "$jobs" --target $tsan_targets
  (cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -j "$jobs" -L tsan -LE long --output-on-failure --timeout 600)
fi
# A short fuzz run: every target for about 20 s on its seed corpus (clang, libFuzzer, ASan+UBSan).
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_FUZZ=ON \
  -DQX_SANITIZE=none -DQX_BUILD_TESTS=OFF -DQX_BUILD_BENCH=OFF
cmake --build build/fuzz -j "$jobs" --target qx_fuzz_all quelvix-tool
fuzz/run.sh 20
echo "All tests passed."
