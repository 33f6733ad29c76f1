#!/usr/bin/env bash
# What client-certificate checks cost the proxy: proxy CPU seconds per 1000
# full handshakes (TLS 1.3, P-256, no resumption) on two routes of the same
# process, one without and one with ROUTE_<n>_CLIENT_CA, and on the second
# the hostile chains at the caps (5 certificates, just under 32 KiB): one
# that verifies up to the anchor, one from an unknown root, and one over
# the caps. Rounds alternate between the cases; each line is the median of
# the rounds. Loopback only.
#
#   bash bench/client_cert_bench.sh [handshakes-per-round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
n="${1:-400}"
rounds="${2:-3}"
. bench/lib.sh
require_binaries "$proxy_bin" "$signer_bin"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"

cd "$work"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
pad() { head -c "$1" /dev/zero | tr '\0' x; }
# cert NAME ISSUER(or -) CA(yes/no) PADDING
cert() {
  key "$1"
  local ext="basicConstraints=critical,CA:$([ "$3" = yes ] && echo TRUE || echo FALSE)"
  [ "$3" = yes ] && ext+=$'\nkeyUsage=critical,keyCertSign' || ext+=$'\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth'
  [ "$4" -gt 0 ] && ext+=$'\nnsComment='"$(pad "$4")"
  echo "$ext" >"$1.ext"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  if [ "$2" = - ]; then
    openssl x509 -req -in "$1.csr" -signkey "$1.key" -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$1.ext" \
      -out "$1.pem" 2>/dev/null
  fi
}
cert root - yes 0
cert leaf root no 0
# A chain at the caps: leaf + 4 intermediates, ~6 KiB each.
cert i1 root yes 5800; cert i2 i1 yes 5800; cert i3 i2 yes 5800; cert i4 i3 yes 5800; cert deep i4 no 5800
cat deep.pem i4.pem i3.pem i2.pem i1.pem >deep-chain.pem
cert evil - yes 0
cert e1 evil yes 5800; cert e2 e1 yes 5800; cert e3 e2 yes 5800; cert e4 e3 yes 5800; cert edeep e4 no 5800
cat edeep.pem e4.pem e3.pem e2.pem e1.pem >evil-chain.pem
cert x1 evil yes 9000; cert x2 x1 yes 9000; cert x3 x2 yes 9000; cert xdeep x3 no 9000
cat xdeep.pem x3.pem x2.pem x1.pem >big-chain.pem
for f in deep-chain evil-chain big-chain; do
  echo "$f: $(grep -c BEGIN $f.pem) certificates, $(openssl crl2pkcs7 -nocrl -certfile $f.pem -outform DER | wc -c) bytes as PKCS#7" >&2
done
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.pem \
  -subj /CN=localhost -days 2 >/dev/null 2>&1
cd - >/dev/null

python3 -c '
import socket, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 18180)); s.listen(512)
def serve(c):
    try:
        c.recv(4096); c.sendall(b"ok")
    except OSError: pass
    c.close()
while True:
    c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()' &
pids+=($!)
"$signer_bin" --listen 127.0.0.1:19100 --cert "$work/srv.pem" --key "$work/srv.key" >/dev/null &
signer=$!; pids+=($signer)
ROUTE_0_SNI=plain.test ROUTE_0_UPSTREAM=127.0.0.1:18180 ROUTE_0_CERT="$work/srv.pem" ROUTE_0_SIGNER=127.0.0.1:19100 \
ROUTE_1_SNI=mtls.test ROUTE_1_UPSTREAM=127.0.0.1:18180 ROUTE_1_CERT="$work/srv.pem" ROUTE_1_SIGNER=127.0.0.1:19100 \
ROUTE_1_CLIENT_CA="$work/root.pem" PROXY_LISTEN=127.0.0.1:18543 VELLUMGATE_LOG=warn "$proxy_bin" >/dev/null &
proxy=$!; pids+=($proxy)
for ((i = 0; i < 100; i++)); do (exec 3<>/dev/tcp/127.0.0.1/18543) 2>/dev/null && break; sleep 0.1; done

# handshakes SNI CHAIN KEY: N connections, each waits for the answer (or
# the refusal), so that the proxy's work for it is done.
client() {
  python3 - "$n" "$1" "$2" "$3" <<'PY'
import socket, ssl, sys
n, sni, chain, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
if chain != "-": ctx.load_cert_chain(chain, key)
ok = 0
for _ in range(n):
    with socket.create_connection(("127.0.0.1", 18543), timeout=10) as raw:
        try:
            with ctx.wrap_socket(raw, server_hostname=sni) as s:
                s.sendall(b"hi"); ok += s.recv(2) == b"ok"
        except (ssl.SSLError, OSError): pass
print(ok)
PY
}

declare -A samples
cases=("no-client-auth|plain.test|-|-" "client-cert-ok|mtls.test|$work/leaf.pem|$work/leaf.key"
       "hostile-5-certs-verified|mtls.test|$work/deep-chain.pem|$work/deep.key"
       "hostile-5-certs-unknown-root|mtls.test|$work/evil-chain.pem|$work/edeep.key"
       "hostile-over-32KiB|mtls.test|$work/big-chain.pem|$work/xdeep.key")
for ((r = 0; r < rounds; r++)); do
  for c in "${cases[@]}"; do
    IFS='|' read -r name sni chain k <<<"$c"
    p0=$(cpu_ticks "$proxy")
    ok=$(client "$sni" "$chain" "$k")
    p1=$(cpu_ticks "$proxy")
    v=$(awk -v p=$((p1 - p0)) -v hz="$hz" -v n="$n" 'BEGIN { printf "%.3f", p / hz * 1000 / n }')
    samples[$name]+="$v "
    echo "round $r $name: $v cpu-s/1000 ($ok of $n answered)" >&2
  done
done
for c in "${cases[@]}"; do
  name="${c%%|*}"
  med=$(tr ' ' '\n' <<<"${samples[$name]}" | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-30s proxy %s cpu-s/1000 handshakes (median of %s: %s)\n' "$name" "$med" "$rounds" "${samples[$name]% }"
done
