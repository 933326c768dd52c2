"""The daemon as a user meets it: exit statuses and messages, the socket's life,
the route table's own answers, and persistent connections. Talks to the real
binary with curl and with a raw socket client."""
import fcntl
import os
import resource
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import clean_env, run_proxy_once  # noqa: E402

HEALTH = b'{"service":"vesk_embedder_proxy","status":"ok","version":"0.5.0"}'
DISCOVERY = (
    b'{\n  "protocol": "openrpc",\n  "name": "vesk_embedder_proxy",\n'
    b'  "title": "Vesk Embedder Proxy",\n  "version": "0.1.0",\n'
    b'  "description": "Namespace-isolating proxy for vesk_embedder_server. Transparently '
    b'prepends a vesk_os_id prefix to every namespace for multi-tenant isolation.",\n'
    b'  "socket": "rpc"\n}\n')
VARY = "origin, access-control-request-method, access-control-request-headers"
BAD_ID = "--vesk-os-id may only contain alphanumeric characters, underscores, and hyphens"


class ExitStatuses(unittest.TestCase):
    """Start-up outcomes that end the process before it serves."""

    def test_failure_table(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.path.join(tmp, "p.sock")
        # A regular file where the socket's directory would be.
        not_a_dir = os.path.join(tmp, "file")
        with open(not_a_dir, "w"):
            pass
        cases = [
            # (args, env overrides, status, stderr text)
            ([], {}, 1, "Error: --vesk-os-id is required for daemon mode (or set VESK_OS_ID)\n"),
            ([], {"VESK_OS_ID": ""}, 1, "Error: --vesk-os-id must not be empty\n"),
            (["--vesk-os-id", "node.42"], {}, 1, f"Error: {BAD_ID}\n"),
            (["--vesk-os-id", "a/b"], {}, 1, f"Error: {BAD_ID}\n"),
            (["--vesk-os-id", "node 42"], {}, 1, f"Error: {BAD_ID}\n"),
            (["--vesk-os-id", b"n\xffde"], {}, 1, f"Error: {BAD_ID}\n"),
            (["--listen", "/tmp/" + "x" * 103], {"VESK_OS_ID": "a"}, 1,
             "Error: path must be shorter than SUN_LEN\n"),
            (["--start"], {}, 1,
             "Failed to start vesk_embedder_proxy: --vesk-os-id is required for --start\n"),
            (["--start", "--stop"], {}, 1,
             "Failed to start vesk_embedder_proxy: --vesk-os-id is required for --start\n"),
            (["--vesk-os-id="], {}, 1, "Error: --vesk-os-id must not be empty\n"),
            (["--vesk-os-id", ""], {"VESK_OS_ID": "b"}, 1,
             "Error: --vesk-os-id must not be empty\n"),
            # A bind failure names the path.
            (["--listen", not_a_dir + "/y/p.sock"], {"VESK_OS_ID": "a"}, 1,
             f"Error: cannot bind {not_a_dir}/y/p.sock: Not a directory\n"),
            # An empty listen path would be an unnamed abstract socket.
            (["--listen="], {"VESK_OS_ID": "a"}, 1, "Error: --listen must not be empty\n"),
            (["--listen", ""], {"VESK_OS_ID": "a"}, 1, "Error: --listen must not be empty\n"),
            # `--listen=` is the empty path, not `--listen` taking `--start`.
            (["--listen=", "--start"], {}, 1,
             "Failed to start vesk_embedder_proxy: --vesk-os-id is required for --start\n"),
        ]
        for args, env, status, err in cases:
            with self.subTest(args=args, env=env):
                gives_listen = any(isinstance(a, str) and a.startswith("--listen") for a in args)
                r = run_proxy_once(args if gives_listen else ["--listen", listen] + args,
                                   env=clean_env(HOME=tmp, **env), cwd=tmp)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(r.stderr.decode(errors="replace"), err)
                self.assertNotIn(b"Listening on", r.stdout)
                self.assertFalse(os.path.exists(os.path.join(tmp, "--start")))
                # Only a failure after the identifier was accepted has logged.
                if gives_listen and err.startswith("Error: ") and "--vesk-os-id" not in err:
                    self.assertIn(b"vesk_embedder_proxy starting:", r.stdout)
                else:
                    self.assertEqual(r.stdout, b"")
                self.assertFalse(os.path.exists(listen))

    def test_empty_listen_path_from_the_environment(self):
        tmp = vesktest.short_tmpdir(self)
        r = run_proxy_once([], env=clean_env(HOME=tmp, VESK_OS_ID="a", EMBEDDER_PROXY_SOCKET=""))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"Error: --listen must not be empty\n")
        self.assertNotIn(b"Listening on", r.stdout)

    def test_usage_error_is_status_2(self):
        for args in (["--port", "1"], ["--listen"], ["-x"], ["--version"],
                     # an option where a value belongs is not that value
                     ["--vesk-os-id", "--start"], ["--listen", "--stop", "--vesk-os-id", "a"],
                     ["--upstream", "-h"], ["--vesk-os-id", "a", "--listen"],
                     # a flag takes no value
                     ["--start=1"], ["--stop="], ["--help=yes"]):
            with self.subTest(args=args):
                r = run_proxy_once(args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"Usage: vesk_embedder_proxy [OPTIONS]", r.stderr)
                self.assertEqual(r.stdout, b"")

    def test_help(self):
        short = run_proxy_once(["-h"])
        long = run_proxy_once(["--help"])
        for r in (short, long):
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, b"")
            self.assertIn(b"Namespace-isolating proxy for vesk_embedder_server", r.stdout)
        self.assertNotIn(b"Can also be set via VESK_OS_ID env var.", short.stdout)
        self.assertIn(b"Can also be set via VESK_OS_ID env var.", long.stdout)

    def test_defaults_follow_the_environment(self):
        r = run_proxy_once(["--help"], env=clean_env(HOME="/home/u"))
        self.assertIn(b"/home/u/vesk/var/sockets/vesk_embedder_proxy/rpc.sock", r.stdout)
        self.assertIn(b"/home/u/vesk/var/sockets/vesk_embedder/rpc.sock", r.stdout)
        r = run_proxy_once(["--help"], env=clean_env(HOME="/home/u", VESK_SOCKET_DIR="/run/s"))
        self.assertIn(b"[default: /run/s/vesk_embedder_proxy/rpc.sock]", r.stdout)


