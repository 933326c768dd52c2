"""POST /rpc, POST / and GET /openrpc.json through the real binary: the exact
bytes the upstream receives for client requests, the exact answers the client
gets for upstream answers, every rejection, the 2 MiB boundary and a missing
upstream."""
import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import (JSON_CT, MAX_BODY, OS_ID, POSITION, ProxyTest, http_answer,  # noqa: E402
                      upstream_error, upstream_request)

WITHHELD = "Failed to parse upstream JSON: %s (%d bytes withheld)"
FOREIGN = "upstream answered with an id that is not the request's"

class UpstreamRequests(ProxyTest):
    CASES = [
        # (client body, body the upstream receives)
        ('{"jsonrpc":"2.0","method":"info","id":1}',
         '{"id":1,"jsonrpc":"2.0","method":"info","params":null}'),
        ('{"method":"stats"}',
         '{"id":null,"jsonrpc":"2.0","method":"stats","params":["acme.default"]}'),
        ('{"jsonrpc":"2.0","method":"info","id":null}',
         '{"id":null,"jsonrpc":"2.0","method":"info","params":null}'),
        ('{"jsonrpc":"1.0","method":"info","id":"a"}',
         '{"id":"a","jsonrpc":"1.0","method":"info","params":null}'),
        ('{"jsonrpc":"2.0","method":"info","id":2,"meta":{"trace":true}}',
         '{"id":2,"jsonrpc":"2.0","method":"info","params":null}'),
        ('{"jsonrpc":"2.0","method":"search","params":["query",5,"docs"],"id":1}',
         '{"id":1,"jsonrpc":"2.0","method":"search","params":["query",5,"acme.docs"]}'),
        ('{"jsonrpc":null,"method":"index.add","params":["d","x"],"id":[]}',
         '{"id":[],"jsonrpc":"2.0","method":"index.add","params":["d","acme.x"]}'),
        (' {"params":{"z":1,"namespace":"n","a":[true,false]},"method":"kvs.get","id":{"k":1}} \n',
         '{"id":{"k":1},"jsonrpc":"2.0","method":"kvs.get",'
         '"params":{"a":[true,false],"namespace":"acme.n","z":1}}'),
        ('["2.0",3,"info"]', '{"id":3,"jsonrpc":"2.0","method":"info","params":null}'),
        ('["2.0",3,"stats",["docs"]]',
         '{"id":3,"jsonrpc":"2.0","method":"stats","params":["acme.docs"]}'),
        ('{"method":"no.such","params":[1.5,0.1,18446744073709551615,-9223372036854775808],"id":-9}',
         '{"id":-9,"jsonrpc":"2.0","method":"no.such",'
         '"params":[1.5,0.1,18446744073709551615,-9223372036854775808]}'),
        ('{"method":"embed","params":["\\u00e9\\n\\"\\/","\u20ac"],"id":1}',
         '{"id":1,"jsonrpc":"2.0","method":"embed","params":["\u00e9\\n\\"/","\u20ac"]}'),
    ]

    def test_table_through_both_endpoints(self):
        for target in ("/rpc", "/"):
            for client, upstream in self.CASES:
                with self.subTest(target=target, client=client):
                    before = len(self.fake.requests)
                    r = self.post(target, client)
                    self.assertEqual(r.status, 200, r)
                    self.assertEqual(len(self.fake.requests), before + 1)
                    self.assertEqual(self.fake.requests[-1], upstream_request(upstream))

    def test_raw_endpoint_takes_any_content_type(self):
        for headers in ({"Content-Type": "text/plain"}, {}):
            r = self.post("/", '{"method":"info","id":1}', headers)
            self.assert_json(r, b'{"id":1,"jsonrpc":"2.0","result":1}')
        self.assertEqual(self.fake.requests[-1],
                         upstream_request('{"id":1,"jsonrpc":"2.0","method":"info","params":null}'))

    def test_accepted_content_types(self):
        for ct in ("application/json; charset=utf-8", "application/vnd.custom+json",
                   "APPLICATION/JSON", "application/problem+json;charset=\"utf-8\""):
            with self.subTest(ct=ct):
                r = self.post("/rpc", '{"method":"info","id":1}', {"Content-Type": ct})
                self.assert_json(r, b'{"jsonrpc":"2.0","id":1,"result":1}')

    def test_debug_log_lines(self):
        self.post("/rpc", '{"method":"info","id":1}')
        self.post("/rpc", '{"method":"no.such","id":1}')
        self.post("/", '{"method":"other.unknown","id":1}')
        status, out, err = self.proxy.stop()
        self.assertEqual(status, 0, err)
        self.assertIn("Proxying method=info vesk_os_id=acme", out)
        self.assertIn("Proxying method=no.such vesk_os_id=acme", out)
        self.assertIn("Unknown method 'no.such', forwarding as-is", out)
        self.assertNotIn("Unknown method 'info'", out)
        # The raw endpoint logs nothing of its own.
        self.assertNotIn("other.unknown", out + err)


