"""curl through the proxy: plain and intercepted HTTPS."""

import functools
import json
import os

import fixtures
from harness import case, check, url_key

HOST = "files.velkor.test"


def base(scheme):
    return "%s://%s" % (scheme, HOST)


def curl(ctx, *args, expect=0, timeout=60):
    argv = ["curl", "-sS", "--proxy", ctx.proxy, "--cacert", ctx.ca] + list(args)
    return ctx.run(argv, expect=expect, timeout=timeout)


def last_headers(path):
    """The status and headers of the last answer in a -D dump (a CONNECT
    reply comes before the tunnelled answer)."""
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    blocks = [b for b in text.replace("\r\n", "\n").split("\n\n") if b.strip()]
    check(blocks, "curl dumped no header")
    lines = blocks[-1].split("\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return status, headers


def expect_hit(ctx, headers, url, method="GET"):
    check(headers.get("x-from-cache") == "1",
          "the repeated %s %s was not answered from the cache (X-From-Cache %r; daemon log: %s)"
          % (method, url, headers.get("x-from-cache"), ctx.log_lines(method, url_key(url))))


def expect_miss(ctx, headers, url):
    check("x-from-cache" not in headers, "the first GET %s claims to come from the cache" % url)


def get_twice(ctx, scheme, size):
    """GET, then the same GET again: the bytes both times, the second a hit."""
    want = fixtures.data(ctx)[size]
    url = "%s/f/data/%s.bin?curl-get" % (base(scheme), size)
    d = ctx.mkdir("curl-get")
    for n in (1, 2):
        out, hdr = os.path.join(d, "out%d" % n), os.path.join(d, "h%d" % n)
        curl(ctx, "-o", out, "-D", hdr, url, timeout=90)
        ctx.expect_same_file(out, want, "download %d of %s" % (n, url))
        status, headers = last_headers(hdr)
        check(status == 200, "download %d of %s: status %d" % (n, url, status))
        (expect_miss if n == 1 else expect_hit)(ctx, headers, url)
        ctx.wait_record(url)


for _scheme in ("http", "https"):
    for _size in ("1k", "50m"):
        case("curl", "get-%s-%s" % (_size, _scheme), ["curl"])(
            functools.partial(get_twice, scheme=_scheme, size=_size))


def head_then_get(ctx, scheme):
    """curl -I tells the length before the GET; the repeated HEAD is a hit
    and still tells it."""
    want = fixtures.data(ctx)["3m"]
    url = "%s/f/data/3m.bin?curl-head" % base(scheme)
    d = ctx.mkdir("curl-head")
    for n in (1, 2):
        hdr = os.path.join(d, "head%d" % n)
        r = curl(ctx, "-I", "-D", hdr, url)
        status, headers = last_headers(hdr)
        check(status == 200, "HEAD %d of %s: status %d" % (n, url, status))
        check(headers.get("content-length") == str(os.path.getsize(want)),
              "HEAD %d of %s: Content-Length %r, want %d" % (n, url, headers.get("content-length"),
                                                             os.path.getsize(want)))
        if n == 2:
            expect_hit(ctx, headers, url, "HEAD")
        check(r.stdout.count(b"HTTP/") >= 1, "curl -I printed no status line")
    out = os.path.join(d, "body")
    curl(ctx, "-o", out, url)
    ctx.expect_same_file(out, want, "the GET after the HEAD")


def conditional(ctx, scheme):
    """curl -z: once the file is here, asking only for a newer one gets no
    body (a 304, or the cached answer whose date curl sees is not newer),
    and the answer comes from the cache."""
    want = fixtures.data(ctx)["1k"]
    d = ctx.mkdir("curl-z")
    url = "%s/f/data/1k.bin?curl-z" % base(scheme)
    local = os.path.join(d, "local")
    curl(ctx, "-R", "-o", local, url)
    ctx.expect_same_file(local, want, "the first download")
    out, hdr = os.path.join(d, "again"), os.path.join(d, "h-again")
    curl(ctx, "-z", local, "-o", out, "-D", hdr, url)
    status, headers = last_headers(hdr)
    check(status in (200, 304), "the conditional GET got status %d" % status)
    wrote = os.path.getsize(out) if os.path.exists(out) else 0
    check(wrote == 0, "curl -z wrote %d bytes of a file that is not newer" % wrote)
    expect_hit(ctx, headers, url)

    # Asked of a URL the cache has not seen, the question goes to the origin
    # and its 304 comes back. That 304 answers this client's validators
    # only: the next plain GET still gets the whole file.
    fresh = "%s/f/data/1k.bin?curl-z-never-cached" % base(scheme)
    out, hdr = os.path.join(d, "fresh"), os.path.join(d, "h-fresh")
    curl(ctx, "-z", local, "-o", out, "-D", hdr, fresh)
    status, headers = last_headers(hdr)
    check(status == 304, "a conditional GET of a URL not in the cache: status %d, want 304" % status)
    wrote = os.path.getsize(out) if os.path.exists(out) else 0
    check(wrote == 0, "a 304 came with %d bytes of body" % wrote)
    sent = [r[3] for r in ctx.state.requests_for("/f/data/1k.bin?curl-z-never-cached")]
    check(sent and "If-Modified-Since" in sent[0], "the client's If-Modified-Since did not reach the origin")
    out = os.path.join(d, "after-304")
    curl(ctx, "-o", out, fresh)
    ctx.expect_same_file(out, want, "a plain GET after a 304")


def resume(ctx, scheme):
    """A download cut by the origin is reported as cut (not as success), and
    curl -C - fetches the rest with a Range request."""
    want = fixtures.data(ctx)["3m"]
    url = "%s/cut/data/3m.bin?curl-resume" % base(scheme)
    d = ctx.mkdir("curl-resume")
    out = os.path.join(d, "out")
    r = curl(ctx, "-o", out, url, expect=None)
    check(r.returncode != 0, "curl reported success for a download the origin cut halfway")
    have = os.path.getsize(out) if os.path.exists(out) else 0
    with open(want, "rb") as f:
        whole = f.read()
    with open(out, "rb") as f:
        check(f.read() == whole[:have], "the cut download is not the start of the file")
    check(have < len(whole), "the cut download has every byte")
    curl(ctx, "-C", "-", "-o", out, url)
    ctx.expect_same_file(out, want, "the resumed download")
    ranges = [r[3].get("Range") for r in ctx.state.requests_for("/cut/data/3m.bin?curl-resume")]
    check("bytes=%d-" % have in ranges, "the origin saw no Range from byte %d (saw %s)" % (have, ranges))


def http10(ctx, scheme):
    """An HTTP/1.0 client gets whole bodies, of known and of unknown length,
    and its repeats are hits."""
    data = fixtures.data(ctx)
    d = ctx.mkdir("curl-http10")
    for path, want in (("/f/data/1k.bin?curl-http10", data["1k"]),
                       ("/chunked/data/3m.bin?curl-http10", data["3m"])):
        url = base(scheme) + path
        for n in (1, 2):
            out, hdr = os.path.join(d, "out%d" % n), os.path.join(d, "h%d" % n)
            curl(ctx, "--http1.0", "-o", out, "-D", hdr, url)
            ctx.expect_same_file(out, want, "HTTP/1.0 download %d of %s" % (n, url))
            status, headers = last_headers(hdr)
            (expect_miss if n == 1 else expect_hit)(ctx, headers, url)
            ctx.wait_record(url)
            if scheme == "http":
                check("chunked" not in headers.get("transfer-encoding", ""),
                      "an HTTP/1.0 client got a chunked answer")


def upload(ctx, scheme):
    """POST and PUT bodies reach the origin unchanged, and its answer comes
    back."""
    body = fixtures.upload_file(ctx)
    with open(body, "rb") as f:
        want = f.read()
    for method, args in (("PUT", ["-T", body]),
                         ("POST", ["--data-binary", "@" + body, "-H", "Content-Type: application/octet-stream"])):
        name = "curl-%s-%s" % (method.lower(), scheme)
        r = curl(ctx, *args, "%s/upload/%s" % (base(scheme), name))
        answer = json.loads(r.stdout)
        check(answer["method"] == method and answer["length"] == len(want),
              "%s: the origin answered %s" % (method, answer))
        got = ctx.state.uploads.get(name, [])
        check(len(got) == 1 and got[0] == (method, want),
              "%s: the origin received %s" % (method, [(m, len(b)) for m, b in got]))


for _scheme in ("http", "https"):
    case("curl", "head-then-get-" + _scheme, ["curl"])(functools.partial(head_then_get, scheme=_scheme))
    case("curl", "conditional-z-" + _scheme, ["curl"])(functools.partial(conditional, scheme=_scheme))
    case("curl", "resume-C-" + _scheme, ["curl"])(functools.partial(resume, scheme=_scheme))
    case("curl", "http1.0-" + _scheme, ["curl"])(functools.partial(http10, scheme=_scheme))
    case("curl", "upload-post-put-" + _scheme, ["curl"])(functools.partial(upload, scheme=_scheme))
