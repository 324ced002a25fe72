"""Python's urllib and http.client through the proxy."""

import functools
import json
import os
import sys

import fixtures
import origin
from harness import case, check

HOST = "files.velkor.test"
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python_client.py")


def run_client(ctx, *args, timeout=60):
    env = ctx.env(http_proxy=ctx.proxy, https_proxy=ctx.proxy, SSL_CERT_FILE=ctx.ca)
    r = ctx.run([sys.executable, CLIENT] + list(args), env=env, timeout=timeout)
    return json.loads(r.stdout)


def get_twice(ctx, mode, scheme):
    """Two GETs in one process, the second as soon as the first has ended:
    a body held in memory is recorded before its last byte goes out, so
    the second is a hit."""
    want = fixtures.data(ctx)["1k"]
    url = "%s://%s/f/data/1k.bin?python-%s" % (scheme, HOST, mode)
    d = ctx.mkdir("python-" + mode)
    outs = [os.path.join(d, "out1"), os.path.join(d, "out2")]
    results = run_client(ctx, mode, url, *outs)
    for n, (out, res) in enumerate(zip(outs, results), 1):
        check(res["status"] == 200, "GET %d of %s: status %s" % (n, url, res["status"]))
        ctx.expect_same_file(out, want, "GET %d of %s" % (n, url))
    check(results[0]["x-from-cache"] is None, "the first GET claims to come from the cache")
    check(results[1]["x-from-cache"] == "1", "the repeated GET of %s was not a hit" % url)


def slow_body(ctx, scheme):
    """A body that trickles: the client must get its first piece while the
    origin still holds back the rest (it waits for the client to say that
    the piece arrived), not only when the body ends."""
    d = ctx.mkdir("python-slow")
    ident = "python-" + scheme
    url = "%s://%s/slow/%s" % (scheme, HOST, ident)
    ack = "%s://%s/ack/%s" % (scheme, HOST, ident)
    out = os.path.join(d, "body")
    results = run_client(ctx, "slow", url, ack, out, timeout=origin.SLOW_WAIT + 30)
    check(results[0]["status"] == 200, "status %s" % results[0]["status"])
    with open(out, "rb") as f:
        got = f.read()
    check(got != origin.SLOW_FIRST + origin.SLOW_UNACKED,
          "the first piece reached the client only after the origin had waited %.0f s for it to arrive"
          % origin.SLOW_WAIT)
    check(got == origin.SLOW_FIRST + origin.SLOW_ACKED, "the slow body arrived as %r" % got)


for _scheme in ("http", "https"):
    case("python", "urllib-" + _scheme, ["python3"])(functools.partial(get_twice, mode="urllib", scheme=_scheme))
    case("python", "http.client-" + _scheme, ["python3"])(
        functools.partial(get_twice, mode="httpclient", scheme=_scheme))
    case("python", "slow-body-stream-" + _scheme, ["python3"])(functools.partial(slow_body, scheme=_scheme))
