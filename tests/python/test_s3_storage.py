"""S3 locations end to end against a moto_server on loopback, with a proxy
in front of it where a test needs faults moto cannot give."""
import http.server
import json
import logging
import os
import pickle
import stat
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import storage

import s3_loopback
from loopback_ports import free_loopback_port


@pytest.fixture(autouse=True)
def loopback_only(aws_loopback_only):
    """Every test of the file runs without the caller's AWS settings."""


@pytest.fixture
def bucket(moto):
    name = "t-" + uuid.uuid4().hex[:20]
    moto.make_bucket(name)
    return name


@pytest.fixture
def proxy(moto):
    p = s3_loopback.FaultProxy(moto.url)
    yield p
    p.stop()


@pytest.fixture(scope="module")
def signed_moto():
    """A moto_server that checks signatures, with a user and one bucket."""
    server = s3_loopback.Moto()
    reason = server.start(free_actions=4)
    if reason:
        pytest.fail(reason)
    key, secret = server.make_user()
    server.make_bucket("signed")
    yield server, key, secret
    server.stop()


def data(buf):
    return bytes(buf)


def test_objects_round_trip_whole_ranged_and_tail(moto, bucket):
    w = storage.Writer(f"s3://{bucket}/root", creds=s3_loopback.settings(moto.url))
    meta = w.set("a/b.bin", b"0123456789")
    assert (meta.path, meta.size) == ("a/b.bin", 10)
    assert '"' not in meta.etag and meta.etag
    r = storage.Reader(f"s3://{bucket}/root", creds=s3_loopback.settings(moto.url))
    cases = [((), b"0123456789"), ((2, 5), b"234"), ((7,), b"789"), ((4, 1000), b"456789"), ((3, 3), b"")]
    for args, expected in cases:
        assert data(r.get("a/b.bin", *args)) == expected, args
    assert r.length("a/b.bin") == 10
    assert r.length("missing") == -1
    # An empty payload is stored as one carriage return and read back empty.
    w.set("empty", b"")
    assert data(r.get("empty")) == b""
    # A missing key reaches Python as KeyError, with the store's text.
    with pytest.raises(KeyError, match=r"\[S3\] Key not found: action=GetObject"):
        r.get("missing")


def test_keys_are_normalised_the_same_way_by_every_operation(moto, bucket):
    w = storage.Writer(f"s3://{bucket}/r", creds=s3_loopback.settings(moto.url))
    w.set("/x//y", b"v")
    r = w.get_reader()
    for spelling in ["x/y", "/x/y", "x//y"]:
        assert data(r.get(spelling)) == b"v", spelling
        assert r.length(spelling) == 1, spelling
    assert [m.path for m in r.list()] == ["x/y"]


def test_listing_whole_paged_and_by_directory(moto, bucket, proxy):
    creds = s3_loopback.settings(proxy.url)
    w = storage.Writer(f"s3://{bucket}/many", creds=creds)
    futures = [w.set_async(f"d{i % 3}/{i:05d}", b"x") for i in range(1005)]
    for f in futures:
        f.result()
    w.set("top", b"t")
    r = storage.Reader(f"s3://{bucket}/many", creds=creds)
    proxy.reset()
    listed = [m.path for m in r.list()]
    assert len(listed) == 1006 and len(set(listed)) == 1006
    # moto answers a thousand keys a page: the second page was asked for.
    assert sum("continuation-token" in q["path"] for q in proxy.requests()) == 1
    pages = list(r.list_iter())
    assert [len(p) for p in pages] == [1000, 6]
    assert sorted(r.list_dirs()) == ["d0", "d1", "d2"]
    assert len(r.subdir("d1").list()) == 335


