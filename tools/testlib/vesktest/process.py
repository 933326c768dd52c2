"""Running the built binaries: where they are, short temporary folders for
socket paths, the child's environment, and the daemon itself with its output
in files (a long run never blocks on a full pipe), its descriptors and memory
counted, and its limit of open files set."""
import os
import resource
import signal
import shutil
import socket
import subprocess
import tempfile
import time

from .upstream import expect_check_at

# The build's bin folder; a script that takes it as an option sets it here.
BIN_DIR = os.environ.get("VESK_BIN_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "build", "bin")

# What a sanitizer or a failed assertion writes when it stops the process.
CRASH_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                 "ThreadSanitizer", "Assertion `", "terminate called")

FULL_TABLE_UNDER_UBSAN = "UBSan cannot check types with a full descriptor table"


def bin_path(name="vesk_embedder_proxy"):
    return os.path.join(BIN_DIR, name)


def carries_ubsan(name="vesk_embedder_proxy"):
    """Whether the binary is linked with UBSan (the sanitizer build). Its vptr
    check tests memory through a pipe: in a process whose descriptor table is
    full it cannot make one and reports a false error at the first check of
    each type, so tests that fill the table on purpose cannot run there."""
    with open(bin_path(name), "rb") as f:
        return b"libubsan.so" in f.read()


def short_tmpdir(test=None):
    """A temporary directory under /tmp (Unix socket paths must stay < 108 bytes).
    With a unittest.TestCase it is removed when the test ends."""
    d = tempfile.mkdtemp(prefix="vk", dir="/tmp")
    if test is not None:
        test.addCleanup(shutil.rmtree, d, True)
    return d


def wait_for(predicate, timeout=10.0, interval=0.01, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def is_listening(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def clean_env(**overrides):
    """The environment for a child: ours without the variables the proxy reads,
    then `overrides` (a value of None removes the variable)."""
    env = dict(os.environ)
    for k in ("VESK_OS_ID", "EMBEDDER_UPSTREAM_SOCKET", "EMBEDDER_PROXY_SOCKET",
              "VESK_SOCKET_DIR", "VESK_PROC_SOCKET", "VESK_LOG", "NO_COLOR"):
        env.pop(k, None)
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_proxy_once(args, env=None, timeout=20, **kw):
    """Runs the proxy to completion; returns CompletedProcess (bytes output)."""
    return subprocess.run([bin_path()] + list(args), env=env if env is not None else clean_env(),
                          capture_output=True, timeout=timeout, **kw)


def raise_own_fd_limit():
    """Raises this process's soft limit of open files to its hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)


class Proxy:
    """A running daemon, started with --listen <tmp>/p.sock and --upstream
    <tmp>/u.sock unless given, and waited for until its socket accepts
    (`wait=False`: not waited for). Its stdout and stderr go to files under
    `tmp`. `soft_fd_limit` starts it with that soft limit of open files (the
    hard limit unchanged); `fd_limit` sets both, so it cannot raise its own.
    `one_cpu` runs it on one processor, so its runtime has one event loop (a
    loop per processor, each with descriptors of its own)."""

    def __init__(self, test, tmp, os_id="acme", upstream=None, listen=None, env=None,
                 extra_args=(), wait=True, soft_fd_limit=None, fd_limit=None, one_cpu=False):
        self.tmp = tmp
        self.listen = listen or os.path.join(tmp, "p.sock")
        self.upstream = upstream or os.path.join(tmp, "u.sock")
        env = env if env is not None else clean_env(HOME=tmp, NO_COLOR="1")
        # One pair of files per start: several proxies may share `tmp`.
        fd, self.out_path = tempfile.mkstemp(prefix="proxy", suffix=".out", dir=tmp)
        os.close(fd)
        self.err_path = self.out_path[:-len(".out")] + ".err"

        def limit_fds():
            if one_cpu:
                os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            if fd_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
            elif soft_fd_limit is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft_fd_limit, hard))

        args = [bin_path(), "--vesk-os-id", os_id, "--upstream", self.upstream,
                "--listen", self.listen] + list(extra_args)
        # The fake upstream there, if any, answers the daemon's start-up check.
        expect_check_at(self.upstream)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(args, env=env, stdout=out, stderr=err,
                                         stdin=subprocess.DEVNULL, preexec_fn=limit_fds)
        self._stopped = None
        if test is not None:
            test.addCleanup(self.kill)
        if wait:
            wait_for(lambda: self.proc.poll() is not None or is_listening(self.listen),
                     what="proxy socket " + self.listen)
            if self.proc.poll() is not None:
                raise AssertionError(f"proxy exited {self.proc.returncode}: {self.stderr()}")

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stdout(self):
        """What the proxy has written to stdout so far, as text."""
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig` (unless the proxy has already ended), waits for the exit
        and returns (status, stdout, stderr) as text; later calls return the
        same."""
        if self._stopped is None:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            status = self.proc.wait(timeout=timeout)
            self._stopped = (status, self.stdout(), self.stderr())
        return self._stopped

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def assert_clean_exit(self, test):
        """Stops the proxy with SIGTERM: exit 0, socket removed, no crash report."""
        status, _, err = self.stop()
        for marker in CRASH_MARKERS:
            test.assertNotIn(marker, err)
        test.assertEqual(status, 0, err[-2000:])
        test.assertFalse(os.path.exists(self.listen))

    # ---- what the running process holds (from /proc) ----

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def fd_targets(self):
        """What each open descriptor refers to ("socket:[...]", a path, ...)."""
        fd_dir = f"/proc/{self.pid}/fd"
        targets = []
        for fd in os.listdir(fd_dir):
            try:
                targets.append(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass  # closed meanwhile
        return sorted(targets)

    def socket_count(self):
        return sum(1 for t in self.fd_targets() if t.startswith("socket:"))

    def rss_kb(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fd_limits(self):
        """(soft, hard) limit of open files of the running proxy."""
        with open(f"/proc/{self.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    parts = line.split()
                    return int(parts[3]), int(parts[4])
        raise AssertionError("no open-files limit in /proc/<pid>/limits")

    def steady_fd_count(self, quiet=0.3, timeout=5.0):
        """The descriptor count once it has not changed for `quiet` seconds
        (the log file and the runtime's own descriptors open lazily)."""
        deadline = time.monotonic() + timeout
        count, since = self.fd_count(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.02)
            now = self.fd_count()
            if now != count:
                count, since = now, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
        return count

    def wait_fds(self, baseline, timeout=10.0):
        """Waits until the proxy holds no more descriptors than `baseline`."""
        wait_for(lambda: self.fd_count() <= baseline, timeout=timeout,
                 what=f"descriptors back to {baseline} (now {self.fd_count()})")
