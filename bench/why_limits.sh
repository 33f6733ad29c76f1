#!/usr/bin/env bash
# Replays, against a build, the abuse cases that the handshake deadline, the
# idle timeout, the connection limit and bounded signer work exist for, and
# prints the figures of each:
#   1  200 clients send a complete ClientHello to a terminate route and go
#      silent, once with a signer that never answers and once with a working
#      one: how many are open 15 s later, when they were closed, and the
#      proxy's resident KiB per held connection;
#   2  IDLE_TIMEOUT_SECS=3 over idle passthrough, idle default-upstream and
#      upstream-closed connections, beside one that keeps sending;
#   3  descriptor limit 256 and 239 silent clients: a real TLS client (curl)
#      during the flood and after, the pause/resume log lines, the gauge;
#   4  100 ClientHellos whose clients close at once (and 100 that close after
#      their signature was asked for) against a UDP peer that counts
#      datagrams and never answers: datagrams and proxy descriptors;
#   5  bench/hello_trickle.sh: proxy CPU per ClientHello sent in 1-byte records.
#   bash bench/why_limits.sh [scenario...]      (default: 1 2 3 4 5)
# PROXY_BIN and SIGNER_BIN select other builds. Loopback only; about 2 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
proxy_bin="${PROXY_BIN:-$proxy_bin}"
signer_bin="${SIGNER_BIN:-$signer_bin}"
require_binaries "$proxy_bin" "$signer_bin"
command -v curl >/dev/null || { echo "curl is needed (apt-get install curl)" >&2; exit 2; }
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(1 2 3 4 5)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=app.test -addext "subjectAltName=DNS:app.test" -days 2 >/dev/null 2>&1

for s in "${scenarios[@]}"; do
  echo "== scenario $s ($(uptime))"
  if [ "$s" = 5 ]; then
    for args in "16384 5 50" "16384 5 0" "60000 3 50" "60000 3 0"; do
      read -ra a <<<"$args"
      PROXY_BIN="$proxy_bin" bash bench/hello_trickle.sh "${a[@]}"
    done
    continue
  fi
  python3 - "$s" "$work" "$proxy_bin" "$signer_bin" <<'PY'
import collections, os, re, resource, selectors, socket, struct, subprocess, sys, threading, time, urllib.request

scenario, work, proxy_bin, signer_bin = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
procs = []


def wait_port(path, pattern, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        m = re.search(pattern + r"[^0-9]*127\.0\.0\.1:(\d+)", open(path, errors="replace").read())
        if m:
            return int(m.group(1))
        time.sleep(0.05)
    raise SystemExit(f"no line matching {pattern!r} in {path}")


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


def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p


def start(argv, log, env=None, nofile=None):
    pre = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))) if nofile else None
    p = subprocess.Popen(argv, stdout=open(log, "w"), stderr=subprocess.STDOUT, preexec_fn=pre,
                         env={"PATH": os.environ["PATH"], "NO_COLOR": "1", **(env or {})})
    procs.append(p)
    return p


def start_signer(*extra):
    start([signer_bin, "--listen", "127.0.0.1:0", "--cert", f"{work}/cert.pem", "--key", f"{work}/key.pem", *extra],
          f"{work}/signer.log")
    return wait_port(f"{work}/signer.log", "signer listening")


def start_proxy(tag, env, nofile=None):
    log = f"{work}/{tag}.log"
    mport = free_port()
    p = start([proxy_bin], log, {"PROXY_LISTEN": "127.0.0.1:0", "METRICS_LISTEN": f"127.0.0.1:{mport}", **env}, nofile)
    return p, wait_port(log, "vellumgate listening listen="), mport, log


def terminate_env(upstream, signer):
    return {"ROUTE_0_SNI": "app.test", "ROUTE_0_UPSTREAM": f"127.0.0.1:{upstream}",
            "ROUTE_0_CERT": f"{work}/cert.pem", "ROUTE_0_SIGNER": f"127.0.0.1:{signer}"}


class Dropper:
    """A UDP peer that counts datagrams and never answers."""
    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); self.s.bind(("127.0.0.1", 0))
        self.port = self.s.getsockname()[1]; self.count = 0
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            self.s.recv(65536); self.count += 1