def test_remove_and_remove_directory_keep_siblings(moto, bucket):
    w = storage.Writer(f"s3://{bucket}/p", creds=s3_loopback.settings(moto.url))
    for name in ["a", "a/x", "a/y/z", "ab/y", "a.txt", "b"]:
        w.set(name, name.encode())
    w.remove("b")
    w.subdir("a").remove_directory()
    r = w.get_reader()
    assert sorted(m.path for m in r.list()) == ["a", "a.txt", "ab/y"]
    w.remove_directory("a")
    assert sorted(m.path for m in r.list()) == ["a.txt", "ab/y"]
    w.remove_directory()
    assert r.list() == []


def test_a_location_carrying_keys_is_refused_without_repeating_them(moto, bucket):
    url = f"s3://AKIDINURL:SUPERSECRETVALUE@{bucket}/ds"
    for opener in [lambda: storage.Writer(url, creds=s3_loopback.settings(moto.url)),
                   lambda: storage.Reader(url, creds=s3_loopback.settings(moto.url)),
                   lambda: _morvenic.open(url, creds=s3_loopback.settings(moto.url))]:
        with pytest.raises(Exception) as caught:
            opener()
        assert "SUPERSECRETVALUE" not in str(caught.value)
        assert "AKIDINURL" not in str(caught.value)


def test_secrets_stay_out_of_pickles_and_repr(moto, bucket):
    creds = s3_loopback.settings(moto.url)
    w = storage.Writer(f"s3://{bucket}/pk", creds=creds)
    w.set("k", b"value")
    for obj in [w, w.get_reader()]:
        assert "loopback-secret-value" not in repr(obj)
        assert b"loopback-secret-value" not in pickle.dumps(obj)


def test_slow_down_answer_is_retried_to_success(moto, bucket, proxy):
    w = storage.Writer(f"s3://{bucket}/sd", creds=s3_loopback.settings(proxy.url))
    proxy.add(method="PUT", action="status", status=503, code="SlowDown", count=1)
    assert w.set("k", b"abc").size == 3
    puts = [q for q in proxy.requests() if q["method"] == "PUT"]
    assert [q["fault"] for q in puts] == ["status", None]
    assert data(w.get_reader().get("k")) == b"abc"


@pytest.mark.parametrize("status, code, error, text, tries", [
    (403, "AccessDenied", _morvenic.StorageAccessDenied,
     "[S3] Access denied: action=GetObject resource=k status=403 code=AccessDenied", 1),
    (404, "NoSuchKey", KeyError,
     "[S3] Key not found: action=GetObject resource=k status=404 code=NoSuchKey", 1),
    # A 400 the store does not explain is tried seven times.
    (400, "ExpiredToken", Exception, "[S3] UNKNOWN action=GetObject resource=k status=400 code=ExpiredToken", 7),
])
def test_error_answers_are_translated(moto, bucket, proxy, status, code, error, text, tries):
    w = storage.Writer(f"s3://{bucket}/err", creds=s3_loopback.settings(proxy.url))
    w.set("k", b"abc")
    proxy.reset()
    proxy.add(method="GET", action="status", status=status, code=code, count=100)
    with pytest.raises(error) as caught:
        w.get_reader().get("k")
    message = caught.value.args[0]
    assert message.startswith(text)
    assert "request_id=fault-" in message
    assert len([q for q in proxy.requests() if q["method"] == "GET"]) == tries


def test_opening_with_the_service_down_fails_after_one_retry_budget_and_says_so(caplog):
    # Nothing listens at the endpoint: each request has the client's own
    # retries (30, 200 ms apart) and is then final, rather than seven times
    # that; the opening span ends as failed.
    caplog.set_level(logging.DEBUG, logger="morvenic")
    creds = s3_loopback.settings(f"http://127.0.0.1:{free_loopback_port()}")
    started = time.monotonic()
    with pytest.raises(_morvenic.StorageNetworkConnectionError, match=r"^\[S3\] Network connection error: "):
        _morvenic.open("s3://down/ds", creds=creds)
    assert time.monotonic() - started < 20

    def spans():
        return [r.getMessage().rsplit(" in ", 1)[0] for r in caplog.records
                if r.getMessage().startswith("Opening dataset... ")]

    deadline = time.monotonic() + 20
    while len(spans()) < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert spans() == ["Opening dataset... START", "Opening dataset... FAILED"]


