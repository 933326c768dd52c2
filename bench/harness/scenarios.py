"""One benchmark run: per thread count, measure idle memory on fresh nginx and
proxy processes; then per payload, start every target afresh, check its answers
and whether it reuses upstream connections as its mode says, and take the
targets in turn round after round: in each round a closed-loop run of every
target, then a fixed-rate run of every target (the rate is set from the first
round's closed loops)."""

import os
import statistics
import sys
import time

from . import check, payloads, procs
from .targets import (Direct, Floor, Nginx, Proxy, PROXY_KEEPALIVE_VARIABLE,
                      UPSTREAM_KEEPALIVE)

# Fresh mode first, then keep-alive mode; each mode's reference, ours, floor.
TARGET_ORDER = ["direct", "nginx", "proxy", "floor", "nginx-ka", "proxy-ka", "floor-ka"]
# Requests sent on one client connection to see how many upstream connections
# a target opens for them.
REUSE_CHECK_REQUESTS = 20


def say(text):
    print(text, file=sys.stderr, flush=True)


class Cell:
    """The samples of one (threads, payload, target) over the rounds."""

    def __init__(self):
        self.rounds = []

    def add(self, sample):
        self.rounds.append(sample)

    def median(self, key):
        values = [r[key] for r in self.rounds if r.get(key) is not None]
        return statistics.median(values) if values else None

    def spread(self, key):
        """(max - min) / median, to show how steady a figure was."""
        values = [r[key] for r in self.rounds if r.get(key) is not None]
        if len(values) < 2 or not statistics.median(values):
            return None
        return (max(values) - min(values)) / statistics.median(values)

    def peak(self, key):
        values = [r[key] for r in self.rounds if r.get(key) is not None]
        return max(values) if values else None

    def total(self, key):
        return sum(r.get(key, 0) or 0 for r in self.rounds)


