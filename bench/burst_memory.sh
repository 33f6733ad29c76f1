#!/usr/bin/env bash
# Memory after a burst of concurrent handshakes: starts the reference signer
# (each reply delayed), an upstream and the proxy with one catch-all
# terminate route, opens N TLS connections at once with
# build/bench/handshake_load, and prints the proxy's resident size at start,
# its peak during the burst (sampled every 50 ms), and 1 s and 5 s after the
# burst ended. Loopback only; every port is chosen by the kernel.
#
#   bash bench/burst_memory.sh [N] [DELAY_MS ...]
#
# N defaults to 3000, DELAY_MS to 1000; several delays run one after the
# other, each against a fresh proxy. Settings for the proxy come from the
# environment (for example MALLOC_ARENA_MAX=2 bash bench/burst_memory.sh).
# Target: 5 s after the burst, within 40 MiB of the size at start.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-3000}"
shift || true
delays=("$@")
[ "${#delays[@]}" -gt 0 ] || delays=(1000)

. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
raise_fd_limit_for "$count"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

make_p256_cert

start_ok_upstream

status=0
for delay in "${delays[@]}"; do
  start_signer --delay-ms "$delay"
  start_proxy
  sleep 0.5  # let start-up settle before the first figure
  start_kib="$(rss_kib "$proxy")"

  rm -f "$work/stop" "$work/max"
  sample_max rss_kib "$proxy" "$work/stop" "$work/max" &
  sampler=$!; pids+=($sampler)
  rc=0
  line="$("$load_bin" --connect "127.0.0.1:$proxy_port" --burst "$count" --timeout 60 2>&1)" || rc=$?
  touch "$work/stop"
  wait "$sampler" || true
  stop "$sampler"
  sleep 1
  after1="$(rss_kib "$proxy")"
  sleep 4
  after5="$(rss_kib "$proxy")"

  echo "signer delay ${delay} ms, $count concurrent handshakes:"
  echo "$line"
  echo "proxy RSS MiB: start $(mib "$start_kib"), peak $(mib "$(cat "$work/max")"), 1 s after $(mib "$after1"), 5 s after $(mib "$after5") (+$(mib $((after5 - start_kib))) over start)"
  [ "$rc" -eq 0 ] || status=1
  stop "$proxy" "$signer"
done
exit "$status"
