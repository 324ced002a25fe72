"""GNU Wget through the proxy: plain and intercepted HTTPS."""

import functools
import os

import fixtures
from origin import LAST_MODIFIED_EPOCH
from harness import case, check

HOST = "files.velkor.test"


def wget(ctx, cwd, *args, expect=0):
    argv = ["wget", "--no-config", "-S", "--tries=1", "--no-hsts",
            "-e", "use_proxy=yes", "-e", "http_proxy=" + ctx.proxy, "-e", "https_proxy=" + ctx.proxy,
            "--ca-certificate=" + ctx.ca] + list(args)
    return ctx.run(argv, cwd=cwd, expect=expect, timeout=60)


def answers(stderr):
    """The header blocks wget -S printed, one list of lines per answer."""
    blocks = []
    for line in stderr.decode("latin-1").splitlines():
        if line.startswith("  HTTP/"):
            blocks.append([line.strip()])
        elif line.startswith("  ") and blocks:
            blocks[-1].append(line.strip())
    return blocks


def from_cache(block):
    return any(l.lower().replace(" ", "") == "x-from-cache:1" for l in block)


def only_file(d):
    names = [n for n in os.listdir(d) if not n.startswith(".")]
    check(len(names) == 1, "wget left %s in its directory" % names)
    return os.path.join(d, names[0])


def download(ctx, scheme):
    """A file twice, whole both times, the second from the cache."""
    want = fixtures.data(ctx)["3m"]
    url = "%s://%s/f/data/3m.bin?wget-get" % (scheme, HOST)
    d = ctx.mkdir("wget-get")
    for n in (1, 2):
        out = os.path.join(d, "out%d" % n)
        r = wget(ctx, d, "-O", out, url)
        ctx.expect_same_file(out, want, "download %d of %s" % (n, url))
        blocks = answers(r.stderr)
        check(blocks and blocks[-1][0].split()[1] == "200", "download %d: answers %s" % (n, blocks))
        check(from_cache(blocks[-1]) == (n == 2),
              "download %d of %s: X-From-Cache %s" % (n, url, "missing" if n == 2 else "on a first GET"))
        ctx.wait_record(url)


def timestamping(ctx, scheme):
    """wget -N fetches the file, then on later runs asks whether it changed:
    by a conditional GET, and (with --no-if-modified-since) by a HEAD whose
    length and date it compares with its own file."""
    want = fixtures.data(ctx)["3m"]
    url = "%s://%s/f/data/3m.bin?wget-N" % (scheme, HOST)
    d = ctx.mkdir("wget-N")
    wget(ctx, d, "-N", url)
    local = only_file(d)
    ctx.expect_same_file(local, want, "the first wget -N")
    check(os.path.getmtime(local) == LAST_MODIFIED_EPOCH, "wget -N did not date the file by Last-Modified")
    ctx.wait_record(url)

    # The cache answers a conditional GET from its fresh record without
    # judging the client's date, so wget may fetch the same bytes again
    # (from the cache); either way it must end with the same file.
    r = wget(ctx, d, "-N", url)
    blocks = answers(r.stderr)
    check(blocks and (blocks[-1][0].split()[1] == "304" or from_cache(blocks[-1])),
          "the second wget -N was answered neither 304 nor from the cache: %s" % blocks)
    ctx.expect_same_file(only_file(d), want, "the file after the second wget -N")
    check(os.path.getmtime(local) == LAST_MODIFIED_EPOCH, "the second wget -N changed the file's date")

    r = wget(ctx, d, "-N", "--no-if-modified-since", url)
    err = r.stderr.decode("latin-1")
    blocks = answers(r.stderr)
    check(blocks, "the third wget -N printed no answer")
    lengths = [l.split(":", 1)[1].strip() for l in blocks[0] if l.lower().startswith("content-length:")]
    check(lengths == [str(os.path.getsize(want))],
          "the HEAD answer wget -N compared its file with had Content-Length %s, want %d"
          % (lengths, os.path.getsize(want)))
    check("not retrieving" in err, "wget -N fetched a file that is not newer: %s" % err[-600:])
    ctx.expect_same_file(only_file(d), want, "the file after the HEAD of wget -N")


def resume(ctx, scheme):
    """A download the origin cut is reported as failed; wget -c fetches the
    rest with a Range request."""
    want = fixtures.data(ctx)["3m"]
    url = "%s://%s/cut/data/3m.bin?wget-c" % (scheme, HOST)
    d = ctx.mkdir("wget-c")
    r = wget(ctx, d, url, expect=None)
    check(r.returncode != 0, "wget reported success for a download the origin cut halfway")
    local = only_file(d)
    have = os.path.getsize(local)
    with open(want, "rb") as f:
        whole = f.read()
    with open(local, "rb") as f:
        check(have < len(whole) and f.read() == whole[:have], "the cut download is not a start of the file")
    wget(ctx, d, "-c", url)
    ctx.expect_same_file(only_file(d), want, "the resumed download")
    ranges = [q[3].get("Range") for q in ctx.state.requests_for("/cut/data/3m.bin?wget-c")]
    check("bytes=%d-" % have in ranges, "the origin saw no Range from byte %d (saw %s)" % (have, ranges))


for _scheme in ("http", "https"):
    case("wget", "download-" + _scheme, ["wget"])(functools.partial(download, scheme=_scheme))
    case("wget", "timestamping-N-" + _scheme, ["wget"])(functools.partial(timestamping, scheme=_scheme))
    case("wget", "resume-c-" + _scheme, ["wget"])(functools.partial(resume, scheme=_scheme))
