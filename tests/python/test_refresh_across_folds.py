"""Handles that follow a writer across the log's folds of its small commits
into range files read what was written.

The writer commits a few rows at a time, often enough for the log to fold
its small commits several times; between the folds come updates, deletes, a
data compaction and a revert. After every commit a read-only handle and a
second writable handle refresh, and every column they show, read whole and
by lists of rows, equals the numpy arrays the rows were written from; after
each fold a fresh open reads the same.
"""
import os

import numpy as np
import pytest

import _morvenic
from committed_rows import CommittedRows, v_rows


def range_files(path):
    count = 0
    for folder, _, names in os.walk(os.path.join(path, "_morvenic_log")):
        for name in names:
            if len(name) >= 19 and name[10] in "opqst" and name[11:19] != "00000000":
                count += 1
    return count


def check(handle, model, when):
    rows = len(model.ids)
    assert len(handle) == rows, when
    np.testing.assert_array_equal(np.asarray(handle["id"][:]), model.ids, err_msg=str(when))
    np.testing.assert_array_equal(np.asarray(handle["x"][:]), model.x, err_msg=str(when))
    np.testing.assert_array_equal(np.asarray(handle["v"][:]), v_rows(model.ids), err_msg=str(when))
    listed = np.random.default_rng(rows).integers(0, rows, 50).tolist() + [rows - 1, 0]
    np.testing.assert_array_equal(np.asarray(handle["id"][listed]), model.ids[listed], err_msg=str(when))
    np.testing.assert_array_equal(np.asarray(handle["x"][listed]), model.x[listed], err_msg=str(when))
    np.testing.assert_array_equal(np.asarray(handle["v"][listed]), v_rows(model.ids[listed]), err_msg=str(when))


# Edits made at the start of the commit of that number: updates and
# deletes are committed with its rows, a data compaction and a revert commit
# on their own before them, and "keep" names the version before them.
CASES = {
    "rows only": {},
    "an update and a delete after a fold": {75: [("update", 3, -1.5)], 80: [("delete", 9)]},
    "updates and deletes among the folded commits": {10: [("update", 4, -2.5)], 20: [("delete", 1)],
                                                      90: [("update", 100, -3.5), ("delete", 50)]},
    "a data compaction between folds": {90: [("compact",)]},
    "a revert after a fold": {70: [("keep", "after fold")], 80: [("revert", "after fold")]},
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_refreshed_handles_read_the_rows_written_across_folds(tmp_path, name):
    path = str(tmp_path / "ds")
    model = CommittedRows(path)
    model.append(5)
    model.commit()
    reader = _morvenic.open_read_only(path)
    other = _morvenic.open(path)
    folds = range_files(path)
    for k in range(150):
        for step in CASES[name].get(k, []):
            model.step(*step)
        model.append(1 + k % 4)
        model.commit()
        for handle in (reader, other):
            handle.refresh()
            check(handle, model, (k, "refreshed"))
        check(model.writer, model, (k, "writer"))
        now = range_files(path)
        if now != folds:
            check(_morvenic.open_read_only(path), model, (k, "fresh"))
            folds = now
    assert range_files(path) >= 2
    check(_morvenic.open(path), model, "reopened")
