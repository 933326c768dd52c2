"""The memory budget through the real binary: it never deadlocks behind an
upstream that serves one connection at a time, a request waiting for budget
leaves the line as soon as its client leaves, and only an answer larger than
the whole budget is refused as such."""
import json
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import JSON_CT, FakeUpstream, Proxy, read_request, rpc_body  # noqa: E402

MIB = 1024 * 1024
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"


def proxy_env(tmp, **limits):
    return vesktest.clean_env(HOME=tmp, NO_COLOR="1", **{k: str(v) for k, v in limits.items()})


def answer(size, letter, length_known):
    """An upstream answer whose body is a JSON-RPC result of `size` letters,
    framed by Content-Length or read to the end; and the client's copy."""
    result = letter * size
    body = b'{"jsonrpc":"2.0","result":"%s","id":1}' % result.encode()
    framing = b"Content-Length: %d\r\n" % len(body) if length_known else b""
    return HEAD + framing + b"\r\n" + body, b'{"jsonrpc":"2.0","id":1,"result":"%s"}' % result.encode()


def post(sock, body, chunked=False):
    """Sends a POST /rpc of `body`, with Content-Length or in chunks."""
    head = b"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    if chunked:
        piece = 256 * 1024
        data = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                        for i in range(0, len(body), piece))
        sock.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n" + data + b"0\r\n\r\n")
    else:
        sock.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)


class NoDeadlock(unittest.TestCase):
    """Budget 8 MiB, an upstream that serves one connection at a time. X is
    served first and its answer needs more than the budget has left, because
    Y0-Y2 hold shares for 1.9 MB bodies that the upstream takes only after
    X's answer has been read. X's growth passes the budget, and every request
    is answered exactly."""

    def test_oldest_growth_passes_while_the_others_wait_on_the_upstream(self):
        cases = [
            ("answer with Content-Length, bodies with Content-Length", True, False),
            ("answer read to the end, bodies in chunks", False, True),
        ]
        for name, length_known, chunked in cases:
            with self.subTest(name):
                self.run_case(length_known, chunked)

    def run_case(self, length_known, chunked):
        tmp = vesktest.short_tmpdir(self)
        one_at_a_time = threading.Lock()
        ys_sent = threading.Event()
        x_answer, x_expected = answer(3_000_000, "x", length_known)

        def serve(upstream, conn):
            with one_at_a_time:
                request = read_request(conn)
                who = json.loads(request.split(b"\r\n\r\n", 1)[1])["params"][0]
                if who == "x":
                    # X's answer starts only once the bodies hold the budget.
                    ys_sent.wait(20)
                    conn.sendall(x_answer)
                else:
                    conn.sendall(vesktest.http_answer('{"jsonrpc":"2.0","result":"y","id":1}'))
                upstream.record(who[:1])

        fake = FakeUpstream(self, os.path.join(tmp, "u.sock"), handler=serve)
        proxy = Proxy(self, tmp, upstream=fake.path,
                      env=proxy_env(tmp, VESK_PROXY_MEMORY_BUDGET_BYTES=8 * MIB))
        x = vesktest.connect(proxy.listen, timeout=30)
        self.addCleanup(x.close)
        post(x, rpc_body("info", params=["x"]))
        vesktest.wait_for(lambda: fake.accepted >= 1, what="X at the upstream")
        ys = []
        for _ in range(3):
            y = vesktest.connect(proxy.listen, timeout=30)
            self.addCleanup(y.close)
            post(y, rpc_body("info", params=["y" * 1_900_000]), chunked=chunked)
            ys.append(y)
        time.sleep(0.3)  # the proxy has read the bodies and waits on the upstream
        ys_sent.set()
        r = vesktest.HttpConn.over(x).read_response()
        self.assertEqual((r.status, r.body), (200, x_expected))
        for y in ys:
            r = vesktest.HttpConn.over(y).read_response()
            self.assertEqual(r.body, b'{"jsonrpc":"2.0","id":1,"result":"y"}')
        self.assertEqual(fake.events, ["x", "y", "y", "y"])


