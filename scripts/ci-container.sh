#!/usr/bin/env bash
# CI for the container image and for the systemd unit on a running systemd.
#
#  1. Base images: debian:12 and debian:12-slim, the images the Dockerfile
#     names, are made from a debootstrap root when podman does not have them
#     (no image registry is needed). The root is cached in
#     $VELLUMGATE_CI_CACHE/bookworm, so a second run skips debootstrap.
#  2. The Dockerfile, unchanged, is built with podman as localhost/vellumgate:ci.
#  3. The image is checked without running it (user, stop signal, no signer,
#     no compiler), then run with a terminate route whose signer is the
#     reference signer on this machine, a passthrough route to a TLS server on
#     this machine and a default upstream. Every path is exercised with curl,
#     as are the metrics endpoint, the user id of the running process and a
#     stop by `podman stop` (the image's stop signal, read from its config).
#  4. systemd is booted in a container holding the Debian package, the unit is
#     started, and what only a running systemd shows is checked: the sandbox
#     of the live process, a terminated handshake through it, Restart= after
#     kill -9, the stop signal, the journal; then, with the shipped socket
#     unit enabled, `systemctl reload` and `systemctl restart` under a client
#     loop in the container: no connection refused.
#
# Everything listens on loopback: the containers of step 3 share this
# machine's network (--network=host), the one of step 4 has a network
# namespace of its own with only a loopback interface. Every container and
# image this script makes is removed when it ends, also after a failure; the
# cached root and the base images stay. It prints the image's size and the
# time each stage took.
#
#   bash scripts/ci-container.sh    # as root, Debian 12; installs podman & co.
#
#   VELLUMGATE_CI_CACHE    where the debootstrap root is kept
#                          (default /var/cache/vellumgate-ci)
#   VELLUMGATE_CI_RUNTIME  OCI runtime podman uses (default runc)
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

cache=${VELLUMGATE_CI_CACHE:-/var/cache/vellumgate-ci}
root="$cache/bookworm"
mirror=http://deb.debian.org/debian
image=localhost/vellumgate:ci
sd_image=localhost/vellumgate-systemd:ci
# Podman as this kind of machine needs it: runc with cgroupfs, and explicit
# resource limits (the defaults exceed the hard limits podman may set here).
podman=(podman --runtime "${VELLUMGATE_CI_RUNTIME:-runc}" --cgroup-manager=cgroupfs)
limits=(--ulimit nofile=1024:1024 --ulimit nproc=1024:1024)

work=$(mktemp -d /tmp/vellumgate-ci.XXXXXX)
chmod 0755 "$work"
containers=()   # names of the containers started here
images=()       # tags of the images built here
build_logs=()   # their build logs: the intermediate images are read from them
mounted=""      # an image mounted for inspection
host_pids=()    # processes started on this machine
failures=()

