"""Datasets stored in Azure Blob Storage, against a private emulator."""
import os
import pickle
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest

import _morvenic

from azurite import ACCOUNT, BINARY, KEY, Azurite


@pytest.fixture(scope="module")
def azurite():
    if not os.path.exists(BINARY):
        pytest.fail("the blob emulator (third_party/azurite) is not installed")
    server = Azurite()
    yield server
    server.stop()


@pytest.fixture
def location(azurite):
    container = "ds" + uuid.uuid4().hex[:12]
    azurite.create_container(container)
    return f"azure://{ACCOUNT}/{container}/data/ds"


def child_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}


def test_dataset_written_then_read_by_a_new_process(azurite, location):
    ds = _morvenic.create(location, creds=azurite.settings(), schema={"u": "int64", "label": str})
    ds.append({"u": np.arange(10000, dtype=np.int64), "label": [f"r{i}" for i in range(10000)]})
    ds.commit("ten thousand")
    assert len(ds) == 10000
    code = textwrap.dedent("""
        import json, sys, _morvenic
        ds = _morvenic.open(sys.argv[1], creds=json.loads(sys.argv[2]))
        u = ds["u"][:]
        print(json.dumps({"n": len(ds), "sum": int(u.sum()), "last": ds[9999]["label"]}))
    """)
    import json
    done = subprocess.run([sys.executable, "-c", code, location, json.dumps(azurite.settings())],
                          capture_output=True, text=True, timeout=120, env=child_env())
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"n": 10000, "sum": 49995000, "last": "r9999"}
    # The az:// spelling opens the same dataset.
    assert len(_morvenic.open(location.replace("azure://", "az://"), creds=azurite.settings())) == 10000


WRITER = textwrap.dedent("""
    import json, sys, _morvenic
    url, creds, writer = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3])
    ds = _morvenic.open(url, creds=creds)
    for i in range(10):
        ds.append({"u": [writer * 1000 + i]})
        ds.commit()
""")


def test_four_processes_commit_to_one_dataset_without_losing_any(azurite, location):
    import json
    _morvenic.create(location, creds=azurite.settings(), schema={"u": "int64"}).commit("created")
    processes = [subprocess.Popen([sys.executable, "-c", WRITER, location, json.dumps(azurite.settings()), str(w)],
                                  env=child_env(), stderr=subprocess.PIPE) for w in range(4)]
    for p in processes:
        _, err = p.communicate(timeout=240)
        assert p.returncode == 0, err.decode()
    rows = sorted(int(v) for v in _morvenic.open(location, creds=azurite.settings())["u"][:])
    assert rows == sorted(w * 1000 + i for w in range(4) for i in range(10))


def test_the_account_key_stays_out_of_text_forms(azurite, location):
    ds = _morvenic.create(location, creds=azurite.settings(), schema={"u": "int64"})
    ds.append({"u": [1]})
    ds.commit()
    for text in (str(ds), repr(ds)):
        assert KEY not in text
    try:
        state = pickle.dumps(ds)
    except Exception as e:  # a dataset that cannot be pickled says so without the key
        assert KEY not in str(e)
    else:
        assert KEY.encode() not in state


def test_a_forked_child_reads_through_a_rebuilt_client(azurite, location):
    ds = _morvenic.create(location, creds=azurite.settings(), schema={"u": "int64"})
    ds.append({"u": [5, 6, 7]})
    ds.commit()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = _morvenic.open(location, creds=azurite.settings())
            code = 0 if list(child["u"][:]) == [5, 6, 7] else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert list(_morvenic.open(location, creds=azurite.settings())["u"][:]) == [5, 6, 7]