def fill(url, creds, rows):
    ds = _morvenic.create(url, schema={"n": "int64", "label": str}, creds=creds)
    ds.append({"n": np.arange(rows, dtype=np.int64), "label": [f"r{i}" for i in range(rows)]})
    ds.commit("first")
    return ds


def child_env():
    return s3_loopback.loopback_environment(
        {"PYTHONPATH": os.pathsep.join(p for p in sys.path if p), "HOME": os.environ["HOME"]})


def test_dataset_written_on_s3_is_read_by_a_new_process(moto, bucket):
    creds = s3_loopback.settings(moto.url)
    url = f"s3://{bucket}/datasets/one"
    fill(url, creds, 10_000)
    code = textwrap.dedent("""
        import json, sys
        import numpy as np
        import _morvenic
        ds = _morvenic.open(sys.argv[1], creds=json.loads(sys.argv[2]))
        n = np.asarray(ds["n"][:])
        print(json.dumps([len(ds), int(n.sum()), ds[9999]["label"]]))
    """)
    out = subprocess.run([sys.executable, "-c", code, url, json.dumps(creds)], env=child_env(),
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.strip().splitlines()[-1]) == [10_000, sum(range(10_000)), "r9999"]


COMMITTER = """
import json, sys
import _morvenic
ds = _morvenic.open(sys.argv[1], creds=json.loads(sys.argv[2]))
writer = int(sys.argv[3])
for i in range(10):
    ds.append({"n": [writer * 100 + i], "label": [f"w{writer}"]})
    ds.commit(f"w{writer} c{i}")
"""


def test_four_processes_commit_to_one_s3_dataset(moto, bucket):
    creds = s3_loopback.settings(moto.url)
    url = f"s3://{bucket}/datasets/shared"
    fill(url, creds, 0)
    children = [subprocess.Popen([sys.executable, "-c", COMMITTER, url, json.dumps(creds), str(w)],
                                 env=child_env(), stderr=subprocess.PIPE, text=True) for w in range(4)]
    results = [(c.wait(timeout=600), c.stderr.read()) for c in children]
    assert [r[0] for r in results] == [0, 0, 0, 0], results
    rows = sorted(np.asarray(_morvenic.open(url, creds=creds)["n"][:]).tolist())
    assert rows == sorted(w * 100 + i for w in range(4) for i in range(10))


def test_a_landed_conditional_write_whose_reply_was_lost_counts_as_written(moto, bucket, proxy):
    creds = s3_loopback.settings(proxy.url)
    url = f"s3://{bucket}/datasets/lost"
    ds = fill(url, creds, 3)
    ds.append({"n": [3], "label": ["r3"]})
    proxy.reset()
    proxy.add(method="PUT", header="If-None-Match", action="drop_reply", count=1)
    ds.commit("second")
    dropped = [q for q in proxy.requests() if q["fault"] == "drop_reply"]
    assert len(dropped) == 1
    again = [q for q in proxy.requests() if q["method"] == "PUT" and q["path"] == dropped[0]["path"]]
    assert len(again) >= 2
    assert np.asarray(_morvenic.open(url, creds=creds)["n"][:]).tolist() == [0, 1, 2, 3]


def write_stub_aws(directory, output, record):
    script = directory / "aws"
    script.write_text(textwrap.dedent(f"""\
        #!/bin/sh
        printf '%s\\n' "$@" > {record}
        cat <<'JSON'
        {json.dumps(output)}
        JSON
        """))
    script.chmod(script.stat().st_mode | stat.S_IXUSR)


