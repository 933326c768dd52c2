"""The open-file limit through the real binary: a tight limit still serves
clients side by side (fewer worker threads, the rest for connections), and a
limit that leaves no room to serve stops start-up with an error naming it."""
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import JSON_CT, FakeUpstream, Proxy, read_request, rpc_body  # noqa: E402

OK_BODY = b'{"jsonrpc":"2.0","id":1,"result":1}'


class OpenFileLimit(unittest.TestCase):
    def test_tight_limit_serves_clients_side_by_side(self):
        tmp = vesktest.short_tmpdir(self)
        lock = threading.Lock()
        at_once = [0, 0]  # now, most

        def slow(upstream, conn):
            read_request(conn)
            with lock:
                at_once[0] += 1
                at_once[1] = max(at_once[1], at_once[0])
            time.sleep(0.3)
            with lock:
                at_once[0] -= 1
            conn.sendall(vesktest.OK_ANSWER)

        fake = FakeUpstream(self, os.path.join(tmp, "u.sock"), handler=slow)
        proxy = Proxy(self, tmp, upstream=fake.path, fd_limit=64,
                      env=vesktest.clean_env(HOME=tmp, NO_COLOR="1"))
        answers = [None] * 24

        def one(i):
            answers[i] = vesktest.request(proxy.listen, "POST", "/rpc", rpc_body(), JSON_CT)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(answers))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual([a.body for a in answers], [OK_BODY] * len(answers))
        # 64 descriptors hold many connections at once, not one.
        self.assertGreaterEqual(at_once[1], 8)
        self.assertNotIn("ERROR", proxy.stderr())

    def test_limit_too_small_to_serve_stops_start_up(self):
        tmp = vesktest.short_tmpdir(self)
        proxy = Proxy(self, tmp, fd_limit=20, wait=False,
                      env=vesktest.clean_env(HOME=tmp, NO_COLOR="1"))
        status, out, err = proxy.stop(timeout=10) if proxy.proc.wait(10) is not None else (0, "", "")
        self.assertEqual(status, 1)
        self.assertIn("Error: the open-file limit (RLIMIT_NOFILE, ulimit -n) of 20 leaves room "
                      "for 0 client connections, fewer than 4", err)
        self.assertIn("raise it to at least 27", err)
        self.assertNotIn("Listening", out)
        self.assertFalse(os.path.exists(proxy.listen))


if __name__ == "__main__":
    unittest.main()
