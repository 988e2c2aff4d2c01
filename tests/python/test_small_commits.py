import os
import subprocess
import sys
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import storage


def location(kind, tmp_path):
    if kind == "mem":
        return f"mem://small-commits-{uuid.uuid4().hex}"
    return str(tmp_path / "ds")


def log_file_names(loc):
    paths = [m.path for m in storage.Reader(loc).list()]
    names = [p.rsplit("/", 1)[-1] for p in paths if "_morvenic_log/" in p]
    return [n for n in names if n.endswith((".jsonl", ".jsonl.lz4"))]


@pytest.mark.parametrize("kind", ["local", "mem"])
def test_a_hundred_one_row_commits_reopen_equal_and_leave_no_compaction_in_flight(tmp_path, kind):
    loc = location(kind, tmp_path)
    ds = _morvenic.create(loc, schema={"n": "int64"})
    for i in range(100):
        ds.append({"n": [i]})
        ds.commit(f"row {i}")
    before = np.asarray(ds["n"][:]).tolist()
    assert before == list(range(100))

    reopened = _morvenic.open(loc)
    assert len(reopened) == 100
    assert np.asarray(reopened["n"][:]).tolist() == before
    assert reopened.version == ds.version

    names = log_file_names(loc)
    assert len(names) >= 100
    # A fold that ran (or declined) removed its marker: no range-kind file
    # with an empty first id is left behind.
    assert [n for n in names if n[10] in "opqst" and n[11:19] == "00000000"] == []


CHILD = """
import sys
import _morvenic

ds = _morvenic.open(sys.argv[1])
writer = int(sys.argv[2])
for i in range(25):
    ds.append({"n": [writer * 1000 + i]})
    ds.commit()
"""


def test_processes_committing_at_once_lose_no_row(tmp_path):
    loc = str(tmp_path / "ds")
    _morvenic.create(loc, schema={"n": "int64"})
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children = [subprocess.Popen([sys.executable, "-c", CHILD, loc, str(w)], env=env) for w in range(4)]
    assert [c.wait(timeout=300) for c in children] == [0, 0, 0, 0]
    rows = sorted(np.asarray(_morvenic.open(loc)["n"][:]).tolist())
    assert rows == sorted(w * 1000 + i for w in range(4) for i in range(25))
    assert [n for n in log_file_names(loc) if n[10] in "opqst" and n[11:19] == "00000000"] == []
