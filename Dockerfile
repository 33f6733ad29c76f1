# syntax=docker/dockerfile:1
#
# vellumgate container image.
#
#   docker build -t vellumgate:1.0.1 .
#   docker run --rm -p 8443:8443 --env-file vellumgate.env vellumgate:1.0.1
#
# The build stage installs the packages first, from the install script alone,
# so that their layer stays cached while the sources change; then it builds
# the one binary the image ships. Its configure and build lines are those of
# the README's build (scripts/test.sh), character for character, with the
# tests and benchmarks left out (-DVELLUMGATE_TESTS=OFF -DVELLUMGATE_BENCH=OFF,
# --target vellumgate); scripts/check-ops-files.py fails when they drift
# apart, so the binary in the image is built exactly as the tested one. The
# runtime stage holds only the shared libraries the binary links against.

FROM debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/
RUN bash scripts/install-deps.sh build
COPY . .
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_WERROR=ON -DVELLUMGATE_TESTS=OFF -DVELLUMGATE_BENCH=OFF
RUN cmake --build build --target vellumgate
RUN strip --strip-debug -o /vellumgate build/vellumgate

FROM debian:12-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends libssl3 libfmt9 \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --system --gid 10001 vellumgate \
 && useradd --system --uid 10001 --gid vellumgate --no-create-home \
        --home-dir /nonexistent --shell /usr/sbin/nologin vellumgate
COPY --from=build /vellumgate /usr/bin/vellumgate

# Configuration is through environment variables only (docker run -e or
# --env-file; a Kubernetes env/envFrom). Certificate chain files and token
# files are mounted read-only and named by ROUTE_<n>_CERT / *_TOKEN_FILE.
ENV PROXY_LISTEN=0.0.0.0:8443 \
    NO_COLOR=1

USER vellumgate:vellumgate
EXPOSE 8443
# SIGQUIT drains: listener closed at once, open connections finish within
# SHUTDOWN_GRACE_SECS (default 30), exit status 0. Give `docker stop` a
# longer timeout than that grace (docker stop -t 40).
STOPSIGNAL SIGQUIT
ENTRYPOINT ["/usr/bin/vellumgate"]
