"""Load against the real binary: a long persistent connection, a thousand
requests in flight at once under a default soft limit of 1024 open files, and a
shutdown signal in the middle of that load."""
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

LONG_CONNECTION_REQUESTS = 10_000
PIPELINE_DEPTH = 100  # requests written before their answers are read
IN_FLIGHT = 1_000
DEFAULT_SOFT_FD_LIMIT = 1024
# Client, upstream and accepted sockets of the test itself, plus slack.
FDS_NEEDED = 3 * IN_FLIGHT + 200


def echo_answer(request):
    """The upstream's answer to a forwarded `stats` request: its id, and the
    namespace it received twice, once where the proxy strips the tenant
    prefix again and once where it does not (so the client sees both)."""
    body = json.loads(request.split(b"\r\n\r\n", 1)[1])
    namespace = body["params"][0]
    return vesktest.http_answer(json.dumps(
        {"jsonrpc": "2.0", "id": body["id"], "result": {"namespace": namespace, "seen": namespace}}))


class Gate:
    """An upstream handler that holds every request until `count` have
    arrived (so all are in flight at once), or until released; with a count
    of None it only opens when released."""

    def __init__(self, count):
        self.count = count
        self.arrived = 0
        self.lock = threading.Lock()
        self.open = threading.Event()

    def __call__(self, upstream, conn):
        request = vesktest.read_request(conn)
        with self.lock:
            self.arrived += 1
            if self.arrived == self.count:
                self.open.set()
        if self.open.wait(timeout=120):
            conn.sendall(echo_answer(request))


def request_bytes(i):
    return vesktest.rpc_request(vesktest.rpc_body("stats", [f"ns{i}"], id_=i))


def expected_result(i):
    return {"jsonrpc": "2.0", "id": i, "result": {"namespace": f"ns{i}", "seen": f"acme.ns{i}"}}


class Load(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = vesktest.raise_own_fd_limit()
        if soft < FDS_NEEDED:
            raise unittest.SkipTest(f"needs {FDS_NEEDED} open files, hard limit is {hard}")

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)

    def test_ten_thousand_requests_on_one_connection(self):
        upstream = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u.sock"),
                                         default=lambda conn, req: conn.sendall(echo_answer(req)))
        proxy = vesktest.Proxy(self, self.tmp)
        baseline = proxy.steady_fd_count()
        conn = vesktest.HttpConn(proxy.listen, timeout=60)
        for start in range(0, LONG_CONNECTION_REQUESTS, PIPELINE_DEPTH):
            batch = range(start, start + PIPELINE_DEPTH)
            conn.send(b"".join(request_bytes(i) for i in batch))
            for i in batch:
                answer = conn.read_response()
                self.assertEqual(answer.status, 200)
                self.assertEqual(json.loads(answer.body), expected_result(i))
        conn.close()
        self.assertEqual(len(upstream.requests), LONG_CONNECTION_REQUESTS)
        proxy.wait_fds(baseline)
        proxy.assert_clean_exit(self)

    def start_in_flight(self, gate):
        """A proxy started under the default soft limit of open files, with
        IN_FLIGHT connections whose requests all wait at the upstream."""
        upstream = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u.sock"), handler=gate)
        self.addCleanup(gate.open.set)
        proxy = vesktest.Proxy(self, self.tmp, soft_fd_limit=DEFAULT_SOFT_FD_LIMIT)
        soft, hard = proxy.fd_limits()
        self.assertEqual(soft, hard, "the proxy kept the default soft limit of open files")
        baseline = proxy.steady_fd_count()
        clients = [vesktest.connect(proxy.listen, timeout=120) for _ in range(IN_FLIGHT)]
        self.addCleanup(lambda: [c.close() for c in clients])
        for i, c in enumerate(clients):
            c.sendall(request_bytes(i))
        vesktest.wait_for(lambda: gate.arrived >= IN_FLIGHT, timeout=120,
                          what=f"{IN_FLIGHT} requests upstream (got {gate.arrived})")
        return upstream, proxy, clients, baseline

    def test_thousand_requests_in_flight_all_answered(self):
        upstream, proxy, clients, baseline = self.start_in_flight(Gate(IN_FLIGHT))
        for i, c in enumerate(clients):
            answer = vesktest.HttpConn.over(c).read_response()
            self.assertEqual(answer.status, 200)
            self.assertEqual(json.loads(answer.body), expected_result(i))
        self.assertEqual(upstream.accepted, IN_FLIGHT)
        for c in clients:
            c.close()
        proxy.wait_fds(baseline, timeout=30)
        proxy.assert_clean_exit(self)

    def test_sigterm_under_load(self):
        _, proxy, clients, _ = self.start_in_flight(Gate(None))
        status, out, err = proxy.stop()
        for marker in vesktest.CRASH_MARKERS:
            self.assertNotIn(marker, err)
        self.assertEqual(status, 0, err[-2000:])
        self.assertFalse(os.path.exists(proxy.listen))
        self.assertIn("Received SIGTERM, shutting down...", out)
        # Requests in progress get no answer: their connections just end.
        for c in clients:
            self.assertEqual(vesktest.read_to_eof(c), (b"", True))


if __name__ == "__main__":
    unittest.main()
