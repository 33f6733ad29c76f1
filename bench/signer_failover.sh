#!/usr/bin/env bash
# Handshake latency through a route with two reference signers (same key),
# under a steady load from build/bench/handshake_load (--rate C, full
# handshakes, no resumption). Three runs, each printing the load's rate and
# latency lines and the proxy's signer warnings:
#
#   outage  the first signer is stopped (its port closed) after 2 s;
#   freeze  the first signer is frozen (SIGSTOP: its port open, no reply, so
#           attempts time out) after 2 s;
#   hedge   the first signer delays a random 10 % of its replies by 500 ms,
#           once without and once with SIGNER_HEDGE_MS.
#
#   bash bench/signer_failover.sh [C] [SECONDS] [HEDGE_MS]
#
# C defaults to 32, SECONDS to 10, HEDGE_MS to 2 (set it near the signer's
# median latency on this machine). Targets: no failed handshake during an
# outage or a freeze, and after the first SIGNER_TIMEOUT_MS (300 here) no
# handshake waits on the frozen signer until SIGNER_DOWN_SECS (5) passes;
# with the hedge, p99 within 2 x HEDGE_MS of the median... on a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-32}"
seconds="${2:-10}"
hedge_ms="${3:-2}"

. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
raise_fd_limit_for "$rate"
make_p256_cert

start_upstream '
import asyncio
async def handle(reader, writer):
    writer.close()'

start_two_signers() {  # extra arguments of the first signer
  NO_COLOR=1 VELLUMGATE_LOG=info "$signer_bin" --listen 127.0.0.1:0 --cert "$work/cert.pem" \
    --key "$work/key.pem" "$@" >"$work/signer1.log" 2>&1 &
  signer1=$!; pids+=($signer1)
  port1="$(wait_port_in "$work/signer1.log" "signer listening")"
  NO_COLOR=1 VELLUMGATE_LOG=info "$signer_bin" --listen 127.0.0.1:0 --cert "$work/cert.pem" \
    --key "$work/key.pem" >"$work/signer2.log" 2>&1 &
  signer2=$!; pids+=($signer2)
  port2="$(wait_port_in "$work/signer2.log" "signer listening")"
}

start_failover_proxy() {  # extra VAR=value settings
  env ROUTE_0_SNI='*' ROUTE_0_UPSTREAM="127.0.0.1:$upstream_port" ROUTE_0_CERT="$work/cert.pem" \
    ROUTE_0_SIGNER="127.0.0.1:$port1,127.0.0.1:$port2" SIGNER_TIMEOUT_MS=300 SIGNER_DOWN_SECS=5 \
    PROXY_LISTEN=127.0.0.1:0 VELLUMGATE_LOG=info,vellumgate::remote_key=debug NO_COLOR=1 "$@" \
    "$proxy_bin" >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy=$!; pids+=($proxy)
  proxy_port="$(wait_port_in "$work/proxy.out" "vellumgate is listening on")"
}

load() {
  "$load_bin" --connect "127.0.0.1:$proxy_port" --rate "$rate" --seconds "$seconds" --no-resume || true
}

for scenario in ${SCENARIOS:-outage freeze}; do
  start_two_signers
  start_failover_proxy
  echo "== $scenario: first signer $( [ $scenario = outage ] && echo stopped || echo frozen ) after 2 s"
  (sleep 2; if [ "$scenario" = outage ]; then kill -TERM "$signer1"; else kill -STOP "$signer1"; fi) &
  pids+=($!)
  load
  grep -E "signer (marked down|is back up)" "$work/proxy.out" | sed 's/^[^ ]* *//' || true
  # Each timed-out send is a handshake that waited SIGNER_TIMEOUT_MS on the
  # frozen signer: per second of the run (HH:MM:SS), how many.
  echo "sends that timed out, per second:"
  grep "RSP request timed out" "$work/proxy.out" | cut -c12-19 | uniq -c | sed 's/^/  /' || true
  kill -CONT "$signer1" 2>/dev/null || true
  stop "$proxy" "$signer1" "$signer2"
done

for hedge in 0 "$hedge_ms"; do
  start_two_signers --delay-ms 500 --delay-percent 10
  # The delayed replies stay within the attempt's timeout here.
  start_failover_proxy SIGNER_TIMEOUT_MS=1000 SIGNER_HEDGE_MS="$hedge"
  echo "== slow tail on the first signer (10 % of replies +500 ms), SIGNER_HEDGE_MS=$hedge"
  load
  stop "$proxy" "$signer1" "$signer2"
done
