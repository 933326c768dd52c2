"""Strict request framing against the real binary. Every request whose body
framing is ambiguous gets 400 with a plain-text body and a closed connection,
and never reaches the upstream; so do requests the HTTP parser cannot read.
Each case is sent whole and again split around every byte (each byte read on
its own), on one proxy: a check that only works when a request arrives in one
read is caught. Well-framed requests go through the same loop as controls."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

BODY = b'{"jsonrpc":"2.0","method":"info","id":1}'
FORWARDED = b'{"id":1,"jsonrpc":"2.0","method":"info","params":null}'
CHUNKED_BODY = b"5\r\nhello\r\n0\r\n\r\n"
ANSWER = b'{"jsonrpc":"2.0","result":{"ok":true},"id":1}'
ANSWER_SORTED = b'{"id":1,"jsonrpc":"2.0","result":{"ok":true}}'  # as POST / returns it


def post(headers, body, version="HTTP/1.1", target="/"):
    head = f"POST {target} {version}\r\nHost: localhost\r\n" + "".join(
        h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


# (name, request bytes, status): each must be refused with that status and a
# close: 400 for framing a peer could read otherwise, 501 for a transfer coding
# that is not implemented.
REFUSED = [
    ("te_gzip", post(["Transfer-Encoding: gzip"], CHUNKED_BODY), 501),
    ("te_chunked_chunked", post(["Transfer-Encoding: chunked, chunked"], CHUNKED_BODY), 400),
    ("te_gzip_chunked", post(["Transfer-Encoding: gzip, chunked"], CHUNKED_BODY), 501),
    ("te_identity", post(["Transfer-Encoding: identity"], CHUNKED_BODY), 501),
    ("te_two_lines", post(["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"],
                          CHUNKED_BODY), 400),
    ("te_on_http_1_0", post(["Transfer-Encoding: chunked"], CHUNKED_BODY, "HTTP/1.0"), 400),
    ("te_and_cl", post(["Transfer-Encoding: chunked", "Content-Length: 15"], CHUNKED_BODY), 400),
    ("cl_plus", post(["Content-Length: +5"], b"hello"), 400),
    ("cl_hex", post(["Content-Length: 0x10"], b"0123456789abcdef"), 400),
    ("cl_underscore", post(["Content-Length: 1_0"], b"0123456789"), 400),
    ("cl_2_pow_64", post(["Content-Length: 18446744073709551616"], b"x"), 400),
    ("cl_two_values", post(["Content-Length: 5", "Content-Length: 6"], b"hello!"), 400),
    ("te_gzip_on_rpc", post(["Content-Type: application/json", "Transfer-Encoding: gzip"],
                            CHUNKED_BODY, target="/rpc"), 501),
    ("bad_request_line", b"GARBAGE\r\n\r\n", 400),
]

# Well-framed requests of POST /: each must reach the upstream once with the
# forwarded body and get the upstream's answer.
ACCEPTED = [
    ("content_length", post([f"Content-Length: {len(BODY)}"], BODY)),
    ("chunked", post(["Transfer-Encoding: chunked"],
                     b"%x\r\n%s\r\n0\r\n\r\n" % (len(BODY), BODY))),
    ("chunked_in_two", post(["Transfer-Encoding: chunked"],
                            b"10\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (
                                BODY[:16], len(BODY) - 16, BODY[16:]))),
]


def pieces_around(data, i):
    """The request with byte i read on its own: before it, it, after it."""
    return [data[:i], data[i:i + 1], data[i + 1:]]


def deliveries(listen, data):
    """Sends `data` whole, then with every byte on its own: all at once on as
    many connections, one round of pieces at a time. Returns, per delivery,
    what came back and whether the proxy closed."""
    plans = [[data]] + [pieces_around(data, i) for i in range(len(data))]
    socks = [vesktest.connect(listen) for _ in plans]
    try:
        vesktest.send_in_pieces(list(zip(socks, plans)))
        return [vesktest.read_to_eof(s) for s in socks]
    finally:
        for s in socks:
            s.close()


def delivery_name(offset):
    return "whole" if offset == 0 else f"byte {offset - 1} alone"


# A complete request that must never be run when it arrives as another
# request's body: it would clear the tenant's default namespace.
SMUGGLED = (b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 50\r\n\r\n"
            b'{"jsonrpc":"2.0","method":"index.clear","id":666}')
HEALTH = b'{"service":"vesk_embedder_proxy","status":"ok","version":"0.5.0"}'
# Ends every connection of the body table: its answer is the last one.
LAST = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def with_body(method, target, framing, body, headers=()):
    head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n" + "".join(
        h + "\r\n" for h in headers)
    if framing == "none":
        return (head + "\r\n").encode()
    if framing == "length":
        return (head + f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    half = len(body) // 2
    return (head + "Transfer-Encoding: chunked\r\n\r\n").encode() + b"%x\r\n%s\r\n%x\r\n%s\r\n0\r\n\r\n" % (
        half, body[:half], len(body) - half, body[half:])


JSON = ("Content-Type: application/json",)
# (method, target, extra headers, body sent, status, what reaches the upstream
# per request with a body, or None): the routes that have no use for a body get
# the smuggled request as theirs; the JSON-RPC routes get a request to forward
# (without one, /rpc answers 400 and / a JSON-RPC parse error, and nothing is
# forwarded).
BODY_ROUTES = [
    ("GET", "/health", (), SMUGGLED, 200, None),
    ("HEAD", "/health", (), SMUGGLED, 200, None),
    ("GET", "/.well-known/veskservice.json", (), SMUGGLED, 200, None),
    ("GET", "/openrpc.json", (), SMUGGLED, 200, b"GET /openrpc.json HTTP/1.1"),
    ("OPTIONS", "/rpc", (), SMUGGLED, 200, None),
    ("GET", "/missing", (), SMUGGLED, 404, None),
    ("POST", "/health", (), SMUGGLED, 405, None),
    ("GET", "/rpc", JSON, SMUGGLED, 405, None),
    ("POST", "/rpc", JSON, BODY, {"none": 400}, FORWARDED),
    ("POST", "/", (), BODY, {"none": 200}, FORWARDED),
]


class ProxyCase(unittest.TestCase):
    """A proxy in front of a fake upstream that answers ANSWER to everything."""

    @classmethod
    def setUpClass(cls):
        vesktest.raise_own_fd_limit()

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        # Every split of a case is in flight at once: the upstream's backlog
        # must hold them all.
        self.upstream = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u.sock"),
                                              default=vesktest.http_answer(ANSWER))
        self.proxy = vesktest.Proxy(self, self.tmp)

    def tearDown(self):
        if self.proxy.alive():
            self.proxy.assert_clean_exit(self)

    def forwarded(self):
        with self.upstream.lock:
            return list(self.upstream.requests)


class Framing(ProxyCase):
    def setUp(self):
        super().setUp()
        self.baseline_fds = self.proxy.steady_fd_count()

    def deliveries(self, data):
        return deliveries(self.proxy.listen, data)

    def check_refused(self, name, data, status=400):
        for offset, (raw, closed) in enumerate(self.deliveries(data)):
            with self.subTest(case=name, delivery=delivery_name(offset)):
                self.assertTrue(closed, "the proxy kept the connection open")
                responses = vesktest.split_responses(raw)
                self.assertEqual(len(responses), 1, raw)
                got, headers, body = responses[0]
                self.assertEqual(got, status, raw)
                self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
                self.assertTrue(body, "a refusal says why")

    def test_ambiguous_framing_is_refused_and_never_forwarded(self):
        for name, data, status in REFUSED:
            self.check_refused(name, data, status)
        self.assertEqual(self.upstream.requests, [])
        self.assertTrue(self.proxy.alive())
        self.proxy.wait_fds(self.baseline_fds)

    def test_header_too_large_is_431_and_closed(self):
        data = post(["X-Filler: " + "a" * (64 * 1024), "Content-Length: 2"], b"{}")
        with vesktest.connect(self.proxy.listen) as s:
            vesktest.send_quietly(s, data)
            raw, closed = vesktest.read_to_eof(s)
        self.assertTrue(closed)
        [(status, headers, _)] = vesktest.split_responses(raw)
        self.assertEqual(status, 431)
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(self.upstream.requests, [])

    def test_well_framed_requests_pass_in_any_pieces(self):
        expected_forwards = 0
        for name, data in ACCEPTED:
            results = self.deliveries(data + b"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            expected_forwards += len(results)
            for offset, (raw, closed) in enumerate(results):
                with self.subTest(case=name, delivery=delivery_name(offset)):
                    self.assertTrue(closed)
                    responses = vesktest.split_responses(raw)
                    self.assertEqual([r[0] for r in responses], [200, 404], raw)
                    self.assertEqual(responses[0][2].decode(), ANSWER_SORTED.decode())
        forwarded = self.forwarded()
        self.assertEqual(len(forwarded), expected_forwards)
        for req in forwarded:
            self.assertTrue(req.endswith(b"\r\n\r\n" + FORWARDED), req)
        self.proxy.wait_fds(self.baseline_fds)

    def test_requests_after_an_idle_wait_of_any_size(self):
        # Between requests a connection waits with a small first read; a head
        # or body longer than that is read on after it, whole.
        conn = vesktest.HttpConn(self.proxy.listen)
        try:
            for filler, pad in [(0, 0), (400, 0), (3000, 0), (100, 500), (6000, 200000)]:
                with self.subTest(filler=filler, pad=pad):
                    time.sleep(0.05)  # the connection is idle when the request comes
                    body = BODY[:-1] + b',"pad":"' + b"x" * pad + b'"}'
                    headers = {"X-Filler": "a" * filler} if filler else {}
                    resp = conn.request("POST", "/", body, headers)
                    self.assertEqual(resp.status, 200, resp)
                    self.assertEqual(resp.body, ANSWER_SORTED)
        finally:
            conn.close()
        forwarded = self.forwarded()
        self.assertEqual(len(forwarded), 5)
        for req in forwarded:
            self.assertTrue(req.endswith(b"\r\n\r\n" + FORWARDED), req[-200:])


class BodiesAreNeverRequests(ProxyCase):
    """Every request's body is consumed by its framing before the next request
    is read, whether or not its route reads it: a request hidden in a body
    never reaches the upstream, and each request gets exactly one answer."""

    def test_body_table_whole_and_split(self):
        expected_upstream = []
        for method, target, headers, body, status, upstream_sees in BODY_ROUTES:
            for framing in ("none", "length", "chunked"):
                data = with_body(method, target, framing, body, headers)
                results = deliveries(self.proxy.listen, data + LAST)
                bodiless = (0,) if method == "HEAD" else ()
                for offset, (raw, closed) in enumerate(results):
                    with self.subTest(method=method, target=target, framing=framing,
                                      delivery=delivery_name(offset)):
                        self.assertTrue(closed, raw)
                        answers = vesktest.split_responses(raw, bodiless)
                        want = status.get(framing, 200) if isinstance(status, dict) else status
                        self.assertEqual([a[0] for a in answers], [want, 200], raw)
                        self.assertEqual(answers[1][2], HEALTH)
                        if method == "HEAD":
                            self.assertEqual(answers[0][1]["content-length"], str(len(HEALTH)))
                if upstream_sees is not None and (framing != "none" or method == "GET"):
                    expected_upstream += [upstream_sees] * len(results)
        seen = self.forwarded()
        self.assertFalse([r for r in seen if b"index.clear" in r])
        self.assertEqual(len(seen), len(expected_upstream))
        for want in set(expected_upstream):
            matching = [r for r in seen if r.startswith(want) or r.endswith(b"\r\n\r\n" + want)]
            self.assertEqual(len(matching), expected_upstream.count(want), want)

    def test_body_over_the_limit_is_refused_then_closed(self):
        limit = 2 * 1024 * 1024
        big = b"x" * (limit + 1)
        cases = [
            ("declared length", b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
             % len(big) + big[:1000] + SMUGGLED),
            ("chunked", b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             + b"%x\r\n%s\r\n0\r\n\r\n" % (len(big), big) + SMUGGLED),
            ("chunked in small chunks", b"OPTIONS /rpc HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n" + b"10000\r\n" + b"y" * 0x10000 + b"\r\n"
             + (b"10000\r\n" + b"y" * 0x10000 + b"\r\n") * 32 + b"0\r\n\r\n" + SMUGGLED),
        ]
        for name, data in cases:
            with self.subTest(case=name), vesktest.connect(self.proxy.listen) as s:
                sender = threading.Thread(target=vesktest.send_quietly, args=(s, data))
                sender.start()
                raw, closed = vesktest.read_to_eof(s)
                sender.join()
                self.assertTrue(closed)
                [(status, headers, _)] = vesktest.split_responses(raw)
                self.assertEqual(status, 413)
                self.assertEqual(headers.get("connection"), "close")
        self.assertEqual(self.forwarded(), [])

    def test_malformed_chunked_body_is_refused_then_closed(self):
        data = (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                b"zz\r\n" + SMUGGLED)
        with vesktest.connect(self.proxy.listen) as s:
            s.sendall(data)
            raw, closed = vesktest.read_to_eof(s)
        self.assertTrue(closed)
        [(status, _, _)] = vesktest.split_responses(raw)
        self.assertEqual(status, 400)
        self.assertEqual(self.forwarded(), [])

    def test_curl_get_with_a_body_twice_on_one_connection(self):
        body_file = os.path.join(self.tmp, "smuggled")
        with open(body_file, "wb") as f:
            f.write(SMUGGLED)
        for extra in ((), ("-H", "Transfer-Encoding: chunked")):
            with self.subTest(extra=extra):
                r = vesktest.curl(self.proxy.listen, "/health", "-X", "GET", "--data-binary",
                                  "@" + body_file, *extra, "-v", "http://localhost/health")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, HEALTH + HEALTH)
                self.assertIn(b"Re-using existing connection", r.stderr)
        self.assertEqual(self.forwarded(), [])


if __name__ == "__main__":
    unittest.main()
