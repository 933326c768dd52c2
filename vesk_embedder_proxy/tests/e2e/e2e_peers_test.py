"""The endpoints with real peers and real lifetimes, through the real binary: a
client that leaves while its request waits, many requests in flight at once,
curl as the client and a Node.js `http` server as the upstream."""
import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import JSON_CT, OS_ID, ProxyTest, http_answer, upstream_request  # noqa: E402


class Lifetimes(ProxyTest):
    def test_client_leaving_closes_the_upstream_connection(self):
        closed = threading.Event()

        def hold(conn, request):
            conn.settimeout(30)
            try:
                if conn.recv(1) == b"":
                    closed.set()
            except OSError:
                closed.set()

        for target in ("/rpc", "/", "/openrpc.json"):
            with self.subTest(target=target):
                closed.clear()
                self.fake.push(hold)
                before = len(self.fake.requests)
                client = vesktest.HttpConn(self.proxy.listen)
                method = "GET" if target == "/openrpc.json" else "POST"
                body = b"" if method == "GET" else b'{"method":"info","id":1}'
                client.send(b"%s %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            b"Content-Length: %d\r\n\r\n%s" % (method.encode(), target.encode(),
                                                               len(body), body))
                vesktest.wait_for(lambda: len(self.fake.requests) > before, what="upstream request")
                client.close()
                if not closed.wait(20):
                    self.fail("upstream connection still open; proxy log:\n%s" % (self.proxy.stop(),))
        # The proxy serves on.
        r = self.post("/rpc", '{"method":"info","id":1}')
        self.assert_json(r, b'{"jsonrpc":"2.0","id":1,"result":1}')

    def test_many_requests_in_flight_at_once(self):
        # The upstream answers none until all have arrived: a proxy that held a
        # thread per waiting request would never get them all there.
        count = 64
        barrier = threading.Barrier(count)

        def answer_together(conn, request):
            barrier.wait(30)
            body = json.loads(request.split(b"\r\n\r\n", 1)[1])
            conn.sendall(http_answer(json.dumps({"result": body["id"], "id": body["id"]})))

        self.fake.push(*([answer_together] * count))
        results = [None] * count

        def client(i):
            results[i] = self.post("/rpc", json.dumps({"method": "info", "id": i}))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for i, r in enumerate(results):
            self.assertIsNotNone(r)
            self.assert_json(r, b'{"jsonrpc":"2.0","id":%d,"result":%d}' % (i, i))


class Curl(ProxyTest):
    def test_rpc_and_raw(self):
        body = '{"jsonrpc":"2.0","method":"search","params":["q",5,"docs"],"id":1}'
        sent = upstream_request('{"id":1,"jsonrpc":"2.0","method":"search","params":["q",5,"acme.docs"]}')
        answer = http_answer('{"jsonrpc":"2.0","result":{"namespace":"acme.docs","hits":[]},"id":1}')
        self.fake.push(answer, answer, answer)
        r = vesktest.curl(self.proxy.listen, "/rpc", "-i", "-H", "Content-Type: application/json",
                          "--data-binary", body)
        self.assertEqual(r.returncode, 0, r.stderr)
        head, _, out = r.stdout.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.assertIn(b"\r\ncontent-type: application/json", head.lower())
        self.assertEqual(out, b'{"jsonrpc":"2.0","id":1,"result":{"hits":[],"namespace":"docs"}}')
        self.assertEqual(self.fake.requests[-1], sent)
        # curl's default form content type: fine on /, the answer is the upstream's own.
        r = vesktest.curl(self.proxy.listen, "/", "--data-binary", body)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b'{"id":1,"jsonrpc":"2.0","result":{"hits":[],"namespace":"docs"}}')
        self.assertEqual(self.fake.requests[-1], sent)
        # A chunked upload from curl.
        r = vesktest.curl(self.proxy.listen, "/rpc", "-H", "Content-Type: application/json",
                          "-H", "Transfer-Encoding: chunked", "--data-binary", body)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b'{"jsonrpc":"2.0","id":1,"result":{"hits":[],"namespace":"docs"}}')
        self.assertEqual(self.fake.requests[-1], sent)

    def test_rejections_seen_by_curl(self):
        r = vesktest.curl(self.proxy.listen, "/rpc", "-w", "\n%{http_code}", "--data-binary", "{}")
        self.assertEqual(r.stdout, b"Expected request with `Content-Type: application/json`\n415")


