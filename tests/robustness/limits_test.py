"""The client limits through the real binary, set small by their variables: the
time limits on a request's head, its body, an idle keep-alive connection and
an answer's write; the connection cap; the drain after SIGTERM; and a start-up
refused over an invalid value."""
import json
import os
import select
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

ANSWER = b'{"jsonrpc":"2.0","result":{"ok":true},"id":1}'
# The time limits of TimeLimits, in seconds.
LIMIT = 0.8
LIMIT_MS = str(int(LIMIT * 1000))
# A large answer, far beyond what the socket buffers between proxy and client hold.
BIG_RESULT = b"x" * (4 * 1024 * 1024)
BIG_ANSWER = b'{"jsonrpc":"2.0","result":"' + BIG_RESULT + b'","id":1}'
BIG_DOC = json.loads(BIG_ANSWER)
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"


def answering(answer):
    """An upstream handler: records the request, writes `answer`, closes."""
    def handler(upstream, conn):
        upstream.record(vesktest.read_request(conn))
        conn.sendall(answer)
    return handler


def proxy_env(tmp, **limits):
    return vesktest.clean_env(HOME=tmp, NO_COLOR="1", **limits)


def closed_within(sock, timeout):
    """(closed, bytes read): whether the peer closed or reset within `timeout`."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False, data
        r, _, _ = select.select([sock], [], [], left)
        if not r:
            return False, data
        try:
            chunk = sock.recv(65536)
        except OSError:
            return True, data
        if not chunk:
            return True, data
        data += chunk


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Fixture(unittest.TestCase):
    def start(self, handler, **limits):
        self.tmp = vesktest.short_tmpdir(self)
        self.upstream = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u.sock"), handler=handler)
        self.proxy = vesktest.Proxy(self, self.tmp, env=proxy_env(self.tmp, **limits))
        self.baseline_fds = self.proxy.steady_fd_count()

    def assert_served(self, conn):
        answer = vesktest.HttpConn.over(conn).request("GET", "/health")
        self.assertEqual(answer.status, 200)


class TimeLimits(Fixture):
    def setUp(self):
        self.start(answering(vesktest.http_answer(ANSWER)),
                   VESK_PROXY_HEADER_TIMEOUT_MS=LIMIT_MS, VESK_PROXY_BODY_TIMEOUT_MS=LIMIT_MS,
                   VESK_PROXY_KEEPALIVE_TIMEOUT_MS=LIMIT_MS, VESK_PROXY_SEND_TIMEOUT_MS=LIMIT_MS)

    def tearDown(self):
        self.proxy.wait_fds(self.baseline_fds)
        self.proxy.assert_clean_exit(self)

    def test_request_head(self):
        # Inside: the head in pieces, all of it well within the limit.
        inside = vesktest.connect(self.proxy.listen)
        vesktest.send_in_pieces([(inside, [HEALTH[:5], HEALTH[5:12], HEALTH[12:]])], pause=0.1)
        self.assertEqual(vesktest.HttpConn.over(inside).read_response().status, 200)
        inside.close()
        # One byte at a time, each far inside the limit: the head as a whole
        # is not, and the connection is closed without an answer.
        slow = vesktest.connect(self.proxy.listen)
        silent = vesktest.connect(self.proxy.listen)
        started = time.monotonic()
        closed = False
        for byte in (HEALTH[:-4] + b"X-Pad: " + b"p" * 200):
            if not vesktest.send_quietly(slow, bytes([byte])):
                closed = True
                break
            closed, data = closed_within(slow, 0.1)
            self.assertEqual(data, b"")
            if closed:
                break
        elapsed = time.monotonic() - started
        self.assertTrue(closed, "a head sent one byte every 0.1 s was never cut off")
        self.assertGreaterEqual(elapsed, LIMIT * 0.9)
        # A connection that never sends a byte is closed as well.
        self.assertEqual(closed_within(silent, 10), (True, b""))
        slow.close()
        silent.close()

    def test_request_body(self):
        body = vesktest.rpc_body("info")
        request = vesktest.rpc_request(body)
        head_len = len(request) - len(body)
        # Inside: pieces of the body further apart than nothing but closer
        # than the limit, for longer in all than the limit.
        inside = vesktest.connect(self.proxy.listen)
        pieces = [request[:head_len]] + [body[i:i + 6] for i in range(0, len(body), 6)]
        self.assertGreater((len(pieces) - 1) * LIMIT / 3, LIMIT)
        vesktest.send_in_pieces([(inside, pieces)], pause=LIMIT / 3)
        self.assertEqual(vesktest.HttpConn.over(inside).read_response().status, 200)
        inside.close()
        self.assertEqual(json.loads(self.upstream.events[-1].split(b"\r\n\r\n", 1)[1])["method"],
                         "info")
        # A body that stops half way: closed without an answer, and nothing
        # reaches the upstream.
        accepted = self.upstream.accepted
        stalled = vesktest.connect(self.proxy.listen)
        stalled.sendall(request[:head_len + len(body) // 2])
        self.assertEqual(closed_within(stalled, 10), (True, b""))
        stalled.close()
        self.assertEqual(self.upstream.accepted, accepted)

    def test_idle_keepalive(self):
        conn = vesktest.connect(self.proxy.listen)
        self.assert_served(conn)
        time.sleep(LIMIT / 3)
        self.assert_served(conn)  # inside the limit: the same connection serves on
        started = time.monotonic()
        self.assertEqual(closed_within(conn, 10), (True, b""))
        self.assertGreaterEqual(time.monotonic() - started, LIMIT * 0.9)
        conn.close()

    def test_answer_write(self):
        self.upstream.handler = answering(vesktest.http_answer(BIG_ANSWER))
        request = vesktest.rpc_request(vesktest.rpc_body("info"), target="/")
        # Inside: a client that reads a little at a time, for longer in all
        # than the limit, gets the whole answer.
        reader = vesktest.connect(self.proxy.listen)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        reader.sendall(request)
        started, data = time.monotonic(), b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < len(BIG_ANSWER):
            chunk = reader.recv(64 * 1024)
            self.assertTrue(chunk, "the answer was cut off")
            data += chunk
            time.sleep(0.03)
        self.assertGreater(time.monotonic() - started, LIMIT)
        status, _, body = vesktest.split_responses(data)[0]
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(body) == BIG_DOC, "the answer differs")
        reader.close()
        # A client that never reads: once the kernel's buffers are full the
        # write makes no progress, and the connection is closed.
        stuck = vesktest.connect(self.proxy.listen)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        stuck.sendall(request)
        time.sleep(3 * LIMIT)
        vesktest.wait_for(lambda: self.proxy.fd_count() <= self.baseline_fds, timeout=10,
                          what="the stuck client's connection closed")
        stuck.settimeout(5)
        data, closed = vesktest.read_to_eof(stuck)
        self.assertTrue(closed)
        self.assertTrue(data.startswith(b"HTTP/1.1 200 OK\r\n"), data[:100])
        self.assertLess(len(data), len(BIG_ANSWER))  # cut off, not finished
        stuck.close()


class LimitsOff(Fixture):
    def test_zero_turns_a_time_limit_off(self):
        self.start(answering(vesktest.http_answer(ANSWER)),
                   VESK_PROXY_HEADER_TIMEOUT_MS="0", VESK_PROXY_KEEPALIVE_TIMEOUT_MS="0")
        silent = vesktest.connect(self.proxy.listen)
        idle = vesktest.connect(self.proxy.listen)
        self.assert_served(idle)
        self.assertEqual(closed_within(idle, 3 * LIMIT), (False, b""))
        self.assertEqual(closed_within(silent, 0.1), (False, b""))
        self.assert_served(idle)
        self.assert_served(silent)
        silent.close()
        idle.close()
        self.proxy.wait_fds(self.baseline_fds)
        self.proxy.assert_clean_exit(self)


class ConnectionCap(Fixture):
    CAP = 3
    LINE = f"Connection limit of {CAP} reached"

    def test_beyond_the_cap_waits_in_the_backlog(self):
        self.start(answering(vesktest.http_answer(ANSWER)),
                   VESK_PROXY_MAX_CONNECTIONS=str(self.CAP))
        held = [vesktest.connect(self.proxy.listen) for _ in range(self.CAP)]
        for conn in held:
            self.assert_served(conn)
        waiting = [vesktest.connect(self.proxy.listen) for _ in range(2)]
        for conn in waiting:
            conn.sendall(HEALTH)
        cpu = cpu_seconds(self.proxy.pid)
        r, _, _ = select.select(waiting, [], [], 1.0)
        self.assertEqual(r, [], "a connection beyond the cap was served")
        # Waiting is not spinning: the proxy used nearly no processor time.
        self.assertLess(cpu_seconds(self.proxy.pid) - cpu, 0.5)
        # Each closing connection lets one waiting connection in.
        for i, conn in enumerate(waiting):
            held[i].close()
            self.assertEqual(vesktest.HttpConn.over(conn).read_response().status, 200)
        self.assertEqual(self.proxy.stderr().count(self.LINE), 1, self.proxy.stderr())
        for conn in held[len(waiting):] + waiting:
            conn.close()
        self.proxy.wait_fds(self.baseline_fds)
        self.proxy.assert_clean_exit(self)


def slow_answer(delay, answer):
    """Records the request, waits `delay`, then sends `answer` in pieces."""
    def handler(upstream, conn):
        upstream.record(vesktest.read_request(conn))
        time.sleep(delay)
        for i in range(0, len(answer), 256 * 1024):
            conn.sendall(answer[i:i + 256 * 1024])
            time.sleep(0.01)
    return handler


def hangs(upstream, conn):
    """Reads the request, never answers, records when the proxy closes."""
    upstream.record(vesktest.read_request(conn))
    conn.settimeout(30)
    try:
        upstream.record("eof" if conn.recv(1) == b"" else "data")
    except OSError:
        upstream.record("eof")


class Drain(Fixture):
    IN_FLIGHT = 6

    def start_requests(self, count):
        """`count` clients whose requests have all reached the upstream, each
        reading its answer on a thread into `results`."""
        request = vesktest.rpc_request(vesktest.rpc_body("info"), target="/")
        results = [None] * count

        def client(i, conn):
            conn.sendall(request)
            results[i] = vesktest.read_to_eof(conn)

        conns = [vesktest.connect(self.proxy.listen, timeout=30) for _ in range(count)]
        threads = [threading.Thread(target=client, args=(i, c)) for i, c in enumerate(conns)]
        for t in threads:
            t.start()
        vesktest.wait_for(lambda: len(self.upstream.events) >= count, what="requests upstream")
        return threads, results, conns

    def test_requests_in_flight_finish(self):
        self.start(slow_answer(2.0, vesktest.http_answer(BIG_ANSWER)),
                   VESK_PROXY_SHUTDOWN_GRACE_MS="20000")
        idle = vesktest.connect(self.proxy.listen)
        self.assert_served(idle)
        threads, results, conns = self.start_requests(self.IN_FLIGHT)
        self.proxy.proc.send_signal(signal.SIGTERM)
        # At once: the idle connection is closed and nobody new gets in,
        # while the answers are still awaited upstream.
        self.assertEqual(closed_within(idle, 1.5), (True, b""))
        with self.assertRaises(OSError):
            vesktest.connect(self.proxy.listen)
        self.assertTrue(all(r is None for r in results))
        for t in threads:
            t.join(30)
        for data, closed in results:
            self.assertTrue(closed)
            [(status, headers, body)] = vesktest.split_responses(data)
            self.assertEqual(status, 200, data[:300])
            self.assertTrue(json.loads(body) == BIG_DOC, "the answer differs")
            self.assertEqual(headers.get("connection"), "close")
        for c in conns + [idle]:
            c.close()
        self.assertEqual(self.proxy.stop()[0], 0)
        out = self.proxy.stdout()
        received = out.index("Received SIGTERM, shutting down...")
        self.assertGreater(out.index("Cleaning up socket: " + self.proxy.listen), received)
        self.assertFalse(os.path.exists(self.proxy.listen))

    def test_grace_period_runs_out(self):
        self.start(hangs, VESK_PROXY_SHUTDOWN_GRACE_MS="300")
        threads, results, conns = self.start_requests(2)
        self.proxy.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proxy.stop(timeout=10)[0], 0, self.proxy.stderr())
        for t in threads:
            t.join(10)
        # No answer at all rather than part of one, and the upstream calls
        # were ended, not left open.
        for data, closed in results:
            self.assertEqual((data, closed), (b"", True))
        vesktest.wait_for(lambda: self.upstream.events.count("eof") == 2,
                          what="both upstream connections closed")
        for c in conns:
            c.close()


class InvalidValues(unittest.TestCase):
    CASES = [
        ("VESK_PROXY_HEADER_TIMEOUT_MS", "soon"),
        ("VESK_PROXY_SEND_TIMEOUT_MS", "-1"),
        ("VESK_PROXY_MAX_CONNECTIONS", "0"),
        ("VESK_PROXY_MEMORY_BUDGET_BYTES", "1e9"),
        ("VESK_PROXY_SHUTDOWN_GRACE_MS", ""),
    ]

    def test_invalid_value_stops_start_up(self):
        tmp = vesktest.short_tmpdir(self)
        listen = os.path.join(tmp, "p.sock")
        for name, value in self.CASES:
            with self.subTest(variable=name, value=value):
                env = proxy_env(tmp, **{name: value})
                done = vesktest.run_proxy_once(["--vesk-os-id", "acme", "--listen", listen,
                                                "--upstream", os.path.join(tmp, "u.sock")],
                                               env=env)
                self.assertEqual(done.returncode, 1)
                self.assertIn(f"invalid {name}=\"{value}\"", done.stderr.decode())
                self.assertFalse(os.path.exists(listen))


if __name__ == "__main__":
    unittest.main()
