#!/usr/bin/env bash
# Builds every fuzz target and runs each for a bounded time (default 60 s)
# from its seed corpus in fuzz/corpus/<name>. Fails on the first finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz
shopt -s nullglob
for src in fuzz/*_fuzz.cpp; do
  name="$(basename "$src" .cpp)"
  work="build-fuzz/corpus-$name"
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== fuzzing $name for ${seconds}s"
  "build-fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="build-fuzz/$name-" -print_final_stats=1 "$work" "${seeds[@]}"
done