# --- reporting ------------------------------------------------------------------
stage_names=()
stage_secs=()
stage_now=""
stage_t0=""
image_size=""
seconds_since() {  # seconds_since T0: the time since $EPOCHREALTIME was T0, one decimal
  awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'
}
stage() {
  stage_done
  stage_now=$1
  stage_t0=$EPOCHREALTIME
  echo
  echo "== $1"
}
stage_done() {
  [ -n "$stage_now" ] || return 0
  stage_names+=("$stage_now")
  stage_secs+=("$(seconds_since "$stage_t0")")
  stage_now=""
}
pass() { echo "ok:   $*"; }
fail() { echo "FAIL: $*" >&2; failures+=("$*"); }
check() {  # check DESCRIPTION COMMAND...: pass or fail on the command's status
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# A condition that stops the run: one line saying what is wrong, exit 1.
die() {
  echo "ci-container: $*" >&2
  exit 1
}

# --- clean-up ---------------------------------------------------------------------
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  stage_done
  local c i p
  for c in "${containers[@]}"; do
    timeout 60 "${podman[@]}" rm -f -t 0 "$c" >/dev/null 2>&1 || true
  done
  for p in "${host_pids[@]}"; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [ -z "$mounted" ] || timeout 60 "${podman[@]}" image unmount "$mounted" >/dev/null 2>&1 || true
  # Each step of a build commits an image ("--> ID"), also when the build was
  # interrupted; those that were not there before the build are removed too.
  local log id
  for log in "${build_logs[@]}"; do
    while read -r id; do
      grep -q "^sha256:$id" "$log.before" || images+=("$id")
    done < <(sed -n 's/^--> \([0-9a-f]\{8,\}\)$/\1/p' "$log" 2>/dev/null)
  done
  # Newest first, so that children go before their parents. No -f: an image
  # some other container uses is left alone.
  for ((i = ${#images[@]} - 1; i >= 0; i--)); do
    if timeout 60 "${podman[@]}" image exists "${images[i]}" 2>/dev/null; then
      timeout 120 "${podman[@]}" rmi "${images[i]}" >/dev/null 2>&1 \
        || echo "note: could not remove image ${images[i]}" >&2
    fi
  done
  rm -rf "$work"
  echo
  echo "== times"
  for i in "${!stage_names[@]}"; do
    printf '  %-34s %8ss\n' "${stage_names[i]}" "${stage_secs[i]}"
  done
  printf '  %-34s %8ss\n' "total" "$SECONDS"
  [ -z "$image_size" ] || echo "image $image: $image_size"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Builds a context with podman, records the build for the clean-up, and on
# failure says in one line why.
#   build TAG LOG podman-build-arguments...
build() {
  local tag=$1 log=$2
  shift 2
  timeout 60 "${podman[@]}" images -a -q --no-trunc > "$log.before"
  build_logs+=("$log")
  images+=("$tag")
  # The build's output goes to LOG; its steps are shown as they start.
  { timeout 7200 "${podman[@]}" build --pull=never --network=host "${limits[@]}" -t "$tag" "$@" \
      && echo 0 > "$log.rc" || echo $? > "$log.rc"; } 2>&1 \
    | tee "$log" | grep --line-buffered -E '^(\[[0-9]+/[0-9]+\] )?STEP [0-9]+/' || true
  local rc
  rc=$(cat "$log.rc")
  [ "$rc" = 0 ] && return 0
  local line
  first() { grep -m1 -E "$1" "$log" | sed 's/^[[:space:]]*//'; }
  if line=$(first 'image not known|pull policy') && [ -n "$line" ]; then
    die "podman build of $tag: a base image is missing: $line"
  elif line=$(first 'Temporary failure resolving|Could not resolve|Network is unreachable|Failed to fetch|Could not connect to') && [ -n "$line" ]; then
    die "podman build of $tag has no network (apt-get cannot reach the mirror): $line"
  elif line=$(first 'OCI runtime|runc create failed|OCI permission denied|crun:|executable file not found') && [ -n "$line" ]; then
    die "podman refuses to start the build's containers for $tag: $line"
  elif [ "$rc" = 124 ]; then
    die "podman build of $tag did not finish within 2 hours"
  fi
  echo "--- last lines of the build of $tag:" >&2
  tail -n 30 "$log" >&2
  die "podman build of $tag failed (exit $rc): $(grep -m1 -E '^(Error|error):' "$log" || tail -n1 "$log")"
}

# Waits up to SECONDS for a line matching REGEX in FILE; fails early when PID ends.
#   wait_line FILE REGEX SECONDS [PID]
wait_line() {
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    grep -qE -- "$2" "$1" 2>/dev/null && return 0
    [ -z "${4:-}" ] || kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
# The port of the address a log line announces ("... listen=127.0.0.1:PORT ...").
listen_port() {
  grep -m1 -E -- "$2" "$1" | sed -n 's/.*listen="\{0,1\}127\.0\.0\.1:\([0-9]*\).*/\1/p'
}

# --- 1. packages ------------------------------------------------------------------
stage "packages"
bash scripts/install-deps.sh build test container \
  || die "installing the packages failed (scripts/install-deps.sh): no network to the Debian mirror?"
echo "$(podman --version), $(runc --version | head -n1)"

# --- 2. the project's build: the signer for step 3, the package for step 4 ------
stage "host build and package"
version=$(sed -n 's/^project(vellumgate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="build/vellumgate_${version}_$(dpkg --print-architecture).deb"
# The README's (scripts/test.sh's) configure and build lines: a no-op when
# scripts/test.sh has just built the tree.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_WERROR=ON >/dev/null
timeout 3600 cmake --build build
rm -f "$deb"
(cd build && timeout 600 cpack -G DEB >/dev/null)
[ -f "$deb" ] || die "cpack did not produce $deb"
signer=build/vellumgate-signer
[ -x "$signer" ] || die "the build has no $signer"
pass "built $deb and $signer"

# --- 3. base images ------------------------------------------------------------------
stage "base images"
# The names podman gives FROM debian:12 (the short-name alias docker.io/library).
base=docker.io/library/debian:12
base_slim=docker.io/library/debian:12-slim
out=$(timeout 60 "${podman[@]}" info --format '{{.Host.OCIRuntime.Name}} {{.Host.CgroupsVersion}}' 2>&1) \
  || die "podman does not work here: $(grep -m1 -E 'Error|error' <<<"$out" || tail -n1 <<<"$out")"
echo "podman: runtime and cgroups $out"
have_image() {  # status 0: present, 1: missing; anything else stops the run
  local rc=0
  timeout 60 "${podman[@]}" image exists "$1" 2>"$work/exists.err" || rc=$?
  [ "$rc" -le 1 ] || die "podman cannot look up image $1: $(head -n1 "$work/exists.err")"
  return "$rc"
}
if ! have_image "$base" || ! have_image "$base_slim"; then
  if [ -d "$root" ]; then
    echo "debootstrap root cached in $root"
  else
    echo "debootstrap --variant=minbase bookworm $root"
    mkdir -p "$cache"
    rm -rf "$root.partial"
    if ! timeout 1800 debootstrap --variant=minbase bookworm "$root.partial" "$mirror" > "$work/debootstrap.log" 2>&1; then
      rm -rf "$root.partial"
      die "base image $base is missing and debootstrap failed: $(tail -n1 "$work/debootstrap.log")"
    fi
    # As in Debian's published images: the bookworm, bookworm-updates and
    # security suites, no package cache or lists, no host files.
    chroot "$root.partial" apt-get clean
    rm -rf "$root.partial"/var/lib/apt/lists/* "$root.partial/etc/apt/sources.list"
    cat > "$root.partial/etc/apt/sources.list.d/debian.sources" <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    : > "$root.partial/etc/resolv.conf"
    rm -f "$root.partial/etc/hostname"
    mv "$root.partial" "$root"
  fi
  if ! have_image "$base"; then
    tar -C "$root" -c . | timeout 600 "${podman[@]}" import --change 'CMD ["bash"]' - "$base" \
      > "$work/import.log" 2>&1 || die "base image $base is missing and podman import failed: $(tail -n1 "$work/import.log")"
  fi
  if ! have_image "$base_slim"; then
    # The slim variant: no manual pages, info pages, translations or
    # documentation other than copyright files, now or for packages added later.
    extra="$work/slim-extra"
    mkdir -p "$extra/etc/dpkg/dpkg.cfg.d"
    printf '%s\n' 'path-exclude /usr/share/doc/*' 'path-include /usr/share/doc/*/copyright' \
      'path-exclude /usr/share/man/*' 'path-exclude /usr/share/info/*' \
      'path-exclude /usr/share/groff/*' 'path-exclude /usr/share/lintian/*' \
      'path-exclude /usr/share/locale/*' > "$extra/etc/dpkg/dpkg.cfg.d/slim"
    {
      (cd "$root" && find . -mindepth 1 \
        \( -path './usr/share/man/*' -o -path './usr/share/info/*' -o -path './usr/share/groff/*' \
           -o -path './usr/share/lintian/*' -o -path './usr/share/locale/*' \) -prune \
        -o \( -path './usr/share/doc/*' ! -type d ! -name copyright \) \
        -o -print0) > "$work/slim.list"
      tar -C "$root" -c --no-recursion --null -T "$work/slim.list" -C "$extra" ./etc/dpkg/dpkg.cfg.d/slim
    } | timeout 600 "${podman[@]}" import --change 'CMD ["bash"]' - "$base_slim" > "$work/import.log" 2>&1 \
      || die "base image $base_slim is missing and podman import failed: $(tail -n1 "$work/import.log")"
  fi
fi
for b in "$base" "$base_slim"; do
  have_image "$b" || die "base image $b is missing"
  # Also the test that podman can start a container at all on this machine.
  out=$(timeout 120 "${podman[@]}" run --rm --network=none "${limits[@]}" "$b" cat /etc/debian_version 2>&1) \
    || die "podman refuses to start a container: $(grep -m1 -E 'Error|error' <<<"$out" || tail -n1 <<<"$out")"
  [[ "$out" =~ ^12\. ]] || die "base image $b is not Debian 12: /etc/debian_version says '$out'"
  pass "$b runs, Debian $out"
done

# --- 4. the image ---------------------------------------------------------------------
stage "podman build (Dockerfile)"
build "$image" "$work/build.log" -f Dockerfile .
pass "built $image from the Dockerfile"

stage "image checks"
bytes=$(timeout 60 "${podman[@]}" image inspect --format '{{.Size}}' "$image")
image_size="$(awk -v b="$bytes" 'BEGIN { printf "%.1f MB", b / 1e6 }') ($bytes bytes)"
echo "size: $image_size"
user=$(timeout 60 "${podman[@]}" image inspect --format '{{.Config.User}}' "$image")
stop_signal=$(timeout 60 "${podman[@]}" image inspect --format '{{.Config.StopSignal}}' "$image")
echo "user '$user', stop signal '$stop_signal'"
check "the image names a stop signal" test -n "$stop_signal"
mnt=$(timeout 60 "${podman[@]}" image mount "$image")
mounted=$image
check "/usr/bin/vellumgate is in the image" test -x "$mnt/usr/bin/vellumgate"
found=$(find "$mnt" -xdev -name '*signer*' -type f -perm -u+x 2>/dev/null | sed "s|^$mnt||")
check "no signer binary in the image${found:+ (found: $found)}" test -z "$found"
found=$(find "$mnt" -xdev -regextype posix-extended \( -regex '.*/(gcc|g\+\+|cc|c\+\+|cpp|clang|clang\+\+|cc1|cc1plus|as|ld)(-[0-9.]+)?' \
          -o -name '*-linux-gnu-gcc*' -o -name '*-linux-gnu-g++*' \) ! -type d 2>/dev/null | sed "s|^$mnt||")
pkgs=$(sed -n 's/^Package: \(gcc\(-[0-9.]*\)\{0,1\}\|g++\(-[0-9.]*\)\{0,1\}\|cpp\(-[0-9.]*\)\{0,1\}\|clang\(-[0-9.]*\)\{0,1\}\|binutils\)$/\1/p' \
         "$mnt/var/lib/dpkg/status")
check "no compiler in the image${found:+ (files: $found)}${pkgs:+ (packages: $pkgs)}" test -z "$found$pkgs"
timeout 60 "${podman[@]}" image unmount "$image" >/dev/null
mounted=""

# --- 5. the image at work --------------------------------------------------------------
stage "run the image"
pki="$work/pki"
bash scripts/demo-certs.sh "$pki"   # ca.pem, app-chain.pem + app.key (signer), tls.crt + tls.key
token=$(openssl rand -hex 16)
install -m 0640 -g 10001 /dev/null "$work/signer.token"   # readable by the image's group
printf '%s' "$token" > "$work/signer.token"

# On this machine, on loopback: the signer holding app.demo.test's key, the
# terminate route's upstream, the default upstream and a TLS server behind
# the passthrough route. Each takes a free port and announces it.
NO_COLOR=1 timeout 3600 "$signer" --listen 127.0.0.1:0 --cert "$pki/app-chain.pem" --key "$pki/app.key" \
  --token "$token" > "$work/signer.log" 2>&1 &
host_pids+=($!)
wait_line "$work/signer.log" 'signer listening' 20 $! || die "the signer did not start: $(tail -n1 "$work/signer.log")"
signer_port=$(listen_port "$work/signer.log" 'signer listening')
for name in route default; do
  mkdir -p "$work/www-$name"
  echo "$name upstream $(openssl rand -hex 8)" > "$work/www-$name/index.html"
  timeout 3600 python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www-$name" \
    > "$work/$name.log" 2>&1 &
  host_pids+=($!)
  wait_line "$work/$name.log" '^Serving HTTP' 20 $! || die "the $name upstream did not start"
done
route_port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/route.log")
default_port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/default.log")
timeout 3600 openssl s_server -www -accept 127.0.0.1:0 -cert "$pki/tls.crt" -key "$pki/tls.key" \
  > "$work/tls.log" 2>&1 &
host_pids+=($!)
wait_line "$work/tls.log" '^ACCEPT' 20 $! || die "the TLS server did not start"
tls_port=$(sed -n 's/^ACCEPT 127.0.0.1:\([0-9]*\)$/\1/p' "$work/tls.log")

# The proxy: configured by an environment file, as the README runs it, with the
# token file mounted read-only. Port 0: it announces the ports it got.
cat > "$work/vellumgate.env" <<ENV
PROXY_LISTEN=127.0.0.1:0
METRICS_LISTEN=127.0.0.1:0
PROXY_DEFAULT_UPSTREAM=127.0.0.1:$default_port
SIGNER_TOKEN_FILE=/run/secrets/vellumgate/signer.token
ROUTE_0_SNI=app.demo.test
ROUTE_0_UPSTREAM=127.0.0.1:$route_port
ROUTE_0_SIGNER=127.0.0.1:$signer_port
ROUTE_1_SNI=tls.demo.test
ROUTE_1_MODE=passthrough
ROUTE_1_UPSTREAM=127.0.0.1:$tls_port
ENV
ctr="vellumgate-ci-$$"
containers+=("$ctr")
out=$(timeout 120 "${podman[@]}" run -d --name "$ctr" --network=host "${limits[@]}" \
        --env-file "$work/vellumgate.env" \
        -v "$work/signer.token:/run/secrets/vellumgate/signer.token:ro" "$image" 2>&1) \
  || die "podman refuses to start the container: $(grep -m1 -E 'Error|error' <<<"$out" || tail -n1 <<<"$out")"
ready=0
for ((i = 0; i < 200; i++)); do   # up to 20 s for the banner's last line
  timeout 20 "${podman[@]}" logs "$ctr" > "$work/proxy.log" 2>&1 || true
  # shellcheck disable=SC2016  # the banner's last line, backquotes and all
  grep -q 'Run `vellumgate --help`' "$work/proxy.log" && { ready=1; break; }
  [ "$(timeout 20 "${podman[@]}" inspect --format '{{.State.Running}}' "$ctr")" = true ] || break
  sleep 0.1
done
if [ "$ready" != 1 ]; then
  sed 's/^/    /' "$work/proxy.log" >&2
  die "the proxy in the container did not become ready"
fi
port=$(listen_port "$work/proxy.log" 'vellumgate listening')
metrics_port=$(listen_port "$work/proxy.log" 'Prometheus metrics on')
echo "proxy on 127.0.0.1:$port, metrics on 127.0.0.1:$metrics_port (signer $signer_port, upstreams $route_port/$default_port, TLS server $tls_port)"

body=$(curl -sS --max-time 10 --cacert "$pki/ca.pem" --resolve "app.demo.test:$port:127.0.0.1" \
         "https://app.demo.test:$port/" 2>&1) || true
check "terminate: TLS ended in the container with the signer's signature, answer from the route's upstream" \
  test "$body" = "$(cat "$work/www-route/index.html")"
body=$(curl -sS --max-time 10 --cacert "$pki/tls.crt" --resolve "tls.demo.test:$port:127.0.0.1" \
         "https://tls.demo.test:$port/" 2>&1) || true
check "passthrough: the TLS server's own certificate and answer come through" grep -q 's_server' <<<"$body"
body=$(curl -sS --max-time 10 "http://127.0.0.1:$port/" 2>&1) || true
check "default upstream: plain HTTP is forwarded to it" test "$body" = "$(cat "$work/www-default/index.html")"

body=$(curl -sS --max-time 10 "http://127.0.0.1:$metrics_port/" 2>&1) || true
check "METRICS_LISTEN serves GET / (health check)" test "$body" = $'vellumgate\nmetrics at /metrics'
curl -sS --max-time 10 "http://127.0.0.1:$metrics_port/metrics" > "$work/metrics.txt" 2>&1 || true
metric() {  # the sum of a metric family's samples whose labels match REGEX
  awk -v name="vellumgate_$1" -v labels="${2:-}" '
    $1 ~ "^" name "({|$)" && $1 ~ labels { sum += $NF } END { print sum + 0 }' "$work/metrics.txt"
}
check "metrics: the terminate route's signature went to the signer" \
  test "$(metric route_handshakes_total 'app.demo.test')" -ge 1 -a "$(metric sign_requests_total 'app.demo.test')" -ge 1
check "metrics: one connection each to the passthrough route and the default upstream" \
  test "$(metric route_connections_total 'tls.demo.test')" -ge 1 -a "$(metric default_forwards_total)" -ge 1

pid=$(timeout 20 "${podman[@]}" inspect --format '{{.State.Pid}}' "$ctr")
ids=$(awk '/^Uid:|^Gid:/ { printf "%s %s %s %s %s;", $1, $2, $3, $4, $5 }' "/proc/$pid/status")
echo "process $pid: $ids $(grep '^CapEff' "/proc/$pid/status")"
check "the proxy runs as uid and gid 10001" \
  test "$ids" = "Uid: 10001 10001 10001 10001;Gid: 10001 10001 10001 10001;"
check "the proxy has no effective capability" grep -qx $'CapEff:\t0000000000000000' "/proc/$pid/status"

# podman stop sends the container's stop signal, the one of the image's config,
# and falls back to SIGKILL after the timeout. The proxy runs as PID 1, for
# which the kernel ignores any signal it does not handle: status 0 within the
# timeout means the proxy itself handled the signal and shut down cleanly.
ctr_signal=$(timeout 20 "${podman[@]}" inspect --format '{{.Config.StopSignal}}' "$ctr")
[[ "$ctr_signal" =~ ^[0-9]+$ ]] && ctr_signal="SIG$(kill -l "$ctr_signal")"
check "the container's stop signal is the image's ($stop_signal)" test "$ctr_signal" = "$stop_signal"
t0=$EPOCHREALTIME
timeout 60 "${podman[@]}" stop -t 20 "$ctr" > "$work/stop.out" 2>&1 || true
stop_secs=$(seconds_since "$t0")
status=$(timeout 20 "${podman[@]}" inspect --format '{{.State.ExitCode}}' "$ctr")
timeout 20 "${podman[@]}" logs "$ctr" > "$work/proxy.log" 2>&1 || true
echo "podman stop took ${stop_secs}s, exit status $status; last log line: $(grep -v '^[[:space:]]*$' "$work/proxy.log" | tail -n1)"
check "podman stop ($stop_signal) ends the proxy with exit status 0" test "$status" = 0
check "podman stop returned before its 20 s timeout" awk -v s="$stop_secs" 'BEGIN { exit !(s < 20) }'
if grep -qi 'sigkill' "$work/stop.out"; then
  fail "podman stop fell back to SIGKILL: $(cat "$work/stop.out")"
fi

# --- 6. the unit under a running systemd ------------------------------------------------
stage "systemd image"
# Debian 12 with systemd and the package, configured with one terminate route:
# its signer (the package's reference signer) and its upstream (busybox httpd)
# run beside the proxy as transient units, all on the container's loopback.
sd="$work/systemd"
mkdir -p "$sd/etc/vellumgate" "$sd/etc/vellumgate-ci" "$sd/srv/www"
cp "$deb" "$sd/vellumgate.deb"
cp "$pki/ca.pem" "$pki/app-chain.pem" "$pki/app.key" "$sd/etc/vellumgate-ci/"
echo "upstream under systemd $(openssl rand -hex 8)" > "$sd/srv/www/index.html"
printf '%s' "$token" > "$sd/etc/vellumgate/signer.token"
cat > "$sd/etc/vellumgate/vellumgate.env" <<'ENV'
PROXY_LISTEN=127.0.0.1:443
METRICS_LISTEN=127.0.0.1:9464
SIGNER_TOKEN_FILE=/etc/vellumgate/signer.token
ROUTE_0_SNI=app.demo.test
ROUTE_0_UPSTREAM=127.0.0.1:8080
ROUTE_0_SIGNER=127.0.0.1:9000
ENV
cat > "$sd/Containerfile" <<'CONTAINERFILE'
FROM debian:12
COPY vellumgate.deb /tmp/
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      systemd systemd-sysv curl busybox /tmp/vellumgate.deb \
 && rm -rf /var/lib/apt/lists/* /tmp/vellumgate.deb
COPY etc /etc
COPY srv /srv
# The token file as the README asks: root:vellumgate 0640.
RUN chown root:vellumgate /etc/vellumgate/signer.token && chmod 0640 /etc/vellumgate/signer.token \
 && chmod 0640 /etc/vellumgate/vellumgate.env
CMD ["/lib/systemd/systemd"]
CONTAINERFILE
build "$sd_image" "$work/systemd-build.log" "$sd"
pass "built $sd_image (Debian 12, systemd, $(basename "$deb"))"

stage "boot systemd, check the unit"
sdc="vellumgate-ci-systemd-$$"
containers+=("$sdc")
# systemd needs CAP_SYS_ADMIN to give a service its own mount namespace
# (without it the unit fails with 226/NAMESPACE: "Failed to set up mount
# namespacing"); CAP_SYS_PTRACE lets the checks below look into that
# namespace. --network=none: a network namespace with only loopback.
out=$(timeout 120 "${podman[@]}" run -d --name "$sdc" --systemd=always --network=none "${limits[@]}" \
        --cap-add SYS_ADMIN --cap-add SYS_PTRACE "$sd_image" 2>&1) \
  || die "podman refuses to start the systemd container: $(grep -m1 -E 'Error|error' <<<"$out" || tail -n1 <<<"$out")"
in_sd() { timeout 60 "${podman[@]}" exec "$sdc" "$@"; }
state=""
for ((i = 0; i < 300; i++)); do   # up to 60 s for the boot
  state=$(in_sd systemctl is-system-running 2>/dev/null) || true
  case "$state" in running | degraded) break ;; esac
  [ "$(timeout 20 "${podman[@]}" inspect --format '{{.State.Running}}' "$sdc")" = true ] || break
  sleep 0.2
done
if [ "$state" != running ] && [ "$state" != degraded ]; then
  timeout 20 "${podman[@]}" logs "$sdc" 2>&1 | tail -n 20 >&2 || true
  die "systemd did not boot in the container (state '${state:-none}')"
fi
pass "systemd booted in the container ($state, $(in_sd systemctl --version | head -n1))"
[ "$state" = running ] || in_sd systemctl --failed --no-pager || true

in_sd systemd-run --quiet --unit=vg-ci-upstream busybox httpd -f -p 127.0.0.1:8080 -h /srv/www
in_sd systemd-run --quiet --unit=vg-ci-signer -p Environment=NO_COLOR=1 /usr/bin/vellumgate-signer \
  --listen 127.0.0.1:9000 --cert /etc/vellumgate-ci/app-chain.pem --key /etc/vellumgate-ci/app.key --token "$token"
for ((i = 0; i < 100; i++)); do
  in_sd journalctl -u vg-ci-signer -o cat 2>/dev/null | grep -q 'signer listening' && break
  sleep 0.1
done
unit_show() { in_sd systemctl show -p "$1" --value vellumgate; }
timed_systemctl() {  # timed_systemctl VERB: systemctl VERB vellumgate (bounded); its seconds in $took
  local t0=$EPOCHREALTIME
  in_sd timeout 60 systemctl "$1" vellumgate || true
  took=$(seconds_since "$t0")
}
# Ready: the metrics endpoint answers (it is bound before the banner).
wait_ready() {
  local i
  for ((i = 0; i < 100; i++)); do
    in_sd curl -s --max-time 2 -o /dev/null http://127.0.0.1:9464/ && return 0
    sleep 0.2
  done
  return 1
}
in_sd timeout 60 systemctl start vellumgate || true
check "systemctl start vellumgate: active, ready" wait_ready
pid=$(unit_show MainPID)
status=$(in_sd cat "/proc/$pid/status")
field() { awk -v f="$1:" '$1 == f { $1 = ""; sub(/^ /, ""); print }' <<<"$status"; }
svc_uid=$(in_sd id -u vellumgate)
echo "main process $pid: Uid $(field Uid), CapEff $(field CapEff), NoNewPrivs $(field NoNewPrivs), Seccomp $(field Seccomp)"
check "it runs as the user vellumgate ($svc_uid)" test "$(field Uid)" = "$svc_uid $svc_uid $svc_uid $svc_uid"
for c in CapEff CapPrm CapAmb CapBnd; do
  check "$c is CAP_NET_BIND_SERVICE only" test "$(field "$c")" = 0000000000000400
done
check "NoNewPrivileges is set on the process" test "$(field NoNewPrivs)" = 1
check "a seccomp filter is applied (SystemCallFilter)" test "$(field Seccomp)" = 2
mounts=$(in_sd cat "/proc/$pid/mountinfo")
mount_of() { awk -v p="$1" '$5 == p { print $4, $6 }' <<<"$mounts" | tail -n1; }   # root, options
check "/ is read-only for it (ProtectSystem=strict): $(mount_of /)" grep -q ' ro,' <<<"$(mount_of /) "
for d in /home /root /run/user; do
  check "$d is hidden from it: $(mount_of "$d")" grep -q '^/systemd/inaccessible/dir ro' <<<"$(mount_of "$d")"
done
check "its /tmp is private (PrivateTmp): $(mount_of /tmp)" \
  grep -q '^/systemd-private-[^ ]*-vellumgate\.service-[^ ]*/tmp ' <<<"$(mount_of /tmp)"
# Writes in its mount namespace (as root: read-only mounts refuse even root).
for d in /etc/vellumgate /usr/bin /var/lib; do
  out=$(in_sd nsenter -t "$pid" -m touch "$d/ci-probe" 2>&1) && rc=0 || rc=$?
  check "$d is read-only for it" grep -q 'Read-only file system' <<<"$out"
done
private_tmp() {
  in_sd nsenter -t "$pid" -m sh -c 'echo private > /tmp/vellumgate-ci-probe' \
    && in_sd test ! -e /tmp/vellumgate-ci-probe
}
check "a file written to its /tmp does not appear in the machine's /tmp" private_tmp
nofile=$(in_sd grep 'Max open files' "/proc/$pid/limits" | awk '{ print $4, $5 }')
echo "open files limit of the process (soft, hard): $nofile; the unit asks $(unit_show LimitNOFILE)" \
     "and systemd lowers it to what the container allows"
score=$(in_sd systemd-analyze security vellumgate 2>/dev/null | sed -n 's/.*Overall exposure level for vellumgate.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security on the running unit: exposure ${score:-unknown}"

body=$(in_sd curl -sS --max-time 10 --cacert /etc/vellumgate-ci/ca.pem --resolve app.demo.test:443:127.0.0.1 \
         https://app.demo.test/ 2>&1) || true
check "in the sandbox: TLS on port 443 terminated with the signer's signature (UDP), answer from the upstream" \
  test "$body" = "$(cat "$sd/srv/www/index.html")"

# Restart=on-failure: a kill -9 is a failure; the unit comes back after RestartSec.
in_sd sh -c "kill -KILL $pid"
new_pid=0
for ((i = 0; i < 150; i++)); do   # up to 30 s (RestartSec=3s)
  new_pid=$(unit_show MainPID)
  [ "$new_pid" != 0 ] && [ "$new_pid" != "$pid" ] && [ "$(unit_show ActiveState)" = active ] && break
  sleep 0.2
done
check "after kill -9 systemd restarted it (pid $pid -> $new_pid, NRestarts=$(unit_show NRestarts))" \
  test "$new_pid" != 0 -a "$new_pid" != "$pid" -a "$(unit_show NRestarts)" = 1
check "the restarted proxy is ready" wait_ready

# systemctl stop sends KillSignal. systemd counts a death by SIGINT or SIGTERM
# as a clean stop too, so Result=success alone would not show that the proxy
# handled the signal: its debug log says how the main process ended (and the
# unit is unloaded once stopped, taking ExecMainStatus with it).
signal="SIG$(kill -l "$(unit_show KillSignal)")"
level=$(in_sd systemctl log-level)
in_sd systemctl log-level debug
timed_systemctl stop
in_sd systemctl log-level "$level"
journal=$(in_sd journalctl -u vellumgate --no-pager -o cat)
proxy_lines=$(in_sd journalctl -u vellumgate -t vellumgate --no-pager -o cat)
main_exit=$(grep -o 'Main process exited, code=[a-z]*, status=[^ ]*' <<<"$journal" | tail -n1)
echo "systemctl stop ($signal) took ${took}s; systemd: '$main_exit'"
check "systemctl stop ($signal): the proxy exited by itself with status 0" \
  test "$main_exit" = 'Main process exited, code=exited, status=0/SUCCESS'
stopped_cleanly() {
  grep -q 'vellumgate.service: Deactivated successfully' <<<"$journal" && ! grep -q SIGKILL <<<"$journal"
}
check "systemctl stop: deactivated successfully, no SIGKILL" stopped_cleanly
check "the journal holds the proxy's lines: 'vellumgate listening' for both starts" \
  test "$(grep -c 'vellumgate listening listen=127.0.0.1:443' <<<"$proxy_lines")" = 2
check "the journal holds the proxy's report of $signal" grep -q "$signal" <<<"$proxy_lines"
check "the journal records the kill -9 and the restart" \
  grep -q 'Main process exited, code=killed, status=9/KILL' <<<"$journal"

stage "socket unit: reload and restart under a client loop"
# The shipped socket unit on the address of PROXY_LISTEN above (a drop-in
# replaces its ListenStream), the service started on its socket.
in_sd sh -c 'mkdir -p /etc/systemd/system/vellumgate.socket.d \
  && printf "[Socket]\nListenStream=\nListenStream=127.0.0.1:443\n" > /etc/systemd/system/vellumgate.socket.d/ci.conf \
  && systemctl daemon-reload'
in_sd timeout 60 systemctl enable --now vellumgate.socket || true
check "vellumgate.socket enabled and active" test "$(in_sd systemctl is-active vellumgate.socket)" = active
in_sd timeout 60 systemctl start vellumgate || true
check "systemctl start vellumgate on the socket unit's socket: ready" wait_ready
pid=$(unit_show MainPID)
check "the proxy got the socket from systemd (LISTEN_FDNAMES=proxy)" \
  grep -qx 'LISTEN_FDNAMES=proxy' <<<"$(in_sd cat "/proc/$pid/environ" | tr '\0' '\n')"
# A client loop in the container: a TLS request through the proxy after
# another, without pause, at most 5000 or for 50 s; it counts answers,
# refused connects (curl's status 7) and other failures in a file.
# shellcheck disable=SC2016  # expanded by the container's bash
client_loop='counts=/run/vg-ci-loop.counts ok=0 refused=0 other=0 end=$((SECONDS + 50))
for ((i = 0; i < 5000 && SECONDS < end; i++)); do
  [ -e /run/vg-ci-loop.stop ] && break
  rc=0
  err=$(curl -sS -o /dev/null --max-time 10 --cacert /etc/vellumgate-ci/ca.pem \
    --resolve app.demo.test:443:127.0.0.1 https://app.demo.test/ 2>&1) || rc=$?
  case $rc in
    0) ok=$((ok + 1)) ;;
    7) refused=$((refused + 1)) ;;
    *) other=$((other + 1)); echo "$(date +%T.%N) curl exit status $rc: $err" >&2 ;;
  esac
  echo "$ok $refused $other" > "$counts"
done'
in_sd rm -f /run/vg-ci-loop.stop /run/vg-ci-loop.counts
timeout 90 "${podman[@]}" exec "$sdc" bash -c "$client_loop" 2> "$work/loop.err" &
loop_pid=$!
host_pids+=("$loop_pid")
loop_ok() { in_sd cat /run/vg-ci-loop.counts 2>/dev/null | awk '{ print $1 + 0 }'; }
served_more() {  # served_more N: N more answers within 20 s
  local want=$(($(loop_ok) + $1)) i
  for ((i = 0; i < 100; i++)); do
    [ "$(loop_ok)" -ge "$want" ] && return 0
    sleep 0.2
  done
  return 1
}
check "the client loop is answered" served_more 3
served_once() {
  in_sd curl -sS -o /dev/null --max-time 10 --cacert /etc/vellumgate-ci/ca.pem \
    --resolve app.demo.test:443:127.0.0.1 https://app.demo.test/
}
old=$(unit_show MainPID)
timed_systemctl reload
new=$(unit_show MainPID)
check "systemctl reload (${took}s): the new process $new is the main one, was $old" \
  test "$new" != 0 -a "$new" != "$old" -a "$(unit_show ActiveState)" = active
check "the old process logged the hand-over to $new" \
  grep -q "new process ready, handing over pid=$new" <<<"$(in_sd journalctl -u vellumgate -t vellumgate --no-pager -o cat)"
check "the client loop is answered after the reload" served_more 3
old=$new
timed_systemctl restart
new=$(unit_show MainPID)
check "systemctl restart (${took}s): a new main process $new, was $old" \
  test "$new" != 0 -a "$new" != "$old" -a "$(unit_show ActiveState)" = active
check "the client loop is answered after the restart" served_more 3
in_sd touch /run/vg-ci-loop.stop
wait "$loop_pid" || true
read -r ok refused other < <(in_sd cat /run/vg-ci-loop.counts) || true
echo "client loop: ${ok:-?} answered, ${refused:-?} refused, ${other:-?} other failures"
check "no connection refused through reload and restart" test "${refused:-x}" = 0
check "no connection failed otherwise" test "${other:-x}" = 0
if [ "${other:-x}" != 0 ]; then
  cat "$work/loop.err"
  # What the proxy and systemd logged meanwhile, the banners left out.
  in_sd journalctl -u vellumgate --no-pager -o short-precise --since=-60s | grep -v ']:   ' | tail -n 40
fi
check "one proxy process left, the main one ($new)" test "$(in_sd busybox pidof vellumgate)" = "$new"

# The new process killed while the old one still drains (a client that sends
# nothing holds a connection open on it until its handshake deadline): the
# old one serves again and is the main process again (NotifyAccess=all).
in_sd systemd-run --quiet --unit=vg-ci-holder sh -c 'sleep 20 | busybox nc 127.0.0.1 443'
poll() {  # poll COMMAND...: true within 10 s
  local i
  for ((i = 0; i < 50; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}
one_open() { in_sd curl -s --max-time 2 http://127.0.0.1:9464/metrics | grep -qx 'vellumgate_open_connections 1'; }
check "a connection held open on the main process" poll one_open
old=$new
timed_systemctl reload
new=$(unit_show MainPID)
held() {
  grep -q "vellumgate\[$old\]: .*draining connections=1 " \
    <<<"$(in_sd journalctl -u vellumgate -t vellumgate --no-pager -o short)"
}
check "another reload hands over to $new, the old process $old drains the held connection" poll held
in_sd busybox kill -KILL "$new" || true
old_is_main() { [ "$(unit_show MainPID)" = "$old" ]; }
check "after kill -9 of the new process $new the old one $old is the main process again" poll old_is_main
check "it logged the new process's end" \
  grep -q "serving again pid=$new status=\"ended by signal 9\"" <<<"$(in_sd journalctl -u vellumgate -t vellumgate --no-pager -o cat)"
check "one proxy process left, the main one ($old)" test "$(in_sd busybox pidof vellumgate)" = "$old"
check "the service is active and answers" served_once
in_sd systemctl stop vg-ci-holder || true
check "the service is active" test "$(unit_show ActiveState)" = active

# systemctl stop after a reload: the main process is then one systemd did not
# start, and systemd alone would follow its KillSignal with SIGKILL at once;
# the unit's ExecStop waits for the drain instead. A connection held open on
# the new process (it ends by itself at the ClientHello deadline, 10 s) shows
# the drain.
old=$(unit_show MainPID)
timed_systemctl reload
new=$(unit_show MainPID)
only_new() { [ "$(in_sd busybox pidof vellumgate)" = "$new" ]; }
check "a reload hands over to $new and the old process $old ends" poll only_new
in_sd systemd-run --quiet --unit=vg-ci-holder2 sh -c 'sleep 10 | busybox nc 127.0.0.1 443'
check "a connection held open on $new" poll one_open
journal_since=$(in_sd date '+%Y-%m-%d %H:%M:%S')
in_sd systemctl log-level debug   # how the main process ended is a debug line
timed_systemctl stop
in_sd systemctl log-level "$level"
stop_journal=$(in_sd journalctl -u vellumgate --no-pager -o short --since="$journal_since")
check "systemctl stop after the reload: $new drained its connection" \
  grep -q "vellumgate\[$new\]: .*draining connections=1" <<<"$stop_journal"
stopped_by_itself() {
  grep -q 'Main process exited, code=exited, status=0/SUCCESS' <<<"$stop_journal" && ! grep -q SIGKILL <<<"$stop_journal"
}
check "systemctl stop after the reload: $new exited by itself with status 0, no SIGKILL" stopped_by_itself
stopped_by_itself || grep -v ']:   ' <<<"$stop_journal" | tail -n 20
in_sd systemctl stop vg-ci-holder2 2>/dev/null || true
stage_done

echo
if ((${#failures[@]})); then
  echo "ci-container: ${#failures[@]} check(s) failed:" >&2
  printf '  - %s\n' "${failures[@]}" >&2
  exit 1
fi
echo "ci-container: all checks passed"
