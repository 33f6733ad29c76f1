#!/usr/bin/env bash
# Soak: many idle connections held at once, passthrough and terminated, and
# the proxy's resident memory per connection. Starts the reference signer,
# one echoing upstream and the proxy with a passthrough route (pass.test) and
# a terminate route (tls.test), then
#   1. opens P passthrough connections (a real ClientHello for pass.test, its
#      echo read back, then silence; 100 being opened at a time),
#   2. opens T terminated connections (build/bench/handshake_load --hold: a
#      full handshake and one "ping" round trip each, then silence; 20 at a
#      time per client),
#   3. holds them all for HOLD seconds, sampling the open-connections gauge,
#      the resident memory and the CPU time the proxy spent,
#   4. sends one more round trip on every passthrough connection to show it
#      was still there.
# Prints VmRSS after a warm-up, after step 1 and after step 2, and the cost
# per connection of each kind.
#
# A proxy process holds two descriptors per connection. When the hard
# descriptor limit (`ulimit -Hn`) is too low for P + T connections in one
# process, the script runs as many replicas as it takes (each on its own
# port, the connections split evenly between them, as under an L4 balancer)
# and adds their figures up; it says so.
# Loopback only; every port is chosen by the kernel.
#
#   bash bench/soak.sh [P] [T] [HOLD_SECS]
#
# P defaults to 10000, T to 2000, HOLD_SECS to 30. Targets: every connection
# held to the end; at most 4 KiB per idle passthrough connection and 16 KiB
# per idle terminated one.
#
# Needs build/vellumgate, build/vellumgate-signer and build/bench/handshake_load.
set -euo pipefail
cd "$(dirname "$0")/.."
passthrough="${1:-10000}"
terminated="${2:-2000}"
hold="${3:-30}"

. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
ulimit -n "$(ulimit -Hn)"
limit="$(ulimit -n)"
total=$((passthrough + terminated))
# The upstream holds both ends' worth of connections in one process.
[ "$limit" -gt $((total + 400)) ] || { echo "ulimit -n $limit is too low for $total connections" >&2; exit 2; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sum() { local s=0 v; for v in "$@"; do s=$((s + v)); done; echo "$s"; }

# The proxy's default MAX_CONNECTIONS for this descriptor limit, less a
# margin for the warm-up's connections still closing.
per_replica=$(( (limit - 64 - ( (limit - 64) / 4 < 4096 ? (limit - 64) / 4 : 4096 )) / 2 - 200 ))
replicas=$(( (total + per_replica - 1) / per_replica ))

make_p256_cert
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

proxies=(); ports=(); metrics_ports=()
for ((r = 0; r < replicas; r++)); do
  ROUTE_0_SNI=pass.test ROUTE_0_MODE=passthrough ROUTE_0_UPSTREAM="127.0.0.1:$upstream_port" \
    ROUTE_1_SNI=tls.test ROUTE_1_UPSTREAM="127.0.0.1:$upstream_port" ROUTE_1_CERT="$work/cert.pem" \
    ROUTE_1_SIGNER="127.0.0.1:$signer_port" PROXY_LISTEN=127.0.0.1:0 METRICS_LISTEN=127.0.0.1:0 \
    VELLUMGATE_LOG=info NO_COLOR=1 "$proxy_bin" >"$work/proxy-$r.out" 2>"$work/proxy-$r.err" &
  proxies+=($!); pids+=($!)
  ports+=("$(wait_port_in "$work/proxy-$r.out" "vellumgate is listening on")")
  metrics_ports+=("$(wait_port_in "$work/proxy-$r.out" "Prometheus metrics on")")
done
share() {  # total replica: this replica's part of total
  echo $(( $1 / replicas + ($2 < $1 % replicas ? 1 : 0) ))
}

# Passthrough clients: one process, asyncio. Argument: PORT:COUNT,...
cat >"$work/pass_clients.py" <<'EOF'
import asyncio, ssl, sys

def client_hello(sni):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname=sni)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()

HELLO = client_hello('pass.test')

async def open_one(port, gate, held):
    async with gate:
        reader, writer = await asyncio.wait_for(asyncio.open_connection('127.0.0.1', port), 30)
        writer.write(HELLO)
        await writer.drain()
        await asyncio.wait_for(reader.readexactly(len(HELLO)), 30)
        held.append((reader, writer))

async def ping(reader, writer):
    writer.write(b'ping\n')
    await writer.drain()
    return await asyncio.wait_for(reader.readexactly(5), 30) == b'ping\n'

async def main():
    targets = [tuple(map(int, t.split(':'))) for t in sys.argv[1].split(',')]
    gate, held = asyncio.Semaphore(100), []
    results = await asyncio.gather(*(open_one(port, gate, held) for port, n in targets for _ in range(n)),
                                   return_exceptions=True)
    errors = [r for r in results if isinstance(r, BaseException)]
    print(f"holding {len(held)} connections, {len(errors)} failed" + (f" (first: {errors[0]!r})" if errors else ''),
          flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.read)
    if sys.argv[2:] == ['--ping']:
        answers = await asyncio.gather(*(ping(r, w) for r, w in held), return_exceptions=True)
        print(f"answered a round trip after the hold: {sum(1 for a in answers if a is True)} of {len(held)}",
              flush=True)
    for _, writer in held:
        writer.close()

