#!/usr/bin/env bash
# Session resumption across replicas with shared ticket keys
# (TLS_TICKET_KEY_FILE): signatures per 1,000 handshakes for clients that
# resume, against two replicas sharing a key file and two that do not, and
# the proxy CPU of a resumed handshake against a full one, in the same run.
#
#   bash bench/ticket_resume.sh [runs] [clients] [handshakes_per_client] [cpu_handshakes]
#
# Each client makes its handshakes one after another, each to a replica
# picked at random (a balancer without affinity), offering the session of
# its previous handshake. Python's ssl module is the client (TLS 1.3); the
# proxy's CPU is read from /proc before and after each phase. Prints each
# run, then the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
runs="${1:-3}" clients="${2:-100}" per_client="${3:-10}" cpu_n="${4:-500}"
require_binaries "$proxy_bin" "$signer_bin"
make_p256_cert
start_ok_upstream
start_signer
head -c 80 /dev/urandom >"$work/a.key"
head -c 80 /dev/urandom >"$work/b.key"

cat >"$work/client.py" <<'PY'
import random, socket, ssl, sys
mode = sys.argv[1]
ports = [int(p) for p in sys.argv[2].split(",")]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3

def visit(port, session):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
            data = b""
            while not data.endswith(b"ok"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return s.session, s.session_reused

if mode == "mixed":
    clients, per = int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(int(sys.argv[5]))
    resumed = 0
    for _ in range(clients):
        session = None
        for _ in range(per):
            session, reused = visit(rng.choice(ports), session)
            resumed += reused
    print(clients * per, resumed)
else:  # "full" or "resume": n handshakes to one port
    n = int(sys.argv[3])
    session, _ = visit(ports[0], None)
    resumed = 0
    for _ in range(n):
        s, reused = visit(ports[0], session if mode == "resume" else None)
        resumed += reused
        if mode == "resume":
            session = s
    print(n, resumed)
PY

# Starts a replica with the given TLS_TICKET_KEY_FILE (empty: unset);
# prints "pid port metrics_port".
start_replica() {  # name key_files
  local out="$work/$1.out"
  env ROUTE_0_SNI='*' ROUTE_0_UPSTREAM="127.0.0.1:$upstream_port" ROUTE_0_CERT="$work/cert.pem" \
    ROUTE_0_SIGNER="127.0.0.1:$signer_port" PROXY_LISTEN=127.0.0.1:0 METRICS_LISTEN=127.0.0.1:0 \
    VELLUMGATE_LOG=info NO_COLOR=1 ${2:+TLS_TICKET_KEY_FILE="$2"} "$proxy_bin" >"$out" 2>"$work/$1.err" &
  local pid=$!
  pids+=($pid)
  echo "$pid $(wait_port_in "$out" "vellumgate listening") $(wait_port_in "$out" "Prometheus metrics")"
}

signs() {  # metrics_port: the replica's signature requests so far
  curl -s "http://127.0.0.1:$1/metrics" | awk '$1 ~ /^vellumgate_sign_requests_total/ {s += $2} END {print s + 0}'
}

cpu_ticks() {  # pid: user + system clock ticks so far
  awk '{print $14 + $15}' "/proc/$1/stat"
}

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

hz="$(getconf CLK_TCK)"
: >"$work/shared.txt"; : >"$work/separate.txt"; : >"$work/full.txt"; : >"$work/resumed.txt"
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
for ((run = 1; run <= runs; run++)); do
  for setup in shared separate; do
    if [ "$setup" = shared ]; then a_keys="$work/a.key" b_keys="$work/a.key"; else a_keys="" b_keys=""; fi
    read -r a_pid a_port a_metrics < <(start_replica "a$run$setup" "$a_keys")
    read -r b_pid b_port b_metrics < <(start_replica "b$run$setup" "$b_keys")
    read -r total resumed < <(python3 "$work/client.py" mixed "$a_port,$b_port" "$clients" "$per_client" "$run")
    n=$(($(signs "$a_metrics") + $(signs "$b_metrics")))
    per_1000="$(awk -v s="$n" -v t="$total" 'BEGIN {printf "%.1f", 1000 * s / t}')"
    echo "run $run $setup: $total handshakes, $resumed resumed, $n signatures = $per_1000 per 1000"
    echo "$per_1000" >>"$work/$setup.txt"
    if [ "$setup" = shared ]; then
      for phase in full resume; do
        before="$(cpu_ticks "$a_pid")"
        read -r n_done n_resumed < <(python3 "$work/client.py" "$phase" "$a_port" "$cpu_n")
        after="$(cpu_ticks "$a_pid")"
        per="$(awk -v t="$((after - before))" -v hz="$hz" -v n="$n_done" 'BEGIN {printf "%.3f", t / hz * 1000 / n}')"
        echo "run $run cpu $phase: $n_done handshakes ($n_resumed resumed), proxy CPU $per s per 1000"
        echo "$per" >>"$work/$([ "$phase" = full ] && echo full || echo resumed).txt"
      done
    fi
    stop "$a_pid" "$b_pid"
  done
done
echo "median signatures per 1000 handshakes: shared key file $(median <"$work/shared.txt"), no shared keys $(median <"$work/separate.txt")"
echo "median proxy CPU s per 1000 handshakes: full $(median <"$work/full.txt"), resumed $(median <"$work/resumed.txt")"
echo "load average at end $(cut -d' ' -f1-3 /proc/loadavg)"
