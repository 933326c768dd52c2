"""--start and --stop of the real binary against the stand-in process manager:
the manager really runs the proxy, which answers /health until --stop."""
import json
import os
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "procman", "tests"))
import vesktest  # noqa: E402
from standin_process import Standin, cmdline, pid_alive  # noqa: E402

NAME = "vesk_embedder_proxy"
STARTED = re.compile(r"^vesk_embedder_proxy started successfully \(pid: Some\((\d+)\)\)\n$")


class SelfServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.manager = Standin(self, self.tmp)
        self.env = vesktest.clean_env(HOME=self.tmp, VESK_PROC_SOCKET=self.manager.path,
                                      VESK_SOCKET_DIR=self.tmp)
        self.upstream = os.path.join(self.tmp, "u.sock")
        self.listen = os.path.join(self.tmp, "p.sock")

    def run_proxy(self, *args, env=None):
        r = vesktest.run_proxy_once(list(args), env=env or self.env, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def start(self, os_id="node42"):
        return self.run_proxy("--start", "--vesk-os-id", os_id, "--upstream", self.upstream,
                              "--listen", self.listen)

    def assert_started(self, outcome):
        status, out, err = outcome
        self.assertEqual((status, err), (0, ""), self.manager.output())
        m = STARTED.match(out)
        self.assertIsNotNone(m, out)
        return int(m.group(1))

    def test_start_serves_health_until_stop(self):
        pid = self.assert_started(self.start())
        # The manager runs this very binary in daemon mode with the options given.
        self.assertEqual(cmdline(pid), [os.path.realpath(vesktest.bin_path()), "--vesk-os-id",
                                        "node42", "--upstream", self.upstream,
                                        "--listen", self.listen])
        vesktest.wait_for(lambda: vesktest.is_listening(self.listen), what="proxy socket")
        health = vesktest.curl(self.listen, "/health", "-i")
        self.assertEqual(health.returncode, 0, health.stderr)
        head, _, body = health.stdout.decode().partition("\r\n\r\n")
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        self.assertEqual(json.loads(body)["status"], "ok")

        status = self.manager.status(NAME)["result"]
        self.assertEqual((status["state"], status["pid"]), ("running", pid))
        # The manager watched the socket the daemon listens on, not the default
        # path under VESK_SOCKET_DIR.
        self.assertIn(f"pid {pid} is healthy: {self.listen} accepts connections",
                      self.manager.output())

        self.assertEqual(self.run_proxy("--stop"), (0, f"{NAME} stopped successfully\n", ""))
        vesktest.wait_for(lambda: not pid_alive(pid), what="proxy process to end")
        self.assertFalse(os.path.exists(self.listen), "the proxy removes its socket on SIGTERM")
        self.assertEqual(self.manager.status(NAME)["result"]["state"], "exited")
        self.assertIn("ended: exit status 0", self.manager.output())

        # Stopped already: only the status is asked.
        self.assertEqual(self.run_proxy("--stop"), (0, f"{NAME} is already stopped\n", ""))

    def test_start_again_replaces_the_running_proxy(self):
        first = self.assert_started(self.start())
        vesktest.wait_for(lambda: vesktest.is_listening(self.listen), what="first proxy")
        second = self.assert_started(self.start())
        self.assertNotEqual(first, second)
        self.assertFalse(pid_alive(first))
        vesktest.wait_for(lambda: vesktest.is_listening(self.listen), what="second proxy")
        self.assertEqual(vesktest.curl(self.listen, "/health").returncode, 0)
        self.assertEqual(self.manager.status(NAME)["result"]["restarts"], 1)
        self.assertEqual(self.run_proxy("--stop")[0], 0)

    def test_start_reports_a_daemon_that_dies_at_once(self):
        # The listen path lies under a regular file: the daemon cannot bind and exits 1.
        blocker = os.path.join(self.tmp, "file")
        open(blocker, "w").close()
        status, out, err = self.run_proxy("--start", "--vesk-os-id", "node42", "--upstream",
                                          self.upstream, "--listen",
                                          os.path.join(blocker, "p.sock"))
        self.assertEqual((status, out, err),
                         (1, "", f"Failed to start {NAME}: {NAME}: startup failed \u2014 service "
                                 "entered state 'failed'\n"), self.manager.output())
        self.assertIn("ended: exit status 1", self.manager.output())
        self.assertEqual(self.manager.status(NAME)["result"]["state"], "failed")

    def test_start_refuses_values_that_would_change_the_command(self):
        cases = [
            ("x --listen /elsewhere", self.upstream, "--vesk-os-id may only contain alphanumeric "
             "characters, underscores, and hyphens"),
            ("", self.upstream, "--vesk-os-id must not be empty"),
            ("node42", os.path.join(self.tmp, "my u.sock"),
             "--upstream must not contain white space or control characters"),
        ]
        for os_id, upstream, message in cases:
            with self.subTest(os_id=os_id, upstream=upstream):
                status, out, err = self.run_proxy("--start", "--vesk-os-id", os_id,
                                                  "--upstream", upstream, "--listen", self.listen)
                self.assertEqual((status, out, err),
                                 (1, "", f"Failed to start {NAME}: {message}\n"))
        # Nothing reached the manager: it knows no such service.
        self.assertEqual(self.manager.status(NAME)["error"]["code"], -32001)

    def test_start_refuses_empty_paths(self):
        # An empty variable counts as set: the path would be an empty word.
        cases = [
            ({"EMBEDDER_UPSTREAM_SOCKET": ""}, [], "--upstream must not be empty"),
            ({"EMBEDDER_PROXY_SOCKET": ""}, [], "--listen must not be empty"),
            ({}, ["--listen", ""], "--listen must not be empty"),
        ]
        for extra, args, message in cases:
            with self.subTest(env=extra, args=args):
                env = dict(self.env, **extra)
                status, out, err = self.run_proxy("--start", "--vesk-os-id", "node42", *args,
                                                  env=env)
                self.assertEqual((status, out, err),
                                 (1, "", f"Failed to start {NAME}: {message}\n"))
        self.assertEqual(self.manager.status(NAME)["error"]["code"], -32001)

    def test_start_refuses_an_executable_path_that_is_not_utf8(self):
        folder = os.path.join(os.fsencode(self.tmp), b"b\xffn")
        os.mkdir(folder)
        copy = os.path.join(folder, NAME.encode())
        shutil.copy2(os.fsencode(vesktest.bin_path()), copy)
        r = subprocess.run([copy, "--start", "--vesk-os-id", "node42", "--upstream",
                            self.upstream, "--listen", self.listen],
                           env=self.env, capture_output=True, timeout=60)
        shown = os.fsdecode(self.tmp) + "/b\ufffdn/" + NAME
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr.decode()),
                         (1, "", f"Failed to start {NAME}: the path of the running executable "
                                 f"must be valid UTF-8: {shown}\n"))
        # Nothing was registered.
        self.assertEqual(self.manager.status(NAME)["error"]["code"], -32001)

    def test_start_without_identifier_contacts_nobody(self):
        self.assertEqual(self.run_proxy("--start"),
                         (1, "", f"Failed to start {NAME}: --vesk-os-id is required for --start\n"))
        self.assertEqual(self.manager.status(NAME)["error"]["code"], -32001)

    def test_stop_of_an_unknown_service_reports_the_managers_error(self):
        self.assertEqual(self.run_proxy("--stop"),
                         (1, "", f"Failed to stop {NAME}: RPC error -32001: unknown service "
                                 f"'{NAME}'\n"))


