#!/usr/bin/env bash
# The figures behind the fair-share settings, against a build (PROXY_BIN
# selects another, e.g. main's, for the "before" column):
#   flood     MAX_CONNECTIONS=100 filled by silent clients that each sent a
#             ClientHello to a terminate route (from one source 127.0.0.2,
#             and spread over 50), then a real TLS client from 127.0.0.9:
#             how long its handshake waits. Runs with the proxy's defaults
#             and, when the build knows them, with OVERLOAD_HIGH_WATER_PERCENT=90
#             and with MAX_CONNECTIONS_PER_SOURCE=20.
#   blackhole a default upstream list whose first address drops SYNs (a full
#             accept queue): how long the first client waits to reach the
#             second (capped at 150 s).
#   sources   100,000 distinct sources from 127.0.0.0/8, each opening two
#             connections under MAX_CONNECTIONS_PER_SOURCE=1 (the second is
#             refused, so the source is kept a minute for its WARN): the
#             table's entries (vellumgate_sources) and the proxy's RSS.
#   bash bench/fair_share.sh [flood] [blackhole] [sources]   (default: all)
# Loopback only. The flood takes about a minute per build, the blackhole up
# to 150 s on a build without a connect deadline, the sources about a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
proxy_bin="${PROXY_BIN:-$proxy_bin}"
require_binaries "$proxy_bin" "$signer_bin"
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(flood blackhole sources)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=app.test -addext "subjectAltName=DNS:app.test" -days 2 >/dev/null 2>&1
ulimit -n "$(ulimit -Hn)"

for s in "${scenarios[@]}"; do
  echo "== $s ($(uptime))"
  python3 - "$s" "$work" "$proxy_bin" "$signer_bin" <<'PY'
import os, re, socket, ssl, subprocess, sys, threading, time, urllib.request

scenario, work, proxy_bin, signer_bin = sys.argv[1:5]
procs = []


