#!/usr/bin/env bash
# The access log's cost per connection: the proxy's CPU time per connection
# without ACCESS_LOG, with ACCESS_LOG=text and with ACCESS_LOG=json, and the
# bytes of one record. Plain connections forwarded to the default upstream
# (an HTTP request, "ok", closed): the cheapest path, where a record weighs
# most. Each round runs the three one after the other, each with a fresh
# proxy writing its standard output to a file; the medians of the rounds are
# printed last. CPU time is the sum over the proxy's threads (schedstat, in
# nanoseconds), taken around the measured connections only. Loopback only.
#
#   bash bench/access_log_cost.sh [connections-per-run] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
n="${1:-5000}"
rounds="${2:-3}"
. bench/lib.sh
require_binaries "$proxy_bin"
raise_fd_limit_for 64
start_ok_upstream

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%d", s}'; }

# N connections, 16 at a time: send a request, read to the end, close.
load() {  # port count
  python3 - "$1" "$2" <<'EOF'
import asyncio, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
async def one():
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET / HTTP/1.0\r\n\r\n")
    await reader.read()
    writer.close()
async def worker(share):
    for _ in range(share):
        await one()
async def main():
    await asyncio.gather(*(worker(count // 16 + (1 if i < count % 16 else 0)) for i in range(16)))
asyncio.run(main())
EOF
}

# One run; prints "<ns per connection> <bytes per record>".
run() {  # off|text|json
  local out="$work/proxy.$1.out" env=()
  [ "$1" = off ] || env=(ACCESS_LOG="$1")
  env "${env[@]}" PROXY_DEFAULT_UPSTREAM="127.0.0.1:$upstream_port" PROXY_LISTEN=127.0.0.1:0 \
    VELLUMGATE_LOG=info NO_COLOR=1 "$proxy_bin" >"$out" 2>"$work/proxy.err" &
  local pid=$!
  pids+=($pid)
  local port
  port="$(wait_port_in "$out" "vellumgate listening")"
  load "$port" 200  # warm-up: worker threads, buffers, the record queue
  sleep 0.2
  local lines0 bytes0 cpu0 cpu1 lines1 bytes1
  lines0="$(wc -l <"$out")"; bytes0="$(stat -c %s "$out")"; cpu0="$(cpu_ns "$pid")"
  load "$port" "$n"
  # Records are written off the workers: wait until the last is out.
  for ((i = 0; i < 100; i++)); do
    [ "$1" = off ] || [ $(($(wc -l <"$out") - lines0)) -ge "$n" ] && break
    sleep 0.05
  done
  cpu1="$(cpu_ns "$pid")"; lines1="$(wc -l <"$out")"; bytes1="$(stat -c %s "$out")"
  stop "$pid"
  local records=$((lines1 - lines0))
  echo "$(((cpu1 - cpu0) / n)) $([ "$records" -gt 0 ] && echo $(((bytes1 - bytes0) / records)) || echo 0)"
}

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

declare -A cpu bytes
echo "connections per run: $n; proxy CPU ns per connection (all threads), bytes per record"
printf '%-6s %10s %10s %10s %12s %12s\n' round off text json text_bytes json_bytes
for ((r = 1; r <= rounds; r++)); do
  for v in off text json; do
    read -r c b < <(run "$v")
    cpu[$v]+="$c "; bytes[$v]+="$b "
    eval "last_$v=\"$c $b\""
  done
  read -r oc _ <<<"$last_off"; read -r tc tb <<<"$last_text"; read -r jc jb <<<"$last_json"
  printf '%-6s %10s %10s %10s %12s %12s\n' "$r" "$oc" "$tc" "$jc" "$tb" "$jb"
done
mo="$(tr ' ' '\n' <<<"${cpu[off]}" | grep . | median)"
mt="$(tr ' ' '\n' <<<"${cpu[text]}" | grep . | median)"
mj="$(tr ' ' '\n' <<<"${cpu[json]}" | grep . | median)"
printf '%-6s %10s %10s %10s %12s %12s\n' median "$mo" "$mt" "$mj" \
  "$(tr ' ' '\n' <<<"${bytes[text]}" | grep . | median)" "$(tr ' ' '\n' <<<"${bytes[json]}" | grep . | median)"
echo "access log cost per connection (median): text $((mt - mo)) ns, json $((mj - mo)) ns"
