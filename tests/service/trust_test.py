#!/usr/bin/env python3
"""Trust in one step, end to end, in a private network and mount namespace:

- `eval "$(velkor-ca env)"`, then curl, Python and Node.js each fetch an
  HTTPS URL through the daemon, which intercepts it, trusting velkor's CA
  through the variable their own runtime reads, with no option of the
  test's; curl and Python also still verify, directly, an origin signed by
  another root of the system bundle (here the file SSL_CERT_FILE names when
  velkor-ca env runs). The CA lives in a directory whose name has a space
  and a quote, as the exports must survive.
- `velkor-ca install` as root, with the system store's directories
  replaced by copies inside the mount namespace (so the machine's store is
  never changed): the CA lands in the store, and curl with no CA setting at
  all then accepts the daemon's certificates.

Usage: trust_test.py --daemon PATH --ca-tool PATH
Exit status 0 on success, 1 on a failure, 77 when no namespace can be made.
"""

import argparse
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "clients"))

import harness  # noqa: E402
from harness import CaseFailure, check  # noqa: E402

INTERCEPTED = "files.velkor.test"  # reached through the daemon
DIRECT = "www.velkor.test"         # reached directly, signed by another root
INTERCEPTED_PORT, DIRECT_PORT = 8443, 9443
BODY = b"trusted through velkor\n" * 40

NODE_CLIENT = r"""
// GET over a CONNECT tunnel through the proxy that HTTPS_PROXY names, with
// Node's own trust store (its roots plus NODE_EXTRA_CA_CERTS): no ca option.
const http = require('http'), https = require('https'), tls = require('tls');
const target = new URL(process.argv[2]);
const proxy = new URL(process.env.HTTPS_PROXY);
const fail = (code, e) => { console.error(e.message || e); process.exit(code); };
const agent = new https.Agent();
agent.createConnection = (options, done) => {
  const hostport = `${options.host}:${options.port}`;
  const req = http.request({host: proxy.hostname, port: proxy.port, method: 'CONNECT', path: hostport});
  req.on('connect', (res, socket) => {
    if (res.statusCode !== 200) return done(new Error(`CONNECT ${res.statusCode}`));
    const s = tls.connect({socket, servername: options.host});
    s.once('secureConnect', () => done(null, s));
    s.once('error', done);
  });
  req.on('error', done);
  req.end();
};
https.get(target, {agent}, (res) => {
  const chunks = [];
  res.on('data', (d) => chunks.push(d));
  res.on('end', () => {
    if (res.statusCode !== 200) fail(2, `status ${res.statusCode}`);
    process.stdout.write(Buffer.concat(chunks));
    agent.destroy();
  });
}).on('error', (e) => fail(3, e));
"""

PY_CLIENT = r"""
import sys, urllib.request
url, direct = sys.argv[1], sys.argv[2] == "direct"
# urllib reads https_proxy itself; the direct origin is asked without it.
opener = urllib.request.build_opener(urllib.request.ProxyHandler({})) if direct else urllib.request.build_opener()
with opener.open(url, timeout=30) as r:
    sys.stdout.buffer.write(r.read())
"""


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Cache-Control", "max-age=600")
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)


def tls_origin(port, leaf, key):
    s = http.server.ThreadingHTTPServer(("127.0.0.1", port), Origin)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(leaf, key)
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
    threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
    return s


def run(argv, env, what, input=None):
    r = subprocess.run(argv, env=env, capture_output=True, timeout=60, input=input)
    check(r.returncode == 0, "%s exited with %d: %s" % (what, r.returncode, harness.tail(r.stderr)))
    return r.stdout


def shell(script, env, what, *args):
    """Runs `script` in bash after eval "$(velkor-ca env)"."""
    return run(["bash", "-c", 'set -e; eval "$(\"$VELKOR_CA_TOOL\" env)"; ' + script, "bash"] + list(args), env, what)


def check_env(tool, env, tmp):
    shell_env = dict(env, VELKOR_CA_TOOL=tool)
    out = run([tool, "env"], env, "velkor-ca env").decode()
    for name in ["SSL_CERT_FILE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "PIP_CERT", "NODE_EXTRA_CA_CERTS",
                 "GIT_SSL_CAINFO", "CARGO_HTTP_CAINFO", "HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"]:
        check("export %s=" % name in out, "velkor-ca env sets no %s:\n%s" % (name, out))

    intercepted = "https://%s:%d/file" % (INTERCEPTED, INTERCEPTED_PORT)
    direct = "https://%s:%d/file" % (DIRECT, DIRECT_PORT)
    got = shell('curl -sS --fail "$1"', shell_env, "curl through velkor", intercepted)
    check(got == BODY, "curl through velkor got %d bytes, not the origin's %d" % (len(got), len(BODY)))
    got = shell('curl -sS --fail --noproxy "*" "$1"', shell_env, "curl to the other root's origin", direct)
    check(got == BODY, "curl to the origin of another root got %d bytes" % len(got))

    py = os.path.join(tmp, "client.py")
    with open(py, "w") as f:
        f.write(PY_CLIENT)
    got = shell('python3 "$1" "$2" proxy', shell_env, "Python through velkor", py, intercepted)
    check(got == BODY, "Python through velkor got %d bytes" % len(got))
    got = shell('python3 "$1" "$2" direct', shell_env, "Python to the other root's origin", py, direct)
    check(got == BODY, "Python to the origin of another root got %d bytes" % len(got))

    if shutil.which("node") is None:
        check(not harness.in_ci(), "node is not installed")
        print("SKIP: node is not installed", flush=True)
    else:
        js = os.path.join(tmp, "client.js")
        with open(js, "w") as f:
            f.write(NODE_CLIENT)
        got = shell('node "$1" "$2"', shell_env, "Node.js through velkor", js, intercepted)
        check(got == BODY, "Node.js through velkor got %d bytes" % len(got))

    # Without the exports, the same fetch fails: the trust came from them.
    r = subprocess.run(["curl", "-sS", "--fail", "-x", harness.PROXY, intercepted], env=env, capture_output=True,
                       timeout=60)
    check(r.returncode != 0, "curl trusted velkor's certificate without the exports")


