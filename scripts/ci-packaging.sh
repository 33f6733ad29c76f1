#!/usr/bin/env bash
# CI for the operations side: builds the Debian package, installs it on this
# machine, runs the installed binary, checks the conffile, the dependencies
# and the systemd unit, and lints the Kubernetes manifests and the other
# operations files. Safe to run again (reinstalls the same package).
# Every external step is bounded by a timeout.
#
#   bash scripts/ci-packaging.sh     # from anywhere; needs root for dpkg -i
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

failures=()
fail() { echo "FAIL: $*" >&2; failures+=("$*"); }
pass() { echo "ok:   $*"; }
step() { echo; echo "== $*"; }

step "dependencies"
# The build's and the tests' packages, and the tools this script needs.
bash scripts/install-deps.sh build test packaging

version=$(sed -n 's/^project(vellumgate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
deb="build/vellumgate_${version}_${arch}.deb"
[ -n "$version" ] || { echo "cannot read the version from CMakeLists.txt" >&2; exit 1; }

step "build and package $deb"
# The README's (and scripts/test.sh's) configure and build lines; a no-op
# when scripts/test.sh has just built the tree.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_WERROR=ON
timeout 3000 cmake --build build
rm -f "$deb"
(cd build && timeout 600 cpack -G DEB)
[ -f "$deb" ] || { echo "cpack did not produce $deb" >&2; exit 1; }
pass "built $deb"

step "install rules into a staging tree (prefix /usr/local)"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" timeout 120 cmake --install build --prefix /usr/local >/dev/null
for f in usr/local/bin/vellumgate usr/local/lib/systemd/system/vellumgate.service \
         usr/local/lib/sysusers.d/vellumgate.conf etc/vellumgate/vellumgate.env; do
  if [ -e "$stage/$f" ]; then pass "installs /$f"; else fail "cmake --install does not install /$f"; fi
done
if grep -qx 'ExecStart=/usr/local/bin/vellumgate' "$stage/usr/local/lib/systemd/system/vellumgate.service"; then
  pass "unit's ExecStart follows the install prefix"
else
  fail "unit's ExecStart does not name /usr/local/bin/vellumgate"
fi

step "package contents"
if dpkg-deb -I "$deb" conffiles 2>/dev/null | grep -qx '/etc/vellumgate/vellumgate.env'; then
  pass "conffiles lists /etc/vellumgate/vellumgate.env"
else
  fail "/etc/vellumgate/vellumgate.env is not a conffile in $deb"
fi
contents=$(dpkg-deb -c "$deb")
if grep -Eq '^-rw-r----- root/root .* \./etc/vellumgate/vellumgate\.env$' <<<"$contents"; then
  pass "environment file is root:root 0640 in the package"
else
  fail "environment file is not root:root 0640 in the package"
fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
if grep -Eq -- '-dev([ ,(]|$)' <<<"$depends"; then
  fail "the package depends on a development package"
fi

step "install with dpkg -i"
if ! timeout 300 dpkg -i "$deb"; then
  echo "dpkg -i failed; completing the dependencies with apt-get -f install"
  timeout 600 apt-get update
  timeout 900 apt-get -f install -y
fi
status=$(dpkg-query -W -f='${Status} ${Version}' vellumgate 2>/dev/null || true)
if [ "$status" = "install ok installed $version" ]; then
  pass "vellumgate $version installed"
else
  fail "package state after install: '$status'"
fi

step "installed files"
out=$(timeout 10 /usr/bin/vellumgate --version 2>&1) && rc=0 || rc=$?
if [ "$rc" -eq 0 ] && [ "$out" = "vellumgate $version" ]; then
  pass "/usr/bin/vellumgate --version prints '$out'"
else
  fail "/usr/bin/vellumgate --version: exit $rc, output '$out' (want 'vellumgate $version')"
fi
if dpkg-query -W -f='${Conffiles}\n' vellumgate | grep -q ' /etc/vellumgate/vellumgate.env '; then
  pass "dpkg records /etc/vellumgate/vellumgate.env as a conffile"
else
  fail "dpkg does not record /etc/vellumgate/vellumgate.env as a conffile"
fi
mode=$(stat -c '%a %U:%G' /etc/vellumgate/vellumgate.env)
if [ "$mode" = "640 root:root" ]; then
  pass "installed env file is $mode"
else
  fail "installed env file is $mode (want 640 root:root)"
fi
if getent passwd vellumgate >/dev/null && getent group vellumgate >/dev/null; then
  pass "system user and group vellumgate exist"
else
  fail "the package did not create the vellumgate user and group"
fi
# Every shared library the installed binaries need must come from a package
# named in Depends (alternatives "a | b" count for each of their names).
mapfile -t depends_names < <(awk -v RS='[,|]' 'NF {print $1}' <<<"$depends")
for bin in /usr/bin/vellumgate /usr/bin/vellumgate-signer; do
  [ -x "$bin" ] || continue
  while read -r lib path; do
    [ -n "$path" ] || { fail "$bin: $lib not found"; continue; }
    # dpkg's database may know the file by its /lib or its /usr/lib name
    # (merged /usr), and by the name of the link or of its target.
    real=$(readlink -f "$path")
    owner=""
    for candidate in "$path" "$real" "${path#/usr}" "${real#/usr}" "/usr$path" "/usr$real"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) || true
      [ -z "$owner" ] || break
    done
    if [ -z "$owner" ]; then
      fail "$bin: $lib ($path) belongs to no package"
    elif printf '%s\n' "${depends_names[@]}" | grep -Fqx -- "$owner"; then
      pass "$bin needs $lib from $owner, which Depends names"
    else
      fail "$bin needs $lib from $owner, missing from Depends"
    fi
  done < <(timeout 10 ldd "$bin" | awk '$2 == "=>" && $1 !~ /^linux-vdso/ {print $1, ($3 ~ /^\// ? $3 : "")}')
