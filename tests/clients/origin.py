"""Origin servers for the client matrix: one plain and one TLS listener on
loopback, serving every test host name from one tree.

Paths decide the caching policy an answer asks for, so that one tree serves
every case:
  /f/<path>    static file, Cache-Control: max-age=600 (repeats are hits)
  /rv/<path>   static file, Cache-Control: no-cache (revalidated each time)
  /ns/<path>   static file, Cache-Control: no-store (never recorded)
  /chunked/<path> static file sent chunked, without a length, max-age=600
  /cut/<path>  static file whose answer to a request without Range stops
               halfway through the body and closes: a download cut short
  /slow/<id>   a chunked body of unknown length that sends its first piece
               and then waits until /ack/<id> arrives (or a time limit
               passes) before it sends the rest; the rest says which
  /ack/<id>    acknowledges the first piece of /slow/<id>
  /upload/<n>  POST or PUT: answers the length and SHA-256 of what came
  /git/<path>  git http-backend (smart HTTP) over the repositories in git/
  /report      POST: a browser page's report of what it loaded
Every static file has an ETag, a Last-Modified date, answers If-None-Match
and If-Modified-Since with 304 and a single byte range with 206. A directory
serves its index.json (an npm packument) or index.html.
"""

import email.utils
import hashlib
import http.server
import json
import mimetypes
import os
import socket
import ssl
import subprocess
import threading

# Every file the origins serve claims this modification time.
LAST_MODIFIED = "Mon, 01 Jan 2024 00:00:00 GMT"
LAST_MODIFIED_EPOCH = email.utils.parsedate_to_datetime(LAST_MODIFIED).timestamp()

SLOW_FIRST = b"first piece of a slow body\n"
SLOW_ACKED = b"the rest came after the client had read the first piece\n"
SLOW_UNACKED = b"the rest came after a wait: the first piece never reached the client\n"
SLOW_WAIT = 5.0

POLICIES = {"f": "max-age=600", "rv": "no-cache", "ns": "no-store", "cut": "max-age=600",
            "chunked": "max-age=600"}


class OriginState:
    """What the origins saw, shared by both listeners and the cases."""

    def __init__(self, root):
        self.root = root
        self.lock = threading.Lock()
        self.acks = {}      # slow-body id -> threading.Event
        self.uploads = {}   # upload name -> list of (method, bytes)
        self.reports = []   # bodies POSTed to /report
        self.report_event = threading.Event()
        self.requests = []  # (method, host, path, selected request headers)

    def ack_event(self, ident):
        with self.lock:
            return self.acks.setdefault(ident, threading.Event())

    def requests_for(self, path_prefix):
        with self.lock:
            return [r for r in self.requests if r[2].startswith(path_prefix)]


