"""The upstream side's limits through the real binary, each set small by its
variable: the bound on one answer, the memory budget (back-pressure under
concurrency, and the one request that needs more than all of it), connect
retries while the upstream's backlog is full, and the upstream idle limit."""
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
from vesktest import (JSON_CT, FakeUpstream, Proxy, http_answer, read_request,  # noqa: E402
                      rpc_body, upstream_error)

MAX_ANSWER = 65536
OK_BODY = b'{"jsonrpc":"2.0","id":1,"result":1}'
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"


def proxy_env(tmp, **limits):
    return vesktest.clean_env(HOME=tmp, NO_COLOR="1", **{k: str(v) for k, v in limits.items()})


def answer_of_size(total):
    """An upstream answer (head included) of exactly `total` bytes whose body
    is a JSON-RPC result, and that result as the client gets it."""
    head_of = lambda n: HEAD + b"Content-Length: %d\r\n\r\n" % n  # noqa: E731
    frame = b'{"jsonrpc":"2.0","result":"","id":1}'
    n = total - len(head_of(0)) - len(frame)
    n -= len(head_of(len(frame) + n)) - len(head_of(0))
    result = "x" * n
    body = b'{"jsonrpc":"2.0","result":"%s","id":1}' % result.encode()
    answer = head_of(len(body)) + body
    assert len(answer) == total, (len(answer), total)
    return answer, b'{"jsonrpc":"2.0","id":1,"result":"%s"}' % result.encode()


class AnswerBound(unittest.TestCase):
    """VESK_PROXY_MAX_ANSWER_BYTES counts the whole answer as read (head and
    body): one byte more than the limit stops the read, closes the upstream
    connection and answers -32603 (502 for the OpenRPC document)."""

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.closed = []
        self.fake = FakeUpstream(self, os.path.join(self.tmp, "u.sock"), handler=self.serve)
        self.script = []
        self.proxy = Proxy(self, self.tmp, upstream=self.fake.path,
                           env=proxy_env(self.tmp, VESK_PROXY_MAX_ANSWER_BYTES=MAX_ANSWER))

    def serve(self, upstream, conn):
        read_request(conn)
        kind, payload = self.script.pop(0)
        sent = 0
        try:
            if kind == "bytes":
                conn.sendall(payload)
                return
            # Endless: a head, then body bytes until the proxy hangs up.
            conn.sendall(payload)
            piece = (b"1000\r\n" + b"7" * 4096 + b"\r\n") if kind == "chunked" else b"7" * 4096
            while sent < 64 * MAX_ANSWER:
                conn.sendall(piece)
                sent += len(piece)
            upstream.record(("never closed", sent))
        except OSError:
            upstream.record(("closed", sent))

    def test_answers_at_and_beyond_the_limit(self):
        inside, inside_body = answer_of_size(MAX_ANSWER)
        beyond, _ = answer_of_size(MAX_ANSWER + 1)
        too_large = ("upstream answer larger than the limit of %d bytes "
                     "(VESK_PROXY_MAX_ANSWER_BYTES)" % MAX_ANSWER)
        cases = [
            ("exactly the limit", ("bytes", inside), inside_body),
            ("one byte more, announced", ("bytes", beyond), upstream_error(too_large)),
            ("one byte more, read to the end",
             ("bytes", beyond.replace(b"Content-Length", b"X-Not-A-Length")), upstream_error(too_large)),
            ("endless Content-Length body",
             ("endless", HEAD + b"Content-Length: 999999999999\r\n\r\n"),
             upstream_error(too_large)),
            ("endless chunked body",
             ("chunked", HEAD + b"Transfer-Encoding: chunked\r\n\r\n"), upstream_error(too_large)),
            ("endless body of unknown length", ("endless", HEAD + b"\r\n"),
             upstream_error(too_large)),
        ]
        for name, script, expected in cases:
            with self.subTest(name):
                self.script.append(script)
                events = len(self.fake.events)
                r = vesktest.request(self.proxy.listen, "POST", "/rpc", rpc_body(), JSON_CT)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.body, expected)
                if script[0] != "bytes":
                    vesktest.wait_for(lambda: len(self.fake.events) > events,
                                      what="the upstream to see its connection closed")
                    what, sent = self.fake.events[-1]
                    self.assertEqual(what, "closed")
                    # What was sent beyond the limit sat in socket buffers.
                    self.assertLess(sent, 16 * MAX_ANSWER)
        self.assertTrue(self.proxy.alive())

    def test_openrpc_document_beyond_the_limit(self):
        beyond, _ = answer_of_size(MAX_ANSWER + 1)
        inside, _ = answer_of_size(MAX_ANSWER)
        inside_body = inside.split(b"\r\n\r\n", 1)[1]  # the document as it is
        self.script += [("bytes", beyond), ("chunked", HEAD + b"Transfer-Encoding: chunked\r\n\r\n"),
                        ("bytes", inside)]
        expected = json.dumps({"error": {
            "code": "upstream_unavailable",
            "message": "Failed to fetch upstream OpenRPC spec: upstream answer larger than the "
                       "limit of %d bytes (VESK_PROXY_MAX_ANSWER_BYTES)" % MAX_ANSWER}},
            separators=(",", ":")).encode()
        for _ in range(2):
            r = vesktest.request(self.proxy.listen, "GET", "/openrpc.json")
            self.assertEqual((r.status, r.body), (502, expected))
        r = vesktest.request(self.proxy.listen, "GET", "/openrpc.json")
        self.assertEqual((r.status, r.body), (200, inside_body))