@unittest.skipIf(not shutil.which("node"), "node is not installed")
class NodeUpstream(unittest.TestCase):
    """Node's own HTTP server as the upstream: chunked answers we did not frame."""

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.upstream_path = os.path.join(self.tmp, "u.sock")
        self.node = subprocess.Popen(["node", os.path.join(HERE, "e2e_node_upstream.js"),
                                      self.upstream_path], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.addCleanup(self._stop_node)
        vesktest.wait_for(lambda: self.node.poll() is not None
                          or vesktest.is_listening(self.upstream_path), what="node upstream")
        self.assertIsNone(self.node.poll(), "node upstream exited")
        self.proxy = vesktest.Proxy(self, self.tmp, os_id=OS_ID, upstream=self.upstream_path)

    def _stop_node(self):
        if self.node.poll() is None:
            self.node.kill()
        self.node.communicate()

    def test_rpc_through_node(self):
        upstream_body = '{"id":5,"jsonrpc":"2.0","method":"stats","params":["acme.docs"]}'
        seen = ('{"body":' + json.dumps(upstream_body) + ',"method":"POST","rawHeaders":'
                '["Host","localhost","Content-Type","application/json","Content-Length","'
                + str(len(upstream_body)) + '"'
                + ('' if vesktest.keeps_upstream_alive() else ',"Connection","close"')
                + '],"url":"/"}')
        client = '{"jsonrpc":"2.0","method":"stats","params":["docs"],"id":5}'
        r = vesktest.request(self.proxy.listen, "POST", "/rpc", client, JSON_CT)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body.decode(),
                         '{"jsonrpc":"2.0","id":5,"result":{"namespace":"docs","seen":' + seen + "}}")
        r = vesktest.request(self.proxy.listen, "POST", "/", client)
        self.assertEqual(r.body.decode(),
                         '{"id":5,"jsonrpc":"2.0","result":{"namespace":"docs","seen":' + seen + "}}")

    def test_large_answer_in_many_chunks(self):
        r = vesktest.request(self.proxy.listen, "POST", "/rpc", '{"method":"big","id":1}', JSON_CT)
        self.assertEqual(r.status, 200)
        expected = {"jsonrpc": "2.0", "id": 1,
                    "result": [{"i": i, "s": "v%d\u00e9" % i} for i in range(20000)]}
        self.assertEqual(r.body, json.dumps(expected, separators=(",", ":"),
                                            ensure_ascii=False).encode())
        # The whole answer, its members put in key order around the long result.
        r = vesktest.request(self.proxy.listen, "POST", "/", '{"method":"big","id":1}', JSON_CT)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, json.dumps(expected, separators=(",", ":"), sort_keys=True,
                                            ensure_ascii=False).encode())

    def test_namespace_named_like_the_chunked_marker(self):
        # Another tenant names a namespace after the chunked marker. Node
        # then answers every listing one byte per chunk (each multi-byte
        # character split across chunks), or whole with a Content-Length: the
        # marker inside the body is data either way.
        env = vesktest.clean_env(HOME=self.tmp, NO_COLOR="1")
        other = vesktest.Proxy(self, self.tmp, os_id="tenant2", upstream=self.upstream_path,
                               listen=os.path.join(self.tmp, "p2.sock"), env=env)
        for proxy, name in ((other, "transfer-encoding: chunked"),
                            (self.proxy, "Transfer-Encoding: chunked"),
                            (self.proxy, "d\u00e9j\u00e0 \U0001f600")):
            r = vesktest.request(proxy.listen, "POST", "/rpc",
                                 json.dumps({"method": "namespace.create", "params": [name],
                                             "id": 1}), JSON_CT)
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.body), {"jsonrpc": "2.0", "id": 1,
                                                  "result": {"namespace": name, "created": True}})
        cases = ((self.proxy, ["Transfer-Encoding: chunked", "d\u00e9j\u00e0 \U0001f600"]),
                 (other, ["transfer-encoding: chunked"]))
        for proxy, own in cases:
            for params in ([], ["content-length"]):
                with self.subTest(proxy=proxy.listen, params=params):
                    request = json.dumps({"method": "namespace.list", "params": params, "id": 2})
                    r = vesktest.request(proxy.listen, "POST", "/rpc", request, JSON_CT)
                    self.assertEqual(r.status, 200)
                    self.assertEqual(r.body, json.dumps(
                        {"jsonrpc": "2.0", "id": 2, "result": [{"name": n} for n in own]},
                        separators=(",", ":"), ensure_ascii=False).encode())
                    r = vesktest.request(proxy.listen, "POST", "/", request)
                    self.assertEqual(r.body, json.dumps(
                        {"id": 2, "jsonrpc": "2.0", "result": [{"name": n} for n in own]},
                        separators=(",", ":"), ensure_ascii=False).encode())

    def test_openrpc_through_node(self):
        r = vesktest.request(self.proxy.listen, "GET", "/openrpc.json")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, ('{"openrpc":"1.2.6","info":{"title":"node upstream","version":"1"},'
                                  '"methods":[{"name":"stats"}],"note":"caf\u00e9 acme.docs"}\n')
                         .encode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
