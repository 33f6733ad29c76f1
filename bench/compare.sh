#!/usr/bin/env bash
# vellumgate beside Debian's nginx (stream module) and HAProxy doing the same
# jobs in one run, on loopback: the same P-256 (and RSA-2048) certificates,
# the same upstreams, the same buffer size, two workers each, no session
# resumption but in the second table.
# Each measurement is repeated and the table shows medians, with each
# proxy's ratio to the best peer (lower is better for CPU and memory).
#
#   bash bench/compare.sh [seconds-per-run] [repeats] [buffer-bytes] [connections]
#   VG_BUFFER=8192 bash bench/compare.sh 10 3 16384   (vellumgate at its
#                default buffer, the peers at 16 KiB)
#   bash bench/compare.sh --quick   (a smoke run: 2 s, 1 repeat, 200 idle
#                and 200 active connections; the figures are rough)
#
# Defaults: 10 s, 3 repeats, 16384 bytes, 1,000 connections held (about 15
# minutes in all). Installs nginx, its stream module, haproxy and iperf3
# from Debian (as root) when missing. ACTIVE_WINDOW_KIB: see the third table.
# Needs build/vellumgate, build/vellumgate-signer, build/bench/handshake_load
# and build/bench/tls_bulk.
#
# Rows:
#   handshakes   full TLS 1.3 P-256 handshakes (handshake_load --no-resume,
#                8 in flight): proxy CPU seconds per 1,000, and per second.
#                vellumgate's key stays with the signer (its CPU is not
#                counted); the peers hold the key themselves.
#   rsa          the same with an RSA-2048 certificate (vellumgate's
#                signer holds that key too, and again is not counted).
#   passthrough  one stream routed by SNI (a ClientHello, then bulk bytes)
#                to a sink: proxy CPU seconds per GB.
#   terminate    one TLS 1.3 AES-128-GCM stream (build/bench/tls_bulk; every
#                proxy negotiates the one suite it offers) from a plain
#                upstream source to the client: the proxy reads plain TCP and
#                encrypts, the direction of a reverse proxy's responses.
#                Proxy CPU seconds per GB, and Gbit/s.
#   raw 1 / 8    iperf3 through a plain TCP forward, 1 and 8 streams: proxy
#                CPU seconds per GB.
#   direct       iperf3 straight to its server, 1 stream: the loopback rate
#                that raw 1's Gbit/s is read against (a line below the table).
#
# A second table repeats the handshake rows with resumption configured alike
# (nginx: a shared session cache and tickets on; HAProxy: its default cache
# and tickets; vellumgate: stateless tickets with TLS_TICKET_KEY_FILE), so
# that each proxy also pays for writing tickets the client does not use; then
# handshakes with one 5-byte round trip to the echo upstream each (which is
# when the client has read its tickets), full and resumed: each of the 8
# client slots offers the session of its previous connection. The resumed
# share is the client's count (SSL_session_reused), checked against
# vellumgate's vellumgate_route_resumed_handshakes_total.
#
# A third table holds N connections (1,000; --quick 200) through a plain
# forward to a paced echo upstream (16 KiB read and echoed per connection
# every 0.25 s): idle ones (one round trip each), then active ones (each
# client keeps up to 256 KiB on its way and reads the echo, so every stream
# moves 64 KiB/s each way and the proxies' buffers hold what the upstream has
# not read yet). Resident memory per connection and the pipes held: pipes
# open with the connections, less those open once they have closed (worker
# pools keep a few empty pipes for reuse).
set -euo pipefail
cd "$(dirname "$0")/.."
idle_count=1000  # also the active streams
if [ "${1:-}" = --quick ]; then
  shift
  set -- 2 1 "${1:-16384}" 200
fi
secs="${1:-10}"
reps="${2:-3}"
buf="${3:-16384}"
idle_count="${4:-$idle_count}"
[[ "$idle_count" =~ ^[1-9][0-9]{0,3}$ ]] || { echo "connections must be 1 to 9999" >&2; exit 2; }
# Bytes each active stream may have on their way (see active() below).
active_window_kib="${ACTIVE_WINDOW_KIB:-256}"
[[ "$active_window_kib" =~ ^[0-9]+$ ]] && ((active_window_kib >= 64 && active_window_kib * idle_count <= 1048576)) ||
  { echo "ACTIVE_WINDOW_KIB must be 64 or more, and times the connections at most 1 GiB" >&2; exit 2; }
