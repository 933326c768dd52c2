"""The benchmark tools against each other and against a small keep-alive server
written here: request counts, the fixed-rate schedule, fresh and kept
connections, idle holding, error counting, and the harness's own helpers."""
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "testlib"))
sys.path.insert(0, os.path.join(HERE, ".."))
import vesktest  # noqa: E402
from harness import load, payloads, scenarios, targets  # noqa: E402

SMALL = json.dumps(payloads.REQUESTS["small"])
EMBED = json.dumps(payloads.REQUESTS["embedding"])


class KeepAliveHandler(http.server.BaseHTTPRequestHandler):
    """HTTP/1.1 with persistent connections; /status/NNN answers that status."""
    protocol_version = "HTTP/1.1"
    connections = 0
    lock = threading.Lock()

    def setup(self):
        super().setup()
        with KeepAliveHandler.lock:
            KeepAliveHandler.connections += 1

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        status = int(self.path.rsplit("/", 1)[1]) if self.path.startswith("/status/") else 200
        body = b'{"ok":true}'
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def address_string(self):
        return "unix"

    def log_message(self, *args):
        pass


class UnixServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def loadgen(*args, timeout=60):
    out = subprocess.run([vesktest.bin_path("vesk_loadgen"), "-q", *args],
                         capture_output=True, text=True, timeout=timeout)
    line = next((ln for ln in out.stdout.splitlines() if ln.startswith("LOADGEN ")), None)
    assert line is not None, f"no LOADGEN line: {out.stdout} {out.stderr}"
    return load.parse_fields(line)


class FakeUpstreamAndLoadgen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = vesktest.short_tmpdir()
        cls.sock = os.path.join(cls.tmp, "up.sock")
        cls.proc = subprocess.Popen(
            [vesktest.bin_path("vesk_fake_upstream"), "--listen", cls.sock, "--threads", "2",
             "--tenant", "acme"], stdout=subprocess.PIPE, text=True)
        cls.banner = cls.proc.stdout.readline()
        cls.bodies = {}
        for name in payloads.ORDER:
            cls.bodies[name] = subprocess.run(
                [vesktest.bin_path("vesk_fake_upstream"), "--dump", name, "--tenant", "acme"],
                capture_output=True, check=True).stdout

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.communicate(timeout=10)

    def test_answers_by_method_and_closes(self):
        for name, request in payloads.REQUESTS.items():
            with self.subTest(name):
                from harness import check
                status, body = check.post(self.sock, json.dumps(request).encode())
                self.assertEqual(status, 200)
                self.assertEqual(body, self.bodies[name])
        small = json.loads(self.bodies["small"])
        self.assertEqual(small["result"]["namespace"], "acme.default")
        self.assertLess(len(self.bodies["small"]), 130)
        self.assertEqual(len(json.loads(self.bodies["search"])["result"]["hits"]), 10)
        vector = json.loads(self.bodies["embedding"])["result"]["embeddings"][0]
        self.assertEqual(len(vector), 100_000)
        self.assertTrue(1_200_000 < len(self.bodies["embedding"]) < 1_400_000)

    def test_keeps_connections_unless_asked_to_close(self):
        upstream = targets.FakeUpstream.__new__(targets.FakeUpstream)
        upstream.socket = self.sock
        before, served_before = upstream.counters()
        conn = vesktest.HttpConn(self.sock)
        self.addCleanup(conn.close)
        answers = [conn.request("POST", "/", json.dumps(payloads.REQUESTS[name]))
                   for name in payloads.ORDER]
        self.assertEqual([a.body for a in answers], [self.bodies[n] for n in payloads.ORDER])
        self.assertEqual([a.header("Connection") for a in answers], [None] * 3)
        self.assertFalse(conn.is_closed_by_peer(timeout=0.3))
        last = conn.request("POST", "/", SMALL, {"Connection": "close"})
        self.assertEqual(last.header("Connection"), "close")
        self.assertTrue(conn.is_closed_by_peer())
        after, served_after = upstream.counters()
        # This connection and the second reading's own.
        self.assertEqual((after - before, served_after - served_before), (2, 4))
        r = loadgen("--socket", self.sock, "--body", SMALL, "-c", "4", "-n", "400")
        self.assertEqual((r["ok"], r["errors"], r["connects"]), (400, 0, 4))

    def test_counted_run_with_fresh_connections(self):
        r = loadgen("--socket", self.sock, "--body", SMALL, "--fresh", "-c", "8", "-t", "2",
                    "-n", "500")
        self.assertEqual((r["ok"], r["errors"], r["non2xx"]), (500, 0, 0))
        self.assertEqual(r["connects"], 500)
        self.assertEqual(r["body_bytes_mean"], len(self.bodies["small"]))
        self.assertLessEqual(r["p50_us"], r["p99_us"])
        self.assertLessEqual(r["p99_us"], r["max_us"])

    def test_large_answers_are_read_whole(self):
        r = loadgen("--socket", self.sock, "--body", EMBED, "--fresh", "-c", "4", "-n", "40")
        self.assertEqual((r["ok"], r["errors"]), (40, 0))
        self.assertEqual(r["body_bytes_mean"], len(self.bodies["embedding"]))

    def test_fixed_rate_sends_exactly_its_schedule(self):
        # 2,000/s for 0.5 s is 1,000 slots, whatever the speed of the server.
        r = loadgen("--socket", self.sock, "--body", SMALL, "--fresh", "-c", "16", "-t", "2",
                    "-r", "2000", "-d", "0.5")
        self.assertEqual(r["mode"], "open")
        # The count is the schedule's; the reported rate is not checked, since
        # on a busy machine it includes the last answers' lateness.
        self.assertEqual(r["ok"], 1000)

    def test_connection_failures_are_errors(self):
        r = loadgen("--socket", os.path.join(self.tmp, "absent.sock"), "--body", SMALL,
                    "-c", "2", "-n", "10")
        self.assertEqual((r["ok"], r["errors"]), (0, 10))


