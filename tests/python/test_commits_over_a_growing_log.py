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


def commit_rows(url, writer, commits, failures):
    """`commits` commits of writer's rows through a handle of its own; what
    fails goes into `failures`."""
    try:
        ds = _morvenic.open(url)
        for k in range(commits):
            ids, x = values_of(writer, k)
            ds.append({"id": ids, "x": x})
            ds.commit()
    except Exception as e:  # reported by the caller
        failures.append(repr(e))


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
    threads = [threading.Thread(target=commit_rows, args=(url, w, commits, failures)) for w in range(writers)]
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


CHILD = """
import sys
import numpy as np
import _morvenic
url, writer, commits, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ds = _morvenic.open(url)
for k in range(commits):
    first = (writer * 10_000 + k) * rows
    ids = np.arange(first, first + rows, dtype=np.int64)
    ds.append({"id": ids, "x": (ids % 97).astype(np.float32) / 97})
    ds.commit()
"""


def test_threads_and_another_process_committing_while_a_reader_refreshes_read_whole_commits(tmp_path):
    """Writer threads here and a writer in another process commit small runs
    that are folded on the way; a reader refreshing all along finds the other
    process's commits by refresh, reads only whole commits with the values
    written, never loses a commit it saw, and ends with every row."""
    import os
    import subprocess
    import sys

    url = str(tmp_path / "ds")
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    writers, commits, child_commits = 3, 40, 80
    env = dict(os.environ)
    child = subprocess.Popen([sys.executable, "-c", CHILD, url, str(writers), str(child_commits), str(ROWS)], env=env)
    failures = []
    stop = threading.Event()
    rounds = []
    last = []

    def read():
        try:
            ds = _morvenic.open(url)
            before = set()
            while not stop.is_set():
                ds.refresh()
                ids = ds["id"][:]
                x = ds["x"][:]
                np.testing.assert_array_equal(x, (ids % 97).astype(np.float32) / 97)
                assert len(np.unique(ids)) == len(ids)
                found = set((ids // ROWS).tolist())
                # Each commit is there with all of its rows or not at all.
                assert len(ids) == len(found) * ROWS
                assert before <= found
                before = found
                rounds.append(len(found))
            # The last refresh, after every writer ended, finds them all.
            ds.refresh()
            last.append(np.sort(ds["id"][:]))
        except Exception as e:  # reported below
            failures.append(repr(e))

    reader = threading.Thread(target=read)
    threads = [threading.Thread(target=commit_rows, args=(url, w, commits, failures)) for w in range(writers)]
    reader.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert child.wait(timeout=300) == 0
    stop.set()
    reader.join()
    assert failures == []
    assert rounds
    expected = [values_of(w, k)[0] for w in range(writers) for k in range(commits)]
    expected += [values_of(writers, k)[0] for k in range(child_commits)]
    want = np.sort(np.concatenate(expected))
    np.testing.assert_array_equal(last[0], want)
    held = _morvenic.open(url)
    np.testing.assert_array_equal(np.sort(held["id"][:]), want)
    order = np.argsort(held["id"][:])
    np.testing.assert_array_equal(held["x"][:][order], (want % 97).astype(np.float32) / 97)
    assert held._integrity_report() == "No integrity issues found."



def test_a_lost_commit_is_reported_until_the_next_commit_marks_it_and_the_rest_reads_whole(tmp_path):
    # A fresh load names the id that has no file; the next commit waits for
    # it, marks it as abandoned and the report is clean from then on, while
    # each refresh extends the handles' states by the new commits alone.
    import os
    import time

    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "x": "float32"})
    ds.commit("created")
    for k in range(3):
        ids, x = values_of(0, k)
        ds.append({"id": ids, "x": x})
        ds.commit(f"c{k}")
    del ds
    log = os.path.join(url, "_morvenic_log")
    branch = next(os.path.join(log, d) for d in os.listdir(log) if d != "_meta")
    names = sorted(n for n in os.listdir(branch) if n[:10].isdigit())
    # The commit of the rows k = 1 is lost; the others were stored a minute ago.
    lost = names[-2]
    lost_id = int(lost[:10])
    os.remove(os.path.join(branch, lost))
    stored = time.time() - 60
    for name in names:
        if name != lost:
            os.utime(os.path.join(branch, name), (stored, stored))
    handles = [_morvenic.open(url) for _ in range(2)]
    for h in handles:
        assert h._integrity_report() == (
            "Dataset Integrity Report\n========================\n\n"
            "Summary: 1 error(s), 0 warning(s)\n\n"
            "ERRORS:\n-------\n"
            f"  [missing_commit] Commit {lost_id} of branch main is missing\n"
            f"    Details: commit_id: {lost_id}\n\n")
    written = [values_of(0, 0)[0], values_of(0, 2)[0]]
    for k in range(20):
        ds = handles[k % 2]
        ids, x = values_of(1, k)
        ds.append({"id": ids, "x": x})
        ds.commit()
        written.append(ids)
        for h in handles:
            h.refresh()
            assert h._integrity_report() == "No integrity issues found.", k
    want = np.concatenate(written)
    for h in handles + [_morvenic.open(url)]:
        np.testing.assert_array_equal(np.sort(h["id"][:]), np.sort(want))
        np.testing.assert_array_equal(h["x"][:], (h["id"][:] % 97).astype(np.float32) / 97)