class ClientAnswers(ProxyTest):
    CASES = [
        # (name, client body, upstream answer, /rpc answer, / answer)
        ("prefix stripped", '{"method":"stats"}',
         http_answer('{"jsonrpc":"2.0","result":{"namespace":"acme.default"},"id":null}'),
         b'{"jsonrpc":"2.0","id":null,"result":{"namespace":"default"}}',
         b'{"id":null,"jsonrpc":"2.0","result":{"namespace":"default"}}'),
        ("status 500", '{"method":"info","id":1}',
         http_answer('{"jsonrpc":"2.0","error":{"code":-32000,"message":"boom"},"id":1}',
                     status="500 Internal Server Error"),
         b'{"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"boom"}}',
         b'{"error":{"code":-32000,"message":"boom"},"id":1,"jsonrpc":"2.0"}'),
        ("chunked", '{"method":"info","id":1}',
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         b"7\r\n{\"id\":1\r\n C \r\n,\"result\":2}\r\n0\r\n\r\n",
         b'{"jsonrpc":"2.0","id":1,"result":2}', b'{"id":1,"result":2}'),
        ("lower-case marker", '{"method":"info","id":1}',
         b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         b'{"jsonrpc":"2.0"}', b"[]"),
        ("wrong-case marker", '{"method":"info","id":1}',
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         upstream_error(WITHHELD % ("trailing characters at line 2 column 1", 12)),
         upstream_error(WITHHELD % ("trailing characters at line 2 column 1", 12), rpc=False)),
        # Only the head says how the body is framed: the marker in a body is data.
        ("marker inside a JSON string", '{"method":"info","id":1}',
         http_answer('{"result":"transfer-encoding: chunked","id":1}'),
         b'{"jsonrpc":"2.0","id":1,"result":"transfer-encoding: chunked"}',
         b'{"id":1,"result":"transfer-encoding: chunked"}'),
        ("marker as a line of the body", '{"method":"info","id":1}',
         b"HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         upstream_error(WITHHELD % ("expected value at line 1 column 1", 42)),
         upstream_error(WITHHELD % ("expected value at line 1 column 1", 42), rpc=False)),
        # UTF-8 is checked after decoding: a chunk boundary inside a character
        # is nothing special; invalid decoded text counts on from the head.
        ("character split across chunks", '{"method":"info"}',
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"C\r\n{\"result\":\"\xc3\r\n1\r\n\xa9\r\n1\r\n\"\r\n1\r\n}\r\n0\r\n\r\n",
         '{"jsonrpc":"2.0","result":"\u00e9"}'.encode(), '{"result":"\u00e9"}'.encode()),
        ("invalid UTF-8 after decoding", '{"method":"info","id":1}',
         b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"C\r\n{\"result\":\"\xc3\r\n2\r\n\"}\r\n0\r\n\r\n",
         upstream_error("Invalid UTF-8 in upstream response: "
                        "invalid utf-8 sequence of 1 bytes from index 58"),
         upstream_error("Invalid UTF-8 in upstream response: "
                        "invalid utf-8 sequence of 1 bytes from index 58", rpc=False)),
        ("empty body", '{"method":"info","id":1}', http_answer(""),
         upstream_error(WITHHELD % ("EOF while parsing a value at line 1 column 0", 0)),
         upstream_error(WITHHELD % ("EOF while parsing a value at line 1 column 0", 0),
                        rpc=False)),
        ("no blank line", '{"method":"info","id":1}', b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
         upstream_error("Malformed HTTP response from upstream"),
         upstream_error("Malformed HTTP response from upstream", rpc=False)),
        ("invalid UTF-8", '{"method":"info","id":1}', b"HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xe2\x28\"}",
         upstream_error("Invalid UTF-8 in upstream response: "
                        "invalid utf-8 sequence of 1 bytes from index 25"),
         upstream_error("Invalid UTF-8 in upstream response: "
                        "invalid utf-8 sequence of 1 bytes from index 25", rpc=False)),
        ("extra members", '{"method":"info","id":1}',
         http_answer('{"trace":{"b":1,"a":2},"jsonrpc":"2.0","result":{"z":0,"y":1},"id":1}'),
         b'{"jsonrpc":"2.0","id":1,"result":{"y":1,"z":0}}',
         b'{"id":1,"jsonrpc":"2.0","result":{"y":1,"z":0},"trace":{"a":2,"b":1}}'),
        ("error without result", '{"method":"stats","id":4}',
         http_answer('{"jsonrpc":"2.0","error":{"message":"acme.default gone","code":-1,'
                     '"data":{"namespace":"acme.default"}},"id":4}'),
         b'{"jsonrpc":"2.0","id":4,"error":{"code":-1,"data":{"namespace":"acme.default"},'
         b'"message":"acme.default gone"}}',
         b'{"error":{"code":-1,"data":{"namespace":"acme.default"},"message":"acme.default gone"},'
         b'"id":4,"jsonrpc":"2.0"}'),
        ("upstream jsonrpc", '{"method":"info","id":1}',
         http_answer('{"jsonrpc":"1.0","result":null,"id":1}'),
         b'{"jsonrpc":"2.0","id":1,"result":null}',
         b'{"id":1,"jsonrpc":"1.0","result":null}'),
        # The answer must carry the request's id, compared as a value; an
        # error answer with a null id is a server that could not read it.
        ("answer of another request", '{"method":"info","id":1}',
         http_answer('{"jsonrpc":"2.0","result":{"ns":"other.x"},"id":99}'),
         upstream_error(FOREIGN), upstream_error(FOREIGN, rpc=False)),
        ("id as a string instead of a number", '{"method":"info","id":1}',
         http_answer('{"jsonrpc":"2.0","result":1,"id":"1"}'),
         upstream_error(FOREIGN), upstream_error(FOREIGN, rpc=False)),
        ("same id written otherwise", '{"method":"info","id":{"a":"x","b":2}}',
         http_answer('{"jsonrpc":"2.0","result":1,"id":{"b":2.0,"a":"\\u0078"}}'),
         b'{"jsonrpc":"2.0","id":{"a":"x","b":2.0},"result":1}',
         b'{"id":{"a":"x","b":2.0},"jsonrpc":"2.0","result":1}'),
        ("error answer with a null id", '{"method":"info","id":1}',
         http_answer('{"jsonrpc":"2.0","error":{"code":-32700,"message":"x"},"id":null}'),
         b'{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}}',
         b'{"error":{"code":-32700,"message":"x"},"id":null,"jsonrpc":"2.0"}'),
        ("notification answered with a null id", '{"method":"info"}',
         http_answer('{"jsonrpc":"2.0","result":1,"id":null}'),
         b'{"jsonrpc":"2.0","id":null,"result":1}', b'{"id":null,"jsonrpc":"2.0","result":1}'),
        ("error answer without client id", '{"method":"info","id":null}', b"",
         upstream_error("Malformed HTTP response from upstream", client_id=None),
         upstream_error("Malformed HTTP response from upstream", rpc=False, client_id=None)),
        ("namespace list filtered", '{"method":"namespace.list","id":1}',
         http_answer('{"jsonrpc":"2.0","result":[{"name":"acme.a"},{"name":"other.b"},'
                     '{"name":"acme.c","n":1}],"id":1}'),
         b'{"jsonrpc":"2.0","id":1,"result":[{"name":"a"},{"n":1,"name":"c"}]}',
         b'{"id":1,"jsonrpc":"2.0","result":[{"name":"a"},{"n":1,"name":"c"}]}'),
        # POST / passes a listing's envelope only, and refuses what has none.
        ("namespace list with a member beside the envelope", '{"method":"namespace.list","id":1}',
         http_answer('{"jsonrpc":"2.0","result":[{"name":"acme.a"}],"id":1,'
                     '"all":[{"name":"acme.a"},{"name":"other.b"}]}'),
         b'{"jsonrpc":"2.0","id":1,"result":[{"name":"a"}]}',
         b'{"id":1,"jsonrpc":"2.0","result":[{"name":"a"}]}'),
        ("namespace list as a bare array", '{"method":"namespace.list","id":1}',
         http_answer('[{"name":"acme.a"},{"name":"other.b"}]'), b'{"jsonrpc":"2.0"}',
         upstream_error("namespace.list answer from upstream is not an object", rpc=False)),
    ]

    def test_table(self):
        for name, client, answer, rpc, raw in self.CASES:
            with self.subTest(name):
                self.fake.push(answer, answer)
                self.assert_json(self.post("/rpc", client), rpc)
                self.assert_json(self.post("/", client), raw)


