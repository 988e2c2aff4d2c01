import os
import time

import pytest

import _morvenic

BIG = 200_000


def stored_files(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def datafiles(files):
    return {f for f in files if not f.startswith("_")}


def wait_until(condition, seconds=20):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "ds")


def prefix(path):
    return path.split("/")[0]


def test_dropping_a_column_removes_exactly_its_datafiles_written_since_the_last_commit(root):
    url = f"file://{root}"
    ds = _morvenic.create(url, schema={"a": "int64", "b": "text"})
    ds.append({"a": list(range(10)), "b": [f"v{i}" for i in range(10)]})
    ds.commit("first")
    first_version = ds.version
    b_files = prefix(ds._datafiles_report["b"].insert_datafiles[0].filename)
    committed = datafiles(stored_files(root))
    assert any(prefix(f) == b_files for f in committed)

    def new_b_files():
        return {f for f in datafiles(stored_files(root)) - committed if prefix(f) == b_files}

    ds.append({"a": list(range(BIG)), "b": ["y" * 100] * BIG})
    # The big append writes datafiles of "b" before any commit.
    assert wait_until(lambda: len(new_b_files()) > 0)
    written = new_b_files()

    ds.remove_column("b")
    assert wait_until(lambda: not new_b_files())
    # Every committed file stays: the first version still reads them.
    assert committed <= datafiles(stored_files(root))
    ds.commit("dropped b")
    # The large commit first folds the small commits before it, which may
    # pack the committed "b" blocks into a new file; none of the removed
    # uncommitted files comes back.
    assert not written & stored_files(root)
    assert len(ds) == 10 + BIG
    assert [int(r["a"]) for r in ds[10:13]] == [0, 1, 2]
    # The large commit folded "first" into a range file; its version still
    # opens by id.
    old = _morvenic.open_read_only(url).history[first_version].open()
    assert [str(r["b"]) for r in old] == [f"v{i}" for i in range(10)]
    # Nothing the new head reads is gone.
    assert {path for path, _ in ds._datafiles} <= stored_files(root)


def test_dropping_a_column_with_nothing_written_since_the_commit_removes_nothing(root):
    url = f"file://{root}"
    ds = _morvenic.create(url, schema={"a": "int64", "b": "text"})
    ds.append({"a": [1, 2], "b": ["x", "y"]})
    ds.commit("first")
    first_version = ds.version
    before = stored_files(root)
    ds.remove_column("b")
    time.sleep(0.2)
    assert datafiles(stored_files(root)) == datafiles(before)
    ds.commit("dropped")
    assert datafiles(before) <= datafiles(stored_files(root))
    assert [str(r["b"]) for r in _morvenic.open_read_only(url).history[first_version].open()] == ["x", "y"]


def test_dropping_a_column_removes_its_uncommitted_update_datafiles(root):
    url = f"file://{root}"
    ds = _morvenic.create(url, schema={"a": "int64", "b": "text"})
    ds.append({"a": list(range(BIG)), "b": ["x" * 100] * BIG})
    ds.commit("first")
    first_version = ds.version
    committed = datafiles(stored_files(root))
    ds["b"][0:BIG] = ["z" * 100] * BIG
    # The update is written back into update datafiles before any commit.
    assert wait_until(lambda: len(datafiles(stored_files(root)) - committed) > 0)
    ds.remove_column("b")
    assert wait_until(lambda: datafiles(stored_files(root)) == committed)
    ds.commit("dropped b")
    old = _morvenic.open_read_only(url).history[first_version].open()
    assert {str(old[i]["b"]) for i in (0, BIG // 2, BIG - 1)} == {"x" * 100}