def test_profile_resolved_by_the_aws_command_line_tool(moto, bucket, proxy, tmp_path, monkeypatch):
    stub_dir = tmp_path / "bin"
    stub_dir.mkdir()
    record = tmp_path / "argv.txt"
    write_stub_aws(stub_dir, {"Version": 1, "AccessKeyId": "AKIDFROMCLI", "SecretAccessKey": "cli-secret",
                              "SessionToken": "cli-token"}, record)
    monkeypatch.setenv("PATH", f"{stub_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("AWS_PROFILE", "team profile; rm -rf")
    w = storage.Writer(f"s3://{bucket}/cli", creds={"endpoint_url": proxy.url, "region_name": "us-east-1"})
    w.set("k", b"v")
    assert record.read_text().splitlines() == ["configure", "export-credentials", "--profile",
                                               "team profile; rm -rf", "--format", "process"]
    put = [q for q in proxy.requests() if q["method"] == "PUT"][-1]
    assert (put["key_id"], put["session_token"]) == ("AKIDFROMCLI", True)


def test_aws_command_line_tool_with_empty_keys_names_the_profile(moto, bucket, tmp_path, monkeypatch):
    stub_dir = tmp_path / "bin"
    stub_dir.mkdir()
    write_stub_aws(stub_dir, {"AccessKeyId": "AKID", "SecretAccessKey": ""}, tmp_path / "argv.txt")
    monkeypatch.setenv("PATH", f"{stub_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setenv("AWS_PROFILE", "dev")
    with pytest.raises(Exception, match="AWS CLI returned empty credentials for profile 'dev'. "
                                        "Run 'aws sso login --profile dev' first."):
        storage.Writer(f"s3://{bucket}/cli", creds={"endpoint_url": moto.url, "region_name": "us-east-1"})


class _MetadataStub(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []

    def log_message(self, *args):
        pass

    def _answer(self, status, body):
        out = body.encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def do_PUT(self):
        self.seen.append(("PUT", self.path, self.headers.get("X-aws-ec2-metadata-token-ttl-seconds")))
        self._answer(200, "stub-session-token")

    def do_GET(self):
        token = self.headers.get("X-aws-ec2-metadata-token")
        self.seen.append(("GET", self.path, token))
        if token != "stub-session-token":
            return self._answer(401, "")
        if self.path == "/latest/meta-data/iam/security-credentials/":
            return self._answer(200, "stub-role\n")
        if self.path == "/latest/meta-data/iam/security-credentials/stub-role":
            return self._answer(200, json.dumps({"Code": "Success", "AccessKeyId": "AKIDFROMIMDS",
                                                 "SecretAccessKey": "imds-secret", "Token": "imds-token",
                                                 "Expiration": "2999-01-01T00:00:00Z"}))
        self._answer(404, "")


def test_instance_metadata_stub_supplies_credentials(moto, bucket, proxy, monkeypatch):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _MetadataStub)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        _MetadataStub.seen = []
        monkeypatch.delenv("AWS_EC2_METADATA_DISABLED")
        monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", f"http://127.0.0.1:{server.server_address[1]}")
        w = storage.Writer(f"s3://{bucket}/imds", creds={"endpoint_url": proxy.url, "region_name": "us-east-1"})
        w.set("k", b"v")
        put = [q for q in proxy.requests() if q["method"] == "PUT"][-1]
        assert (put["key_id"], put["session_token"]) == ("AKIDFROMIMDS", True)
        assert _MetadataStub.seen[0] == ("PUT", "/latest/api/token", "21600")
        assert ("GET", "/latest/meta-data/iam/security-credentials/stub-role", "stub-session-token") in \
            _MetadataStub.seen
    finally:
        server.shutdown()
        server.server_close()


# moto's signature check signs another spelling than the one sent for paths
# with "+", "=", "&", "'", "(", ")", "*", "%" or non-ASCII bytes, and for
# query values with "/": those are left out here. The store's rule encodes
# every byte but the unreserved ones, "/" kept in paths only.
KEY_SPELLINGS = ["plain", "a b/c", "k~l_m.n-o", "dir/sub dir/x"]


def test_requests_are_signed_as_the_store_checks_them(signed_moto):
    server, key, secret = signed_moto
    creds = s3_loopback.settings(server.url, aws_access_key_id=key, aws_secret_access_key=secret)
    w = storage.Writer("s3://signed/base", creds=creds)
    for name in KEY_SPELLINGS:
        w.set(name, name.encode())
    r = w.get_reader()
    for name in KEY_SPELLINGS:
        assert data(r.get(name, 0, 2)) == name.encode()[:2], name
        assert r.length(name) == len(name.encode()), name
    # Listed from the bucket itself: the query then names no "/".
    whole = storage.Reader("s3://signed", creds=creds)
    assert sorted(m.path for m in whole.list()) == sorted("base/" + n for n in KEY_SPELLINGS)
    for name in KEY_SPELLINGS:
        w.remove(name)
    assert whole.list() == []


def test_a_wrong_secret_is_refused_by_the_store(signed_moto):
    server, key, _ = signed_moto
    creds = s3_loopback.settings(server.url, aws_access_key_id=key, aws_secret_access_key="not-the-secret")
    with pytest.raises(Exception, match="code=SignatureDoesNotMatch") as caught:
        storage.Writer("s3://signed/wrong", creds=creds).set("k", b"v")
    assert "not-the-secret" not in str(caught.value)


FORKER = """
import json, os, sys
import _morvenic
w = _morvenic.storage.Writer(sys.argv[1], creds=json.loads(sys.argv[2]))
r = w.get_reader()
w.set("parent", b"p")
for round in range(2):
    pid = os.fork()
    if pid == 0:
        ok = bytes(r.get("parent")) == b"p"
        w.set(f"child{round}", b"c")
        os._exit(0 if ok else 3)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status), bytes(r.get(f"child{round}")).decode())
print(bytes(r.get("parent")).decode())
"""


def test_readers_and_writers_work_on_both_sides_of_a_fork(moto, bucket):
    creds = s3_loopback.settings(moto.url)
    out = subprocess.run([sys.executable, "-c", FORKER, f"s3://{bucket}/fork", json.dumps(creds)],
                         env=child_env(), capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["0 c", "0 c", "p"]


def test_without_credentials_requests_go_out_anonymous(moto, bucket, proxy):
    w = storage.Writer(f"s3://{bucket}/anon", creds={"endpoint_url": proxy.url, "region_name": "us-east-1"})
    # Whether moto takes an anonymous write does not matter here: no request
    # may carry a signature made with empty keys.
    try:
        w.set("k", b"v")
    except _morvenic.StorageAccessDenied:
        pass
    assert [q["key_id"] for q in proxy.requests()] == [None] * len(proxy.requests())
    assert proxy.requests()


def test_role_assumed_through_sts(moto, bucket, proxy, monkeypatch):
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", moto.url)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "AKIDBASE")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "base-secret")
    w = storage.Writer(f"s3://{bucket}/role", creds={
        "endpoint_url": proxy.url, "region_name": "us-east-1",
        "role_arn": "arn:aws:iam::123456789012:role/reader", "session_name": "tests"})
    w.set("k", b"v")
    put = [q for q in proxy.requests() if q["method"] == "PUT"][-1]
    assert put["key_id"] not in (None, "AKIDBASE")
    assert put["session_token"]


def test_web_identity_token_exchanged_at_sts(moto, bucket, proxy, monkeypatch, tmp_path):
    token = tmp_path / "token"
    token.write_text("header.payload.signature\n")
    monkeypatch.setenv("AWS_ENDPOINT_URL_STS", moto.url)
    monkeypatch.setenv("AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/web")
    monkeypatch.setenv("AWS_WEB_IDENTITY_TOKEN_FILE", str(token))
    w = storage.Writer(f"s3://{bucket}/web", creds={"endpoint_url": proxy.url, "region_name": "us-east-1"})
    w.set("k", b"v")
    put = [q for q in proxy.requests() if q["method"] == "PUT"][-1]
    assert put["key_id"] and put["session_token"]
