#!/usr/bin/env python3
"""Refused and reset connections of a client loop through N reloads.

Starts build/vellumgate on loopback with a default upstream taken from a
RELOAD_ENV_FILE, runs client threads that connect without pause (each
connection sends a request and reads the upstream's tag to the end), and
reloads N times with SIGUSR2, switching the default upstream between two tag
servers each time. Prints the counts of every kind; the goal is 0 refused,
0 reset, 0 other, and every reload applied (the tag after each reload is the
new upstream's).

    python3 scripts/reload-loop.py [reloads] [client threads]   (default 20, 4)
    VELLUMGATE=path/to/vellumgate python3 scripts/reload-loop.py
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.environ.get("VELLUMGATE", os.path.join(ROOT, "build", "vellumgate"))
RELOADS = int(sys.argv[1]) if len(sys.argv) > 1 else 20
THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
DEADLINE = 20.0


def tag_server(tag, stop):
    """A loopback server answering each connection with `tag`."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    listener.settimeout(0.2)

    def serve(conn):
        with conn:
            conn.settimeout(5)
            try:
                conn.recv(4096)
                conn.sendall(tag.encode())
                conn.shutdown(socket.SHUT_WR)
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def run():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        listener.close()

    threading.Thread(target=run, daemon=True).start()
    return "127.0.0.1:%d" % listener.getsockname()[1]


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.kinds = {"ok": 0, "refused": 0, "reset": 0, "other": 0}
        self.last = ""
        self.why = {}

    def add(self, kind, tag="", why=""):
        with self.lock:
            self.kinds[kind] += 1
            if tag:
                self.last = tag
            if why:
                self.why[why] = self.why.get(why, 0) + 1


def client(port, counts, stop):
    end = time.monotonic() + 600
    while not stop.is_set() and time.monotonic() < end:
        s = socket.socket()
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            counts.add("refused")
            s.close()
            continue
        except OSError as e:
            counts.add("other", why="connect: %s" % e)
            s.close()
            continue
        try:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            counts.add("ok", data.decode()) if data else counts.add("other", why="closed without an answer")
        except ConnectionResetError:
            counts.add("reset")
        except OSError as e:
            counts.add("other", why=str(e))
        finally:
            s.close()


def wait_for(predicate, what, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)


def main():
    if not os.access(BINARY, os.X_OK):
        raise SystemExit("build %s first (bash scripts/test.sh)" % BINARY)
    stop = threading.Event()          # the client threads
    stop_upstreams = threading.Event()  # after the clients: none may meet a closed upstream
    upstreams = [tag_server("A", stop_upstreams), tag_server("B", stop_upstreams)]
    work = tempfile.mkdtemp(prefix="vellumgate-reload-")
    env_file = os.path.join(work, "vellumgate.env")
    log_path = os.path.join(work, "proxy.log")

    def write_env(i):
        with open(env_file, "w") as f:
            f.write("PROXY_LISTEN=127.0.0.1:0\nPROXY_DEFAULT_UPSTREAM=%s\nSHUTDOWN_GRACE_SECS=10\n" % upstreams[i % 2])

    write_env(0)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1", "RELOAD_ENV_FILE": env_file,
           "PROXY_LISTEN": "127.0.0.1:0", "PROXY_DEFAULT_UPSTREAM": upstreams[0], "SHUTDOWN_GRACE_SECS": "10"}
    log = open(log_path, "w")
    first = subprocess.Popen([BINARY], env=env, stdout=log, stderr=subprocess.STDOUT)
    pids = [first.pid]
    try:
        read = lambda: open(log_path).read()
        port = int(wait_for(lambda: re.search(r"vellumgate listening listen=127\.0\.0\.1:(\d+)", read()),
                            "the proxy to listen").group(1))
        counts = Counts()
        threads = [threading.Thread(target=client, args=(port, counts, stop), daemon=True) for _ in range(THREADS)]
        for t in threads:
            t.start()
        wait_for(lambda: counts.kinds["ok"] >= 50, "the first answers")
        started = time.monotonic()
        applied = 0
        for i in range(1, RELOADS + 1):
            write_env(i)
            os.kill(pids[-1], signal.SIGUSR2)
            ready = wait_for(lambda: len(re.findall(r"new process ready, handing over pid=(\d+)", read())) >= i
                             and re.findall(r"new process ready, handing over pid=(\d+)", read()), "reload %d" % i)
            pids.append(int(ready[i - 1]))
            wait_for(lambda: read().count("handed over to the new process, shutting down") >= i,
                     "the old process of reload %d to exit" % i)
            want = "AB"[i % 2]
            with counts.lock:
                before = counts.kinds["ok"]
            wait_for(lambda: counts.kinds["ok"] >= before + 20, "answers after reload %d" % i)
            if counts.last == want:
                applied += 1
        elapsed = time.monotonic() - started
        stop.set()
        for t in threads:
            t.join(30)
        failed = read().count("reload failed")
        if failed or counts.kinds["ok"] == 0:
            print(read())
        print("reloads: %d in %.1f s, applied (new upstream answering after it): %d, failed: %d"
              % (RELOADS, elapsed, applied, failed))
        print("connections: ok %(ok)d, refused %(refused)d, reset %(reset)d, other %(other)d" % counts.kinds)
        for why, n in sorted(counts.why.items()):
            print("  other: %d x %s" % (n, why))
        bad = counts.kinds["refused"] + counts.kinds["reset"] + counts.kinds["other"]
        return 1 if bad or failed or applied != RELOADS else 0
    finally:
        stop.set()
        stop_upstreams.set()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGINT)
            except ProcessLookupError:
                pass
        first.wait(30)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
