#!/usr/bin/env python3
"""The daemon's metrics listener, end to end: the built daemon in a private
network and mount namespace, a scripted origin, and curl as the client. A
known sequence of requests (a miss, a hit, a revalidation, an answer that
may not be recorded, a stale answer on an upstream error, two requests in
intercepted tunnels, an upstream that refuses the connection) must move
every figure by exactly what it did, and the scrape must pass `promtool
check metrics`. Start-up: no listener without the setting, a clear refusal
of a malformed address or one in use.

Usage: metrics_test.py --daemon PATH --ca-tool PATH
Exit status 0 on success, 1 on a failure, 77 when no namespace can be made.
"""

import argparse
import http.server
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))

import harness  # noqa: E402
from harness import CaseFailure, check  # noqa: E402

METRICS_PORT = 9090
HOST = "files.velkor.test"
PLAIN_PORT, TLS_PORT = 8081, 8443
SIZES = {"fresh": 1000, "rv": 2000, "ns": 3000, "stale": 4000, "tls": 5000}
ETAG = '"v1"'


class Origin(http.server.BaseHTTPRequestHandler):
    """/fresh: max-age=600. /rv: no-cache with an ETag, 304 to a matching
    If-None-Match. /ns: no-store. /stale: max-age=0 with stale-if-error
    the first time, a 500 afterwards. /tls: max-age=600."""
    protocol_version = "HTTP/1.1"
    stale_asked = 0
    lock = threading.Lock()

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        name = self.path.strip("/").split("?")[0]
        policy = {"fresh": "max-age=600", "rv": "no-cache", "ns": "no-store",
                  "stale": "max-age=0, stale-if-error=600", "tls": "max-age=600"}.get(name)
        if policy is None:
            return self.answer(404, b"", "no-store")
        if name == "stale":
            with Origin.lock:
                Origin.stale_asked += 1
                failing = Origin.stale_asked > 1
            if failing:
                return self.answer(500, b"origin failure\n", "no-store")
        if name == "rv" and self.headers.get("If-None-Match") == ETAG:
            return self.answer(304, None, policy)
        self.answer(200, bytes([65 + len(name)]) * SIZES[name], policy)

    def answer(self, status, body, cache):
        self.send_response(status)
        self.send_header("Cache-Control", cache)
        self.send_header("ETag", ETAG)
        if body is not None:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)


def serve(server):
    t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    t.start()
    return server


def scrape(path="/metrics"):
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
                "http://127.0.0.1:%d%s" % (METRICS_PORT, path), timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, ""


