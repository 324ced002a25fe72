#!/usr/bin/env python3
"""Tests of velkor's Debian package, as root.

The package is built with cpack from the build directory. Its maintainer
scripts and the service run for real, with dpkg, inside a throwaway root: an
overlay over / whose changes live in a tmpfs of a private mount namespace, so
the machine's own dpkg database, users and /var/lib are never touched, and
nothing is left behind when the test ends, even when it is killed. The whole
test runs in a private network namespace, so the daemon can take port 8080.

usage: package_test.py --build-dir DIR --version X.Y.Z
Exit status 77 (a skip for ctest) when not root or without namespaces.
"""

import argparse
import http.server
import os
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
NS_MARK = "VELKOR_PACKAGE_TEST_IN_NS"
ARGS = None  # parsed command line
DEB = None  # path of the package under test
HOME = "/var/lib/velkor"
UNIT = "/lib/systemd/system/velkor.service"


def run(cmd, check=True, timeout=120, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)}: exit {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def build_package(out_dir):
    run(["cpack", "-G", "DEB", "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-B", out_dir],
        timeout=300)
    debs = [f for f in os.listdir(out_dir) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs} in {out_dir}")
    return os.path.join(out_dir, debs[0])


def setUpModule():
    global DEB
    out = tempfile.mkdtemp(prefix="velkor-deb-")
    unittest.addModuleCleanup(shutil.rmtree, out)
    DEB = build_package(out)


def passwd_entry(root, name, db="passwd"):
    with open(os.path.join(root, "etc", db)) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    return None


class ThrowawayRoot:
    """An overlay of / in a tmpfs, with /proc, /dev, and empty /tmp and /run
    (so no systemd appears to run, as on this machine)."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="velkor-root-")
        run(["mount", "-t", "tmpfs", "-o", "mode=0755", "velkor-test", self.base])
        for d in ("upper", "work", "merged"):
            os.mkdir(os.path.join(self.base, d))
        self.path = os.path.join(self.base, "merged")
        run(["mount", "-t", "overlay", "velkor-test", "-o",
             f"lowerdir=/,upperdir={self.base}/upper,workdir={self.base}/work", self.path])
        run(["mount", "-t", "proc", "proc", self.at("/proc")])
        run(["mount", "--rbind", "/dev", self.at("/dev")])
        run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmp", self.at("/tmp")])
        run(["mount", "-t", "tmpfs", "-o", "mode=0755", "run", self.at("/run")])
        shutil.copy(DEB, self.at("/tmp/velkor.deb"))

    def at(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def chroot(self, *cmd, check=True, timeout=120):
        return run(["chroot", self.path, *cmd], check=check, timeout=timeout)

    def close(self):
        run(["umount", "-R", self.base], check=False)
        os.rmdir(self.base)


def tar_listing(lines):
    """{path: (mode string, owner)} from `tar tv` style lines."""
    out = {}
    for line in lines.splitlines():
        parts = line.split()
        if len(parts) >= 6:
            out[parts[-1]] = (parts[0], parts[1])
    return out


class PackageContents(unittest.TestCase):
    def test_file_name_has_version_and_architecture(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(DEB), f"velkor_{ARGS.version}_{arch}.deb")

    def test_files_modes_and_owners(self):
        want = {
            "./usr/bin/velkor": "-rwxr-xr-x",
            "./usr/bin/velkor-ca": "-rwxr-xr-x",
            "./usr/libexec/velkor/ensure-ca": "-rwxr-xr-x",
            "./lib/systemd/system/velkor.service": "-rw-r--r--",
            "./usr/share/doc/velkor/README.md": "-rw-r--r--",
        }
        got = tar_listing(run(["dpkg-deb", "-c", DEB]).stdout)
        files = {p: m for p, (m, _) in got.items() if not m.startswith("d")}
        self.assertEqual(files, want)
        for path, (mode, owner) in got.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")

    def test_control_fields(self):
        def field(name):
            return run(["dpkg-deb", "-f", DEB, name]).stdout.strip()

        self.assertEqual(field("Package"), "velkor")
        self.assertEqual(field("Version"), ARGS.version)
        self.assertEqual(field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())
        self.assertTrue(field("Maintainer"))
        depends = {d.split()[0] for d in field("Depends").split(", ")}
        # Computed from the binaries' libraries, plus what postinst runs.
        for lib in ("adduser", "libc6", "libssl3", "libcurl4", "libsystemd0"):
            self.assertIn(lib, depends)
        for d in depends:
            with self.subTest(dependency=d):
                self.assertFalse(d.endswith("-dev"), "a build-time package is no run-time dependency")
                self.assertNotRegex(d, "gtest|gmock|benchmark")

    def test_maintainer_scripts(self):
        got = tar_listing(run(["sh", "-c", f"dpkg-deb --ctrl-tarfile {shlex.quote(DEB)} | tar tv"]).stdout)
        with tempfile.TemporaryDirectory() as d:
            run(["dpkg-deb", "-e", DEB, d])
            for script in ("postinst", "prerm", "postrm"):
                with self.subTest(script=script):
                    self.assertEqual(got.get("./" + script), ("-rwxr-xr-x", "root/root"))
                    run(["sh", "-n", os.path.join(d, script)])

    def test_only_the_daemon_links_libsystemd(self):
        with tempfile.TemporaryDirectory() as d:
            run(["dpkg-deb", "-x", DEB, d])
            for binary, want in (("velkor", True), ("velkor-ca", False)):
                with self.subTest(binary=binary):
                    needed = run(["readelf", "-d", os.path.join(d, "usr/bin", binary)]).stdout
                    self.assertEqual("libsystemd.so" in needed, want)


class Lifecycle(unittest.TestCase):
    """Install, reinstall, remove and purge with dpkg and the real scripts."""

    def setUp(self):
        self.root = ThrowawayRoot()

    def tearDown(self):
        self.root.close()

    def dpkg(self, *args):
        r = self.root.chroot("dpkg", *args, check=False)
        self.assertEqual(r.returncode, 0, f"dpkg {' '.join(args)}:\n{r.stdout}{r.stderr}")

    def test_install_remove_purge(self):
        root = self.root
        wants_link = root.at("/etc/systemd/system/multi-user.target.wants/velkor.service")

        self.dpkg("-i", "/tmp/velkor.deb")
        user = passwd_entry(root.path, "velkor")
        self.assertIsNotNone(user, "no user velkor")
        self.assertLess(int(user[2]), 1000, "not a system user")
        self.assertEqual(user[5], HOME)
        self.assertEqual(user[6], "/usr/sbin/nologin")
        group = passwd_entry(root.path, "velkor", "group")
        self.assertIsNotNone(group, "no group velkor")
        self.assertEqual(user[3], group[2])
        st = os.lstat(root.at(HOME))
        self.assertTrue(stat.S_ISDIR(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        self.assertEqual((st.st_uid, st.st_gid), (int(user[2]), int(group[2])))
        # Enabled for the next boot under systemd; nothing was started here.
        self.assertEqual(os.readlink(wants_link), UNIT)

        # What the service made: the CA and the cache. A reinstall (an
        # upgrade's configure) keeps it and the directory's mode.
        data = root.at(HOME + "/.velkor/ca.pem")
        os.makedirs(os.path.dirname(data))
        with open(data, "w") as f:
            f.write("kept\n")
        self.dpkg("-i", "/tmp/velkor.deb")
        self.assertEqual(stat.S_IMODE(os.stat(root.at(HOME)).st_mode), 0o700)
        with open(data) as f:
            self.assertEqual(f.read(), "kept\n")

        self.dpkg("-r", "velkor")
        for path in ("/usr/bin/velkor", "/usr/bin/velkor-ca", UNIT, "/usr/libexec/velkor/ensure-ca"):
            self.assertFalse(os.path.lexists(root.at(path)), path)
        self.assertTrue(os.path.exists(data), "remove must keep the CA and the cache")
        self.assertIsNotNone(passwd_entry(root.path, "velkor"), "remove must keep the user")
        status = root.chroot("dpkg-query", "-W", "-f=${Status}", "velkor").stdout
        self.assertEqual(status, "deinstall ok config-files")

        self.dpkg("--purge", "velkor")
        self.assertFalse(os.path.lexists(root.at(HOME)))
        self.assertIsNone(passwd_entry(root.path, "velkor"))
        self.assertIsNone(passwd_entry(root.path, "velkor", "group"))
        left = run(["find", root.at("/etc/systemd"), root.at("/var/lib/systemd"), "-name", "*velkor*"],
                   check=False).stdout
        self.assertEqual(left, "", "systemd links or state left after purge")
        self.assertNotEqual(root.chroot("dpkg-query", "-W", "velkor", check=False).returncode, 0)


def read_unit(path):
    """The [Service] settings of a unit as {key: [values]}."""
    settings = {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), []).append(value.strip())
    return settings


class Origin:
    """An HTTP origin on 127.0.0.1 with one cacheable answer."""

    BODY = b"hello from the origin\n"

    def __init__(self):
        body = self.BODY

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=300")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Service(unittest.TestCase):
    """The unit's checks, and its command lines run the way systemd runs
    them: as its user, with its environment and limits, inside the file
    system view its sandbox settings give."""

    @classmethod
    def setUpClass(cls):
        cls.root = ThrowawayRoot()
        r = cls.root.chroot("dpkg", "-i", "/tmp/velkor.deb", check=False)
        if r.returncode != 0:
            cls.root.close()
            raise AssertionError(f"dpkg -i:\n{r.stdout}{r.stderr}")
        cls.unit = read_unit(cls.root.at(UNIT))

    @classmethod
    def tearDownClass(cls):
        cls.root.close()

    def one(self, key):
        values = self.unit.get(key, [])
        self.assertEqual(len(values), 1, f"{key}= in the unit: {values}")
        return values[0]

    def test_systemd_analyze_verify(self):
        r = self.root.chroot("systemd-analyze", "verify", UNIT, check=False)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def sandbox(self):
        """The file system as the unit's settings show it to the service,
        under the throwaway root; refuses settings it cannot stand in for."""
        want = {"ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
                "PrivateDevices": "yes", "NoNewPrivileges": "yes", "ReadWritePaths": HOME}
        for key, value in want.items():
            self.assertEqual(self.one(key), value, f"the service runs with {key}={value}")
        m = self.root
        s = os.path.join(m.base, "sandbox")
        os.mkdir(s)
        # ProtectSystem=strict: all read-only but the API file systems and
        # ReadWritePaths.
        run(["mount", "--bind", m.path, s])
        run(["mount", "-o", "remount,bind,ro", s])
        run(["mount", "--bind", m.at(HOME), os.path.join(s, HOME.lstrip("/"))])
        run(["mount", "--bind", m.at("/run"), os.path.join(s, "run")])
        run(["mount", "-o", "remount,bind,ro", os.path.join(s, "run")])
        run(["mount", "-t", "proc", "proc", os.path.join(s, "proc")])
        # PrivateDevices: a /dev with the pseudo devices only.
        dev = os.path.join(s, "dev")
        run(["mount", "-t", "tmpfs", "-o", "mode=0755", "dev", dev])
        for node in ("null", "zero", "full", "random", "urandom"):
            open(os.path.join(dev, node), "w").close()
            run(["mount", "--bind", "/dev/" + node, os.path.join(dev, node)])
        # PrivateTmp: fresh /tmp and /var/tmp.
        for d in ("tmp", "var/tmp"):
            run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmp", os.path.join(s, d)])
        # ProtectHome=yes: homes are empty and inaccessible.
        for d in ("home", "root"):
            run(["mount", "-t", "tmpfs", "-o", "mode=000,ro", "none", os.path.join(s, d)])
        return s

    def nofile_limit(self):
        """The unit's LimitNOFILE, or the largest this test may set: root in
        a container may lack the right to raise a hard limit, as systemd has."""
        want = int(self.one("LimitNOFILE"))
        if run(["prlimit", f"--nofile={want}:{want}", "true"], check=False).returncode == 0:
            return want
        hard = int(run(["sh", "-c", "ulimit -Hn"]).stdout)
        print(f"package_test: running with {hard} descriptors, not {want}: the hard limit cannot be raised here",
              file=sys.stderr)
        return min(want, hard)

    def command(self, sandbox, exec_line, notify_socket=None):
        """argv running one Exec line as the unit runs it."""
        self.assertNotRegex(exec_line, r"^[-@+!:]", "the test runs plain command lines only")
        nofile = self.nofile_limit()
        env = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "USER=velkor", "LOGNAME=velkor",
               "SHELL=/usr/sbin/nologin"]
        env += [e for line in self.unit.get("Environment", []) for e in shlex.split(line)]
        if notify_socket:
            env.append("NOTIFY_SOCKET=" + notify_socket)
        return ["chroot", sandbox, "prlimit", f"--nofile={nofile}:{nofile}", "--",
                "setpriv", "--reuid", self.one("User"), "--regid", self.one("Group"), "--init-groups",
                "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--",
                "env", "-i", "-C", self.one("WorkingDirectory"), *env, *shlex.split(exec_line)]

    def test_service_starts_as_the_unit_starts_it(self):
        m = self.root
        user = passwd_entry(m.path, "velkor")
        s = self.sandbox()
        cert, key = m.at(HOME + "/.velkor/ca.pem"), m.at(HOME + "/.velkor/ca-key.pem")

        # First start: ExecStartPre makes the CA, owned by the service user.
        pre = self.command(s, self.one("ExecStartPre"))
        run(pre)
        for path, mode in ((cert, None), (key, 0o600)):
            st = os.stat(path)
            self.assertEqual(st.st_uid, int(user[2]), path)
            if mode is not None:
                self.assertEqual(stat.S_IMODE(st.st_mode), mode, path)
        with open(cert, "rb") as f:
            cert_pem = f.read()
        with open(key, "rb") as f:
            key_pem = f.read()

        notify_dir = m.at("/run/notify")
        os.mkdir(notify_dir, 0o755)
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(os.path.join(notify_dir, "socket"))
        os.chmod(os.path.join(notify_dir, "socket"), 0o666)
        self.addCleanup(notify.close)
        origin = Origin()
        self.addCleanup(origin.close)

        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        daemon = subprocess.Popen(self.command(s, self.one("ExecStart"), "/run/notify/socket"),
                                  stdout=subprocess.DEVNULL, stderr=log)

        def stop():
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGTERM)
                daemon.wait(timeout=30)

        self.addCleanup(stop)

        def daemon_log():
            log.seek(0)
            return log.read().decode(errors="replace")

        # READY=1 arrives once the daemon listens; nothing else may be sent
        # first that systemd would take as the end of start-up.
        notify.settimeout(60)
        try:
            message = notify.recv(4096).decode()
        except socket.timeout:
            self.fail(f"no readiness notification; daemon {daemon.poll()}:\n{daemon_log()}")
        self.assertIn("READY=1", message.split("\n"))
        # The daemon takes every descriptor the unit allows.
        with open(f"/proc/{daemon.pid}/limits") as f:
            limit = next(line.split()[3:5] for line in f if line.startswith("Max open files"))
        self.assertEqual(limit, [str(self.nofile_limit())] * 2)

        url = f"http://127.0.0.1:{origin.port}/page"
        headers = []
        for attempt in range(2):
            r = run(["curl", "-sS", "-D", "-", "-o", "/dev/null", "-w", "%{http_code}",
                     "-x", "http://127.0.0.1:8080", url], timeout=30)
            headers.append(r.stdout.lower())
            self.assertTrue(r.stdout.endswith("200"), r.stdout)
        self.assertNotIn("x-from-cache: 1", headers[0])
        self.assertIn("x-from-cache: 1", headers[1], "the second answer comes from the cache")
        cache = m.at(HOME + "/tmp/cache")
        self.assertTrue(os.path.isdir(cache) and os.listdir(cache), "no record written below the service's home")

        # Inside a tunnel the daemon shows a certificate signed by the CA
        # that ExecStartPre made.
        with tempfile.NamedTemporaryFile(suffix=".pem") as ca_file:
            ca_file.write(cert_pem)
            ca_file.flush()
            r = run(["openssl", "s_client", "-proxy", "127.0.0.1:8080", "-connect", "origin.test:443",
                     "-servername", "origin.test", "-CAfile", ca_file.name, "-verify_return_error", "-brief"],
                    check=False, timeout=30, input="")
            self.assertIn("Verification: OK", r.stdout + r.stderr)

        # Log lines go to standard error (journald keeps them).
        stop()
        self.assertIn(daemon.returncode, (0, -signal.SIGTERM), "systemd counts this stop as a failure")
        self.assertIn(f"GET {url}", daemon_log())

        # A later start keeps the CA that clients already trust.
        run(pre)
        with open(cert, "rb") as f:
            self.assertEqual(f.read(), cert_pem)
        with open(key, "rb") as f:
            self.assertEqual(f.read(), key_pem)

    def test_ensure_ca_leaves_half_a_pair_alone(self):
        # The first start with no file at all is the test above. With one
        # file there, nothing is made (velkor-ca would refuse, and the
        # service would not start for a reason nobody sees); the daemon then
        # stops with a line naming the pair's files.
        for there in ("ca.pem", "ca-key.pem"):
            with self.subTest(there=there):
                home = tempfile.mkdtemp(dir=self.root.at("/tmp"))
                os.mkdir(os.path.join(home, ".velkor"))
                open(os.path.join(home, ".velkor", there), "w").close()
                inside = "/tmp/" + os.path.basename(home)
                r = self.root.chroot("env", "-i", "HOME=" + inside, "/usr/libexec/velkor/ensure-ca", check=False)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(os.path.join(home, ".velkor")), [there])
                r = self.root.chroot("env", "-i", "HOME=" + inside, "/usr/bin/velkor", check=False, timeout=30)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(inside + "/.velkor/ca", r.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    if os.geteuid() != 0:
        print("package_test: skipped: installs the package and runs it as another user, which needs root")
        sys.exit(SKIP)
    if os.environ.get(NS_MARK) != "1":
        if subprocess.run(["unshare", "--mount", "--net", "true"], capture_output=True).returncode != 0:
            print("package_test: skipped: no mount and network namespaces here")
            sys.exit(SKIP)
        env = dict(os.environ, **{NS_MARK: "1"})
        os.execvpe("unshare", ["unshare", "--mount", "--net", "--propagation", "private",
                               sys.executable, *sys.argv], env)
    run(["ip", "link", "set", "lo", "up"])
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
