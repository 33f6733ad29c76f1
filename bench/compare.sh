#!/usr/bin/env bash
# vellumgate beside Debian's nginx (stream module) and HAProxy doing the same
# jobs in one run, on loopback: the same P-256 certificate, the same
# upstreams, the same buffer size, two workers each, no session resumption.
# Each measurement is repeated and the table shows medians, with each
# proxy's ratio to the best peer (lower is better for CPU and memory).
#
#   bash bench/compare.sh [seconds-per-run] [repeats] [buffer-bytes]
#   VG_BUFFER=8192 bash bench/compare.sh 10 3 16384   (vellumgate at its
#                default buffer, the peers at 16 KiB)
#   bash bench/compare.sh --quick   (a smoke run: 2 s, 1 repeat, 200 idle
#                connections; the figures are rough)
#
# Defaults: 10 s, 3 repeats, 16384 bytes. Installs nginx, its stream module,
# haproxy and iperf3 from Debian (as root) when missing. Needs
# build/vellumgate, build/vellumgate-signer and build/bench/handshake_load.
#
# Rows:
#   handshakes   full TLS 1.3 P-256 handshakes (handshake_load --no-resume,
#                8 in flight): proxy CPU seconds per 1,000, and per second.
#                vellumgate's key stays with the signer (its CPU is not
#                counted); the peers hold the key themselves.
#   passthrough  one stream routed by SNI (a ClientHello, then bulk bytes)
#                to a sink: proxy CPU seconds per GB.
#   raw 1 / 8    iperf3 through a plain TCP forward, 1 and 8 streams: proxy
#                CPU seconds per GB.
#   idle         resident memory per idle forwarded connection (KiB).
#   direct       iperf3 straight to its server, 1 stream: the loopback rate
#                that raw 1's Gbit/s is read against (a line below the table).
#
# A second table repeats the handshake rows with the peers configured for
# resumption as vellumgate always is (nginx: a shared session cache and
# tickets on; HAProxy: its default cache and tickets), so that each proxy
# also pays for writing tickets the client does not use.
set -euo pipefail
cd "$(dirname "$0")/.."
idle_count=1000
if [ "${1:-}" = --quick ]; then
  shift
  set -- 2 1 "${1:-16384}"
  idle_count=200
fi
secs="${1:-10}"
reps="${2:-3}"
buf="${3:-16384}"
vg_buf="${VG_BUFFER:-$buf}"  # vellumgate's COPY_BUFFER_BYTES
. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
raise_fd_limit_for $((idle_count + 100))

need=()
command -v nginx >/dev/null || need+=(nginx)
[ -e /usr/lib/nginx/modules/ngx_stream_module.so ] || need+=(libnginx-mod-stream)
command -v haproxy >/dev/null || need+=(haproxy)
command -v iperf3 >/dev/null || need+=(iperf3)
if [ "${#need[@]}" -gt 0 ]; then
  echo "installing ${need[*]}" >&2
  timeout 300 apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

