"""What of an upstream answer never reaches a client, through the real binary: a
namespace listing that cannot be filtered, a body that failed to parse or was
cut short (counted, never echoed, in the answer and in the log), and an answer
of another request, whose kept-alive connection is closed."""
import json
import os
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import JSON_CT, POSITION, ProxyTest, http_answer, upstream_error  # noqa: E402

WITHHELD = "Failed to parse upstream JSON: %s (%d bytes withheld)"
FOREIGN = "upstream answered with an id that is not the request's"


class NamespaceListings(ProxyTest):
    """A listing that cannot be filtered never reaches the client, nor the log."""
    REQUEST = '{"method":"namespace.list","id":1}'
    LISTING = '[{"name":"acme.a"},{"name":"other.secret"}]'

    def test_listing_that_is_not_an_array_is_refused(self):
        refused = "namespace.list result from upstream is not an array"
        for result in ('{"namespaces":' + self.LISTING + '}', '"other.secret"', "5"):
            with self.subTest(result=result):
                answer = http_answer('{"jsonrpc":"2.0","result":' + result + ',"id":1}')
                self.fake.push(answer, answer)
                self.assert_json(self.post("/rpc", self.REQUEST), upstream_error(refused))
                self.assert_json(self.post("/", self.REQUEST), upstream_error(refused, rpc=False))
        answer = http_answer('{"jsonrpc":"2.0","result":null,"id":1}')
        self.fake.push(answer)
        self.assert_json(self.post("/rpc", self.REQUEST), b'{"jsonrpc":"2.0","id":1,"result":null}')
        status, out, err = self.proxy.stop()
        self.assertIn("Upstream error: " + refused, err)
        self.assertNotIn("secret", out + err)

    def test_unparsable_listing_is_withheld(self):
        deep = "[" * 130 + "]" * 130
        bodies = [
            ('{"result":' + self.LISTING[:-1] + ',{"name":"other.x","meta":' + deep + '}]}',
             "recursion limit exceeded"),
            ('{"result":' + self.LISTING[:-1] + ',{"name":"other.x","score":NaN}]}',
             "expected value"),
            ('{"result":' + self.LISTING[:-1] + ',{"name":"other.\\ud800"}]}',
             "unexpected end of hex escape"),
        ]
        for body, problem in bodies:
            with self.subTest(problem=problem):
                self.fake.push(http_answer(body), http_answer(body))
                for target in ("/rpc", "/"):
                    r = self.post(target, self.REQUEST)
                    self.assertEqual(r.status, 200)
                    message = json.loads(r.body)["error"]["message"]
                    self.assertRegex(message, "^" + re.escape(
                        "Proxy upstream error: Failed to parse upstream JSON: " + problem)
                        + POSITION + re.escape(" (%d bytes withheld)" % len(body)) + "$")
        # Every other method withholds the body too.
        body = '{"result":' + self.LISTING + ',"x":NaN}'
        self.fake.push(http_answer(body))
        self.assert_json(self.post("/rpc", '{"method":"info","id":1}'),
                         upstream_error(WITHHELD % ("expected value at line 1 column 59",
                                                    len(body))))
        status, out, err = self.proxy.stop()
        self.assertIn("Upstream error: Failed to parse upstream JSON: recursion limit exceeded", err)
        self.assertNotIn("secret", out + err)


class CutShortAnswers(ProxyTest):
    """An answer cut short mid-body is counted in the error, never echoed: the
    client's error and the log line stay a few hundred bytes."""

    def test_answer_cut_short_is_withheld(self):
        sent = 4 * 1024 * 1024
        body = b'{"jsonrpc":"2.0","id":1,"result":{"text":"other.secret ' + b"x" * sent
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (2 * sent)
        self.fake.push(head + body, head + body)
        problem = "EOF while parsing a string at line 1 column %d" % len(body)
        for target in ("/rpc", "/"):
            r = self.post(target, '{"method":"embed","id":1}')
            self.assert_json(r, upstream_error(WITHHELD % (problem, len(body)),
                                               rpc=target == "/rpc"))
        status, out, err = self.proxy.stop()
        self.assertIn("Upstream error: " + WITHHELD % (problem, len(body)), err)
        self.assertNotIn("secret", out + err)
        self.assertLess(max(len(line) for line in (out + err).splitlines()), 500)


class ForeignAnswerOnAKeptConnection(unittest.TestCase):
    """With upstream keep-alive on, an answer that carries another request's id
    is refused, and the connection it came on is closed, not used again: what
    it sends next may belong to yet another request."""

    def serve(self, upstream, conn):
        while True:
            req = vesktest.read_request(conn)
            if not req:
                return
            with self.lock:
                index = self.served
                self.served += 1
            body = b'{"jsonrpc":"2.0","result":1,"id":%d}' % (99 if index == 0 else 1)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\n\r\n%s" % (len(body), body))

    def test_the_connection_is_dropped(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.lock = threading.Lock()
        self.served = 0
        fake = vesktest.FakeUpstream(self, os.path.join(self.tmp, "u.sock"), handler=self.serve)
        env = vesktest.clean_env(HOME=self.tmp, NO_COLOR="1", VESK_PROXY_UPSTREAM_KEEPALIVE="4")
        proxy = vesktest.Proxy(self, self.tmp, upstream=fake.path, env=env, one_cpu=True)
        client = vesktest.HttpConn(proxy.listen)
        self.addCleanup(client.close)
        answers = [client.request("POST", "/rpc", '{"method":"info","id":1}', JSON_CT).body
                   for _ in range(3)]
        self.assertEqual(answers, [upstream_error(FOREIGN), b'{"jsonrpc":"2.0","id":1,"result":1}',
                                   b'{"jsonrpc":"2.0","id":1,"result":1}'])
        # The first connection went with the foreign answer; the second one is
        # kept for the third request.
        self.assertEqual(fake.accepted, 2)


if __name__ == "__main__":
    unittest.main()