def big_answer(i, size=1_250_000):
    """A distinct ~1.25 MB answer per request, and the client's copy of it."""
    result = ("%06d" % i) * (size // 6)
    body = b'{"jsonrpc":"2.0","result":"%s","id":1}' % result.encode()
    return http_answer(body), b'{"jsonrpc":"2.0","id":1,"result":"%s"}' % result.encode()


def run_concurrent(listen, n, read_after=1.0, timeout=120):
    """N clients, each on its own connection, each reading its answer only
    `read_after` seconds after sending its request (so that answers pile up
    in the proxy unless something holds them back); the answers in request
    order (the `i` in the params picks the answer)."""
    results = [None] * n

    def one(i):
        try:
            conn = vesktest.HttpConn(listen, timeout=timeout)
            with conn.sock:
                conn.send(vesktest.rpc_request(rpc_body("info", params=[i])))
                time.sleep(read_after)
                results[i] = conn.read_response()
        except Exception as e:  # noqa: BLE001 - reported as the failing answer
            results[i] = e
    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    return results


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class MemoryBudget(unittest.TestCase):
    def start(self, budget, handler=None, **more):
        self.tmp = vesktest.short_tmpdir(self)
        self.fake = FakeUpstream(self, os.path.join(self.tmp, "u.sock"),
                                 handler=handler or self.serve_big)
        self.proxy = Proxy(self, self.tmp, upstream=self.fake.path,
                           env=proxy_env(self.tmp, VESK_PROXY_MEMORY_BUDGET_BYTES=budget, **more))

    @staticmethod
    def serve_big(upstream, conn):
        request = read_request(conn)
        body = request.split(b"\r\n\r\n", 1)[1]
        i = json.loads(body)["params"][0]
        conn.sendall(big_answer(i)[0])

    def test_concurrent_answers_within_a_small_budget(self):
        # Room for about three answers at a time: the others wait, unread, in
        # the upstream's socket, and every one of them is answered exactly.
        budget = 4 * 1024 * 1024
        n = 64
        self.start(budget)
        idle_kb = self.proxy.rss_kb()
        results = run_concurrent(self.proxy.listen, n)
        for i, r in enumerate(results):
            self.assertIsInstance(r, vesktest.Response, r)
            self.assertEqual(r.status, 200)
            self.assertEqual(r.body, big_answer(i)[1], f"answer {i}")
        if vesktest.carries_ubsan():
            return  # the sanitizers' shadow and quarantine make RSS no measure
        peak_kb = peak_rss_kb(self.proxy.pid)
        # Coarse: over the idle footprint, the budget and a half (the one
        # request that may pass it, and the allocator's own slack), a read
        # buffer per connection, and 8 MiB besides; whatever the number of
        # worker threads (nothing is kept per thread).
        bound_kb = idle_kb + (3 * budget // 2 + n * 64 * 1024 + 8 * 1024 * 1024) // 1024
        self.assertLess(peak_kb, bound_kb)
        # Without the budget the same run holds all answers at once (80 MB
        # over the idle footprint, against some 40 MB with it).
        self.assertLess(peak_kb - idle_kb, n * 1_250_000 * 3 // 4 // 1024)

    def test_one_request_larger_than_the_whole_budget(self):
        budget = 1024 * 1024
        self.start(budget, handler=self.serve_sized)
        text = ("upstream answer larger than the whole memory budget of %d bytes "
                "(VESK_PROXY_MEMORY_BUDGET_BYTES)" % budget)
        cases = [
            ("inside the budget", 900_000, None),
            ("announced beyond it", 1_100_000, upstream_error(text)),
            ("beyond it, of unknown length", -1_100_000, upstream_error(text)),
        ]
        for name, size, expected in cases:
            with self.subTest(name):
                r = vesktest.request(self.proxy.listen, "POST", "/rpc",
                                     rpc_body("info", params=[size]), JSON_CT)
                self.assertEqual(r.status, 200)
                if expected is None:
                    self.assertEqual(r.body, answer_of_size(size)[1])
                else:
                    self.assertEqual(r.body, expected)
        # A request body larger than the whole budget is refused as too large.
        small = Proxy(self, self.tmp, upstream=self.fake.path,
                      listen=os.path.join(self.tmp, "small.sock"),
                      env=proxy_env(self.tmp, VESK_PROXY_MEMORY_BUDGET_BYTES=4096))
        body = rpc_body("info", params=["y" * 5000])
        r = vesktest.request(small.listen, "POST", "/rpc", body, JSON_CT)
        self.assertEqual(r.status, 413)
        r = vesktest.request(small.listen, "POST", "/rpc", rpc_body("info", params=["y"]),
                             JSON_CT)
        self.assertEqual(r.status, 200)

    @staticmethod
    def serve_sized(upstream, conn):
        request = read_request(conn)
        size = json.loads(request.split(b"\r\n\r\n", 1)[1])["params"][0]
        if isinstance(size, str):
            conn.sendall(answer_of_size(200)[0])
            return
        answer = answer_of_size(abs(size))[0]
        if size < 0:
            answer = answer.replace(b"Content-Length", b"X-Not-A-Length")
        try:
            conn.sendall(answer)
        except OSError:
            pass


class ConnectBackPressure(unittest.TestCase):
    def test_burst_against_a_small_backlog_is_answered_in_full(self):
        vesktest.raise_own_fd_limit()
        tmp = vesktest.short_tmpdir(self)
        # The upstream starts accepting only once the burst has reached the
        # proxy: its backlog of 128 is full for the rest.
        fake = FakeUpstream(self, os.path.join(tmp, "u.sock"), default=vesktest.OK_ANSWER,
                            backlog=128, accept=False)
        proxy = Proxy(self, tmp, upstream=fake.path, env=proxy_env(tmp))
        n = 1000
        request = vesktest.rpc_request(rpc_body())
        socks = []
        for _ in range(n):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(60)
            s.connect(proxy.listen)
            socks.append(s)
        for s in socks:
            s.sendall(request)
        time.sleep(0.3)
        fake.start_accepting()
        answers = []
        for s in socks:
            with s:
                answers.append(vesktest.HttpConn.over(s).read_response())
        bodies = [a.body for a in answers]
        self.assertEqual(bodies.count(OK_BODY), n,
                         [b for b in bodies if b != bodies[0]][:3])

    def test_full_backlog_waits_for_room_then_gives_up(self):
        tmp = vesktest.short_tmpdir(self)
        path = os.path.join(tmp, "u.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(0)
        fillers = []
        self.addCleanup(lambda: [f.close() for f in fillers])
        while True:  # fill the backlog
            f = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            f.setblocking(False)
            try:
                f.connect(path)
            except BlockingIOError:
                f.close()
                break
            fillers.append(f)
        proxy = Proxy(self, tmp, upstream=path,
                      env=proxy_env(tmp, VESK_PROXY_CONNECT_TIMEOUT_MS=300))
        # Nobody makes room: the connect gives up after its time limit.
        r = vesktest.request(proxy.listen, "POST", "/rpc", rpc_body(), JSON_CT)
        self.assertEqual(r.body, upstream_error("Failed to connect to upstream: " + path))
        # Room is made while the proxy retries: the request is served.
        patient = Proxy(self, tmp, upstream=path, listen=os.path.join(tmp, "q.sock"),
                        env=proxy_env(tmp, VESK_PROXY_CONNECT_TIMEOUT_MS=10000))
        done = []
        t = threading.Thread(target=lambda: done.append(vesktest.request(
            patient.listen, "POST", "/rpc", rpc_body(), JSON_CT)))
        t.start()
        time.sleep(0.3)
        for f in fillers:
            f.close()  # each is accepted, then read to its end at once
        listener.settimeout(10)
        while True:
            conn, _ = listener.accept()
            conn.settimeout(10)
            request = read_request(conn)
            if request.startswith(b"GET /openrpc.json "):
                conn.sendall(vesktest.document_answer())  # the start-up check
                conn.close()
                continue
            if request:
                conn.sendall(vesktest.OK_ANSWER)
                conn.close()
                break
            conn.close()  # a filler
        t.join(20)
        self.assertEqual(done[0].body, OK_BODY)


class UpstreamIdle(unittest.TestCase):
    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.fake = FakeUpstream(self, os.path.join(self.tmp, "u.sock"), handler=self.serve)
        self.script = []

    def serve(self, upstream, conn):
        read_request(conn)
        pieces, pause, hang = self.script.pop(0)
        for piece in pieces:
            time.sleep(pause)
            conn.sendall(piece)
        if hang:
            conn.settimeout(10)
            conn.recv(1)  # silent until the proxy hangs up

    def test_silent_upstream_within_and_beyond_the_limit(self):
        proxy = Proxy(self, self.tmp, upstream=self.fake.path,
                      env=proxy_env(self.tmp, VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS=400))
        idle = upstream_error(
            "upstream sent nothing for 400 ms (VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS)")
        answer = vesktest.OK_ANSWER
        slow = [answer[i:i + 8] for i in range(0, len(answer), 8)]
        cases = [
            ("nothing at all", ([], 0, True), idle),
            ("the head, then silence", ([answer[:40]], 0.05, True), idle),
            # Pieces 100 ms apart: longer than the limit in all, never idle that long.
            ("slow but steady", (slow, 0.1, False), OK_BODY),
        ]
        for name, script, expected in cases:
            with self.subTest(name):
                self.script.append(script)
                r = vesktest.request(proxy.listen, "POST", "/rpc", rpc_body(), JSON_CT)
                self.assertEqual(r.body, expected)

    def test_upstream_that_never_reads_the_request(self):
        # It accepts and then takes no byte: the 1.5 MB request cannot be
        # written past the socket buffers, and the limit bounds that wait too
        # (without it, the write would end only when the upstream hangs up
        # after 5 s, with another error).
        taken = threading.Event()

        def never_read(upstream, conn):
            taken.set()
            time.sleep(5)

        fake = FakeUpstream(self, os.path.join(self.tmp, "n.sock"), handler=never_read)
        proxy = Proxy(self, self.tmp, upstream=fake.path, listen=os.path.join(self.tmp, "q.sock"),
                      env=proxy_env(self.tmp, VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS=1000))
        r = vesktest.request(proxy.listen, "POST", "/rpc",
                             rpc_body("info", params=["w" * 1_500_000]), JSON_CT)
        self.assertTrue(taken.is_set())
        self.assertEqual(r.body, upstream_error(
            "upstream sent nothing for 1000 ms (VESK_PROXY_UPSTREAM_IDLE_TIMEOUT_MS)"))

    def test_no_limit_by_default(self):
        proxy = Proxy(self, self.tmp, upstream=self.fake.path, env=proxy_env(self.tmp))
        self.script.append(([vesktest.OK_ANSWER], 1.0, False))
        r = vesktest.request(proxy.listen, "POST", "/rpc", rpc_body(), JSON_CT)
        self.assertEqual(r.body, OK_BODY)


if __name__ == "__main__":
    unittest.main()
