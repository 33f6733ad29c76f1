#!/usr/bin/env python3
"""Checks the monitoring files against a live Prometheus (run by
scripts/ci-observability.sh, which starts Prometheus scraping a vellumgate
that carries traffic):

- every rule of deploy/prometheus/alerts.yaml is loaded, healthy and has
  been evaluated, and its expression parses and evaluates through the HTTP
  API; the rules that must match the live proxy do (the test certificate
  expires within 14 days) and those that must not do not (it is up);
- every query of deploy/grafana/vellumgate.json, with the template variables
  substituted as Grafana does, parses and returns data (at least one series
  with a finite value), and the template variables' own queries find the job
  and the routes;
- every log line the proxy wrote (VELLUMGATE_LOG_FORMAT=json) is one JSON
  object, read by Python's json module without NaN/Infinity or duplicate
  keys; the banner's lines are the only others.

Usage: check-observability.py PROMETHEUS_URL JOB ROUTES PROXY_LOG
(ROUTES: the route indices, comma-separated). Prints what it ran; exits 1
on any problem.
"""
import json
import math
import pathlib
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
RULES = ROOT / "deploy" / "prometheus" / "alerts.yaml"
DASHBOARD = ROOT / "deploy" / "grafana" / "vellumgate.json"
# What $__rate_interval and $__interval stand for here (1 s scrapes; the
# traffic ran within the last minute).
RATE_INTERVAL = "1m"
RANGE_SECONDS = 60
STEP_SECONDS = 5

problems = []


def problem(text):
    print(f"FAIL: {text}")
    problems.append(text)


def api(base, path, params):
    url = f"{base}{path}?{urllib.parse.urlencode(params, doseq=True)}"
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)
    except urllib.error.HTTPError as e:  # 400 and 422 carry the error as JSON
        try:
            return json.load(e)
        except ValueError:
            return {"status": "error", "error": f"HTTP {e.code}"}


def finite_values(result):
    """Finite sample values of a query result (vector or matrix)."""
    out = []
    for series in result["data"]["result"]:
        points = series.get("values") or ([series["value"]] if "value" in series else [])
        out += [float(v) for _, v in points if math.isfinite(float(v))]
    return out


def check_rules(base):
    expected = len(re.findall(r"^\s+- (?:alert|record):", RULES.read_text(), re.M))
    groups = api(base, "/api/v1/rules", {})["data"]["groups"]
    rules = [r for g in groups for r in g["rules"]]
    if len(rules) != expected:
        problem(f"Prometheus loaded {len(rules)} rules, {RULES.name} has {expected}")
    matched = {}
    for r in rules:
        name = r["name"]
        if r.get("health") != "ok" or r.get("lastError"):
            problem(f"rule {name}: health {r.get('health')} {r.get('lastError', '')}")
        if r.get("lastEvaluation", "").startswith("0001-"):
            problem(f"rule {name}: never evaluated")
        res = api(base, "/api/v1/query", {"query": r["query"]})
        if res.get("status") != "success":
            problem(f"rule {name}: {res.get('errorType')}: {res.get('error')}")
            continue
        matched[name] = res["data"]["result"]
        print(f"ok:   rule {name} ({r['type']}): {len(matched[name])} series now")
    # The test leaf is valid for 7 days: the warning's expression matches its
    # route, the critical one's does not; the proxy is up.
    soon = [s["metric"].get("sni") for s in matched.get("VellumgateCertificateExpiresSoon", [])]
    if soon != ["app.demo.test"]:
        problem(f"VellumgateCertificateExpiresSoon matches {soon}, expected the 7-day app.demo.test leaf")
    for quiet in ("VellumgateCertificateExpiryCritical", "VellumgateDown", "VellumgateSignErrors",
                  "VellumgateHandshakeErrors", "VellumgateCertRefreshFailing", "VellumgateOverloadShedding",
                  "VellumgateUpstreamConnectTimeouts"):
        if matched.get(quiet):
            problem(f"{quiet} matches {matched[quiet]} on a healthy proxy")


def substitute(expr, values):
    expr = expr.replace("$__rate_interval", RATE_INTERVAL).replace("$__interval", RATE_INTERVAL)
    for name, value in values.items():
        expr = expr.replace("${" + name + "}", value).replace("$" + name, value)
    return expr


