"""Where a target's time goes: perf samples of the target under closed-loop
load, one profile per payload, reported as the top functions by own time and
by time including callees."""

import os
import subprocess
import threading

from .scenarios import say
from .targets import Nginx, Proxy

TOP_FUNCTIONS = 30
# DWARF call graphs see through libraries built without frame pointers
# (libstdc++, libc), at the price of a lower sampling rate.
SAMPLE_HZ = 499
DWARF_STACK_BYTES = 16384
# Asio's template names run to thousands of characters; the head names the function.
MAX_NAME_CHARS = 150


# Frames every sample passes through (the event loop, thread start, Asio's
# dispatch machinery): left out of the inclusive view so the work shows.
FRAMEWORK_PREFIXES = ("boost::asio::", "boost_asio_handler", "std::thread", "_M_", "__invoke",
                      "clone3", "start_thread", "operator()", "0x", "std::__n4861::coroutine")


def _is_framework(row):
    # "  12.3% 0.4% [.] name ...": the name follows the "[.]" or "[k]" mark.
    for mark in ("[.] ", "[k] "):
        if mark in row:
            return row.split(mark, 1)[1].startswith(FRAMEWORK_PREFIXES)
    return False


def _report(data_file, sort, children, limit=TOP_FUNCTIONS):
    argv = ["perf", "report", "-i", data_file, "--stdio", "--sort", sort, "-g", "none",
            "--percent-limit", "0.5", "--children" if children else "--no-children"]
    out = subprocess.run(argv, capture_output=True, text=True).stdout
    rows = []
    for ln in out.splitlines():
        if not ln.strip() or ln.startswith("#"):
            continue
        tokens = ln.split()
        while tokens and tokens[-1] == "-":  # empty columns perf pads the rows with
            tokens.pop()
        row = "  " + " ".join(tokens)
        if children and _is_framework(row):
            continue
        rows.append(row if len(row) <= MAX_NAME_CHARS else row[:MAX_NAME_CHARS] + "...")
    return rows[:limit]


def profile(cfg, run, payload_names, out_dir):
    threads = cfg.profile_threads
    if cfg.profile_target == "nginx":
        target = Nginx(cfg.nginx_template, cfg.run_dir, threads, run.upstream,
                       run.cpus.target(threads), cfg.nginx_buffering)
        pids = target.cpu_pids()
    else:
        target = Proxy(cfg.proxy, cfg.run_dir, threads, run.upstream, run.cpus.target(threads),
                       {})
        pids = target.cpu_pids()
    lines = []
    try:
        for payload in payload_names:
            body = run.request_files[payload]
            data_file = os.path.join(out_dir, f"perf-{target.name}-{payload}.data")
            run.loadgen.run(target.socket, body, cfg.connections, cfg.warmup_s, label="warmup")
            result = {}

            def load(result=result, body=body):
                result.update(run.loadgen.run(target.socket, body, cfg.connections,
                                              cfg.profile_seconds + 1, label="profile"))

            loader = threading.Thread(target=load)
            loader.start()
            subprocess.run(["perf", "record", "-q", "-F", str(SAMPLE_HZ),
                            "--call-graph", f"dwarf,{DWARF_STACK_BYTES}",
                            "-p", ",".join(str(p) for p in pids), "-o", data_file, "--",
                            "sleep", f"{cfg.profile_seconds:g}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            loader.join()
            say(f"  profiled {target.name} {payload}: {result.get('rps', 0):.0f} req/s")
            lines.append(f"== {target.name}, {threads} thread(s), payload {payload}, "
                         f"{result.get('rps', 0):.0f} req/s closed loop "
                         f"({cfg.connections} connections); perf data {data_file}")
            lines.append("-- own time by library:")
            lines += _report(data_file, "dso", children=False, limit=8)
            lines.append("-- own time (self) by function:")
            lines += _report(data_file, "dso,symbol", children=False)
            lines.append("-- time including callees (children):")
            lines += _report(data_file, "symbol", children=True)
            lines.append("")
    finally:
        target.stop()
    return "\n".join(lines)
