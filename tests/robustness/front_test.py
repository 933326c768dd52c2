"""The front's reading of HTTP/1.1 against the real binary: the versions it
serves, Host, connection options, target forms, empty lines, the answers it
refuses with, what it reads of a refused body, and the bounds on what a client
can make it hold (a chunk-size line without an end, lingering after a close).
Each table case is sent whole and again with every byte read on its own."""
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

HEALTH = b'{"service":"vesk_embedder_proxy","status":"ok","version":"0.5.0"}'
GET = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
LAST = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
TEXT_BODY = b"x" * 51


def chunked(target="/health", extra=b""):
    return (b"POST " + target.encode() + b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            + extra + b"\r\n")


# (name, bytes sent, statuses answered in order, whether the proxy closes
# before the client does). Cases that keep the connection end with LAST, so
# that every delivery ends with a close.
CASES = [
    ("empty lines before a request line", b"\r\n" + GET + b"\r\n\r\n" + LAST, [200, 200], True),
    ("HTTP/1.2 is served as 1.1", b"GET /health HTTP/1.2\r\nHost: x\r\n\r\n" + LAST, [200, 200],
     True),
    ("HTTP/2.0", b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n" + GET, [505], True),
    ("HTTP/3.0", b"GET /health HTTP/3.0\r\nHost: x\r\n\r\n" + GET, [505], True),
    ("a malformed version", b"GET /health HTTP/1.x\r\nHost: x\r\n\r\n" + GET, [400], True),
    ("close on a second Connection line",
     b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"
     + GET, [200], True),
    ("close in a list of options",
     b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n" + GET, [200],
     True),
    ("no Host on HTTP/1.1", b"GET /health HTTP/1.1\r\n\r\n" + GET, [400], True),
    ("two Host fields", b"GET /health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n" + GET, [400], True),
    ("an invalid Host", b"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n" + GET, [400], True),
    ("no Host on HTTP/1.0 is fine", b"GET /health HTTP/1.0\r\n\r\n", [200], True),
    ("415 reads its body and keeps the connection",
     b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 51\r\n\r\n"
     + TEXT_BODY + LAST, [415, 200], True),
    ("415 reads a chunked body too",
     chunked("/rpc", b"Content-Type: text/plain\r\n") + b"3\r\nabc\r\n0\r\n\r\n" + LAST,
     [415, 200], True),
    ("an unknown transfer coding", chunked("/", b"X: y\r\n").replace(b"chunked", b"gzip, chunked")
     + b"0\r\n\r\n", [501], True),
    ("identity", chunked("/").replace(b"chunked", b"identity") + b"0\r\n\r\n", [501], True),
    ("trailers too long", chunked() + b"0\r\nT: " + b"t" * 17000 + b"\r\n\r\n" + GET, [431],
     True),
    ("trailers within the bound", chunked() + b"0\r\nT: v\r\n\r\n" + LAST, [405, 200], True),
    ("GET *", b"GET * HTTP/1.1\r\nHost: x\r\n\r\n" + GET, [400], True),
    ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + LAST, [200, 200], True),
    ("an authority-form GET", b"GET example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n" + GET, [400],
     True),
    ("CONNECT", b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n" + LAST,
     [405, 200], True),
    ("a chunk-size line too long", chunked() + b"5;a=" + b"x" * 5000 + b"\r\nhello\r\n0\r\n\r\n"
     + GET, [400], True),
    ("a chunk size of 17 digits", chunked() + b"10000000000000000\r\n" + GET, [400], True),
]


def pieces_around(data, i):
    return [data[:i], data[i:i + 1], data[i + 1:]]


def deliveries(listen, data, every=1):
    """`data` whole, then with every `every`-th byte read on its own, all at
    once on as many connections. Returns (bytes, closed) per delivery."""
    plans = [[data]] + [pieces_around(data, i) for i in range(0, len(data), every)]
    socks = [vesktest.connect(listen) for _ in plans]
    try:
        vesktest.send_in_pieces(list(zip(socks, plans)))
        return [vesktest.read_to_eof(s) for s in socks]
    finally:
        for s in socks:
            s.close()


class Fixture(unittest.TestCase):
    def setUp(self):
        vesktest.raise_own_fd_limit()
        self.tmp = vesktest.short_tmpdir(self)
        self.upstream = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u.sock"),
                                              default=vesktest.http_answer(b"{}"))


