#!/usr/bin/env bash
# Concurrent full handshakes through vellumgate while every signature waits on
# a slow signer: starts the reference signer (each reply delayed), the proxy
# with one catch-all terminate route and a small HTTP upstream, then opens N
# TLS connections at once with build/bench/handshake_load. Prints the burst
# line, the proxy's thread count before and at most during the burst, and the
# target. Loopback only; every port is chosen by the kernel.
#
#   bash bench/concurrent_handshakes.sh [N] [DELAY_MS ...]
#
# N defaults to 1000, DELAY_MS to 200; give several delays to compare, for
# example `bash bench/concurrent_handshakes.sh 1000 200 0`. Needs
# build/vellumgate, build/vellumgate-signer and build/bench/handshake_load.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
shift || true
delays=("$@")
[ "${#delays[@]}" -gt 0 ] || delays=(200)

. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
raise_fd_limit_for "$count"

threads_of() {  # pid
  local key value
  while read -r key value _; do
    [ "$key" = "Threads:" ] && { echo "$value"; return 0; }
  done <"/proc/$1/status"
  return 1
}

make_p256_cert

start_ok_upstream

status=0
for delay in "${delays[@]}"; do
  start_signer --delay-ms "$delay"

  start_proxy

  before="$(threads_of "$proxy")"
  rm -f "$work/stop" "$work/max"
  sample_max threads_of "$proxy" "$work/stop" "$work/max" 1200 &
  sampler=$!; pids+=($sampler)
  rc=0
  line="$("$load_bin" --connect "127.0.0.1:$proxy_port" --burst "$count" --timeout 30)" || rc=$?
  touch "$work/stop"
  wait "$sampler" || true
  stop "$sampler"

  echo "signer delay ${delay} ms:"
  echo "$line"
  echo "proxy threads: $before before, $(cat "$work/max") max during the burst"
  echo "(target: all $count in < 1.5 s; proxy threads must not grow with pending signatures)"
  [ "$rc" -eq 0 ] || status=1

  stop "$proxy" "$signer"
done
exit "$status"