class KeepAliveServer(unittest.TestCase):
    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.sock = os.path.join(self.tmp, "ka.sock")
        KeepAliveHandler.connections = 0
        self.server = UnixServer(self.sock, KeepAliveHandler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)

    def test_connections_are_kept(self):
        r = loadgen("--socket", self.sock, "--body", SMALL, "-c", "4", "-n", "200")
        self.assertEqual((r["ok"], r["errors"]), (200, 0))
        self.assertEqual(r["connects"], 4)
        self.assertEqual(KeepAliveHandler.connections, 4)

    def test_non_2xx_is_counted_apart(self):
        r = loadgen("--socket", self.sock, "--body", SMALL, "--path", "/status/501",
                    "-c", "2", "-n", "20")
        self.assertEqual((r["ok"], r["non2xx"], r["errors"], r["last_status"]), (0, 20, 0, 501))

    def test_idle_connections_are_held(self):
        child = subprocess.Popen(
            [vesktest.bin_path("vesk_loadgen"), "--socket", self.sock, "--body", SMALL,
             "--idle", "50", "--hold", "1", "-q"], stdout=subprocess.PIPE, text=True)
        ready = load.parse_fields(child.stdout.readline())
        self.assertEqual((ready["connections"], ready["ok"], ready["errors"]), (50, 50, 0))
        self.assertEqual(KeepAliveHandler.connections, 50)
        child.communicate(timeout=20)
        self.assertEqual(child.returncode, 0)