class Table(Fixture):
    def setUp(self):
        super().setUp()
        self.proxy = vesktest.Proxy(self, self.tmp)

    def test_cases_whole_and_a_byte_at_a_time(self):
        for name, data, statuses, closes in CASES:
            # Long cases are split around every byte of their first and
            # last 400, and every 97th in between.
            every = 1 if len(data) < 1200 else 97
            for offset, (raw, closed) in enumerate(deliveries(self.proxy.listen, data, every)):
                with self.subTest(case=name, delivery=offset):
                    self.assertEqual(closed, closes, raw)
                    answers = vesktest.split_responses(raw)
                    self.assertEqual([a[0] for a in answers], statuses, raw)
                    for status, headers, body in answers:
                        if status == 200 and body:
                            self.assertIn(body, (HEALTH, b""))
                        if status >= 400 and status != 405:
                            self.assertEqual(headers.get("content-type"),
                                             "text/plain; charset=utf-8")
                    if statuses[-1] >= 400 and statuses[-1] not in (405, 415):
                        self.assertEqual(answers[-1][1].get("connection"), "close")
        self.assertTrue(self.proxy.alive())
        self.assertEqual(self.upstream.requests, [])

    def test_status_lines(self):
        for data, line in [
            (b"GET /health HTTP/1.2\r\nHost: x\r\n\r\n", b"HTTP/1.1 200 OK\r\n"),
            (b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported\r\n"),
            (chunked() .replace(b"chunked", b"gzip"), b"HTTP/1.1 501 Not Implemented\r\n"),
            (chunked() + b"0\r\nT: " + b"t" * 17000 + b"\r\n\r\n",
             b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
        ]:
            with self.subTest(data=data[:40]), vesktest.connect(self.proxy.listen) as s:
                vesktest.send_quietly(s, data)
                raw, _ = vesktest.read_to_eof(s)
                self.assertTrue(raw.startswith(line), raw)

    def test_connect_is_told_the_methods(self):
        r = vesktest.HttpConn(self.proxy.listen)
        try:
            resp = r.request("CONNECT", "example.com:443")
            self.assertEqual(resp.status, 405)
            self.assertEqual(resp.header("allow"), "GET,HEAD,POST")
        finally:
            r.close()

    def test_no_100_continue_to_http_1_0(self):
        body = b'{"jsonrpc":"2.0","method":"info","id":1}'
        head = b"Host: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body)
        # HTTP/1.1: the go-ahead, exactly, then the answer once the body came.
        with vesktest.connect(self.proxy.listen) as s:
            s.sendall(b"POST / HTTP/1.1\r\n" + head)
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n"))
        # HTTP/1.0: the final answer only (a 1.0 client sends its body anyway).
        with vesktest.connect(self.proxy.listen) as s:
            s.sendall(b"POST / HTTP/1.0\r\n" + head)
            time.sleep(0.2)
            s.sendall(body)
            raw, closed = vesktest.read_to_eof(s)
            self.assertTrue(closed)
            self.assertTrue(raw.startswith(b"HTTP/1.0 200 OK\r\n"), raw)
            self.assertEqual(len(vesktest.split_responses(raw)), 1)


class Bounds(Fixture):
    """What a client can make the proxy hold: memory and time."""

    def test_a_chunk_size_line_without_an_end_holds_no_memory(self):
        proxy = vesktest.Proxy(self, self.tmp)
        head = b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        before = proxy.rss_kb()
        for name, line_start in (("extensions", b"5;a="), ("leading zeros", b"0")):
            run = (b"0" if name == "leading zeros" else b"a") * (64 * 1024 * 1024)
            with self.subTest(case=name, delivery="whole"), vesktest.connect(proxy.listen) as s:
                sender = threading.Thread(target=vesktest.send_quietly,
                                          args=(s, head + line_start + run))
                sender.start()
                raw, closed = vesktest.read_to_eof(s)
                sender.join()
                self.assertTrue(closed)
                self.assertEqual([r[0] for r in vesktest.split_responses(raw)], [400], raw)
            with self.subTest(case=name, delivery="dribbled"), vesktest.connect(proxy.listen) as s:
                s.sendall(head + line_start)
                for _ in range(6000):
                    if not vesktest.send_quietly(s, run[:1]):
                        break
                raw, closed = vesktest.read_to_eof(s)
                self.assertTrue(closed)
                self.assertEqual([r[0] for r in vesktest.split_responses(raw)], [400], raw)
        # A coarse bound: 128 MiB were offered; well under that was held.
        self.assertLess(proxy.rss_kb() - before, 32 * 1024)
        self.assertTrue(proxy.alive())

    def test_lingering_is_bounded_and_does_not_hold_a_shutdown(self):
        # A grace period far longer than the linger bound: a lingering
        # connection that counted as in flight would hold the exit for it.
        env = vesktest.clean_env(HOME=self.tmp, NO_COLOR="1",
                                 VESK_PROXY_SHUTDOWN_GRACE_MS="60000")
        proxy = vesktest.Proxy(self, self.tmp, env=env)
        refused = b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
        stop = threading.Event()

        def trickle(sock):
            while not stop.is_set() and vesktest.send_quietly(sock, b"x"):
                time.sleep(0.2)

        # A client that trickles a byte every 0.2 s after its refusal is
        # closed within the linger bound, not held for ever.
        with vesktest.connect(proxy.listen, timeout=30) as s:
            s.sendall(refused)
            t = threading.Thread(target=trickle, args=(s,))
            t.start()
            raw, closed = vesktest.read_to_eof(s)
            stop.set()
            t.join()
            self.assertTrue(closed)
            self.assertEqual([r[0] for r in vesktest.split_responses(raw)], [501])
        # SIGTERM while one connection lingers and one is idle: both are
        # closed at once and the proxy exits without waiting out the grace.
        stop.clear()
        lingering = vesktest.connect(proxy.listen, timeout=30)
        idle = vesktest.connect(proxy.listen, timeout=30)
        lingering.sendall(refused)
        self.assertTrue(lingering.recv(100).startswith(b"HTTP/1.1 501"))
        t = threading.Thread(target=trickle, args=(lingering,))
        t.start()
        try:
            started = time.monotonic()
            proxy.stop(signal.SIGTERM, timeout=20)
            self.assertLess(time.monotonic() - started, 20)
            self.assertEqual(proxy.proc.returncode, 0)
        finally:
            stop.set()
            t.join()
            lingering.close()
            idle.close()
        self.assertFalse(os.path.exists(proxy.listen))

    def test_a_request_cut_off_by_the_shutdown_is_not_an_upstream_error(self):
        def hangs(upstream, conn):
            upstream.record(vesktest.read_request(conn))
            conn.settimeout(30)
            try:
                upstream.record("eof" if conn.recv(1) == b"" else "data")
            except OSError:
                upstream.record("eof")

        self.upstream.close()
        upstream = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u2.sock"), handler=hangs)
        env = vesktest.clean_env(HOME=self.tmp, NO_COLOR="1", VESK_PROXY_SHUTDOWN_GRACE_MS="300")
        proxy = vesktest.Proxy(self, self.tmp, upstream=upstream.path, env=env)
        conns = [vesktest.connect(proxy.listen, timeout=30) for _ in range(2)]
        for c in conns:
            c.sendall(vesktest.rpc_request(vesktest.rpc_body("info")))
        vesktest.wait_for(lambda: len(upstream.events) >= 2, what="requests upstream")
        status, out, err = proxy.stop(signal.SIGTERM, timeout=10)
        self.assertEqual(status, 0, err)
        for c in conns:
            self.assertEqual(vesktest.read_to_eof(c), (b"", True))
            c.close()
        self.assertEqual(out.count("Request cut off at the end of the shutdown grace period"), 2,
                         out)
        self.assertNotIn("Upstream error", err)
        self.assertNotIn("ERROR", err + out)
        vesktest.wait_for(lambda: upstream.events.count("eof") == 2,
                          what="both upstream connections closed")


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
error_log {tmp}/nginx-error.log;
pid {tmp}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nb;
  proxy_temp_path {tmp}/np;
  fastcgi_temp_path {tmp}/nf;
  uwsgi_temp_path {tmp}/nu;
  scgi_temp_path {tmp}/ns;
  server {{
    listen unix:{tmp}/n.sock;
    location / {{ return 200 "ok"; }}
  }}
}}
"""

# Cases where the proxy reads HTTP/1.1 as nginx does: the same statuses, in
# the same order, on one connection.
REFERENCE = [
    b"\r\n" + GET + b"\r\n\r\n" + LAST,
    b"GET /health HTTP/1.2\r\nHost: x\r\n\r\n" + LAST,
    b"GET /health HTTP/2.0\r\nHost: x\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, close\r\n\r\n" + GET,
    b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"
    + GET,
    b"GET /health HTTP/1.1\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
    b"GET /health HTTP/1.1\r\nHost: a b\r\n\r\n",
    chunked().replace(b"chunked", b"gzip, chunked") + b"0\r\n\r\n",
    chunked().replace(b"chunked", b"identity"),
    b"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
    b"GET example.com:443 HTTP/1.1\r\nHost: x\r\n\r\n",
    chunked() + b"10000000000000000\r\n",
]


@unittest.skipUnless(shutil.which("nginx"), "nginx is not installed")
class LikeNginx(Fixture):
    def test_the_same_statuses_as_nginx(self):
        proxy = vesktest.Proxy(self, self.tmp)
        with open(os.path.join(self.tmp, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(tmp=self.tmp))
        nginx = subprocess.Popen(["nginx", "-c", os.path.join(self.tmp, "nginx.conf"),
                                  "-p", self.tmp], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(nginx.wait)
        self.addCleanup(nginx.kill)
        nginx_sock = os.path.join(self.tmp, "n.sock")
        vesktest.wait_for(lambda: vesktest.is_listening(nginx_sock), what="nginx")

        def statuses(path, data):
            with vesktest.connect(path) as s:
                vesktest.send_quietly(s, data)
                raw, closed = vesktest.read_to_eof(s)
            return [int(line.split(b" ")[1]) for line in raw.split(b"\r\n")
                    if line.startswith(b"HTTP/1.1 ")], closed

        for data in REFERENCE:
            with self.subTest(data=data[:60]):
                self.assertEqual(statuses(proxy.listen, data), statuses(nginx_sock, data))


if __name__ == "__main__":
    unittest.main()
