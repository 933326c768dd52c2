"""One real request per payload before a target is measured: a target that
answers wrongly (or not at all) is reported, not benchmarked. And how many
upstream connections a target opens for requests on one client connection."""

import json
import socket

from . import payloads

CHECK_TIMEOUT_S = 10


def _decode_chunked(data):
    out = bytearray()
    while data:
        line, _, rest = data.partition(b"\r\n")
        size = int(line.split(b";")[0].strip() or b"0", 16)
        if size == 0:
            break
        out += rest[:size]
        data = rest[size + 2:]
    return bytes(out)


def post(socket_path, body, path="/rpc"):
    """One POST on a fresh connection; returns (status, body bytes)."""
    request = (f"POST {path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(CHECK_TIMEOUT_S)
        s.connect(socket_path)
        s.sendall(request)
        chunks = []
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            chunks.append(chunk)
            # A keep-alive server may ignore `Connection: close`: stop at the length.
            data = b"".join(chunks)
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep and b"content-length:" in head.lower():
                length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                if len(rest) >= length:
                    break
    data = b"".join(chunks)
    head, _, rest = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.") else 0
    if b"transfer-encoding: chunked" in head.lower():
        rest = _decode_chunked(rest)
    return status, rest


def check_target(target, request_files, upstream_results, payload_names=payloads.ORDER):
    """Returns a list of problems (empty when every payload answers correctly)."""
    problems = []
    for name in payload_names:
        with open(request_files[name], "rb") as f:
            body = f.read()
        try:
            status, answer = post(target.socket, body)
        except OSError as e:
            problems.append(f"{name}: {e}")
            continue
        if status != 200:
            problems.append(f"{name}: HTTP status {status}: {answer[:200]!r}")
            continue
        try:
            doc = json.loads(answer)
        except ValueError as e:
            problems.append(f"{name}: answer is not JSON ({e})")
            continue
        want = payloads.expected_result(name, upstream_results[name], target.rewrites)
        if not isinstance(doc, dict) or doc.get("result") != want:
            problems.append(f"{name}: unexpected answer {answer[:200]!r}")
        elif doc.get("id") != 1 or doc.get("jsonrpc") != "2.0":
            problems.append(f"{name}: wrong envelope {answer[:120]!r}")
    return problems


def _read_answer(sock, pending):
    """One answer framed by Content-Length or chunked on a kept connection;
    returns (status, bytes after it)."""
    data = pending
    while b"\r\n\r\n" not in data:
        data += _recv(sock)
    head, _, rest = data.partition(b"\r\n\r\n")
    lower = head.lower()
    status = int(head.split(b" ")[1])
    if b"transfer-encoding: chunked" in lower:
        while b"\r\n0\r\n\r\n" not in b"\r\n" + rest:
            rest += _recv(sock)
        end = (b"\r\n" + rest).index(b"\r\n0\r\n\r\n") + 5
        return status, rest[end:]
    length = int(lower.split(b"content-length:")[1].split(b"\r\n")[0])
    while len(rest) < length:
        rest += _recv(sock)
    return status, rest[length:]


def _recv(sock):
    chunk = sock.recv(1 << 16)
    if not chunk:
        raise OSError("the target closed the connection")
    return chunk


def upstream_connections(target, upstream, body_file, count):
    """Upstream connections the target opens for `count` requests sent one
    after the other on one kept-alive client connection."""
    with open(body_file, "rb") as f:
        body = f.read()
    request = (f"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
    before, _ = upstream.counters()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(CHECK_TIMEOUT_S)
        s.connect(target.socket)
        pending = b""
        for _ in range(count):
            s.sendall(request)
            status, pending = _read_answer(s, pending)
            if status != 200:
                raise ValueError(f"HTTP status {status}")
    after, _ = upstream.counters()
    return after - before - 1  # the second reading's own connection