class LeavingWaiter(unittest.TestCase):
    """A request waiting for budget watches its client: a client that leaves
    takes its request out of the line and frees its connection at once. One
    holder keeps most of the 4 MiB budget (an answer announced at nearly all
    of it, sent in two parts); 30 clients wait for budget and give up after
    1 s."""

    BUDGET = 4 * MIB

    def start_holder(self, room):
        """The proxy and the holder, which leaves `room` bytes of the budget."""
        tmp = vesktest.short_tmpdir(self)
        self.release = threading.Event()
        self.addCleanup(self.release.set)
        frame = len(answer(0, "h", True)[0]) + 2  # the length's digits grow
        hold_answer, self.hold_expected = answer(self.BUDGET - room - frame - 1, "h", True)

        def serve(upstream, conn):
            request = read_request(conn)
            who = json.loads(request.split(b"\r\n\r\n", 1)[1])["params"][0]
            if who == "hold":
                conn.sendall(hold_answer[:1000])
                self.release.wait(30)
                conn.sendall(hold_answer[1000:])
            else:
                conn.sendall(vesktest.http_answer('{"jsonrpc":"2.0","result":"s","id":1}'))

        fake = FakeUpstream(self, os.path.join(tmp, "u.sock"), handler=serve)
        self.proxy = Proxy(self, tmp, upstream=fake.path,
                           env=proxy_env(tmp, VESK_PROXY_MEMORY_BUDGET_BYTES=self.BUDGET))
        self.baseline = self.proxy.steady_fd_count()
        self.holder = vesktest.connect(self.proxy.listen, timeout=30)
        self.addCleanup(self.holder.close)
        post(self.holder, rpc_body("info", params=["hold"]))
        vesktest.wait_for(lambda: fake.accepted >= 1, what="the holder at the upstream")
        time.sleep(0.2)  # its answer's head is in, and its share grown

    def wait_and_leave(self, request):
        """30 clients send `request`, wait for budget, and give up after 1 s:
        their descriptors go at once."""
        waiters = []
        for _ in range(30):
            w = vesktest.connect(self.proxy.listen, timeout=30)
            self.addCleanup(w.close)
            w.sendall(request)
            waiters.append(w)
        vesktest.wait_for(lambda: self.proxy.fd_count() >= self.baseline + 2 + 30,
                          what="the waiting clients' connections")
        time.sleep(1.0)
        for w in waiters:
            w.close()
        self.proxy.wait_fds(self.baseline + 2, timeout=2.0)

    def finish_holder(self):
        self.release.set()
        r = vesktest.HttpConn.over(self.holder).read_response()
        self.assertEqual(r.body, self.hold_expected)

    def test_waiters_for_an_answer_buffer_leave_the_line(self):
        # Less room than an answer's first read buffer: each GET waits for it.
        self.start_holder(room=1000)
        self.wait_and_leave(b"GET /openrpc.json HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.finish_holder()
        self.assertTrue(self.proxy.alive())

    def test_waiters_for_a_body_leave_the_line(self):
        # Room for a small request, not for the 1 MB bodies announced before it.
        self.start_holder(room=200_000)
        self.wait_and_leave(b"POST /rpc HTTP/1.1\r\nHost: localhost\r\n"
                            b"Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n")
        # A small request that came behind them is answered while the holder
        # still holds its share.
        small = vesktest.HttpConn(self.proxy.listen, timeout=3)
        self.addCleanup(small.close)
        r = small.request("POST", "/rpc", rpc_body("info", params=["s"]), JSON_CT)
        self.assertEqual(r.body, b'{"jsonrpc":"2.0","id":1,"result":"s"}')
        self.finish_holder()


class OnlyTooLargeIsRefused(unittest.TestCase):
    """An answer of unknown length asks for what it needs, up to the whole
    budget: every answer that fits in the budget passes, with or without
    Content-Length, and only one larger than the whole budget is refused with
    the budget's text."""

    def test_answers_up_to_the_whole_budget(self):
        tmp = vesktest.short_tmpdir(self)
        budget = 48 * MIB

        def serve(upstream, conn):
            request = read_request(conn)
            size, length_known = json.loads(request.split(b"\r\n\r\n", 1)[1])["params"]
            whole, _ = answer(size, "c", length_known)
            try:
                conn.sendall(whole)
            except OSError:
                pass

        fake = FakeUpstream(self, os.path.join(tmp, "u.sock"), handler=serve)
        proxy = Proxy(self, tmp, upstream=fake.path,
                      env=proxy_env(tmp, VESK_PROXY_MEMORY_BUDGET_BYTES=budget))
        frame = len(answer(0, "c", False)[0])
        too_large = vesktest.upstream_error(
            "upstream answer larger than the whole memory budget of %d bytes "
            "(VESK_PROXY_MEMORY_BUDGET_BYTES)" % budget)
        cases = [
            # (result letters, Content-Length, passes)
            (40_000_000, False, True),
            (40_000_000, True, True),
            (budget - frame, False, True),  # the whole budget exactly
            (budget - frame + 1, False, False),
            (budget - frame + 1, True, False),
        ]
        for size, length_known, passes in cases:
            with self.subTest(size=size, length_known=length_known):
                r = vesktest.request(proxy.listen, "POST", "/rpc",
                                     rpc_body("info", params=[size, length_known]), JSON_CT)
                self.assertEqual(r.status, 200)
                if passes:
                    self.assertEqual(r.body, answer(size, "c", length_known)[1])
                else:
                    self.assertEqual(r.body, too_large)


if __name__ == "__main__":
    unittest.main()
