"""Starting and stopping the processes under test, and reading their CPU time
and memory from /proc."""

import os
import resource
import signal
import socket
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
# How long a process may take to create its socket after it was started.
SOCKET_WAIT_S = 15.0
# How long a process may take to exit after SIGTERM before it is killed.
STOP_WAIT_S = 5.0


def _raise_fd_limit():
    # Runs in the child before exec: 1,000 idle connections need the descriptors.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def with_cpus(argv, cpus):
    """Prefixes argv with taskset when a CPU list is given (taskset execs the
    program, so the child's pid is the program's)."""
    if not cpus:
        return list(argv)
    return ["taskset", "-c", ",".join(str(c) for c in cpus)] + list(argv)


class Proc:
    """One child process with its output in a log file of the run directory."""

    def __init__(self, name, argv, log_path, cpus=None, env=None):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "wb")
        self.popen = subprocess.Popen(
            with_cpus(argv, cpus), stdout=self._log, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, env=env, preexec_fn=_raise_fd_limit)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def stop(self):
        if self.alive():
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        self._log.close()


def wait_for_socket(path, proc, timeout=SOCKET_WAIT_S):
    """Waits until `path` accepts a connection; fails early if `proc` died."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.alive():
            raise RuntimeError(f"{proc.name} exited with status {proc.popen.returncode}:\n"
                               f"{proc.log_tail()}")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    raise RuntimeError(f"{proc.name} did not open {path} within {timeout:.0f} s")


def children(pid):
    """The pids whose parent is `pid` (nginx's workers)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry))
    return sorted(found)


def cpu_ticks(pid):
    """User plus system time of all threads of `pid`, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    # Fields after the command name, which may itself hold spaces or ')':
    # state is the first, utime the 12th and stime the 13th.
    fields = stat[stat.rfind(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def ticks_to_us(ticks):
    return ticks * 1_000_000 / CLK_TCK


def status_kb(pid, key):
    """A memory line of /proc/PID/status in kB (VmRSS, VmHWM), 0 if absent."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def threads_of(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return 0
