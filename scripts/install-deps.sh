#!/usr/bin/env bash
# Installs the Debian 12 packages of the groups named on the command line,
# with one apt-get update and one apt-get install for whatever is missing.
# Safe to run again: installed packages are not fetched twice.
#
#   bash scripts/install-deps.sh         # build + test: the build, the tests, the demonstration
#   bash scripts/install-deps.sh build   # compiling vellumgate alone (the Dockerfile)
#   bash scripts/install-deps.sh ci      # every group: all that .ci/run and its scripts use
#
# Groups: build, test, observability (scripts/ci-observability.sh), packaging
# (scripts/ci-packaging.sh), container (scripts/ci-container.sh), ci (all).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

declare -A group=(
  [build]="g++ cmake ninja-build pkg-config libasio-dev libssl-dev libfmt-dev"
  # GoogleTest; the tools the tests and the demonstration run; clang and its
  # runtime for the fuzz targets; promtool (prometheus) for the metrics tests.
  [test]="libgtest-dev googletest openssl curl netcat-openbsd procps clang libclang-rt-14-dev prometheus"
  [observability]="python3"
  [packaging]="dpkg-dev systemd yamllint python3-yaml shellcheck iproute2 util-linux curl strace"
  [container]="podman runc conmon debootstrap tar curl openssl python3 dpkg-dev"
)
names=("$@")
((${#names[@]})) || names=(build test)
packages=()
for name in "${names[@]}"; do
  if [ "$name" = ci ]; then
    for g in build test observability packaging container; do
      read -r -a more <<<"${group[$g]}"
      packages+=("${more[@]}")
    done
  elif [ -n "${group[$name]+set}" ]; then
    read -r -a more <<<"${group[$name]}"
    packages+=("${more[@]}")
  else
    echo "install-deps.sh: unknown group '$name' (build, test, observability, packaging, container, ci)" >&2
    exit 2
  fi
done
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  timeout 600 apt-get update
  timeout 1800 apt-get install -y --no-install-recommends "${missing[@]}"
fi
