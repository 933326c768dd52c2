"""The stand-in process manager with real children: what it runs, the states
it reports (with a health check: starting until the socket accepts), the stop
signal and its escalation to SIGKILL, and shutdown."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "testlib"))
import vesktest  # noqa: E402
from standin_process import Standin, cmdline, pid_alive  # noqa: E402

# Ignores SIGTERM, reports that it is ready, then waits to be killed.
STUBBORN = """import signal, sys, time
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(sys.argv[1], "w").close()
time.sleep(600)
"""


# Records its arguments, then waits to be stopped.
ARGS = """import json, sys, time
with open(sys.argv[1] + ".tmp", "w") as f:
    json.dump(sys.argv, f)
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(600)
"""

# Waits until the file argv[2] exists, then listens on the socket argv[1].
SERVE_WHEN_TOLD = """import os, socket, sys, time
while not os.path.exists(sys.argv[2]):
    time.sleep(0.01)
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen()
time.sleep(600)
"""


def health_check(socket_path, start_period_ms=3000, interval_ms=2000, retries=3):
    policy = {"interval_ms": interval_ms, "retries": retries, "start_period_ms": start_period_ms,
              "timeout_ms": 5000}
    return [{"action": "act", "health_check_policy": policy, "openrpc_socket": socket_path}]


class StandinTest(unittest.TestCase):
    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.m = Standin(self, self.tmp)

    def define(self, script, **action):
        definition = {"name": "act", "script": script, **action}
        self.assertEqual(self.m.call("action.set", {"spec": definition})["result"], {"ok": True})
        config = {"context_name": "core", "service": {"name": "svc", "actions": ["act"]}}
        self.assertEqual(self.m.call("service.set", {"config": config})["result"], {"ok": True})

    def restart(self):
        return self.m.call("service.restart", {"name": "svc"})["result"]

    def test_runs_the_command_split_at_spaces_without_a_shell(self):
        record = os.path.join(self.tmp, "argv.json")
        script = os.path.join(self.tmp, "args.py")
        with open(script, "w") as f:
            f.write(ARGS)
        marker = os.path.join(self.tmp, "redirected")
        # With a shell, `>` would redirect and `$HOME` expand; here they are plain words.
        self.define(f"python3  {script} {record} > {marker} $HOME")
        self.assertEqual(self.m.status("svc")["result"]["state"], "created")
        self.assertEqual(self.restart()["ok"], True)
        status = self.m.status("svc")["result"]
        self.assertEqual(status["state"], "running")
        vesktest.wait_for(lambda: os.path.exists(record), what="child to record its arguments")
        with open(record) as f:
            self.assertEqual(json.load(f), [script, record, ">", marker, "$HOME"])
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(cmdline(status["pid"])[0], "python3")

    def test_end_states(self):
        cases = [("/bin/true", "exited"), ("/bin/false", "failed"),
                 (os.path.join(self.tmp, "no-such-program"), "failed")]
        for script, state in cases:
            with self.subTest(script=script):
                self.define(script)
                self.restart()
                self.m.wait_state("svc", state)
                self.assertNotIn("pid", self.m.status("svc")["result"])

    def test_running_once_the_health_check_socket_accepts(self):
        script = os.path.join(self.tmp, "serve.py")
        with open(script, "w") as f:
            f.write(SERVE_WHEN_TOLD)
        sock = os.path.join(self.tmp, "svc.sock")
        go = os.path.join(self.tmp, "go")
        self.define(f"python3 {script} {sock} {go}", health_checks=health_check(sock))
        self.restart()
        status = self.m.status("svc")["result"]
        self.assertEqual(status["state"], "starting")
        self.assertTrue(pid_alive(status["pid"]))
        open(go, "w").close()
        running = self.m.wait_state("svc", "running", timeout=5)["result"]
        self.assertEqual(running["pid"], status["pid"])
        self.assertTrue(vesktest.is_listening(sock))
        self.assertIn(f"is healthy: {sock} accepts connections", self.m.output())

    def test_a_child_that_ends_before_its_socket_accepts_has_failed(self):
        sock = os.path.join(self.tmp, "svc.sock")
        # Even a clean exit: the service never served.
        for script in ("/bin/true", "/bin/false"):
            with self.subTest(script=script):
                self.define(script, health_checks=health_check(sock))
                self.restart()
                self.m.wait_state("svc", "failed", timeout=5)
                self.assertNotIn("pid", self.m.status("svc")["result"])

    def test_a_child_that_never_listens_fails_and_is_stopped(self):
        sock = os.path.join(self.tmp, "svc.sock")
        self.define("/bin/sleep 600", health_checks=health_check(sock, start_period_ms=200,
                                                                interval_ms=100, retries=2))
        self.restart()
        pid = self.m.status("svc")["result"]["pid"]
        self.m.wait_state("svc", "failed", timeout=10)
        vesktest.wait_for(lambda: not pid_alive(pid), what="the child to be stopped")
        self.assertIn(f"failed its health check: {sock} does not accept connections",
                      self.m.output())
        self.assertIn("killed by SIGTERM", self.m.output())
        self.assertEqual(self.m.status("svc")["result"]["state"], "failed")

    def test_stop_sends_the_stop_signal(self):
        self.define("/bin/sleep 600", stop_signal="SIGTERM", stop_timeout_ms=10000)
        self.restart()
        pid = self.m.status("svc")["result"]["pid"]
        self.assertEqual(self.m.call("service.stop", {"name": "svc"})["result"],
                         {"ok": True, "cancelled": 0})
        self.m.wait_state("svc", "exited", timeout=5)
        self.assertFalse(pid_alive(pid))
        self.assertIn("killed by SIGTERM", self.m.output())

    def test_stop_escalates_to_sigkill_after_the_timeout(self):
        ready = os.path.join(self.tmp, "ready")
        script = os.path.join(self.tmp, "stubborn.py")
        with open(script, "w") as f:
            f.write(STUBBORN)
        self.define(f"python3 {script} {ready}", stop_timeout_ms=300)
        self.restart()
        vesktest.wait_for(lambda: os.path.exists(ready), what="child to ignore SIGTERM")
        pid = self.m.status("svc")["result"]["pid"]
        self.m.call("service.stop", {"name": "svc"})
        self.assertEqual(self.m.status("svc")["result"]["state"], "stopping")
        self.m.wait_state("svc", "exited", timeout=10)
        self.assertFalse(pid_alive(pid))
        self.assertIn("did not stop in time: SIGKILL", self.m.output())
        self.assertIn("killed by SIGKILL", self.m.output())

    def test_shutdown_stops_every_child_and_removes_the_socket(self):
        self.define("/bin/sleep 600")
        self.restart()
        pid = self.m.status("svc")["result"]["pid"]
        self.assertEqual(self.m.stop(), 0)
        self.assertFalse(pid_alive(pid))
        self.assertFalse(os.path.exists(self.m.path))

    def test_http_errors(self):
        self.assertEqual(vesktest.request(self.m.path, "POST", "/other", "{}").status, 404)
        self.assertEqual(vesktest.request(self.m.path, "GET", "/rpc").status, 405)
        bad = vesktest.request(self.m.path, "POST", "/rpc", "{",
                               {"Content-Type": "application/json"})
        self.assertEqual(bad.status, 200)
        self.assertIn(b'"code":-32700', bad.body)

    def test_refuses_a_socket_where_a_manager_listens(self):
        r = subprocess.run([vesktest.bin_path("vesk_proc_standin"), "--socket", self.m.path],
                           capture_output=True, timeout=20)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"another manager already listens", r.stderr)
        self.assertTrue(vesktest.is_listening(self.m.path))


if __name__ == "__main__":
    unittest.main(verbosity=2)
