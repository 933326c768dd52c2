"""Shared support for the integration tests: the built binaries, short socket
paths, a raw HTTP/1.1 client over Unix sockets, curl, and a strict fake upstream.

Tests import it with:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), <relative path to tools/testlib>))
    import vesktest
"""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN_DIR = os.environ.get("VESK_BIN_DIR") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "bin")


def bin_path(name="vesk_embedder_proxy"):
    return os.path.join(BIN_DIR, name)


def carries_ubsan(name="vesk_embedder_proxy"):
    """Whether the binary is linked with UBSan (the sanitizer build). Its vptr
    check tests memory through a pipe: in a process whose descriptor table is
    full it cannot make one and reports a false error at the first check of
    each type, so tests that fill the table on purpose cannot run there."""
    with open(bin_path(name), "rb") as f:
        return b"libubsan.so" in f.read()


FULL_TABLE_UNDER_UBSAN = "UBSan cannot check types with a full descriptor table"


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


class Proxy:
    """A running daemon. `Proxy(test, tmp, os_id="acme", upstream=..., env=...)`
    starts it with --listen <tmp>/p.sock and waits until the socket exists."""

    def __init__(self, test, tmp, os_id="acme", upstream=None, listen=None, env=None,
                 extra_args=(), wait=True):
        self.listen = listen or os.path.join(tmp, "p.sock")
        self.upstream = upstream or os.path.join(tmp, "u.sock")
        env = env if env is not None else clean_env(HOME=tmp, NO_COLOR="1")
        args = [bin_path(), "--vesk-os-id", os_id, "--upstream", self.upstream,
                "--listen", self.listen] + list(extra_args)
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self._out = None
        if test is not None:
            test.addCleanup(self.kill)
        if wait:
            wait_for(lambda: self.proc.poll() is not None or is_listening(self.listen),
                     what="proxy socket " + self.listen)
            if self.proc.poll() is not None:
                out, err = self.proc.communicate()
                raise AssertionError(f"proxy exited {self.proc.returncode}: {err.decode()}")

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends `sig` and returns (status, stdout, stderr) as text."""
        if self._out is None:
            self.proc.send_signal(sig)
            out, err = self.proc.communicate(timeout=timeout)
            self._out = (self.proc.returncode, out.decode(errors="replace"),
                         err.decode(errors="replace"))
        return self._out

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


def is_listening(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Response:
    def __init__(self, status, reason, headers, body, raw):
        self.status, self.reason, self.headers, self.body, self.raw = (
            status, reason, headers, body, raw)

    def header(self, name):
        """The first header of that name (case-insensitive), or None."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return f"Response({self.status}, {self.headers}, {self.body[:200]!r})"


class HttpConn:
    """One client connection to a Unix socket, for raw requests and keep-alive."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, body=b"", headers=None, head=False):
        """Sends one request (Content-Length framed when there is a body) and reads
        its response."""
        if isinstance(body, str):
            body = body.encode()
        lines = [f"{method} {target} HTTP/1.1", "Host: localhost"]
        hdrs = dict(headers or {})
        if body or method in ("POST", "PUT"):
            hdrs.setdefault("Content-Length", str(len(body)))
        for k, v in hdrs.items():
            lines.append(f"{k}: {v}")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return self.read_response(head=head or method == "HEAD")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_response(self, head=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        head_bytes, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head_bytes.decode("latin-1").split("\r\n")
        version, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = [tuple(x.strip() for x in l.split(":", 1)) for l in lines[1:]]
        resp = Response(int(status), reason, headers, b"", head_bytes + b"\r\n\r\n")
        if head:
            return resp
        te = resp.header("transfer-encoding")
        if te and "chunked" in te.lower():
            body = b""
            while True:
                while b"\r\n" not in self.buf:
                    self._fill()
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self._fill()
                body += self.buf[:size]
                self.buf = self.buf[size + 2:]
                if size == 0:
                    break
            resp.body = body
        else:
            n = int(resp.header("content-length") or 0)
            while len(self.buf) < n:
                self._fill()
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        resp.raw += resp.body
        return resp

    def is_closed_by_peer(self, timeout=5):
        """True when the peer closes the connection (EOF or reset) within `timeout`."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return False
        try:
            return self.sock.recv(1) == b""
        except OSError:
            return True


def request(path, method, target, body=b"", headers=None):
    """One request on a fresh connection."""
    c = HttpConn(path)
    try:
        return c.request(method, target, body, headers)
    finally:
        c.close()


def curl(path, target, *args, timeout=20):
    """Runs curl --unix-socket PATH http://localhost<target> with extra args;
    returns CompletedProcess with bytes output. Use -i to get the headers."""
    return subprocess.run(["curl", "-sS", "--unix-socket", path, *args,
                           "http://localhost" + target],
                          capture_output=True, timeout=timeout)


class FakeUpstream:
    """A strict fake upstream on a Unix socket. Each accepted connection's request
    (headers plus Content-Length body) is recorded as exact bytes in `requests`;
    then the next scripted answer is written (as bytes, or a callable taking the
    connection and the request bytes) and the connection is closed.
    With no scripted answer left, `default` is used."""

    def __init__(self, test, path, answers=(), default=None):
        self.path = path
        self.answers = list(answers)
        self.default = default
        self.requests = []
        self.lock = threading.Lock()
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(128)
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        if test is not None:
            test.addCleanup(self.close)

    def push(self, *answers):
        with self.lock:
            self.answers.extend(answers)

    def close(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    @staticmethod
    def read_request(conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return data
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        n = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                n = int(v.strip())
        while len(rest) < n:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        return head + b"\r\n\r\n" + rest

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        with conn:
            req = self.read_request(conn)
            with self.lock:
                self.requests.append(req)
                answer = self.answers.pop(0) if self.answers else self.default
            try:
                if callable(answer):
                    answer(conn, req)
                elif answer is not None:
                    conn.sendall(answer)
            except OSError:
                pass


def http_answer(body, status="200 OK", headers=("Content-Type: application/json",)):
    """A complete upstream answer with Content-Length."""
    if isinstance(body, str):
        body = body.encode()
    head = f"HTTP/1.1 {status}\r\n" + "".join(h + "\r\n" for h in headers)
    head += f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    return head.encode() + body
