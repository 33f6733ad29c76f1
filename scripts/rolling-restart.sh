#!/usr/bin/env bash
# Rolling restart of two vellumgate replicas behind HAProxy, on loopback only,
# while a client loop runs through HAProxy; prints how many requests failed.
#
#   bash scripts/rolling-restart.sh [requests]     (default 400)
#   STOP_SIGNAL=INT bash scripts/rolling-restart.sh   (the immediate stop, to compare)
#
# HAProxy (Debian's haproxy package; installed when missing) sends PROXY v2 to
# both replicas; each replica requires it and forwards to one small HTTP
# upstream. Replica A, then B, is stopped with SIGQUIT (drain) and started
# again, round after round, while the client loop runs. Uses build/vellumgate.
set -euo pipefail
cd "$(dirname "$0")/.."
requests="${1:-400}"
bin="${VELLUMGATE:-build/vellumgate}"
[ -x "$bin" ] || { echo "build $bin first (bash scripts/test.sh)" >&2; exit 1; }
command -v haproxy >/dev/null || { apt-get update -qq && apt-get install -y -qq haproxy >/dev/null; }
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)

base="${ROLLING_BASE_PORT:-18400}"
front=$base; upstream=$((base + 80)); port_a=$((base + 43)); port_b=$((base + 44))
dir=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

mkdir -p "$dir/www" && echo ok > "$dir/www/index.html"
python3 -m http.server "$upstream" --bind 127.0.0.1 --directory "$dir/www" >/dev/null 2>&1 &
pids+=($!)

wait_port() {  # port, tries of 0.1 s
  for _ in $(seq "${2:-100}"); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done
  return 1
}

declare -A replica_pid
start_replica() {  # name port
  PROXY_LISTEN="127.0.0.1:$2" PROXY_DEFAULT_UPSTREAM="127.0.0.1:$upstream" PROXY_ACCEPT_PROXY_PROTOCOL=1 \
    SHUTDOWN_GRACE_SECS=10 NO_COLOR=1 "$bin" >>"$dir/$1.log" 2>&1 &
  replica_pid[$1]=$!
  pids+=($!)
  wait_port "$2"
}

cat >"$dir/haproxy.cfg" <<CFG
global
    maxconn 1000
defaults
    mode tcp
    timeout connect 2s
    timeout client 10s
    timeout server 10s
    retries 3
    option redispatch
frontend front
    bind 127.0.0.1:$front
    default_backend vellumgate
backend vellumgate
    balance roundrobin
    server a 127.0.0.1:$port_a send-proxy-v2 check inter 100ms fall 1 rise 2
    server b 127.0.0.1:$port_b send-proxy-v2 check inter 100ms fall 1 rise 2
CFG

wait_port "$upstream"
start_replica a "$port_a"
start_replica b "$port_b"
"$HAPROXY" -f "$dir/haproxy.cfg" -db >"$dir/haproxy.log" 2>&1 &
pids+=($!)
wait_port "$front"

# The client loop: one request per connection, each bounded to 5 s.
(
  ok=0; failed=0
  for _ in $(seq "$requests"); do
    if curl -s -o /dev/null --max-time 5 -w '%{http_code}' "http://127.0.0.1:$front/" | grep -q '^200$'; then
      ok=$((ok + 1)); else failed=$((failed + 1)); fi
  done
  echo "requests=$requests ok=$ok failed=$failed" >"$dir/client.result"
) &
client=$!

restart() {  # name port
  local started=$SECONDS
  kill -"${STOP_SIGNAL:-QUIT}" "${replica_pid[$1]}"
  wait "${replica_pid[$1]}" && status=0 || status=$?
  start_replica "$1" "$2"
  # HAProxy marks it up again after two good checks (about 0.2 s).
  sleep 1
  echo "replica $1: stopped (SIG${STOP_SIGNAL:-QUIT}) and restarted in $((SECONDS - started))s, exit status $status"
}
# Restart A, then B, again and again for as long as the client loop runs
# (at most 20 rounds).
sleep 1
rounds=0
while kill -0 "$client" 2>/dev/null && [ "$rounds" -lt 20 ]; do
  restart a "$port_a"
  restart b "$port_b"
  rounds=$((rounds + 1))
done
wait "$client"
echo "rolling restarts: $rounds rounds of A then B"
cat "$dir/client.result"
echo "drains logged: $(cat "$dir/a.log" "$dir/b.log" | grep -c 'INFO vellumgate: draining')"
grep -q 'failed=0$' "$dir/client.result"
