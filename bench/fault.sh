#!/usr/bin/env bash
# Signer faults under steady handshake load. The proxy has two terminate
# routes, each with a reference signer of its own: a.test (whose signer is
# faulted) and b.test (whose signer is left alone). build/bench/handshake_load
# keeps C full handshakes in flight on each route for the whole run while
# a.test's signer goes through these phases, PHASE seconds each:
#
#   normal          the signer answers;
#   stopped         the signer process ended (its port closed);
#   restarted       a new signer on the same port;
#   slow            every reply 150 ms late (within SIGNER_TIMEOUT_MS=250);
#   too slow        every reply 1 s late (past the whole budget, 3 x 250 ms);
#   back            a prompt signer again;
#   garbage bytes   every reply random bytes (--garbage datagram);
#   back            ...
#   bad signatures  well-formed replies whose signature is random bytes
#                   (--garbage signature);
#   back            ...
#
# Each change is a new signer process on the same port. The script prints,
# per phase and route, the handshakes started in it (ok / failed, latency of
# the good ones, the commonest error); for every return of a good signer, the
# time from its "listening" line to the first handshake that succeeded after
# it and how many that started after it failed; the proxy's descriptors and
# resident memory before, during and after the run; and its error counters.
# Loopback only; every port is chosen by the kernel.
#
#   bash bench/fault.sh [C] [PHASE_SECS]
#
# C defaults to 4, PHASE_SECS to 3. Targets: a.test fails fast and cleanly
# while its signer is away or broken, b.test never fails, a.test succeeds
# again within a second of its signer's return, and descriptors and resident
# memory come back to their level once the load ends.
#
# Needs build/vellumgate, build/vellumgate-signer and build/bench/handshake_load.
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-4}"
phase="${2:-3}"

. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin" "$load_bin"
raise_fd_limit_for $((4 * rate))
make_p256_cert

now_ms() { date +%s%3N; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }

# Upstream: reads until the client's end (the load does handshakes only).
start_upstream '
import asyncio
async def handle(reader, writer):
    try:
        while await reader.read(4096):
            pass
    except ConnectionError:
        pass
    writer.close()'

# Starts a signer for $work/cert.pem on $1 (HOST:PORT) with extra arguments;
# sets signer_pid and signer_addr. Log in $work/signer-$2.log.
start_named_signer() {  # listen name args...
  local listen="$1" name="$2"
  shift 2
  NO_COLOR=1 VELLUMGATE_LOG=info "$signer_bin" --listen "$listen" --cert "$work/cert.pem" --key "$work/key.pem" \
    "$@" >"$work/signer-$name.log" 2>&1 &
  signer_pid=$!; pids+=($signer_pid)
  local port
  port="$(wait_port_in "$work/signer-$name.log" "signer listening")" || { cat "$work/signer-$name.log" >&2; exit 1; }
  signer_addr="127.0.0.1:$port"
}

# The faulted signer: (re)started on its port with extra arguments. The
# events file gets "TIME -" when the previous one is stopped (the end of a
# phase) and "TIME NAME" once the new one listens (the start of the next).
signer_a=""
restart_a() {  # event-name args...
  local event="$1"
  shift
  if [ -n "$signer_a" ]; then
    echo "$(now_ms) -" >>"$work/events"
    stop "$signer_a"
  fi
  start_named_signer "$addr_a" "a-$((++restarts))" "$@"
  signer_a=$signer_pid
  echo "$(now_ms) $event" >>"$work/events"
}
restarts=0
loads=()

start_named_signer 127.0.0.1:0 a-0
signer_a=$signer_pid; addr_a=$signer_addr
start_named_signer 127.0.0.1:0 b
addr_b=$signer_addr