def _etag(path):
    # Stable across runs: the size and a digest of the file's name.
    digest = hashlib.sha1(path.encode()).hexdigest()[:12]
    return '"%x-%s"' % (os.path.getsize(path), digest)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velkor-test-origin"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet: the cases report what matters
        pass

    @property
    def state(self):
        return self.server.state

    def _record(self):
        keep = {k: v for k, v in self.headers.items()
                if k.lower() in ("range", "if-none-match", "if-modified-since", "cache-control",
                                 "content-length", "transfer-encoding", "user-agent")}
        with self.state.lock:
            self.state.requests.append((self.command, self.headers.get("Host", ""), self.path, keep))

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _send(self, status, body=b"", headers=(), cache="no-store"):
        self.send_response(status)
        self.send_header("Cache-Control", cache)
        self.send_header("Access-Control-Allow-Origin", "*")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    # Methods -------------------------------------------------------------

    def do_GET(self):
        self._record()
        path = self.path.split("?", 1)[0]
        head, _, rest = path.lstrip("/").partition("/")
        if head in POLICIES:
            return self._static(head, rest)
        if head == "slow":
            return self._slow(rest)
        if head == "ack":
            self.state.ack_event(rest).set()
            return self._send(200, b"ok\n")
        if head == "git":
            return self._git()
        return self._send(404, b"no such resource\n")

    do_HEAD = do_GET

    def do_POST(self):
        self._record()
        path = self.path.split("?", 1)[0]
        if path.startswith("/upload/"):
            return self._upload(path[len("/upload/"):])
        if path.startswith("/git/"):
            return self._git()
        if path == "/report":
            body = self._read_body()
            with self.state.lock:
                self.state.reports.append(body)
            self.state.report_event.set()
            return self._send(204)
        self._read_body()
        return self._send(404, b"no such resource\n")

    def do_PUT(self):
        self._record()
        path = self.path.split("?", 1)[0]
        if path.startswith("/upload/"):
            return self._upload(path[len("/upload/"):])
        self._read_body()
        return self._send(404, b"no such resource\n")

    def do_OPTIONS(self):
        self._record()
        self._send(204, headers=[("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT"),
                                 ("Access-Control-Allow-Headers", "*")])

    # Resources -----------------------------------------------------------

    def _upload(self, name):
        body = self._read_body()
        with self.state.lock:
            self.state.uploads.setdefault(name, []).append((self.command, body))
        answer = json.dumps({"method": self.command, "length": len(body),
                             "sha256": hashlib.sha256(body).hexdigest()}).encode() + b"\n"
        self._send(200, answer, [("Content-Type", "application/json")])

    def _static(self, policy, rel):
        full = os.path.realpath(os.path.join(self.state.root, rel))
        if not full.startswith(os.path.realpath(self.state.root) + os.sep):
            return self._send(404, b"outside the tree\n")
        if os.path.isdir(full):
            for index in ("index.json", "index.html"):
                if os.path.isfile(os.path.join(full, index)):
                    full = os.path.join(full, index)
                    break
        if not os.path.isfile(full):
            return self._send(404, b"no such file\n")
        size = os.path.getsize(full)
        etag = _etag(full)
        ctype = mimetypes.guess_type(full)[0] or ("application/json" if full.endswith(".json")
                                                  else "application/octet-stream")
        common = [("ETag", etag), ("Last-Modified", LAST_MODIFIED), ("Accept-Ranges", "bytes")]
        cache = POLICIES[policy]

        inm = self.headers.get("If-None-Match")
        ims = self.headers.get("If-Modified-Since")
        not_modified = False
        if inm is not None:
            not_modified = inm.strip() == "*" or etag in [t.strip() for t in inm.split(",")]
        elif ims is not None:
            try:
                not_modified = email.utils.parsedate_to_datetime(ims).timestamp() >= LAST_MODIFIED_EPOCH
            except (TypeError, ValueError):
                pass
        if not_modified:
            self.send_response(304)
            self.send_header("Cache-Control", cache)
            for k, v in common:
                self.send_header(k, v)
            self.end_headers()
            return

        start, end, status = 0, size - 1, 200
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes=") and "," not in rng:
            first, _, last = rng[len("bytes="):].partition("-")
            try:
                if first:
                    start = int(first)
                    end = min(int(last), size - 1) if last else size - 1
                else:
                    start = max(size - int(last), 0)
                status = 206
            except ValueError:
                start, end, status = 0, size - 1, 200
            if status == 206 and start >= size:
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % size)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
        length = end - start + 1
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Cache-Control", cache)
        self.send_header("Access-Control-Allow-Origin", "*")
        for k, v in common:
            self.send_header(k, v)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        chunked = policy == "chunked" and status == 200
        self.send_header(*(("Transfer-Encoding", "chunked") if chunked else ("Content-Length", str(length))))
        self.end_headers()
        if self.command == "HEAD":
            return
        if chunked:
            with open(full, "rb") as f:
                for piece in iter(lambda: f.read(256 << 10), b""):
                    self._chunk(piece)
            self.wfile.write(b"0\r\n\r\n")
            return
        if policy == "cut" and status == 200:
            length //= 2  # the connection drops halfway through the body
            self.close_connection = True
        with open(full, "rb") as f:
            f.seek(start)
            left = length
            while left > 0:
                piece = f.read(min(left, 1 << 20))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)
        if policy == "cut" and status == 200:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))

    def _slow(self, ident):
        event = self.state.ack_event(ident)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        if self.command == "HEAD":
            return
        self._chunk(SLOW_FIRST)
        self.wfile.flush()
        acked = event.wait(SLOW_WAIT)
        self._chunk(SLOW_ACKED if acked else SLOW_UNACKED)
        self.wfile.write(b"0\r\n\r\n")

    def _git(self):
        """Runs git http-backend as a CGI program for this request."""
        path, _, query = self.path.partition("?")
        body = self._read_body() if self.command == "POST" else b""
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": os.path.join(self.state.root, "git"),
            "GIT_HTTP_EXPORT_ALL": "1",
            "GIT_CONFIG_NOSYSTEM": "1",
            "HOME": self.state.root,
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path[len("/git"):],
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": self.client_address[0],
            "SERVER_PROTOCOL": "HTTP/1.1",
            "GATEWAY_INTERFACE": "CGI/1.1",
        }
        for k, v in self.headers.items():
            env["HTTP_" + k.upper().replace("-", "_")] = v
        out = subprocess.run(["git", "http-backend"], input=body, env=env,
                             capture_output=True, timeout=60).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name.strip(), value.strip()))
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, state, tls_context=None):
        self.state = state
        self.tls_context = tls_context
        super().__init__(addr, Handler)

    def get_request(self):
        conn, addr = super().get_request()
        if self.tls_context is not None:
            # The handshake runs on the handler's thread (finish_request),
            # so one slow client never holds up the accept loop.
            conn = self.tls_context.wrap_socket(conn, server_side=True, do_handshake_on_connect=False)
        return conn, addr

    def finish_request(self, request, client_address):
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request.do_handshake()
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is no fault of the origin


class Origins:
    """The plain and the TLS listener, each on its own thread."""

    def __init__(self, state, cert_file, key_file, plain_port, tls_port, host="127.0.0.1"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert_file, key_file)
        self.plain = _Server((host, plain_port), state)
        self.tls = _Server((host, tls_port), state, ctx)
        self.threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
                        for s in (self.plain, self.tls)]
        for t in self.threads:
            t.start()

    def close(self):
        for s in (self.plain, self.tls):
            s.shutdown()
            s.server_close()
