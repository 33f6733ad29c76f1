# syntax=docker/dockerfile:1
#
# vellumgate container image.
#
#   docker build -t vellumgate:1.0.1 .
#   docker run --rm -p 8443:8443 --env-file vellumgate.env vellumgate:1.0.1
#
# The build stage runs the same steps as the README's build and CI
# (scripts/install-deps.sh, then the configure and build lines of
# scripts/test.sh, character for character; scripts/ci-packaging.sh checks
# that they stay identical), so the binary in the image is built exactly as
# the tested one. The runtime stage holds only the shared libraries the
# binary links against.

FROM debian:12 AS build
WORKDIR /src
COPY . .
RUN bash scripts/install-deps.sh
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLUMGATE_WERROR=ON
RUN cmake --build build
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
