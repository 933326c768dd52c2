"""The three targets of a run: the fake upstream itself (direct), nginx and our
proxy, each with the processes whose CPU time and memory are counted."""

import os
import time

from . import procs

TENANT = "bench"
# Variables the proxy reads; the run sets what it needs and nothing leaks in.
PROXY_VARIABLES = ("VESK_OS_ID", "EMBEDDER_UPSTREAM_SOCKET", "EMBEDDER_PROXY_SOCKET",
                   "VESK_SOCKET_DIR", "VESK_LOG", "NO_COLOR")


class Target:
    name = "?"
    fresh = False  # clients open a new connection per request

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


def render_nginx_conf(template_path, run_dir, workers, upstream_socket, listen_socket, buffering):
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
        "@BUFFERING@": buffering,
    }.items():
        text = text.replace(key, value)
    return text


class Nginx(Target):
    name = "nginx"

    def __init__(self, template_path, run_dir, workers, upstream, cpus, buffering):
        super().__init__(os.path.join(run_dir, f"nginx{workers}.sock"))
        self.run_dir = run_dir
        self.workers = workers
        for sub in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(run_dir, "nginx_tmp", sub), exist_ok=True)
        conf = os.path.join(run_dir, f"nginx{workers}.conf")
        with open(conf, "w") as f:
            f.write(render_nginx_conf(template_path, run_dir, workers, upstream.socket,
                                      self.socket, buffering))
        self.proc = procs.Proc(
            "nginx", ["nginx", "-p", run_dir + "/", "-c", conf,
                      "-e", os.path.join(run_dir, "nginx_error.log")],
            os.path.join(run_dir, f"nginx{workers}.log"), cpus=cpus)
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
    name = "proxy"

    def __init__(self, binary, run_dir, threads, upstream, cpus, extra_env):
        super().__init__(os.path.join(run_dir, f"proxy{threads}.sock"))
        home = os.path.join(run_dir, "home")
        os.makedirs(home, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
        # The proxy's file logs go under HOME: keep them in the run directory.
        env.update({"HOME": home, "VESK_LOG": "info", "NO_COLOR": "1"})
        env.update(extra_env)
        self.proc = procs.Proc(
            "vesk_embedder_proxy",
            [binary, "--vesk-os-id", TENANT, "--upstream", upstream.socket,
             "--listen", self.socket],
            os.path.join(run_dir, f"proxy{threads}.log"), cpus=cpus, env=env)
        procs.wait_for_socket(self.socket, self.proc)

    def cpu_pids(self):
        return [self.proc.pid]

    def stop(self):
        self.proc.stop()
