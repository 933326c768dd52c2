"""One benchmark run: per thread count, measure idle memory on fresh nginx and
proxy processes; then per payload, start them afresh, calibrate the fixed
rate, and take the targets in turn (direct, nginx, proxy) round after round."""

import os
import statistics
import sys
import time

from . import check, payloads, procs
from .targets import Direct, Nginx, Proxy

TARGET_ORDER = ["direct", "nginx", "proxy"]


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
        if "direct" in cfg.targets:
            started["direct"] = Direct(self.upstream)
        if "nginx" in cfg.targets:
            started["nginx"] = Nginx(cfg.nginx_template, cfg.run_dir, threads, self.upstream,
                                     self.cpus.target(threads) if cfg.pin else None,
                                     cfg.nginx_buffering)
        if "proxy" in cfg.targets:
            if not os.access(cfg.proxy, os.X_OK):
                self.not_measured(threads, "proxy", f"{cfg.proxy} is not built")
            else:
                env = {}
                cpus = self.cpus.target(threads)
                if cfg.proxy_thread_env:
                    env[cfg.proxy_thread_env] = str(threads)
                    cpus = cpus if cfg.pin else None
                try:
                    started["proxy"] = Proxy(cfg.proxy, cfg.run_dir, threads, self.upstream,
                                             cpus, env)
                except RuntimeError as e:
                    self.not_measured(threads, "proxy", f"did not start: {e}")
        for name, t in started.items():
            if name != "direct":
                self.thread_counts[(threads, name)] = sum(procs.threads_of(p)
                                                          for p in t.cpu_pids())
        return started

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

    def calibrate(self, threads, started, payload_names):
        cfg = self.cfg
        for payload in payload_names:
            override = cfg.rate_overrides.get(payload)
            if override:
                self.rates[(threads, payload)] = override
                continue
            best = []
            for name in TARGET_ORDER:
                t = started.get(name)
                if t is None:
                    continue
                self.loadgen.run(t.socket, self.request_files[payload], cfg.connections,
                                 cfg.warmup_s, fresh=t.fresh, label=f"warmup-{name}-{payload}")
                r = self.loadgen.run(t.socket, self.request_files[payload], cfg.connections,
                                     cfg.calibrate_s, fresh=t.fresh,
                                     label=f"calibrate-{name}-{payload}")
                if r["ok"] > 0:
                    best.append(r["rps"])
            rate = cfg.rate_fraction * min(best) if best else 100
            self.rates[(threads, payload)] = round_rate(rate)
            say(f"  fixed rate for {payload}: {self.rates[(threads, payload)]:g}/s "
                f"({cfg.rate_fraction:g} x slowest closed loop)")

    def measure_cell(self, threads, payload, target, round_index):
        cfg = self.cfg
        body = self.request_files[payload]
        label = f"{target.name}-{payload}-t{threads}-r{round_index}"
        self.loadgen.run(target.socket, body, cfg.connections, cfg.warmup_s, fresh=target.fresh,
                         label="warmup-" + label)
        c0 = target.cpu_ticks()
        closed = self.loadgen.run(target.socket, body, cfg.connections, cfg.duration_s,
                                  fresh=target.fresh, label="closed-" + label)
        c1 = target.cpu_ticks()
        rate = self.rates[(threads, payload)]
        opened = self.loadgen.run(target.socket, body, cfg.open_connections, cfg.duration_s,
                                  rate=rate, fresh=target.fresh, label="open-" + label)
        c2 = target.cpu_ticks()
        answered_closed = closed["ok"] + closed["non2xx"]
        answered_open = opened["ok"] + opened["non2xx"]
        sample = {
            "rps": closed["rps"],
            "p50_us": opened["p50_us"], "p90_us": opened["p90_us"], "p99_us": opened["p99_us"],
            "max_us": opened["max_us"], "open_rps": opened["rps"],
            "closed_p99_us": closed["p99_us"],
            "cpu_us_per_req": (procs.ticks_to_us(c1 - c0) / answered_closed
                               if answered_closed else None),
            "cpu_us_per_req_open": (procs.ticks_to_us(c2 - c1) / answered_open
                                    if answered_open else None),
            "rss_kb": target.peak_rss_kb(),
            "errors": closed["errors"] + opened["errors"],
            "non2xx": closed["non2xx"] + opened["non2xx"],
            "body_bytes": closed["body_bytes_mean"],
        }
        self.cell(threads, payload, target.name).add(sample)
        say(f"  r{round_index} {payload:<9} {target.name:<6} rps {sample['rps']:>9.0f}  "
            f"p99@{rate:g}/s {sample['p99_us']:>8.0f} us  cpu "
            f"{fmt_opt(sample['cpu_us_per_req'])} us/req  rss {sample['rss_kb']} kB"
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
                self.calibrate(threads, started, [payload])
                for r in range(1, self.cfg.rounds + 1):
                    self.run_round(threads, payload, started, r)
            finally:
                self.stop_targets(started)

    def run_round(self, threads, payload, started, round_index):
        for name in TARGET_ORDER:
            t = started.get(name)
            if t is None:
                continue
            self.measure_cell(threads, payload, t, round_index)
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