asyncio.run(main())
EOF

# Runs a client that holds its connections until the fifo $2 is closed;
# waits (bounded) for its "holding N connections" line in $1.
wait_holding() {  # out-file pid
  local held=""
  for ((i = 0; i < 1800; i++)); do
    held="$(sed -n 's/^holding \([0-9]*\) connections.*$/\1/p' "$1")"
    [ -n "$held" ] && { echo "$held"; return 0; }
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  cat "$1" >&2
  echo "a client did not reach its idle state" >&2
  return 1
}

# Warm-up on both routes of every replica, connections closed again.
warm_targets=""
for ((r = 0; r < replicas; r++)); do
  "$load_bin" --connect "127.0.0.1:${ports[r]}" --sni tls.test --burst 200 --in-flight 20 >/dev/null
  warm_targets+="${warm_targets:+,}${ports[r]}:200"
done
python3 "$work/pass_clients.py" "$warm_targets" </dev/null >/dev/null
sleep 1

rss_all() { local r out=(); for r in "${proxies[@]}"; do out+=("$(rss_kib "$r")"); done; sum "${out[@]}"; }
ticks_all() { local r out=(); for r in "${proxies[@]}"; do out+=("$(cpu_ticks "$r")"); done; sum "${out[@]}"; }
open_all() {
  local r total=0 v
  for r in "${metrics_ports[@]}"; do
    v="$(python3 -c "import sys, urllib.request
for l in urllib.request.urlopen('http://127.0.0.1:$r/metrics', timeout=5).read().decode().splitlines():
    if l.startswith('vellumgate_open_connections '): print(l.split()[1])")"
    total=$((total + v))
  done
  echo "$total"
}

rss0="$(rss_all)"
started=$(date +%s)

# Every client holds its connections until its standard input, a fifo,
# ends. All of them start (and wait to open their fifo) before this shell
# opens the writing ends, so that none inherits another's.
targets=""
for ((r = 0; r < replicas; r++)); do targets+="${targets:+,}${ports[r]}:$(share "$passthrough" "$r")"; done
mkfifo "$work/hold-pass"
python3 "$work/pass_clients.py" "$targets" --ping <"$work/hold-pass" >"$work/pass.out" 2>&1 &
pass_client=$!; pids+=($pass_client)
tls_clients=()
for ((r = 0; r < replicas; r++)); do
  mkfifo "$work/hold-tls-$r"
  "$load_bin" --connect "127.0.0.1:${ports[r]}" --sni tls.test --burst "$(share "$terminated" "$r")" --in-flight 20 \
    --timeout 600 --hold <"$work/hold-tls-$r" >"$work/tls-$r.out" 2>&1 &
  tls_clients+=($!); pids+=($!)
done

exec 3>"$work/hold-pass"
held_pass="$(wait_holding "$work/pass.out" "$pass_client")"
sleep 1
rss1="$(rss_all)"

held_tls=0
for ((r = 0; r < replicas; r++)); do eval "exec $((4 + r))>\"\$work/hold-tls-\$r\""; done
for ((r = 0; r < replicas; r++)); do
  held_tls=$((held_tls + $(wait_holding "$work/tls-$r.out" "${tls_clients[r]}")))
done
sleep 1
rss2="$(rss_all)"
opened=$(( $(date +%s) - started ))

echo "descriptor limit $limit: $replicas proxy replica(s), at most $per_replica connections each"
echo "opened $held_pass of $passthrough passthrough and $held_tls of $terminated terminated connections in $opened s"
for ((r = 0; r < replicas; r++)); do echo "  replica $r: $(head -1 "$work/tls-$r.out")"; done
echo "holding them for $hold s:"
ticks0="$(ticks_all)"
for ((s = 0; s < hold; s += 10)); do
  step=$(( hold - s < 10 ? hold - s : 10 ))
  sleep "$step"
  echo "  +$((s + step)) s: open connections $(open_all), VmRSS $(rss_all) KiB"
done
ticks1="$(ticks_all)"
open_end="$(open_all)"

exec 3>&-
wait "$pass_client" || true
sed -n '2,$p' "$work/pass.out"
for ((r = 0; r < replicas; r++)); do eval "exec $((4 + r))>&-"; done
for c in "${tls_clients[@]}"; do wait "$c" || true; done

hz="$(getconf CLK_TCK)"
awk -v p="$held_pass" -v t="$held_tls" -v r0="$rss0" -v r1="$rss1" -v r2="$rss2" -v open="$open_end" \
    -v ticks=$((ticks1 - ticks0)) -v hz="$hz" -v hold="$hold" 'BEGIN {
  printf "VmRSS (all replicas): %d KiB after warm-up, %d KiB with the passthrough ones, %d KiB with all\n", r0, r1, r2
  printf "idle passthrough: %.2f KiB per connection (target <= 4)\n", (r1 - r0) / p
  printf "idle terminated:  %.2f KiB per connection (target <= 16)\n", (r2 - r1) / t
  printf "open at the end of the hold: %d of %d; proxy CPU while holding: %.2f s in %d s\n", open, p + t, ticks / hz, hold
}'