class Run:
    def __init__(self, cfg, cpus, loadgen, request_files, upstream, upstream_results):
        self.cfg = cfg
        self.cpus = cpus
        self.loadgen = loadgen
        self.request_files = request_files
        self.upstream = upstream
        self.upstream_results = upstream_results
        self.cells = {}      # (threads, payload, target) -> Cell
        self.rates = {}      # (threads, payload) -> requests per second of the open loop
        self.memory = {}     # (threads, target) -> {"idle_kb", "held_kb", ...}
        self.unavailable = {}  # (threads, target) -> reasons, each once
        self.thread_counts = {}  # (threads, target) -> threads seen in /proc
        self.reuse = {}  # (threads, target) -> upstream connections of the reuse check

    def not_measured(self, threads, target, reason):
        reasons = self.unavailable.setdefault((threads, target), [])
        if reason not in reasons:
            reasons.append(reason)

    def cell(self, threads, payload, target):
        return self.cells.setdefault((threads, payload, target), Cell())

    # -- targets ---------------------------------------------------------

    def start_targets(self, threads):
        cfg = self.cfg
        started = {}
        for name in [n for n in TARGET_ORDER if n in cfg.targets]:
            keepalive = name.endswith("-ka")
            try:
                if name == "direct":
                    started[name] = Direct(self.upstream)
                elif name.startswith("nginx"):
                    started[name] = Nginx(cfg.nginx_template, cfg.run_dir, threads, self.upstream,
                                          self.cpus.target(threads) if cfg.pin else None,
                                          cfg.nginx_buffering, keepalive)
                elif name.startswith("floor"):
                    started[name] = Floor(cfg.floor_bin, cfg.run_dir, threads, self.upstream,
                                          self.cpus.target(threads) if cfg.pin else None,
                                          keepalive)
                elif name.startswith("proxy"):
                    proxy = self.start_proxy(threads, keepalive)
                    if proxy is not None:
                        started[name] = proxy
            except RuntimeError as e:
                self.not_measured(threads, name, f"did not start: {e}")
        for name, t in started.items():
            if name != "direct":
                self.thread_counts[(threads, name)] = sum(procs.threads_of(p)
                                                          for p in t.cpu_pids())
        return started

    def start_proxy(self, threads, keepalive):
        cfg = self.cfg
        name = "proxy-ka" if keepalive else "proxy"
        if not os.access(cfg.proxy, os.X_OK):
            self.not_measured(threads, name, f"{cfg.proxy} is not built")
            return None
        env = {}
        cpus = self.cpus.target(threads)
        if cfg.proxy_thread_env:
            env[cfg.proxy_thread_env] = str(threads)
            cpus = cpus if cfg.pin else None
        try:
            return Proxy(cfg.proxy, cfg.run_dir, threads, self.upstream, cpus, env, keepalive)
        except RuntimeError as e:
            if keepalive:
                self.not_measured(threads, name, "not available: the proxy refuses "
                                  f"{PROXY_KEEPALIVE_VARIABLE}={UPSTREAM_KEEPALIVE}: {e}")
            else:
                self.not_measured(threads, name, f"did not start: {e}")
            return None

    def check_reuse(self, threads, started):
        """Keep-alive targets must reuse upstream connections; one that opens a
        connection per request is not measured in that mode (the proxy's
        keep-alive mode is then not available: it ignores the variable)."""
        for name in list(started):
            if name == "direct":
                continue
            t = started[name]
            try:
                opened = check.upstream_connections(t, self.upstream, self.request_files["small"],
                                                    REUSE_CHECK_REQUESTS)
            except (OSError, ValueError) as e:
                opened = None
                say(f"  {name}: reuse check failed: {e}")
            self.reuse[(threads, name)] = opened
            if not t.keepalive or (opened is not None and opened <= REUSE_CHECK_REQUESTS // 2):
                continue
            what = (f"{opened} upstream connections for {REUSE_CHECK_REQUESTS} requests on one "
                    "client connection" if opened is not None else "the reuse check failed")
            if name == "proxy-ka":
                reason = (f"not available: {PROXY_KEEPALIVE_VARIABLE}={UPSTREAM_KEEPALIVE} has no "
                          f"effect ({what})")
            else:
                reason = f"does not reuse upstream connections ({what})"
            say(f"  {name}: not measured: {reason}")
            self.not_measured(threads, name, reason)
            started.pop(name).stop()

    def check_targets(self, threads, started, payload_names):
        for name in list(started):
            problems = check.check_target(started[name], self.request_files,
                                          self.upstream_results, payload_names)
            if problems:
                say(f"  {name}: not measured: " + "; ".join(problems))
                self.not_measured(threads, name, "wrong answers: " + "; ".join(problems))
                if name != "direct":
                    started.pop(name).stop()
                else:
                    started.pop(name)

    # -- measurements ----------------------------------------------------

    def measure_memory(self, threads, started):
        for name in ("nginx", "proxy"):
            t = started.get(name)
            if t is None:
                continue
            time.sleep(self.cfg.settle_s)
            idle = t.rss_kb()
            held = {}

            def on_ready(t=t, held=held):
                time.sleep(self.cfg.settle_s)
                held["kb"] = t.rss_kb()

            ready = self.loadgen.hold_idle(t.socket, self.request_files["small"],
                                           self.cfg.idle_connections, self.cfg.hold_s, on_ready)
            self.memory[(threads, name)] = {
                "idle_kb": idle, "held_kb": held.get("kb", 0),
                "connections": int(ready.get("connections", 0)),
                "ok": int(ready.get("ok", 0)), "failed": int(ready.get("errors", 0))}
            say(f"  memory {name}: idle {idle} kB, with {self.cfg.idle_connections} idle "
                f"connections {held.get('kb', 0)} kB")

    def measure_closed(self, threads, payload, target, round_index):
        """Warm-up and closed loop: requests per second, CPU time per request
        and upstream connections opened per request."""
        cfg = self.cfg
        body = self.request_files[payload]
        label = f"{target.name}-{payload}-t{threads}-r{round_index}"
        self.loadgen.run(target.socket, body, cfg.connections, cfg.warmup_s, fresh=target.fresh,
                         label="warmup-" + label)
        a0, _ = self.upstream.counters()
        c0 = target.cpu_ticks()
        closed = self.loadgen.run(target.socket, body, cfg.connections, cfg.duration_s,
                                  fresh=target.fresh, label="closed-" + label)
        c1 = target.cpu_ticks()
        a1, _ = self.upstream.counters()
        answered = closed["ok"] + closed["non2xx"]
        return {
            "rps": closed["rps"], "closed_p99_us": closed["p99_us"],
            "cpu_us_per_req": procs.ticks_to_us(c1 - c0) / answered if answered else None,
            # The second reading's own connection is not the target's.
            "upstream_conns_per_req": (a1 - a0 - 1) / answered if answered else None,
            "errors": closed["errors"], "non2xx": closed["non2xx"],
            "body_bytes": closed["body_bytes_mean"],
        }

    def measure_open(self, threads, payload, target, round_index, sample):
        """The fixed-rate run: latency percentiles and CPU time at that rate."""
        cfg = self.cfg
        rate = self.rates[(threads, payload)]
        c1 = target.cpu_ticks()
        opened = self.loadgen.run(target.socket, self.request_files[payload],
                                  cfg.open_connections, cfg.duration_s, rate=rate,
                                  fresh=target.fresh,
                                  label=f"open-{target.name}-{payload}-t{threads}-r{round_index}")
        c2 = target.cpu_ticks()
        answered = opened["ok"] + opened["non2xx"]
        sample.update({
            "p50_us": opened["p50_us"], "p90_us": opened["p90_us"], "p99_us": opened["p99_us"],
            "max_us": opened["max_us"], "open_rps": opened["rps"],
            "cpu_us_per_req_open": procs.ticks_to_us(c2 - c1) / answered if answered else None,
            "rss_kb": target.peak_rss_kb(),
        })
        sample["errors"] += opened["errors"]
        sample["non2xx"] += opened["non2xx"]
        self.cell(threads, payload, target.name).add(sample)
        say(f"  r{round_index} {payload:<9} {target.name:<8} rps {sample['rps']:>9.0f}  "
            f"p99@{rate:g}/s {sample['p99_us']:>8.0f} us  cpu "
            f"{fmt_opt(sample['cpu_us_per_req'])} us/req  up/req "
            f"{fmt_opt(sample['upstream_conns_per_req'], '.3f')}  rss {sample['rss_kb']} kB"
            + (f"  errors {sample['errors']:.0f} non2xx {sample['non2xx']:.0f}"
               if sample["errors"] or sample["non2xx"] else ""))

    def run_thread_count(self, threads):
        """Idle memory on fresh processes first; then each payload on processes
        started for it alone, so that its peak RSS is its own and not what an
        earlier payload left in the allocator."""
        say(f"== {threads} thread(s)")
        started = self.start_targets(threads)
        try:
            self.measure_memory(threads, started)
        finally:
            self.stop_targets(started)
        for payload in self.cfg.payloads:
            started = self.start_targets(threads)
            try:
                self.check_targets(threads, started, [payload])
                self.check_reuse(threads, started)
                override = self.cfg.rate_overrides.get(payload)
                if override:
                    self.rates[(threads, payload)] = override
                for r in range(1, self.cfg.rounds + 1):
                    self.run_round(threads, payload, started, r)
            finally:
                self.stop_targets(started)

    def run_round(self, threads, payload, started, round_index):
        samples = {}
        for name in TARGET_ORDER:
            t = started.get(name)
            if t is not None:
                samples[name] = self.measure_closed(threads, payload, t, round_index)
        if (threads, payload) not in self.rates:
            best = [s["rps"] for s in samples.values() if s["rps"] > 0]
            rate = self.cfg.rate_fraction * min(best) if best else 100
            self.rates[(threads, payload)] = round_rate(rate)
            say(f"  fixed rate for {payload}: {self.rates[(threads, payload)]:g}/s "
                f"({self.cfg.rate_fraction:g} x slowest closed loop)")
        for name, sample in samples.items():
            t = started[name]
            self.measure_open(threads, payload, t, round_index, sample)
            if name != "direct" and not t.proc.alive():
                self.not_measured(threads, name, f"exited during the run:\n{t.proc.log_tail()}")
                started.pop(name)

    @staticmethod
    def stop_targets(started):
        for name, t in started.items():
            if name != "direct":
                t.stop()
        started.clear()


def round_rate(rate):
    """Two significant figures, so the fixed rates read as plain numbers."""
    if rate <= 0:
        return 1
    digits = len(str(int(rate))) - 2
    step = 10 ** max(digits, 0)
    return max(step, int(rate // step) * step)


def fmt_opt(v, spec=".1f"):
    return "-" if v is None else format(v, spec)