vg_buf="${VG_BUFFER:-$buf}"  # vellumgate's COPY_BUFFER_BYTES
. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin" "$bulk_bin"
raise_fd_limit_for $((idle_count + 100))
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start" >&2
started=$SECONDS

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

make_p256_cert
make_rsa_cert
cat "$work/cert.pem" "$work/key.pem" >"$work/combined.pem"
cat "$work/rsa-cert.pem" "$work/rsa-key.pem" >"$work/rsa-combined.pem"

# Upstreams: a paced echo server (terminated TLS, idle and active
# connections), a sink that counts what arrives (passthrough bulk), a source
# that sends the bytes asked for (terminated bulk), iperf3 (raw forwarding).
# The echo sends each connection's first bytes back at once, then reads and
# echoes 16 KiB every 0.25 s; its receive buffers are 64 KiB (set before
# listen, so from the first window on), so what it has not read yet waits in
# the proxy's buffers, not in the upstream's.
python3 -u -c '
import asyncio, socket
async def serve(loop, c):
    try:
        while data := await loop.sock_recv(c, 16384):
            await loop.sock_sendall(c, data)
            await asyncio.sleep(0.25)
    except OSError:
        pass
    c.close()
async def main():
    loop = asyncio.get_running_loop()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    srv.bind(("127.0.0.1", 0)); srv.listen(4096); srv.setblocking(False)
    print("upstream listening on 127.0.0.1:%d" % srv.getsockname()[1], flush=True)
    while True:
        c, _ = await loop.sock_accept(srv)
        c.setblocking(False)
        loop.create_task(serve(loop, c))
asyncio.run(main())' >"$work/upstream.log" 2>&1 &
pids+=($!)
echo_port="$(wait_port_in "$work/upstream.log" "upstream listening on")"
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
source_port="$(free_port)"
python3 -c '
import socket, sys, threading
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", int(sys.argv[1]))); srv.listen(64)
chunk = memoryview(bytes(1 << 20))
def serve(c):
    with c, c.makefile("rb") as f:
        line = f.readline(32)
        left = int(line) if line.strip().isdigit() else 0
        while left > 0:
            n = min(left, len(chunk)); c.sendall(chunk[:n]); left -= n
        while c.recv(4096):  # the client closes once it has it all
            pass
while True:
    c, _ = srv.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()' "$source_port" &
pids+=($!)
iperf_port="$(free_port)"
iperf3 -s -B 127.0.0.1 -p "$iperf_port" >/dev/null 2>&1 &
pids+=($!)
wait_listen "$sink_port"; wait_listen "$source_port"; wait_listen "$iperf_port"
start_signer --cert "$work/rsa-cert.pem" --key "$work/rsa-key.pem"

# vellumgate: one port; TLS for tls.example (and rsa.example, bulk.example)
# is terminated, pass.example is passed through, anything else (iperf3) goes
# to the default upstream. Extra settings come as arguments (env NAME=VALUE).
vg_port="$(free_port)"
start_vg() {  # [NAME=VALUE...]: sets vg_pid
  env ROUTE_0_SNI=tls.example ROUTE_0_UPSTREAM="127.0.0.1:$echo_port" ROUTE_0_CERT="$work/cert.pem" \
    ROUTE_0_SIGNER="127.0.0.1:$signer_port" \
    ROUTE_1_SNI=pass.example ROUTE_1_MODE=passthrough ROUTE_1_UPSTREAM="127.0.0.1:$sink_port" \
    ROUTE_2_SNI=rsa.example ROUTE_2_UPSTREAM="127.0.0.1:$echo_port" ROUTE_2_CERT="$work/rsa-cert.pem" \
    ROUTE_2_SIGNER="127.0.0.1:$signer_port" \
    ROUTE_3_SNI=bulk.example ROUTE_3_UPSTREAM="127.0.0.1:$source_port" ROUTE_3_CERT="$work/cert.pem" \
    ROUTE_3_SIGNER="127.0.0.1:$signer_port" \
    PROXY_DEFAULT_UPSTREAM="127.0.0.1:$iperf_port" COPY_BUFFER_BYTES="$vg_buf" \
    PROXY_LISTEN="127.0.0.1:$vg_port" VELLUMGATE_LOG=warn NO_COLOR=1 "$@" "$proxy_bin" >"$work/vg.out" 2>&1 &
  vg_pid=$!; pids+=($vg_pid)
}
start_vg

