"""What the platform tests share: serving a stand-in platform server on the
loopback interface for the length of a test, and a small stored dataset."""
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
