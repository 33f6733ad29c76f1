#!/usr/bin/env python3
"""Consistency checks between the operations files that no linter knows about.

- deploy/*.yaml: the Kubernetes objects hang together (selectors, named ports,
  probes, the Prometheus annotation and METRICS_LISTEN agree), every
  environment variable is one the proxy reads, and secrets come from a Secret.
- Dockerfile: it installs the packages (scripts/install-deps.sh build) before
  copying the tree, and its configure and build lines are those of
  scripts/test.sh, character for character, minus the tests and benchmarks;
  its user id is the one the Deployment runs as.
- packaging/vellumgate.env: every variable the proxy reads is described.

Prints one line per problem and exits 1 if there was any.
"""
import pathlib
import re
import sys

import yaml

ROOT = pathlib.Path(__file__).resolve().parent.parent



def readme_variables():
    """The variables of the README's `| Variable |` tables, which a unit test
    (tests/config/settings_table_test.cpp) keeps equal to the proxy's own
    settings table."""
    names, in_table = set(), False
    for line in (ROOT / "README.md").read_text().splitlines():
        if line.startswith("| Variable |"):
            in_table = True
            continue
        in_table = in_table and line.startswith("|")
        if in_table and not line.startswith("|---"):
            names.update(re.findall(r"`([A-Z][A-Z0-9_<>n]*)`", line.split("|")[1]))
    return names


README_VARS = readme_variables()
GLOBAL_VARS = {v for v in README_VARS if not v.startswith("ROUTE_<n>_")}
ROUTE_KEYS = {v[len("ROUTE_<n>_"):] for v in README_VARS if v.startswith("ROUTE_<n>_")}
ROUTE_VAR = re.compile(r"ROUTE_(\d+)_([A-Z_]+)")
SECRET_VAR = re.compile(r"^(SIGNER_TOKEN|ROUTE_\d+_SIGNER_TOKEN|METRICS_BASIC_AUTH)$")

problems = []


def problem(where, text):
    problems.append(f"{where}: {text}")


def port_of(hostport):
    m = re.search(r":(\d+)$", hostport or "")
    return int(m.group(1)) if m else None


def known_var(name):
    if name in GLOBAL_VARS:
        return True
    m = ROUTE_VAR.fullmatch(name)
    return bool(m) and m.group(2) in ROUTE_KEYS


def check_routes(where, env):
    """The rules the proxy applies at start-up to ROUTE_<n>_* variables."""
    routes = {}
    for name, value in env.items():
        m = ROUTE_VAR.fullmatch(name)
        if m:
            routes.setdefault(int(m.group(1)), {})[m.group(2)] = value
    for n, r in sorted(routes.items()):
        for key in ("SNI", "UPSTREAM"):
            if not r.get(key):
                problem(where, f"ROUTE_{n}_{key} is required")
        mode = (r.get("MODE") or "terminate").lower()
        if mode not in ("terminate", "passthrough"):
            problem(where, f"ROUTE_{n}_MODE must be terminate|passthrough")
        if mode == "terminate" and not r.get("SIGNER"):
            problem(where, f"ROUTE_{n}_SIGNER is required for a terminate route")
        if mode == "terminate" and r.get("CERT") and r.get("CERT_NAME"):
            problem(where, f"ROUTE_{n}: CERT and CERT_NAME are mutually exclusive")
        if mode == "terminate" and (r.get("SNI") or "").strip() in ("*", "default") \
                and not (r.get("CERT") or r.get("CERT_NAME")):
            problem(where, f"ROUTE_{n}: a catch-all terminate route needs CERT or CERT_NAME")
        if mode == "passthrough" and {"CERT", "CERT_NAME", "SIGNER"} & r.keys():
            problem(where, f"ROUTE_{n}: CERT/CERT_NAME/SIGNER are not allowed in passthrough mode")
        if r.get("SIGNER_TOKEN") and r.get("SIGNER_TOKEN_FILE"):
            problem(where, f"ROUTE_{n}_SIGNER_TOKEN and ROUTE_{n}_SIGNER_TOKEN_FILE are exclusive")
    return routes


