"""Faults of the upstream and of clients against the real binary. Whatever the
upstream does, the client gets the documented JSON-RPC error (or the answer, if
what arrived decodes); whatever a client does, the proxy keeps serving, holds no
descriptor afterwards and exits cleanly on SIGTERM."""
import json
import os
import select
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

ANSWER = b'{"jsonrpc":"2.0","result":{"ok":true},"id":1}'
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
CHUNKED_HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
BAD_UTF8 = HEAD + b"Content-Length: 16\r\n\r\n" + b'{"result":"\xff"}'
BAD_UTF8_INDEX = BAD_UTF8.index(b"\xff")
UPSTREAM_ERROR = "Proxy upstream error: "
# Clients that leave while their requests wait upstream, many at once.
LEAVER_THREADS = 8
LEAVERS_PER_THREAD = 100
LEAVE_AFTER = 0.02  # seconds between a request and its client leaving


def resets(upstream, conn):
    """Waits for the request, then closes without reading it: the proxy's
    socket is reset."""
    select.select([conn], [], [], 10)
    upstream.record(b"reset")


def hangs(upstream, conn):
    """Reads the request, never answers, and records when the proxy closes."""
    upstream.record(("request", vesktest.read_request(conn)))
    conn.settimeout(60)
    while True:
        try:
            chunk = conn.recv(4096)
        except socket.timeout:
            upstream.record(("still open", None))
            return
        if not chunk:
            upstream.record(("eof", None))
            return


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


# (name, what the upstream answers, the message of the -32603 error, or None
# when the client gets ANSWER's result).
UPSTREAM_FAULTS = [
    ("closes after the headers", HEAD,
     UPSTREAM_ERROR + "Malformed HTTP response from upstream"),
    ("closes right after the blank line", HEAD + b"\r\n",
     UPSTREAM_ERROR + "Failed to parse upstream JSON: EOF while parsing a value at line 1 "
     "column 0 (0 bytes withheld)"),
    # The body cut short is counted, never shown.
    ("half a chunk, then closes", CHUNKED_HEAD + b"30\r\n" + ANSWER[:20],
     UPSTREAM_ERROR + "Failed to parse upstream JSON: EOF while parsing a string at line 1 "
     "column 20 (20 bytes withheld)"),
    ("whole chunk, no last chunk, closes",
     CHUNKED_HEAD + b"%x\r\n%s\r\n" % (len(ANSWER), ANSWER), None),
    ("half a chunk-size line, then closes", CHUNKED_HEAD + b"3",
     UPSTREAM_ERROR + "Failed to parse upstream JSON: EOF while parsing a value at line 1 "
     "column 0 (0 bytes withheld)"),
    ("invalid UTF-8", BAD_UTF8,
     UPSTREAM_ERROR + "Invalid UTF-8 in upstream response: invalid utf-8 sequence of 1 bytes "
     f"from index {BAD_UTF8_INDEX}"),
]
# The I/O error a reset gives: the proxy was reading, or still writing.
RESET_TEXTS = {UPSTREAM_ERROR + "Connection reset by peer", UPSTREAM_ERROR + "Broken pipe"}


class Fixture(unittest.TestCase):
    def start(self, upstream, **proxy_args):
        """`upstream`: the bytes every request is answered with, or a handler
        that owns each upstream connection."""
        self.tmp = vesktest.short_tmpdir(self)
        path = os.path.join(self.tmp, "u.sock")
        if callable(upstream):
            self.upstream = vesktest.FakeUpstream(self, path, handler=upstream)
        else:
            self.upstream = vesktest.FakeUpstream(self, path, default=upstream)
        self.proxy = vesktest.Proxy(self, self.tmp, **proxy_args)
        self.baseline_fds = self.proxy.steady_fd_count()

    def tearDown(self):
        if hasattr(self, "proxy") and self.proxy.alive():
            self.proxy.assert_clean_exit(self)

    def rpc(self, conn, target="/rpc", body=None):
        body = body or vesktest.rpc_body("info")
        return conn.request("POST", target, body, {"Content-Type": "application/json"})

    def assert_still_serving(self):
        r = vesktest.request(self.proxy.listen, "GET", "/health")
        self.assertEqual(r.status, 200)


