#!/usr/bin/env bash
# A local demonstration of vellumgate: a small HTTP upstream on loopback and
# the proxy in front of it, raw-forwarding every connection that matches no
# route to that upstream. Installs what it needs, builds, runs until Ctrl-C,
# then stops everything it started. Safe to run again.
#
#   DEMO_LISTEN_PORT    the proxy's port (default 8443)
#   DEMO_UPSTREAM_PORT  the upstream's port (default 8080)
set -euo pipefail
cd "$(dirname "$0")/.."

listen_port="${DEMO_LISTEN_PORT:-8443}"
upstream_port="${DEMO_UPSTREAM_PORT:-8080}"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_WERROR=ON
cmake --build build --target vellumgate

NC=nc.openbsd
for port in "$listen_port" "$upstream_port"; do
  if "$NC" -z 127.0.0.1 "$port" 2>/dev/null; then
    echo "demo: port $port on 127.0.0.1 is already in use (set DEMO_LISTEN_PORT / DEMO_UPSTREAM_PORT)" >&2
    exit 1
  fi
done

# The upstream: answers each connection with a short HTTP response. One
# netcat per connection; the loop ends when the demo stops it.
upstream() {
  local body="hello from the demo upstream on 127.0.0.1:${upstream_port}"$'\n'
  local nc_pid=""
  trap '[ -n "$nc_pid" ] && kill "$nc_pid" 2>/dev/null; exit 0' TERM
  for ((served = 0; served < 100000; served++)); do
    printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
      "${#body}" "$body" | "$NC" -N -l 127.0.0.1 "$upstream_port" >/dev/null 2>&1 &
    nc_pid=$!
    wait "$nc_pid" || true
  done
}

upstream_pid=""
proxy_pid=""
stop() {
  trap - INT TERM EXIT
  if [ -n "$proxy_pid" ] && kill -0 "$proxy_pid" 2>/dev/null; then
    kill -INT "$proxy_pid" 2>/dev/null || true
    wait "$proxy_pid" 2>/dev/null || true
  fi
  if [ -n "$upstream_pid" ] && kill -0 "$upstream_pid" 2>/dev/null; then
    kill -TERM "$upstream_pid" 2>/dev/null || true
    wait "$upstream_pid" 2>/dev/null || true
  fi
  echo "demo: stopped"
}
trap stop INT TERM EXIT

upstream &
upstream_pid=$!

PROXY_LISTEN="127.0.0.1:${listen_port}" \
PROXY_DEFAULT_UPSTREAM="127.0.0.1:${upstream_port}" \
  ./build/vellumgate &
proxy_pid=$!

# Wait (at most 10 s) until both listen.
for ((i = 0; i < 100; i++)); do
  if "$NC" -z 127.0.0.1 "$listen_port" 2>/dev/null && "$NC" -z 127.0.0.1 "$upstream_port" 2>/dev/null; then
    break
  fi
  kill -0 "$proxy_pid" 2>/dev/null || { echo "demo: vellumgate did not start" >&2; exit 1; }
  sleep 0.1
done

cat <<MSG

  Try it from another terminal (plain TCP through the proxy to the upstream):
      curl -s http://127.0.0.1:${listen_port}/
      printf 'GET / HTTP/1.0\r\n\r\n' | nc.openbsd -N 127.0.0.1 ${listen_port}

  Ctrl-C stops the proxy and the upstream.

MSG

wait "$proxy_pid" || true
