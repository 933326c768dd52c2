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
backlog) until `start_accepting()`."""
import os
import socket
import threading

BACKLOG = 4096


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
                 accept=True):
        self.path = path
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
            with self.lock:
                self.accepted += 1
            run = self._own if self.handler is not None else self._answer
            threading.Thread(target=run, args=(conn,), daemon=True).start()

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