# The signer budget is short so that a phase holds many attempts.
ROUTE_0_SNI=a.test ROUTE_0_UPSTREAM="127.0.0.1:$upstream_port" ROUTE_0_CERT="$work/cert.pem" \
  ROUTE_0_SIGNER="$addr_a" ROUTE_1_SNI=b.test ROUTE_1_UPSTREAM="127.0.0.1:$upstream_port" \
  ROUTE_1_CERT="$work/cert.pem" ROUTE_1_SIGNER="$addr_b" SIGNER_TIMEOUT_MS=250 SIGNER_RETRIES=2 \
  PROXY_LISTEN=127.0.0.1:0 METRICS_LISTEN=127.0.0.1:0 VELLUMGATE_LOG=info NO_COLOR=1 \
  "$proxy_bin" >"$work/proxy.out" 2>"$work/proxy.err" &
proxy=$!; pids+=($proxy)
proxy_port="$(wait_port_in "$work/proxy.out" "vellumgate is listening on")"
metrics_port="$(wait_port_in "$work/proxy.out" "Prometheus metrics on")"

# Warm-up on both routes: the loops, OpenSSL's job pools and Asio's caches
# exist before the baseline is taken.
for sni in a.test b.test; do
  "$load_bin" --connect "127.0.0.1:$proxy_port" --sni "$sni" --rate "$rate" --seconds 2 >/dev/null
done
sleep 1
fd_before="$(fd_count "$proxy")"; rss_before="$(rss_kib "$proxy")"

phases=("restarted" "slow" "too slow" "back" "garbage bytes" "back" "bad signatures" "back")
seconds=$(( (2 + ${#phases[@]}) * (phase + 1) + phase ))
for sni in a.test b.test; do
  "$load_bin" --connect "127.0.0.1:$proxy_port" --sni "$sni" --rate "$rate" --seconds "$seconds" \
    --outcomes "$work/outcomes-$sni" >"$work/load-$sni.out" 2>&1 &
  pids+=($!)
  loads+=($!)
done
echo "$(now_ms) normal" >"$work/events"
samples=()
sample() { samples+=("$1|$(fd_count "$proxy")|$(rss_kib "$proxy")"); }

sleep "$phase"; sample "normal"
echo "$(now_ms) stopped" >>"$work/events"
stop "$signer_a"; signer_a=""
sleep "$phase"; sample "stopped"
for p in "${phases[@]}"; do
  case "$p" in
    "slow") restart_a "$p" --delay-ms 150 ;;
    "too slow") restart_a "$p" --delay-ms 1000 ;;
    "garbage bytes") restart_a "$p" --garbage datagram ;;
    "bad signatures") restart_a "$p" --garbage signature ;;
    *) restart_a "$p" ;;
  esac
  sleep "$phase"; sample "$p"
done
for l in "${loads[@]}"; do wait "$l" || true; done
echo "$(now_ms) end" >>"$work/events"

# Descriptors back to their level (bounded wait), then memory a little later.
for ((i = 0; i < 100; i++)); do
  [ "$(fd_count "$proxy")" -le "$fd_before" ] && break
  sleep 0.1
done
sleep 2
fd_after="$(fd_count "$proxy")"; rss_after="$(rss_kib "$proxy")"

echo "load: $rate handshakes in flight per route, phases of $phase s; SIGNER_TIMEOUT_MS=250, SIGNER_RETRIES=2"
for sni in a.test b.test; do echo "$sni: $(head -1 "$work/load-$sni.out")"; done
python3 - "$work" <<'EOF'
import collections, sys
work = sys.argv[1]
events = [(int(t), name) for t, name in (l.split(' ', 1) for l in open(f"{work}/events").read().splitlines())]

def outcomes(sni):
    rows = []
    for line in open(f"{work}/outcomes-{sni}"):
        start, end, verdict, *rest = line.rstrip('\n').split(' ', 3)
        rows.append((int(start), int(end), verdict == 'ok', rest[0] if rest else ''))
    return rows

routes = {sni: outcomes(sni) for sni in ('a.test', 'b.test')}
# Phases: (name, start, end); handshakes started between a signer's stop and
# its successor's start are counted apart, as the restarts' own cost.
phases, gaps = [], []
for i, (t0, name) in enumerate(events[:-1]):
    (gaps if name == '-' else phases).append((name, t0, events[i + 1][0]))
