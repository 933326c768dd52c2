"""scripts/bench: the command line, the set-up and the special modes."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from . import payloads, report
from .load import Loadgen
from .scenarios import TARGET_ORDER, Run, say
from .targets import FakeUpstream

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class CpuPlan:
    """Which CPUs each process gets. The target's CPUs are set aside even
    without --pin, because pinning is how the proxy's thread count is chosen."""

    def __init__(self, pin, max_threads, upstream_cpus, loadgen_threads):
        avail = sorted(os.sched_getaffinity(0))
        pool = avail[1:] if len(avail) > 1 else avail  # CPU 0 stays with the system
        self._target = pool[:max_threads]
        rest = pool[max_threads:]
        self.upstream = self.loadgen = None
        if pin:
            need = upstream_cpus + loadgen_threads
            if len(rest) >= need:
                self.upstream = rest[:upstream_cpus]
                self.loadgen = rest[upstream_cpus:need]
            else:
                say(f"--pin: {len(avail)} CPUs are too few to separate everything; "
                    "only the targets are pinned")

    def target(self, threads):
        return self._target[:threads]

    def describe(self, cfg):
        return (f"target CPUs {self._target}, upstream {self.upstream or 'free'}, "
                f"loadgen {self.loadgen or 'free'}, pin={'yes' if cfg.pin else 'no'}")


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="scripts/bench",
        description="Benchmarks the proxy against nginx, the floor pass-through and a direct "
                    "connection to a canned upstream, each with fresh and with kept-alive "
                    "upstream connections; prints a table, RESULT, RATIO and GOAL lines.")
    p.add_argument("--build-dir", default=os.environ.get("BUILD", "build"),
                   help="CMake build directory (default: $BUILD or build)")
    p.add_argument("--proxy", help="proxy binary (default: <build>/bin/vesk_embedder_proxy)")
    p.add_argument("--no-build", action="store_true", help="do not call cmake --build")
    p.add_argument("--quick", action="store_true", help="a smoke run of a few seconds")
    p.add_argument("--pin", action="store_true",
                   help="pin targets, upstream and load generator to separate CPUs")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", default="1,2", help="proxy threads / nginx workers, e.g. 1,2")
    p.add_argument("--payloads", default=",".join(payloads.ORDER))
    p.add_argument("--targets", default=",".join(TARGET_ORDER),
                   help="any of " + ",".join(TARGET_ORDER) + " (-ka: kept-alive upstream "
                        "connections)")
    p.add_argument("--duration", type=float, default=1.5,
                   help="seconds of each closed-loop and each fixed-rate measurement")
    p.add_argument("--warmup", type=float, default=0.5)
    p.add_argument("--rate-fraction", type=float, default=0.5,
                   help="fixed rate as a fraction of the slowest target's closed-loop rps in "
                        "the first round")
    p.add_argument("--rate", action="append", default=[], metavar="PAYLOAD=RPS",
                   help="fixed rate for one payload instead of the one set from the first round")
    p.add_argument("--connections", type=int, default=64, help="closed-loop connections")
    p.add_argument("--open-connections", type=int, default=64,
                   help="connections that carry the fixed-rate load")
    p.add_argument("--loadgen-threads", type=int, default=4)
    p.add_argument("--upstream-threads", type=int, default=64,
                   help="fake upstream threads, each serving one connection at a time")
    p.add_argument("--upstream-cpus", type=int, default=4, help="CPUs of the upstream with --pin")
    p.add_argument("--idle-connections", type=int, default=1000)
    p.add_argument("--nginx-buffering", choices=["on", "off"], default="on",
                   help="nginx's proxy_buffering (off: its cheapest mode for these answers)")
    p.add_argument("--proxy-thread-env", metavar="NAME",
                   help="set the proxy's thread count through this variable instead of taskset")
    p.add_argument("--out", help="results directory (default: bench/results/<time>)")
    p.add_argument("--keep-run-dir", action="store_true", help="keep sockets, logs and configs")
    p.add_argument("--h2load-check", action="store_true",
                   help="only compare vesk_loadgen with h2load on the same targets")
    p.add_argument("--profile", metavar="PAYLOADS",
                   help="only profile the proxy with perf under load, e.g. small,embedding")
    p.add_argument("--strace", metavar="PAYLOADS",
                   help="only count system calls per request of each target (one thread) "
                        "under strace -c, e.g. small,embedding")
    p.add_argument("--profile-target", default="proxy", choices=["proxy", "nginx"])
    p.add_argument("--profile-seconds", type=float, default=8.0)
    p.add_argument("--profile-threads", type=int, default=1)
    p.add_argument("--memory", action="store_true",
                   help="only the memory scenario: peak RSS under the memory budget "
                        "(harness/memory.py)")
    p.add_argument("--memory-variants", default="tuned",
                   help="allocator variants of the memory scenario, e.g. tuned,arenas=2")
    cfg = p.parse_args(argv)

    if cfg.quick:
        cfg.rounds, cfg.duration, cfg.warmup = 1, 0.5, 0.2
        cfg.idle_connections = min(cfg.idle_connections, 200)
        cfg.profile_seconds = min(cfg.profile_seconds, 2.0)
    cfg.duration_s, cfg.warmup_s = cfg.duration, cfg.warmup
    cfg.threads = [int(t) for t in cfg.threads.split(",") if t]
    cfg.payloads = [x for x in cfg.payloads.split(",") if x]
    cfg.targets = [x for x in cfg.targets.split(",") if x]
    for x in cfg.targets:
        if x not in TARGET_ORDER:
            p.error(f"unknown target {x}")
    for x in cfg.payloads:
        if x not in payloads.REQUESTS:
            p.error(f"unknown payload {x}")
    cfg.rate_overrides = {}
    for item in cfg.rate:
        name, _, value = item.partition("=")
        cfg.rate_overrides[name] = float(value)
    build = os.path.join(REPO, cfg.build_dir) if not os.path.isabs(cfg.build_dir) \
        else cfg.build_dir
    cfg.build = build
    cfg.proxy = cfg.proxy or os.path.join(build, "bin", "vesk_embedder_proxy")
    cfg.loadgen_bin = os.path.join(build, "bin", "vesk_loadgen")
    cfg.upstream_bin = os.path.join(build, "bin", "vesk_fake_upstream")
    cfg.floor_bin = os.path.join(build, "bin", "vesk_floor")
    cfg.nginx_template = os.path.join(REPO, "bench", "nginx.conf.in")
    cfg.settle_s = 0.5 if not cfg.quick else 0.2
    cfg.hold_s = 3.0 if not cfg.quick else 1.0
    return cfg


