"""What every case of the client matrix stands on: the private namespaces, the
interception CA, the origins, the daemon, and the checks the cases share."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.parse

PROXY_PORT = 8080
PROXY = "http://127.0.0.1:%d" % PROXY_PORT
# Names the origins answer for; inside the mount namespace they all map to
# loopback. Two of them give a page two origins.
HOSTS = ["files.velkor.test", "www.velkor.test", "static.velkor.test",
         "git.velkor.test", "apt.velkor.test", "registry.velkor.test"]
# Variables that point programs at other trust stores; each case names the
# CA it trusts itself.
CA_VARS = ["SSL_CERT_FILE", "SSL_CERT_DIR", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "CURL_CA_BUNDLE",
           "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE", "NIX_SSL_CERT_FILE", "NPM_CONFIG_CAFILE",
           "npm_config_cafile"]
NS_MARK = "VELKOR_CLIENTS_NS"
PROXY_VARS = ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
              "all_proxy", "ALL_PROXY", "REQUEST_METHOD"]


class CaseFailure(Exception):
    pass


class CaseSkipped(Exception):
    pass


def check(cond, message):
    if not cond:
        raise CaseFailure(message)


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def in_ci():
    return os.environ.get("CI", "").lower() == "true"


# Namespaces -----------------------------------------------------------------

def enter_namespaces(argv):
    """Re-runs this program in a new network and mount namespace, unless it
    already runs in one. Returns only inside the namespaces, or None when
    they cannot be made (then the caller skips or, in CI, fails)."""
    if os.environ.get(NS_MARK) == "1":
        return True
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        return None
    probe = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    env = dict(os.environ, **{NS_MARK: "1"})
    # A mount namespace made by unshare has private propagation, so the
    # hosts file mounted inside it is seen by this process tree alone.
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--propagation", "private", "--"] + argv, env)


def setup_namespace(tmp):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(tmp, "hosts")
    with open(hosts, "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
        f.write("127.0.0.1 %s\n" % " ".join(HOSTS))
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    for name in HOSTS:
        check(socket.gethostbyname(name) == "127.0.0.1", "%s does not resolve to loopback" % name)


# Certificates -----------------------------------------------------------------

def make_origin_certificates(tmp):
    """An origin CA of the test's own (the daemon trusts it through
    SSL_CERT_FILE) and a leaf for every test host."""
    d = os.path.join(tmp, "origin-tls")
    os.makedirs(d)
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    leaf, leaf_key, csr = os.path.join(d, "leaf.pem"), os.path.join(d, "leaf.key"), os.path.join(d, "leaf.csr")
    ext = os.path.join(d, "leaf.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run_quiet(["openssl", "req", "-x509"] + ec + ["-keyout", ca_key, "-out", ca, "-days", "7",
              "-subj", "/CN=velkor client matrix origin CA",
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run_quiet(["openssl", "req"] + ec + ["-keyout", leaf_key, "-out", csr, "-subj", "/CN=" + HOSTS[0]])
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
                % ",".join("DNS:" + h for h in HOSTS))
    run_quiet(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
               "-out", leaf, "-days", "7", "-extfile", ext])
    return ca, leaf, leaf_key


def run_quiet(argv, **kw):
    r = subprocess.run(argv, capture_output=True, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s" % (argv[0], (r.stderr or b"").decode(errors="replace")[-2000:]))
    return r


# The daemon -----------------------------------------------------------------

def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Daemon:
    def __init__(self, binary, env, log_path):
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([binary], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 20
        while not port_open(PROXY_PORT):
            if self.proc.poll() is not None:
                raise RuntimeError("the daemon exited with %s: %s" % (self.proc.returncode, self.text()))
            if time.monotonic() > deadline:
                raise RuntimeError("the daemon does not listen on %d: %s" % (PROXY_PORT, self.text()))
            time.sleep(0.02)  # polling a port: there is nothing to wait on

    def text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


# The context handed to every case -------------------------------------------

class Context:
    def __init__(self, tmp, velkor_ca, origin_ca, state, daemon, daemon_home):
        self.tmp = tmp
        self.daemon_home = daemon_home
        self.ca = velkor_ca          # what clients trust
        self.origin_ca = origin_ca   # what the daemon trusts
        self.state = state
        self.daemon = daemon
        self.tree = state.root
        self.proxy = PROXY
        self._fixtures = {}
        self._dirs = 0

    def wait_record(self, url, method="GET", limit=20.0):
        """Waits until the daemon has stored its record for url. A body held
        in memory is recorded before its last byte goes to the client, but a
        large one (spilled to a file) only after it: a client that asks
        again at once may come before the record. Records are files named
        by the MD5 of the cache key, made whole by a rename."""
        key = url_key(url) if method == "GET" else "%s %s" % (method, url_key(url))
        path = os.path.join(self.daemon_home, "tmp", "cache", hashlib.md5(key.encode()).hexdigest())
        deadline = time.monotonic() + limit
        while not os.path.exists(path):
            check(time.monotonic() < deadline, "the daemon stored no record for %s within %.0f s" % (key, limit))
            time.sleep(0.01)  # polling a directory: there is nothing to wait on

    def fixture(self, name, build):
        if name not in self._fixtures:
            self._fixtures[name] = build(self)
        return self._fixtures[name]

    def mkdir(self, hint):
        self._dirs += 1
        d = os.path.join(self.tmp, "work", "%02d-%s" % (self._dirs, re.sub(r"[^A-Za-z0-9.-]", "_", hint)))
        os.makedirs(d)
        return d

    def env(self, home=None, **extra):
        """A clean environment for a client: no proxy of the machine's, a
        private HOME, the C locale."""
        env = clean_environ()
        env["HOME"] = home or os.path.join(self.tmp, "client-home")
        os.makedirs(env["HOME"], exist_ok=True)
        env["LANG"] = env["LC_ALL"] = "C"
        env.update(extra)
        return env

    def run(self, argv, env=None, cwd=None, timeout=60, expect=0, input=None):
        """Runs a client; a status other than `expect` (None: any) fails the case."""
        try:
            r = subprocess.run(argv, env=env or self.env(), cwd=cwd, input=input, capture_output=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise CaseFailure("%s did not finish within %ss; its error output ends: %s"
                              % (argv[0], timeout, tail(e.stderr)))
        if expect is not None and r.returncode != expect:
            raise CaseFailure("%s exited with %d, not %d; its error output ends: %s%s"
                              % (" ".join(argv[:2]), r.returncode, expect, tail(r.stderr),
                                 self.daemon_errors()))
        return r

    def daemon_errors(self):
        errs = [l for l in self.daemon.text().splitlines() if " ERR: " in l]
        return ("\n  the daemon logged: " + "\n  ".join(errs[-5:])) if errs else ""

    def log_lines(self, method, url):
        """The daemon's response lines for method and url: 'direct' or 'cached'."""
        pattern = re.compile(r"Responce: %s %s \d+ (direct|cached)$" % (re.escape(method), re.escape(url)))
        out = []
        for line in self.daemon.text().splitlines():
            m = pattern.search(line)
            if m:
                out.append(m.group(1))
        return out

    def responses(self, since=0):
        """The daemon's response lines from the since-th on, as (method, url,
        'direct' or 'cached'); len() of it is the mark for a later call."""
        pattern = re.compile(r"Responce: (\S+) (\S+) \d+ (direct|cached)$")
        out = [m.groups() for m in map(pattern.search, self.daemon.text().splitlines()) if m]
        return out[since:]

    def expect_same_file(self, got_path, want_path, what=None):
        check(os.path.isfile(got_path), "%s was not written" % (what or got_path))
        got, want = os.path.getsize(got_path), os.path.getsize(want_path)
        check(got == want and sha256_file(got_path) == sha256_file(want_path),
              "%s differs from the origin's file (%d bytes, want %d)" % (what or got_path, got, want))



def clean_environ():
    return {k: v for k, v in os.environ.items()
            if k not in PROXY_VARS and k not in CA_VARS and k != NS_MARK and not k.lower().startswith("npm_config_")}


def tail(data, n=600):
    if data is None:
        return ""
    text = data.decode(errors="replace") if isinstance(data, bytes) else data
    text = text.strip()
    return ("..." + text[-n:]) if len(text) > n else text


def url_key(url):
    """The URL as the daemon writes it in its log: https URLs read inside a
    tunnel carry the port."""
    u = urllib.parse.urlsplit(url)
    if u.scheme == "https" and u.port is None:
        u = u._replace(netloc=u.hostname + ":443")
    return urllib.parse.urlunsplit(u)


def make_temp_root():
    return tempfile.mkdtemp(prefix="velkor-clients-")


# The case table -------------------------------------------------------------

CASES = []  # (client, name, programs it needs, function of a Context)


def case(client, name, programs=()):
    def register(fn):
        CASES.append((client, name, tuple(programs), fn))
        return fn
    return register
