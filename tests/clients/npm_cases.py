"""npm install through the proxy from a local registry over HTTPS: a
packument and a tarball served by the test origin, trusted with cafile."""

import base64
import hashlib
import io
import json
import os
import random
import tarfile

from harness import case, check

REGISTRY = "https://registry.velkor.test/f/npm/"
NAME, VERSION = "velkor-demo", "1.0.0"


def registry(ctx):
    """tree/npm/<name>/index.json (the packument) and the tarball under
    tree/npm/<name>/-/. Returns the package's files by name."""
    def build(ctx):
        files = {
            "package.json": json.dumps({"name": NAME, "version": VERSION, "main": "index.js",
                                        "license": "MIT"}, indent=2).encode(),
            "index.js": b"module.exports = " + json.dumps(random.Random(5).randbytes(24).hex()).encode() + b";\n",
            "data.bin": random.Random(6).randbytes(100 << 10),
        }
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz", format=tarfile.USTAR_FORMAT) as tar:
            for name, data in files.items():
                info = tarfile.TarInfo("package/" + name)
                info.size, info.mode, info.mtime = len(data), 0o644, 1704067200
                tar.addfile(info, io.BytesIO(data))
        tgz = buf.getvalue()
        base = os.path.join(ctx.tree, "npm", NAME)
        os.makedirs(os.path.join(base, "-"))
        with open(os.path.join(base, "-", "%s-%s.tgz" % (NAME, VERSION)), "wb") as f:
            f.write(tgz)
        manifest = json.loads(files["package.json"])
        manifest["dist"] = {
            "tarball": "%s%s/-/%s-%s.tgz" % (REGISTRY, NAME, NAME, VERSION),
            "shasum": hashlib.sha1(tgz).hexdigest(),
            "integrity": "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode(),
        }
        packument = {"name": NAME, "dist-tags": {"latest": VERSION}, "versions": {VERSION: manifest},
                     "modified": "2024-01-01T00:00:00.000Z"}
        with open(os.path.join(base, "index.json"), "w") as f:
            json.dump(packument, f)
        return files
    return ctx.fixture("npm", build)


@case("npm", "install-https-twice", ["npm", "node"])
def install_twice(ctx):
    """npm install in two fresh projects with fresh npm caches: the package's
    files both times, the second install's requests answered from the
    cache."""
    files = registry(ctx)
    mark = None
    for n in (1, 2):
        d = ctx.mkdir("npm-%d" % n)
        project, cache = os.path.join(d, "project"), os.path.join(d, "npm-cache")
        os.makedirs(project)
        with open(os.path.join(project, "package.json"), "w") as f:
            json.dump({"name": "app", "version": "1.0.0", "private": True}, f)
        npmrc = os.path.join(d, "npmrc")
        with open(npmrc, "w") as f:
            f.write("registry=%s\nproxy=%s\nhttps-proxy=%s\ncafile=%s\nstrict-ssl=true\n"
                    % (REGISTRY, ctx.proxy, ctx.proxy, ctx.ca))
        if n == 2:
            mark = len(ctx.responses())
        empty = os.path.join(d, "global-npmrc")
        open(empty, "w").close()
        ctx.run(["npm", "install", NAME, "--userconfig", npmrc, "--globalconfig", empty, "--cache", cache,
                 "--no-audit", "--no-fund", "--no-update-notifier", "--loglevel", "warn"],
                env=ctx.env(home=os.path.join(d, "home")), cwd=project, timeout=90)
        installed = os.path.join(project, "node_modules", NAME)
        for name, data in files.items():
            with open(os.path.join(installed, name), "rb") as f:
                check(f.read() == data, "install %d: %s differs from the package's" % (n, name))
        if n == 1:
            ctx.wait_record("%s%s/-/%s-%s.tgz" % (REGISTRY, NAME, NAME, VERSION))
    second = [(u, o) for m, u, o in ctx.responses(mark) if "/f/npm/" in u]
    check(any(u.endswith(".tgz") for u, o in second), "the second install fetched no tarball: %s" % second)
    direct = [u for u, o in second if o != "cached"]
    check(not direct, "the second install fetched from the origin: %s" % direct)
