"""The start-up check of the method table through the real binary: the
upstream's OpenRPC document fetched once beside serving, one WARN naming the
methods the table does not know (in the default and the strict wording),
nothing when they agree, one INFO when no document can be read, and serving
undelayed by an upstream that accepts the check and never answers."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import (JSON_CT, OK_ANSWER, clean_env, http_answer, rpc_body,  # noqa: E402
                      upstream_get)

NOT_CHECKED = "Method table not checked against the upstream: "
CHECK_REQUEST = upstream_get("/openrpc.json")
# Any line the check may log starts with one of these.
CHECK_LINES = (NOT_CHECKED, "The upstream offers ")


def document(*names):
    methods = ",".join('{"name":"%s","params":[]}' % n for n in names)
    return http_answer('{"openrpc":"1.2.6","info":{"title":"t","version":"1"},"methods":[%s]}'
                       % methods)


def check_lines(text):
    """The check's log lines in the proxy's output, as (level, message)."""
    found = []
    for line in text.splitlines():
        for level in ("WARN", "INFO"):
            marker = f" {level} vesk_embedder_proxy: "
            if marker in line:
                message = line.split(marker, 1)[1]
                if message.startswith(CHECK_LINES):
                    found.append((level, message))
    return found


def output(proxy):
    """Both of the proxy's streams: INFO goes to stdout, WARN to stderr."""
    return proxy.stdout() + proxy.stderr()


class MethodCheck(unittest.TestCase):
    def start(self, check_answer=None, strict=False, upstream=True, **env):
        tmp = vesktest.short_tmpdir(self)
        self.fake = None
        if upstream:
            self.fake = vesktest.FakeUpstream(self, os.path.join(tmp, "u.sock"),
                                              answers=[OK_ANSWER], check_answer=check_answer)
        if strict:
            env["VESK_PROXY_STRICT"] = "1"
        env = clean_env(HOME=tmp, NO_COLOR="1", **{k: str(v) for k, v in env.items()})
        return vesktest.Proxy(self, tmp, env=env)

    def wait_for_check_line(self, proxy):
        return vesktest.wait_for(lambda: check_lines(output(proxy)), what="the check's line")

    def test_unknown_methods_are_named_in_one_warn_line(self):
        offered = document("info", "embed", "x.new", "INDEX.GET", "x.new", "kvs.get")
        names = '"x.new", "INDEX.GET"'
        cases = [
            (False, "The upstream offers 2 methods the method table does not know, which are "
                    "forwarded with their namespaces unprefixed: " + names),
            (True, "The upstream offers 2 methods the method table does not know, which strict "
                   "mode refuses: " + names),
        ]
        for strict, line in cases:
            with self.subTest(strict=strict):
                p = self.start(check_answer=offered, strict=strict)
                self.wait_for_check_line(p)
                # Serving is the same as without the check.
                r = vesktest.request(p.listen, "POST", "/rpc", rpc_body(), JSON_CT)
                self.assertEqual(r.status, 200)
                status, out, err = p.stop()
                self.assertEqual(status, 0)
                self.assertEqual(check_lines(out + err), [("WARN", line)])
                self.assertEqual(self.fake.checks, [CHECK_REQUEST])
                self.assertEqual(len(self.fake.requests), 1)

    def test_an_agreeing_document_logs_nothing(self):
        p = self.start(check_answer=document("info", "embed", "kvs.get", "index.clear"))
        vesktest.wait_for(lambda: self.fake.checks, what="the start-up check")
        r = vesktest.request(p.listen, "POST", "/rpc", rpc_body(), JSON_CT)
        self.assertEqual(r.status, 200)
        status, out, err = p.stop()
        self.assertEqual(status, 0)
        self.assertEqual(check_lines(out + err), [])
        self.assertEqual(self.fake.checks, [CHECK_REQUEST])

    def test_no_document_is_one_info_line(self):
        # An answer's status is not looked at: what is read is its body.
        cases = [
            ("no upstream", dict(upstream=False), "Failed to connect to upstream: "),
            ("404", dict(check_answer=http_answer("private page", status="404 Not Found")),
             "the OpenRPC document is not JSON: "),
            ("404 with a JSON body",
             dict(check_answer=http_answer('{"private":1}', status="404 Not Found")),
             "the OpenRPC document has no methods array"),
            ("not JSON", dict(check_answer=http_answer("private {")),
             "the OpenRPC document is not JSON: "),
            ("no methods", dict(check_answer=http_answer('{"openrpc":"1.2.6"}')),
             "the OpenRPC document has no methods array"),
        ]
        for name, how, text in cases:
            with self.subTest(name):
                p = self.start(**how)
                self.wait_for_check_line(p)
                status, out, err = p.stop()
                self.assertEqual(status, 0)
                lines = check_lines(out + err)
                self.assertEqual(len(lines), 1, lines)
                level, message = lines[0]
                self.assertEqual(level, "INFO")
                self.assertTrue(message.startswith(NOT_CHECKED), message)
                self.assertIn(text, message)
                # No byte of the upstream's answer reaches the log.
                self.assertNotIn("private", out + err)
                if name == "no upstream":
                    self.assertEqual(message, NOT_CHECKED + text + p.upstream)

    def test_a_silent_upstream_does_not_delay_serving(self):
        # The upstream takes the check's request and never answers: health and
        # RPC are answered while the check still waits, then the check gives
        # up at the connect time limit, closes its connection and says so.
        check_closed = threading.Event()

        def hold(conn, _request):
            conn.recv(1)  # returns when the proxy closes its end
            check_closed.set()

        p = self.start(check_answer=hold, VESK_PROXY_CONNECT_TIMEOUT_MS=3000)
        vesktest.wait_for(lambda: self.fake.checks, what="the start-up check")
        health = vesktest.request(p.listen, "GET", "/health")
        self.assertEqual(health.status, 200)
        r = vesktest.request(p.listen, "POST", "/rpc", rpc_body(), JSON_CT)
        self.assertEqual(r.body, b'{"jsonrpc":"2.0","id":1,"result":1}')
        self.assertFalse(check_closed.is_set(), "both answered while the check waited")
        self.assertEqual(check_lines(output(p)), [])
        self.assertEqual(self.wait_for_check_line(p),
                         [("INFO", NOT_CHECKED + "no answer within the connect time limit")])
        self.assertTrue(check_closed.wait(10))
        status, _, _ = p.stop()
        self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
