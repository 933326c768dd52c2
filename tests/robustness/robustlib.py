"""Support for the robustness tests and the soak: a proxy whose output goes to
files (a long run must never block on a full pipe) and whose descriptors can be
counted, a raw upstream whose handler owns the whole connection, helpers that
send bytes in separate reads, and checks of the proxy's exit.

Imported next to vesktest:
    sys.path.insert(0, <this folder>)
    import robustlib
"""
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402

# What a sanitizer or a failed assertion writes when it stops the process.
CRASH_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                 "ThreadSanitizer", "Assertion `", "terminate called")
# Pause between two pieces of one request, so that the proxy reads them apart.
PIECE_PAUSE = 0.03


def raise_own_fd_limit():
    """Raises this process's soft limit of open files to its hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)


class RobustProxy:
    """The daemon, started with --listen <tmp>/p.sock and --upstream <tmp>/u.sock
    unless given; stdout and stderr go to files under `tmp`. `soft_fd_limit`
    starts it with that soft limit of open files (the hard limit unchanged);
    `fd_limit` sets both limits, so the proxy cannot raise its soft limit."""

    def __init__(self, test, tmp, os_id="acme", upstream=None, env=None, soft_fd_limit=None,
                 fd_limit=None):
        self.tmp = tmp
        self.listen = os.path.join(tmp, "p.sock")
        self.upstream = upstream or os.path.join(tmp, "u.sock")
        self.out_path = os.path.join(tmp, "proxy.out")
        self.err_path = os.path.join(tmp, "proxy.err")
        env = env if env is not None else vesktest.clean_env(HOME=tmp, NO_COLOR="1")

        def limit_fds():
            if fd_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
            elif soft_fd_limit is not None:
                _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft_fd_limit, hard))

        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [vesktest.bin_path(), "--vesk-os-id", os_id, "--upstream", self.upstream,
                 "--listen", self.listen],
                env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                preexec_fn=limit_fds)
        self.status = None
        if test is not None:
            test.addCleanup(self.kill)
        vesktest.wait_for(lambda: self.proc.poll() is not None or vesktest.is_listening(self.listen),
                          what="proxy socket " + self.listen)
        if self.proc.poll() is not None:
            raise AssertionError(f"proxy exited {self.proc.returncode}: {self.stderr()}")

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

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
        vesktest.wait_for(lambda: self.fd_count() <= baseline, timeout=timeout,
                          what=f"descriptors back to {baseline} (now {self.fd_count()})")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends `sig`, waits, and returns the exit status."""
        if self.status is None:
            if self.proc.poll() is None:
                self.proc.send_signal(sig)
            self.status = self.proc.wait(timeout=timeout)
        return self.status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def assert_clean_exit(self, test):
        """Stops the proxy with SIGTERM: exit 0, socket removed, no crash report."""
        status = self.stop()
        err = self.stderr()
        for marker in CRASH_MARKERS:
            test.assertNotIn(marker, err)
        test.assertEqual(status, 0, err[-2000:])
        test.assertFalse(os.path.exists(self.listen))


class RawUpstream:
    """A fake upstream whose `handler(conn)` owns each accepted connection from
    its first byte (FakeUpstream reads the request first). Counts accepted
    connections and records what each handler reports in `events`."""

    def __init__(self, test, path, handler, backlog=4096):
        self.path = path
        self.handler = handler
        self.accepted = 0
        self.events = []
        self.lock = threading.Lock()
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(backlog)
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        if test is not None:
            test.addCleanup(self.close)

    def record(self, event):
        with self.lock:
            self.events.append(event)

    def close(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        try:
            self.handler(self, conn)
        except OSError:
            pass
        finally:
            conn.close()


def read_request(conn):
    """One request as the proxy writes it upstream (Content-Length framed)."""
    return vesktest.FakeUpstream.read_request(conn)


def rpc_body(method="info", params=None, id_=1, **extra):
    doc = {"jsonrpc": "2.0", "method": method, "id": id_}
    if params is not None:
        doc["params"] = params
    doc.update(extra)
    return json.dumps(doc, separators=(",", ":")).encode()


def rpc_request(body, target="/rpc", extra_headers=()):
    head = (f"POST {target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n" + "".join(h + "\r\n" for h in extra_headers)
            + "\r\n")
    return head.encode() + body


def connect(path, timeout=10):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    return s


def send_quietly(sock, data):
    """Sends what the peer still takes; a peer that already closed is fine."""
    try:
        sock.sendall(data)
        return True
    except OSError:
        return False


def read_to_eof(sock, limit=1 << 24):
    """Everything the peer sends until it closes (or resets) the connection.
    Returns (bytes, closed): closed is False when the read timed out."""
    data = b""
    while len(data) < limit:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return data, False
        except OSError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def split_responses(data, bodiless=()):
    """Cuts a byte stream into (status, headers dict, body) responses; only
    Content-Length framing (what the proxy writes). The responses whose
    positions are in `bodiless` answer HEAD: a length but no body."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            raise AssertionError(f"incomplete response: {data[:200]!r}")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = 0 if len(out) in bodiless else int(headers.get("content-length", "0"))
        out.append((status, headers, rest[:n]))
        data = rest[n:]
    return out


def send_in_pieces(socks_and_pieces, pause=PIECE_PAUSE):
    """Sends, for many connections at once, their pieces one round at a time
    with a pause between rounds, so the proxy reads every piece apart without
    one pause per connection."""
    rounds = max(len(p) for _, p in socks_and_pieces)
    for r in range(rounds):
        for sock, pieces in socks_and_pieces:
            if r < len(pieces) and pieces[r]:
                send_quietly(sock, pieces[r])
        if r + 1 < rounds:
            time.sleep(pause)


def http_conn(sock):
    """A vesktest.HttpConn over an already-connected socket."""
    conn = vesktest.HttpConn.__new__(vesktest.HttpConn)
    conn.sock, conn.buf = sock, b""
    return conn


def answering(answer):
    """A RawUpstream handler: records the request, writes `answer`, closes."""
    def handler(upstream, conn):
        upstream.record(read_request(conn))
        conn.sendall(answer)
    return handler