# Phase ends that stopped a.test's signer.
stops = {t for t, name in events if name in ('-', 'stopped')}

def pct(values, q):
    return values[min(len(values) - 1, int(q * len(values)))] if values else float('nan')

print()
print("handshakes by the phase they started in; 'cut': failed a.test ones that were in flight when its")
print("signer was stopped at the end of the phase (the next one is a new process)")
print(f"{'phase (a.test signer)':<22}{'a.test ok':>10}{'failed':>8}{'cut':>6}{'p50 ms':>8}{'p99 ms':>8}"
      f"{'b.test ok':>11}{'failed':>8}{'p50 ms':>8}{'p99 ms':>8}   commonest a.test error")
def started_in(rows, spans):
    return [r for r in rows if any(t0 <= r[0] < t1 for _, t0, t1 in spans)]

for name, spans in [(p[0], [p]) for p in phases] + [('(restart gaps)', gaps)]:
    cells, common = [], ''
    for sni, rows in routes.items():
        inside = started_in(rows, spans)
        good = sorted(r[1] - r[0] for r in inside if r[2])
        bad = [r for r in inside if not r[2]]
        if sni == 'a.test':
            # In flight at a stop: ended after the phase that a stop ended.
            cut = [r for r in bad if len(spans) == 1 and spans[0][2] in stops and r[1] >= spans[0][2]]
            cells += [f"{len(good):>10}", f"{len(bad) - len(cut):>8}", f"{len(cut):>6}"]
        else:
            cells += [f"{len(good):>11}", f"{len(bad):>8}"]
        cells += [f"{pct(good, .5):>8.0f}", f"{pct(good, .99):>8.0f}"]
        if sni == 'a.test' and bad:
            text, n = collections.Counter(r[3] for r in bad).most_common(1)[0]
            common = f"{text[:70]} ({n})"
    print(f"{name:<22}" + ''.join(cells) + "   " + common)

print()
print("returns of a good signer (a.test): time from its listening line to the first")
print("handshake that succeeded after it; failures among handshakes started after it")
for i, (name, t0, t1) in enumerate(phases):
    if name not in ('restarted', 'back'):
        continue
    after = started_in(routes['a.test'], [(name, t0, t1)])
    first_ok = min((r[1] for r in after if r[2]), default=None)
    failed = sum(1 for r in after if not r[2])
    shown = f"{first_ok - t0} ms" if first_ok is not None else "never"
    print(f"  after '{phases[i - 1][0]}': first success {shown}, {failed} failed of {len(after)}")
b_failed = sum(1 for r in routes['b.test'] if not r[2])
print(f"b.test (its own signer, left alone): {b_failed} failed of {len(routes['b.test'])} over the whole run")
EOF

echo
echo "proxy descriptors and VmRSS at the end of each phase:"
printf '  %-16s %6s fds %8s KiB\n' "before the run" "$fd_before" "$rss_before"
for s in "${samples[@]}"; do
  IFS='|' read -r name fd rss <<<"$s"
  printf '  %-16s %6s fds %8s KiB\n' "$name" "$fd" "$rss"
done
printf '  %-16s %6s fds %8s KiB  (%+d descriptors, %+d KiB against before the run)\n' "after the run" \
  "$fd_after" "$rss_after" $((fd_after - fd_before)) $((rss_after - rss_before))

echo
echo "proxy counters (these also count the handshakes that the load client leaves in flight when"
echo "each of its runs ends, the warm-up's included: up to C per route and run):"
python3 - "$metrics_port" <<'EOF'
import sys, urllib.request
text = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=5).read().decode()
for line in text.splitlines():
    if line.startswith(('vellumgate_route_handshakes_total', 'vellumgate_route_handshake_errors_total',
                        'vellumgate_sign_requests_total', 'vellumgate_sign_errors_total',
                        'vellumgate_open_connections')):
        print("  " + line)
EOF
