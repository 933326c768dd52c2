"""The stand-in process manager as a child of a test: start it on a socket,
call its JSON-RPC methods, stop it (which stops everything it runs).

Import it with:
    sys.path.insert(0, <path of tools/procman/tests>)
    import standin_process
"""
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testlib"))
import vesktest  # noqa: E402


class Standin:
    """`Standin(test, tmp)` runs vesk_proc_standin on <tmp>/m.sock with HOME=<tmp>
    and waits until it listens. Its output (and that of its children) goes to
    <tmp>/standin.log. It runs in `cwd` (default: ours), as do its children. It
    is stopped when the test ends."""

    def __init__(self, test, tmp, env=None, cwd=None):
        self.path = os.path.join(tmp, "m.sock")
        self.log_path = os.path.join(tmp, "standin.log")
        self.log = open(self.log_path, "wb")
        env = env if env is not None else vesktest.clean_env(HOME=tmp, NO_COLOR="1")
        self.proc = subprocess.Popen([vesktest.bin_path("vesk_proc_standin"), "--socket", self.path],
                                     env=env, stdout=self.log, stderr=subprocess.STDOUT, cwd=cwd)
        self._next_id = 1
        test.addCleanup(self.stop)
        vesktest.wait_for(lambda: self.proc.poll() is not None or vesktest.is_listening(self.path),
                          what="stand-in manager socket")
        if self.proc.poll() is not None:
            raise AssertionError(f"stand-in exited {self.proc.returncode}: {self.output()}")

    def call(self, method, params):
        """Returns the decoded JSON-RPC response object."""
        body = json.dumps({"jsonrpc": "2.0", "method": method, "params": params,
                           "id": self._next_id})
        self._next_id += 1
        resp = vesktest.request(self.path, "POST", "/rpc", body,
                                {"Content-Type": "application/json"})
        assert resp.status == 200, resp
        return json.loads(resp.body)

    def status(self, name):
        return self.call("service.status", {"name": name})

    def wait_state(self, name, state, timeout=20):
        return vesktest.wait_for(
            lambda: self.status(name).get("result", {}).get("state") == state and self.status(name),
            timeout=timeout, interval=0.05, what=f"{name} to reach state {state}")

    def output(self):
        self.log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, timeout=30):
        """SIGTERM, then waits; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


def pid_alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return [a.decode() for a in f.read().split(b"\0") if a]
