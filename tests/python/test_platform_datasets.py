"""Datasets tied to the platform: connect, link, disconnect, delete and copy
send the platform's requests to a stand-in on the loopback interface and
act on its answers."""
import http.server
import json

import pytest

import _morvenic
from platform_stand_ins import platform_fixture, stored  # noqa: F401 (fixtures)


class PlatformStandIn(http.server.ThreadingHTTPServer):
    """Answers by method and path prefix from `answers` (a body, answered
    with 200, or a (status, body) pair) and records every request as
    (method, path, headers, body)."""

    def __init__(self, answers):
        self.answers = answers
        self.seen = []
        super().__init__(("127.0.0.1", 0), Handler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def requests(self, method):
        return [(path, body) for m, path, _, body in self.seen if m == method]


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = json.loads(raw, object_pairs_hook=lambda pairs: [list(p) for p in pairs]) if raw else None
        self.server.seen.append((method, self.path, dict(self.headers), body))
        status, reply = 404, {"description": "no such path"}
        for (m, prefix), found in self.server.answers.items():
            if m == method and self.path.startswith(prefix):
                status, reply = found if isinstance(found, tuple) else (200, found)
                break
        data = json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def do_DELETE(self):
        self.answer("DELETE")

    def log_message(self, *args):
        pass


platform = platform_fixture(PlatformStandIn)


def storage_answer(path):
    return {"path": path, "repo_type": "file"}


def labels(ds):
    return ds["label"][0:len(ds)]


@pytest.mark.parametrize("arguments, body", [
    ({"org_id": "acme"}, [["src_path", None], ["org_id", "acme"], ["ds_name", ""], ["creds_key", ""]]),
    ({"dest": "tw://acme/named/", "creds_key": "key"},
     [["src_path", None], ["org_id", "acme"], ["ds_name", "named"], ["creds_key", "key"]]),
    ({"dest": "vek://acme/named@v1"},
     [["src_path", None], ["org_id", "acme"], ["ds_name", "named"], ["creds_key", ""]]),
])
def test_connect_registers_the_storage_and_opens_the_platform_dataset(platform, stored, arguments, body):
    server = platform({("POST", "/api/dataset/connect"): {"generated_id": "acme/made-id"},
                       ("GET", "/api/org/"): storage_answer(stored)})

    ds = _morvenic.connect(stored, token="secret", **arguments)

    assert isinstance(ds, _morvenic.Dataset)
    assert labels(ds) == ["first", "second", "third"]
    (path, sent), = server.requests("POST")
    assert path == "/api/dataset/connect"
    body[0][1] = stored
    assert sent == body
    headers = server.seen[0][2]
    assert headers["Authorization"] == "Bearer secret"
    assert headers["Content-Type"] == "application/json"
    assert headers["Tallowmere-Api-Version"] == "2024-10-01"
    assert server.requests("GET")[0][0].startswith("/api/org/acme/ds/made-id/creds")


@pytest.mark.parametrize("arguments, error, message", [
    ({"org_id": "acme", "dest": "tw://acme/x"}, ValueError, "'org_id' and 'dest' cannot be provided at the same time."),
    ({}, ValueError, "Either 'org_id' or 'dest' must be provided."),
    ({"dest": "s3://bucket/x"}, _morvenic.IncorrectMorvenicPathError,
     "Morvenic path should be in format 'tw://{org}/{ds}'"),
    ({"dest": "vek://acme"}, _morvenic.IncorrectMorvenicPathError,
     "Morvenic path should be in format 'tw://{org}/{ds}'"),
])
def test_connect_refuses_bad_arguments_before_any_request(platform, stored, arguments, error, message):
    server = platform({})
    with pytest.raises(error) as raised:
        _morvenic.connect(stored, **arguments)
    assert str(raised.value) == message
    assert server.seen == []


def test_link_to_a_local_destination_reads_the_source_and_is_read_only(platform, stored, tmp_path):
    server = platform({})
    destination = str(tmp_path / "linked")

    linked = _morvenic.link(stored, destination)

    assert isinstance(linked, _morvenic.ReadOnlyDataset)
    assert labels(linked) == ["first", "second", "third"]
    assert labels(_morvenic.link_async(stored, str(tmp_path / "linked2")).result()) == ["first", "second", "third"]
    with pytest.raises(Exception, match="Cannot open linked dataset in writable mode"):
        _morvenic.open(destination)
    assert server.seen == []


@pytest.mark.parametrize("destination", ["tw://acme/linked/", "vek://acme/linked@main"])
def test_link_to_a_platform_destination_registers_it_first(platform, stored, tmp_path, destination):
    where = str(tmp_path / "platform-side")
    server = platform({("POST", "/api/dataset/create"): {}, ("GET", "/api/org/"): storage_answer(where)})

    linked = _morvenic.link(stored, destination, token="secret")

    assert labels(linked) == ["first", "second", "third"]
    assert server.requests("POST") == [("/api/dataset/create",
                                        [["public", False], ["rewrite", True], ["tag", "acme/linked"]])]


def test_disconnect_sends_the_delete_for_the_name_without_its_slash(platform):
    server = platform({("DELETE", "/api/dataset/"): {}})
    _morvenic.disconnect("tw://acme/gone/", token="secret")
    assert [(m, p) for m, p, _, _ in server.seen] == [("DELETE", "/api/dataset/acme/gone")]
    assert "Content-Type" not in server.seen[0][2]

    with pytest.raises(_morvenic.IncorrectMorvenicPathError):
        _morvenic.disconnect("s3://bucket/gone")
    assert len(server.seen) == 1


@pytest.mark.parametrize("access", [False, True])
def test_deleting_a_platform_dataset_needs_the_admin_permission(platform, stored, access):
    server = platform({("POST", "/api/authz/check/"): {"access": access},
                       ("GET", "/api/org/"): storage_answer(stored),
                       ("DELETE", "/api/dataset/"): {}})

    if access:
        _morvenic.delete("tw://acme/owned@main", token="secret")
    else:
        with pytest.raises(_morvenic.PermissionDeniedError,
                           match="^You do not have permission to delete this dataset. Users with admin permission "
                                 "can delete datasets.$"):
            _morvenic.delete_async("tw://acme/owned", token="secret").wait()

    assert server.requests("POST") == [("/api/authz/check/", [["entity_type", "organization"],
                                                               ["entity_id", "acme"], ["action", "admin"]])]
    assert _morvenic.exists(stored) is (not access)
    deletes = [p for m, p, _, _ in server.seen if m == "DELETE"]
    assert deletes == (["/api/dataset/acme/owned"] if access else [])


def test_deleting_a_local_dataset_never_contacts_the_platform(platform, stored):
    server = platform({})
    _morvenic.delete(stored, token="secret")
    assert _morvenic.exists(stored) is False
    assert server.seen == []


def test_copy_to_a_platform_destination_registers_it_before_copying(platform, stored, tmp_path):
    where = str(tmp_path / "copied")
    server = platform({("POST", "/api/dataset/create"): {}, ("GET", "/api/org/"): storage_answer(where)})

    _morvenic.copy(stored, "tw://acme/copied/", token="secret")

    assert server.requests("POST") == [("/api/dataset/create",
                                        [["public", False], ["rewrite", True], ["tag", "acme/copied"]])]
    assert labels(_morvenic.open_read_only(where)) == ["first", "second", "third"]
    assert server.seen[0][2]["Authorization"] == "Bearer secret"


@pytest.mark.parametrize("status, error", [(403, _morvenic.AuthorizationError), (500, Exception)])
def test_a_failed_registration_copies_nothing(platform, stored, tmp_path, status, error):
    where = tmp_path / "refused"
    server = platform({("POST", "/api/dataset/create"): (status, {"description": "refused"}),
                       ("GET", "/api/org/"): storage_answer(str(where))})
    with pytest.raises(error):
        _morvenic.copy(stored, "tw://acme/refused", token="secret")
    assert not where.exists() or not any(where.iterdir())
    assert server.requests("POST")[0][0] == "/api/dataset/create"


@pytest.mark.parametrize("make", ["create", "copy"])
def test_a_platform_without_the_creation_request_takes_the_dataset(platform, stored, tmp_path, make):
    # The stand-in answers 404 to a path it does not know, the creation
    # request included: the registration counts as done.
    where = tmp_path / "unregistered"
    server = platform({("GET", "/api/org/"): storage_answer(str(where))})
    if make == "create":
        ds = _morvenic.create("tw://acme/unregistered", schema={"label": str}, token="secret")
        ds.append({"label": ["made"]})
        ds.commit()
        expected = ["made"]
    else:
        _morvenic.copy(stored, "tw://acme/unregistered", token="secret")
        expected = ["first", "second", "third"]
    assert server.requests("POST") == [("/api/dataset/create",
                                        [["public", False], ["rewrite", True], ["tag", "acme/unregistered"]])]
    assert labels(_morvenic.open_read_only(str(where))) == expected