done

step "systemd unit"
unit=/usr/lib/systemd/system/vellumgate.service
# systemd-analyze verify only warns (exit 0) on unknown keys and bad values:
# any output is an error here. Whether verify works without a booted systemd
# is decided by a known-good control unit, so that an environment that cannot
# verify is reported as such and never hides a real error of our unit.
control=$(mktemp -d)
printf '[Service]\nType=exec\nExecStart=/bin/true\n' > "$control/vg-control.service"
control_out=$(cd / && timeout 60 systemd-analyze verify "$control/vg-control.service" 2>&1) && crc=0 || crc=$?
rm -rf "$control"
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed; the unit is not verified"
elif [ "$crc" -ne 0 ] || [ -n "$control_out" ]; then
  echo "SKIP: systemd-analyze verify cannot run here (a trivial unit fails too):"
  printf '    %s\n' "$control_out"
else
  verify_out=$(cd / && timeout 60 systemd-analyze verify "$unit" 2>&1) && vrc=0 || vrc=$?
  if [ "$vrc" -eq 0 ] && [ -z "$verify_out" ]; then
    pass "systemd-analyze verify $unit"
  else
    fail "systemd-analyze verify $unit (exit $vrc):"$'\n'"$verify_out"
  fi
  # The exposure score guards the hardening against silent regressions.
  score=$(timeout 60 systemd-analyze security --offline=yes "$unit" 2>/dev/null \
            | sed -n 's/.*Overall exposure level for vellumgate.service: \([0-9.]*\).*/\1/p')
  if [ -n "$score" ] && awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }'; then
    pass "systemd-analyze security: exposure $score (at most 2.5)"
  else
    fail "systemd-analyze security: exposure '${score:-unknown}' above 2.5"
  fi
fi
for want in 'EnvironmentFile=/etc/vellumgate/vellumgate.env' 'KillSignal=SIGQUIT' \
            'Restart=on-failure' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' \
            'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' 'NoNewPrivileges=yes' \
            'ProtectSystem=strict' 'ExecStart=/usr/bin/vellumgate'; do
  if grep -qx -- "$want" "$unit"; then pass "unit has $want"; else fail "unit lacks $want"; fi
done

