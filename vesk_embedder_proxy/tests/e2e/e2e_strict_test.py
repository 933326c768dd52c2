"""Strict tenancy through the real binary: the audit's cases in the default mode
(forwarded byte for byte, as before), in strict mode (answered by the proxy,
nothing sent upstream, one bounded WARN line each) and with an allow-list; and
the start-up errors of the tenancy variables."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import JSON_CT, OS_ID, upstream_request  # noqa: E402

NOT_FOUND = b'{"code":-32601,"message":"Method not found"}'


def rpc_error(error, rpc=True):
    if rpc:
        return b'{"jsonrpc":"2.0","id":1,"error":' + error + b"}"
    return b'{"error":' + error + b',"id":1,"jsonrpc":"2.0"}'


def invalid_params(rule):
    return (b'{"code":-32602,"message":"Invalid params: namespace ' + rule.encode() + b'"}')


# (audit case, client body, body the upstream receives without strict mode,
#  strict answer's error or None, with the allow-list)
AUDIT = [
    ("INDEX.GET", '{"method":"INDEX.GET","params":["k","other.docs"],"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"INDEX.GET","params":["k","other.docs"]}',
     NOT_FOUND, NOT_FOUND),
    ("kvs.get\\u0000", '{"method":"kvs.get\\u0000","params":{"namespace":"other"},"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"kvs.get\\u0000","params":{"namespace":"other"}}',
     NOT_FOUND, NOT_FOUND),
    ("index.clear ", '{"method":"index.clear ","params":["other.docs"],"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"index.clear ","params":["other.docs"]}',
     NOT_FOUND, NOT_FOUND),
    ("positional logs.get", '{"method":"logs.get","params":["other.docs"],"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"logs.get","params":["other.docs"]}',
     NOT_FOUND, None),
    ("embed with a namespace", '{"method":"embed","params":{"namespace":"other.docs"},"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"embed","params":{"namespace":"other.docs"}}',
     NOT_FOUND, NOT_FOUND),
    ("cache.clear", '{"method":"cache.clear","id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"cache.clear","params":null}', NOT_FOUND, None),
    ("x/../alpha.docs", '{"method":"index.count","params":["x/../alpha.docs"],"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"index.count","params":["acme.x/../alpha.docs"]}',
     invalid_params("holds a path separator (/ or \\\\)"),
     invalid_params("holds a path separator (/ or \\\\)")),
    # A call strict mode lets through, prefixed as ever.
    ("tenant's own", '{"method":"index.count","params":["docs"],"id":1}',
     '{"id":1,"jsonrpc":"2.0","method":"index.count","params":["acme.docs"]}', None, None),
]

FORWARDED = (b'{"jsonrpc":"2.0","id":1,"result":1}', b'{"id":1,"jsonrpc":"2.0","result":1}')


class Modes(unittest.TestCase):
    def start(self, **env):
        self.tmp = vesktest.short_tmpdir(self)
        path = os.path.join(self.tmp, "u.sock")
        self.fake = vesktest.FakeUpstream(self, path, default=vesktest.OK_ANSWER)
        self.proxy = vesktest.Proxy(self, self.tmp, os_id=OS_ID, upstream=path,
                                    env=vesktest.clean_env(HOME=self.tmp, NO_COLOR="1", **env))

    def run_cases(self, column):
        expected_upstream = []
        for case in AUDIT:
            name, client, upstream = case[:3]
            error = case[column]
            with self.subTest(case=name):
                for target, rpc in (("/rpc", True), ("/", False)):
                    r = vesktest.request(self.proxy.listen, "POST", target, client, JSON_CT)
                    self.assertEqual(r.status, 200)
                    if error is None:
                        self.assertEqual(r.body, FORWARDED[0 if rpc else 1])
                        expected_upstream.append(upstream_request(upstream))
                    else:
                        self.assertEqual(r.body, rpc_error(error, rpc))
        self.assertEqual(self.fake.requests, expected_upstream)
        status, out, err = self.proxy.stop()
        self.assertEqual(status, 0, err)
        return out, err

    def test_default_mode_forwards_every_case_as_before(self):
        self.start()
        expected = []
        for name, client, upstream, *_ in AUDIT:
            for target in ("/rpc", "/"):
                r = vesktest.request(self.proxy.listen, "POST", target, client, JSON_CT)
                self.assertEqual(r.body, FORWARDED[0 if target == "/rpc" else 1], name)
                expected.append(upstream_request(upstream))
        self.assertEqual(self.fake.requests, expected)
        status, out, err = self.proxy.stop()
        self.assertNotIn("Strict mode", out + err)

    def test_strict_mode_answers_the_audit_cases_itself(self):
        self.start(VESK_PROXY_STRICT="1")
        out, err = self.run_cases(3)
        # One WARN per refused request, the method escaped.
        self.assertEqual(err.count("Strict mode refused method"), 14, err)
        self.assertIn('WARN vesk_embedder_proxy: Strict mode refused method "kvs.get\\u0000": '
                      "not in the method table", err)
        self.assertIn('Strict mode refused method "cache.clear": reaches state every tenant '
                      "shares", err)

    def test_strict_mode_with_an_allow_list(self):
        self.start(VESK_PROXY_STRICT="1", VESK_PROXY_ALLOW_METHODS="cache.clear,logs.get")
        self.run_cases(4)

    def test_a_huge_method_name_is_logged_bounded(self):
        self.start(VESK_PROXY_STRICT="1")
        name = "x" * 100000 + "\n"
        body = '{"method":"' + name.replace("\n", "\\n") + '","id":1}'
        r = vesktest.request(self.proxy.listen, "POST", "/rpc", body, JSON_CT)
        self.assertEqual(r.body, rpc_error(NOT_FOUND))
        status, out, err = self.proxy.stop()
        self.assertEqual(self.fake.requests, [])
        lines = [line for line in err.splitlines() if "Strict mode refused" in line]
        self.assertEqual(len(lines), 1)
        self.assertLess(len(lines[0]), 300)


class StartUpErrors(unittest.TestCase):
    CASES = [
        ("VESK_PROXY_STRICT", "yes", "0 or 1"),
        ("VESK_PROXY_STRICT", "", "0 or 1"),
        ("VESK_PROXY_ALLOW_METHODS", "a, b", "method names separated by commas, without spaces"),
        ("VESK_PROXY_ALLOWED_UIDS", "root", "decimal uids separated by commas, at most 4294967294"),
        ("VESK_PROXY_SOCKET_MODE", "0999", "an octal file mode such as 0660, at most 0777"),
    ]

    def test_invalid_values_stop_daemon_mode(self):
        tmp = vesktest.short_tmpdir(self)
        for name, value, expected in self.CASES:
            with self.subTest(name=name, value=value):
                env = vesktest.clean_env(HOME=tmp, NO_COLOR="1", **{name: value})
                done = vesktest.run_proxy_once(
                    ["--vesk-os-id", "acme", "--upstream", os.path.join(tmp, "u.sock"),
                     "--listen", os.path.join(tmp, "p.sock")], env=env)
                self.assertEqual(done.returncode, 1)
                self.assertIn(f'Error: invalid {name}="{value}": expected {expected}\n',
                              done.stderr.decode())
                self.assertFalse(os.path.exists(os.path.join(tmp, "p.sock")))


if __name__ == "__main__":
    unittest.main()