class Rejections(ProxyTest):
    def test_rpc_rejections(self):
        cases = [
            # (headers, body, status, body pattern)
            ({}, '{"method":"info"}', 415,
             re.escape("Expected request with `Content-Type: application/json`")),
            ({"Content-Type": "text/plain"}, '{"method":"info"}', 415,
             re.escape("Expected request with `Content-Type: application/json`")),
            ({"Content-Type": "application/json-seq"}, '{"method":"info"}', 415,
             re.escape("Expected request with `Content-Type: application/json`")),
            (JSON_CT, '{"method":', 400,
             re.escape("Failed to parse the request body as JSON: ") + ".+" + POSITION),
            (JSON_CT, "not json", 400,
             re.escape("Failed to parse the request body as JSON: ") + ".+" + POSITION),
            (JSON_CT, '{"method":"info"} {}', 400,
             re.escape("Failed to parse the request body as JSON: ") + ".+" + POSITION),
            (JSON_CT, '{"method": 5}', 422,
             re.escape("Failed to deserialize the JSON body into the target type: method: "
                       "invalid type: integer `5`, expected a string") + POSITION),
            (JSON_CT, '{"jsonrpc":"2.0","id":7}', 422,
             re.escape("Failed to deserialize the JSON body into the target type: "
                       "missing field `method`") + POSITION),
            (JSON_CT, '{"method":"a","id":1,"id":2}', 422,
             re.escape("Failed to deserialize the JSON body into the target type: "
                       "duplicate field `id`") + POSITION),
            (JSON_CT, '["2.0",1]', 422,
             re.escape("Failed to deserialize the JSON body into the target type: "
                       "invalid length 2, expected struct JsonRpcRequest with 4 elements")
             + POSITION),
            (JSON_CT, '["2.0",1,"info",null,5]', 422,
             re.escape("Failed to deserialize the JSON body into the target type: "
                       "invalid length 5, expected struct JsonRpcRequest with 4 elements")
             + POSITION),
            (JSON_CT, '["2.0",1,"info",null,5,]', 400,
             re.escape("Failed to parse the request body as JSON: trailing comma") + POSITION),
            (JSON_CT, '[{"jsonrpc":"2.0","method":"info","id":1}]', 422,
             re.escape("Failed to deserialize the JSON body into the target type: ") + ".+"),
            (JSON_CT, "true", 422,
             re.escape("Failed to deserialize the JSON body into the target type: "
                       "invalid type: boolean `true`, expected struct JsonRpcRequest") + POSITION),
        ]
        for headers, body, status, pattern in cases:
            with self.subTest(headers=headers, body=body):
                self.assert_text(self.post("/rpc", body, headers), status, pattern)
        self.assertEqual(self.fake.requests, [])

    def test_raw_parse_errors_are_jsonrpc_answers(self):
        cases = [
            ("not json", r"Parse error: .+" + POSITION),
            ('{"jsonrpc":"2.0","id":7}', re.escape("Parse error: missing field `method`") + POSITION),
            ('{"method": 5}',
             re.escape("Parse error: invalid type: integer `5`, expected a string") + POSITION),
            ("", r"Parse error: .+" + POSITION),
        ]
        for body, message in cases:
            with self.subTest(body=body):
                r = self.post("/", body, {})
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("content-type"), "application/json")
                self.assertRegex(r.body.decode(), r'^\{"error":\{"code":-32700,"message":"'
                                 + message + r'"\},"id":null,"jsonrpc":"2\.0"\}$')
        self.assertEqual(self.fake.requests, [])

    def test_raw_invalid_utf8(self):
        r = self.post("/", b'{"method":"\xc3"}', {})
        self.assert_text(r, 400, re.escape(
            "Request body didn't contain valid UTF-8: invalid utf-8 sequence of 1 bytes from index 11"))
        self.assertEqual(self.fake.requests, [])

    def test_two_mebibyte_boundary(self):
        for target in ("/rpc", "/"):
            with self.subTest(target=target):
                head = b'{"method":"info","id":1}'
                exact = head + b" " * (MAX_BODY - len(head))
                self.assertEqual(len(exact), MAX_BODY)
                before = len(self.fake.requests)
                self.assert_json(self.post(target, exact),
                                 b'{"jsonrpc":"2.0","id":1,"result":1}' if target == "/rpc"
                                 else b'{"id":1,"jsonrpc":"2.0","result":1}')
                self.assertEqual(self.fake.requests[-1], upstream_request(
                    '{"id":1,"jsonrpc":"2.0","method":"info","params":null}'))
                r = self.post(target, exact + b" ")
                self.assert_text(r, 413, re.escape(
                    "Failed to buffer the request body: length limit exceeded"))
                self.assertEqual(len(self.fake.requests), before + 1)

    def test_chunked_client_body_over_the_limit(self):
        conn = vesktest.HttpConn(self.proxy.listen)
        self.addCleanup(conn.close)
        piece = b" " * 65536
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for _ in range(MAX_BODY // 65536))
        conn.send(b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n" + chunks + b"1\r\n \r\n0\r\n\r\n")
        r = conn.read_response()
        self.assert_text(r, 413, re.escape(
            "Failed to buffer the request body: length limit exceeded"))
        self.assertEqual(self.fake.requests, [])


class UpstreamMissing(unittest.TestCase):
    def test_all_three_routes(self):
        tmp = vesktest.short_tmpdir(self)
        missing = os.path.join(tmp, "absent.sock")
        env = vesktest.clean_env(HOME=tmp, NO_COLOR="1")
        proxy = vesktest.Proxy(self, tmp, os_id=OS_ID, upstream=missing, env=env)
        connect = "Failed to connect to upstream: " + missing
        r = vesktest.request(proxy.listen, "POST", "/rpc",
                             '{"jsonrpc":"2.0","method":"info","id":1}', JSON_CT)
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, upstream_error(connect))
        r = vesktest.request(proxy.listen, "POST", "/", '{"jsonrpc":"2.0","method":"info","id":1}')
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, upstream_error(connect, rpc=False))
        r = vesktest.request(proxy.listen, "GET", "/openrpc.json")
        self.assertEqual(r.status, 502)
        self.assertEqual(r.header("content-type"), "application/json")
        self.assertEqual(r.body, ('{"error":{"code":"upstream_unavailable","message":'
                                  '"Failed to fetch upstream OpenRPC spec: ' + connect
                                  + '"}}').encode())
        status, out, err = proxy.stop()
        self.assertEqual(status, 0)
        # ERROR lines go to standard error: one for /rpc, none for /, one for /openrpc.json.
        self.assertEqual(err.count("Upstream error: " + connect), 1, err)
        self.assertEqual(err.count("openrpc upstream fetch failed: " + connect), 1, err)


