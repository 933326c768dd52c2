"""The memory scenario (scripts/bench --memory): N clients at once each ask for
an embedding answer (about 1.3 MB) and read it only a second later, so that
answers pile up in the proxy unless its memory budget holds them back. Per
memory budget and N, a fresh proxy: its idle RSS, its peak RSS (VmHWM), the
goal beside it (idle + 1.25 x budget + 8 KiB per connection in flight), and
whether every answer came back byte for byte.

Allocator variants (--memory-variants) run the same load with the proxy
under other allocator settings, for an A/B in one run: "tuned" is the proxy
as built; "arenas=N" sets glibc's arena count by GLIBC_TUNABLES (the proxy keeps
glibc's default, an arena per thread, for its small blocks; its large answer
buffers come from a cache of its own that every thread shares);
"preload=PATH" runs it over another allocator (LD_PRELOAD). Another build of
the proxy is compared with --proxy."""

import json
import resource
import selectors
import socket
import time

from . import check, payloads
from .targets import Proxy
from .scenarios import say

MIB = 1024 * 1024
DEFAULT_BUDGET = 1024 * MIB  # the proxy's default VESK_PROXY_MEMORY_BUDGET_BYTES
BUDGETS = [16 * MIB, 64 * MIB, None]
CLIENTS = [256, 1024]
READ_LATE_S = 1.0
PER_CONNECTION = 8 * 1024
GOAL_FACTOR = 1.25
ANSWER_TIMEOUT_S = 120

def variant_env(name):
    """The environment of an allocator variant, on top of the run's."""
    if name == "tuned":
        return {}
    if name.startswith("arenas="):
        return {"GLIBC_TUNABLES": "glibc.malloc.arena_max=" + name.split("=", 1)[1]}
    if name.startswith("preload="):
        return {"LD_PRELOAD": name.split("=", 1)[1]}
    raise ValueError(f"unknown allocator variant {name}")


def raise_fd_limit():
    """A thousand clients need a thousand descriptors here too."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request_bytes(body):
    return (b"POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


class Client:
    """One connection: sends its request at once, reads its answer late."""

    def __init__(self, path, request):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(ANSWER_TIMEOUT_S)
        self.sock.connect(path)
        self.sock.sendall(request)
        self.sock.setblocking(False)
        self.data = bytearray()
        self.length = None
        self.done = False

    def take(self, chunk):
        self.data += chunk
        if self.length is None:
            head, sep, _ = bytes(self.data[:4096]).partition(b"\r\n\r\n")
            if sep:
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        self.length = len(head) + 4 + int(value)
        if self.length is not None and len(self.data) >= self.length:
            self.done = True

    def body(self):
        return bytes(self.data).partition(b"\r\n\r\n")[2]


def load(path, body, n):
    """N clients at once, each reading its answer READ_LATE_S after sending;
    the answers' bodies (None for a client that got no whole answer)."""
    request = request_bytes(body)
    clients = [Client(path, request) for _ in range(n)]
    time.sleep(READ_LATE_S)
    sel = selectors.DefaultSelector()
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ, c)
    open_count = n
    deadline = time.monotonic() + ANSWER_TIMEOUT_S
    while open_count and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1.0):
            c = key.data
            try:
                chunk = c.sock.recv(1 << 20)
            except BlockingIOError:
                continue
            if chunk:
                c.take(chunk)
            if not chunk or c.done:
                sel.unregister(c.sock)
                open_count -= 1
    answers = []
    for c in clients:
        answers.append(c.body() if c.done else None)
        c.sock.close()
    return answers


def reference_answer(proxy, body, upstream_result):
    """One answer through the proxy, checked against the upstream's result;
    every answer of the load must then be these very bytes."""
    status, answer = check.post(proxy.socket, body)
    doc = json.loads(answer)
    if status != 200 or doc.get("result") != payloads.expected_result(
            "embedding", upstream_result, True):
        raise RuntimeError(f"the proxy answers wrongly: {status} {answer[:200]!r}")
    return answer


def measure(cfg, run, budget, n, variant):
    env = dict(variant_env(variant))
    if budget is not None:
        env["VESK_PROXY_MEMORY_BUDGET_BYTES"] = str(budget)
    proxy = Proxy(cfg.proxy, cfg.run_dir, 0, run.upstream, None, env)
    try:
        with open(run.request_files["embedding"], "rb") as f:
            body = f.read()
        reference = reference_answer(proxy, body, run.upstream_results["embedding"])
        time.sleep(0.3)
        idle_kb = proxy.rss_kb()
        answers = load(proxy.socket, body, n)
        peak_kb = proxy.peak_rss_kb()
        time.sleep(0.5)
        after_kb = proxy.rss_kb()
    finally:
        proxy.stop()
    exact = sum(1 for a in answers if a == reference)
    budget_bytes = budget if budget is not None else DEFAULT_BUDGET
    goal_kb = idle_kb + (GOAL_FACTOR * budget_bytes + PER_CONNECTION * n) / 1024
    return {"variant": variant, "budget_mib": budget_bytes // MIB, "n": n,
            "idle_mib": idle_kb / 1024, "peak_mib": peak_kb / 1024, "after_mib": after_kb / 1024,
            "goal_mib": goal_kb / 1024, "exact": exact, "answer_bytes": len(reference),
            "met": peak_kb <= goal_kb and exact == n}


def run_memory(cfg, run):
    raise_fd_limit()
    variants = [v for v in (cfg.memory_variants or "tuned").split(",") if v]
    budgets, clients = (BUDGETS[:1], CLIENTS[:1]) if cfg.quick else (BUDGETS, CLIENTS)
    lines = [f"MEMORY {len(clients)} loads x {len(budgets)} budgets; clients read "
             f"{READ_LATE_S:g} s late; goal: peak RSS <= idle + {GOAL_FACTOR} x budget + "
             f"{PER_CONNECTION // 1024} KiB per connection, every answer byte for byte"]
    header = (f"{'variant':<10} {'budget':>8} {'N':>5} {'idle':>8} {'peak':>9} {'goal':>9} "
              f"{'after':>8} {'exact':>10}  verdict")
    lines.append(header)
    for budget in budgets:
        for n in clients:
            for variant in variants:  # interleaved: each load under every variant in turn
                say(f"bench: memory budget={budget or DEFAULT_BUDGET} n={n} variant={variant}")
                r = measure(cfg, run, budget, n, variant)
                lines.append(
                    f"{r['variant']:<10} {r['budget_mib']:>5} MiB {r['n']:>5} "
                    f"{r['idle_mib']:>5.1f} MiB {r['peak_mib']:>6.1f} MiB {r['goal_mib']:>6.1f} MiB "
                    f"{r['after_mib']:>5.1f} MiB {r['exact']:>5}/{r['n']:<4}  "
                    f"{'met' if r['met'] else 'MISSED'}")
                lines.append("RESULT memory " + json.dumps(r, sort_keys=True))
    return "\n".join(lines)