def wait_port(path, pattern, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = re.search(pattern + r"[^0-9]*127\.0\.0\.1:(\d+)", open(path, errors="replace").read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise SystemExit(f"no line matching {pattern!r} in {path}")


def start(argv, log, env=None):
    p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT,
                         env={"PATH": os.environ["PATH"], "NO_COLOR": "1", **(env or {})})
    procs.append(p)
    return p


def stop(p):
    p.terminate()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill(); p.wait()


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close(); return port


def start_proxy(tag, env):
    log = f"{work}/{tag}.log"
    mport = free_port()
    p = start([proxy_bin], log, {"PROXY_LISTEN": "127.0.0.1:0", "METRICS_LISTEN": f"127.0.0.1:{mport}", **env})
    return p, wait_port(log, "vellumgate listening listen="), mport


def metric(mport, name):
    doc = urllib.request.urlopen(f"http://127.0.0.1:{mport}/metrics", timeout=10).read().decode()
    m = re.search(r"^" + re.escape(name) + r" (\S+)$", doc, re.M)
    return float(m.group(1)) if m else None


def rss_kib(p):
    for line in open(f"/proc/{p.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])


def knows(setting):
    return setting.encode() in open(proxy_bin, "rb").read()


def client_hello(name):
    """A real ClientHello for SNI `name`, as openssl s_client sends it."""
    ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(1)
    client = subprocess.Popen(["timeout", "5", "openssl", "s_client", "-connect", f"127.0.0.1:{ls.getsockname()[1]}",
                               "-servername", name], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    ls.settimeout(5); c, _ = ls.accept(); c.settimeout(5); buf = b""
    while len(buf) < 5 or len(buf) < 5 + int.from_bytes(buf[3:5], "big"):
        d = c.recv(65536)
        if not d:
            break
        buf += d
    c.close(); ls.close(); client.wait()
    return buf


class Echo:
    def __init__(self):
        self.ls = socket.socket(); self.ls.bind(("127.0.0.1", 0)); self.ls.listen(4096)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            c, _ = self.ls.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        try:
            while (d := c.recv(65536)):
                c.sendall(d)
        except OSError:
            pass
        c.close()


def tls_wait(port, source, limit=30):
    """Seconds from connect to a finished handshake, or None."""
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    t0 = time.monotonic()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=limit, source_address=(source, 0))
        with ctx.wrap_socket(raw, server_hostname="app.test") as s:
            s.sendall(b"ping"); s.recv(4)
        return time.monotonic() - t0
    except OSError as e:
        print(f"   real client failed after {time.monotonic() - t0:.2f} s: {e}")
        return None


try:
    if scenario == "flood":
        signer = start([signer_bin, "--listen", "127.0.0.1:0", "--cert", f"{work}/cert.pem", "--key",
                        f"{work}/key.pem"], f"{work}/signer.log")
        sport = wait_port(f"{work}/signer.log", "signer listening")
        echo = Echo()
        hello = client_hello("app.test")
        base = {"ROUTE_0_SNI": "app.test", "ROUTE_0_UPSTREAM": f"127.0.0.1:{echo.port}",
                "ROUTE_0_CERT": f"{work}/cert.pem", "ROUTE_0_SIGNER": f"127.0.0.1:{sport}", "MAX_CONNECTIONS": "100"}
        configs = [("defaults", {})]
        if knows("OVERLOAD_HIGH_WATER_PERCENT"):
            configs.append(("OVERLOAD_HIGH_WATER_PERCENT=90", {"OVERLOAD_HIGH_WATER_PERCENT": "90"}))
        if knows("MAX_CONNECTIONS_PER_SOURCE"):
            configs.append(("MAX_CONNECTIONS_PER_SOURCE=20", {"MAX_CONNECTIONS_PER_SOURCE": "20"}))
        for label, extra in configs:
            for sources in (1, 50):
                p, port, mport = start_proxy("flood", {**base, **extra})
                flood = []
                for i in range(100):
                    src = "127.0.0.2" if sources == 1 else f"127.0.1.{1 + i % sources}"
                    try:
                        c = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(src, 0))
                        c.sendall(hello); flood.append(c)
                    except OSError:
                        pass
                time.sleep(0.5)  # the flood settles: its hellos are read, its signatures made
                waited = tls_wait(port, "127.0.0.9")
                shown = "failed" if waited is None else f"{waited:.2f} s"
                print(f"   {label:34} flood from {sources:2} source(s): real client's handshake after {shown}")
                for c in flood:
                    c.close()
                stop(p)
        stop(signer)
    elif scenario == "blackhole":
        hole = socket.socket(); hole.bind(("127.0.0.1", 0)); hole.listen(0)
        filler = socket.create_connection(hole.getsockname(), timeout=5)
        echo = Echo()
        p, port, mport = start_proxy("blackhole", {"PROXY_DEFAULT_UPSTREAM": f"127.0.0.1:{hole.getsockname()[1]},127.0.0.1:{echo.port}"})
        for attempt in (1, 2):
            t0 = time.monotonic()
            c = socket.create_connection(("127.0.0.1", port), timeout=150)
            c.sendall(b"ping\n")
            try:
                got = c.recv(4)
            except OSError as e:
                got = repr(e)
            print(f"   connection {attempt}: echo {got!r} after {time.monotonic() - t0:.2f} s")
            c.close()
        stop(p)
    elif scenario == "sources":
        echo = Echo()
        p, port, mport = start_proxy("sources", {"PROXY_DEFAULT_UPSTREAM": f"127.0.0.1:{echo.port}",
                                                 "MAX_CONNECTIONS_PER_SOURCE": "1"})
        print(f"   start: RSS {rss_kib(p)} KiB")
        t0 = time.monotonic(); n = 0
        for i in range(100_000):
            a, b, c3 = 1 + i // 65025, 1 + (i // 255) % 255, 1 + i % 255
            src = f"127.{a}.{b}.{c3}"
            try:
                first = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(src, 0))
                first.sendall(b"hello"); first.recv(1)  # through the proxy: the source is counted
                second = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(src, 0))
                second.recv(1)  # refused: closed at once
                second.close(); first.close(); n += 1
            except OSError:
                pass
            if i % 25_000 == 24_999:
                entries = metric(mport, "vellumgate_sources")
                refusals = metric(mport, 'vellumgate_source_refusals_total{reason="connections"}')
                print(f"   after {i + 1} sources ({time.monotonic() - t0:.0f} s): entries {entries:.0f}, "
                      f"RSS {rss_kib(p)} KiB, refusals {refusals:.0f}")
        stop(p)
finally:
    for p in procs:
        if p.poll() is None:
            p.kill(); p.wait()
PY
done