step "installed binary under the unit's identity, port 443, SIGINT"
# What the unit grants, reproduced with setpriv in a private network namespace
# (so port 443 and 9464 are free and nothing leaves the machine): the
# vellumgate user, CAP_NET_BIND_SERVICE as the only (ambient) capability, no
# new privileges. The proxy must bind 127.0.0.1:443, answer the readiness
# path of its metrics endpoint, and stop with status 0 on SIGINT; without the
# capability the bind must fail.
smoke=$(mktemp -d)
chmod 0711 "$smoke"   # the service user writes its trace file in here
cat > "$smoke/run.sh" <<'SMOKE'
set -u
dir=$1
ip link set lo up
# setpriv execs env, which execs the proxy: $! below is the proxy's pid.
as_service=(setpriv --reuid=vellumgate --regid=vellumgate --clear-groups --no-new-privs)
caps=(--inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service
      --bounding-set=-all,+net_bind_service)
# The passthrough route of the shipped example environment file, uncommented.
n=$(sed -n 's/^#ROUTE_\([0-9]*\)_MODE=passthrough$/\1/p' "$2" | head -n1)
mapfile -t route < <(sed -n "s/^#\(ROUTE_${n:-x}_[A-Z_]*=.*\)$/\1/p" "$2")
echo "example_route_vars=${#route[@]}"
vg_env=(env -i NO_COLOR=1 PROXY_LISTEN=127.0.0.1:443 METRICS_LISTEN=127.0.0.1:9464
        "${route[@]}" /usr/bin/vellumgate)

# Without the capability: a bind error and exit status 1.
"${as_service[@]}" --inh-caps=-all --bounding-set=-all timeout 10 "${vg_env[@]}" \
  >"$dir/nocap.out" 2>"$dir/nocap.err"
echo "nocap_status=$?"
grep -q '^Error: bind 127.0.0.1:443' "$dir/nocap.err" && echo "nocap_bind_error=yes"

# The run is traced (strace, as the service user) so that its system calls
# can be checked against the unit's sandbox afterwards.
install -o vellumgate -g vellumgate -m 0600 /dev/null "$dir/trace"
"${as_service[@]}" "${caps[@]}" strace -f -qq -o "$dir/trace" "${vg_env[@]}" \
  >"$dir/out.log" 2>"$dir/err.log" &
tracer=$!
pid=""
for _ in $(seq 200); do   # up to 20 s for the listening event
  grep -q 'vellumgate listening' "$dir/out.log" && break
  kill -0 "$tracer" 2>/dev/null || break
  sleep 0.1
done
pid=$(pgrep -P "$tracer" -x vellumgate | head -n1)
echo "proxy_pid_found=${pid:+yes}"
grep -q 'vellumgate listening listen=127.0.0.1:443 routes=1' "$dir/out.log" && echo "listening=yes"
awk '/^Cap(Eff|Amb|Bnd)/ {printf "%s=%s\n", $1, $2}' "/proc/$pid/status"
curl -s --max-time 5 -o "$dir/ready.body" -w 'ready_status=%{http_code}\n' http://127.0.0.1:9464/

# A TLS backend at the route's upstream address (inside this namespace) and a
# client asking for the route's name through the proxy on port 443.
upstream=$(sed -n "s/^ROUTE_${n:-x}_UPSTREAM=//p" <<<"$(printf '%s\n' "${route[@]}")")
sni=$(sed -n "s/^ROUTE_${n:-x}_SNI=//p" <<<"$(printf '%s\n' "${route[@]}")")
ip addr add "${upstream%:*}/32" dev lo
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=$sni" -addext "subjectAltName=DNS:$sni" -keyout "$dir/backend.key" -out "$dir/backend.pem" 2>/dev/null
timeout 60 openssl s_server -quiet -www -accept "$upstream" \
  -cert "$dir/backend.pem" -key "$dir/backend.key" >/dev/null 2>&1 &