def check_container(where, c, annotations):
    ports = {p.get("name"): p.get("containerPort") for p in c.get("ports", [])}
    env = {}
    for e in c.get("env", []):
        name = e.get("name", "")
        if not known_var(name):
            problem(where, f"environment variable {name} is not read by vellumgate")
        if "value" in e and SECRET_VAR.match(name):
            problem(where, f"{name} is set in clear; take it from a Secret")
        env[name] = e.get("value")
    if not any("secretRef" in s for s in c.get("envFrom", [])) and not any(
        "valueFrom" in e for e in c.get("env", [])
    ):
        problem(where, "no variable comes from a Secret (signer tokens belong there)")

    listen = env.get("PROXY_LISTEN", "0.0.0.0:8443")
    if port_of(listen) != ports.get("tls"):
        problem(where, f"PROXY_LISTEN {listen} does not match container port 'tls'")
    metrics = env.get("METRICS_LISTEN")
    if metrics is None:
        problem(where, "METRICS_LISTEN is not set: nothing to scrape or probe")
    elif port_of(metrics) != ports.get("metrics"):
        problem(where, f"METRICS_LISTEN {metrics} does not match container port 'metrics'")
    elif metrics.startswith("127.") or metrics.startswith("[::1]"):
        problem(where, "METRICS_LISTEN on loopback cannot be probed or scraped")
    if str(ports.get("metrics")) != annotations.get("prometheus.io/port"):
        problem(where, "prometheus.io/port annotation differs from the metrics port")
    if annotations.get("prometheus.io/scrape") != "true":
        problem(where, "prometheus.io/scrape annotation missing")
    if annotations.get("prometheus.io/path", "/metrics") != "/metrics":
        problem(where, "prometheus.io/path must be /metrics")

    ready = c.get("readinessProbe") or {}
    probe_port = (ready.get("httpGet") or ready.get("tcpSocket") or {}).get("port")
    if probe_port not in ("metrics", ports.get("metrics")):
        problem(where, "readiness probe must target the metrics endpoint")
    if "httpGet" in ready and ready["httpGet"].get("path") != "/":
        problem(where, "readiness httpGet must ask for / (the only path without auth)")
    for probe in ("readinessProbe", "livenessProbe"):
        p = c.get(probe) or {}
        for kind in ("httpGet", "tcpSocket"):
            port = (p.get(kind) or {}).get("port")
            if isinstance(port, str) and port not in ports:
                problem(where, f"{probe} names unknown port {port}")

    check_routes(where, env)
    return ports



def desired_state(obj):
    """The body of a Kubernetes object that says what it should be: the
    Deployment's replicas and pod template, the pod's containers, the
    Service's selector and ports. The key is fixed by the Kubernetes API."""
    return obj["spec"]

def check_deploy():
    docs = []
    for path in sorted((ROOT / "deploy").glob("*.yaml")):
        if path.name.startswith("."):
            continue
        for doc in yaml.safe_load_all(path.read_text()):
            if doc is not None:
                docs.append((path.name, doc))
    deployments = [(f, d) for f, d in docs if d.get("kind") == "Deployment"]
    services = [(f, d) for f, d in docs if d.get("kind") == "Service"]
    if not deployments or not services:
        problem("deploy", "expected a Deployment and a Service")
    for f, d in docs:
        for key in ("apiVersion", "kind"):
            if key not in d:
                problem(f, f"document without {key}")
        if not (d.get("metadata") or {}).get("name"):
            problem(f, "document without metadata.name")

    pod_labels, port_names, run_as = {}, {}, None
    for f, d in deployments:
        where = f"{f} Deployment/{d['metadata']['name']}"
        body = desired_state(d)
        tpl = body["template"]
        pod_labels = tpl["metadata"].get("labels", {})
        selector = body["selector"].get("matchLabels", {})
        if not selector or any(pod_labels.get(k) != v for k, v in selector.items()):
            problem(where, "selector does not match the pod template's labels")
        ru = body.get("strategy", {}).get("rollingUpdate", {})
        if body.get("replicas", 1) < 2 or ru.get("maxUnavailable", 1) != 0:
            problem(where, "needs 2+ replicas and maxUnavailable 0 to restart without refusing")
        annotations = tpl["metadata"].get("annotations", {})
        run_as = (desired_state(tpl).get("securityContext") or {}).get("runAsUser")
        for c in desired_state(tpl)["containers"]:
            port_names.update(check_container(f"{where} container {c['name']}", c, annotations))
    for f, d in services:
        where = f"{f} Service/{d['metadata']['name']}"
        selector = desired_state(d).get("selector", {})
        if not selector or any(pod_labels.get(k) != v for k, v in selector.items()):
            problem(where, "selector matches no pod of the Deployment")
        for p in desired_state(d).get("ports", []):
            target = p.get("targetPort")
            if isinstance(target, str) and target not in port_names:
                problem(where, f"targetPort {target} is not a container port name")
            if p.get("protocol", "TCP") != "TCP":
                problem(where, "vellumgate serves TCP only")
    return run_as


