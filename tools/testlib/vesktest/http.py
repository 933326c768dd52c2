"""The client side over Unix sockets: a raw HTTP/1.1 connection for exact
requests and keep-alive, curl, and the socket helpers of the robustness tests
(bytes sent in separate reads, reading to the peer's close, cutting a byte
stream into responses)."""
import select
import socket
import subprocess
import time

# Pause between two pieces of one request, so that the proxy reads them apart.
PIECE_PAUSE = 0.03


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
        self.sock = connect(path, timeout)
        self.buf = b""

    @classmethod
    def over(cls, sock):
        """An HttpConn over an already-connected socket."""
        conn = cls.__new__(cls)
        conn.sock, conn.buf = sock, b""
        return conn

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