# nginx: the stream module, one server per job; a worker per core.
ng_raw="$(free_port)"; ng_pt="$(free_port)"; ng_tls="$(free_port)"; ng_rsa="$(free_port)"; ng_bulk="$(free_port)"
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
  server { listen 127.0.0.1:$ng_rsa ssl; ssl_certificate $work/rsa-cert.pem; ssl_certificate_key $work/rsa-key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache off; ssl_session_tickets off;
    proxy_pass 127.0.0.1:$echo_port; }
  server { listen 127.0.0.1:$ng_bulk ssl; ssl_certificate $work/cert.pem; ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache off; ssl_session_tickets off;
    proxy_pass 127.0.0.1:$source_port; }
}
NGX
nginx -c "$work/nginx.conf" -e "$work/nginx.err" &
ng_master=$!; pids+=($ng_master)

# HAProxy: TCP mode, two threads, SSL session cache and tickets off.
ha_raw="$(free_port)"; ha_pt="$(free_port)"; ha_tls="$(free_port)"; ha_rsa="$(free_port)"; ha_bulk="$(free_port)"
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
frontend rsa
  bind 127.0.0.1:$ha_rsa ssl crt $work/rsa-combined.pem
  default_backend echo
frontend bulk
  bind 127.0.0.1:$ha_bulk ssl crt $work/combined.pem
  default_backend source
backend iperf
  server s 127.0.0.1:$iperf_port
backend sink
  server s 127.0.0.1:$sink_port
backend echo
  server s 127.0.0.1:$echo_port
backend source
  server s 127.0.0.1:$source_port
HAP
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
ha_pid=$!; pids+=($ha_pid)

