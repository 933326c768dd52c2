"""The one fake upstream of the integration tests: a strict server on a Unix
socket that records the exact bytes it is sent.

It works in one of two ways:
  scripted (the default): each accepted connection's request (head plus
      Content-Length body) is read and recorded in `requests`; then the next
      scripted answer is written (bytes, or a callable taking the connection
      and the request bytes), or `default` when none is left, and the
      connection is closed.
  handler: `handler(upstream, conn)` owns each accepted connection from its
      first byte (to hang, reset, answer late, ...); it reads with
      `read_request` and reports what it saw with `upstream.record(...)`,
      which lands in `events`.

Traffic the test did not ask for is an error, kept in `errors`: a request
with no answer scripted and no default, a connection closed before its
request was complete (scripted), a handler that raises something other than a
socket error. A test that uses the fake fails at cleanup when `errors` is not
empty; `expect_errors()` turns that off for a test that asserts on them.
`accept=False` binds and listens but does not accept (connections stay in the
backlog) until `start_accepting()`.

The daemon's start-up check: every proxy, once after start-up, GETs
"/openrpc.json" from its upstream to compare the upstream's methods with its
own table, before it forwards any client request. The fake answers that
check out of band, in both modes: a connection whose request is
`GET /openrpc.json` while a check is due gets `check_answer` (bytes, or a
callable taking the connection and the request bytes; by default a small
OpenRPC document listing no methods, on which the check logs nothing) and is
closed. It is kept in `checks` only, never in `accepted`, `requests` or
`events`, and takes no scripted answer. Each daemon start through
`vesktest.Proxy` on the fake's path makes one check due (`expect_check()`
does the same by hand); any other request means the daemons started so far
are serving, and no check is due any more. So a test's own
`GET /openrpc.json` after start-up is ordinary traffic. `answer_check=False`
makes the check ordinary traffic too, for a test that scripts or handles it
itself. To tell a check from other traffic the fake peeks at a new
connection's first bytes (leaving them unread) while a check is due, also
before it gives the connection to a handler."""
import os
import socket
import threading
import time

BACKLOG = 4096
# How a proxy's start-up check begins, and how long the fake waits for a new
# connection's first bytes to tell a check from other traffic.
CHECK_PREFIX = b"GET /openrpc.json "
PEEK_TIMEOUT_S = 10.0
PEEK_PAUSE_S = 0.001
# An OpenRPC document with no methods: the table knows them all.
EMPTY_DOCUMENT = (b'{"openrpc":"1.2.6","info":{"title":"fake upstream","version":"0"},'
                  b'"methods":[]}')


def document_answer(document=EMPTY_DOCUMENT, status="200 OK"):
    """An HTTP answer carrying `document` that closes its connection."""
    return (f"HTTP/1.1 {status}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(document)}\r\nConnection: close\r\n\r\n").encode() + document


# The fakes listening now, by socket path, for `expect_check_at`.
_listening = {}


def expect_check_at(path):
    """A daemon is about to start with `path` as its upstream: the fake there,
    if any, expects its start-up check."""
    fake = _listening.get(path)
    if fake is not None and fake.answer_check:
        fake.expect_check()


def read_request(conn):
    """One request as the proxy writes it upstream (Content-Length framed), as
    exact bytes; fewer when the peer closes before the end."""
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


def is_complete(request):
    """Whether `request` holds a whole head and as much body as it announces."""
    head, sep, body = request.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            return len(body) >= int(v.strip())
    return True


