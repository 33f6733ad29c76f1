#!/usr/bin/env bash
# CPU the proxy spends reading a ClientHello sent as 1-byte TLS records, one
# record per TCP segment (the costliest framing a client can choose).
#   bash bench/hello_trickle.sh [wire_bytes] [connections] [pace_us]
# wire_bytes (default 16384) is the size on the wire: 6 bytes per record.
# pace_us (default 0) waits that long between records, so that each one
# arrives on its own and can wake the proxy: a sender that is too fast lets
# records pile up in the socket, and the proxy reads many at a time.
# The hello names no route, so the proxy closes it once it is read; the
# figure is the proxy's user+system CPU per connection.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
proxy_bin="${PROXY_BIN:-$proxy_bin}"  # another build to compare with
require_binaries "$proxy_bin"
wire="${1:-16384}"
conns="${2:-5}"
pace_us="${3:-0}"

PROXY_LISTEN=127.0.0.1:0 ROUTE_0_SNI=routed.example ROUTE_0_MODE=passthrough ROUTE_0_UPSTREAM=127.0.0.1:9 \
  NO_COLOR=1 "$proxy_bin" >"$work/proxy.log" 2>&1 &
proxy=$!
pids+=("$proxy")
port="$(wait_port_in "$work/proxy.log" "vellumgate listening listen=")"

python3 - "$port" "$wire" "$conns" "$proxy" "$pace_us" <<'PY'
import os, socket, struct, sys, time
port, wire, conns, pid, pace_us = (int(a) for a in sys.argv[1:6])
tick = os.sysconf("SC_CLK_TCK")

def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick

def hello(message_len):
    name = b"unrouted.example"
    sni = struct.pack(">HHHBH", 0, len(name) + 5, len(name) + 3, 0, len(name)) + name
    body_fixed = 2 + 32 + 1 + 2 + 2 + 1 + 1 + 2
    pad = max(0, message_len - 4 - body_fixed - len(sni) - 4)
    exts = sni + struct.pack(">HH", 21, pad) + b"\0" * pad
    body = b"\x03\x03" + b"\x11" * 32 + b"\x00" + b"\x00\x02\x13\x01" + b"\x01\x00" + struct.pack(">H", len(exts)) + exts
    return b"\x01" + struct.pack(">I", len(body))[1:] + body

message = hello(wire // 6)
records = [b"\x16\x03\x01\x00\x01" + message[i:i + 1] for i in range(len(message))]
before = cpu()
start = time.monotonic()
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for r in records:
        s.send(r)
        if pace_us:
            time.sleep(pace_us / 1e6)
    s.settimeout(30)
    assert s.recv(1) == b""  # the proxy closes once the hello is read
    s.close()
elapsed = time.monotonic() - start
used = cpu() - before
print(f"{len(records)} one-byte records ({len(records) * 6} bytes on the wire) x {conns} connections: "
      f"proxy CPU {1000 * used / conns:.0f} ms per ClientHello, wall {1000 * elapsed / conns:.0f} ms"
      + (f", {pace_us} us between records" if pace_us else ""))
PY