hz="$(getconf CLK_TCK)"
cpu_ticks() {  # pid...: utime + stime of these processes
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
rss_kib() {  # pid...: summed VmRSS
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status"))); done
  echo "$t"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_listen() {  # port [log]: at most 60 s
  for ((i = 0; i < 600; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1${2:+ (see below)}" >&2
  [ -n "${2:-}" ] && tail -5 "$2" >&2
  return 1
}

make_p256_cert
cat "$work/cert.pem" "$work/key.pem" >"$work/combined.pem"

# Upstreams: an echo server (terminated TLS and idle connections), a sink
# that counts what arrives (passthrough bulk), iperf3 (raw forwarding).
start_upstream '
import asyncio
async def handle(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass
    writer.close()'
echo_port="$upstream_port"
sink_port="$(free_port)"
python3 -c '
import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(64)
def serve(c):
    buf = bytearray(1 << 20); n = 0
    while (k := c.recv_into(buf)) > 0: n += k
    c.sendall(str(n).encode()); c.close()
while True:
    c, _ = srv.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()' "$sink_port" &
pids+=($!)
iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_listen "$sink_port"; wait_listen "$iperf_port"
start_signer

# vellumgate: one port; TLS for tls.example is terminated, pass.example is
# passed through, anything else (iperf3) goes to the default upstream.
vg_port="$(free_port)"
ROUTE_0_SNI=tls.example ROUTE_0_UPSTREAM="127.0.0.1:$echo_port" ROUTE_0_CERT="$work/cert.pem" \
  ROUTE_0_SIGNER="127.0.0.1:$signer_port" \
  ROUTE_1_SNI=pass.example ROUTE_1_MODE=passthrough ROUTE_1_UPSTREAM="127.0.0.1:$sink_port" \
  PROXY_DEFAULT_UPSTREAM="127.0.0.1:$iperf_port" COPY_BUFFER_BYTES="$vg_buf" \
  PROXY_LISTEN="127.0.0.1:$vg_port" VELLUMGATE_LOG=warn NO_COLOR=1 "$proxy_bin" >"$work/vg.out" 2>&1 &
vg_pid=$!; pids+=($vg_pid)

# nginx: the stream module, one server per job; a worker per core.
ng_raw="$(free_port)"; ng_pt="$(free_port)"; ng_tls="$(free_port)"
cat >"$work/nginx.conf" <<NGX
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes 2; daemon off; pid $work/nginx.pid; error_log $work/nginx.err warn;
worker_rlimit_nofile 16384;
events { worker_connections 4096; }
stream {
  proxy_buffer_size $buf;
  proxy_half_close on;  # the client ends its stream, then reads the reply
  map \$ssl_preread_server_name \$pt_upstream { pass.example 127.0.0.1:$sink_port; default 127.0.0.1:$sink_port; }
  server { listen 127.0.0.1:$ng_raw; proxy_pass 127.0.0.1:$iperf_port; }
  server { listen 127.0.0.1:$ng_pt; ssl_preread on; proxy_pass \$pt_upstream; }
  server { listen 127.0.0.1:$ng_tls ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache off; ssl_session_tickets off;
    proxy_pass 127.0.0.1:$echo_port; }
}
NGX
nginx -c "$work/nginx.conf" -e "$work/nginx.err" &
ng_master=$!; pids+=($ng_master)

# HAProxy: TCP mode, two threads, SSL session cache and tickets off.
ha_raw="$(free_port)"; ha_pt="$(free_port)"; ha_tls="$(free_port)"
cat >"$work/haproxy.cfg" <<HAP
global
  nbthread 2
  maxconn 4000
  tune.bufsize $buf
  tune.ssl.cachesize 0
  ssl-default-bind-options no-tls-tickets
defaults
  mode tcp
  option splice-auto
  timeout connect 5s
  timeout client 120s
  timeout server 120s
frontend raw
  bind 127.0.0.1:$ha_raw
  default_backend iperf
frontend pt
  bind 127.0.0.1:$ha_pt
  tcp-request inspect-delay 5s
  tcp-request content accept if { req.ssl_hello_type 1 }
  use_backend sink if { req.ssl_sni -i pass.example }
  default_backend sink
frontend tls
  bind 127.0.0.1:$ha_tls ssl crt $work/combined.pem
  default_backend echo
backend iperf
  server s 127.0.0.1:$iperf_port
backend sink
  server s 127.0.0.1:$sink_port
backend echo
  server s 127.0.0.1:$echo_port
HAP
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
ha_pid=$!; pids+=($ha_pid)

wait_listen "$vg_port" "$work/vg.out"
for p in "$ng_raw" "$ng_pt" "$ng_tls"; do wait_listen "$p" "$work/nginx.err"; done
for p in "$ha_raw" "$ha_pt" "$ha_tls"; do wait_listen "$p" "$work/haproxy.out"; done
ng_workers=()
for ((i = 0; i < 50 && ${#ng_workers[@]} < 2; i++)); do
  mapfile -t ng_workers < <(pgrep -P "$ng_master" || true)
  [ "${#ng_workers[@]}" -ge 2 ] || sleep 0.1
done

# proxy name -> pids counted, and its port per job
declare -A procs=([vellumgate]="$vg_pid" [nginx]="$ng_master ${ng_workers[*]}" [haproxy]="$ha_pid")
declare -A port_raw=([vellumgate]="$vg_port" [nginx]="$ng_raw" [haproxy]="$ha_raw")
declare -A port_pt=([vellumgate]="$vg_port" [nginx]="$ng_pt" [haproxy]="$ha_pt")
declare -A port_tls=([vellumgate]="$vg_port" [nginx]="$ng_tls" [haproxy]="$ha_tls")
names=(vellumgate nginx haproxy)

# Passthrough client: a real ClientHello for pass.example, then $2 MiB of
# bulk bytes, then the end; prints the byte count the sink reports.
cat >"$work/pt_client.py" <<'PY'
import socket, ssl, sys
port, mib = int(sys.argv[1]), int(sys.argv[2])
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
obj = ctx.wrap_bio(inc, out, server_hostname="pass.example")
try:
    obj.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = out.read()
s = socket.create_connection(("127.0.0.1", port), timeout=120)
s.sendall(hello)
chunk = bytes(1 << 20)
for _ in range(mib):
    s.sendall(chunk)
s.shutdown(socket.SHUT_WR)
print(int(s.recv(64)) - len(hello))  # the sink counts the ClientHello too
PY

measure() {  # name command...: runs the command, prints "cpu-seconds output"
  local name="$1"; shift
  local c0 c1 out
  # shellcheck disable=SC2086
  c0="$(cpu_ticks ${procs[$name]})"
  out="$(timeout $((secs * 3 + 60)) "$@")"
  # shellcheck disable=SC2086
  c1="$(cpu_ticks ${procs[$name]})"
  echo "$(awk -v d=$((c1 - c0)) -v hz="$hz" 'BEGIN { printf "%.4f", d / hz }') $out"
}

results="$work/results"
: >"$results"
record() { echo "$1 $2 $3" >>"$results"; }  # row proxy value

handshakes() {
  local n="$1" r cpu count
  r="$(measure "$n" "$load_bin" --connect "127.0.0.1:${port_tls[$n]}" --sni tls.example --tls 1.3 --no-resume \
    --rate 8 --seconds "$secs")"
  cpu="${r%% *}"
  count="$(sed -nE 's/.*rate: ([0-9]+) handshakes.*/\1/p' <<<"$r")"
  [ -n "$count" ] && [ "$count" -gt 0 ] || { echo "$n: no handshakes: $r" >&2; return 0; }
  record "handshake_cpu_s_per_1000" "$n" "$(awk -v c="$cpu" -v k="$count" 'BEGIN { printf "%.4f", c * 1000 / k }')"
  record "handshakes_per_s" "$n" "$(awk -v k="$count" -v t="$secs" 'BEGIN { printf "%.0f", k / t }')"
}

passthrough() {
  local n="$1" mib=$((secs * 200)) r cpu bytes
  r="$(measure "$n" python3 "$work/pt_client.py" "${port_pt[$n]}" "$mib")"
  cpu="${r%% *}"; bytes="${r##* }"
  [ "$bytes" = $((mib * 1048576)) ] || { echo "$n: passthrough moved $bytes bytes" >&2; return 0; }
  record "passthrough_cpu_s_per_GB" "$n" "$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { printf "%.4f", c * 1e9 / b }')"
}

raw() {
  local n="$1" streams="$2" r cpu bytes
  r="$(measure "$n" iperf3 -c 127.0.0.1 -p "${port_raw[$n]}" -P "$streams" -t "$secs" -J)"
  cpu="${r%% *}"
  bytes="$(python3 -c 'import json,sys; print(int(json.loads(sys.stdin.read().split(" ",1)[1])["end"]["sum_received"]["bytes"]))' <<<"$r")"
  record "raw_${streams}_cpu_s_per_GB" "$n" "$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { printf "%.4f", c * 1e9 / b }')"
  record "raw_${streams}_Gbit_per_s" "$n" "$(awk -v b="$bytes" -v t="$secs" 'BEGIN { printf "%.2f", b * 8 / t / 1e9 }')"
}

# The loopback rate without a proxy, one stream.
direct() {
  local r bytes
  r="$(iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$secs" -J)"
  bytes="$(python3 -c 'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bytes"]))' <<<"$r")"
  echo "direct_1_Gbit_per_s $(awk -v b="$bytes" -v t="$secs" 'BEGIN { printf "%.2f", b * 8 / t / 1e9 }')" >>"$results.direct"
}

# Idle: $idle_count forwarded connections to the echo upstream, each with one
# round trip, then held; VmRSS of the proxy's processes before and after.
cat >"$work/idle_client.py" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"ping\n")
    got = b""
    while len(got) < 5:
        got += s.recv(5 - len(got))
    held.append(s)
print("holding", len(held), flush=True)
sys.stdin.read()
PY
idle() {
  local n="$1" before after port
  port="${port_idle[$n]}"
  # shellcheck disable=SC2086
  before="$(rss_kib ${procs[$n]})"
  mkfifo "$work/hold.$n"
  python3 "$work/idle_client.py" "$port" "$idle_count" <"$work/hold.$n" >"$work/idle.$n" &
  local client=$!; pids+=($client)
  exec 4>"$work/hold.$n"
  for ((i = 0; i < 600; i++)); do
    grep -q '^holding' "$work/idle.$n" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  after="$(rss_kib ${procs[$n]})"
  exec 4>&-
  wait "$client" || true
  rm -f "$work/hold.$n"
  grep -q "^holding $idle_count" "$work/idle.$n" || { echo "$n: idle client failed" >&2; return 0; }
  record "idle_KiB_per_conn" "$n" "$(awk -v a="$after" -v b="$before" -v k="$idle_count" 'BEGIN { printf "%.2f", (a - b) / k }')"
}

# Idle connections need an echoing upstream behind a plain forward: nginx and
# HAProxy get one more listener for it (restarted with it), vellumgate a
# second instance below.
declare -A port_idle
port_idle[nginx]="$(free_port)"; port_idle[haproxy]="$(free_port)"
stop "$ng_master"
sed -i "s|^  server { listen 127.0.0.1:$ng_raw;|  server { listen 127.0.0.1:${port_idle[nginx]}; proxy_pass 127.0.0.1:$echo_port; }\n&|" "$work/nginx.conf"
nginx -c "$work/nginx.conf" -e "$work/nginx.err" &
ng_master=$!; pids+=($ng_master)
stop "$ha_pid"
printf 'frontend idle\n  bind 127.0.0.1:%s\n  default_backend echo\n' "${port_idle[haproxy]}" >>"$work/haproxy.cfg"
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
ha_pid=$!; pids+=($ha_pid)
wait_listen "${port_idle[nginx]}" "$work/nginx.err"; wait_listen "${port_idle[haproxy]}" "$work/haproxy.out"
wait_listen "$ng_raw" "$work/nginx.err"
ng_workers=()
for ((i = 0; i < 50 && ${#ng_workers[@]} < 2; i++)); do
  mapfile -t ng_workers < <(pgrep -P "$ng_master" || true)
  [ "${#ng_workers[@]}" -ge 2 ] || sleep 0.1
done
procs[nginx]="$ng_master ${ng_workers[*]}"
procs[haproxy]="$ha_pid"
# vellumgate: a plain connection goes to the default upstream (iperf3), so
# its idle connections use a second instance pointed at the echo upstream,
# with the same settings otherwise.
vg_idle_port="$(free_port)"
PROXY_DEFAULT_UPSTREAM="127.0.0.1:$echo_port" COPY_BUFFER_BYTES="$vg_buf" PROXY_LISTEN="127.0.0.1:$vg_idle_port" \
  VELLUMGATE_LOG=warn NO_COLOR=1 "$proxy_bin" >"$work/vg-idle.out" 2>&1 &
vg_idle_pid=$!; pids+=($vg_idle_pid)
wait_listen "$vg_idle_port" "$work/vg-idle.out"
port_idle[vellumgate]="$vg_idle_port"

for ((rep = 1; rep <= reps; rep++)); do
  echo "run $rep/$reps" >&2
  for n in "${names[@]}"; do
    handshakes "$n"
    passthrough "$n"
    raw "$n" 1
    raw "$n" 8
  done
  direct
done
procs[vellumgate]="$vg_idle_pid"
for n in "${names[@]}"; do idle "$n"; done
procs[vellumgate]="$vg_pid"

# The peers again, with session caches and tickets as vellumgate has them.
stop "$ng_master" "$ha_pid"
sed -i 's|ssl_session_cache off; ssl_session_tickets off;|ssl_session_cache shared:TLS:10m; ssl_session_tickets on;|' \
  "$work/nginx.conf"
sed -i '/^  tune.ssl.cachesize 0$/d; /^  ssl-default-bind-options no-tls-tickets$/d' "$work/haproxy.cfg"
nginx -c "$work/nginx.conf" -e "$work/nginx.err" &
ng_master=$!; pids+=($ng_master)
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
ha_pid=$!; pids+=($ha_pid)
wait_listen "$ng_tls" "$work/nginx.err"; wait_listen "$ha_tls" "$work/haproxy.out"
ng_workers=()
for ((i = 0; i < 50 && ${#ng_workers[@]} < 2; i++)); do
  mapfile -t ng_workers < <(pgrep -P "$ng_master" || true)
  [ "${#ng_workers[@]}" -ge 2 ] || sleep 0.1
done
procs[nginx]="$ng_master ${ng_workers[*]}"
procs[haproxy]="$ha_pid"
plain_results="$results"
results="$work/results.cache"
: >"$results"
for ((rep = 1; rep <= reps; rep++)); do
  echo "resumption configured, run $rep/$reps" >&2
  for n in "${names[@]}"; do handshakes "$n"; done
done
results="$plain_results"

# Medians per row and proxy, then each proxy's ratio to the best peer
# (the lower of nginx and HAProxy; the higher for rates).
python3 - "$results" "$reps" "$buf" "$vg_buf" "$results.direct" "$work/results.cache" <<'PY'
import os, statistics, sys
names = ["vellumgate", "nginx", "haproxy"]
def read(path):
    rows = {}
    for line in open(path):
        row, name, value = line.split()
        rows.setdefault(row, {}).setdefault(name, []).append(float(value))
    return rows
def table(rows, order):
    print(f"{'measure':<28}{'vellumgate':>12}{'nginx':>12}{'haproxy':>12}{'vg/best peer':>14}")
    for row in order:
        if row not in rows:
            continue
        med = {n: statistics.median(rows[row][n]) if n in rows[row] else None for n in names}
        higher_better = row.endswith("per_s")
        peers = [med[n] for n in ("nginx", "haproxy") if med[n] is not None]
        best = (max if higher_better else min)(peers) if peers else None
        ratio = f"{med['vellumgate'] / best:.2f}" if best and med["vellumgate"] is not None else "-"
        cells = "".join(f"{med[n]:>12.4g}" if med[n] is not None else f"{'-':>12}" for n in names)
        print(f"{row:<28}{cells}{ratio:>14}")
rows = read(sys.argv[1])
vg_buffer = "" if sys.argv[4] == sys.argv[3] else f" (vellumgate {sys.argv[4]})"
print(f"medians of {sys.argv[2]} runs, buffers {sys.argv[3]} bytes{vg_buffer}, two workers each, no resumption")
table(rows, ["handshake_cpu_s_per_1000", "handshakes_per_s", "passthrough_cpu_s_per_GB", "raw_1_cpu_s_per_GB",
             "raw_1_Gbit_per_s", "raw_8_cpu_s_per_GB", "raw_8_Gbit_per_s", "idle_KiB_per_conn"])
if os.path.exists(sys.argv[6]) and os.path.getsize(sys.argv[6]) > 0:
    print(f"\nthe same handshakes, the peers with session caches and tickets on (as vellumgate), medians of {sys.argv[2]}")
    table(read(sys.argv[6]), ["handshake_cpu_s_per_1000", "handshakes_per_s"])
if os.path.exists(sys.argv[5]) and "raw_1_Gbit_per_s" in rows:
    direct = statistics.median(float(l.split()[1]) for l in open(sys.argv[5]))
    through = statistics.median(rows["raw_1_Gbit_per_s"]["vellumgate"])
    print(f"direct loopback, 1 stream: {direct:.2f} Gbit/s; vellumgate raw 1 at {through / direct:.2f} of it")
PY