class Upstream:
    """hold: reads and keeps; close: reads once, closes; http: one response, closes."""
    def __init__(self, mode):
        self.mode = mode; self.ls = socket.socket(); self.ls.bind(("127.0.0.1", 0)); self.ls.listen(4096)
        self.port = self.ls.getsockname()[1]
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            c, _ = self.ls.accept()
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        c.settimeout(60); buf = b""
        try:
            while True:
                d = c.recv(65536)
                if not d or self.mode == "close":
                    break
                buf += d
                if self.mode == "http" and b"\r\n\r\n" in buf:
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")
                    break
        except OSError:
            pass
        c.close()


def rss_kib(pid):
    return int(next(l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")).split()[1])


def nfd(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def metrics(port, *names):
    text = urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5).read().decode()
    return {n: sum(float(l.split()[-1]) for l in text.splitlines() if l.startswith("vellumgate_" + n)) for n in names}


def connect_all(port, n, payload):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port)); s.sendall(payload); socks.append(s)
    return socks


def closed_times(socks, seconds, t0):
    """Seconds after t0 at which each socket saw end of stream or a reset, within `seconds`."""
    sel = selectors.DefaultSelector()
    for i, s in enumerate(socks):
        s.setblocking(False); sel.register(s, selectors.EVENT_READ, i)
    out = {}
    while time.monotonic() < t0 + seconds and len(out) < len(socks):
        for key, _ in sel.select(timeout=0.2):
            try:
                d = key.fileobj.recv(65536)
            except OSError:
                d = b""
            if not d:
                out[key.data] = time.monotonic() - t0; sel.unregister(key.fileobj)
    return out


def by_second(times):
    return dict(sorted(collections.Counter(int(t) for t in times).items()))


def curl(port):
    t = time.monotonic()
    r = subprocess.run(["curl", "-sS", "--max-time", "90", "--cacert", f"{work}/cert.pem", "--resolve",
                        f"app.test:{port}:127.0.0.1", "-o", "/dev/null", "-w", "http=%{http_code}",
                        f"https://app.test:{port}/"], capture_output=True, text=True)
    return f"curl rc={r.returncode} {r.stdout} {r.stderr.strip()} in {time.monotonic() - t:.2f} s"


def scenario_1():
    n = 200; hello = client_hello("app.test")
    for kind in ("signer that never answers", "working signer"):
        signer = Dropper().port if kind.startswith("signer that") else start_signer()
        p, port, mport, log = start_proxy("s1", {**terminate_env(Upstream("hold").port, signer), "VELLUMGATE_LOG": "debug"})
        time.sleep(0.3)
        r0, f0 = rss_kib(p.pid), nfd(p.pid)
        t0 = time.monotonic(); socks = connect_all(port, n, hello); time.sleep(1.5)
        r1, f1 = rss_kib(p.pid), nfd(p.pid)
        closed = closed_times(socks, 15, t0)
        for s in socks:
            s.close()
        time.sleep(2); r2 = rss_kib(p.pid)
        m = metrics(mport, "route_handshake_errors_total", "sign_errors_total")
        reasons = collections.Counter(re.sub(r"127\.0\.0\.1:\d+", "ADDR", l.split("connection ended: ", 1)[1])
                                      for l in open(log, errors="replace") if "connection ended: " in l)
        print(f"{kind}: {n - len(closed)}/{n} still open at 15 s; closed at (s: count) {by_second(closed.values())}; "
              f"RSS {r0} -> {r1} KiB held ({(r1 - r0) / n:.1f} KiB each), {r2} KiB 2 s after; "
              f"descriptors {(f1 - f0) / n:.2f} each; {m}; ended: {reasons.most_common(2)}")
        p.terminate(); p.wait()


