"""Platform datasets ("tw://", "vek://") open the storage that the platform
names for them, asked of a platform server on the loopback interface."""
import http.server
import json

import pytest

import _morvenic
from platform_stand_ins import platform_fixture, stored  # noqa: F401 (fixtures)


class PlatformStandIn(http.server.ThreadingHTTPServer):
    """Answers every dataset-credentials request with `answer` and records
    the path and the headers of each request."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []
        super().__init__(("127.0.0.1", 0), Handler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append((self.path, dict(self.headers)))
        body = json.dumps(self.server.answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


platform = platform_fixture(PlatformStandIn)


def test_tw_dataset_reads_the_storage_the_platform_names(platform, stored):
    server = platform({"path": stored, "repo_type": "file", "mode": "r"})
    ds = _morvenic.open_read_only("tw://org/ds", token="secret-token")
    assert len(ds) == 3
    assert ds["label"][0:3] == ["first", "second", "third"]
    assert _morvenic.exists("vek://org/ds", token="secret-token") is True

    paths = [path for path, _ in server.seen]
    assert paths == ["/api/org/org/ds/ds/creds?no_cache=True&mode=r"] * 2
    headers = server.seen[0][1]
    assert headers["Authorization"] == "Bearer secret-token"
    assert headers["Tallowmere-Api-Version"] == "2024-10-01"
    assert headers["X-Tallowmere-Provider-Type"] == "tallowmere"


def test_a_read_only_grant_refuses_a_writable_open(platform, stored):
    server = platform({"path": stored, "repo_type": "file", "mode": "r"})
    with pytest.raises(Exception, match="You don't have access to write to this dataset."):
        _morvenic.open("tw://org/ds", token="secret-token")
    assert server.seen[-1][0] == "/api/org/org/ds/ds/creds?no_cache=True"
