"""The targets of a run: the fake upstream itself (direct), and nginx, our proxy
and the floor pass-through, each in two upstream modes (a fresh upstream
connection per request, or kept-alive upstream connections: the `-ka` names),
each with the processes whose CPU time and memory are counted."""

import json
import os
import socket
import sys
import time

from . import procs

TENANT = "bench"
# Idle upstream connections a keep-alive target may keep (per nginx worker, per
# proxy event loop, per floor loop): as many as the closed loop's connections,
# so a warm target never has to open one.
UPSTREAM_KEEPALIVE = 64
# The proxy's own switch for kept-alive upstream connections.
PROXY_KEEPALIVE_VARIABLE = "VESK_PROXY_UPSTREAM_KEEPALIVE"
# Variables the proxy reads; the run sets what it needs and nothing leaks in.
PROXY_VARIABLES = ("VESK_OS_ID", "EMBEDDER_UPSTREAM_SOCKET", "EMBEDDER_PROXY_SOCKET",
                   "VESK_SOCKET_DIR", "VESK_LOG", "NO_COLOR", PROXY_KEEPALIVE_VARIABLE)
# How long a proxy start waits for its start-up check to reach the upstream.
START_CHECK_WAIT_S = 2
COUNTERS_TIMEOUT_S = 10


def mode_name(base, keepalive):
    return base + "-ka" if keepalive else base


class Target:
    name = "?"
    fresh = False  # clients open a new connection per request
    rewrites = False  # strips the tenant prefix from answers (our proxy)
    keepalive = False  # keeps upstream connections alive

    def __init__(self, socket_path):
        self.socket = socket_path

    def cpu_pids(self):
        raise NotImplementedError

    def rss_pids(self):
        return self.cpu_pids()

    def cpu_ticks(self):
        return sum(procs.cpu_ticks(p) for p in self.cpu_pids())

    def peak_rss_kb(self):
        return sum(procs.status_kb(p, "VmHWM") for p in self.rss_pids())

    def rss_kb(self):
        return sum(procs.status_kb(p, "VmRSS") for p in self.rss_pids())

    def stop(self):
        pass


