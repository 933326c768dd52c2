"""Support for the integration tests, which drive the real binaries.

    process   the built binaries, temporary folders, the daemon (Proxy)
    http      the client side: HttpConn, request, curl, raw socket helpers
    upstream  the one strict fake upstream (FakeUpstream)
    rpc       JSON-RPC bodies, exact upstream bytes, ProxyTest

Tests put tools/testlib on sys.path and import the package:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), <path to tools/testlib>))
    import vesktest
The names below are the ones tests use; each stays in its submodule.
"""
from . import http, process, rpc, upstream  # noqa: F401
from .http import (PIECE_PAUSE, HttpConn, Response, connect, curl, read_to_eof,  # noqa: F401
                   request, send_in_pieces, send_quietly, split_responses)
from .process import (CRASH_MARKERS, FULL_TABLE_UNDER_UBSAN, Proxy, bin_path,  # noqa: F401
                      carries_ubsan, clean_env, is_listening, raise_own_fd_limit,
                      run_proxy_once, short_tmpdir, wait_for)
from .rpc import (JSON_CT, MAX_BODY, OK_ANSWER, OS_ID, POSITION, ProxyTest,  # noqa: F401
                  http_answer, keeps_upstream_alive, rpc_body, rpc_request, upstream_error,
                  upstream_get, upstream_request)
from .upstream import FakeUpstream, document_answer, read_request  # noqa: F401
