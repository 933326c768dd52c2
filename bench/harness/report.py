"""The table, the RESULT lines, the ratios against nginx and the goals."""

from .scenarios import REUSE_CHECK_REQUESTS, TARGET_ORDER, fmt_opt

# Goals of the proxy, each a ratio against nginx in the same mode and the same
# run: (mode, payload, figure, limit, "le" or "ge", threads it applies at or
# None for every thread count, the floor's ratio the goal was set from).
MODES = {"fresh": ("proxy", "nginx", "floor"), "keep-alive": ("proxy-ka", "nginx-ka", "floor-ka")}
RATIO_GOALS = [
    ("fresh", "small", "cpu_us_per_req", 0.95, "le", None, 0.85),
    ("fresh", "small", "rps", 1.05, "ge", 2, None),
    ("fresh", "embedding", "cpu_us_per_req", 1.0, "le", None, 1.02),
    ("fresh", "small", "p99_us", 1.0, "le", None, None),
    ("keep-alive", "small", "cpu_us_per_req", 0.85, "le", None, 0.63),
    ("keep-alive", "small", "rps", 1.2, "ge", 2, None),
    ("keep-alive", "embedding", "cpu_us_per_req", 0.95, "le", None, 0.87),
    ("keep-alive", "small", "p99_us", 1.0, "le", None, None),
]
# (target, reference) pairs of the RATIO lines.
RATIO_PAIRS = [("proxy", "nginx"), ("floor", "nginx"), ("proxy-ka", "nginx-ka"),
               ("floor-ka", "nginx-ka")]
IDLE_RSS_LIMIT_KB = 12 * 1024
HELD_RSS_LIMIT_KB = 1.5 * 1024
# Peak RSS of the embedding payload above the idle footprint, per answer in
# flight (one per closed-loop connection).
PER_ANSWER_RSS_LIMIT_KB = 1.2 * 1024
SCALING_GOAL = 1.9


def _ratio(a, b):
    return a / b if a is not None and b else None


def _check(value, limit, how):
    if value is None:
        return "n/a"
    ok = value <= limit if how == "le" else value >= limit
    return "pass" if ok else "FAIL"


def _cell_ratio(run, threads, payload, key, target, reference):
    a = run.cells.get((threads, payload, target))
    b = run.cells.get((threads, payload, reference))
    if not a or not b or not a.rounds or not b.rounds:
        return None
    get = (lambda c: c.peak(key)) if key == "rss_kb" else (lambda c: c.median(key))
    return _ratio(get(a), get(b))


def render(run):
    cfg = run.cfg
    lines = [f"SETUP rounds={cfg.rounds} duration_s={cfg.duration_s:g} warmup_s={cfg.warmup_s:g} "
             f"connections={cfg.connections} open_connections={cfg.open_connections} "
             f"loadgen_threads={cfg.loadgen_threads} upstream_threads={cfg.upstream_threads} "
             f"pin={'yes' if cfg.pin else 'no'} nginx_buffering={cfg.nginx_buffering} "
             f"rate=fraction {cfg.rate_fraction:g} of the slowest closed loop", ""]
    head = (f"{'threads':>7} {'payload':<9} {'target':<8} {'rps':>9} {'±%':>4} {'rate/s':>7} "
            f"{'p50_us':>8} {'p90_us':>8} {'p99_us':>8} {'cpu_us/req':>10} {'@rate':>8} "
            f"{'rss_kb':>8} {'errors':>6} {'up/req':>6}")
    lines.append(head)
    lines.append("-" * len(head))
    results = []
    for threads in cfg.threads:
        for payload in cfg.payloads:
            for target in TARGET_ORDER:
                cell = run.cells.get((threads, payload, target))
                if cell is None or not cell.rounds:
                    continue
                spread = cell.spread("rps")
                lines.append(
                    f"{threads:>7} {payload:<9} {target:<8} {cell.median('rps'):>9.0f} "
                    f"{fmt_opt(spread * 100 if spread is not None else None, '.0f'):>4} "
                    f"{run.rates[(threads, payload)]:>7g} "
                    f"{cell.median('p50_us'):>8.0f} {cell.median('p90_us'):>8.0f} "
                    f"{cell.median('p99_us'):>8.0f} {fmt_opt(cell.median('cpu_us_per_req')):>10} "
                    f"{fmt_opt(cell.median('cpu_us_per_req_open')):>8} {cell.peak('rss_kb'):>8} "
                    f"{cell.total('errors') + cell.total('non2xx'):>6.0f} "
                    f"{fmt_opt(cell.median('upstream_conns_per_req'), '.3f'):>6}")
                results.append(
                    f"RESULT payload={payload} target={target} threads={threads} "
                    f"rps={cell.median('rps'):.0f} p99_us={cell.median('p99_us'):.0f} "
                    f"cpu_us_per_req={fmt_opt(cell.median('cpu_us_per_req'), '.2f')} "
                    f"rss_kb={cell.peak('rss_kb')} p50_us={cell.median('p50_us'):.0f} "
                    f"p90_us={cell.median('p90_us'):.0f} rate={run.rates[(threads, payload)]:g} "
                    f"cpu_us_per_req_at_rate={fmt_opt(cell.median('cpu_us_per_req_open'), '.2f')} "
                    f"rounds={len(cell.rounds)} errors={cell.total('errors'):.0f} "
                    f"non2xx={cell.total('non2xx'):.0f} upstream_conns_per_req="
                    f"{fmt_opt(cell.median('upstream_conns_per_req'), '.3f')}")
    lines.append("")
    lines += results

    lines.append("")
    for threads in cfg.threads:
        for payload in cfg.payloads:
            for target, reference in RATIO_PAIRS:
                values = [(label, _cell_ratio(run, threads, payload, key, target, reference))
                          for key, label in (("rps", "rps"), ("p99_us", "p99"),
                                             ("cpu_us_per_req", "cpu"), ("rss_kb", "rss"))]
                if all(v is None for _, v in values):
                    continue
                parts = [f"{label}={fmt_opt(v, '.2f')}" for label, v in values]
                lines.append(f"RATIO {target}/{reference} payload={payload} threads={threads} "
                             + " ".join(parts))

    for key, mem in sorted(run.memory.items()):
        threads, target = key
        lines.append(f"MEMORY target={target} threads={threads} idle_rss_kb={mem['idle_kb']} "
                     f"rss_with_{mem['connections']}_idle_kb={mem['held_kb']} "
                     f"added_kb={mem['held_kb'] - mem['idle_kb']} "
                     f"answered={mem['ok']} failed={mem['failed']}")

    lines.append("")
    lines += goals(run)
    for (threads, target), reasons in sorted(run.unavailable.items()):
        for reason in reasons:
            lines.append(f"UNAVAILABLE target={target} threads={threads}: {reason}")
    for (threads, target), opened in sorted(run.reuse.items()):
        lines.append(f"UPSTREAM target={target} threads={threads} "
                     f"connections_for_{REUSE_CHECK_REQUESTS}_requests="
                     f"{'-' if opened is None else opened}")
    for (threads, target), n in sorted(run.thread_counts.items()):
        lines.append(f"THREADS target={target} threads={threads} os_threads={n}")
    return "\n".join(lines)


