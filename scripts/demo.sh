#!/usr/bin/env bash
# A local demonstration of vellumgate on loopback:
#   - a small HTTP upstream on 127.0.0.1:8080,
#   - the reference signer (vellumgate-signer) on 127.0.0.1:9000, holding the
#     private key of a demo certificate for app.demo.test,
#   - a TLS server on 127.0.0.1:8444 standing in for a passthrough service,
#   - the proxy on 127.0.0.1:8443 with a terminate route for app.demo.test
#     (certificate fetched from the signer, re-queried every 5 s), a
#     passthrough route for tls.demo.test, and the HTTP upstream as the
#     default for everything else.
# Installs what it needs, builds, runs until Ctrl-C, then stops everything it
# started. Safe to run again. To watch a certificate rotation, run
# `bash scripts/demo-rotate.sh` from another terminal while this runs.
#
#   DEMO_LISTEN_PORT    the proxy's port (default 8443)
#   DEMO_UPSTREAM_PORT  the HTTP upstream's port (default 8080)
#   DEMO_SIGNER_PORT    the signer's UDP port (default 9000)
#   DEMO_TLS_PORT       the passthrough TLS server's port (default 8444)
set -euo pipefail
cd "$(dirname "$0")/.."

listen_port="${DEMO_LISTEN_PORT:-8443}"
upstream_port="${DEMO_UPSTREAM_PORT:-8080}"
signer_port="${DEMO_SIGNER_PORT:-9000}"
tls_port="${DEMO_TLS_PORT:-8444}"
demo_dir="build/demo"

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_WERROR=ON
cmake --build build --target vellumgate vellumgate-signer

NC=nc.openbsd
for port in "$listen_port" "$upstream_port" "$tls_port"; do
  if "$NC" -z 127.0.0.1 "$port" 2>/dev/null; then
    echo "demo: port $port on 127.0.0.1 is already in use (see the DEMO_*_PORT variables)" >&2
    exit 1
  fi
done

# A demo CA and a leaf for app.demo.test signed by it; the proxy never sees
# the leaf's private key, only the signer does.
bash scripts/demo-certs.sh "$demo_dir"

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

pids=()
stop() {
  trap - INT TERM EXIT
  # The proxy and the signer stop gracefully on SIGINT; the TLS server and
  # the upstream loop get SIGTERM (background jobs of a script ignore SIGINT).
  local signal=INT
  for pid in "${pids[@]}"; do
    [ "$pid" = "$tls_pid" ] && signal=TERM
    if kill -0 "$pid" 2>/dev/null; then
      kill "-$signal" "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -f "$demo_dir/signer.pid"
  echo "demo: stopped"
}
trap stop INT TERM EXIT

./build/vellumgate-signer --listen "127.0.0.1:${signer_port}" \
  --cert "$demo_dir/app-chain.pem" --key "$demo_dir/app.key" &
signer_pid=$!
echo "$signer_pid" > "$demo_dir/signer.pid"

upstream &
upstream_pid=$!

openssl s_server -quiet -accept "127.0.0.1:${tls_port}" -cert "$demo_dir/tls.crt" -key "$demo_dir/tls.key" -www \
  >/dev/null 2>&1 &
tls_pid=$!

# Wait (at most 10 s) for the signer, the upstream and the TLS server.
for ((i = 0; i < 100; i++)); do
  if "$NC" -z 127.0.0.1 "$upstream_port" 2>/dev/null && "$NC" -z 127.0.0.1 "$tls_port" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

PROXY_LISTEN="127.0.0.1:${listen_port}" \
PROXY_DEFAULT_UPSTREAM="127.0.0.1:${upstream_port}" \
CERT_REFRESH_SECS=5 \
ROUTE_0_SNI=app.demo.test \
ROUTE_0_UPSTREAM="127.0.0.1:${upstream_port}" \
ROUTE_0_SIGNER="127.0.0.1:${signer_port}" \
ROUTE_1_SNI=tls.demo.test \
ROUTE_1_MODE=passthrough \
ROUTE_1_UPSTREAM="127.0.0.1:${tls_port}" \
  ./build/vellumgate &
proxy_pid=$!
pids=("$proxy_pid" "$signer_pid" "$tls_pid" "$upstream_pid")

for ((i = 0; i < 100; i++)); do
  "$NC" -z 127.0.0.1 "$listen_port" 2>/dev/null && break
  kill -0 "$proxy_pid" 2>/dev/null || { echo "demo: vellumgate did not start" >&2; exit 1; }
  sleep 0.1
done

cat <<MSG

  Try it from another terminal:
    TLS terminated here, signature made by the signer:
      curl --cacert $demo_dir/ca.pem --resolve app.demo.test:${listen_port}:127.0.0.1 https://app.demo.test:${listen_port}/
    TLS passed through untouched to the TLS server on ${tls_port}:
      curl -sk --resolve tls.demo.test:${listen_port}:127.0.0.1 https://tls.demo.test:${listen_port}/ | head -3
    Plain TCP to the default upstream:
      curl -s http://127.0.0.1:${listen_port}/
    Rotate app.demo.test's certificate on the signer (the proxy logs
    "rotated certificate from signer" within 5 s):
      bash scripts/demo-rotate.sh

  Ctrl-C stops everything.

MSG

wait "$proxy_pid" || true