# What the image's build leaves out of the README's build: the tests and the
# benchmarks (configure options), every target but the shipped binary.
IMAGE_CONFIGURE_EXTRA = " -DVELLUMGATE_TESTS=OFF -DVELLUMGATE_BENCH=OFF"
IMAGE_BUILD_EXTRA = " --target vellumgate"
IMAGE_INSTALL = "bash scripts/install-deps.sh build"


def check_dockerfile(run_as):
    text = (ROOT / "Dockerfile").read_text()
    build_stage = text.split("\nFROM ", 2)[1] if text.count("\nFROM ") >= 2 else text
    steps = [line.strip() for line in build_stage.splitlines()
             if line.startswith(("RUN ", "COPY "))]
    test_sh = (ROOT / "scripts" / "test.sh").read_text().splitlines()
    configure = [line.strip() for line in test_sh if line.startswith("cmake -S ")]
    build = [line.strip() for line in test_sh if line.startswith("cmake --build ")]
    if len(configure) != 1 or len(build) != 1:
        problem("scripts/test.sh", "one configure and one build line expected")
        return
    # The packages before the sources: installing them must not depend on
    # (and be redone for) any change to the tree.
    wanted = [
        "COPY scripts/install-deps.sh scripts/",
        f"RUN {IMAGE_INSTALL}",
        "COPY . .",
        f"RUN {configure[0]}{IMAGE_CONFIGURE_EXTRA}",
        f"RUN {build[0]}{IMAGE_BUILD_EXTRA}",
    ]
    at = 0
    for line in wanted:
        if line not in steps[at:]:
            problem("Dockerfile", f"build stage lacks, in this order after the lines before it: {line}"
                    " (the README's build lines of scripts/test.sh, minus the tests)")
            continue
        at = steps.index(line, at) + 1
    extra_cmake = [line for line in steps if line.startswith("RUN cmake") and
                   line not in wanted]
    for line in extra_cmake:
        problem("Dockerfile", f"build step not in the README's build: {line}")
    m = re.search(r"useradd[^\n]*--uid (\d+)", text)
    if not m:
        problem("Dockerfile", "no useradd --uid: the image must run as a fixed non-root user")
    elif run_as is not None and int(m.group(1)) != run_as:
        problem("Dockerfile", f"user id {m.group(1)} differs from the Deployment's {run_as}")
    if not re.search(r"^USER (?!root)\S+", text, re.M):
        problem("Dockerfile", "no non-root USER")
    if not re.search(r"^STOPSIGNAL SIGQUIT$", text, re.M):
        problem("Dockerfile", "STOPSIGNAL SIGQUIT missing (the draining stop)")


def check_env_file():
    text = (ROOT / "packaging" / "vellumgate.env").read_text()
    for var in sorted(GLOBAL_VARS):
        if not re.search(rf"^#?{var}=", text, re.M):
            problem("packaging/vellumgate.env", f"{var} is not described")
    for key in sorted(ROUTE_KEYS):
        if f"ROUTE_<n>_{key} " not in text:
            problem("packaging/vellumgate.env", f"ROUTE_<n>_{key} is not described")
    modes = set(re.findall(r"^#?ROUTE_\d+_MODE=(\w+)", text, re.M))
    if not {"terminate", "passthrough"} <= modes:
        problem("packaging/vellumgate.env", "needs a terminate and a passthrough example route")
    example = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            problem("packaging/vellumgate.env", f"active setting in the example: {line}")
        m = re.fullmatch(r"#([A-Z][A-Z0-9_]*)=(.*)", line)
        if m:
            if not known_var(m.group(1)):
                problem("packaging/vellumgate.env", f"{m.group(1)} is not read by vellumgate")
            if ROUTE_VAR.fullmatch(m.group(1)):
                example[m.group(1)] = m.group(2)
    if not check_routes("packaging/vellumgate.env example routes", example):
        problem("packaging/vellumgate.env", "no example routes")


def main():
    run_as = check_deploy()
    check_dockerfile(run_as)
    check_env_file()
    for p in problems:
        print(p)
    if problems:
        return 1
    print("operations files consistent")
    return 0


if __name__ == "__main__":
    sys.exit(main())