def samples(text):
    """{'name{labels}': value} of every sample line."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def curl(ctx_env, url, ca=None):
    argv = ["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-x", harness.PROXY, url]
    if ca:
        argv[1:1] = ["--cacert", ca]
    r = subprocess.run(argv, env=ctx_env, capture_output=True, timeout=60)
    out = r.stdout.rsplit(b"\n", 1)
    return r.returncode, (int(out[1]) if len(out) == 2 and out[1].isdigit() else 0), out[0]


def start_daemon(binary, env, log):
    """Starts the daemon and returns (proc, exit status or None if it runs)."""
    with open(log, "wb") as f:
        proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f)
    deadline = time.monotonic() + 20
    while not harness.port_open(harness.PROXY_PORT):
        if proc.poll() is not None:
            return proc, proc.returncode
        check(time.monotonic() < deadline, "the daemon does not listen on 8080")
        time.sleep(0.02)  # polling a port: there is nothing to wait on
    return proc, None


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def check_startup(binary, env, tmp):
    """Without the setting (or with it empty, as the CA's variables) no
    second listener; a bad setting stops the start."""
    for unset in [env, dict(env, VELKOR_METRICS_ADDR="")]:
        proc, status = start_daemon(binary, unset, os.path.join(tmp, "plain.log"))
        check(status is None, "the daemon without metrics did not start: " + read(os.path.join(tmp, "plain.log")))
        try:
            check(not harness.port_open(METRICS_PORT),
                  "something listens on %d without VELKOR_METRICS_ADDR" % METRICS_PORT)
        finally:
            stop(proc)

    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 9191))
    blocker.listen(1)
    try:
        for value, says in [("127.0.0.1", "no port"), ("localhost:9090", "not an IPv4 address"),
                            ("127.0.0.1:99999", "port"), ("[::1]", "port"),
                            ("127.0.0.1:9191", "address already in use")]:
            log = os.path.join(tmp, "bad.log")
            proc, status = start_daemon(binary, dict(env, VELKOR_METRICS_ADDR=value), log)
            if status is None:
                stop(proc)
            check(status == 1, "VELKOR_METRICS_ADDR=%r: the daemon exited with %r, not 1" % (value, status))
            text = read(log)
            check("VELKOR_METRICS_ADDR" in text and says in text,
                  "VELKOR_METRICS_ADDR=%r: the message does not name the setting and say %r: %s" % (value, says, text))
    finally:
        blocker.close()


def wait_for(fn, what, limit=10.0):
    deadline = time.monotonic() + limit
    while True:
        value = fn()
        if value:
            return value
        check(time.monotonic() < deadline, what)
        time.sleep(0.05)  # polling a figure: there is nothing to wait on


def check_sequence(binary, env, tmp, velkor_ca):
    log = os.path.join(tmp, "daemon.log")
    proc, status = start_daemon(binary, dict(env, VELKOR_METRICS_ADDR="127.0.0.1:%d" % METRICS_PORT), log)
    check(status is None, "the daemon with metrics did not start: " + read(log))
    try:
        wait_for(lambda: harness.port_open(METRICS_PORT), "nothing listens on %d" % METRICS_PORT)
        code, before_text = scrape()
        check(code == 200, "GET /metrics: %d" % code)
        before = samples(before_text)

        client_env = harness.clean_environ()
        client_env["HOME"] = os.path.join(tmp, "client-home")
        plain = "http://%s:%d/" % (HOST, PLAIN_PORT)
        # (url, status wanted, body size wanted or None); the comment is the verdict
        steps = [
            (plain + "fresh", 200, SIZES["fresh"]),  # miss
            (plain + "fresh", 200, SIZES["fresh"]),  # hit, read from the disk
            (plain + "fresh", 200, SIZES["fresh"]),  # hit, from the read cache the last read filled
            (plain + "rv", 200, SIZES["rv"]),  # miss
            (plain + "rv", 200, SIZES["rv"]),  # revalidated: the origin answers 304
            (plain + "ns", 200, SIZES["ns"]),  # not cacheable
            (plain + "stale", 200, SIZES["stale"]),  # miss; the origin fails from now on
            (plain + "stale", 200, SIZES["stale"]),  # stale on error
            ("https://%s:%d/tls" % (HOST, TLS_PORT), 200, SIZES["tls"]),  # miss, in a tunnel
            ("https://%s:%d/tls" % (HOST, TLS_PORT), 200, SIZES["tls"]),  # hit, in a tunnel
            ("http://127.0.0.1:9/refused", 404, None),  # no upstream at all
        ]
        for url, want_status, want_size in steps:
            rc, got_status, body = curl(client_env, url, velkor_ca if url.startswith("https") else None)
            check(rc == 0 and got_status == want_status,
                  "GET %s: curl %d, status %d, not %d" % (url, rc, got_status, want_status))
            if want_size is not None:
                check(len(body) == want_size, "GET %s: %d bytes, not %d" % (url, len(body), want_size))

        # Connections and tunnels close once their clients have gone; the
        # gauges follow as the daemon notices.
        def settled():
            code, text = scrape()
            s = samples(text)
            return s if s.get("velkor_open_connections") == 0 and s.get("velkor_open_tunnels") == 0 else None
        after = wait_for(settled, "open connections or tunnels never went back to 0: " + scrape()[1])

        code, text = scrape()
        promtool = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True)
        check(promtool.returncode == 0, "promtool check metrics: %s%s" % (promtool.stdout.decode(),
                                                                          promtool.stderr.decode()))

        def delta(series):
            check(series in after, "no sample %s in the scrape:\n%s" % (series, text))
            return after[series] - before.get(series, 0)

        want = {
            'velkor_requests_total{kind="plain"}': 9,
            'velkor_requests_total{kind="tunnelled"}': 2,
            'velkor_answers_total{verdict="hit"}': 3,
            'velkor_answers_total{verdict="miss"}': 4,
            'velkor_answers_total{verdict="revalidated"}': 1,
            'velkor_answers_total{verdict="stale_on_error"}': 1,
            'velkor_answers_total{verdict="not_cacheable"}': 1,
            'velkor_client_bytes_total{source="cache"}': 2 * SIZES["fresh"] + SIZES["rv"] + SIZES["stale"] + SIZES["tls"],
            'velkor_client_bytes_total{source="upstream"}': sum(SIZES.values()),
            'velkor_upstream_failures_total{kind="connect"}': 1,
            'velkor_upstream_failures_total{kind="timeout"}': 0,
            'velkor_upstream_failures_total{kind="tls"}': 0,
            'velkor_upstream_failures_total{kind="other"}': 0,
            'velkor_certificates_minted_total': 1,
        }
        wrong = ["%s moved by %g, not %g" % (k, delta(k), v) for k, v in want.items() if delta(k) != v]
        check(not wrong, "; ".join(wrong) + "\n" + text)

        # The store: the four recorded answers, and at least their bodies.
        check(after.get("velkor_store_records") == 4, "velkor_store_records is %r, not 4" % after.get("velkor_store_records"))
        recorded = SIZES["fresh"] + SIZES["rv"] + SIZES["stale"] + SIZES["tls"]
        check(after.get("velkor_store_bytes", 0) > recorded,
              "velkor_store_bytes is %r, less than the bodies recorded (%d)" % (after.get("velkor_store_bytes"), recorded))
        check(delta("velkor_read_cache_hits_total") >= 1, "no read-cache hit counted for the third GET of /fresh")
        check(after.get("velkor_key_pool_ready", -1) >= 0, "the key pool's level is missing or negative")

        # Other paths get a 404, and the listener still serves after them.
        for path in ["/", "/metrics/x", "/metricsx", "/favicon.ico"]:
            code, _ = scrape(path)
            check(code == 404, "GET %s on the metrics listener: %d, not 404" % (path, code))
        code, _ = scrape()
        check(code == 200, "GET /metrics after the 404s: %d" % code)
        check(proc.poll() is None, "the daemon died: " + read(log))
    finally:
        stop(proc)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--ca-tool", required=True)
    args = p.parse_args()
    if harness.enter_namespaces([sys.executable, os.path.abspath(__file__)] + sys.argv[1:]) is None:
        msg = "no private network and mount namespace can be made (needs root and unshare)"
        print(("FAIL: " if harness.in_ci() else "SKIP: ") + msg, flush=True)
        return 1 if harness.in_ci() else 77
    if shutil.which("promtool") is None or shutil.which("curl") is None:
        print(("FAIL" if harness.in_ci() else "SKIP") + ": promtool and curl are needed", flush=True)
        return 1 if harness.in_ci() else 77

    tmp = harness.make_temp_root()
    servers = []
    try:
        harness.setup_namespace(tmp)
        origin_ca, leaf, leaf_key = harness.make_origin_certificates(tmp)
        ca_env = {"VELKOR_CA_CERT_FILE": os.path.join(tmp, "velkor-ca", "ca.pem"),
                  "VELKOR_CA_KEY_FILE": os.path.join(tmp, "velkor-ca", "ca-key.pem"),
                  "HOME": os.path.join(tmp, "ca-home"), "PATH": os.environ.get("PATH", "")}
        harness.run_quiet([args.ca_tool], env=ca_env)

        servers.append(serve(http.server.ThreadingHTTPServer(("127.0.0.1", PLAIN_PORT), Origin)))
        tls = http.server.ThreadingHTTPServer(("127.0.0.1", TLS_PORT), Origin)
        sctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        sctx.load_cert_chain(leaf, leaf_key)
        tls.socket = sctx.wrap_socket(tls.socket, server_side=True)
        servers.append(serve(tls))

        env = harness.clean_environ()
        env.update(ca_env, HOME=os.path.join(tmp, "daemon-home"), SSL_CERT_FILE=origin_ca)
        env.pop("VELKOR_METRICS_ADDR", None)
        os.makedirs(env["HOME"])
        check_startup(args.daemon, env, tmp)
        check_sequence(args.daemon, env, tmp, ca_env["VELKOR_CA_CERT_FILE"])
    except CaseFailure as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    finally:
        for s in servers:
            s.shutdown()
            s.server_close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("metrics: OK", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
