#!/usr/bin/env bash
# Builds the fuzz targets and runs each for a bounded time from its seed
# corpus in fuzz/corpus/<name> (the inputs it finds are kept in
# build-fuzz/corpus-<name>, so a later run goes on from there). Fails on the
# first finding; the input is left in build-fuzz/<name>-crash-*.
#
#   bash fuzz/run.sh --total 105          # CI: 105 s shared by all targets
#   bash fuzz/run.sh 3600                 # a long run: 3600 s for each target
#   bash fuzz/run.sh 3600 client_hello_fuzz proxy_header_fuzz   # only these
#
# With --total the time is split evenly (at least 5 s each), so adding a
# target does not lengthen CI. Without it the number is seconds per target
# (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
total=""
seconds=60
if [ "${1:-}" = --total ]; then
  total=${2:?--total needs a number of seconds}
  shift 2
elif [ $# -gt 0 ]; then
  seconds=$1
  shift
fi
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=()
if [ $# -gt 0 ]; then
  targets=("$@")
else
  shopt -s nullglob
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build build-fuzz --target "${targets[@]}"
if [ -n "$total" ]; then
  seconds=$((total / ${#targets[@]}))
  ((seconds >= 5)) || seconds=5
fi
for name in "${targets[@]}"; do
  work="build-fuzz/corpus-$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== fuzzing $name for ${seconds}s"
  "build-fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$name-" -print_final_stats=1 "$work" "${seeds[@]}"
done