class LargeAnswers(ProxyTest):
    """Answers larger than a socket's send buffer, one past the most a client's
    send buffer is given, and a smaller one after them, on one client
    connection: each arrives whole and byte for byte, whatever buffer the
    earlier ones left the connection."""

    def test_large_answers_arrive_whole_on_one_connection(self):
        sizes = (1 << 20, 9 << 20, 300 << 10)
        for size in sizes:
            self.fake.push(http_answer('{"jsonrpc":"2.0","result":"%s","id":1}' % ("x" * size)))
        conn = vesktest.HttpConn(self.proxy.listen, timeout=30)
        try:
            for size in sizes:
                with self.subTest(size=size):
                    self.assert_json(conn.request("POST", "/rpc", '{"method":"info","id":1}',
                                                  JSON_CT),
                                     b'{"jsonrpc":"2.0","id":1,"result":"' + b"x" * size + b'"}')
        finally:
            conn.close()


class OpenRpc(ProxyTest):
    def test_document_passed_through(self):
        doc = b'{ "openrpc": "1.2.6",\n  "x": "acme.docs \xc3\xa9" }\n'
        self.fake.push(
            http_answer(doc),
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
            http_answer("Not Found", status="404 Not Found", headers=("Content-Type: text/plain",)),
            b"HTTP/1.1 200 OK\r\n",
        )
        self.assert_json(vesktest.request(self.proxy.listen, "GET", "/openrpc.json"), doc)
        self.assertEqual(self.fake.requests[-1],
                         vesktest.upstream_get("/openrpc.json"))
        self.assert_json(vesktest.request(self.proxy.listen, "GET", "/openrpc.json"), b'{"a":1}')
        self.assert_json(vesktest.request(self.proxy.listen, "GET", "/openrpc.json"), b"Not Found")
        self.assert_json(vesktest.request(self.proxy.listen, "GET", "/openrpc.json"),
                         b'{"error":{"code":"upstream_unavailable","message":'
                         b'"Failed to fetch upstream OpenRPC spec: Malformed HTTP response"}}', 502)
        status, out, err = self.proxy.stop()
        self.assertIn("openrpc upstream fetch failed: Malformed HTTP response", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
