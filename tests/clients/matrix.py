#!/usr/bin/env python3
"""The client matrix: the programs users point at velkor (curl, wget, Python,
Node.js, git, apt, npm, Chromium), each driven against the built daemon on
port 8080 in a private network namespace, with local plain and TLS origins
on test host names that resolve to loopback inside a private mount
namespace. Every case checks what it downloaded byte for byte and, where
the program repeats a request, that the repeat came from the cache.

Usage: matrix.py --daemon PATH --ca-tool PATH [--client NAME]... [--case SUBSTRING]...

A case whose program is not installed is skipped, except in CI (CI=true),
where every program is installed by the bootstrap script and a missing one
fails. Exit status: 0 when nothing failed, 1 when something did, 77 when
every case was skipped.
"""

import argparse
import os
import shutil
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from harness import CaseFailure, CaseSkipped  # noqa: E402
import origin  # noqa: E402
import curl_cases, wget_cases, python_cases, node_cases, git_cases, apt_cases, npm_cases, chromium_cases  # noqa: E402,F401,E501

SKIP = 77


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--ca-tool", required=True)
    p.add_argument("--client", action="append", default=[])
    p.add_argument("--case", action="append", default=[], help="run only cases whose name holds this")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = p.parse_args()

    selected = [c for c in harness.CASES
                if (not args.client or c[0] in args.client)
                and (not args.case or any(s in c[0] + "/" + c[1] for s in args.case))]
    if not selected:
        print("no case matches", file=sys.stderr)
        return 1

    argv = [sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    if harness.enter_namespaces(argv) is None:
        msg = "no private network and mount namespace can be made (needs root and unshare)"
        if harness.in_ci():
            print("FAIL: " + msg, flush=True)
            return 1
        print("SKIP: " + msg, flush=True)
        return SKIP

    # Origins write through sockets the daemon may close early.
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    tmp = harness.make_temp_root()
    started = time.monotonic()
    origins = daemon = None
    try:
        harness.setup_namespace(tmp)
        origin_ca, leaf, leaf_key = harness.make_origin_certificates(tmp)
        ca_dir = os.path.join(tmp, "velkor-ca")
        ca_env = {"VELKOR_CA_CERT_FILE": os.path.join(ca_dir, "ca.pem"),
                  "VELKOR_CA_KEY_FILE": os.path.join(ca_dir, "ca-key.pem"),
                  "HOME": os.path.join(tmp, "ca-home"), "PATH": os.environ.get("PATH", "")}
        harness.run_quiet([args.ca_tool], env=ca_env)

        tree = os.path.join(tmp, "tree")
        os.makedirs(tree)
        state = origin.OriginState(tree)
        origins = origin.Origins(state, leaf, leaf_key, 80, 443)

        daemon_home = os.path.join(tmp, "daemon-home")
        os.makedirs(daemon_home)
        env = harness.clean_environ()
        env.update(ca_env, HOME=daemon_home, SSL_CERT_FILE=origin_ca)
        daemon = harness.Daemon(args.daemon, env, os.path.join(tmp, "daemon.log"))
        ctx = harness.Context(tmp, ca_env["VELKOR_CA_CERT_FILE"], origin_ca, state, daemon, daemon_home)

        passed, failed, skipped = run_cases(ctx, selected)
    finally:
        if daemon is not None:
            daemon.stop()
        if origins is not None:
            origins.close()
        if args.keep:
            print("kept " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)

    print("client matrix: %d passed, %d failed, %d skipped in %.1f s"
          % (passed, failed, skipped, time.monotonic() - started), flush=True)
    if failed:
        return 1
    return SKIP if passed == 0 else 0


def run_cases(ctx, selected):
    passed = failed = skipped = 0
    for client, name, programs, fn in selected:
        label = "%s/%s" % (client, name)
        missing = [prog for prog in programs if shutil.which(prog) is None]
        if missing:
            if harness.in_ci():
                print("[ FAIL ] %s: %s not installed (CI installs every client through the bootstrap script)"
                      % (label, ", ".join(missing)), flush=True)
                failed += 1
            else:
                print("[ SKIP ] %s: %s not installed" % (label, ", ".join(missing)), flush=True)
                skipped += 1
            continue
        t0 = time.monotonic()
        try:
            fn(ctx)
        except CaseSkipped as e:
            print("[ SKIP ] %s: %s" % (label, e), flush=True)
            skipped += 1
            continue
        except CaseFailure as e:
            print("[ FAIL ] %s (%.1f s): %s" % (label, time.monotonic() - t0, e), flush=True)
            failed += 1
        except Exception:  # a fault of the case itself still names the case
            print("[ FAIL ] %s (%.1f s): %s" % (label, time.monotonic() - t0, traceback.format_exc()), flush=True)
            failed += 1
        else:
            print("[  OK  ] %s (%.1f s)" % (label, time.monotonic() - t0), flush=True)
            passed += 1
        if not ctx.daemon.alive():
            print("[ FAIL ] %s: the daemon died: %s" % (label, harness.tail(ctx.daemon.text(), 2000)), flush=True)
            return passed, failed + 1, skipped
    return passed, failed, skipped


if __name__ == "__main__":
    sys.exit(main())