backend=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/${upstream%:*}/${upstream##*:}") 2>/dev/null && break
  sleep 0.1
done
curl -s --max-time 10 --cacert "$dir/backend.pem" --resolve "$sni:443:127.0.0.1" \
  "https://$sni/" -o "$dir/passthrough.body" -w 'passthrough_status=%{http_code}\n'
grep -q 's_server' "$dir/passthrough.body" && echo "passthrough_backend=yes"
kill "$backend" 2>/dev/null; wait "$backend" 2>/dev/null
kill -INT "${pid:-$tracer}"
for _ in $(seq 100); do kill -0 "${pid:-$tracer}" 2>/dev/null || break; sleep 0.1; done
kill -KILL "${pid:-$tracer}" 2>/dev/null && echo "sigint_ignored=yes"
wait "$tracer"   # strace ends with the traced proxy's exit status
echo "exit_status=$?"
grep -q 'received SIGINT, shutting down' "$dir/out.log" && echo "shutdown_logged=yes"
SMOKE
if ! timeout 5 unshare -n true 2>/dev/null; then
  echo "SKIP: cannot create a network namespace here (unshare -n); not run"
else
  timeout 120 unshare -n bash "$smoke/run.sh" "$smoke" packaging/vellumgate.env > "$smoke/result" 2>&1 || true
  sed 's/^/    /' "$smoke/result"
  want() {
    if grep -qx -- "$1" "$smoke/result"; then pass "$2"; else fail "$2"; fi
  }
  want 'nocap_status=1' "without CAP_NET_BIND_SERVICE the bind to port 443 fails (exit 1)"
  want 'nocap_bind_error=yes' "without CAP_NET_BIND_SERVICE the report is 'Error: bind 127.0.0.1:443'"
  want 'example_route_vars=3' "the example env file's passthrough route is taken (3 variables)"
  want 'proxy_pid_found=yes' "the proxy runs under the tracer"
  want 'listening=yes' "as user vellumgate with the ambient capability it serves that route on 127.0.0.1:443"
  want 'CapEff:=0000000000000400' "its only effective capability is CAP_NET_BIND_SERVICE"
  want 'passthrough_status=200' "a TLS client reaches the route's backend through port 443 (passthrough)"
  want 'passthrough_backend=yes' "the backend's own TLS answer comes back unchanged"
  want 'ready_status=200' "GET / on the metrics endpoint answers 200 (readiness probe)"
  want 'exit_status=0' "SIGINT ends it with status 0"
  want 'shutdown_logged=yes' "SIGINT is logged as 'received SIGINT, shutting down'"
  if [ "$(cat "$smoke/ready.body" 2>/dev/null)" = $'vellumgate\nmetrics at /metrics' ]; then
    pass "GET / serves the metrics hint"
  else
    fail "GET / does not serve the metrics hint"
  fi
  if timeout 120 python3 scripts/check-syscalls.py "$smoke/trace" \
       /usr/lib/systemd/system/vellumgate.service; then
    pass "the run's system calls, socket families and mappings pass the unit's sandbox"
  else
    fail "the run does something the unit's sandbox forbids (see above)"
  fi
  if [ -s "$smoke/err.log" ]; then
    fail "standard error not empty: $(head -c 500 "$smoke/err.log")"
  fi
fi
rm -rf "$smoke"

step "lint"
if timeout 60 yamllint -s -c .yamllint.yaml deploy/; then
  pass "yamllint deploy/"
else
  fail "yamllint deploy/"
fi
if timeout 60 python3 scripts/check-ops-files.py; then
  pass "deploy/, Dockerfile and env file agree"
else
  fail "scripts/check-ops-files.py"
fi
if timeout 60 shellcheck scripts/ci-packaging.sh scripts/ci-container.sh packaging/debian/postinst \
     packaging/debian/prerm packaging/debian/postrm; then
  pass "shellcheck on the packaging scripts"
else
  fail "shellcheck on the packaging scripts"
fi
echo "Dockerfile: its build steps are checked against scripts/test.sh above;"
echo "scripts/ci-container.sh builds the image and runs it."

echo
if ((${#failures[@]})); then
  echo "ci-packaging: ${#failures[@]} check(s) failed:" >&2
  printf '  - %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "ci-packaging: all checks passed"
