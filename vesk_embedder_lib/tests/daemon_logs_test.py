"""The real daemon's log files: several tenants' proxies on one log
directory, an outside rotation under them, and a log path that is not a
regular file."""
import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402


def day_file(home, when=None):
    day = time.strftime("%m-%d", time.gmtime(when if when is not None else time.time()))
    return os.path.join(home, "vesk", "var", "logs", "vesk_embedder_proxy", day + ".log")


def rows(path):
    with open(path, encoding="utf-8") as f:
        return [line.rstrip("\n").split("\t") for line in f]


class SharedLogDirectoryTest(unittest.TestCase):
    def test_two_tenants_follow_an_outside_rotation_and_name_themselves(self):
        home = vesktest.short_tmpdir(self)
        if time.gmtime().tm_hour == 23 and time.gmtime().tm_min == 59:
            time.sleep(61)  # one day's file for the whole test
        # One upstream whose document agrees with the method table: the
        # start-up checks log nothing.
        fake = vesktest.FakeUpstream(self, os.path.join(home, "u.sock"))
        proxies = [vesktest.Proxy(self, home, os_id=tenant,
                                  listen=os.path.join(home, tenant + ".sock"))
                   for tenant in ("alpha", "beta")]
        vesktest.wait_for(lambda: len(fake.checks) == 2, what="both start-up checks")
        live = day_file(home)
        vesktest.wait_for(lambda: os.path.exists(live) and len(rows(live)) == 4,
                          what="both proxies' start-up lines")
        # As logrotate would: the file moves away, and a new one is due.
        moved = live + ".moved"
        os.rename(live, moved)
        for p in proxies:
            p.assert_clean_exit(self)
        # Each tenant's lines name it; the shutdown lines went to the new
        # live file, none to the moved one.
        started = sorted((r[3], r[4].split(":")[0]) for r in rows(moved))
        self.assertEqual(started, [("alpha", "Listening on unix"),
                                   ("alpha", "vesk_embedder_proxy starting"),
                                   ("beta", "Listening on unix"),
                                   ("beta", "vesk_embedder_proxy starting")])
        stopped = sorted((r[3], r[4].split(":")[0]) for r in rows(live))
        self.assertEqual(stopped, [("alpha", "Cleaning up socket"),
                                   ("alpha", "Received SIGTERM, shutting down..."),
                                   ("beta", "Cleaning up socket"),
                                   ("beta", "Received SIGTERM, shutting down...")])

    def test_a_fifo_as_the_days_file_is_refused_and_serving_goes_on(self):
        home = vesktest.short_tmpdir(self)
        now = time.time()
        paths = []
        for t in (now, now + 24 * 3600):  # in case the test runs across midnight UTC
            path = day_file(home, t)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if not os.path.exists(path):
                os.mkfifo(path)
                paths.append(path)
        p = vesktest.Proxy(self, home)
        health = vesktest.curl(p.listen, "/health")
        self.assertEqual(health.returncode, 0, health.stderr)
        status, out, err = p.stop(signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertIn("Cleaning up socket", out)
        # One line for the four records the FIFO refused, naming it; nothing
        # waited for a reader, so the drain at exit lost nothing.
        self.assertIn(err, [f"vesk-logger: write failed: {path}: not a regular file\n"
                            for path in paths])


if __name__ == "__main__":
    unittest.main(verbosity=2)