class UpstreamFaults(Fixture):
    def test_fault_table(self):
        for name, handler, message in UPSTREAM_FAULTS:
            with self.subTest(fault=name):
                self.start(handler)
                conn = vesktest.HttpConn(self.proxy.listen)
                typed = self.rpc(conn)
                raw = self.rpc(conn, "/")
                conn.close()
                self.assertEqual((typed.status, raw.status), (200, 200))
                if message is None:
                    self.assertEqual(typed.body, b'{"jsonrpc":"2.0","id":1,"result":{"ok":true}}')
                    self.assertEqual(raw.body, b'{"id":1,"jsonrpc":"2.0","result":{"ok":true}}')
                else:
                    error = {"code": -32603, "message": message}
                    self.assertEqual(typed.body, compact({"jsonrpc": "2.0", "id": 1, "error": error}))
                    self.assertEqual(raw.body, compact({"error": error, "id": 1, "jsonrpc": "2.0"}))
                self.assertEqual(self.upstream.accepted, 2)
                self.proxy.wait_fds(self.baseline_fds)
                self.proxy.assert_clean_exit(self)

    def test_upstream_resets(self):
        self.start(resets)
        conn = vesktest.HttpConn(self.proxy.listen)
        for target in ("/rpc", "/", "/rpc"):
            answer = json.loads(self.rpc(conn, target).body)
            self.assertIn(answer["error"]["message"], RESET_TEXTS, answer)
            self.assertEqual(answer["error"]["code"], -32603)
        conn.close()
        self.assertEqual(self.upstream.accepted, 3)
        self.proxy.wait_fds(self.baseline_fds)

    def test_client_leaving_closes_the_waiting_upstream_connection(self):
        self.start(hangs)
        requests = [
            ("/rpc", vesktest.rpc_request(vesktest.rpc_body("search", ["q", 5, "docs"]))),
            ("/", vesktest.rpc_request(vesktest.rpc_body("info"), target="/")),
            ("/openrpc.json", b"GET /openrpc.json HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for i, (target, data) in enumerate(requests):
            with self.subTest(target=target):
                client = vesktest.connect(self.proxy.listen)
                client.sendall(data)
                vesktest.wait_for(lambda: len(self.upstream.events) == 2 * i + 1,
                                  what="the request upstream")
                self.assertEqual(self.upstream.events[-1][0], "request")
                client.close()
                vesktest.wait_for(lambda: len(self.upstream.events) == 2 * i + 2,
                                  what="the proxy closing the upstream connection")
                self.assertEqual(self.upstream.events[-1][0], "eof")
                self.proxy.wait_fds(self.baseline_fds)
        self.assert_still_serving()


class UpstreamBacklogFull(Fixture):
    # A full Unix backlog makes connect fail with EAGAIN at once: that is a
    # connect failure, not a connection whose first write fails.
    def test_is_a_connect_failure(self):
        tmp = vesktest.short_tmpdir(self)
        path = os.path.join(tmp, "u.sock")
        vesktest.FakeUpstream(self, path, backlog=0, accept=False)
        fillers = []
        self.addCleanup(lambda: [f.close() for f in fillers])
        for _ in range(64):
            f = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            f.setblocking(False)
            fillers.append(f)
            if f.connect_ex(path) != 0:
                break
        self.proxy = vesktest.Proxy(self, tmp, upstream=path)
        conn = vesktest.HttpConn(self.proxy.listen)
        answer = self.rpc(conn)
        conn.close()
        error = {"code": -32603, "message": UPSTREAM_ERROR + "Failed to connect to upstream: " + path}
        self.assertEqual(answer.body, compact({"jsonrpc": "2.0", "id": 1, "error": error}))


class ClientsLeaveWhileWaiting(Fixture):
    # Many clients leaving at once: a watch of the client that takes a stale
    # readiness report for "still there" misses about 1 in 100 of them.
    def test_many_at_once_release_every_upstream_connection(self):
        self.start(hangs)
        threads = [threading.Thread(target=self.leave_while_waiting, args=(LEAVERS_PER_THREAD,))
                   for _ in range(LEAVER_THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        total = LEAVER_THREADS * LEAVERS_PER_THREAD
        vesktest.wait_for(lambda: self.upstream.accepted == total, what="every request upstream")
        try:
            vesktest.wait_for(lambda: self.count("eof") == total, timeout=5,
                              what="the proxy closing every upstream connection")
        finally:
            leaked = total - self.count("eof")
        self.assertEqual(leaked, 0)
        self.proxy.wait_fds(self.baseline_fds)

    def count(self, kind):
        with self.upstream.lock:
            return sum(1 for e in self.upstream.events if e[0] == kind)

    def leave_while_waiting(self, n):
        for i in range(n):
            with vesktest.connect(self.proxy.listen) as s:
                s.sendall(vesktest.rpc_request(vesktest.rpc_body("info", id_=i)))
                time.sleep(LEAVE_AFTER)


class ClientFaults(Fixture):
    def test_client_leaves_in_the_middle_of_a_request(self):
        self.start(vesktest.http_answer(ANSWER))
        full = vesktest.rpc_request(vesktest.rpc_body("info"))
        chunked = (b"POST /rpc HTTP/1.1\r\nContent-Type: application/json\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n40\r\n{\"jsonrpc\"")
        cases = [
            ("half the request line", full[:9]),
            ("half the header", full[:full.index(b"Content-Length")]),
            ("header, no body", full[:full.index(b"\r\n\r\n") + 4]),
            ("half the body", full[:-10]),
            ("half a chunk", chunked),
            ("half a chunk-size line", chunked[:chunked.index(b"40") + 1]),
        ]
        socks = [vesktest.connect(self.proxy.listen) for _ in cases]
        for s, (_, data) in zip(socks, cases):
            s.sendall(data)
        time.sleep(vesktest.PIECE_PAUSE)
        for s in socks:
            s.close()
        self.proxy.wait_fds(self.baseline_fds)
        self.assertEqual(self.upstream.accepted, 0)
        conn = vesktest.HttpConn(self.proxy.listen)
        self.assertEqual(json.loads(self.rpc(conn).body)["result"], {"ok": True})
        conn.close()

    # A half-closed client is still reading (nc -N, socat, shell pipelines):
    # only both sides closed means it left.
    def test_half_closed_client_still_gets_its_answers(self):
        def answers_late(upstream, conn):
            upstream.record(vesktest.read_request(conn))
            time.sleep(0.2)
            conn.sendall(vesktest.http_answer(ANSWER))
        self.start(answers_late)
        for target in ("/rpc", "/"):
            with self.subTest(target=target):
                with vesktest.connect(self.proxy.listen) as s:
                    s.sendall(vesktest.rpc_request(vesktest.rpc_body("info"), target=target))
                    s.shutdown(socket.SHUT_WR)
                    raw, closed = vesktest.read_to_eof(s)
                self.assertTrue(closed)
                self.assertEqual([r[0] for r in vesktest.split_responses(raw)], [200], raw)

    def test_empty_chunked_body_read_in_pieces(self):
        # The last chunk "0\r\n" read apart from the CR and LF that end the
        # body: Beast 1.81 asserts `n >= 5` in parse_chunk_header here, which
        # ends the whole process when assertions are compiled in.
        self.start(vesktest.http_answer(ANSWER))
        head = b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        conn = vesktest.HttpConn(self.proxy.listen)
        vesktest.send_in_pieces([(conn.sock, [head + b"0\r\n", b"\r", b"\n"])])
        try:
            answer = conn.read_response()
        except (EOFError, OSError) as e:
            self.fail(f"no answer ({e}); proxy alive: {self.proxy.alive()}; "
                      f"{self.proxy.stderr()[-600:]}")
        finally:
            conn.close()
        self.assertEqual(answer.status, 200)
        self.assertTrue(answer.body.startswith(b'{"error":{"code":-32700,"message":"Parse error: '),
                        answer.body)


@unittest.skipIf(vesktest.carries_ubsan(), vesktest.FULL_TABLE_UNDER_UBSAN)
class DescriptorsRunOut(Fixture):
    """With every descriptor the proxy may open in use, accepting pauses
    between tries instead of retrying at once, and resumes by itself when
    descriptors are free again."""
    FD_LIMIT = 48
    CLIENTS = 80
    STILL_CONNECTED = 20  # the clients kept once the others are gone
    ACCEPT_PAUSE = 0.1  # the proxy's pause, in seconds
    OVERLOAD = 1.0  # seconds the table is kept full

    def accept_errors(self):
        return [l for l in self.proxy.stderr().splitlines()
                if "Accept error: Too many open files" in l]

    def test_accepting_pauses_and_resumes(self):
        # The connection cap derived from so small a limit would stop
        # accepting long before the table is full; set above it, the cap
        # leaves the descriptor shortage to this pause.
        env = vesktest.clean_env(HOME=vesktest.short_tmpdir(self), NO_COLOR="1",
                                 VESK_PROXY_MAX_CONNECTIONS=str(self.CLIENTS * 2))
        # On one processor: the runtime's loops are one per processor, each
        # with its own descriptors, and the table's size is set for one.
        self.start(vesktest.http_answer(ANSWER), fd_limit=self.FD_LIMIT, env=env, one_cpu=True)
        started = time.monotonic()
        clients = [vesktest.connect(self.proxy.listen) for _ in range(self.CLIENTS)]
        self.addCleanup(lambda: [c.close() for c in clients])
        vesktest.wait_for(lambda: self.proxy.fd_count() >= self.FD_LIMIT,
                          what="the proxy's descriptor table full")
        time.sleep(self.OVERLOAD)
        self.assertTrue(self.accept_errors(), "accepting never failed")
        for c in clients[:-self.STILL_CONNECTED]:
            c.close()
        # The rest were waiting in the backlog: they are accepted and served.
        for c in clients[-self.STILL_CONNECTED:]:
            answer = vesktest.HttpConn.over(c).request("GET", "/health")
            self.assertEqual(answer.status, 200)
        elapsed = time.monotonic() - started
        self.assert_still_serving()
        # One line per pause at most, where a loop that retries at once
        # writes tens of thousands a second.
        errors = len(self.accept_errors())
        self.assertLessEqual(errors, int(elapsed / self.ACCEPT_PAUSE) + 2,
                             f"{errors} accept errors in {elapsed:.2f}s")
        for c in clients:
            c.close()
        self.proxy.wait_fds(self.baseline_fds)


class LogRootNotWritable(Fixture):
    def test_proxy_serves_on(self):
        tmp = vesktest.short_tmpdir(self)
        blocker = os.path.join(tmp, "file")
        with open(blocker, "w") as f:
            f.write("not a directory\n")
        env = vesktest.clean_env(HOME=os.path.join(blocker, "home"), NO_COLOR="1")
        self.start(vesktest.http_answer(ANSWER), env=env)
        conn = vesktest.HttpConn(self.proxy.listen)
        for _ in range(3):
            self.assertEqual(json.loads(self.rpc(conn).body)["result"], {"ok": True})
        conn.close()
        self.assert_still_serving()
        self.proxy.assert_clean_exit(self)
        self.assertIn("vesk-logger: write failed: ", self.proxy.stderr())
        self.assertIn("Listening on unix:", self.proxy.stdout())


if __name__ == "__main__":
    unittest.main()