class RegisteredAsCalledTest(unittest.TestCase):
    """The daemon the manager runs is the one the caller asked for, although the
    manager runs it in a directory and an environment of its own."""

    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        self.caller_dir = os.path.join(self.tmp, "a")
        manager_dir = os.path.join(self.tmp, "m")
        os.mkdir(self.caller_dir)
        os.mkdir(manager_dir)
        # Without NO_COLOR: only the caller's setting can turn colour off.
        self.manager = Standin(self, self.tmp, env=vesktest.clean_env(HOME=self.tmp),
                               cwd=manager_dir)
        self.env = vesktest.clean_env(HOME=self.tmp, VESK_PROC_SOCKET=self.manager.path,
                                      VESK_SOCKET_DIR=self.tmp)

    def run_proxy(self, *args, env):
        r = vesktest.run_proxy_once(list(args), env=env, timeout=60, cwd=self.caller_dir)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_relative_paths_values_after_equals_and_settings_reach_the_daemon(self):
        env = dict(self.env, VESK_LOG="debug", NO_COLOR="1", VESK_PROXY_HEADER_TIMEOUT_MS="300",
                   UNRELATED_VARIABLE="x")
        status, out, err = self.run_proxy("--start", "--vesk-os-id=-acme", "--upstream",
                                          "rel/u.sock", "--listen=-odd.sock", env=env)
        self.assertEqual((status, err), (0, ""), self.manager.output())
        pid = int(STARTED.match(out).group(1))
        listen = os.path.join(self.caller_dir, "-odd.sock")
        self.assertEqual(cmdline(pid), [os.path.realpath(vesktest.bin_path()),
                                        "--vesk-os-id=-acme", "--upstream",
                                        os.path.join(self.caller_dir, "rel/u.sock"),
                                        "--listen", listen])
        # Bound where the caller meant, and reachable by the caller's own path.
        vesktest.wait_for(lambda: vesktest.is_listening(listen), what="proxy socket")
        health = subprocess.run(["curl", "-sf", "--unix-socket", "./-odd.sock",
                                 "http://localhost/health"], cwd=self.caller_dir,
                                capture_output=True, timeout=20)
        self.assertEqual(health.returncode, 0, health.stderr)
        self.assertEqual(json.loads(health.stdout)["status"], "ok")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "m", "-odd.sock")))

        with open(f"/proc/{pid}/environ", "rb") as f:
            environ = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
        for name in ("VESK_LOG", "NO_COLOR", "VESK_PROXY_HEADER_TIMEOUT_MS", "HOME",
                     "VESK_SOCKET_DIR"):
            self.assertEqual(environ.get(name.encode()), env[name].encode(), name)
        self.assertNotIn(b"UNRELATED_VARIABLE", environ)
        # And the daemon acts on them: a silent client is cut off after 300 ms
        # (the default would wait 60 s), and its console lines carry no colour.
        with vesktest.connect(listen) as sock:
            sock.settimeout(10)
            self.assertEqual(sock.recv(1), b"")
        self.assertIn("INFO vesk_embedder_proxy: Listening on unix:" + listen,
                      self.manager.output())
        self.assertNotIn("\x1b[", self.manager.output())
        self.assertEqual(self.run_proxy("--stop", env=self.env)[0], 0)

    def test_settings_the_daemon_would_refuse_are_refused_before_registering(self):
        long_dir = os.path.join(self.tmp, "d" * (108 - len(self.tmp)))
        cases = [
            ({"VESK_PROXY_HEADER_TIMEOUT_MS": "abc"}, [],
             'invalid VESK_PROXY_HEADER_TIMEOUT_MS="abc": expected a decimal number of '
             "milliseconds, 0 for no limit"),
            ({"VESK_SOCKET_DIR": long_dir}, ["--listen", "p.sock"],
             f"VESK_SOCKET_DIR gives a socket path of {len(long_dir) + 23} bytes, longer than "
             f"the 107 a Unix socket path may hold: {long_dir}/vesk_embedder/rpc.sock"),
            ({"VESK_SOCKET_DIR": "/my dir"}, [],
             "VESK_SOCKET_DIR must not contain white space or control characters"),
        ]
        for extra, args, message in cases:
            with self.subTest(env=extra):
                status, out, err = self.run_proxy("--start", "--vesk-os-id", "acme", *args,
                                                  env=dict(self.env, **extra))
                self.assertEqual((status, out, err),
                                 (1, "", f"Failed to start {NAME}: {message}\n"))
        self.assertEqual(self.manager.status(NAME)["error"]["code"], -32001)


class WithoutManagerTest(unittest.TestCase):
    def test_stop_names_the_default_socket(self):
        tmp = vesktest.short_tmpdir(self)
        env = vesktest.clean_env(HOME=tmp)
        r = vesktest.run_proxy_once(["--stop"], env=env)
        path = os.path.join(tmp, "vesk/var/sockets/vesk_proc/rpc.sock")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr.decode(), f"Failed to stop {NAME}: Connection error: Failed to "
                                            f"connect to {path}: No such file or directory\n")

    def test_start_names_the_default_socket(self):
        tmp = vesktest.short_tmpdir(self)
        env = vesktest.clean_env(HOME=tmp)
        r = vesktest.run_proxy_once(["--start", "--vesk-os-id", "acme"], env=env)
        path = os.path.join(tmp, "vesk/var/sockets/vesk_proc/rpc.sock")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertEqual(r.stderr.decode(), f"Failed to start {NAME}: Connection error: Failed to "
                                            f"connect to {path}: No such file or directory\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
