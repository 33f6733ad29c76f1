#!/usr/bin/env bash
# Creates the demo PKI in the given folder (default build/demo): a CA, a leaf
# for app.demo.test signed by it (served by the signer), and a self-signed
# certificate for the passthrough TLS server. With --leaf-only, issues a new
# app.demo.test leaf in place (used to show a rotation).
set -euo pipefail
dir="${1:-build/demo}"
leaf_only=0
[ "${2:-}" = "--leaf-only" ] && leaf_only=1
mkdir -p "$dir"
cd "$dir"
umask 077

if [ "$leaf_only" = 0 ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 30 -subj "/CN=vellumgate demo CA" 2>/dev/null
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tls.key -out tls.crt \
    -days 30 -subj "/CN=tls.demo.test" -addext "subjectAltName=DNS:tls.demo.test" 2>/dev/null
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out app.key 2>/dev/null
fi

# The leaf keeps its key across rotations, as a renewal usually does.
openssl req -new -key app.key -subj "/CN=app.demo.test" -out app.csr 2>/dev/null
printf 'subjectAltName=DNS:app.demo.test\n' > app.ext
openssl x509 -req -in app.csr -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
  -days 7 -extfile app.ext -out app.crt 2>/dev/null
cat app.crt ca.pem > app-chain.pem.new
mv app-chain.pem.new app-chain.pem
rm -f app.csr app.ext
