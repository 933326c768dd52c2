"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/): small
inputs, one per case worth starting from. Run it again after changing a case;
it overwrites the files it names and leaves others alone.

    python3 fuzz/make_corpus.py
"""
import os
import struct

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# json
J = {
 "object": '{"jsonrpc":"2.0","method":"search","params":["query",5,"docs"],"id":1}',
 "nested": '{"b":[1,2,{"c":null,"a":true}],"a":{"z":false,"y":[]},"":{}}',
 "numbers": '[0,-0,1.5,-1e-7,1E+2,0.1,2.2250738585072014e-308,1.7976931348623157e308,5e-324,0.30000000000000004,123456789012345678,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]',
 "seventeen_digits": '[9.007199254740993e15,1.0000000000000002,0.12345678901234567,3.141592653589793]',
 "strings": '["a\\"b\\\\c\\/d\\b\\f\\n\\r\\t","\\u0000\\u001f\\u007f","\\u00e9\\u20ac\\ud83d\\ude00","raw \u00e9 \u20ac \U0001f600"]',
 "lone_surrogate": '["\\ud800","\\udc00x","\\ud83dx"]',
 "duplicates": '{"a":1,"a":2,"b":{"c":1,"c":[3]}}',
 "whitespace": ' \t\r\n{ "a" : [ 1 , 2 ] }\n ',
 "depth_128": '[' * 128 + ']' * 128,
 "depth_129": '[' * 129 + ']' * 129,
 "trailing": '{"a":1} x',
 "truncated": '{"method":',
 "bad_literal": '[tru]',
 "bad_number": '[01,1.,-,1e]',
 "out_of_range": '[1e400]',
 "control_in_string": '["a\x01b"]',
 "invalid_utf8": b'["\xff\xfe", "\xe0\x80\x80", "\xed\xa0\x80"]',
 "empty": '',
}
for k, v in J.items():
    put("json", k, v)

# request
R = {
 "search": '{"jsonrpc":"2.0","method":"search","params":["query",5,"docs"],"id":1}',
 "no_jsonrpc_no_id": '{"method":"stats"}',
 "null_id": '{"jsonrpc":"2.0","method":"info","id":null}',
 "jsonrpc_1_0": '{"jsonrpc":"1.0","method":"info","id":"a"}',
 "extra_member": '{"method":"info","meta":{"x":[1,2]},"id":{"k":1}}',
 "ignored_out_of_range": '{"method":"info","meta":{"x":[1e400,-2e999]}}',
 "ignored_deep": '{"method":"info","meta":' + '[' * 200 + ']' * 200 + '}',
 "array_form": '["2.0",1,"info"]',
 "array_form_params": '["2.0",null,"kvs.get",{"namespace":"docs","key":"k"}]',
 "array_five": '["2.0",1,"info",null,5]',
 "array_six_bad_fifth": '["2.0",1,"info",null,tru,6]',
 "array_two": '["2.0",1]',
 "method_number": '{"method": 5}',
 "method_missing": '{"jsonrpc":"2.0","id":7}',
 "duplicate_method": '{"method":"a","method":"b"}',
 "batch": '[{"jsonrpc":"2.0","method":"info","id":1}]',
 "truncated": '{"method":',
 "not_json": 'not json',
 "scalar": '42',
 "nested_type_error": '{"method":"x","jsonrpc":["2.0"]}',
 "multiline": '{\n  "method": "info",\n  "id": 1,\n  "jsonrpc": 2\n}',
 "trailing_space": '{"method":"info"}  \n',
 "trailing_garbage": '{"method":"info"} }',
 # What strict mode judges: name variants, shared state, unprefixed and
 # invalid namespaces.
 "strict_upper_case": '{"method":"INDEX.GET","params":["k","other.docs"],"id":1}',
 "strict_nul_suffix": '{"method":"kvs.get\\u0000","params":{"namespace":"other"}}',
 "strict_logs_get_positional": '{"method":"logs.get","params":["other.docs"]}',
 "strict_logs_get_named": '{"method":"logs.get","params":{"namespace":"a..b"}}',
 "strict_embed_namespace": '{"method":"embed","params":{"namespace":"other.docs"}}',
 "strict_cache_clear": '{"method":"cache.clear","id":1}',
 "strict_escaping": '{"method":"search","params":["q",5,"x/../alpha.docs"]}',
 "strict_control": '{"method":"corpus.load_batch","params":[1,2,3,"a\\u007f"]}',
}
for k, v in R.items():
    put("request", k, v)

# rewrite: tenant byte, method byte, direction byte, document
# The method table, in the order known_methods() lists it (length, then bytes).
known = ["info","embed","health","rerank","stats","search","index.add","index.get","index.delete","index.count","index.clear","index.delete_db","vectors.add","vectors.get","vectors.delete","vectors.search","namespace.create","namespace.delete","namespace.stats","namespace.list","corpus.load","corpus.load_batch","corpus.benchmark","corpus.stats","corpus.download","kvs.set","kvs.get","kvs.list","kvs.delete","kvs.clear","cache.stats","cache.clear","logs.get","logs.clear","logs.stream"]
assert len(known) == 35
order = sorted(known, key=lambda m: (len(m), m.encode()))
idx = {m: i for i, m in enumerate(order)}
UNKNOWN = 35  # first unknown method: foo.bar


def rw(name, tenant, method, direction, doc):
    m = idx[method] if method in idx else UNKNOWN
    put("rewrite", name, bytes([tenant, m, direction]) + doc.encode())


rw("stats_no_params", 1, "stats", 0, "null")
rw("search_short", 1, "search", 0, '["query text"]')
rw("search_full", 0, "search", 0, '["q",5,"docs",7]')
rw("load_batch_empty", 1, "corpus.load_batch", 0, '[]')
rw("index_add_object", 1, "index.add", 0, '{"namespace":"docs"}')
rw("create_empty_name", 1, "namespace.create", 0, '[""]')
rw("create_number", 3, "namespace.create", 0, '[42]')
rw("create_prefixed", 1, "namespace.create", 0, '["acme.docs"]')
rw("kvs_set_array", 1, "kvs.set", 0, '["docs","k","v"]')
rw("kvs_get", 6, "kvs.get", 0, '{"namespace":"docs","key":"k"}')
rw("logs_get_no_ns", 1, "logs.get", 0, '{"lines":10}')
rw("logs_get_null_ns", 1, "logs.get", 0, '{"namespace":null}')
rw("logs_get_array", 1, "logs.get", 0, '["x"]')
rw("unknown_request", 1, "foo.bar", 0, '{"namespace":"docs"}')
rw("list_answer", 1, "namespace.list", 1, '[{"name":"acme.docs","count":3},{"name":"other.x"},{"name":"docs"},"acme.z",{"name":"acme."}]')
rw("list_object", 1, "namespace.list", 1, '{"namespaces":[{"name":"acme.a"}]}')
rw("unknown_answer", 1, "foo.bar", 1, '{"namespace":{"x":"acme.y"},"meta":{"x":"acme.y"},"n":"acme.acme.z","k":["acme.","acmex.docs","acme"]}')
rw("member_answer", 1, "namespace.create", 1, '{"namespace":"acme.acme.docs","other":"acme.x"}')
rw("member_bare_string", 1, "stats", 1, '"acme.x"')
rw("recursive_bare_string", 1, "foo.bar", 1, '"acme.x"')
rw("unicode_tenant", 3, "search", 1, '{"namespace":"n\u00f6de.docs","hits":[{"id":"n\u00f6de.1"}]}')
rw("not_json", 0, "vectors.search", 0, 'plain text')

# chunked: mode byte 0 = decode the rest, 1 = encode the rest
C = {
 "simple": '7\r\n{"a":1}\r\n0\r\n\r\n',
 "spaces_upper": ' 1A \r\n' + 'x' * 26 + '\r\n0\r\n\r\n',
 "extension": '3\r\nabc\r\n1a;ext=1\r\n' + 'y' * 26 + '\r\n0\r\n\r\n',
 "plus": '+5\r\nhello\r\n0\r\n\r\n',
 "minus": '-5\r\nhello\r\n0\r\n\r\n',
 "too_long": '10\r\nshort',
 "max_u64": 'ffffffffffffffff\r\nabc',
 "overflow": '10000000000000000\r\nabc',
 "no_crlf_after": '3\r\nabcXY4\r\ndefg\r\n0\r\n\r\n',
 "trailer": '2\r\nhi\r\n0\r\nExpires: never\r\n\r\n',
 "vertical_tab": '\x0b3\x0b\r\nabc\r\n0\r\n\r\n',
 "nbsp": '\u00a03\u00a0\r\nabc\r\n0\r\n\r\n',
 "split_char": '1\r\n\u00e9\r\n0\r\n\r\n',
 "ends_after_data": '3\r\nabc',
 "empty": '',
}
for k, v in C.items():
    put("chunked", k, b"\x00" + v.encode())
put("chunked", "encode_ascii", b"\x01" + b"\x05\x1f" + b'{"jsonrpc":"2.0","result":[1,2,3],"id":1}')
put("chunked", "char_across_chunks", b"\x001\r\n\xc3\r\n1\r\n\xa9\r\n0\r\n\r\n")
put("chunked", "encode_utf8", b"\x01" + "\x02\x01\u00e9\u20ac\U0001f600 caf\u00e9".encode())

# answer_text: tenant byte, method byte (same table as rewrite), form byte
# (0 the /rpc answer, 1 the / answer), then the upstream's body


def at(name, tenant, method, form, body):
    m = idx[method] if method in idx else UNKNOWN
    put("answer_text", name, bytes([tenant, m, form]) + body.encode())


at("stats_member", 0, "stats", 0, '{"jsonrpc":"2.0","result":{"namespace":"acme.docs","count":3},"id":1}')
at("stats_whole", 0, "stats", 1, '{"id":1,"result":{"namespace":"acme.docs"},"jsonrpc":"2.0","trace":[1,2]}')
at("list_filter", 0, "namespace.list", 0, '{"jsonrpc":"2.0","result":[{"name":"acme.docs","count":3},{"name":"other.x"},{"name":"docs"},"acme.z",{"name":"acme."}],"id":7}')
at("recursive", 0, "foo.bar", 1, '{"result":{"namespace":{"x":"acme.y"},"meta":{"x":"acme.y"},"k":["acme.","acmex.docs","acme","acme.acme.z"]},"id":"s"}')
at("escaped_prefix", 0, "foo.bar", 0, '{"result":["\\u0061cme.docs","acme\\u002edocs","\\"acme.q","a\\/b"],"id":null}')
at("numbers", 0, "index.get", 1, '{"result":{"v":[1.0,1e5,-0,0.1,1E+2,12345678901234567890,-9223372036854775808,5e-324,1.7976931348623157e308,100000000000000000000]},"id":2}')
at("error_only", 0, "search", 0, '{"jsonrpc":"2.0","error":{"code":-1,"message":"acme.x"},"id":3}')
at("not_object", 0, "stats", 0, '[1,2,3]')
at("scalar", 0, "stats", 1, '"acme.x"')
at("whitespace", 1, "search", 0, ' \n{ "result" : { "namespace" : "node42.d" } , "id" : 1 }\t')
at("duplicates", 0, "stats", 0, '{"result":{"namespace":"acme.a","namespace":"acme.b"},"id":1,"id":2}')
at("unicode_tenant", 2, "stats", 0, '{"result":{"namespace":"n\u00f6de.docs"},"id":1}')
at("non_ascii", 0, "foo.bar", 1, '{"result":["acme.\u00e9\u20ac\U0001f600","\\ud83d\\ude00"],"id":1}')
at("invalid", 0, "stats", 0, '{"result":{"namespace":"acme.docs"},"id":1')
at("trailing", 0, "stats", 0, '{"result":1,"id":1} x')
at("deep", 0, "foo.bar", 0, '{"result":' + '[' * 126 + '"acme.x"' + ']' * 126 + ',"id":1}')
at("too_deep", 0, "foo.bar", 0, '{"result":' + '[' * 128 + ']' * 128 + ',"id":1}')
at("control", 0, "foo.bar", 0, '{"result":"a\x01b","id":1}')

# number_blocks: a byte for how the text arrives, then a piece of an array,
# repeated until the answer is long enough for its blocks to be checked
NB = {
 "floats": "0.123456789,-0.0511060237,0.492081198,-0.00123456,",
 "one_float": "1.5,",
 "lengths": "0.1,0.12,0.123,0.1234,0.12345,0.123456,0.1234567,0.12345678,-123456789012345,12345678901234,",
 "written_differently": "1.50,1e5,-0,0.10,100.0,0.0000001,",
 "zeros_after_point": "0.00001,0.000012345,-0.0001,10.00001,",
 "long_numbers": "1234567890123456,-0.1234567890123,12345678901234567890,",
 "not_numbers": '"node42.docs",{"a":[1,2]},true,null,',
 "spaces": "0.25, -0.5 ,\n0.75,",
}
for n, (k, v) in enumerate(NB.items()):
    put("number_blocks", k, bytes([n * 37 % 256]) + v.encode())

# answer: mode 0 = as is, 1 = plain head in front, 2 = chunked head in front
A = {
 "plain": b"\x00HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":1,\"id\":1}",
 "status_500": b"\x00HTTP/1.1 500 Internal Server Error\r\nContent-Length: 52\r\n\r\n{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-1,\"message\":\"x\"},\"id\":1}",
 "chunked": b"\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
 "chunked_lower": b"\x00HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
 "chunked_upper_unrecognised": b"\x00HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n",
 "marker_in_body": b"\x00HTTP/1.1 200 OK\r\n\r\n{\"note\":\"transfer-encoding: chunked\"}",
 "no_blank_line": b"\x00HTTP/1.1 200 OK\r\nContent-Length: 2\r\n",
 "empty_body": b"\x00HTTP/1.1 200 OK\r\n\r\n",
 "invalid_utf8": b"\x00HTTP/1.1 200 OK\r\n\r\n{\"a\":\"\xff\"}",
 "overlong": b"\x00HTTP/1.1 200 OK\r\n\r\n\xe0\x80\x80",
 "truncated_char": b"\x00HTTP/1.1 200 OK\r\n\r\n[\"\xe2\x82",
 "surrogate": b"\x00HTTP/1.1 200 OK\r\n\r\n\xed\xa0\x80",
 "body_json": b"\x01{\"jsonrpc\":\"2.0\",\"result\":{\"namespace\":\"acme.docs\"},\"id\":null}",
 "body_not_json": b"\x01not json",
 "body_chunked": b"\x022\r\n[1\r\n3\r\n,2]\r\n0\r\n\r\n",
 "body_chunked_split_char": b"\x021\r\n\xc3\xa9\r\n0\r\n\r\n",
 "body_chunked_char_across_chunks": b"\x023\r\n[\"\xc3\r\n3\r\n\xa9\"]\r\n0\r\n\r\n",
 "marker_as_body_line": b"\x00HTTP/1.1 200 OK\r\n\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
 "bad_byte_outside_chunk_data": b"\x022\r\n{}\xff\xff0\r\nX: \xff\r\n\r\n",
}
for k, v in A.items():
    put("answer", k, v)

# log_line: ts(4) aux(4) level(1) now(4) path_secs(8), then src \x1f tags... \x1f message
def rec(ts, aux, level, now, secs, fields):
    return struct.pack(">IIBIQ", ts, aux, level, now, secs) + "\x1f".join(fields).encode()


L = {
 "plain": rec(1700000000, 0, 10, 1700000001, 1709769600, ["vesk_embedder_proxy", "Listening on unix:/tmp/p.sock"]),
 "ts_zero": rec(0, 7, 254, 1709769600, 1709769600, ["a.b", "x", "boom"]),
 "line_breaks": rec(1, 0, 30, 1, 86399, ["a.b.c", "x\r\ny\rz\n\tend"]),
 "tags": rec(5, 0, 0, 5, 951782400, ["src", " a b", "c,d", "", "msg"]),
 "unicode_space_tags": rec(5, 0, 0, 5, 951868800, ["src", "\u00a0x\u3000y\u2028", "\u0085z", "m"]),
 "invalid_src_dots": rec(5, 0, 0, 5, 0, ["a..b", "m"]),
 "invalid_src_slash": rec(5, 0, 0, 5, 0, ["a/b.c.d.e", "m"]),
 "invalid_src_backslash": rec(5, 0, 0, 5, 0, ["a\\b", "m"]),
 "leading_dot": rec(5, 0, 0, 5, 0, [".a", "m"]),
 "too_deep": rec(5, 0, 0, 5, 0, ["a.b.c.d", "m"]),
 "module_path": rec(5, 0, 0, 5, 4102444800, ["vesk_embedder_proxy::server", "m"]),
 "empty_src": rec(5, 0, 0, 5, 0, ["", "m"]),
 "max_numbers": rec(0xffffffff, 0xffffffff, 255, 0xffffffff, 0xffffffffffffffff, ["x", "m"]),
}
for k, v in L.items():
    put("log_line", k, v)

# http_front: mode byte (0 whole, 128..191 pieces of 1..16 bytes, 192..255 one split), raw bytes
def req(method, target, headers=(), body=b"", version="HTTP/1.1", host=True):
    # Every HTTP/1.1 request carries the Host it must have, unless told not to.
    if host and not any(h.lower().startswith("host:") for h in headers):
        headers = ["Host: x", *headers]
    head = f"{method} {target} {version}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode() + body


rpc = b'{"jsonrpc":"2.0","method":"info","id":1}'
smuggled = req("POST", "/rpc", ["Content-Type: application/json", "Content-Length: 49"], b'{"jsonrpc":"2.0","method":"index.clear","id":66}')
H = {
 "post_rpc": req("POST", "/rpc", ["Host: localhost", "Content-Type: application/json", f"Content-Length: {len(rpc)}"], rpc),
 "pipelined": req("GET", "/health", ["Host: x"]) + req("POST", "/", ["Host: x", f"Content-Length: {len(rpc)}"], rpc) + req("HEAD", "/openrpc.json", ["Host: x"]),
 "chunked_body": req("POST", "/", ["Host: x", "Transfer-Encoding: chunked"], b"5\r\nhello\r\n0\r\n\r\n") + req("GET", "/health"),
 "chunked_ext_trailer": req("POST", "/", ["Transfer-Encoding: Chunked"], b"5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n"),
 "te_gzip": req("POST", "/", ["Transfer-Encoding: gzip"], b"5\r\nhello\r\n0\r\n\r\n"),
 "te_chunked_twice": req("POST", "/", ["Transfer-Encoding: chunked, chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
 "te_gzip_chunked": req("POST", "/", ["Transfer-Encoding: gzip, chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
 "te_two_lines": req("POST", "/", ["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
 "te_http10": req("POST", "/", ["Transfer-Encoding: chunked"], b"5\r\nhello\r\n0\r\n\r\n", "HTTP/1.0"),
 "te_and_cl": req("POST", "/", ["Transfer-Encoding: chunked", "Content-Length: 5"], b"5\r\nhello\r\n0\r\n\r\n"),
 "cl_plus": req("POST", "/", ["Content-Length: +5"], b"hello"),
 "cl_hex": req("POST", "/", ["Content-Length: 0x10"], b"0123456789abcdef"),
 "cl_underscore": req("POST", "/", ["Content-Length: 1_0"], b"0123456789"),
 "cl_2_64": req("POST", "/", ["Content-Length: 18446744073709551616"], b"x"),
 "cl_two_values": req("POST", "/", ["Content-Length: 5", "Content-Length: 6"], b"hello!"),
 "cl_same_twice": req("POST", "/", ["Content-Length: 5", "Content-Length: 5"], b"hello"),
 "cl_list": req("POST", "/", ["Content-Length: 5, 5"], b"hello"),
 "http10_keepalive": req("POST", "/", ["Connection: keep-alive", "Content-Length: 2"], b"{}", "HTTP/1.0") + req("GET", "/health", [], b"", "HTTP/1.0"),
 "options_any": req("OPTIONS", "/anything?x=1", ["Access-Control-Request-Method: POST"]),
 "not_found_with_body": req("POST", "/missing", ["Content-Length: 3"], b"abc") + req("GET", "/health"),
 "rpc_text_plain": req("POST", "/rpc", ["Content-Type: text/plain", "Content-Length: 2"], b"{}") + req("GET", "/health"),
 "expect_continue": req("POST", "/rpc", ["Content-Type: application/json", "Expect: 100-continue", "Content-Length: 2"], b"{}"),
 "bad_request_line": b"GARBAGE\r\n\r\n",
 "bare_lf": b"GET /health HTTP/1.1\nHost: x\n\n",
 "obs_fold": req("POST", "/", ["Transfer-Encoding: gzip,", " chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
 "partial": b"POST /rpc HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
 # Bodies on routes that do not read one: dropped, never run as requests.
 "health_smuggled_body": req("GET", "/health", ["Host: x", f"Content-Length: {len(smuggled)}"], smuggled) + req("GET", "/health"),
 "head_chunked_body": req("HEAD", "/health", ["Transfer-Encoding: chunked"], b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled)) + req("GET", "/health"),
 "options_with_body": req("OPTIONS", "/rpc", ["Content-Length: 2"], b"{}") + req("GET", "/.well-known/veskservice.json"),
 "discovery_bad_chunk": req("GET", "/.well-known/veskservice.json", ["Transfer-Encoding: chunked"], b"zz\r\n" + smuggled),
}
# The front's reading of HTTP/1.1: versions, Host, connection options, target
# forms, empty lines, 415 bodies, chunk-size lines and trailers at their bounds.
H.update({
 "crlf_before_request": b"\r\n\r\n" + req("GET", "/health") + b"\r\n" + req("GET", "/health"),
 "http_1_2": req("GET", "/health", version="HTTP/1.2") + req("GET", "/health"),
 "http_2_0": req("GET", "/health", version="HTTP/2.0"),
 "http_0_9": req("GET", "/health", version="HTTP/0.9"),
 "no_host": req("GET", "/health", host=False),
 "two_hosts": req("GET", "/health", ["Host: a", "Host: a"]),
 "bad_host": req("GET", "/health", ["Host: a b"]),
 "connection_close_second_line": req("GET", "/health", ["Connection: keep-alive", "Connection: close"]) + req("GET", "/health"),
 "connection_close_in_list": req("GET", "/health", ["Connection: keep-alive, close"]) + req("GET", "/health"),
 "asterisk_get": req("GET", "*"),
 "asterisk_options": req("OPTIONS", "*") + req("GET", "/health"),
 "authority_get": req("GET", "example.com:443"),
 "connect": req("CONNECT", "example.com:443") + req("GET", "/health"),
 "rpc_text_plain_chunked": req("POST", "/rpc", ["Content-Type: text/plain", "Transfer-Encoding: chunked"], b"2\r\n{}\r\n0\r\n\r\n") + req("GET", "/health"),
 "te_identity": req("POST", "/", ["Transfer-Encoding: identity"], b"5\r\nhello\r\n0\r\n\r\n"),
 "expect_http10": req("POST", "/", ["Expect: 100-continue", "Content-Length: 2"], b"{}", "HTTP/1.0"),
 "chunk_line_long": req("POST", "/", ["Transfer-Encoding: chunked"], b"5;a=" + b"x" * 4200 + b"\r\nhello\r\n0\r\n\r\n"),
 "chunk_line_at_bound": req("POST", "/", ["Transfer-Encoding: chunked"], b"1;" + b"e" * 4094 + b"\r\nz\r\n0\r\n\r\n") + req("GET", "/health"),
 "chunk_leading_zeros": req("POST", "/", ["Transfer-Encoding: chunked"], b"0" * 4200),
 "chunk_size_17_digits": req("POST", "/", ["Transfer-Encoding: chunked"], b"10000000000000000\r\n"),
 "trailers_long": req("POST", "/", ["Transfer-Encoding: chunked"], b"0\r\nT: " + b"t" * 16400 + b"\r\n\r\n"),
 "trailers_at_bound": req("POST", "/", ["Transfer-Encoding: chunked"], b"0\r\nT: " + b"t" * 16370 + b"\r\n\r\n") + req("GET", "/health"),
})
for k, v in H.items():
    put("http_front", k, b"\x00" + v)
for k in ("crlf_before_request", "chunk_line_long", "chunk_line_at_bound", "trailers_long",
          "http_1_2", "rpc_text_plain_chunked"):
    put("http_front", k + "_bytewise", b"\x80" + H[k])
    put("http_front", k + "_split", b"\xe0" + H[k])
# The last chunk read apart from the CR LF that ends the body.
H["final_chunk"] = req("POST", "/", ["Host: x", "Transfer-Encoding: chunked"], b"0\r\n\r\n") + req("GET", "/health")
put("http_front", "final_chunk_bytewise", b"\x80" + H["final_chunk"])
for k in ("post_rpc", "pipelined", "chunked_body", "te_chunked_twice", "cl_two_values",
          "health_smuggled_body", "head_chunked_body"):
    put("http_front", k + "_bytewise", b"\x80" + H[k])
    put("http_front", k + "_split", b"\xe0" + H[k])