class FloorPassThrough(unittest.TestCase):
    """vesk_floor between the load generator and the canned upstream, in both
    modes: every answer relayed whole, upstream connections fresh per exchange
    or reused, and traffic it does not handle ends the client's connection."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = vesktest.short_tmpdir()
        cls.up = os.path.join(cls.tmp, "up.sock")
        cls.upstream = targets.FakeUpstream.__new__(targets.FakeUpstream)
        cls.upstream.socket = cls.up
        cls.procs = [subprocess.Popen(
            [vesktest.bin_path("vesk_fake_upstream"), "--listen", cls.up, "--threads", "4"],
            stdout=subprocess.DEVNULL)]
        cls.floors = {}
        for keep in (0, 8):
            path = os.path.join(cls.tmp, f"f{keep}.sock")
            cls.procs.append(subprocess.Popen(
                [vesktest.bin_path("vesk_floor"), "--listen", path, "--upstream", cls.up,
                 "--threads", "2", "--keepalive", str(keep)], stdout=subprocess.DEVNULL))
            cls.floors[keep] = path
        for path in [cls.up] + list(cls.floors.values()):
            vesktest.wait_for(lambda p=path: vesktest.is_listening(p), what=path)
        cls.bodies = {name: subprocess.run(
            [vesktest.bin_path("vesk_fake_upstream"), "--dump", name],
            capture_output=True, check=True).stdout for name in payloads.ORDER}

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.terminate()
            p.wait(timeout=10)

    def test_answers_relayed_whole_in_both_modes(self):
        for keep, path in self.floors.items():
            for name, body in (("small", SMALL), ("embedding", EMBED)):
                with self.subTest(keep=keep, payload=name):
                    before, _ = self.upstream.counters()
                    r = loadgen("--socket", path, "--body", body, "-c", "4", "-t", "2",
                                "-n", "200")
                    after, _ = self.upstream.counters()
                    self.assertEqual((r["ok"], r["errors"], r["non2xx"]), (200, 0, 0))
                    self.assertEqual(r["connects"], 4)  # client connections are kept
                    self.assertEqual(r["body_bytes_mean"], len(self.bodies[name]))
                    opened = after - before - 1
                    if keep:
                        self.assertLessEqual(opened, 4)  # at most one per client in flight
                    else:
                        self.assertEqual(opened, 200)

    def test_answer_bytes_and_close_on_request(self):
        for keep, path in self.floors.items():
            with self.subTest(keep=keep):
                conn = vesktest.HttpConn(path)
                self.addCleanup(conn.close)
                kept = conn.request("POST", "/rpc", SMALL)
                self.assertEqual(kept.raw, b"HTTP/1.1 200 OK\r\nContent-Type: application/json"
                                 b"\r\nContent-Length: %d\r\n\r\n%s"
                                 % (len(self.bodies["small"]), self.bodies["small"]))
                closing = conn.request("POST", "/rpc", SMALL, {"Connection": "close"})
                self.assertEqual(closing.header("Connection"), "close")
                self.assertEqual(closing.body, self.bodies["small"])
                self.assertTrue(conn.is_closed_by_peer())

    def test_unframed_answer_ends_the_client_connection(self):
        # An upstream answering to the end of the stream, without a length.
        bad = os.path.join(self.tmp, "bad.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(bad)
        listener.listen(8)
        self.addCleanup(listener.close)

        def serve():
            c, _ = listener.accept()
            c.recv(65536)
            c.sendall(b"HTTP/1.1 200 OK\r\n\r\n{}")
            c.close()
        threading.Thread(target=serve, daemon=True).start()
        path = os.path.join(self.tmp, "fb.sock")
        floor = subprocess.Popen([vesktest.bin_path("vesk_floor"), "--listen", path,
                                  "--upstream", bad], stdout=subprocess.DEVNULL)
        self.addCleanup(floor.wait, 10)
        self.addCleanup(floor.terminate)
        vesktest.wait_for(lambda: vesktest.is_listening(path), what=path)
        conn = vesktest.HttpConn(path)
        self.addCleanup(conn.close)
        conn.send(b"POST /rpc HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}")
        self.assertTrue(conn.is_closed_by_peer())
        self.assertEqual(conn.buf, b"")


class HarnessHelpers(unittest.TestCase):
    def test_round_rate(self):
        for rate, want in [(19234.5, 19000), (987, 980), (42, 42), (5, 5), (0, 1)]:
            self.assertEqual(scenarios.round_rate(rate), want, rate)

    def test_strace_summary_is_read_with_and_without_errors(self):
        from harness import syscalls
        table = ("% time     seconds  usecs/call     calls    errors syscall\n"
                 "------ ----------- ----------- --------- --------- ----------------\n"
                 " 45.00    0.000450          22        20           epoll_wait\n"
                 " 30.00    0.000300          15        31        10 recvfrom\n"
                 "------ ----------- ----------- --------- --------- ----------------\n"
                 "100.00    0.001000          25        51        10 total\n")
        self.assertEqual(syscalls.parse_summary(table), {"epoll_wait": 20, "recvfrom": 31})

    def test_parse_fields(self):
        self.assertEqual(load.parse_fields("LOADGEN a=1 b=x c=2.5"),
                         {"a": 1.0, "b": "x", "c": 2.5})

    def test_expected_result_strips_only_through_the_proxy(self):
        up = {"namespace": "bench.docs", "hits": [{"namespace": "bench.docs"}]}
        self.assertEqual(payloads.expected_result("search", up, True),
                         {"namespace": "docs", "hits": [{"namespace": "bench.docs"}]})
        self.assertEqual(payloads.expected_result("search", up, False), up)

    def test_nginx_config_is_complete_and_valid(self):
        tmp = vesktest.short_tmpdir(self)
        template = os.path.join(HERE, "..", "nginx.conf.in")
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(tmp, "nginx_tmp", sub))
        for keepalive in (False, True):
            with self.subTest(keepalive=keepalive):
                text = targets.render_nginx_conf(template, tmp, 2, os.path.join(tmp, "u.sock"),
                                                 os.path.join(tmp, "n.sock"), "on", keepalive)
                self.assertNotIn("@", text)
                self.assertIn("worker_processes 2;", text)
                self.assertIn(f"pid {tmp}/n.pid;", text)
                if keepalive:
                    self.assertIn(f"keepalive {targets.UPSTREAM_KEEPALIVE};", text)
                    self.assertIn("proxy_http_version 1.1;", text)
                    self.assertIn('proxy_set_header Connection "";', text)
                else:
                    self.assertNotIn("keepalive ", text.split("upstream fake_upstream")[1])
                    self.assertIn("proxy_http_version 1.0;", text)
                if not os.path.exists("/usr/sbin/nginx"):
                    self.skipTest("nginx is not installed (scripts/install-deps bench)")
                conf = os.path.join(tmp, "n.conf")
                with open(conf, "w") as f:
                    f.write(text)
                out = subprocess.run(["/usr/sbin/nginx", "-t", "-p", tmp + "/", "-c", conf,
                                      "-e", os.path.join(tmp, "err.log")],
                                     capture_output=True, text=True)
                self.assertEqual(out.returncode, 0, out.stderr)


if __name__ == "__main__":
    unittest.main()