def build_tools(cfg):
    if cfg.no_build:
        return
    if not os.path.exists(os.path.join(cfg.build, "CMakeCache.txt")):
        sys.exit(f"scripts/bench: {cfg.build} is not configured; run `make bench` "
                 "(or cmake -S . -B build) first")
    subprocess.run(["cmake", "--build", cfg.build, "--target", "vesk_loadgen",
                    "vesk_fake_upstream", "vesk_floor"], check=True, stdout=subprocess.DEVNULL)


def h2load_check(cfg, run):
    """The same closed-loop load from h2load and from vesk_loadgen, side by side."""
    from .targets import Nginx, Proxy
    lines = []
    targets = [Nginx(cfg.nginx_template, cfg.run_dir, 1, run.upstream, None,
                     cfg.nginx_buffering)]
    if os.access(cfg.proxy, os.X_OK):
        try:
            targets.append(Proxy(cfg.proxy, cfg.run_dir, 1, run.upstream, run.cpus.target(1), {}))
        except RuntimeError as e:
            lines.append(f"proxy not started: {e}")
    try:
        for t in targets:
            for payload in ("small", "embedding"):
                body = run.request_files[payload]
                for _ in range(2):  # h2load first, then ours, twice
                    out = subprocess.run(
                        ["h2load", "--h1", "-B", f"unix:{t.socket}", "-c", str(cfg.connections),
                         "-t", str(cfg.loadgen_threads), "-D", f"{cfg.duration_s:g}",
                         "--warm-up-time", "1",
                         "-d", body, "-H", "Content-Type: application/json",
                         "http://localhost/rpc"], capture_output=True, text=True).stdout
                    h2 = next((ln.strip() for ln in out.splitlines() if "req/s" in ln), "?")
                    done = next((ln.strip() for ln in out.splitlines()
                                 if ln.startswith("requests:")), "?")
                    timing = next((" ".join(ln.split()) for ln in out.splitlines()
                                   if ln.startswith("time for request:")), "?")
                    ours = run.loadgen.run(t.socket, body, cfg.connections, cfg.duration_s,
                                           label=f"h2check-{t.name}-{payload}")
                    lines.append(f"H2LOAD target={t.name} payload={payload} c={cfg.connections} "
                                 f"h2load: {h2} ({done}); {timing} (min max mean sd)")
                    lines.append(f"LOADGEN target={t.name} payload={payload} c={cfg.connections} "
                                 f"vesk_loadgen: {ours['rps']:.0f} req/s, p50 "
                                 f"{ours['p50_us']:.0f} us, p99 {ours['p99_us']:.0f} us, "
                                 f"errors {ours['errors']:.0f}")
    finally:
        for t in targets:
            t.stop()
    return "\n".join(lines)


