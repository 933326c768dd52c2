"""Strict request framing against the real binary. Every request whose body
framing is ambiguous gets 400 with a plain-text body and a closed connection,
and never reaches the upstream; so do requests the HTTP parser cannot read.
Each case is sent whole and again split around every byte (each byte read on
its own), on one proxy: a check that only works when a request arrives in one
read is caught. Well-framed requests go through the same loop as controls."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import robustlib  # noqa: E402
from robustlib import vesktest  # noqa: E402

BODY = b'{"jsonrpc":"2.0","method":"info","id":1}'
FORWARDED = b'{"id":1,"jsonrpc":"2.0","method":"info","params":null}'
CHUNKED_BODY = b"5\r\nhello\r\n0\r\n\r\n"
ANSWER = b'{"jsonrpc":"2.0","result":{"ok":true},"id":1}'
ANSWER_SORTED = b'{"id":1,"jsonrpc":"2.0","result":{"ok":true}}'  # as POST / returns it


def post(headers, body, version="HTTP/1.1", target="/"):
    head = f"POST {target} {version}\r\nHost: localhost\r\n" + "".join(
        h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


# (name, request bytes): each must be refused with 400 and a close.
REFUSED = [
    ("te_gzip", post(["Transfer-Encoding: gzip"], CHUNKED_BODY)),
    ("te_chunked_chunked", post(["Transfer-Encoding: chunked, chunked"], CHUNKED_BODY)),
    ("te_gzip_chunked", post(["Transfer-Encoding: gzip, chunked"], CHUNKED_BODY)),
    ("te_two_lines", post(["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"],
                          CHUNKED_BODY)),
    ("te_on_http_1_0", post(["Transfer-Encoding: chunked"], CHUNKED_BODY, "HTTP/1.0")),
    ("te_and_cl", post(["Transfer-Encoding: chunked", "Content-Length: 15"], CHUNKED_BODY)),
    ("cl_plus", post(["Content-Length: +5"], b"hello")),
    ("cl_hex", post(["Content-Length: 0x10"], b"0123456789abcdef")),
    ("cl_underscore", post(["Content-Length: 1_0"], b"0123456789")),
    ("cl_2_pow_64", post(["Content-Length: 18446744073709551616"], b"x")),
    ("cl_two_values", post(["Content-Length: 5", "Content-Length: 6"], b"hello!")),
    ("te_gzip_on_rpc", post(["Content-Type: application/json", "Transfer-Encoding: gzip"],
                            CHUNKED_BODY, target="/rpc")),
    ("bad_request_line", b"GARBAGE\r\n\r\n"),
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


class Framing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        robustlib.raise_own_fd_limit()

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        # Every split of a case is in flight at once: the upstream's backlog
        # must hold them all.
        self.upstream = robustlib.RawUpstream(self, os.path.join(self.tmp, "u.sock"),
                                              robustlib.answering(vesktest.http_answer(ANSWER)))
        self.proxy = robustlib.RobustProxy(self, self.tmp)
        self.baseline_fds = self.proxy.steady_fd_count()

    def tearDown(self):
        if self.proxy.alive():
            self.proxy.assert_clean_exit(self)

    def deliveries(self, data):
        """Whole, then every byte on its own: all sent at once on as many
        connections, one round of pieces at a time."""
        plans = [[data]] + [pieces_around(data, i) for i in range(len(data))]
        socks = [robustlib.connect(self.proxy.listen) for _ in plans]
        try:
            robustlib.send_in_pieces(list(zip(socks, plans)))
            return [robustlib.read_to_eof(s) for s in socks]
        finally:
            for s in socks:
                s.close()

    def check_refused(self, name, data):
        for offset, (raw, closed) in enumerate(self.deliveries(data)):
            where = "whole" if offset == 0 else f"byte {offset - 1} alone"
            with self.subTest(case=name, delivery=where):
                self.assertTrue(closed, "the proxy kept the connection open")
                responses = robustlib.split_responses(raw)
                self.assertEqual(len(responses), 1, raw)
                status, headers, body = responses[0]
                self.assertEqual(status, 400, raw)
                self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
                self.assertTrue(body, "a refusal says why")

    def test_ambiguous_framing_is_refused_and_never_forwarded(self):
        for name, data in REFUSED:
            self.check_refused(name, data)
        self.assertEqual(self.upstream.events, [])
        self.assertTrue(self.proxy.alive())
        self.proxy.wait_fds(self.baseline_fds)

    def test_header_too_large_is_431_and_closed(self):
        data = post(["X-Filler: " + "a" * (64 * 1024), "Content-Length: 2"], b"{}")
        with robustlib.connect(self.proxy.listen) as s:
            robustlib.send_quietly(s, data)
            raw, closed = robustlib.read_to_eof(s)
        self.assertTrue(closed)
        [(status, headers, _)] = robustlib.split_responses(raw)
        self.assertEqual(status, 431)
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(self.upstream.events, [])

    def test_well_framed_requests_pass_in_any_pieces(self):
        expected_forwards = 0
        for name, data in ACCEPTED:
            results = self.deliveries(data + b"GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n")
            expected_forwards += len(results)
            for offset, (raw, closed) in enumerate(results):
                where = "whole" if offset == 0 else f"byte {offset - 1} alone"
                with self.subTest(case=name, delivery=where):
                    self.assertTrue(closed)
                    responses = robustlib.split_responses(raw)
                    self.assertEqual([r[0] for r in responses], [200, 404], raw)
                    self.assertEqual(responses[0][2].decode(), ANSWER_SORTED.decode())
        with self.upstream.lock:
            forwarded = list(self.upstream.events)
        self.assertEqual(len(forwarded), expected_forwards)
        for req in forwarded:
            self.assertTrue(req.endswith(b"\r\n\r\n" + FORWARDED), req)
        self.proxy.wait_fds(self.baseline_fds)


if __name__ == "__main__":
    unittest.main()
