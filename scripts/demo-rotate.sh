#!/usr/bin/env bash
# While scripts/demo.sh runs: issues a new app.demo.test certificate and makes
# the signer re-read its files (SIGHUP). The proxy's next re-query (every 5 s
# in the demo) sees a new leaf, swaps it in without dropping a connection and
# logs "rotated certificate from signer".
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/demo
[ -f "$dir/signer.pid" ] || { echo "demo-rotate: scripts/demo.sh is not running" >&2; exit 1; }
bash scripts/demo-certs.sh "$dir" --leaf-only
kill -HUP "$(cat "$dir/signer.pid")"
echo "demo-rotate: new leaf $(openssl x509 -in "$dir/app.crt" -noout -serial), signer reloaded"
