"""JSON-RPC pieces of the tests: client request bodies and requests, the exact
bytes the proxy writes upstream and the error answers it gives, complete
upstream answers, and a test case with one proxy in front of the fake
upstream."""
import json
import os
import unittest

from . import http, process, upstream

OS_ID = "acme"
MAX_BODY = 2_097_152
JSON_CT = {"Content-Type": "application/json"}
POSITION = r" at line \d+ column \d+"


def http_answer(body, status="200 OK", headers=("Content-Type: application/json",)):
    """A complete upstream answer with Content-Length."""
    if isinstance(body, str):
        body = body.encode()
    head = f"HTTP/1.1 {status}\r\n" + "".join(h + "\r\n" for h in headers)
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    return head.encode() + body


OK_ANSWER = http_answer('{"jsonrpc":"2.0","result":1,"id":1}')


def rpc_body(method="info", params=None, id_=1, **extra):
    doc = {"jsonrpc": "2.0", "method": method, "id": id_}
    if params is not None:
        doc["params"] = params
    doc.update(extra)
    return json.dumps(doc, separators=(",", ":")).encode()


def rpc_request(body, target="/rpc", extra_headers=()):
    """A client's POST of `body` as exact bytes."""
    head = (f"POST {target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n" + "".join(h + "\r\n" for h in extra_headers)
            + "\r\n")
    return head.encode() + body


def keeps_upstream_alive():
    """Whether the proxies of this run keep upstream connections alive (the
    suite's second run of the end-to-end and fault tests sets the variable)."""
    return os.environ.get("VESK_PROXY_UPSTREAM_KEEPALIVE", "0") not in ("", "0")


def upstream_request(body):
    """The exact bytes the proxy writes upstream for a JSON-RPC body."""
    if isinstance(body, str):
        body = body.encode()
    close = b"" if keeps_upstream_alive() else b"Connection: close\r\n"
    return (b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n%s\r\n" % (len(body), close)) + body


def upstream_get(path):
    """The exact bytes the proxy writes upstream to GET `path`."""
    close = b"" if keeps_upstream_alive() else b"Connection: close\r\n"
    return b"GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" % (path.encode(), close)


def upstream_error(text, rpc=True, client_id=b"1"):
    """The -32603 answer of /rpc (client_id None: no id) or of / (None: null)."""
    message = json.dumps("Proxy upstream error: " + text, ensure_ascii=False).encode()
    error = b'{"code":-32603,"message":' + message + b"}"
    if rpc:
        id_part = b"" if client_id is None else b',"id":' + client_id
        return b'{"jsonrpc":"2.0"' + id_part + b',"error":' + error + b"}"
    return b'{"error":' + error + b',"id":' + (client_id or b"null") + b',"jsonrpc":"2.0"}'


class ProxyTest(unittest.TestCase):
    """One proxy (tenant "acme", DEBUG logging) in front of the fake upstream,
    which answers OK_ANSWER unless the test pushes other answers."""

    def setUp(self):
        self.tmp = process.short_tmpdir(self)
        self.upstream_path = os.path.join(self.tmp, "u.sock")
        self.fake = upstream.FakeUpstream(self, self.upstream_path, default=OK_ANSWER)
        env = process.clean_env(HOME=self.tmp, NO_COLOR="1", VESK_LOG="debug")
        self.proxy = process.Proxy(self, self.tmp, os_id=OS_ID, upstream=self.upstream_path,
                                   env=env)

    def post(self, target, body, headers=JSON_CT):
        return http.request(self.proxy.listen, "POST", target, body, headers)

    def assert_json(self, response, body, status=200):
        self.assertEqual(response.status, status, response)
        self.assertEqual(response.header("content-type"), "application/json")
        self.assertEqual(response.body, body)

    def assert_text(self, response, status, pattern):
        self.assertEqual(response.status, status, response)
        self.assertEqual(response.header("content-type"), "text/plain; charset=utf-8")
        self.assertRegex(response.body.decode(), "^" + pattern + "$")
