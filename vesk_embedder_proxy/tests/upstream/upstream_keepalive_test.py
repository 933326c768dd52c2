"""Upstream connections kept alive (VESK_PROXY_UPSTREAM_KEEPALIVE) through the
real binary, against a scripted upstream that serves several requests per
connection: what is sent, when a connection is used again, and what closes
it (an answer that asks to close, misframing, an upstream that closes idle
connections or sends bytes nobody asked for). The client's answers are the
default mode's for the same answers; only bytes after a framed answer are
never handed on."""
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import FakeUpstream, HttpConn, JSON_CT, Proxy, read_request, rpc_body  # noqa: E402

RESULT = b'{"jsonrpc":"2.0","id":1,"result":1}'
BODY = b'{"jsonrpc":"2.0","result":1,"id":1}'


def framed(body=BODY, extra=b""):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
            % len(body)) + extra + b"\r\n" + body


def chunked(body=BODY):
    half = len(body) // 2
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n"
            + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (half, body[:half], len(body) - half,
                                                      body[half:]))


class KeptUpstream(unittest.TestCase):
    """Each connection the fake accepts serves requests until the proxy
    closes it; `answer(i)` says what the i-th request of the run gets and
    what happens after it ("keep", "close", or bytes sent later)."""

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.requests = []
        self.lock = threading.Lock()
        self.script = None
        self.fake = FakeUpstream(self, os.path.join(self.tmp, "u.sock"), handler=self.serve)

    def start(self, keepalive="4", **env):
        env = vesktest.clean_env(HOME=self.tmp, NO_COLOR="1", **env)
        if keepalive is not None:
            env["VESK_PROXY_UPSTREAM_KEEPALIVE"] = keepalive
        # One event loop: every client connection meets the same pool.
        self.proxy = Proxy(self, self.tmp, upstream=self.fake.path, env=env, one_cpu=True)

    def serve(self, upstream, conn):
        while True:
            req = read_request(conn)
            if not req:
                return
            with self.lock:
                index = len(self.requests)
                self.requests.append(req)
            answer, after = self.script(index)
            conn.sendall(answer)
            if after == "close":
                return
            if isinstance(after, bytes):
                time.sleep(0.05)
                conn.sendall(after)

    def post_all(self, n, fresh_clients=False):
        client = None
        out = []
        for i in range(n):
            if client is None or fresh_clients:
                client = HttpConn(self.proxy.listen)
                self.addCleanup(client.close)
            out.append(client.request("POST", "/rpc", rpc_body(), JSON_CT))
            time.sleep(0.1 if fresh_clients else 0.02)
        return out

    def assert_all_ok(self, responses):
        for r in responses:
            self.assertEqual((r.status, r.body), (200, RESULT), r)

    def test_a_well_framed_answer_keeps_the_connection(self):
        for name, answer in [("length", framed()), ("chunked", chunked())]:
            with self.subTest(name):
                self.setUp()
                self.script = lambda i, a=answer: (a, "keep")
                self.start()
                self.assert_all_ok(self.post_all(5) + self.post_all(3, fresh_clients=True))
                self.assertEqual(self.fake.accepted, 1)
                for req in self.requests:
                    self.assertNotIn(b"connection:", req.lower())
                    self.assertTrue(req.startswith(b"POST / HTTP/1.1\r\nHost: localhost\r\n"))

    def test_what_closes_a_kept_connection(self):
        cases = [
            # (name, answer, what the upstream does after it)
            ("answer asks to close", framed(extra=b"Connection: close\r\n"), "keep"),
            ("http/1.0 answer", framed().replace(b"HTTP/1.1", b"HTTP/1.0", 1), "keep"),
            ("upstream closes idle connections", framed(), "close"),
            ("bytes nobody asked for", framed(), b"HTTP/1.1 200 OK\r\n\r\n"),
            ("bytes right after the answer", framed() + b"junk", "keep"),
            ("two lengths", framed(extra=b"Content-Length: 36\r\n"), "close"),
            ("chunk size with a sign", chunked().replace(b"\r\n\r\n11\r\n", b"\r\n\r\n+11\r\n"),
             "keep"),
        ]
        for name, answer, after in cases:
            with self.subTest(name):
                self.setUp()
                self.script = lambda i, a=answer, f=after: (a, f)
                self.start()
                self.assert_all_ok(self.post_all(4, fresh_clients=True))
                self.assertEqual(self.fake.accepted, 4)

    def test_a_close_delimited_answer_is_read_to_the_end_of_the_stream(self):
        answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + BODY
        self.script = lambda i: (answer, "close")
        self.start()
        self.assert_all_ok(self.post_all(3))
        self.assertEqual(self.fake.accepted, 3)

    def test_an_error_answer_closes_the_connection(self):
        # Not JSON: the client gets the error, and the connection goes.
        self.script = lambda i: (framed(b"{nope") if i == 0 else framed(), "keep")
        self.start()
        first, second, third = self.post_all(3)
        self.assertEqual(first.status, 200)
        self.assertIn(b"-32603", first.body)
        self.assert_all_ok([second, third])
        self.assertEqual(self.fake.accepted, 2)

    def test_the_openrpc_document_uses_kept_connections_too(self):
        doc = b'{"openrpc":"1.2.6","methods":[]}'
        self.script = lambda i: (framed(doc), "keep")
        self.start()
        client = HttpConn(self.proxy.listen)
        self.addCleanup(client.close)
        for _ in range(3):
            r = client.request("GET", "/openrpc.json")
            self.assertEqual((r.status, r.body), (200, doc), r)
        self.assertEqual(self.fake.accepted, 1)
        self.assertTrue(self.requests[0].startswith(b"GET /openrpc.json HTTP/1.1\r\n"))
        self.assertNotIn(b"connection:", self.requests[0].lower())

    def test_no_more_idle_connections_than_asked(self):
        # Eight clients at once each take a connection; afterwards at most
        # two stay open at the upstream.
        self.script = lambda i: (framed(), "keep")
        self.start(keepalive="2")
        gate = threading.Barrier(8)
        results = []

        def one():
            gate.wait()
            results.append(vesktest.request(self.proxy.listen, "POST", "/rpc", rpc_body(),
                                            JSON_CT))

        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assert_all_ok(results)
        vesktest.wait_for(lambda: self.proxy.socket_count() <= 2 + 1 + 1,
                          what="idle upstream connections closed down to the pool's size")

    def test_default_mode_still_closes_every_exchange(self):
        # The upstream honours the close it is asked for.
        self.script = lambda i: (framed(), "close")
        self.start(keepalive=None)
        self.assert_all_ok(self.post_all(3))
        self.assertEqual(self.fake.accepted, 3)
        for req in self.requests:
            self.assertIn(b"\r\nConnection: close\r\n\r\n", req)


if __name__ == "__main__":
    unittest.main()
