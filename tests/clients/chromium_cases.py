"""Headless Chromium through the proxy: an HTTPS page whose stylesheet,
script and images come from two origins, with the interception CA in the
browser's own NSS database. The page's script reports what it loaded."""

import hashlib
import json
import os
import signal
import struct
import subprocess
import zlib

from harness import case, check, tail

WWW = "https://www.velkor.test"
STATIC = "https://static.velkor.test"
PAGE = WWW + "/f/page/index.html"
COLOR = "rgb(1, 2, 3)"
REPORT_WAIT = 30

INDEX = """<!doctype html>
<html><head><meta charset="utf-8"><title>velkor client matrix</title>
<link rel="stylesheet" href="%(static)s/f/page/style.css">
</head><body>
<div id="probe">styled by a sheet from another origin</div>
<img id="logo" src="/f/page/logo.png" alt="">
<img id="badge" src="%(static)s/f/page/badge.png" alt="">
<script src="%(static)s/f/page/app.js"></script>
</body></html>
"""

STYLE = "#probe { color: %s; }\n" % COLOR

# Runs once the page has loaded: tells what took effect and the SHA-256 of
# every resource, then posts that to its own origin.
APP = """'use strict';
(async () => {
  if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r));
  const hex = (buf) => Array.from(new Uint8Array(buf)).map((b) => b.toString(16).padStart(2, '0')).join('');
  const report = { script: true, color: getComputedStyle(document.getElementById('probe')).color, images: {},
                   digests: {} };
  for (const id of ['logo', 'badge']) {
    const img = document.getElementById(id);
    report.images[id] = img.complete ? [img.naturalWidth, img.naturalHeight] : null;
  }
  for (const url of %(urls)s) {
    try {
      const res = await fetch(url);
      report.digests[url] = hex(await crypto.subtle.digest('SHA-256', await res.arrayBuffer()));
    } catch (e) {
      report.digests[url] = 'error: ' + e;
    }
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
})();
"""

IMAGES = {"logo": (12, 7, (200, 30, 40)), "badge": (5, 9, (10, 120, 250))}


def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def page(ctx):
    """tree/page: the page and its resources; returns URL -> SHA-256."""
    def build(ctx):
        d = os.path.join(ctx.tree, "page")
        os.makedirs(d)
        resources = {PAGE: "index.html", STATIC + "/f/page/style.css": "style.css",
                     STATIC + "/f/page/app.js": "app.js", WWW + "/f/page/logo.png": "logo.png",
                     STATIC + "/f/page/badge.png": "badge.png"}
        contents = {
            "index.html": (INDEX % {"static": STATIC}).encode(),
            "style.css": STYLE.encode(),
            "app.js": (APP % {"urls": json.dumps(list(resources))}).encode(),
            "logo.png": png(*IMAGES["logo"]),
            "badge.png": png(*IMAGES["badge"]),
        }
        for name, data in contents.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        return {url: hashlib.sha256(contents[name]).hexdigest() for url, name in resources.items()}
    return ctx.fixture("page", build)


@case("chromium", "https-page-two-origins", ["chromium", "certutil"])
def https_page(ctx):
    digests = page(ctx)
    d = ctx.mkdir("chromium")
    home = os.path.join(d, "home")
    nssdb = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"))
    env = ctx.env(home=home)
    ctx.run(["certutil", "-d", nssdb, "-N", "--empty-password"], env=env)
    ctx.run(["certutil", "-d", nssdb, "-A", "-t", "C,,", "-n", "velkor test CA", "-i", ctx.ca], env=env)

    # Two visits with fresh profiles: the second browser has nothing of its
    # own, so it asks the proxy for everything again and gets it cached.
    for visit in (1, 2):
        seen = visit_page(ctx, d, env, visit, digests)
        for url in digests:
            key = url.replace(".test/", ".test:443/", 1)
            check(key in seen, "visit %d: %s did not go through the proxy (it saw %s)" % (visit, url, sorted(seen)))
            if visit == 2:
                check(seen[key] == "cached", "visit 2: %s was not answered from the cache" % url)
        if visit == 1:
            for url in digests:
                ctx.wait_record(url)


def visit_page(ctx, d, env, visit, digests):
    """Loads the page in a fresh profile and checks its report; returns the
    URLs the proxy answered meanwhile, with 'direct' or 'cached'."""
    mark = len(ctx.responses())
    ctx.state.report_event.clear()
    reports_before = len(ctx.state.reports)
    log_path = os.path.join(d, "chromium-%d.log" % visit)
    log = open(log_path, "wb")
    argv = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-dev-shm-usage", "--user-data-dir=" + os.path.join(d, "profile-%d" % visit),
            # The browser's own calls home (clock, updates, models, safe
            # browsing) would go through the proxy to hosts that do not
            # exist here; the page is what is under test.
            "--disable-features=NetworkTimeServiceQuerying,OptimizationGuideModelDownloading,"
            "OptimizationHintsFetching,OptimizationTargetPrediction,OptimizationHints,MediaRouter,Translate,"
            "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
            "--disable-client-side-phishing-detection", "--disable-default-apps", "--disable-domain-reliability",
            "--disable-extensions", "--no-pings", "--safebrowsing-disable-auto-update", "--metrics-recording-only",
            "--no-default-browser-check", "--disable-breakpad",
            "--proxy-server=" + ctx.proxy, PAGE]
    # A session of its own, so the browser's helper processes end with it.
    browser = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               start_new_session=True)
    try:
        reported = ctx.state.report_event.wait(REPORT_WAIT)
    finally:
        stop(browser)
        log.close()
    with open(log_path, "rb") as f:
        browser_log = f.read()
    check(reported and len(ctx.state.reports) > reports_before,
          "visit %d: the page reported nothing within %d s; the browser said: %s%s"
          % (visit, REPORT_WAIT, tail(browser_log), ctx.daemon_errors()))
    report = json.loads(ctx.state.reports[-1])
    check(report.get("script") is True, "the script did not run: %s" % report)
    check(report["color"] == COLOR, "the stylesheet did not apply: colour %s" % report["color"])
    for name, (w, h, _) in IMAGES.items():
        check(report["images"].get(name) == [w, h],
              "image %s: loaded as %s, want %dx%d" % (name, report["images"].get(name), w, h))
    for url, want in digests.items():
        check(report["digests"].get(url) == want,
              "%s: the page saw %s, want SHA-256 %s" % (url, report["digests"].get(url), want))
    # Everything must have gone through the proxy (the browser could reach
    # the origins' names itself here), from both origins, in tunnels.
    return {u: o for m, u, o in ctx.responses(mark) if m == "GET"}


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
