"""vesk_embedder_standin through real clients: curl over its Unix socket, plainly
framed and with --chunked, plus its socket handling and signals."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "testlib"))
import vesktest  # noqa: E402

STANDIN = vesktest.bin_path("vesk_embedder_standin")


class StandIn:
    """A running stand-in; stopped (SIGTERM) or killed when the test ends."""

    def __init__(self, test, listen=None, args=(), env=None, expect_socket=None):
        self.listen = listen
        cmd = [STANDIN] + (["--listen", listen] if listen else []) + list(args)
        self.proc = subprocess.Popen(cmd, env=env or vesktest.clean_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.kill)
        path = expect_socket or listen
        vesktest.wait_for(lambda: self.proc.poll() is not None or vesktest.is_listening(path),
                          what="stand-in socket " + path)
        if self.proc.poll() is not None:
            raise AssertionError("stand-in exited %d: %s" % (
                self.proc.returncode, self.proc.stderr.read().decode()))

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=10)
        return self.proc.returncode, err.decode()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def run_standin(args, env=None):
    return subprocess.run([STANDIN] + list(args), env=env or vesktest.clean_env(),
                          capture_output=True, timeout=20)


class CurlBase:
    """The same conversation, once per framing (set CHUNKED in the subclass)."""
    CHUNKED = False

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.sock = os.path.join(self.tmp, "u.sock")
        args = ["--chunked", "--chunk-size", "16"] if self.CHUNKED else []
        self.server = StandIn(self, self.sock, args)
        self.next_id = 0

    def curl_raw(self, target, *args):
        r = vesktest.curl(self.sock, target, "-i", "--raw", *args)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return head.decode(), body

    def rpc(self, method, params=None, **extra):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        request.update(extra)
        r = vesktest.curl(self.sock, "/", "-H", "Content-Type: application/json",
                          "--data-binary", json.dumps(request))
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        answer = json.loads(r.stdout)
        self.assertEqual(answer["jsonrpc"], "2.0")
        self.assertEqual(answer["id"], self.next_id)
        return answer

    def result(self, method, params=None):
        answer = self.rpc(method, params)
        self.assertNotIn("error", answer)
        return answer["result"]

    def check_framing(self, head, body):
        """The raw answer's framing matches the mode; returns the decoded body."""
        lines = head.split("\r\n")
        self.assertEqual(lines[0], "HTTP/1.1 200 OK")
        self.assertIn("Connection: close", lines)
        if self.CHUNKED:
            self.assertIn("Transfer-Encoding: chunked", lines)
            self.assertFalse(any(l.lower().startswith("content-length") for l in lines))
            decoded, rest, chunks = b"", body, 0
            while True:
                size_line, _, rest = rest.partition(b"\r\n")
                size = int(size_line, 16)
                if size == 0:
                    self.assertEqual(rest, b"\r\n")
                    break
                self.assertLessEqual(size, 16 + 3)
                decoded += rest[:size]
                self.assertEqual(rest[size:size + 2], b"\r\n")
                rest = rest[size + 2:]
                chunks += 1
            self.assertGreater(chunks, 1)
            return decoded
        self.assertIn("Content-Length: %d" % len(body), lines)
        return body

    def test_rpc_answer_framing(self):
        head, body = self.curl_raw("/", "--data-binary",
                                   '{"jsonrpc":"2.0","id":"x","method":"info"}')
        self.assertIn("Content-Type: application/json", head.split("\r\n"))
        answer = json.loads(self.check_framing(head, body))
        self.assertEqual(answer["id"], "x")
        self.assertEqual(answer["result"]["name"], "vesk_embedder_server")

    def test_openrpc_document(self):
        head, body = self.curl_raw("/openrpc.json")
        doc = json.loads(self.check_framing(head, body))
        by_name = {m["name"]: m for m in doc["methods"]}
        self.assertEqual([p["name"] for p in by_name["search"]["params"]],
                         ["query", "k", "namespace"])
        self.assertEqual([p["name"] for p in by_name["index.add"]["params"]],
                         ["documents", "namespace"])
        self.assertIn("kvs.set", by_name)

    def test_namespaces_are_opaque_and_listed_for_everyone(self):
        self.assertEqual(self.result("namespace.create", ["alpha.docs"]),
                         {"namespace": "alpha.docs", "created": True})
        self.result("index.add", [["beta text"], "beta.notes"])
        listed = self.result("namespace.list")
        self.assertEqual([n["name"] for n in listed], ["alpha.docs", "beta.notes"])
        self.assertEqual(self.result("namespace.stats", ["beta.notes"])["count"], 1)
        self.assertEqual(self.result("namespace.delete", ["alpha.docs"]),
                         {"namespace": "alpha.docs", "deleted": True})
        self.assertEqual([n["name"] for n in self.result("namespace.list")], ["beta.notes"])

    def test_search_ranks_the_exact_text_first(self):
        docs = [{"id": "d%d" % i, "text": t} for i, t in enumerate([
            "the cat sat on the mat", "stock markets fell sharply", "a recipe for lemon cake",
            "lemon trees need sun", "the dog chased the cat"])]
        self.assertEqual(self.result("index.add", [docs, "acme.default"])["ids"],
                         ["d0", "d1", "d2", "d3", "d4"])
        found = self.result("search", ["a recipe for lemon cake", None, "acme.default"])
        self.assertEqual(found["namespace"], "acme.default")
        self.assertEqual(len(found["results"]), 5)
        self.assertEqual(found["results"][0]["id"], "d2")
        self.assertEqual(found["results"][0]["score"], 1.0)
        scores = [r["score"] for r in found["results"]]
        self.assertEqual(scores, sorted(scores, reverse=True))
        self.assertEqual(len(self.result("search", ["cat", 2, "acme.default"])["results"]), 2)
        self.assertEqual(self.result("search", ["cat", 2, "other.default"])["results"], [])

    def test_kvs_round_trip(self):
        value = {"nested": [1, 2.5, "é", None], "flag": True}
        self.result("kvs.set", {"namespace": "t.cfg", "key": "k", "value": value})
        got = self.result("kvs.get", {"namespace": "t.cfg", "key": "k"})
        self.assertEqual(got["value"], value)
        self.assertTrue(got["found"])
        self.assertEqual(self.result("kvs.list", {"namespace": "t.cfg"})["keys"], ["k"])
        self.assertTrue(self.result("kvs.delete", {"namespace": "t.cfg", "key": "k"})["deleted"])
        self.assertFalse(self.result("kvs.get", {"namespace": "t.cfg", "key": "k"})["found"])

    def test_errors(self):
        self.assertEqual(self.rpc("vectors.search", ["q", 1, "n"])["error"]["code"], -32601)
        self.assertEqual(self.rpc("search", [7, None, "n"])["error"]["code"], -32602)
        r = vesktest.curl(self.sock, "/", "--data-binary", "{not json")
        answer = json.loads(r.stdout)
        self.assertEqual(answer["error"]["code"], -32700)
        self.assertIsNone(answer["id"])

    def test_embed(self):
        result = self.result("embed", [["hello world", "hello world", "other"]])
        a, b, c = result["embeddings"]
        self.assertEqual(len(a), result["dimension"])
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)
        self.assertAlmostEqual(sum(x * x for x in a), 1.0)

    def test_connection_closes_after_one_answer(self):
        conn = vesktest.HttpConn(self.sock)
        try:
            resp = conn.request("POST", "/", '{"id":1,"method":"health"}')
            self.assertEqual(json.loads(resp.body)["result"], {"status": "ok"})
            self.assertTrue(conn.is_closed_by_peer())
        finally:
            conn.close()

    def test_concurrent_clients(self):
        failures = []

        def add(i):
            body = json.dumps({"jsonrpc": "2.0", "id": 1000 + i, "method": "index.add",
                               "params": [["text %d" % i], "c.docs"]})
            r = vesktest.curl(self.sock, "/", "--data-binary", body)
            try:
                answer = json.loads(r.stdout)
                if answer["id"] != 1000 + i or "result" not in answer:
                    failures.append(answer)
            except ValueError as e:
                failures.append((r.stdout, r.stderr, e))

        threads = [threading.Thread(target=add, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        self.assertEqual(self.result("index.count", ["c.docs"])["count"], 16)


class PlainFramingTest(CurlBase, unittest.TestCase):
    CHUNKED = False


class ChunkedFramingTest(CurlBase, unittest.TestCase):
    CHUNKED = True


class KeepAliveTest(unittest.TestCase):
    """--keep-alive: a connection whose client does not ask to close carries the
    next request; a client that asks to close gets the answer of the default
    mode, byte for byte, and the close."""

    def start(self, *args):
        self.tmp = vesktest.short_tmpdir(self)
        self.sock = os.path.join(self.tmp, "k.sock")
        return StandIn(self, self.sock, ["--keep-alive", *args])

    def test_curl_sends_two_requests_on_one_connection(self):
        for args in ((), ("--chunked", "--chunk-size", "16")):
            with self.subTest(args=args):
                self.start(*args)
                body = '{"jsonrpc":"2.0","id":7,"method":"health"}'
                r = vesktest.curl(self.sock, "/", "-v", "--data-binary", body,
                                  "-w", "\nconnects=%{num_connects}\n", "http://localhost/")
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                answers = [l for l in r.stdout.decode().split("\n") if l.startswith("{")]
                self.assertEqual([json.loads(a)["result"] for a in answers],
                                 [{"status": "ok"}] * 2)
                # One connect for the first transfer, none for the second.
                self.assertEqual(re.findall(r"connects=(\d+)", r.stdout.decode()), ["1", "0"])
                self.assertIn(b"Re-using existing connection", r.stderr)
                self.assertNotIn(b"Connection: close", r.stderr)

    def test_raw_client_keeps_and_then_closes(self):
        self.start()
        conn = vesktest.HttpConn(self.sock)
        self.addCleanup(conn.close)
        # Two requests in one send: the second is answered after the first.
        one = b'{"jsonrpc":"2.0","id":1,"method":"health"}'
        two = b'{"jsonrpc":"2.0","id":2,"method":"info"}'
        conn.send(b"".join(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s"
                           % (len(b), b) for b in (one, two)))
        first, second = conn.read_response(), conn.read_response()
        self.assertEqual((json.loads(first.body)["id"], json.loads(second.body)["id"]), (1, 2))
        self.assertIsNone(first.header("Connection"))
        self.assertEqual(first.header("Content-Length"), str(len(first.body)))
        self.assertFalse(conn.is_closed_by_peer(timeout=0.3))
        closing = conn.request("POST", "/", one, {"Connection": "close"})
        self.assertTrue(conn.is_closed_by_peer())
        # The same request, asking to close, on a stand-in in the default mode.
        plain = os.path.join(self.tmp, "p.sock")
        StandIn(self, plain)
        other = vesktest.HttpConn(plain)
        self.addCleanup(other.close)
        self.assertEqual(other.request("POST", "/", one, {"Connection": "close"}).raw,
                         closing.raw)

    def test_idle_kept_connection_does_not_hold_up_the_exit(self):
        server = self.start()
        conn = vesktest.HttpConn(self.sock)
        self.addCleanup(conn.close)
        self.assertEqual(conn.request("GET", "/health").status, 200)
        status, err = server.stop()
        self.assertEqual(status, 0, err)
        self.assertFalse(os.path.exists(self.sock))


class TwoTenantsTest(unittest.TestCase):
    """Two proxies on one chunked stand-in: the demo of the README, checked."""

    def setUp(self):
        if not os.path.exists(vesktest.bin_path()):
            self.skipTest("vesk_embedder_proxy is not built")
        self.tmp = vesktest.short_tmpdir(self)
        upstream = os.path.join(self.tmp, "u.sock")
        StandIn(self, upstream, ["--chunked", "--chunk-size", "7"])
        self.sockets = {}
        for os_id in ("alpha", "beta"):
            listen = os.path.join(self.tmp, os_id + ".sock")
            vesktest.Proxy(self, self.tmp, os_id=os_id, upstream=upstream, listen=listen)
            self.sockets[os_id] = listen
        self.upstream = upstream

    def rpc(self, os_id, method, params=None):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        r = vesktest.curl(self.sockets[os_id], "/rpc", "-H", "Content-Type: application/json",
                          "--data-binary", body)
        answer = json.loads(r.stdout)
        self.assertNotIn("error", answer, answer)
        return answer["result"]

    def test_each_tenant_sees_only_its_own_namespaces(self):
        self.assertEqual(self.rpc("alpha", "namespace.create", ["docs"]),
                         {"namespace": "docs", "created": True})
        self.rpc("alpha", "index.add", [["lemon cake recipe", "the cat sat"], "docs"])
        self.assertEqual(self.rpc("beta", "namespace.list"), [])
        self.assertEqual(self.rpc("beta", "index.count", ["docs"])["count"], 0)
        self.assertEqual(self.rpc("beta", "index.count", ["alpha.docs"])["count"], 0)
        self.assertEqual(self.rpc("beta", "namespace.create", ["docs"])["created"], True)
        self.assertEqual(self.rpc("alpha", "namespace.list"),
                         [{"name": "docs", "count": 2, "kv_count": 0}])
        self.assertEqual(self.rpc("beta", "namespace.list"),
                         [{"name": "docs", "count": 0, "kv_count": 0}])
        top = self.rpc("alpha", "search", ["lemon cake recipe", 1, "docs"])
        self.assertEqual(top["namespace"], "docs")
        self.assertEqual([r["text"] for r in top["results"]], ["lemon cake recipe"])
        # The stand-in itself holds both, under their prefixed names.
        r = vesktest.curl(self.upstream, "/", "--data-binary",
                          '{"jsonrpc":"2.0","id":1,"method":"namespace.list"}')
        self.assertEqual([n["name"] for n in json.loads(r.stdout)["result"]],
                         ["alpha.docs", "beta.docs"])


class LifecycleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)

    def test_signals_remove_the_socket_and_exit_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            path = os.path.join(self.tmp, "s%d.sock" % sig)
            server = StandIn(self, path)
            # A client that connected but never sent anything does not hold up the exit.
            idle = vesktest.HttpConn(path)
            self.addCleanup(idle.close)
            status, err = server.stop(sig)
            self.assertEqual(status, 0, err)
            self.assertFalse(os.path.exists(path))

    def test_default_path_under_the_socket_dir(self):
        socket_dir = os.path.join(self.tmp, "socks")
        expected = os.path.join(socket_dir, "vesk_embedder", "rpc.sock")
        server = StandIn(self, env=vesktest.clean_env(VESK_SOCKET_DIR=socket_dir),
                         expect_socket=expected)
        r = vesktest.curl(expected, "/", "--data-binary", '{"id":1,"method":"health"}')
        self.assertEqual(json.loads(r.stdout)["result"], {"status": "ok"})
        self.assertEqual(server.stop()[0], 0)
        home = os.path.join(self.tmp, "home")
        expected = os.path.join(home, "vesk", "var", "sockets", "vesk_embedder", "rpc.sock")
        StandIn(self, env=vesktest.clean_env(HOME=home), expect_socket=expected)

    def test_stale_socket_is_replaced(self):
        path = os.path.join(self.tmp, "stale.sock")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.close()  # the file stays, nobody listens
        StandIn(self, path)
        r = vesktest.curl(path, "/", "--data-binary", '{"id":1,"method":"health"}')
        self.assertEqual(json.loads(r.stdout)["result"], {"status": "ok"})

    def test_live_socket_and_other_files_are_left_alone(self):
        live = os.path.join(self.tmp, "live.sock")
        StandIn(self, live)
        r = run_standin(["--listen", live])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"another server is listening", r.stderr)
        self.assertTrue(vesktest.is_listening(live))

        regular = os.path.join(self.tmp, "file")
        with open(regular, "w") as f:
            f.write("keep me")
        r = run_standin(["--listen", regular])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"is not a socket", r.stderr)
        with open(regular) as f:
            self.assertEqual(f.read(), "keep me")

    def test_print_requests_logs_each_request(self):
        path = os.path.join(self.tmp, "p.sock")
        server = StandIn(self, path, ["--print-requests"])
        vesktest.curl(path, "/", "--data-binary", '{"id":1,"method":"health"}')
        vesktest.curl(path, "/openrpc.json")
        status, err = server.stop()
        self.assertEqual(status, 0)
        self.assertIn('POST / {"id":1,"method":"health"}\n', err)
        self.assertIn("GET /openrpc.json\n", err)

    def test_bad_framing_is_refused(self):
        path = os.path.join(self.tmp, "f.sock")
        StandIn(self, path)
        resp = vesktest.request(path, "POST", "/", b"", {"Transfer-Encoding": "chunked"})
        self.assertEqual(resp.status, 501)
        resp = vesktest.request(path, "GET", "/nowhere")
        self.assertEqual(resp.status, 404)
        resp = vesktest.request(path, "GET", "/")
        self.assertEqual(resp.status, 405)
        resp = vesktest.request(path, "GET", "/health", headers={"X-Big": "a" * 70000})
        self.assertEqual(resp.status, 431)
        # After a refusal the server still serves.
        resp = vesktest.request(path, "GET", "/health")
        self.assertEqual(resp.status, 200)


if __name__ == "__main__":
    unittest.main()
