import http.server
import json
import uuid

import pytest

import _morvenic
from platform_stand_ins import platform_fixture, stored  # noqa: F401 (fixtures)


@pytest.fixture(params=["local", "memory"])
def url(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "ds")
    return "mem://creds-key-" + uuid.uuid4().hex


def test_a_dataset_not_connected_to_the_platform_refuses_a_credentials_key(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2]})
    ds.commit()
    with pytest.raises(_morvenic.InvalidCredsKeyAssignmentError) as refused:
        ds.set_creds_key("my-bucket-key")
    assert str(refused.value) == (
        f"Can not set creds key 'my-bucket-key' to dataset '{url}/' which is not connected to Tallowmere platform")
    with pytest.raises(_morvenic.InvalidCredsKeyAssignmentError):
        ds.set_creds_key("my-bucket-key", token="tok")
    assert ds.creds_key is None
    version = ds.version
    ds.commit()
    # Nothing was staged: the refused key reaches neither the log nor a reopen.
    assert ds.version == version
    assert _morvenic.open(url).creds_key is None
    assert _morvenic.open_read_only(url).creds_key is None
    assert len(_morvenic.open_read_only(url)) == 2


class NamedStorageStandIn(http.server.ThreadingHTTPServer):
    """A platform that names `where` as the dataset's storage and answers the
    named-storage lookup with `named` (status, body); records every request
    as (path, Authorization header)."""

    def __init__(self, answer):
        self.where, self.named = answer
        self.seen = []
        super().__init__(("127.0.0.1", 0), NamedStorageHandler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def lookups(self):
        return [(p, a) for p, a in self.seen if "/storage/name?" in p]


class NamedStorageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.seen.append((self.path, self.headers.get("Authorization")))
        if "/storage/name?" in self.path:
            status, body = self.server.named
        else:
            status, body = 200, {"path": self.server.where, "repo_type": "file"}
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


platform = platform_fixture(NamedStorageStandIn)


def test_a_platform_dataset_resolves_its_key_through_the_platform_and_again_when_reopened(platform, stored):
    server = platform((stored, (200, {"repo_type": "file"})))
    ds = _morvenic.open("tw://acme/ds1", token="secret")
    key = "bucket key&x=1"

    ds.set_creds_key(key, token="tk")

    assert server.lookups() == [("/api/org/acme/storage/name?query=bucket%20key%26x%3D1", "Bearer tk")]
    assert ds.creds_key == key
    with pytest.raises(_morvenic.CredsKeyAlreadyAssignedError) as refused:
        ds.set_creds_key("other")
    assert str(refused.value) == (
        f"Can not set creds key 'other' to dataset at it already has assigned key another key '{key}'")
    assert len(server.lookups()) == 1
    ds.commit("key")

    # Every opening of the branch asks again, with the dataset's own token.
    for opened in (_morvenic.open("tw://acme/ds1", token="secret"),
                   _morvenic.open_read_only("tw://acme/ds1", token="secret")):
        assert opened.creds_key == key
        assert server.lookups()[-1] == ("/api/org/acme/storage/name?query=bucket%20key%26x%3D1", "Bearer secret")
    assert len(server.lookups()) == 3
    # The dataset a local path opens has the key recorded but no platform.
    assert _morvenic.open_read_only(stored).creds_key == key
    assert len(server.lookups()) == 3


def test_a_key_the_platform_refuses_is_neither_set_nor_recorded(platform, stored):
    server = platform((stored, (404, {"description": "no storage of that name"})))
    ds = _morvenic.open("tw://acme/ds1", token="secret")
    version = ds.version

    with pytest.raises(_morvenic.NotFoundError) as refused:
        ds.set_creds_key("missing")

    assert str(refused.value) == '{"description":"no storage of that name"}'
    assert server.lookups() == [("/api/org/acme/storage/name?query=missing", "Bearer secret")]
    assert ds.creds_key is None
    ds.commit()
    assert ds.version == version
    assert _morvenic.open("tw://acme/ds1", token="secret").creds_key is None
    assert len(server.lookups()) == 1
