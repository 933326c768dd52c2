"""Runs vesk_loadgen and reads its LOADGEN line."""

import subprocess

from . import procs

# A run may take this much longer than its duration before it counts as hung.
RUN_SLACK_S = 60


def parse_fields(line):
    """`KEY a=1 b=x ...` -> {"a": 1.0, "b": "x"} (numbers as floats)."""
    fields = {}
    for token in line.split()[1:]:
        key, _, value = token.partition("=")
        try:
            fields[key] = float(value)
        except ValueError:
            fields[key] = value
    return fields


class Loadgen:
    def __init__(self, binary, threads, cpus=None):
        self.binary = binary
        self.threads = threads
        self.cpus = cpus
        self.log = []  # every result, for the raw record of the run

    def run(self, socket, body_file, connections, duration, rate=0, fresh=False, label="-",
            requests=0):
        """One load run for `duration` seconds, or of `requests` requests."""
        argv = [self.binary, "--socket", socket, "--body-file", body_file,
                "-c", str(connections), "-t", str(self.threads), "-q", "--label", label]
        argv += ["-n", str(requests)] if requests else ["-d", f"{duration:g}"]
        if rate > 0:
            argv += ["-r", f"{rate:g}"]
        if fresh:
            argv.append("--fresh")
        done = subprocess.run(procs.with_cpus(argv, self.cpus), capture_output=True, text=True,
                              timeout=duration + RUN_SLACK_S)
        for line in done.stdout.splitlines():
            if line.startswith("LOADGEN "):
                result = parse_fields(line)
                self.log.append(result)
                return result
        raise RuntimeError(f"vesk_loadgen failed ({done.returncode}): {done.stderr.strip()}")

    def hold_idle(self, socket, body_file, count, hold_s, on_ready):
        """Opens `count` keep-alive connections with one request each, calls
        on_ready() while they are held open, and returns the READY fields."""
        argv = [self.binary, "--socket", socket, "--body-file", body_file,
                "--idle", str(count), "--hold", f"{hold_s:g}", "-q", "--label", "idle"]
        child = subprocess.Popen(procs.with_cpus(argv, self.cpus), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True,
                                 preexec_fn=procs._raise_fd_limit)
        ready = None
        try:
            for line in child.stdout:
                if line.startswith("READY "):
                    ready = parse_fields(line)
                    on_ready()
                    break
            child.communicate(timeout=hold_s + RUN_SLACK_S)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        if ready is None:
            raise RuntimeError(f"vesk_loadgen --idle failed ({child.returncode})")
        return ready