def scenario_2():
    k = 5; hold, closer = Upstream("hold"), Upstream("close")
    env = {"ROUTE_0_SNI": "pas.test", "ROUTE_0_MODE": "passthrough", "ROUTE_0_UPSTREAM": f"127.0.0.1:{hold.port}",
           "ROUTE_1_SNI": "upc.test", "ROUTE_1_MODE": "passthrough", "ROUTE_1_UPSTREAM": f"127.0.0.1:{closer.port}",
           "PROXY_DEFAULT_UPSTREAM": f"127.0.0.1:{hold.port}", "IDLE_TIMEOUT_SECS": "3", "VELLUMGATE_LOG": "debug"}
    p, port, mport, log = start_proxy("s2", env)
    t0 = time.monotonic()
    groups = {"passthrough": connect_all(port, k, client_hello("pas.test")),
              "default upstream": connect_all(port, k, b"not TLS\n"),
              "upstream closed": connect_all(port, k, client_hello("upc.test"))}
    active = socket.create_connection(("127.0.0.1", port)); active.sendall(b"active\n")
    samples = []
    for second in range(8):
        active.sendall(b".")
        m = metrics(mport, "open_connections", "idle_timeouts_total")
        samples.append((second, int(m["open_connections"]), int(m["idle_timeouts_total"])))
        time.sleep(max(0, t0 + second + 1 - time.monotonic()))
    print("(second, open_connections, idle_timeouts_total):", samples)
    closes = [l for l in open(log, errors="replace") if "closing idle connection" in l]
    routes = collections.Counter(re.search(r"route=(\d+)", l).group(1) if "route=" in l else "default" for l in closes)
    print(f"'closing idle connection' lines: {len(closes)} (route 0 passthrough, route 1 upstream closed: {dict(routes)})")
    for s in [s for g in groups.values() for s in g] + [active]:
        s.close()


def scenario_3():
    n = 239; hello = client_hello("app.test")
    p, port, mport, log = start_proxy("s3", {**terminate_env(Upstream("http").port, start_signer()),
                                            "VELLUMGATE_LOG": "info"}, nofile=256)
    print("before:", curl(port))
    t0 = time.monotonic(); socks = connect_all(port, n, hello)
    during = {}
    threading.Thread(target=lambda: during.update(r=curl(port)), daemon=True).start()
    samples = []

    def sample():
        for second in range(0, 44, 4):
            samples.append((second, int(metrics(mport, "open_connections")["open_connections"]), nfd(p.pid)))
            time.sleep(max(0, t0 + second + 4 - time.monotonic()))
    threading.Thread(target=sample, daemon=True).start()
    closed = closed_times(socks, 44, t0)
    print("(second, open_connections, proxy descriptors):", samples)
    print(f"during the flood (started at 0 s): {during.get('r', 'not finished')}")
    print(f"silent clients closed by the proxy by 44 s: {len(closed)}/{n}, at (s: count) {by_second(closed.values())}")
    for s in socks:
        s.close()
    time.sleep(1)
    print("after the silent clients left:", curl(port))
    lines = open(log, errors="replace").read()
    print(f"WARN 'connection limit reached, pausing accepts': {lines.count('pausing accepts')}, "
          f"INFO 'accepting connections again': {lines.count('accepting connections again')}, "
          f"'Too many open files': {lines.count('Too many open files')}")


def scenario_4():
    n = 100; hello = client_hello("app.test")
    for when in ("at once", "0.3 s after sending"):
        dropper = Dropper()
        p, port, mport, log = start_proxy("s4", {**terminate_env(Upstream("hold").port, dropper.port),
                                                "SIGNER_TIMEOUT_MS": "1000", "SIGNER_RETRIES": "2"})
        time.sleep(0.3); f0 = nfd(p.pid)
        socks = connect_all(port, n, hello)
        if when != "at once":
            time.sleep(0.3)
        for s in socks:
            s.close()
        time.sleep(1); f1 = nfd(p.pid); time.sleep(4)
        m = metrics(mport, "sign_requests_total", "sign_errors_total")
        print(f"clients closing {when}: {dropper.count} datagrams after 5 s; proxy descriptors {f0} before, {f1} 1 s after; {m}")
        p.terminate(); p.wait()


try:
    globals()["scenario_" + scenario]()
finally:
    for p in procs:
        if p.poll() is None:
            p.terminate()
            p.wait(5)
PY
done
