"""What the platform tests share: serving a stand-in platform server on the
loopback interface for the length of a test, a stand-in that answers the
dataset-credentials requests, and a small stored dataset."""
import http.server
import json
import threading

import pytest

import _morvenic


def platform_fixture(stand_in):
    """A fixture that starts `stand_in(answer)` servers on demand, points the
    module's platform client at the last one started, and afterwards restores
    the client's endpoint and stops every server."""

    @pytest.fixture
    def platform():
        servers = []

        def start(answer):
            server = stand_in(answer)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            servers.append(server)
            _morvenic.client.endpoint = server.url
            return server

        previous = _morvenic.client.endpoint
        yield start
        _morvenic.client.endpoint = previous
        for server in servers:
            server.shutdown()
            server.server_close()

    return platform


@pytest.fixture
def stored(tmp_path):
    location = str(tmp_path / "stored")
    ds = _morvenic.create(location, schema={"label": str})
    ds.append({"label": ["first", "second", "third"]})
    ds.commit("filled")
    return location


class PlatformStandIn(http.server.ThreadingHTTPServer):
    """Answers every dataset-credentials request with `answer` and records
    the path and the headers of each request."""

    def __init__(self, answer):
        self.answer = answer
        self.seen = []
        super().__init__(("127.0.0.1", 0), CredentialsHandler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class CredentialsHandler(http.server.BaseHTTPRequestHandler):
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
