"""apt through the proxy: apt-get update and apt-get download from a local
repository, with a private configuration, state and cache, so the
machine's own sources and lists are never read or touched."""

import functools
import gzip
import hashlib
import os
import random

from harness import case, check

HOST = "apt.velkor.test"
DEB = "velkor-demo_1.0_all.deb"


def repository(ctx):
    """tree/apt: one package built with dpkg-deb, indexed by
    dpkg-scanpackages, with a Release file over the indexes."""
    def build(ctx):
        pkg = os.path.join(ctx.tmp, "deb-src")
        os.makedirs(os.path.join(pkg, "DEBIAN"))
        os.makedirs(os.path.join(pkg, "usr", "share", "velkor-demo"))
        with open(os.path.join(pkg, "DEBIAN", "control"), "w") as f:
            f.write("Package: velkor-demo\nVersion: 1.0\nArchitecture: all\n"
                    "Maintainer: velkor tests <test@velkor.test>\n"
                    "Description: a package for the client matrix\n")
        with open(os.path.join(pkg, "usr", "share", "velkor-demo", "data.bin"), "wb") as f:
            f.write(random.Random(11).randbytes(200 << 10))
        repo = os.path.join(ctx.tree, "apt")
        os.makedirs(repo)
        ctx.run(["dpkg-deb", "--root-owner-group", "-Zgzip", "--build", pkg, os.path.join(repo, DEB)])
        packages = ctx.run(["dpkg-scanpackages", "--multiversion", ".", "/dev/null"], cwd=repo).stdout
        check(b"Package: velkor-demo" in packages, "dpkg-scanpackages indexed nothing")
        with open(os.path.join(repo, "Packages"), "wb") as f:
            f.write(packages)
        with open(os.path.join(repo, "Packages.gz"), "wb") as f:
            f.write(gzip.compress(packages, mtime=0))
        lines = ["Origin: velkor", "Label: velkor client matrix", "Date: Mon, 01 Jan 2024 00:00:00 UTC",
                 "Architectures: all amd64"]
        for field, algo in (("MD5Sum", hashlib.md5), ("SHA256", hashlib.sha256)):
            lines.append(field + ":")
            for name in ("Packages", "Packages.gz"):
                with open(os.path.join(repo, name), "rb") as f:
                    data = f.read()
                lines.append(" %s %d %s" % (algo(data).hexdigest(), len(data), name))
        with open(os.path.join(repo, "Release"), "w") as f:
            f.write("\n".join(lines) + "\n")
        return repo
    return ctx.fixture("apt", build)


def apt_root(ctx, scheme, n):
    """A private apt: its own configuration file (APT_CONFIG), sources,
    state, cache and an empty dpkg status."""
    root = ctx.mkdir("apt-%s-%d" % (scheme, n))
    for sub in ("apt.conf.d", "sources.list.d", "preferences.d", "state/lists/partial",
                "cache/archives/partial", "log", "download"):
        os.makedirs(os.path.join(root, sub))
    open(os.path.join(root, "status"), "w").close()
    with open(os.path.join(root, "sources.list"), "w") as f:
        f.write("deb [trusted=yes] %s://%s/f/apt ./\n" % (scheme, HOST))
    conf = {
        "Dir::Etc::SourceList": root + "/sources.list",
        "Dir::Etc::SourceParts": root + "/sources.list.d",
        "Dir::Etc::Parts": root + "/apt.conf.d",
        "Dir::Etc::Preferences": root + "/preferences",
        "Dir::Etc::PreferencesParts": root + "/preferences.d",
        "Dir::State": root + "/state",
        "Dir::State::Lists": root + "/state/lists",
        "Dir::State::status": root + "/status",
        "Dir::Cache": root + "/cache",
        "Dir::Log": root + "/log",
        "Debug::NoLocking": "true",
        # Downloads run as root here: the temporary directories are not
        # open to apt's own unprivileged user.
        "APT::Sandbox::User": "root",
        "APT::Architecture": "amd64",
        "Acquire::Languages": "none",
        "Acquire::Retries": "0",
        "Acquire::http::Proxy": ctx.proxy,
        "Acquire::https::Proxy": ctx.proxy,
        "Acquire::https::CAInfo": ctx.ca,
    }
    path = os.path.join(root, "apt.conf")
    with open(path, "w") as f:
        for k, v in conf.items():
            f.write('%s "%s";\n' % (k, v))
    return root, ctx.env(APT_CONFIG=path, DEBIAN_FRONTEND="noninteractive")


def update_and_download(ctx, scheme):
    """apt-get update and apt-get download twice, each time with a fresh
    state and cache: the same package both times, the second run's
    requests for what the repository has answered from the cache."""
    repo = repository(ctx)
    mark = None
    for n in (1, 2):
        root, env = apt_root(ctx, scheme, n)
        if n == 2:
            mark = len(ctx.responses())
        r = ctx.run(["apt-get", "-q", "update"], env=env, timeout=60)
        err = r.stderr.decode(errors="replace") + r.stdout.decode(errors="replace")
        check("W:" not in err and "E:" not in err, "apt-get update %d complained: %s" % (n, err[-800:]))
        ctx.run(["apt-get", "-q", "download", "velkor-demo"], env=env, cwd=os.path.join(root, "download"))
        ctx.expect_same_file(os.path.join(root, "download", DEB), os.path.join(repo, DEB),
                             "the package of run %d" % n)
        if n == 1:
            # apt writes the flat repository's "./" into its URLs.
            ctx.wait_record("%s://%s/f/apt/./%s" % (scheme, HOST, DEB))
    second = [(u, o) for m, u, o in ctx.responses(mark) if "/f/apt/" in u]
    served = [(u, o) for u, o in second if os.path.isfile(os.path.join(repo, u.rsplit("/", 1)[1]))]
    check(any(u.endswith("/" + DEB) for u, o in served), "the second run fetched no package: %s" % second)
    direct = [u for u, o in served if o != "cached"]
    check(not direct, "the second run fetched from the origin: %s" % direct)


for _scheme in ("http", "https"):
    case("apt", "update-download-twice-" + _scheme, ["apt-get", "dpkg-deb", "dpkg-scanpackages"])(
        functools.partial(update_and_download, scheme=_scheme))
