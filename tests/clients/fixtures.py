"""Files the origins serve, made at run time from a fixed seed, so every
download has known bytes to be compared with."""

import os
import random

SIZES = {"1k": 1024, "3m": 3 << 20, "50m": 50 << 20}


def data(ctx):
    """tree/data/<name>.bin for each size; returns name -> path."""
    def build(ctx):
        d = os.path.join(ctx.tree, "data")
        os.makedirs(d, exist_ok=True)
        rnd = random.Random(26)
        out = {}
        for name, size in SIZES.items():
            path = os.path.join(d, name + ".bin")
            with open(path, "wb") as f:
                f.write(rnd.randbytes(size))
            out[name] = path
        return out
    return ctx.fixture("data", build)


def upload_file(ctx):
    """A 1.5 MiB body to send, outside the served tree."""
    def build(ctx):
        path = os.path.join(ctx.tmp, "upload.bin")
        with open(path, "wb") as f:
            f.write(random.Random(2026).randbytes(3 << 19))
        return path
    return ctx.fixture("upload", build)


def path_of(ctx, url_path):
    """The file in the tree behind an origin path such as /f/data/1k.bin."""
    rel = url_path.split("?", 1)[0].lstrip("/").split("/", 1)[1]
    return os.path.join(ctx.tree, rel)
