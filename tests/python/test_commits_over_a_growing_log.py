"""Commits onto a dataset that already holds many of them, from several
handles at once while another handle refreshes and queries: every commit is
kept once, a reopen sees all of them, and the rows read equal the values
written."""

import threading

import numpy as np

import _morvenic

ROWS = 50


def values_of(writer, k):
    first = (writer * 10_000 + k) * ROWS
    ids = np.arange(first, first + ROWS, dtype=np.int64)
    return ids, (ids % 97).astype(np.float32) / 97


def test_a_reopen_sees_every_commit_of_a_long_history(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "x": "float32"})
    written = []
    for k in range(120):
        ids, x = values_of(0, k)
        ds.append({"id": ids, "x": x})
        ds.commit(f"c{k}")
        written.append(ids)
    want = np.concatenate(written)
    reopened = _morvenic.open(url)
    assert reopened.version == ds.version
    assert [v.message for v in reopened.history][-3:] == ["c117", "c118", "c119"]
    np.testing.assert_array_equal(reopened["id"][:], want)
    np.testing.assert_array_equal(reopened["x"][:], (want % 97).astype(np.float32) / 97)


def test_handles_committing_at_once_while_another_refreshes_keep_every_commit(tmp_path):
    url = str(tmp_path / "ds")
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    writers, commits = 4, 30
    failures = []
    stop = threading.Event()
    seen = []

    def write(w):
        try:
            ds = _morvenic.open(url)
            for k in range(commits):
                ids, x = values_of(w, k)
                ds.append({"id": ids, "x": x})
                ds.commit()
        except Exception as e:  # reported below
            failures.append(repr(e))

    def read():
        try:
            ds = _morvenic.open(url)
            while not stop.is_set():
                ds.refresh()
                found = ds.query("SELECT id WHERE x >= 0.5")["id"][:]
                # Every row found satisfies the filter on the values written.
                assert np.all((found % 97) / 97 >= 0.5 - 1e-6)
                seen.append(len(found))
        except Exception as e:  # reported below
            failures.append(repr(e))

    reader = threading.Thread(target=read)
    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    reader.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    reader.join()
    assert failures == []
    assert seen
    want = np.sort(np.concatenate([values_of(w, k)[0] for w in range(writers) for k in range(commits)]))
    reopened = _morvenic.open(url)
    np.testing.assert_array_equal(np.sort(reopened["id"][:]), want)
    assert reopened._integrity_report() == "No integrity issues found."