def check_install(tool, env, tmp, ca_file):
    # The store's directories, replaced by copies for this namespace only;
    # the hooks of other packages (Java's keystore) are left out.
    for d in ["/usr/local/share/ca-certificates", "/etc/ssl/certs", "/etc/ca-certificates/update.d"]:
        copy = os.path.join(tmp, "store", d.strip("/").replace("/", "_"))
        if os.path.isdir(d) and not d.endswith("update.d"):
            shutil.copytree(d, copy, symlinks=True)
        else:
            os.makedirs(copy, exist_ok=True)
            os.makedirs(d, exist_ok=True)
        subprocess.run(["mount", "--bind", copy, d], check=True)
    check(os.path.exists("/usr/sbin/update-ca-certificates") or shutil.which("update-ca-certificates"),
          "update-ca-certificates is not installed")

    out = run([tool, "install"], dict(env, PATH="/usr/sbin:/usr/bin:/sbin:/bin"), "velkor-ca install")
    check(b"trusts" in out, "velkor-ca install said: %r" % out)
    with open(ca_file) as f:
        ca_pem = f.read()
    with open("/usr/local/share/ca-certificates/velkor.crt") as f:
        check(f.read() == ca_pem, "velkor.crt is not the CA's certificate")
    with open("/etc/ssl/certs/ca-certificates.crt") as f:
        body = "".join(l for l in ca_pem.splitlines(True) if not l.startswith("-----"))
        check(body in f.read(), "the system bundle does not hold the CA after update-ca-certificates")
    # curl with the system store and nothing else now accepts the daemon.
    got = run(["curl", "-sS", "--fail", "-x", harness.PROXY,
               "https://%s:%d/file" % (INTERCEPTED, INTERCEPTED_PORT)], env, "curl with the system store")
    check(got == BODY, "curl with the system store got %d bytes" % len(got))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--ca-tool", required=True)
    args = p.parse_args()
    tool = os.path.abspath(args.ca_tool)
    if harness.enter_namespaces([sys.executable, os.path.abspath(__file__)] + sys.argv[1:]) is None:
        msg = "no private network and mount namespace can be made (needs root and unshare)"
        print(("FAIL: " if harness.in_ci() else "SKIP: ") + msg, flush=True)
        return 1 if harness.in_ci() else 77
    if shutil.which("curl") is None:
        print(("FAIL" if harness.in_ci() else "SKIP") + ": curl is needed", flush=True)
        return 1 if harness.in_ci() else 77

    tmp = harness.make_temp_root()
    servers, daemon = [], None
    try:
        harness.setup_namespace(tmp)
        origin_ca, leaf, key = harness.make_origin_certificates(tmp)
        other = os.path.join(tmp, "other")
        os.makedirs(other)
        other_ca, other_leaf, other_key = harness.make_origin_certificates(other)
        servers.append(tls_origin(INTERCEPTED_PORT, leaf, key))
        servers.append(tls_origin(DIRECT_PORT, other_leaf, other_key))

        ca_dir = os.path.join(tmp, "velkor's CA dir")
        ca_env = {"VELKOR_CA_CERT_FILE": os.path.join(ca_dir, "ca.pem"),
                  "VELKOR_CA_KEY_FILE": os.path.join(ca_dir, "ca-key.pem")}
        base = harness.clean_environ()
        base.pop("VELKOR_METRICS_ADDR", None)
        harness.run_quiet([tool], env=dict(base, HOME=os.path.join(tmp, "ca-home"), **ca_env))

        daemon_home = os.path.join(tmp, "daemon-home")
        os.makedirs(daemon_home)
        daemon = harness.Daemon(args.daemon, dict(base, HOME=daemon_home, SSL_CERT_FILE=origin_ca, **ca_env),
                                os.path.join(tmp, "daemon.log"))

        # The "system" roots: the machine's bundle and the other authority.
        system = os.path.join(tmp, "system-roots.pem")
        with open(system, "wb") as out:
            if os.path.exists("/etc/ssl/certs/ca-certificates.crt"):
                with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
                    out.write(f.read())
            with open(other_ca, "rb") as f:
                out.write(f.read())
        user_home = os.path.join(tmp, "user-home")
        os.makedirs(user_home)
        env = dict(base, HOME=user_home, SSL_CERT_FILE=system, LANG="C", LC_ALL="C", **ca_env)
        check_env(tool, env, tmp)
        check_install(tool, dict(base, HOME=user_home, **ca_env), tmp, ca_env["VELKOR_CA_CERT_FILE"])
        check(daemon.alive(), "the daemon died: " + harness.tail(daemon.text(), 2000))
    except CaseFailure as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    finally:
        if daemon is not None:
            daemon.stop()
        for s in servers:
            s.shutdown()
            s.server_close()
        shutil.rmtree(tmp, ignore_errors=True)
    print("trust: OK", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
