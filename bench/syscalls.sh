#!/usr/bin/env bash
# System calls the proxy makes per full TLS 1.3 P-256 handshake (terminate
# route, reference signer on loopback, a small request and its answer), by
# call: strace -c -f attached to every thread of the running proxy while
# handshake_load does N handshakes, 8 in flight. A count, not a time, so it
# does not depend on what else the machine is doing.
#
#   bash bench/syscalls.sh [handshakes]      (default 1000)
#   PROXY_BIN=other/build/vellumgate bash bench/syscalls.sh   (another build)
#   PROXY_ENV="TLS13_TICKETS=0" bash bench/syscalls.sh        (extra settings)
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
command -v strace >/dev/null || { echo "needs strace" >&2; exit 2; }
raise_fd_limit_for 64

make_p256_cert
start_ok_upstream
start_signer
# shellcheck disable=SC2086
ROUTE_0_SNI='*' ROUTE_0_UPSTREAM="127.0.0.1:$upstream_port" ROUTE_0_CERT="$work/cert.pem" \
  ROUTE_0_SIGNER="127.0.0.1:$signer_port" PROXY_LISTEN=127.0.0.1:0 VELLUMGATE_LOG=warn NO_COLOR=1 \
  env ${PROXY_ENV:-} "$proxy_bin" >"$work/proxy.out" 2>"$work/proxy.err" &
proxy=$!; pids+=($proxy)
proxy_port="$(wait_port_in "$work/proxy.out" "vellumgate is listening on")"
# A few handshakes first: lazily created state (job pools, upstream
# resolution) is not counted.
"$load_bin" --connect "127.0.0.1:$proxy_port" --sni localhost --tls 1.3 --burst 16 --in-flight 8 \
  --request-bytes 100 --threads 1 >/dev/null

strace -c -f -o "$work/strace.txt" -p "$proxy" 2>"$work/strace.err" &
tracer=$!
for ((i = 0; i < 100; i++)); do
  grep -q "attached" "$work/strace.err" 2>/dev/null && break
  sleep 0.05
done
sleep 0.5  # every thread attached
"$load_bin" --connect "127.0.0.1:$proxy_port" --sni localhost --tls 1.3 --burst "$count" --in-flight 8 \
  --request-bytes 100 --threads 1 >"$work/load.txt"
sleep 0.5  # the last connections' ends
kill -INT "$tracer"; wait "$tracer" 2>/dev/null || true
grep -E "ok|failed|handshake" "$work/load.txt" | head -3 >&2
awk -v n="$count" '
  $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" {
    name = $NF; calls = $4; total += calls; per[name] = calls / n
  }
  END {
    printf "system calls per handshake: %.1f\n", total / n
    for (c in per) if (per[c] >= 0.05) printf "  %-20s %6.2f\n", c, per[c] | "sort -k2 -nr"
  }' "$work/strace.txt"