class FakeUpstream:
    def __init__(self, test, path, answers=(), default=None, handler=None, backlog=BACKLOG,
                 accept=True, check_answer=None, answer_check=True):
        self.path = path
        self.check_answer = check_answer if check_answer is not None else document_answer()
        self.answer_check = answer_check
        self.checks = []
        # Daemon starts whose check has not come yet.
        self._checks_due = 0
        self.answers = list(answers)
        self.default = default
        self.handler = handler
        self.requests = []
        self.events = []
        self.errors = []
        self.accepted = 0
        self.lock = threading.Lock()
        self._check_errors = True
        if os.path.exists(path):
            os.unlink(path)
        _listening[path] = self
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(backlog)
        self.stopped = False
        self.thread = None
        if accept:
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()
        if test is not None:
            # Cleanups run last in, first out: the check runs after close.
            test.addCleanup(self._assert_no_errors, test)
            test.addCleanup(self.close)

    def start_accepting(self):
        """Starts accepting, for a fake made with accept=False: until then its
        backlog fills up."""
        if self.thread is None:
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def expect_check(self):
        """A daemon is about to start again on this fake: its start-up check,
        if it comes before any other request, is answered out of band."""
        with self.lock:
            self._checks_due += 1

    def push(self, *answers):
        with self.lock:
            self.answers.extend(answers)

    def record(self, event):
        with self.lock:
            self.events.append(event)

    def error(self, what):
        with self.lock:
            self.errors.append(what)

    def expect_errors(self):
        """The test asserts on `errors` itself: no failure at cleanup."""
        self._check_errors = False

    def close(self):
        if _listening.get(self.path) is self:
            del _listening[self.path]
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _assert_no_errors(self, test):
        if self._check_errors:
            with self.lock:
                errors = list(self.errors)
            test.assertEqual(errors, [], "unexpected traffic at the fake upstream")

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._take, args=(conn,), daemon=True).start()

    def _take(self, conn):
        """Tells the start-up check from other traffic, then serves the
        connection as the test asked."""
        if self.answer_check and self._is_check(conn):
            self._answer_check(conn)
            return
        with self.lock:
            self.accepted += 1
        if self.handler is not None:
            self._own(conn)
        else:
            self._answer(conn)

    def _is_check(self, conn):
        """Whether the connection is a daemon's start-up check: a check is
        due and its first bytes (peeked, left unread) are a GET
        /openrpc.json. Any other request ends the wait for checks."""
        with self.lock:
            if self._checks_due == 0:
                return False
        head = _peek(conn, len(CHECK_PREFIX))
        with self.lock:
            if self._checks_due == 0:
                return False
            if head == CHECK_PREFIX:
                self._checks_due -= 1
                return True
            if len(head) == len(CHECK_PREFIX) or not CHECK_PREFIX.startswith(head):
                self._checks_due = 0
            return False

    def _answer_check(self, conn):
        with conn:
            try:
                req = read_request(conn)
                with self.lock:
                    self.checks.append(req)
                if callable(self.check_answer):
                    self.check_answer(conn, req)
                else:
                    conn.sendall(self.check_answer)
            except OSError:
                pass
            except Exception as e:  # noqa: BLE001 - a broken callable must not pass unseen
                self.error(f"check answer raised {e!r}")

    def _own(self, conn):
        try:
            self.handler(self, conn)
        except OSError:
            pass
        except Exception as e:  # noqa: BLE001 - a broken handler must not pass unseen
            self.error(f"handler raised {e!r}")
        finally:
            conn.close()

    def _answer(self, conn):
        with conn:
            try:
                req = read_request(conn)
            except OSError as e:
                self.error(f"reading the request failed: {e!r}")
                return
            with self.lock:
                self.requests.append(req)
                complete = is_complete(req)
                if complete:
                    answer = self.answers.pop(0) if self.answers else self.default
            if not complete:
                self.error(f"connection closed before a complete request: {req[:200]!r}")
                return
            if answer is None:
                self.error(f"request with no answer scripted: {req[:200]!r}")
                return
            try:
                if callable(answer):
                    answer(conn, req)
                else:
                    conn.sendall(answer)
            except OSError:
                pass


def _peek(conn, n):
    """Up to `n` first bytes of the connection, left unread: fewer when the
    peer closes, stops sending or sends something else first."""
    deadline = time.monotonic() + PEEK_TIMEOUT_S
    head = b""
    try:
        conn.settimeout(PEEK_TIMEOUT_S)
        while len(head) < n and CHECK_PREFIX.startswith(head):
            head = conn.recv(n, socket.MSG_PEEK)
            if not head or time.monotonic() > deadline:
                break
            if len(head) < n:
                time.sleep(PEEK_PAUSE_S)
    except OSError:
        pass
    finally:
        try:
            conn.settimeout(None)
        except OSError:
            pass
    return head