def main(argv=None):
    cfg = parse_args(sys.argv[1:] if argv is None else argv)
    build_tools(cfg)
    for binary in (cfg.loadgen_bin, cfg.upstream_bin, cfg.floor_bin):
        if not os.access(binary, os.X_OK):
            sys.exit(f"scripts/bench: {binary} is missing; build the bench targets first")
    for needed, tool, package in ((cfg.h2load_check, "h2load", "nghttp2-client"),
                                  (cfg.profile, "perf", "linux-perf"),
                                  (cfg.strace, "strace", "strace"),
                                  (any(t.startswith("nginx") for t in cfg.targets), "nginx",
                                   "nginx-light")):
        if needed and shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            sys.exit(f"scripts/bench: {tool} is not installed (Debian package {package})")
    cfg.run_dir = tempfile.mkdtemp(prefix="vb", dir="/tmp")  # short: socket paths < 108 bytes
    stamp = time.strftime("%Y%m%d-%H%M%S")
    out_dir = cfg.out or os.path.join(REPO, "bench", "results", stamp)
    os.makedirs(out_dir, exist_ok=True)

    cpus = CpuPlan(cfg.pin, max(cfg.threads), cfg.upstream_cpus, cfg.loadgen_threads)
    say(f"bench: run dir {cfg.run_dir}; {cpus.describe(cfg)}")
    upstream = FakeUpstream(cfg.upstream_bin, cfg.run_dir, cfg.upstream_threads, cpus.upstream)
    loadgen = Loadgen(cfg.loadgen_bin, cfg.loadgen_threads, cpus.loadgen)
    run = Run(cfg, cpus, loadgen, payloads.write_request_files(cfg.run_dir), upstream,
              payloads.upstream_results(cfg.upstream_bin))
    try:
        if cfg.h2load_check:
            text = h2load_check(cfg, run)
            name = "h2load_check.txt"
        elif cfg.memory:
            from .memory import run_memory
            text = run_memory(cfg, run)
            name = "memory.txt"
        elif cfg.strace:
            from .syscalls import syscalls
            text = syscalls(cfg, run, [x for x in cfg.strace.split(",") if x], out_dir)
            name = "syscalls.txt"
        elif cfg.profile:
            from .profile import profile
            text = profile(cfg, run, [x for x in cfg.profile.split(",") if x], out_dir)
            name = "profile.txt"
        else:
            load_before = os.getloadavg()
            for threads in cfg.threads:
                run.run_thread_count(threads)
            text = report.render(run)
            text += "\n" + (f"LOAD machine load average before {load_before[0]:.1f}, after "
                            f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs "
                            "(well above 1 per CPU makes every figure noisy)")
            name = "report.txt"
    finally:
        upstream.stop()
        with open(os.path.join(out_dir, "loadgen_runs.jsonl"), "w") as f:
            for entry in loadgen.log:
                f.write(json.dumps(entry) + "\n")
        if not cfg.keep_run_dir:
            shutil.rmtree(cfg.run_dir, ignore_errors=True)
    with open(os.path.join(out_dir, name), "w") as f:
        f.write(text + "\n")
    print(text)
    say(f"bench: results in {out_dir}")
    return 0
