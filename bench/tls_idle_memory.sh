#!/usr/bin/env bash
# Resident memory of idle terminated TLS connections: starts the reference
# signer, an echoing upstream and the proxy with one catch-all terminate
# route, warms the proxy up, then opens N TLS connections (20 at a time, so
# that what is measured is the idle connections and not the peak of a
# burst) that each complete a full handshake and one small round trip
# ("ping") and then stay idle.
# Prints the proxy's VmRSS before and after and the cost per connection.
# Loopback only; every port is chosen by the kernel.
#
#   bash bench/tls_idle_memory.sh [N] [1.3|1.2]
#
# Needs build/vellumgate, build/vellumgate-signer and build/bench/handshake_load.
set -euo pipefail
cd "$(dirname "$0")/.."
count="${1:-1000}"
tls="${2:-1.3}"


. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
raise_fd_limit_for "$count"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

make_p256_cert

# Upstream: echoes whatever arrives and keeps every connection open.
start_upstream '
import asyncio
async def handle(reader, writer):
    try:
        while data := await reader.read(4096):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()'
start_signer
start_proxy

# Warm-up: the loops, OpenSSL's per-thread job pools and Asio's caches exist
# before the measurement starts.
"$load_bin" --connect "127.0.0.1:$proxy_port" --tls "$tls" --burst 200 --in-flight 20 >/dev/null

before="$(rss_kib "$proxy")"
mkfifo "$work/hold"
"$load_bin" --connect "127.0.0.1:$proxy_port" --tls "$tls" --burst "$count" --in-flight 20 --hold <"$work/hold" >"$work/load.out" &
load=$!; pids+=($load)
exec 3>"$work/hold"  # the client holds its connections until this closes
held=""
for ((i = 0; i < 600; i++)); do
  held="$(sed -n 's/^holding \([0-9]*\) connections$/\1/p' "$work/load.out")"
  [ -n "$held" ] && break
  kill -0 "$load" 2>/dev/null || break
  sleep 0.1
done
[ -n "$held" ] || { cat "$work/load.out" >&2; echo "the client did not reach its idle state" >&2; exit 1; }
after="$(rss_kib "$proxy")"
exec 3>&-
wait "$load" || true

head -1 "$work/load.out"
awk -v n="$held" -v b="$before" -v a="$after" -v t="$tls" 'BEGIN {
  printf "idle TLS %s connections: %d  VmRSS %d KiB -> %d KiB  = %.2f KiB per connection (target <= 16)\n", t, n, b, a, (a - b) / n }'