# nginx's worker processes (their CPU and memory count, with the master's).
find_ng_workers() {  # sets ng_workers: the children of $ng_master, at most 5 s
  ng_workers=()
  for ((i = 0; i < 50 && ${#ng_workers[@]} < 2; i++)); do
    mapfile -t ng_workers < <(pgrep -P "$ng_master" || true)
    [ "${#ng_workers[@]}" -ge 2 ] || sleep 0.1
  done
}

wait_listen "$vg_port" "$work/vg.out"
for p in "$ng_raw" "$ng_pt" "$ng_tls" "$ng_rsa" "$ng_bulk"; do wait_listen "$p" "$work/nginx.err"; done
for p in "$ha_raw" "$ha_pt" "$ha_tls" "$ha_rsa" "$ha_bulk"; do wait_listen "$p" "$work/haproxy.out"; done
find_ng_workers

# proxy name -> pids counted, and its port per job
declare -A procs=([vellumgate]="$vg_pid" [nginx]="$ng_master ${ng_workers[*]}" [haproxy]="$ha_pid")
declare -A port_raw=([vellumgate]="$vg_port" [nginx]="$ng_raw" [haproxy]="$ha_raw")
declare -A port_pt=([vellumgate]="$vg_port" [nginx]="$ng_pt" [haproxy]="$ha_pt")
declare -A port_tls=([vellumgate]="$vg_port" [nginx]="$ng_tls" [haproxy]="$ha_tls")
declare -A port_rsa=([vellumgate]="$vg_port" [nginx]="$ng_rsa" [haproxy]="$ha_rsa")
declare -A port_bulk=([vellumgate]="$vg_port" [nginx]="$ng_bulk" [haproxy]="$ha_bulk")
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
plain_results="$results"
: >"$results"
record() { echo "$1 $2 $3" >>"$results"; }  # row proxy value

# TLS 1.3 handshakes at 8 in flight for $secs: records the proxy's CPU
# seconds per 1,000 as row $2 and the rate as row $3; with --resume also the
# share of handshakes resumed as row $3 with _per_s replaced by _share.
tls_rate() {  # name cpu-row rate-row port sni [handshake_load options...]
  local n="$1" cpu_row="$2" rate_row="$3" port="$4" sni="$5" r cpu count resumed
  shift 5
  # vellumgate's signatures cost the signer's CPU too, on the same cores:
  # recorded apart, as row signer_<cpu-row>.
  local signer0=""
  [ "$n" = vellumgate ] && signer0="$(cpu_ticks "$signer")"
  r="$(measure "$n" "$load_bin" --connect "127.0.0.1:$port" --sni "$sni" --tls 1.3 --rate 8 --seconds "$secs" "$@")"
  local signer_ticks=""
  [ -n "$signer0" ] && signer_ticks=$(($(cpu_ticks "$signer") - signer0))
  cpu="${r%% *}"
  count="$(sed -nE 's/.*rate: ([0-9]+) handshakes.*/\1/p' <<<"$r")"
  [ -n "$count" ] && [ "$count" -gt 0 ] || { echo "$n: no handshakes: $r" >&2; return 0; }
  record "$cpu_row" "$n" "$(awk -v c="$cpu" -v k="$count" 'BEGIN { printf "%.4f", c * 1000 / k }')"
  record "$rate_row" "$n" "$(awk -v k="$count" -v t="$secs" 'BEGIN { printf "%.0f", k / t }')"
  [ -z "$signer_ticks" ] ||
    record "signer_$cpu_row" "$n" "$(awk -v d="$signer_ticks" -v hz="$hz" -v k="$count" 'BEGIN { printf "%.4f", d / hz * 1000 / k }')"
  resumed="$(sed -nE 's/.*resumed: ([0-9]+) of.*/\1/p' <<<"$r")"
  [ -n "$resumed" ] || return 0
  record "${rate_row%_per_s}_share" "$n" "$(awk -v r="$resumed" -v k="$count" 'BEGIN { printf "%.3f", r / k }')"
  echo "$resumed" >>"$work/resumed.$n"
}

handshakes() {  # name: full P-256 handshakes, nothing sent
  tls_rate "$1" handshake_cpu_s_per_1000 handshakes_per_s "${port_tls[$1]}" tls.example --no-resume
}

rsa_handshakes() {  # name: the same with the RSA-2048 certificate
  tls_rate "$1" rsa_handshake_cpu_s_per_1000 rsa_handshakes_per_s "${port_rsa[$1]}" rsa.example --no-resume
}

# Full and resumed P-256 handshakes, each with one round trip through the
# proxy to the echo upstream (the client reads its tickets before the echo).
round_trip_handshakes() {  # name
  tls_rate "$1" full_rt_cpu_s_per_1000 full_rt_per_s "${port_tls[$1]}" tls.example --ping
  tls_rate "$1" resumed_rt_cpu_s_per_1000 resumed_rt_per_s "${port_tls[$1]}" tls.example --resume
}

passthrough() {
  local n="$1" mib=$((secs * 200)) r cpu bytes
  r="$(measure "$n" python3 "$work/pt_client.py" "${port_pt[$n]}" "$mib")"
  cpu="${r%% *}"; bytes="${r##* }"
  [ "$bytes" = $((mib * 1048576)) ] || { echo "$n: passthrough moved $bytes bytes" >&2; return 0; }
  record "passthrough_cpu_s_per_GB" "$n" "$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { printf "%.4f", c * 1e9 / b }')"
}

# Terminated bulk: one TLS 1.3 AES-128-GCM connection downloads $2 MiB from
# the source upstream (plain TCP behind the proxy).
terminate_bulk() {  # name
  local n="$1" mib=$((secs * 200)) r cpu bytes took cipher
  r="$(measure "$n" "$bulk_bin" --connect "127.0.0.1:${port_bulk[$n]}" --sni bulk.example \
    --cipher TLS_AES_128_GCM_SHA256 --bytes $((mib * 1048576)))"
  read -r cpu _ bytes _ took _ cipher <<<"$r"
  [ "${bytes:-}" = $((mib * 1048576)) ] && [ "${cipher:-}" = TLS_AES_128_GCM_SHA256 ] ||
    { echo "$n: terminate bulk: $r" >&2; return 0; }
  record "terminate_cpu_s_per_GB" "$n" "$(awk -v c="$cpu" -v b="$bytes" 'BEGIN { printf "%.4f", c * 1e9 / b }')"
  record "terminate_Gbit_per_s" "$n" "$(awk -v b="$bytes" -v t="$took" 'BEGIN { printf "%.2f", b * 8 / t / 1e9 }')"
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
# round trip, then held; VmRSS of the proxy's processes before and after, and
# the pipes open while they are held less those open once they have closed.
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
declare -A rss_at_rest  # per proxy: VmRSS before its first idle connection
idle() {
  local n="$1" before after port sockets pipes
  port="${port_idle[$n]}"
  # shellcheck disable=SC2086
  before="$(rss_kib ${procs[$n]})"
  rss_at_rest[$n]="$before"
  # shellcheck disable=SC2086
  sockets="$(socket_count ${procs[$n]})"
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
  # shellcheck disable=SC2086
  pipes="$(pipe_count ${procs[$n]})"
  exec 4>&-
  wait "$client" || true
  rm -f "$work/hold.$n"
  grep -q "^holding $idle_count" "$work/idle.$n" || { echo "$n: idle client failed" >&2; return 0; }
  record "idle_KiB_per_conn" "$n" "$(awk -v a="$after" -v b="$before" -v k="$idle_count" 'BEGIN { printf "%.2f", (a - b) / k }')"
  wait_closed "$n" "$sockets"
  pipes_held "$n" idle "$pipes"
}

# Records row $2_pipes: the pipes open while the connections were ($3) less
# those open now that they have closed, and keeps both figures for the notes
# under the table.
pipes_held() {  # name idle|active pipes-with-connections
  local rest
  # shellcheck disable=SC2086
  rest="$(pipe_count ${procs[$1]})"
  record "$2_pipes" "$1" $(($3 - rest))
  echo "$1: $3 pipes open with $idle_count $2 connections, $rest once they had closed" >>"$work/pipes.txt"
}

wait_closed() {  # name sockets: until the proxy has at most that many sockets again, at most 10 s
  # shellcheck disable=SC2086
  for ((i = 0; i < 100; i++)); do
    [ "$(socket_count ${procs[$1]})" -le "$2" ] && return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  echo "$1: $(($(socket_count ${procs[$1]}) - $2)) more sockets than before 10 s after the clients closed" >&2
}

# Active: $idle_count forwarded connections to the paced echo upstream, each
# sending whenever it has less than $active_window_kib KiB not yet echoed
# (ACTIVE_WINDOW_KIB, default 256: what 1,000 streams put in the kernel's
# socket buffers stays far below its TCP memory limits) and reading its echo.
# Once every stream has had 64 KiB echoed (data moves end to end on all of
# them) and one more second has passed, VmRSS and pipes are read. Memory per
# stream is counted from the size before the idle connections (the memory
# they left behind serves the streams too); pipes against those open once the
# streams have closed.
cat >"$work/active_client.py" <<'PY'
import asyncio, os, socket, sys
port, count, limit, window = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]) * 1024
chunk = bytes(65536)
echo_goal = 65536
moving = failed = 0

async def stream(loop, gate, socks):
    global moving, failed
    s = socket.socket(); s.setblocking(False); socks.append(s)
    try:
        async with gate:
            await loop.sock_connect(s, ("127.0.0.1", port))
        sent = got = 0
        room = asyncio.Event(); room.set()
        async def send():
            nonlocal sent
            while True:
                await room.wait()
                await loop.sock_sendall(s, chunk)
                sent += len(chunk)
                if sent - got >= window:
                    room.clear()
        sender = asyncio.ensure_future(send())
        while d := await loop.sock_recv(s, 65536):
            got += len(d)
            if sent - got < window:
                room.set()
            if got - len(d) < echo_goal <= got:
                moving += 1
        sender.cancel()
        failed += 1
    except OSError:
        failed += 1

async def main():
    loop = asyncio.get_running_loop()
    gate, socks = asyncio.Semaphore(64), []
    tasks = [asyncio.ensure_future(stream(loop, gate, socks)) for _ in range(count)]
    for _ in range(int(limit * 10)):
        if moving == count or failed:
            break
        await asyncio.sleep(0.1)
    print("active" if moving == count and not failed else "failed", moving, "of", count, "streams moving,",
          failed, "failed", flush=True)
    if moving == count and not failed:
        await asyncio.wait_for(loop.run_in_executor(None, sys.stdin.read), limit)
    for s in socks:
        s.close()
    os._exit(0)  # the stdin reader thread may still block

asyncio.run(main())
PY
active() {
  local n="$1" before="${rss_at_rest[$1]}" after sockets pipes
  # shellcheck disable=SC2086
  sockets="$(socket_count ${procs[$n]})"
  mkfifo "$work/stream.$n"
  python3 "$work/active_client.py" "${port_idle[$n]}" "$idle_count" 60 "$active_window_kib" \
    <"$work/stream.$n" >"$work/active.$n" &
  local client=$!; pids+=($client)
  exec 4>"$work/stream.$n"
  for ((i = 0; i < 700; i++)); do
    grep -q 'streams moving' "$work/active.$n" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^active' "$work/active.$n"; then
    sleep 1
    # shellcheck disable=SC2086
    after="$(rss_kib ${procs[$n]})"
    # shellcheck disable=SC2086
    pipes="$(pipe_count ${procs[$n]})"
  fi
  exec 4>&-
  wait "$client" || true
  stop "$client"
  rm -f "$work/stream.$n"
  [ -n "${after:-}" ] || { echo "$n: active streams: $(cat "$work/active.$n")" >&2; return 0; }
  record "active_KiB_per_conn" "$n" "$(awk -v a="$after" -v b="$before" -v k="$idle_count" 'BEGIN { printf "%.2f", (a - b) / k }')"
  record "active_RSS_MiB" "$n" "$(awk -v a="$after" 'BEGIN { printf "%.1f", a / 1024 }')"
  wait_closed "$n" "$sockets"
  pipes_held "$n" active "$pipes"
}

for ((rep = 1; rep <= reps; rep++)); do
  echo "run $rep/$reps (at $((SECONDS - started)) s)" >&2
  for n in "${names[@]}"; do
    handshakes "$n"
    rsa_handshakes "$n"
    passthrough "$n"
    terminate_bulk "$n"
    raw "$n" 1
    raw "$n" 8
  done
  direct
done

# Idle and active connections need an echoing upstream behind a plain
# forward: nginx and HAProxy get one more listener for it (restarted with it,
# so that like vellumgate's second instance below they start the measurement
# afresh, their memory pools not yet filled by the rows above).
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
find_ng_workers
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

procs[vellumgate]="$vg_idle_pid"
streams_results="$work/results.streams"
: >"$streams_results"
results="$streams_results"
for n in "${names[@]}"; do
  echo "$idle_count idle, then $idle_count active connections: $n (at $((SECONDS - started)) s)" >&2
  idle "$n"
  active "$n"
done
results="$plain_results"
procs[vellumgate]="$vg_pid"

# Resumption configured alike: the peers with their session caches and
# tickets on, vellumgate with stateless tickets (a ticket key file) and its
# metrics, which count the resumed handshakes.
stop "$ng_master" "$ha_pid" "$vg_pid"
head -c 80 /dev/urandom >"$work/ticket.key"
vg_metrics="$(free_port)"
start_vg TLS_TICKET_KEY_FILE="$work/ticket.key" METRICS_LISTEN="127.0.0.1:$vg_metrics"
procs[vellumgate]="$vg_pid"
sed -i 's|ssl_session_cache off; ssl_session_tickets off;|ssl_session_cache shared:TLS:10m; ssl_session_tickets on;|' \
  "$work/nginx.conf"
sed -i '/^  tune.ssl.cachesize 0$/d; /^  ssl-default-bind-options no-tls-tickets$/d' "$work/haproxy.cfg"
nginx -c "$work/nginx.conf" -e "$work/nginx.err" &
ng_master=$!; pids+=($ng_master)
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
ha_pid=$!; pids+=($ha_pid)
wait_listen "$ng_tls" "$work/nginx.err"; wait_listen "$ha_tls" "$work/haproxy.out"
wait_listen "$vg_port" "$work/vg.out"; wait_listen "$vg_metrics" "$work/vg.out"
find_ng_workers
procs[nginx]="$ng_master ${ng_workers[*]}"
procs[haproxy]="$ha_pid"
results="$work/results.cache"
: >"$results"
for ((rep = 1; rep <= reps; rep++)); do
  echo "resumption configured, run $rep/$reps (at $((SECONDS - started)) s)" >&2
  for n in "${names[@]}"; do
    handshakes "$n"
    round_trip_handshakes "$n"
  done
done
results="$plain_results"
vg_resumed="$(curl -s "http://127.0.0.1:$vg_metrics/metrics" |
  awk '$1 ~ /^vellumgate_route_resumed_handshakes_total/ { s += $2 } END { print s + 0 }')"
echo "vellumgate resumed $(awk '{ s += $1 } END { print s + 0 }' "$work/resumed.vellumgate" 2>/dev/null || echo 0)" \
  "handshakes by the client's count, $vg_resumed by vellumgate_route_resumed_handshakes_total" >"$work/resumed.check"

# Medians per row and proxy, then each proxy's ratio to the best peer
# (the lower of nginx and HAProxy; the higher for rates).
python3 - "$results" "$reps" "$buf" "$vg_buf" "$results.direct" "$work/results.cache" "$streams_results" \
  "$idle_count" "$(default_pipe_kib)" <<'PY'
import os, statistics, sys
names = ["vellumgate", "nginx", "haproxy"]
def read(path):
    rows = {}
    for line in open(path):
        row, name, value = line.split()
        rows.setdefault(row, {}).setdefault(name, []).append(float(value))
    return rows
def table(rows, order):
    print(f"{'measure':<36}{'vellumgate':>12}{'nginx':>12}{'haproxy':>12}{'vg/best peer':>14}")
    for row in order:
        if row not in rows:
            continue
        med = {n: statistics.median(rows[row][n]) if n in rows[row] else None for n in names}
        higher_better = row.endswith(("per_s", "_share"))
        peers = [med[n] for n in ("nginx", "haproxy") if med[n] is not None]
        best = (max if higher_better else min)(peers) if peers else None
        ratio = f"{med['vellumgate'] / best:.2f}" if best and med["vellumgate"] is not None else "-"
        cells = "".join(f"{med[n]:>12.4g}" if med[n] is not None else f"{'-':>12}" for n in names)
        print(f"{row:<36}{cells}{ratio:>14}")
rows = read(sys.argv[1])
vg_buffer = "" if sys.argv[4] == sys.argv[3] else f" (vellumgate {sys.argv[4]})"
print(f"medians of {sys.argv[2]} runs, buffers {sys.argv[3]} bytes{vg_buffer}, two workers each, no resumption")
table(rows, ["handshake_cpu_s_per_1000", "signer_handshake_cpu_s_per_1000", "handshakes_per_s",
             "rsa_handshake_cpu_s_per_1000", "signer_rsa_handshake_cpu_s_per_1000", "rsa_handshakes_per_s",
             "passthrough_cpu_s_per_GB", "terminate_cpu_s_per_GB", "terminate_Gbit_per_s", "raw_1_cpu_s_per_GB",
             "raw_1_Gbit_per_s", "raw_8_cpu_s_per_GB", "raw_8_Gbit_per_s"])
if os.path.exists(sys.argv[5]) and "raw_1_Gbit_per_s" in rows:
    direct = statistics.median(float(l.split()[1]) for l in open(sys.argv[5]))
    through = statistics.median(rows["raw_1_Gbit_per_s"]["vellumgate"])
    print(f"direct loopback, 1 stream: {direct:.2f} Gbit/s; vellumgate raw 1 at {through / direct:.2f} of it")
if os.path.exists(sys.argv[6]) and os.path.getsize(sys.argv[6]) > 0:
    print(f"\nresumption configured alike (session caches and tickets on), medians of {sys.argv[2]}")
    table(read(sys.argv[6]), ["handshake_cpu_s_per_1000", "handshakes_per_s", "full_rt_cpu_s_per_1000", "full_rt_per_s",
                              "resumed_rt_cpu_s_per_1000", "resumed_rt_per_s", "resumed_rt_share"])
    check = os.path.join(os.path.dirname(sys.argv[6]), "resumed.check")
    if os.path.exists(check):
        print(open(check).read().strip())
if os.path.exists(sys.argv[7]) and os.path.getsize(sys.argv[7]) > 0:
    print(f"\n{sys.argv[8]} connections through a plain forward to a paced echo, one run (pipes of {sys.argv[9]} KiB)")
    table(read(sys.argv[7]), ["idle_KiB_per_conn", "idle_pipes", "active_KiB_per_conn", "active_RSS_MiB", "active_pipes"])
    notes = os.path.join(os.path.dirname(sys.argv[7]), "pipes.txt")
    if os.path.exists(notes):
        print(open(notes).read().strip())
PY
echo "took $((SECONDS - started)) s; load average $(cut -d' ' -f1-3 /proc/loadavg) at end" >&2
