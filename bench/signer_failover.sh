#!/usr/bin/env bash
# Handshake latency through a route with two reference signers (same key),
# under a steady load from build/bench/handshake_load (--rate C, full
# handshakes, no resumption). Runs, each printing the load's rate and
# latency lines and the proxy's signer warnings:
#
#   outage  the first signer is stopped (its port closed) after 2 s;
#   freeze  the first signer is frozen (SIGSTOP: its port open, no reply, so
#           attempts time out) after 2 s;
#   hedge   first a baseline (no delays, no hedge), then the first signer
#           delays a random 10 % of its replies by 500 ms, once without and
#           once with SIGNER_HEDGE_MS; the hedged run prints how far its p99
#           is from its median and from the baseline's p99.
#
#   bash bench/signer_failover.sh [C] [SECONDS] [HEDGE_MS]
#   SCENARIOS="hedge" bash bench/signer_failover.sh    # only some of the runs
#
# C defaults to 32, SECONDS to 10. HEDGE_MS defaults to "median": the median
# sign latency the proxy itself measured in the baseline run (its
# vellumgate_sign_duration_seconds histogram, interpolated within the
# bucket), rounded up to whole milliseconds; a number sets it instead.
# Targets: no failed handshake during an outage or a freeze, and after the
# first SIGNER_TIMEOUT_MS (300 here) no handshake waits on the frozen signer
# until SIGNER_DOWN_SECS (5) passes; with the hedge, p99 within 2 x HEDGE_MS
# of the median (the hedge run prints the comparison)... on a quiet machine:
# each run prints `uptime` first.
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-32}"
seconds="${2:-10}"
hedge_ms="${3:-median}"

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
    PROXY_LISTEN=127.0.0.1:0 METRICS_LISTEN=127.0.0.1:0 VELLUMGATE_LOG=info,vellumgate::remote_key=debug \
    NO_COLOR=1 "$@" "$proxy_bin" >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy=$!; pids+=($proxy)
  proxy_port="$(wait_port_in "$work/proxy.out" "vellumgate is listening on")"
  metrics_port="$(wait_port_in "$work/proxy.out" "Prometheus metrics on")"
}

load() {  # the load's output, also kept in $work/load.out
  "$load_bin" --connect "127.0.0.1:$proxy_port" --rate "$rate" --seconds "$seconds" --no-resume \
    | tee "$work/load.out" || true
}

# The median of the proxy's sign latency so far, in ms (linear within the
# histogram bucket that holds it).
median_sign_ms() {
  python3 - "$metrics_port" <<'PY'
import re, sys, urllib.request
doc = urllib.request.urlopen("http://127.0.0.1:%s/metrics" % sys.argv[1], timeout=10).read().decode()
buckets = [(float("inf") if le == "+Inf" else float(le), float(n))
           for le, n in re.findall(r'^vellumgate_sign_duration_seconds_bucket\{.*le="([^"]+)"\} (\S+)$', doc, re.M)]
total = buckets[-1][1] if buckets else 0
if total == 0:
    sys.exit("no signatures measured")
lower, below = 0.0, 0.0
for le, n in buckets:
    if n >= total / 2:
        upper = le if le != float("inf") else lower
        share = (total / 2 - below) / (n - below) if n > below else 1
        print("%.3f" % (1000 * (lower + (upper - lower) * share)))
        break
    lower, below = le, n
PY
}

# "p50 X ms ... p99 Y ms" from the load's latency line: "X Y".
latency_p50_p99() {
  sed -nE 's/^latency: p50 ([0-9.]+) ms, .* p99 ([0-9.]+) ms.*/\1 \2/p' "$work/load.out"
}

scenarios="${SCENARIOS:-outage freeze hedge}"
for scenario in $scenarios; do
  [ "$scenario" = hedge ] && continue
  echo "== $scenario: first signer $( [ $scenario = outage ] && echo stopped || echo frozen ) after 2 s"
  echo "uptime: $(uptime)"
  start_two_signers
  start_failover_proxy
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

case " $scenarios " in *" hedge "*) ;; *) exit 0 ;; esac
# First the same load without the slow tail: the spread of handshake latency
# this machine shows by itself, and the signer's median latency under about
# the load the hedged run carries (the unhedged slow tail holds connections
# for 500 ms and so carries far fewer handshakes).
for hedge in baseline 0 "$hedge_ms"; do
  if [ "$hedge" = median ]; then
    hedge="$(awk -v m="$measured_median" 'BEGIN { h = int(m); if (h < m) h++; if (h < 1) h = 1; print h }')"
    echo "(SIGNER_HEDGE_MS from the baseline's median sign latency, $measured_median ms, rounded up)"
  fi
  echo "uptime: $(uptime)"
  if [ "$hedge" = baseline ]; then
    echo "== no slow tail, SIGNER_HEDGE_MS=0 (baseline)"
    start_two_signers
    start_failover_proxy SIGNER_TIMEOUT_MS=1000
  else
    echo "== slow tail on the first signer (10 % of replies +500 ms), SIGNER_HEDGE_MS=$hedge"
    start_two_signers --delay-ms 500 --delay-percent 10
    # The delayed replies stay within the attempt's timeout here.
    start_failover_proxy SIGNER_TIMEOUT_MS=1000 SIGNER_HEDGE_MS="$hedge"
  fi
  load
  median="$(median_sign_ms || echo '?')"
  echo "median sign latency (proxy's histogram): $median ms"
  read -r p50 p99 <<<"$(latency_p50_p99)" || true
  if [ "$hedge" = baseline ]; then
    measured_median="$median" base_p99="${p99:-}"
  elif [ "$hedge" != 0 ] && [ -n "${p99:-}" ]; then
    awk -v a="$p50" -v b="$p99" -v h="$hedge" -v base="$base_p99" 'BEGIN {
      printf "p99 - p50 = %.1f ms, 2 x SIGNER_HEDGE_MS = %d ms: %s\n", b - a, 2 * h, (b - a <= 2 * h) ? "within" : "NOT within"
      if (base != "") printf "p99 - baseline p99 = %.1f ms\n", b - base }'
  fi
  stop "$proxy" "$signer1" "$signer2"
done
