"""Node.js's http and https clients through the proxy."""

import functools
import json
import os

import fixtures
from harness import case, check, PROXY_PORT

HOST = "files.velkor.test"
CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_client.js")


def run_plan(ctx, name, steps):
    d = ctx.mkdir("node-" + name)
    for i, s in enumerate(steps):
        if s.pop("keep", False):
            s["out"] = os.path.join(d, "body%d" % i)
    plan = os.path.join(d, "plan.json")
    with open(plan, "w") as f:
        json.dump(steps, f)
    r = ctx.run(["node", CLIENT, str(PROXY_PORT), ctx.ca, plan], timeout=90)
    results = json.loads(r.stdout)
    for i, res in enumerate(results):
        check("error" not in res, "step %d failed: %s%s" % (i + 1, res.get("error"), ctx.daemon_errors()))
    return results


def get(ctx, scheme):
    """GET, then the same GET again on the same agent: the bytes both
    times, the second a hit."""
    want = fixtures.data(ctx)["1k"]
    url = "%s://%s/f/data/1k.bin?node-get" % (scheme, HOST)
    steps = [{"method": "GET", "url": url, "keep": True} for _ in range(2)]
    results = run_plan(ctx, "get", steps)
    for i, (s, res) in enumerate(zip(steps, results)):
        check(res["status"] == 200, "GET %d: status %d" % (i + 1, res["status"]))
        ctx.expect_same_file(s["out"], want, "GET %d of %s" % (i + 1, url))
    check("x-from-cache" not in results[0]["headers"], "the first GET claims to come from the cache")
    check(results[1]["headers"].get("x-from-cache") == "1", "the repeated GET of %s was not a hit" % url)


def head(ctx, scheme):
    """HEAD tells the length of what a GET would bring, also from the
    cache."""
    want = fixtures.data(ctx)["3m"]
    url = "%s://%s/f/data/3m.bin?node-head" % (scheme, HOST)
    steps = [{"method": "HEAD", "url": url}, {"method": "HEAD", "url": url},
             {"method": "GET", "url": url, "keep": True}]
    results = run_plan(ctx, "head", steps)
    for i in (0, 1):
        res = results[i]
        check(res["status"] == 200 and res["length"] == 0, "HEAD %d: status %d, %d body bytes"
              % (i + 1, res["status"], res["length"]))
        check(res["headers"].get("content-length") == str(os.path.getsize(want)),
              "HEAD %d of %s: Content-Length %r, want %d"
              % (i + 1, url, res["headers"].get("content-length"), os.path.getsize(want)))
    check(results[1]["headers"].get("x-from-cache") == "1", "the repeated HEAD was not a hit")
    ctx.expect_same_file(steps[2]["out"], want, "the GET after the HEADs")


def keep_alive(ctx, scheme):
    """Several requests on one keep-alive agent (at most one socket): each
    gets its whole answer. Plain requests share one proxy connection; the
    answers inside a tunnel say Connection: close, so the agent opens a
    tunnel per request instead of failing on a closed one."""
    data = fixtures.data(ctx)
    files = ["1k", "3m", "1k", "3m", "1k"]
    steps = [{"method": "GET", "url": "%s://%s/f/data/%s.bin?node-keepalive-%d" % (scheme, HOST, f, i),
              "keep": True} for i, f in enumerate(files)]
    results = run_plan(ctx, "keepalive", steps)
    for i, (f, s, res) in enumerate(zip(files, steps, results)):
        check(res["status"] == 200, "request %d: status %d" % (i + 1, res["status"]))
        ctx.expect_same_file(s["out"], data[f], "request %d" % (i + 1))
    if scheme == "http":
        check(all(r["reused"] for r in results[1:]),
              "plain requests did not share the proxy connection: reused %s" % [r["reused"] for r in results])
    else:
        for i, res in enumerate(results[:-1]):
            closes = res["headers"].get("connection", "").lower() == "close"
            check(closes or results[i + 1]["tunnel"] == res["tunnel"],
                  "answer %d neither closed its tunnel nor kept it for the next request" % (i + 1))
        check(all(r["tunnel"] for r in results), "requests went outside the agent's tunnels")


def not_modified(ctx, scheme):
    """Node asks again with the ETag it got. For an answer the cache keeps,
    the cache answers (a 304 or the stored body); for one it may not keep,
    the origin's 304 comes through without a body, and the agent's next
    request on the same connection still reads a whole answer."""
    data = fixtures.data(ctx)
    stored = "%s://%s/f/data/1k.bin?node-inm" % (scheme, HOST)
    passed = "%s://%s/ns/data/1k.bin?node-inm" % (scheme, HOST)
    steps = [{"method": "GET", "url": stored, "keep": True},
             {"method": "GET", "url": stored, "etagFrom": 0, "keep": True},
             {"method": "GET", "url": passed, "keep": True},
             {"method": "GET", "url": passed, "etagFrom": 2, "keep": True},
             {"method": "GET", "url": passed, "keep": True}]
    results = run_plan(ctx, "inm", steps)
    check(results[0]["headers"].get("etag"), "the answer has no ETag")
    ctx.expect_same_file(steps[0]["out"], data["1k"], "the first GET")
    if results[1]["status"] == 200:
        ctx.expect_same_file(steps[1]["out"], data["1k"], "the conditional GET answered from the cache")
    else:
        check(results[1]["status"] == 304 and results[1]["length"] == 0,
              "the conditional GET of a cached answer: status %d, %d bytes" % (results[1]["status"],
                                                                             results[1]["length"]))
    check(results[1]["headers"].get("x-from-cache") == "1", "the conditional GET was not answered by the cache")
    check(results[3]["status"] == 304 and results[3]["length"] == 0,
          "the client's own If-None-Match: status %d, %d bytes, want 304 without a body"
          % (results[3]["status"], results[3]["length"]))
    check(results[3]["headers"].get("etag") == results[2]["headers"].get("etag"), "the 304 lost the ETag")
    check(results[4]["status"] == 200, "the GET after the 304: status %d" % results[4]["status"])
    ctx.expect_same_file(steps[4]["out"], data["1k"], "the GET after the 304")
    if scheme == "http":
        check(results[4]["reused"], "the connection was not kept after the 304")


for _scheme in ("http", "https"):
    case("node", "get-" + _scheme, ["node"])(functools.partial(get, scheme=_scheme))
    case("node", "head-" + _scheme, ["node"])(functools.partial(head, scheme=_scheme))
    case("node", "keep-alive-" + _scheme, ["node"])(functools.partial(keep_alive, scheme=_scheme))
    case("node", "if-none-match-304-" + _scheme, ["node"])(functools.partial(not_modified, scheme=_scheme))