def goals(run):
    cfg = run.cfg
    lines = []
    for threads in cfg.threads:
        for mode, payload, key, limit, how, at_threads, floor_goal in RATIO_GOALS:
            ours, reference, floor = MODES[mode]
            value = _cell_ratio(run, threads, payload, key, ours, reference)
            sign = "<=" if how == "le" else ">="
            floor_value = _cell_ratio(run, threads, payload, key, floor, reference)
            beside = (f" (floor {fmt_opt(floor_value, '.2f')}"
                      + (f", set from {floor_goal:g}" if floor_goal else "") + ")")
            verdict = _check(value, limit, how)
            if at_threads is not None and threads != at_threads:
                verdict = f"reference (goal at {at_threads} threads)"
            elif value is None and (threads, ours) in run.unavailable:
                verdict = f"n/a ({ours} not available)"
            lines.append(f"GOAL threads={threads} {mode} {payload} {key} {ours}/{reference} "
                         f"{fmt_opt(value, '.2f')} {sign} {limit:g}{beside}: {verdict}")
        mem = run.memory.get((threads, "proxy"))
        if mem:
            lines.append(f"GOAL threads={threads} idle rss {mem['idle_kb']} kB <= "
                         f"{IDLE_RSS_LIMIT_KB} kB: {_check(mem['idle_kb'], IDLE_RSS_LIMIT_KB, 'le')}")
            added = mem["held_kb"] - mem["idle_kb"]
            nginx = run.memory.get((threads, "nginx"))
            lines.append(f"GOAL threads={threads} {mem['connections']} idle connections add "
                         f"{added} kB <= {HELD_RSS_LIMIT_KB:g} kB"
                         + (f" (nginx {nginx['held_kb'] - nginx['idle_kb']} kB)" if nginx else "")
                         + f": {_check(added, HELD_RSS_LIMIT_KB, 'le')}"
                         + ("" if mem["connections"] >= 1000 else " (fewer than 1000 opened)"))
        embedding = run.cells.get((threads, "embedding", "proxy"))
        if mem and embedding and embedding.rounds:
            per_answer = (embedding.peak("rss_kb") - mem["idle_kb"]) / cfg.connections
            lines.append(f"GOAL threads={threads} peak rss per embedding answer in flight "
                         f"{per_answer:.0f} kB <= {PER_ANSWER_RSS_LIMIT_KB:.0f} kB: "
                         f"{_check(per_answer, PER_ANSWER_RSS_LIMIT_KB, 'le')}")
    if 1 in cfg.threads and 2 in cfg.threads:
        for target in TARGET_ORDER:
            one = run.cells.get((1, "small", target))
            two = run.cells.get((2, "small", target))
            if target == "direct" or not one or not two or not one.rounds or not two.rounds:
                continue
            value = _ratio(two.median("rps"), one.median("rps"))
            verdict = (_check(value, SCALING_GOAL, "ge") if target.startswith("proxy")
                       else "reference")
            lines.append(f"GOAL {target} small rps 2 threads / 1 thread "
                         f"{fmt_opt(value, '.2f')} >= {SCALING_GOAL:g}: {verdict}")
    return lines