class SocketLife(unittest.TestCase):
    def test_sigterm_while_idle(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.path.join(tmp, "deep", "er", "p.sock")  # parents are created
        p = vesktest.Proxy(self, tmp, listen=listen)
        self.assertTrue(stat.S_ISSOCK(os.lstat(listen).st_mode))
        status, out, err = p.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(listen))
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO "
                                   r"vesk_embedder_proxy: vesk_embedder_proxy starting: "
                                   r"vesk_os_id=acme upstream=\S+ listen=" + listen + "$")
        self.assertTrue(lines[1].endswith("INFO vesk_embedder_proxy: Listening on unix:" + listen))
        self.assertTrue(lines[-2].endswith("INFO vesk_embedder_proxy: Received SIGTERM, shutting down..."))
        self.assertTrue(lines[-1].endswith("INFO vesk_embedder_proxy: Cleaning up socket: " + listen))
        self.assertEqual(err, "")

    def test_sigint(self):
        tmp = vesktest.short_tmpdir(self)
        p = vesktest.Proxy(self, tmp)
        status, out, _ = p.stop(signal.SIGINT)
        self.assertEqual(status, 0)
        self.assertIn("Received SIGINT, shutting down...", out)
        self.assertFalse(os.path.exists(p.listen))

    def test_sighup_is_logged_and_serving_goes_on(self):
        tmp = vesktest.short_tmpdir(self)
        p = vesktest.Proxy(self, tmp)
        conn = vesktest.HttpConn(p.listen)
        try:
            for _ in range(2):
                p.proc.send_signal(signal.SIGHUP)
                time.sleep(0.2)
                self.assertIsNone(p.proc.poll())
                self.assertEqual(conn.request("GET", "/health").status, 200)
            self.assertEqual(vesktest.request(p.listen, "GET", "/health").status, 200)
        finally:
            conn.close()
        self.assertTrue(stat.S_ISSOCK(os.lstat(p.listen).st_mode))
        status, out, err = p.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        lines = out.splitlines()
        self.assertEqual(sum(l.endswith("INFO vesk_embedder_proxy: Received SIGHUP")
                             for l in lines), 2, out)
        self.assertTrue(lines[-1].endswith("Cleaning up socket: " + p.listen))
        self.assertFalse(os.path.exists(p.listen))

    def test_stale_socket_is_replaced(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.path.join(tmp, "p.sock")
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(listen)
        stale.close()  # the file stays, nobody listens
        p = vesktest.Proxy(self, tmp, listen=listen)
        self.assertEqual(vesktest.request(listen, "GET", "/health").body, HEALTH)
        p.stop()

    def test_regular_file_or_directory_in_the_way(self):
        tmp = vesktest.short_tmpdir(self)
        as_file = os.path.join(tmp, "f.sock")
        with open(as_file, "w") as f:
            f.write("keep me")
        as_dir = os.path.join(tmp, "d.sock")
        os.mkdir(as_dir)
        for path in (as_file, as_dir):
            with self.subTest(path=path):
                r = run_proxy_once(["--vesk-os-id", "acme", "--listen", path],
                                   env=clean_env(HOME=tmp))
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr,
                                 f"Error: cannot bind {path}: Address already in use\n".encode())
        with open(as_file) as f:
            self.assertEqual(f.read(), "keep me")
        self.assertTrue(os.path.isdir(as_dir))

    def test_cleanup_leaves_what_took_the_path_over(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.path.join(tmp, "p.sock")
        p = vesktest.Proxy(self, tmp, listen=listen)
        os.unlink(listen)
        with open(listen, "w") as f:
            f.write("not the proxy's")
        status, out, _ = p.stop()
        self.assertEqual(status, 0)
        self.assertIn("Cleaning up socket: " + listen, out)
        with open(listen) as f:
            self.assertEqual(f.read(), "not the proxy's")
        os.unlink(listen)
        # A socket of someone else's (same name, another inode) stays too.
        p = vesktest.Proxy(self, tmp, listen=listen)
        os.unlink(listen)
        other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.bind(listen)
        self.assertEqual(p.stop()[0], 0)
        self.assertTrue(stat.S_ISSOCK(os.lstat(listen).st_mode))

    def test_second_instance_keeps_its_socket_when_the_first_stops(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.path.join(tmp, "p.sock")
        first = vesktest.Proxy(self, tmp, listen=listen)
        old = vesktest.HttpConn(listen)  # opened before the takeover
        self.addCleanup(old.close)
        first_inode = os.lstat(listen).st_ino
        second = vesktest.Proxy(self, tmp, listen=listen, wait=False)
        vesktest.wait_for(lambda: os.path.exists(listen) and os.lstat(listen).st_ino != first_inode,
                          what="the second instance's socket")
        vesktest.wait_for(lambda: vesktest.is_listening(listen), what="the second instance")
        self.assertEqual(old.request("GET", "/health").body, HEALTH)  # the first serves on
        self.assertEqual(first.stop()[0], 0)
        self.assertEqual(vesktest.request(listen, "GET", "/health").body, HEALTH)
        self.assertEqual(second.stop()[0], 0)
        self.assertFalse(os.path.exists(listen))

    def test_upstream_absent_at_start_is_fine(self):
        tmp = vesktest.short_tmpdir(self)
        p = vesktest.Proxy(self, tmp, upstream=os.path.join(tmp, "nobody.sock"))
        self.assertEqual(vesktest.request(p.listen, "GET", "/health").status, 200)
        self.assertEqual(p.stop()[0], 0)


@unittest.skipIf(vesktest.carries_ubsan(), vesktest.FULL_TABLE_UNDER_UBSAN)
class OpenFileLimit(unittest.TestCase):
    """Under a tiny limit of open files the process stops with the fatal text of
    the step that ran out (exit 101), never with an escaped exception."""
    RUNTIME = "Failed building the Runtime"
    SIGNALS = "failed to install Ctrl+C handler"
    NO_ROOM = "Error: the open-file limit (RLIMIT_NOFILE, ulimit -n) of "

    def run_limited(self, args, limit, env):
        def limit_fds():
            # One processor, so one event loop: each loop has descriptors of
            # its own, and the limits below are counted for one.
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        proc = subprocess.Popen([vesktest.bin_path()] + args, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=limit_fds)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:  # it got as far as serving
            proc.send_signal(signal.SIGTERM)
            out, err = proc.communicate()
        # The log writer's own reports of the same shortage may come along.
        lines = [l for l in err.decode(errors="replace").splitlines()
                 if not l.startswith("vesk-logger: ")]
        return proc.returncode, out.decode(errors="replace"), lines

    def test_fatal_texts(self):
        tmp = vesktest.short_tmpdir(self)
        env = clean_env(HOME=tmp, NO_COLOR="1")
        # Three descriptors beyond the standard streams are the runtime's.
        status, out, err = self.run_limited(["--help"], 4, env)
        self.assertEqual(status, 101)
        self.assertEqual(len(err), 1, err)
        self.assertTrue(err[0].startswith(self.RUNTIME), err)
        self.assertEqual(out, "")
        daemon = ["--vesk-os-id", "acme", "--listen", os.path.join(tmp, "p.sock")]
        outcomes = {}
        for limit in range(4, 9):
            with self.subTest(limit=limit):
                status, out, err = self.run_limited(daemon, limit, env)
                outcomes[limit] = (status, err[:1])
                self.assertEqual(len(err), 1 if status else 0, err)
                if status == 101:
                    self.assertTrue(err[0].startswith((self.RUNTIME, self.SIGNALS)), err)
                    if err[0].startswith(self.RUNTIME):
                        self.assertEqual(out, "")  # before anything was logged
                else:
                    self.assertIn(status, (0, 1), err)
                    if status == 1:
                        self.assertTrue(err[0].startswith(self.NO_ROOM), err)
        self.assertTrue(outcomes[4][1][0].startswith(self.RUNTIME), outcomes)
        # Room for the runtime, none to serve: start-up stops before it listens.
        for limit in range(5, 9):
            self.assertEqual(outcomes[limit][0], 1, outcomes)


def log_file(home, when=None):
    day = time.strftime("%m-%d", time.gmtime(when))
    return os.path.join(home, "vesk", "var", "logs", "vesk_embedder_proxy", day + ".log")


def log_rows(home):
    with open(log_file(home), encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f]


class LogFiles(unittest.TestCase):
    """What the daemon leaves in its per-day log file."""

    def test_lifecycle_lines_reach_the_file(self):
        tmp = vesktest.short_tmpdir(self)
        # An upstream whose document agrees with the method table: the
        # start-up check logs nothing.
        fake = vesktest.FakeUpstream(self, os.path.join(tmp, "u.sock"))
        p = vesktest.Proxy(self, tmp)
        vesktest.request(p.listen, "GET", "/health")
        vesktest.wait_for(lambda: fake.checks, what="the start-up check")
        before = int(time.time())
        status, _, _ = p.stop()
        self.assertEqual(status, 0)
        rows = log_rows(tmp)
        for row in rows:
            self.assertEqual(len(row), 5, row)
            self.assertEqual(row[1:4], ["0", "10", "acme"])  # the tenant in the tag column
            self.assertLessEqual(abs(int(row[0]) - before), 60)
        messages = [r[4] for r in rows]
        self.assertEqual(messages, [
            f"vesk_embedder_proxy starting: vesk_os_id=acme upstream={p.upstream} listen={p.listen}",
            f"Listening on unix:{p.listen}",
            "Received SIGTERM, shutting down...",
            f"Cleaning up socket: {p.listen}",
        ])

    def test_stuck_log_writer_does_not_hold_the_exit(self):
        # Another process holds the live log file's lock and never lets go:
        # the writer waits at its first write-out and never takes another
        # record. SIGTERM still ends the daemon, after the bounded drain, with
        # status 0 and one line about the loss.
        tmp = vesktest.short_tmpdir(self)
        now = time.time()
        held = []
        for t in (now, now + 24 * 3600):  # in case the test runs across midnight UTC
            path = log_file(tmp, t)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            f = open(path, "ab")
            fcntl.flock(f, fcntl.LOCK_EX)
            held.append(f)
        fake = vesktest.FakeUpstream(self, os.path.join(tmp, "u.sock"))
        p = vesktest.Proxy(self, tmp)
        vesktest.wait_for(lambda: fake.checks, what="the start-up check")
        status, out, err = p.stop(signal.SIGTERM, timeout=30)
        for f in held:
            f.close()
        self.assertEqual(status, 0, err)
        self.assertIn("Received SIGTERM, shutting down...", out)
        self.assertIn(f"Cleaning up socket: {p.listen}", out)
        self.assertFalse(os.path.exists(p.listen))
        # All four lifecycle records were accepted; none reached the file.
        self.assertEqual(err, "vesk-logger: the log writer did not finish within 3 s at exit; "
                              "up to 4 records may be lost\n")

    def test_paths_that_are_not_utf8_are_written_as_utf8(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.fsdecode(os.path.join(os.fsencode(tmp), b"p\xff\xc3.sock"))
        upstream = os.fsdecode(os.path.join(os.fsencode(tmp), b"u\xed\xa0\x80.sock"))
        p = vesktest.Proxy(self, tmp, listen=listen, upstream=upstream)
        status, _, _ = p.stop()
        self.assertEqual(status, 0)
        with open(log_file(tmp), "rb") as f:
            text = f.read().decode("utf-8")  # strict: the whole file is UTF-8
        shown_listen = tmp + "/p\ufffd\ufffd.sock"
        shown_upstream = tmp + "/u\ufffd\ufffd\ufffd.sock"
        messages = [line.split("\t")[4] for line in text.splitlines()]
        # No upstream listens: the start-up check's one line names its path,
        # whenever the check ends beside the start-up lines.
        check = ("Method table not checked against the upstream: Failed to connect to upstream: "
                 + shown_upstream)
        self.assertEqual(messages.count(check), 1, messages)
        messages.remove(check)
        self.assertEqual(messages, [
            f"vesk_embedder_proxy starting: vesk_os_id=acme upstream={shown_upstream} "
            f"listen={shown_listen}",
            f"Listening on unix:{shown_listen}",
            "Received SIGTERM, shutting down...",
            f"Cleaning up socket: {shown_listen}",
        ])

    def test_debug_filter_logs_forwarded_requests(self):
        tmp = vesktest.short_tmpdir(self)
        env = clean_env(HOME=tmp, NO_COLOR="1", VESK_LOG="debug")
        p = vesktest.Proxy(self, tmp, env=env)
        vesktest.request(p.listen, "POST", "/rpc", b'{"jsonrpc":"2.0","method":"info","id":1}',
                         {"Content-Type": "application/json"})
        status, out, err = p.stop()
        self.assertEqual(status, 0)
        line = "Proxying method=info vesk_os_id=acme"
        self.assertIn(" DEBUG vesk_embedder_proxy: " + line, out)
        self.assertIn(["0", "0", "acme", line], [r[1:] for r in log_rows(tmp)])
        # The failed forward is an ERROR: standard error and code 254 in the file.
        self.assertIn("ERROR vesk_embedder_proxy: Upstream error: Failed to connect to upstream: "
                      + p.upstream, err)
        self.assertIn(["0", "254", "acme", "Upstream error: Failed to connect to upstream: "
                       + p.upstream], [r[1:] for r in log_rows(tmp)])

    def test_warn_filter_keeps_stdout_empty(self):
        tmp = vesktest.short_tmpdir(self)
        p = vesktest.Proxy(self, tmp, env=clean_env(HOME=tmp, VESK_LOG="warn"))
        vesktest.request(p.listen, "GET", "/health")
        status, out, err = p.stop()
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertFalse(os.path.exists(log_file(tmp)))

    def test_control_characters_cannot_forge_console_lines(self):
        tmp = vesktest.short_tmpdir(self)
        p = vesktest.Proxy(self, tmp, env=clean_env(HOME=tmp, NO_COLOR="1", VESK_LOG="debug"))
        body = b'{"method":"x\\n2026-01-01T00:00:00.000000Z  INFO forged\\u001b[31m","id":1}'
        vesktest.request(p.listen, "POST", "/rpc", body, {"Content-Type": "application/json"})
        _, out, _ = p.stop()
        self.assertNotIn("\x1b", out)
        self.assertFalse(any(l.startswith("2026-01-01") for l in out.splitlines()), out)


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = vesktest.short_tmpdir()
        cls.proxy = vesktest.Proxy(None, cls.tmp)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.kill()

    def assert_cors(self, r):
        self.assertEqual(r.header("access-control-allow-origin"), "*")
        self.assertEqual(r.header("vary"), VARY)

    def test_documents_with_curl(self):
        for target, body in (("/health", HEALTH), ("/.well-known/veskservice.json", DISCOVERY)):
            with self.subTest(target=target):
                r = vesktest.curl(self.proxy.listen, target, "-i")
                self.assertEqual(r.returncode, 0, r.stderr)
                head, _, got = r.stdout.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 200 OK"), head)
                self.assertIn(b"\r\ncontent-type: application/json", head.lower())
                self.assertEqual(got, body)
        self.assertEqual(len(DISCOVERY), 298)

    def test_table_answers(self):
        cases = [
            # method, target, status, allow
            ("GET", "/missing", 404, None),
            ("GET", "/health/", 404, None),
            ("GET", "/rpc", 405, "POST"),
            ("GET", "/", 405, "POST"),
            ("POST", "/health", 405, "GET,HEAD"),
            ("PUT", "/openrpc.json", 405, "GET,HEAD"),
        ]
        for method, target, status, allow in cases:
            with self.subTest(method=method, target=target):
                r = vesktest.request(self.proxy.listen, method, target)
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.header("allow"), allow)
                self.assert_cors(r)

    def test_options_answered_by_the_policy(self):
        for target in ("/rpc", "/missing", "/health"):
            with self.subTest(target=target):
                r = vesktest.request(self.proxy.listen, "OPTIONS", target, headers={
                    "Origin": "http://example", "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "x-any"})
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, b"")
                self.assertEqual(r.header("access-control-allow-methods"), "*")
                self.assertEqual(r.header("access-control-allow-headers"), "*")
                self.assert_cors(r)

    def test_head_has_the_get_headers_and_no_body(self):
        c = vesktest.HttpConn(self.proxy.listen)
        head = c.request("HEAD", "/health")
        self.assertEqual(head.status, 200)
        self.assertEqual(head.header("content-length"), str(len(HEALTH)))
        self.assertEqual(head.header("content-type"), "application/json")
        # Nothing follows the header: the next answer on the connection is intact.
        get = c.request("GET", "/health")
        self.assertEqual(get.body, HEALTH)
        c.close()
        r = vesktest.curl(self.proxy.listen, "/health", "-I")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"200 OK", r.stdout)

    def test_two_requests_back_to_back_on_one_connection(self):
        c = vesktest.HttpConn(self.proxy.listen)
        c.send(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /.well-known/veskservice.json HTTP/1.1\r\nHost: x\r\n\r\n")
        first, second = c.read_response(), c.read_response()
        self.assertEqual((first.status, first.body), (200, HEALTH))
        self.assertEqual((second.status, second.body), (200, DISCOVERY))
        self.assertIsNotNone(first.header("date"))
        c.close()

    def test_curl_reuses_the_connection(self):
        url = "http://localhost/health"
        r = vesktest.curl(self.proxy.listen, "/health", url, "-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, HEALTH + HEALTH)
        self.assertIn(b"Re-using existing connection", r.stderr)

    def test_unparsable_request_gets_400_and_close(self):
        c = vesktest.HttpConn(self.proxy.listen)
        c.send(b"NOT A REQUEST\r\n\r\n")
        r = c.read_response()
        self.assertEqual(r.status, 400)
        self.assertTrue(c.is_closed_by_peer())
        c.close()

    def test_oversized_header_gets_431(self):
        c = vesktest.HttpConn(self.proxy.listen)
        c.send(b"GET /health HTTP/1.1\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n")
        self.assertEqual(c.read_response().status, 431)
        c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
