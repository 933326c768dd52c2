"""System calls per request: each target (at one thread) under `strace -c -f`
for a counted closed-loop run per payload, the calls of each kind divided by
the answered requests. strace slows a target several times over, so events
batch differently than at full speed: the counts are a target's shape, not
its cost."""

import os
import signal
import subprocess
import time

from .scenarios import say

# Requests per counted run, by payload, and the client connections that carry them.
STRACE_REQUESTS = {"small": 20000, "search": 10000, "embedding": 2000}
STRACE_CONNECTIONS = 16
# Time strace gets to attach to every thread before the load starts.
ATTACH_WAIT_S = 1.0
DETACH_WAIT_S = 30
# Calls below this many per request are left out of a line.
MIN_CALLS_PER_REQUEST = 0.01


def parse_summary(text):
    """{syscall: calls} from the table `strace -c` prints."""
    calls = {}
    for line in text.splitlines():
        tokens = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(tokens) < 5 or not tokens[3].isdigit() or tokens[-1] == "total":
            continue
        try:
            float(tokens[0])
        except ValueError:
            continue
        calls[tokens[-1]] = int(tokens[3])
    return calls


def count_calls(target, loadgen, body_file, requests, out_file):
    argv = ["strace", "-c", "-f", "-o", out_file]
    for pid in target.cpu_pids():
        argv += ["-p", str(pid)]
    tracer = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(ATTACH_WAIT_S)
        result = loadgen.run(target.socket, body_file, STRACE_CONNECTIONS, 0,
                             fresh=target.fresh, label=f"strace-{target.name}",
                             requests=requests)
    finally:
        tracer.send_signal(signal.SIGINT)  # strace detaches and writes its table
        tracer.wait(DETACH_WAIT_S)
    with open(out_file) as f:
        return parse_summary(f.read()), result["ok"] + result["non2xx"]


def syscalls(cfg, run, payload_names, out_dir):
    lines = []
    started = run.start_targets(1)
    try:
        run.check_reuse(1, started)
        for name, target in started.items():
            if name == "direct":
                continue
            for payload in payload_names:
                out_file = os.path.join(out_dir, f"strace-{name}-{payload}.txt")
                calls, answered = count_calls(target, run.loadgen, run.request_files[payload],
                                              STRACE_REQUESTS[payload], out_file)
                if not answered:
                    lines.append(f"SYSCALLS target={name} payload={payload}: no answers")
                    continue
                per = sorted(((n / answered, c) for c, n in calls.items()), reverse=True)
                total = sum(n for n, _ in per)
                shown = " ".join(f"{c}={n:.2f}" for n, c in per if n >= MIN_CALLS_PER_REQUEST)
                lines.append(f"SYSCALLS target={name} payload={payload} requests={answered:.0f} "
                             f"per_request total={total:.2f} {shown}")
                say(lines[-1])
    finally:
        run.stop_targets(started)
    for (threads, target), reasons in sorted(run.unavailable.items()):
        for reason in reasons:
            lines.append(f"UNAVAILABLE target={target} threads={threads}: {reason}")
    return "\n".join(lines)

