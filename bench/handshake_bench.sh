#!/usr/bin/env bash
# Full-handshake cost through vellumgate (with the reference signer on
# loopback) beside Debian's nginx holding the same certificate's key locally.
# Prints handshakes per second and CPU seconds per 1000 handshakes for the
# proxy and, separately, for the signer. Loopback only.
#
#   bash bench/handshake_bench.sh [seconds-per-run]
#
# Needs build/vellumgate and build/vellumgate-signer; installs nginx-light
# (as root) when nginx is missing. No resumption: `openssl s_time -new`, which
# sends no server name, hence the catch-all route.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-10}"
. bench/lib.sh

command -v nginx >/dev/null || { apt-get install -y nginx-light >/dev/null; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

wait_port() {
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}

# upstream: answers every request with a small body
python3 -c '
import http.server, socketserver
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
    def log_message(self, *a): pass
socketserver.ThreadingTCPServer.allow_reuse_address = True
socketserver.ThreadingTCPServer(("127.0.0.1", 18080), H).serve_forever()' &
pids+=($!)

run_case() {  # kind openssl-keygen-args tls-flag
  local kind="$1" keyargs="$2" tlsflag="$3"
  openssl req -x509 -newkey $keyargs -nodes -keyout "$work/$kind.key" -out "$work/$kind.pem" \
    -subj /CN=localhost -days 2 >/dev/null 2>&1
  ./build/vellumgate-signer --listen 127.0.0.1:19000 --cert "$work/$kind.pem" --key "$work/$kind.key" >/dev/null &
  local signer=$!; pids+=($signer)
  ROUTE_0_SNI='*' ROUTE_0_UPSTREAM=127.0.0.1:18080 ROUTE_0_CERT="$work/$kind.pem" \
    ROUTE_0_SIGNER=127.0.0.1:19000 PROXY_LISTEN=127.0.0.1:18443 VELLUMGATE_LOG=warn ./build/vellumgate >/dev/null &
  local proxy=$!; pids+=($proxy)
  cat >"$work/nginx.conf" <<NGX
worker_processes 1; pid $work/nginx.pid; error_log $work/nginx.err; daemon off;
events {}
http { access_log off; server { listen 127.0.0.1:18444 ssl; ssl_certificate $work/$kind.pem;
  ssl_certificate_key $work/$kind.key; ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache off; ssl_session_tickets off;
  location / { proxy_pass http://127.0.0.1:18080; } } }
NGX
  nginx -c "$work/nginx.conf" &
  local ngx=$!; pids+=($ngx)
  wait_port 18443; wait_port 18444
  local ngx_worker; ngx_worker="$(pgrep -P "$ngx" | head -1)"

  for target in vellumgate:18443 nginx:18444; do
    local name="${target%%:*}" port="${target##*:}"
    local p0 s0 n0; p0=$(cpu_ticks "$proxy"); s0=$(cpu_ticks "$signer"); n0=$(cpu_ticks "$ngx_worker")
    local out; out="$(openssl s_time -connect "127.0.0.1:$port" -new $tlsflag -time "$secs" -www / 2>/dev/null)"
    local conns; conns="$(echo "$out" | awk '/connections in/ {print $1; exit}')"
    local p1 s1 n1; p1=$(cpu_ticks "$proxy"); s1=$(cpu_ticks "$signer"); n1=$(cpu_ticks "$ngx_worker")
    if [ "$name" = vellumgate ]; then
      awk -v c="$conns" -v t="$secs" -v p=$((p1 - p0)) -v s=$((s1 - s0)) -v hz="$hz" -v k="$kind" -v f="$tlsflag" \
        'BEGIN { printf "%-10s %-7s vellumgate %7.0f hs/s  proxy %.3f cpu-s/1000  signer %.3f cpu-s/1000\n", k, f, c/t, p/hz*1000/c, s/hz*1000/c }'
    else
      awk -v c="$conns" -v t="$secs" -v n=$((n1 - n0)) -v hz="$hz" -v k="$kind" -v f="$tlsflag" \
        'BEGIN { printf "%-10s %-7s nginx      %7.0f hs/s  nginx %.3f cpu-s/1000\n", k, f, c/t, n/hz*1000/c }'
    fi
  done
  kill -INT "$proxy" "$signer" 2>/dev/null || true; kill -QUIT "$ngx" 2>/dev/null || true
  wait "$proxy" "$signer" "$ngx" 2>/dev/null || true
}

for tls in -tls1_3 -tls1_2; do
  run_case p256 "ec -pkeyopt ec_paramgen_curve:P-256" "$tls"
  run_case rsa2048 "rsa:2048" "$tls"
done
