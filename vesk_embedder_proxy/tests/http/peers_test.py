"""Peers checked by uid and the socket file's mode, through the real binary
and curl run under a second uid (setpriv, as root; skipped otherwise): a peer
the allowed list does not name is closed without an answer and logged once,
a listed one is served, and the socket file carries the mode asked for."""
import os
import shutil
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "testlib"))
import vesktest  # noqa: E402
from vesktest import Proxy  # noqa: E402

OTHER_UID = 65534  # nobody


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("setpriv") and shutil.which("curl"),
                     "needs root, setpriv and curl to connect as a second uid")
class PeersByUid(unittest.TestCase):
    def setUp(self):
        self.tmp = vesktest.short_tmpdir(self)
        os.chmod(self.tmp, 0o755)  # the other uid must reach the socket file
        env = vesktest.clean_env(HOME=self.tmp, NO_COLOR="1", VESK_PROXY_ALLOWED_UIDS="0",
                                 VESK_PROXY_SOCKET_MODE="0666")
        self.proxy = Proxy(self, self.tmp, env=env)

    def curl_as(self, uid):
        prefix = [] if uid == 0 else ["setpriv", "--reuid", str(uid), "--regid", str(uid),
                                      "--clear-groups"]
        return subprocess.run(prefix + ["curl", "-sS", "--max-time", "5", "--unix-socket",
                                        self.proxy.listen, "http://localhost/health"],
                              capture_output=True, timeout=20)

    def test_only_listed_uids_are_served(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.proxy.listen).st_mode), 0o666)
        served = self.curl_as(0)
        self.assertEqual(served.returncode, 0, served.stderr)
        self.assertIn(b'"status":"ok"', served.stdout)
        for _ in range(3):
            refused = self.curl_as(OTHER_UID)
            # Closed without a byte: curl reports an empty reply, a reset or a
            # broken pipe, by when the close overtook its request; the WARN
            # below shows the uid check is what closed it.
            self.assertIn(refused.returncode, (7, 52, 55, 56), refused.stderr)
            self.assertEqual(refused.stdout, b"")
        self.assertEqual(self.curl_as(0).returncode, 0)
        self.proxy.stop()
        refusals = [line for line in self.proxy.stderr().splitlines() if str(OTHER_UID) in line]
        self.assertEqual(len(refusals), 1, self.proxy.stderr())  # once per uid per minute
        self.assertIn("WARN", refusals[0])


if __name__ == "__main__":
    unittest.main()
