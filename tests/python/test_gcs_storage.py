"""Datasets stored in Google Cloud Storage, against the tests' own loopback
stand-in of the storage JSON API (gcs_standin.py)."""
import json
import os
import pickle
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest

import _morvenic

from gcs_standin import Client

STANDIN = os.path.join(os.path.dirname(__file__), "gcs_standin.py")
TOKEN = "ya29.secret-token-value"


@pytest.fixture(scope="module")
def standin():
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    process = subprocess.Popen(["/usr/bin/python3", STANDIN], stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("PORT "):
        process.kill()
        pytest.fail("the storage stand-in could not be started")
    yield Client(int(line.split()[1]))
    process.kill()
    process.wait()


@pytest.fixture
def location(standin):
    return f"gs://bkt{uuid.uuid4().hex[:12]}/data/ds"


def child_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def test_dataset_written_then_read_by_a_new_process(standin, location):
    creds = standin.settings(gcs_oauth_token=TOKEN)
    ds = _morvenic.create(location, creds=creds, schema={"u": "int64", "label": str})
    ds.append({"u": np.arange(10000, dtype=np.int64), "label": [f"r{i}" for i in range(10000)]})
    ds.commit("ten thousand")
    assert len(ds) == 10000
    code = textwrap.dedent("""
        import json, sys, _morvenic
        ds = _morvenic.open(sys.argv[1], creds=json.loads(sys.argv[2]))
        u = ds["u"][:]
        print(json.dumps({"n": len(ds), "sum": int(u.sum()), "last": ds[9999]["label"]}))
    """)
    done = subprocess.run([sys.executable, "-c", code, location, json.dumps(creds)],
                          capture_output=True, text=True, timeout=120, env=child_env())
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"n": 10000, "sum": 49995000, "last": "r9999"}
    # Every spelling of the scheme opens the same dataset.
    for scheme in ("gcs://", "gcp://"):
        assert len(_morvenic.open(location.replace("gs://", scheme), creds=creds)) == 10000
    # The requests carried the token, and nothing but loopback was asked.
    log = standin.control("log")["log"]
    assert log and all(entry["auth"] == "Bearer " + TOKEN for entry in log if entry["path"].startswith("/storage"))


WRITER = textwrap.dedent("""
    import json, sys, _morvenic
    url, creds, writer = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
    ds = _morvenic.open(url, creds=creds)
    for i in range(10):
        ds.append({"u": [writer * 1000 + i]})
        ds.commit()
""")


def test_four_processes_commit_to_one_dataset_without_losing_any(standin, location):
    creds = standin.settings(anon="true")
    _morvenic.create(location, creds=creds, schema={"u": "int64"}).commit("created")
    processes = [subprocess.Popen([sys.executable, "-c", WRITER, location, json.dumps(creds), str(w)],
                                  env=child_env(), stderr=subprocess.PIPE) for w in range(4)]
    for p in processes:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err.decode()
    rows = sorted(int(v) for v in _morvenic.open(location, creds=creds)["u"][:])
    assert rows == sorted(w * 1000 + i for w in range(4) for i in range(10))


def test_a_commit_survives_a_slow_down_answer(standin, location):
    creds = standin.settings(anon="true")
    ds = _morvenic.create(location, creds=creds, schema={"u": "int64"})
    standin.control("fault", method="POST", path_contains="/upload/", status=503, count=2)
    ds.append({"u": [1, 2, 3]})
    ds.commit()
    assert list(_morvenic.open(location, creds=creds)["u"][:]) == [1, 2, 3]


def test_the_token_stays_out_of_text_forms(standin, location):
    creds = standin.settings(gcs_oauth_token=TOKEN)
    ds = _morvenic.create(location, creds=creds, schema={"u": "int64"})
    ds.append({"u": [1]})
    ds.commit()
    for text in (str(ds), repr(ds)):
        assert TOKEN not in text
    try:
        state = pickle.dumps(ds)
    except Exception as e:  # a dataset that cannot be pickled says so without the token
        assert TOKEN not in str(e)
    else:
        assert TOKEN.encode() not in state


@pytest.mark.parametrize("url", ["gs://user:secretpw@bkt/ds", "gcs://user:secretpw@bkt/ds"])
def test_a_url_carrying_credentials_is_refused_without_echoing_them(standin, url):
    creds = standin.settings(anon="true")
    for call in (lambda: _morvenic.create(url, creds=creds, schema={"u": "int64"}),
                 lambda: _morvenic.open(url, creds=creds)):
        with pytest.raises(Exception) as caught:
            call()
        assert "secretpw" not in str(caught.value)
        assert "user information" in str(caught.value)


def test_refusals_of_the_service_reach_python_as_storage_errors(standin, location):
    creds = standin.settings(anon="true", retry_limit_seconds="0")
    ds = _morvenic.create(location, creds=creds, schema={"u": "int64"})
    ds.append({"u": [1]})
    ds.commit()
    standin.control("fault", path_contains="/o/", status=403, count=50)
    with pytest.raises(Exception) as caught:
        _morvenic.open(location, creds=creds)
    standin.control("reset")
    assert "[GCS]" in str(caught.value) or "denied" in str(caught.value).lower()


def test_a_forked_child_reads_through_a_rebuilt_client(standin, location):
    creds = standin.settings(anon="true")
    ds = _morvenic.create(location, creds=creds, schema={"u": "int64"})
    ds.append({"u": [5, 6, 7]})
    ds.commit()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = _morvenic.open(location, creds=creds)
            code = 0 if list(child["u"][:]) == [5, 6, 7] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert list(_morvenic.open(location, creds=creds)["u"][:]) == [5, 6, 7]


@pytest.mark.parametrize("url", ["azure://user:secretpw@acct/c/ds", "s3://AKID:secretpw@bkt/ds"])
def test_other_cloud_urls_carrying_credentials_are_refused_without_echoing_them(url):
    for call in (lambda: _morvenic.create(url, schema={"u": "int64"}), lambda: _morvenic.open(url)):
        with pytest.raises(Exception) as caught:
            call()
        assert "secretpw" not in str(caught.value)
