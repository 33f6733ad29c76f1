#!/usr/bin/env bash
# CI for the monitoring files (deploy/prometheus, deploy/grafana):
#   1. the alerting rules' unit tests (promtool test rules);
#   2. a real Prometheus (Debian's package) on loopback, scraping every second
#      a real vellumgate from ./build with the reference signer and a
#      throw-away PKI, while curl and openssl s_client carry terminate,
#      passthrough and default-upstream traffic through it; then, through
#      Prometheus's HTTP API, every rule must load, evaluate and parse, and
#      every dashboard query must parse and return data
#      (scripts/check-observability.py). The proxy logs in JSON meanwhile, and
#      every line it wrote must parse.
# Run after `bash scripts/test.sh` (it uses the build in ./build). Every wait
# is bounded; only the processes started here are stopped, by PID, also on
# failure.
#
#   bash scripts/ci-observability.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
started_at=$(date +%s)

step() { echo; echo "== $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }

step "dependencies"
bash scripts/install-deps.sh build test observability
for f in build/vellumgate build/vellumgate-signer; do
  [ -x "$f" ] || die "$f is missing: run bash scripts/test.sh first"
done

step "alerting rules: promtool"
timeout 60 promtool check rules deploy/prometheus/alerts.yaml
timeout 120 promtool test rules deploy/prometheus/alerts_test.yaml

# --- processes, and their end --------------------------------------------------
work="$(mktemp -d /tmp/vellumgate-observability.XXXXXX)"
pids=()       # started here, in order
signals=()    # how each stops gracefully
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    local pid="${pids[$i]}"
    kill -0 "$pid" 2>/dev/null || continue
    kill "-${signals[$i]}" "$pid" 2>/dev/null || true
    for ((t = 0; t < 100; t++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  done
  if [ "$status" != 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] || continue
      echo "--- last lines of $log"
      tail -n 20 "$log"
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start() {  # start SIGNAL LOG COMMAND...: runs COMMAND in the background
  local signal="$1" log="$2"
  shift 2
  "$@" >"$work/$log" 2>&1 &
  pids+=("$!")
  signals+=("$signal")
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND until it succeeds.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  local deadline=$(($(date +%s) + seconds))
  until "$@" >/dev/null 2>&1; do
    (($(date +%s) < deadline)) || die "timed out after ${seconds}s waiting for $what"
    sleep 0.1
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The value of "listen" in the first JSON log line whose message is $2.
logged_listen() {
  python3 - "$1" "$2" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if line.startswith("{"):
        event = json.loads(line)
        if event["message"] == sys.argv[2]:
            print(event["listen"])
            break
PY
}

step "vellumgate with a signer, an HTTP upstream and a TLS service"
bash scripts/demo-certs.sh "$work/pki"
mkdir -p "$work/www"
echo "hello from the upstream" >"$work/www/index.html"
http_port="$(free_port)"
start TERM http.log python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$http_port"
tls_port="$(free_port)"
start TERM tls.log openssl s_server -quiet -accept "127.0.0.1:$tls_port" \
  -cert "$work/pki/tls.crt" -key "$work/pki/tls.key" -www
start INT signer.log env NO_COLOR=1 build/vellumgate-signer --listen 127.0.0.1:0 \
  --cert "$work/pki/app-chain.pem" --key "$work/pki/app.key"
wait_for 20 "the signer" grep -q "signer listening" "$work/signer.log"
signer="$(grep -o 'listen=127\.0\.0\.1:[0-9]*' "$work/signer.log" | head -n 1 | cut -d= -f2)"
wait_for 20 "the HTTP upstream" curl -sf --max-time 2 "http://127.0.0.1:$http_port/"
wait_for 20 "the TLS service" bash -c "exec 3<>/dev/tcp/127.0.0.1/$tls_port"

start INT proxy.log env VELLUMGATE_LOG_FORMAT=json VELLUMGATE_LOG=debug \
  PROXY_LISTEN=127.0.0.1:0 METRICS_LISTEN=127.0.0.1:0 CERT_REFRESH_SECS=2 \
  MAX_CONNECTIONS_PER_SOURCE=1000 HANDSHAKES_PER_SOURCE_PER_SEC=1000 OVERLOAD_HIGH_WATER_PERCENT=90 \
  PROXY_DEFAULT_UPSTREAM="127.0.0.1:$http_port" \
  ROUTE_0_SNI=app.demo.test ROUTE_0_UPSTREAM="127.0.0.1:$http_port" ROUTE_0_SIGNER="$signer" \
  ROUTE_1_SNI=tls.demo.test ROUTE_1_MODE=passthrough ROUTE_1_UPSTREAM="127.0.0.1:$tls_port" \
  build/vellumgate
proxy_pid="${pids[-1]}"
# shellcheck disable=SC2016 # the banner's last line, backquotes included
wait_for 30 "the proxy's banner" grep -q 'Run `vellumgate --help`' "$work/proxy.log"
proxy="$(logged_listen "$work/proxy.log" "vellumgate listening")"
metrics="$(logged_listen "$work/proxy.log" "Prometheus metrics on /metrics")"
if [ -z "$proxy" ] || [ -z "$metrics" ]; then die "no listen addresses in the proxy's log"; fi
echo "proxy $proxy, metrics $metrics, signer $signer, upstream :$http_port, TLS service :$tls_port"

step "Prometheus"
prom_port="$(free_port)"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $PWD/deploy/prometheus/alerts.yaml
scrape_configs:
  - job_name: vellumgate
    static_configs:
      - targets: ["$metrics"]
EOF
start TERM prometheus.log prometheus --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/tsdb" --web.listen-address="127.0.0.1:$prom_port" --log.level=warn
prom="http://127.0.0.1:$prom_port"
wait_for 60 "Prometheus to be ready" curl -sf --max-time 2 "$prom/-/ready"

# prom_has QUERY: true once the instant query returns at least one series.
prom_has() {
  curl -sf --max-time 5 "$prom/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json, sys; sys.exit(0 if json.load(sys.stdin)["data"]["result"] else 1)'
}
wait_for 60 "the first scrape" prom_has 'up{job="vellumgate"} == 1'

# One round of traffic: terminated TLS (a signature each), passed-through TLS
# (curl and openssl s_client) and plain HTTP to the default upstream.
port="${proxy##*:}"
traffic() {
  local i
  for ((i = 0; i < 10; i++)); do
    curl -sf --max-time 10 --cacert "$work/pki/ca.pem" --resolve "app.demo.test:$port:127.0.0.1" \
      "https://app.demo.test:$port/" | grep -q "hello from the upstream" || return 1
    curl -sf --max-time 10 --cacert "$work/pki/tls.crt" --resolve "tls.demo.test:$port:127.0.0.1" \
      "https://tls.demo.test:$port/" >/dev/null || return 1
    timeout 10 openssl s_client -connect "$proxy" -servername tls.demo.test -CAfile "$work/pki/tls.crt" \
      -verify_return_error </dev/null >/dev/null 2>&1 || return 1
    curl -sf --max-time 10 "http://$proxy/" | grep -q "hello from the upstream" || return 1
  done
}

step "traffic"
traffic || die "traffic through the proxy failed"
wait_for 30 "the first round in Prometheus" prom_has 'vellumgate_route_handshakes_total{route="0"} >= 10'
# A second round after a scrape, so that every rate window holds an increase.
traffic || die "traffic through the proxy failed"
wait_for 30 "the second round in Prometheus" prom_has \
  'vellumgate_route_handshakes_total{route="0"} >= 20 and on () vellumgate_default_forwards_total >= 20'
# Certificate refreshes (every 2 s) and an evaluation of every rule after them.
wait_for 30 "a certificate refresh" prom_has 'vellumgate_cert_refreshes_total{route="0"} >= 1'
wait_for 30 "the recording rules" prom_has 'vellumgate:cert_refresh_success_time:seconds'

step "rules, dashboard and logs against the live Prometheus"
timeout 300 python3 scripts/check-observability.py "$prom" vellumgate 0,1 "$work/proxy.log"

step "stop"
kill -INT "$proxy_pid"
for ((t = 0; t < 100; t++)); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$proxy_pid" 2>/dev/null && die "the proxy did not stop within 10 s of SIGINT"
status=0
wait "$proxy_pid" || status=$?
[ "$status" = 0 ] || die "the proxy exited with status $status after SIGINT"
echo "ok:   the proxy stopped on SIGINT with status 0"
echo "observability checks passed in $(($(date +%s) - started_at))s"