class FakeUpstream:
    """The canned upstream every target ends at."""

    def __init__(self, binary, run_dir, threads, cpus):
        self.socket = os.path.join(run_dir, "up.sock")
        self.proc = procs.Proc(
            "vesk_fake_upstream",
            [binary, "--listen", self.socket, "--threads", str(threads), "--tenant", TENANT],
            os.path.join(run_dir, "fake_upstream.log"), cpus=cpus)
        procs.wait_for_socket(self.socket, self.proc)

    def counters(self):
        """(accepted connections, answered requests) so far. The asking
        connection is counted among the accepted ones."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(COUNTERS_TIMEOUT_S)
            s.connect(self.socket)
            s.sendall(b"GET /counters HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        doc = json.loads(data.partition(b"\r\n\r\n")[2])
        self.last_documents = doc["documents"]
        return doc["accepted"], doc["served"]

    def documents(self):
        """OpenRPC documents served so far: one per proxy start-up check."""
        self.counters()
        return self.last_documents

    def wait_for_documents(self, count, proc):
        """Until `count` documents were served: a proxy's start-up check is
        over before its upstream connections are counted. A proxy built
        before the check existed (an A/B against an older binary) sends
        none: after START_CHECK_WAIT_S the run goes on without it."""
        deadline = time.monotonic() + START_CHECK_WAIT_S
        while self.documents() < count:
            if time.monotonic() > deadline:
                print(f"bench: {proc.name} made no start-up check at the upstream within "
                    f"{START_CHECK_WAIT_S} s; measuring without it", file=sys.stderr, flush=True)
                return
            time.sleep(0.01)

    def stop(self):
        self.proc.stop()


class Direct(Target):
    """Clients talk to the fake upstream itself, one connection per request,
    as the proxies do: the floor under both proxies."""

    name = "direct"
    fresh = True

    def __init__(self, upstream):
        super().__init__(upstream.socket)
        self.upstream = upstream

    def cpu_pids(self):
        return [self.upstream.proc.pid]


def render_nginx_conf(template_path, run_dir, workers, upstream_socket, listen_socket, buffering,
                      keepalive=False):
    with open(template_path) as f:
        text = f.read()
    # As root, nginx would hand its workers to `nobody`, who cannot reach the
    # sockets in our private run directory.
    user_line = "user root root;" if os.geteuid() == 0 else "# workers run as the calling user"
    for key, value in {
        "@USER_LINE@": user_line,
        "@WORKERS@": str(workers),
        "@RUN_DIR@": run_dir,
        "@UPSTREAM@": upstream_socket,
        "@LISTEN@": listen_socket,
        # One pid file per nginx: the two modes run side by side.
        "@PID_FILE@": os.path.splitext(listen_socket)[0] + ".pid",
        "@BUFFERING@": buffering,
        # Without a request limit nginx closes a cached connection after 1,000.
        "@UPSTREAM_KEEPALIVE@": (f"keepalive {UPSTREAM_KEEPALIVE};\n        "
                                 "keepalive_requests 10000000;\n        keepalive_timeout 600s;"
                                 if keepalive else "# fresh: no cached upstream connections"),
        "@PROXY_HTTP_VERSION@": "1.1" if keepalive else "1.0",
        "@CONNECTION_HEADER@": ('proxy_set_header Connection "";' if keepalive
                                else "# fresh: nginx sends Connection: close"),
    }.items():
        text = text.replace(key, value)
    return text


class Nginx(Target):
    def __init__(self, template_path, run_dir, workers, upstream, cpus, buffering,
                 keepalive=False):
        self.name = mode_name("nginx", keepalive)
        self.keepalive = keepalive
        super().__init__(os.path.join(run_dir, f"{self.name}{workers}.sock"))
        self.run_dir = run_dir
        self.workers = workers
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(run_dir, "nginx_tmp", sub), exist_ok=True)
        conf = os.path.join(run_dir, f"{self.name}{workers}.conf")
        with open(conf, "w") as f:
            f.write(render_nginx_conf(template_path, run_dir, workers, upstream.socket,
                                      self.socket, buffering, keepalive))
        self.proc = procs.Proc(
            "nginx", ["nginx", "-p", run_dir + "/", "-c", conf,
                      "-e", os.path.join(run_dir, "nginx_error.log")],
            os.path.join(run_dir, f"{self.name}{workers}.log"), cpus=cpus)
        procs.wait_for_socket(self.socket, self.proc)
        self._workers = self._wait_workers()

    def _wait_workers(self):
        for _ in range(200):
            found = procs.children(self.proc.pid)
            if len(found) >= self.workers:
                return found
            time.sleep(0.05)
        raise RuntimeError(f"nginx started {len(procs.children(self.proc.pid))} of "
                           f"{self.workers} workers")

    def cpu_pids(self):
        return self._workers  # the master only supervises

    def rss_pids(self):
        return [self.proc.pid] + self._workers

    def stop(self):
        self.proc.stop()


class Proxy(Target):
    rewrites = True

    def __init__(self, binary, run_dir, threads, upstream, cpus, extra_env, keepalive=False):
        self.name = mode_name("proxy", keepalive)
        self.keepalive = keepalive
        super().__init__(os.path.join(run_dir, f"{self.name}{threads}.sock"))
        home = os.path.join(run_dir, "home")
        os.makedirs(home, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        # The proxy's file logs go under HOME: keep them in the run directory.
        env.update({"HOME": home, "VESK_LOG": "info", "NO_COLOR": "1"})
        if keepalive:
            env[PROXY_KEEPALIVE_VARIABLE] = str(UPSTREAM_KEEPALIVE)
        env.update(extra_env)
        checked = upstream.documents()
        self.proc = procs.Proc(
            "vesk_embedder_proxy",
            [binary, "--vesk-os-id", TENANT, "--upstream", upstream.socket,
             "--listen", self.socket],
            os.path.join(run_dir, f"{self.name}{threads}.log"), cpus=cpus, env=env)
        procs.wait_for_socket(self.socket, self.proc)
        upstream.wait_for_documents(checked + 1, self.proc)

    def cpu_pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.stop()


class Floor(Target):
    """vesk_floor: the least a pass-through costs, in the same mode."""

    def __init__(self, binary, run_dir, threads, upstream, cpus, keepalive=False):
        self.name = mode_name("floor", keepalive)
        self.keepalive = keepalive
        super().__init__(os.path.join(run_dir, f"{self.name}{threads}.sock"))
        self.proc = procs.Proc(
            "vesk_floor",
            [binary, "--listen", self.socket, "--upstream", upstream.socket,
             "--threads", str(threads),
             "--keepalive", str(UPSTREAM_KEEPALIVE if keepalive else 0)],
            os.path.join(run_dir, f"{self.name}{threads}.log"), cpus=cpus)
        procs.wait_for_socket(self.socket, self.proc)

    def cpu_pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.stop()
