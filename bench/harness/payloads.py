"""The three payloads: what clients send and what the answer should hold."""

import json
import os
import subprocess

from .targets import TENANT

# Client request bodies. The fake upstream picks its answer by the method.
REQUESTS = {
    "small": {"jsonrpc": "2.0", "method": "stats", "params": ["default"], "id": 1},
    "search": {"jsonrpc": "2.0", "method": "search",
               "params": ["what is a vector index", 10, "docs"], "id": 1},
    "embedding": {"jsonrpc": "2.0", "method": "embed",
                  "params": ["a sentence to embed"], "id": 1},
}
ORDER = ["small", "search", "embedding"]


def write_request_files(run_dir):
    paths = {}
    for name, body in REQUESTS.items():
        path = os.path.join(run_dir, f"req_{name}.json")
        with open(path, "w") as f:
            f.write(json.dumps(body, separators=(",", ":")))
        paths[name] = path
    return paths


def upstream_results(fake_upstream_binary):
    """The `result` member of each canned answer, as the upstream sends it."""
    results = {}
    for name in ORDER:
        text = subprocess.run([fake_upstream_binary, "--dump", name, "--tenant", TENANT],
                              capture_output=True, check=True).stdout
        results[name] = json.loads(text)["result"]
    return results


def expected_result(payload, upstream_result, through_proxy):
    """What a client must receive: the proxy strips the tenant prefix from the
    top-level `namespace` of `stats` and `search` results; the embedding answer
    has no namespace; the other targets pass the answer through."""
    if not through_proxy or payload == "embedding":
        return upstream_result
    stripped = dict(upstream_result)
    prefix = TENANT + "."
    if stripped.get("namespace", "").startswith(prefix):
        stripped["namespace"] = stripped["namespace"][len(prefix):]
    return stripped
