#!/usr/bin/env bash
# The unit and process tests again under ThreadSanitizer, in build-tsan.
# Every report goes to a file in build-tsan/tsan-reports, also those of the
# child processes the process tests start (the proxy, the signer), whose
# standard error a test may not show; any report fails the run.
# No suppressions: none are needed. OpenSSL's async jobs switch stacks
# (swapcontext) but only ever on the thread that started them, so the
# switches cannot make two threads' accesses look unordered.
# Extra arguments go to the CMake configure step (e.g.
# -DCMAKE_CXX_COMPILER_LAUNCHER=ccache).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_TSAN=ON -DVELLUMGATE_WERROR=ON \
  -DVELLUMGATE_BENCH=OFF "$@"
cmake --build build-tsan
reports="$PWD/build-tsan/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" || status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  cat "$reports"/report.*
  echo "ThreadSanitizer reported the above" >&2
  status=1
fi
exit "$status"
