# Shared by the benchmark scripts: a scratch directory, the processes a
# script started (ended by PID on exit), waiting for a "listening" line, and
# the set-up the TLS scripts have in common. Source it after `cd` to the
# tree; it sets the EXIT trap. KEEP_WORK=1 keeps the scratch directory (the
# processes' logs) and prints its path.
proxy_bin="${PROXY_BIN:-build/vellumgate}"  # PROXY_BIN: another build to compare
signer_bin=build/vellumgate-signer
load_bin=build/bench/handshake_load
bulk_bin=build/bench/tls_bulk

require_binaries() {  # path...
  local b
  for b in "$@"; do
    [ -x "$b" ] || { echo "missing $b (build it first)" >&2; exit 2; }
  done
}

# One descriptor per client connection in handshake_load and in the proxy,
# plus the proxy's upstream side.
raise_fd_limit_for() {  # connections
  ulimit -n "$(ulimit -Hn)"
  [ "$(ulimit -n)" -gt $((2 * $1 + 64)) ] || { echo "ulimit -n $(ulimit -n) is too low for $1 connections" >&2; exit 2; }
}

# A self-signed P-256 certificate for CN=localhost: $work/cert.pem, $work/key.pem.
make_p256_cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
    -out "$work/cert.pem" -subj /CN=localhost -days 2 >/dev/null 2>&1
}

# A self-signed RSA-2048 certificate for CN=localhost: $work/rsa-cert.pem,
# $work/rsa-key.pem.
make_rsa_cert() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/rsa-key.pem" \
    -out "$work/rsa-cert.pem" -subj /CN=localhost -days 2 >/dev/null 2>&1
}

# Per-process figures from /proc, summed over the pids given.
cpu_ticks() {  # pid...: utime + stime, in clock ticks
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
rss_kib() {  # pid...: VmRSS
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status"))); done
  echo "$t"
}
pipe_count() {  # pid...: pipes open (descriptors on a pipe, halved: a relay holds both ends)
  local t=0 p
  for p in "$@"; do
    t=$((t + $(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 -lname 'pipe:*' 2>/dev/null | wc -l)))
  done
  echo $((t / 2))
}
socket_count() {  # pid...: sockets open
  local t=0 p
  for p in "$@"; do
    t=$((t + $(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' 2>/dev/null | wc -l)))
  done
  echo "$t"
}

default_pipe_kib() {  # the size the kernel gives a new pipe, KiB
  python3 -c 'import fcntl, os; r, w = os.pipe(); print(fcntl.fcntl(r, 1032) // 1024)'  # F_GETPIPE_SZ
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

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

stop() {  # pid...: ends processes this script started and forgets them
  kill -TERM "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
  local keep=() p q
  for p in "${pids[@]}"; do
    for q in "$@"; do [ "$p" = "$q" ] && continue 2; done
    keep+=("$p")
  done
  pids=("${keep[@]}")
}

# Waits (at most 10 s) until file $1 holds a line matching the regex $2 and
# prints the port of the first HOST:PORT after it.
wait_port_in() {
  local file="$1" pattern="$2" port
  for ((i = 0; i < 100; i++)); do
    port="$(sed -nE "s/.*${pattern}[^0-9]*127\.0\.0\.1:([0-9]+).*/\1/p" "$file" 2>/dev/null | head -1)"
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.1
  done
  echo "no listening line matching '$pattern' in $file" >&2
  return 1
}

# Starts a Python asyncio upstream on a kernel-chosen loopback port; $1 is
# Python that imports asyncio and defines `async def handle(reader, writer)`.
# Sets upstream_port.
start_upstream() {
  python3 -u -c "$1
async def main():
    server = await asyncio.start_server(handle, '127.0.0.1', 0, backlog=4096)
    print('upstream listening on 127.0.0.1:%d' % server.sockets[0].getsockname()[1])
    await server.serve_forever()
asyncio.run(main())" >"$work/upstream.log" 2>&1 &
  pids+=($!)
  upstream_port="$(wait_port_in "$work/upstream.log" "upstream listening on")"
}

# An upstream that answers each HTTP request head with "ok" and closes.
start_ok_upstream() {
  start_upstream '
import asyncio
async def handle(reader, writer):
    try:
        while (line := await reader.readline()) not in (b"", b"\r\n", b"\n"):
            pass
        if line:
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            await writer.drain()
    except (ConnectionError, asyncio.LimitOverrunError, ValueError):
        pass
    writer.close()'
}

# Runs `$1 $2` (a probe printing one number for pid $2) every 50 ms until the
# file $3 exists or $5 samples (default 2400, 120 s) are taken, then writes
# the largest number seen to $4.
sample_max() {  # probe pid stop-file out-file [samples]
  local max=0 n
  for ((i = 0; i < ${5:-2400}; i++)); do
    [ -e "$3" ] && break
    n="$("$1" "$2")" || break
    ((n > max)) && max=$n
    sleep 0.05
  done
  echo "$max" >"$4"
}

# Starts the reference signer for $work/cert.pem with extra arguments "$@".
# Sets signer and signer_port.
start_signer() {
  NO_COLOR=1 VELLUMGATE_LOG=info "$signer_bin" --listen 127.0.0.1:0 --cert "$work/cert.pem" \
    --key "$work/key.pem" "$@" >"$work/signer.log" 2>&1 &
  signer=$!; pids+=($signer)
  signer_port="$(wait_port_in "$work/signer.log" "signer listening")"
}

# Starts the proxy with one catch-all terminate route for $work/cert.pem to
# the upstream and signer started above. Sets proxy and proxy_port.
start_proxy() {
  ROUTE_0_SNI='*' ROUTE_0_UPSTREAM="127.0.0.1:$upstream_port" ROUTE_0_CERT="$work/cert.pem" \
    ROUTE_0_SIGNER="127.0.0.1:$signer_port" PROXY_LISTEN=127.0.0.1:0 VELLUMGATE_LOG=warn NO_COLOR=1 \
    "$proxy_bin" >"$work/proxy.out" 2>"$work/proxy.err" &
  proxy=$!; pids+=($proxy)
  proxy_port="$(wait_port_in "$work/proxy.out" "vellumgate is listening on")"
}