def panels_of(dashboard):
    for p in dashboard["panels"]:
        yield p
        yield from p.get("panels", [])


def check_dashboard(base, job, routes):
    d = json.loads(DASHBOARD.read_text())
    variables = {v["name"]: v for v in d["templating"]["list"]}
    for name in ("datasource", "job", "route"):
        if name not in variables:
            problem(f"dashboard: no template variable {name}")
    # The variables' queries, as Grafana runs label_values(selector, label).
    want = {"job": {job}, "route": set(routes)}
    for name in ("job", "route"):
        m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", variables[name]["query"]["query"])
        if not m:
            problem(f"dashboard: variable {name}: not a label_values query")
            continue
        selector = substitute(m.group(1), {"job": job})
        res = api(base, f"/api/v1/label/{m.group(2)}/values", {"match[]": selector})
        got = set(res.get("data") or [])
        if res.get("status") != "success" or got != want[name]:
            problem(f"dashboard: variable {name} finds {sorted(got)} {res.get('error', '')}, expected "
                    f"{sorted(want[name])}")
        else:
            print(f"ok:   variable {name}: {sorted(got)}")
    # All routes (the variable's "All" value), and several selected, which
    # Grafana writes as a regular expression alternation.
    selections = [{"job": job, "route": variables["route"]["allValue"]},
                  {"job": job, "route": "(" + "|".join(routes) + ")"}]
    end = time.time()
    queries = 0
    for p in panels_of(d):
        if p["type"] == "row":
            continue
        if p.get("datasource", {}).get("uid") != "${datasource}":
            problem(f"panel {p['title']}: datasource is not ${{datasource}}")
        for t in p["targets"]:
            if t.get("datasource", {}).get("uid") != "${datasource}":
                problem(f"panel {p['title']} {t['refId']}: datasource is not ${{datasource}}")
            for values in selections:
                expr = substitute(t["expr"], values)
                if "$" in expr:
                    problem(f"panel {p['title']}: variable left in {expr}")
                    continue
                res = api(base, "/api/v1/query_range", {"query": expr, "start": end - RANGE_SECONDS,
                                                        "end": end, "step": STEP_SECONDS})
                queries += 1
                if res.get("status") != "success":
                    problem(f"panel {p['title']} {t['refId']}: {res.get('errorType')}: {res.get('error')}")
                    continue
                values_found = finite_values(res)
                if not values_found:
                    problem(f"panel {p['title']} {t['refId']} (route={values['route']}): no data for {expr}")
                elif values is selections[0]:
                    print(f"ok:   panel {p['title']} {t['refId']}: {len(res['data']['result'])} series, "
                          f"last {values_found[-1]:.4g}")
    print(f"ok:   {queries} dashboard queries evaluated")


def check_logs(path):
    def refuse_constant(name):
        raise ValueError(f"{name} is not JSON")

    def no_duplicates(pairs):
        keys = [k for k, _ in pairs]
        if len(keys) != len(set(keys)):
            raise ValueError(f"duplicate keys in {keys}")
        return dict(pairs)

    events = 0
    for n, line in enumerate(pathlib.Path(path).read_bytes().split(b"\n"), 1):
        if not line or line.startswith(b"  "):
            continue  # the banner
        try:
            obj = json.loads(line.decode("utf-8"), parse_constant=refuse_constant, object_pairs_hook=no_duplicates)
        except ValueError as e:
            problem(f"proxy log line {n} is not a JSON object: {e}: {line[:200]!r}")
            continue
        if list(obj)[:4] != ["timestamp", "level", "target", "message"]:
            problem(f"proxy log line {n}: keys {list(obj)}")
        events += 1
    if events == 0:
        problem("proxy log: no JSON lines")
    else:
        print(f"ok:   proxy log: {events} JSON lines")


def main():
    base, job, routes, log = sys.argv[1], sys.argv[2], sys.argv[3].split(","), sys.argv[4]
    check_rules(base)
    check_dashboard(base, job, routes)
    check_logs(log)
    if problems:
        print(f"{len(problems)} problem(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
