#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demonstration
# use. Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  g++ cmake ninja-build pkg-config
  libasio-dev libssl-dev libfmt-dev libgtest-dev googletest
  openssl curl netcat-openbsd procps
  clang libclang-rt-14-dev
  prometheus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
