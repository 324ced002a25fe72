"""git clone through the proxy: smart HTTP (git http-backend) and a dumb
HTTP tree, plain and intercepted HTTPS."""

import functools
import os
import random

from harness import case, check

HOST = "git.velkor.test"


def git_env(ctx, home):
    return ctx.env(home=home, GIT_CONFIG_NOSYSTEM="1", GIT_TERMINAL_PROMPT="0",
                   GIT_AUTHOR_NAME="velkor test", GIT_AUTHOR_EMAIL="test@velkor.test",
                   GIT_COMMITTER_NAME="velkor test", GIT_COMMITTER_EMAIL="test@velkor.test",
                   GIT_AUTHOR_DATE="2024-01-01T00:00:00Z", GIT_COMMITTER_DATE="2024-01-01T00:00:00Z")


def repository(ctx):
    """A repository of two commits (text and a binary file), bare under
    tree/git/repo.git with the files a dumb client reads."""
    def build(ctx):
        home = os.path.join(ctx.tmp, "git-home")
        env = git_env(ctx, home)
        src = os.path.join(ctx.tmp, "git-src")
        os.makedirs(src)
        ctx.run(["git", "init", "-q", "-b", "main", src], env=env)
        with open(os.path.join(src, "README"), "w") as f:
            f.write("velkor client matrix repository\n")
        ctx.run(["git", "-C", src, "add", "README"], env=env)
        ctx.run(["git", "-C", src, "commit", "-q", "-m", "first"], env=env)
        with open(os.path.join(src, "data.bin"), "wb") as f:
            f.write(random.Random(7).randbytes(300 << 10))
        ctx.run(["git", "-C", src, "add", "data.bin"], env=env)
        ctx.run(["git", "-C", src, "commit", "-q", "-m", "second"], env=env)
        bare = os.path.join(ctx.tree, "git", "repo.git")
        os.makedirs(os.path.dirname(bare), exist_ok=True)
        ctx.run(["git", "clone", "-q", "--bare", "--no-local", src, bare], env=env)
        ctx.run(["git", "-C", bare, "update-server-info"], env=env)
        head = ctx.run(["git", "-C", src, "rev-parse", "HEAD"], env=env).stdout.decode().strip()
        return src, head, env
    return ctx.fixture("git", build)


def clone(ctx, url, dest):
    src, head, env = repository(ctx)
    ctx.run(["git", "-c", "http.proxy=" + ctx.proxy, "-c", "http.sslCAInfo=" + ctx.ca,
             "clone", "-q", url, dest], env=env, timeout=90)
    got = ctx.run(["git", "-C", dest, "rev-parse", "HEAD"], env=env).stdout.decode().strip()
    check(got == head, "the clone of %s is at %s, want %s" % (url, got, head))
    for name in ("README", "data.bin"):
        ctx.expect_same_file(os.path.join(dest, name), os.path.join(src, name), "%s of the clone" % name)
    ctx.run(["git", "-C", dest, "fsck", "--strict", "--no-progress"], env=env)


def smart(ctx, scheme):
    """Smart HTTP: the ref advertisement by GET, the pack by POST."""
    url = "%s://%s/git/repo.git" % (scheme, HOST)
    d = ctx.mkdir("git-smart")
    mark = len(ctx.responses())
    clone(ctx, url, os.path.join(d, "clone"))
    methods = {m for m, u, _ in ctx.responses(mark) if "/git/repo.git/" in u}
    check(methods == {"GET", "POST"}, "the smart clone went through the proxy as %s" % sorted(methods))


def dumb(ctx, scheme):
    """A dumb HTTP tree, cloned twice: the second clone comes from the
    cache."""
    url = "%s://%s/f/git/repo.git" % (scheme, HOST)
    d = ctx.mkdir("git-dumb")
    clone(ctx, url, os.path.join(d, "first"))
    mark = len(ctx.responses())
    clone(ctx, url, os.path.join(d, "second"))
    second = [(m, u, o) for m, u, o in ctx.responses(mark) if "/f/git/repo.git/" in u]
    check(second, "the second clone sent nothing through the proxy")
    # Files the tree lacks (alternates, a loose object the pack holds) are
    # 404s the origin forbids to store; every file it has must be a hit.
    direct = [u for m, u, o in second
              if o != "cached" and os.path.isfile(os.path.join(ctx.tree, u.split("/f/", 1)[1].split("?")[0]))]
    check(not direct, "the second clone fetched from the origin: %s" % direct)


for _scheme in ("http", "https"):
    case("git", "clone-smart-" + _scheme, ["git"])(functools.partial(smart, scheme=_scheme))
    case("git", "clone-dumb-twice-" + _scheme, ["git"])(functools.partial(dumb, scheme=_scheme))
