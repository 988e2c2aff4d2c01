"""Commits of columns large enough that their statistics are counted by
several workers: a commit whose datafiles cannot be stored fails, leaves the
dataset at its last version, and the next commit stores the rows of both
appends with the statistics of the plain model of
test_stored_column_statistics."""
import os
import shutil

import numpy as np
import pytest

import _morvenic

from test_stored_column_statistics import model, stored_records

ROWS = 200_000


def column_folder(url, before):
    """The folder the dataset made for its column's datafiles."""
    (folder,) = set(os.listdir(url)) - before
    return os.path.join(url, folder)


def test_a_commit_failing_on_its_datafiles_leaves_the_last_version_and_the_next_commit_stores_both(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"x": "float32"})
    before = set(os.listdir(url))
    rng = np.random.default_rng(5)
    first = rng.permutation(ROWS).astype(np.float32) / np.float32(ROWS)
    ds.append({"x": first})
    ds.commit("first")
    version = ds.version
    folder = column_folder(url, before)
    more = (rng.integers(0, 1000, ROWS) / 7).astype(np.float32)
    ds.append({"x": more})
    # A file where the column's folder was: no datafile can be made in it.
    shutil.move(folder, folder + ".aside")
    with open(folder, "w") as blocker:
        blocker.write("not a folder")
    try:
        with pytest.raises(Exception) as failed:
            ds.commit("refused")
        assert str(failed.value)
    finally:
        os.remove(folder)
        shutil.move(folder + ".aside", folder)
    reopened = _morvenic.open(url)
    assert reopened.version == version
    assert [entry.message for entry in reopened.history][-1] == "first"
    np.testing.assert_array_equal(np.asarray(reopened["x"][:]), first)
    ds.commit("second")
    reopened = _morvenic.open(url)
    assert [entry.message for entry in reopened.history][-2:] == ["first", "second"]
    np.testing.assert_array_equal(np.asarray(reopened["x"][:]), np.concatenate([first, more]))
    records = stored_records(url)
    assert records[0] == model("float32", first.tolist())
    assert records[-1] == model("float32", more.tolist())


# Rows of 512 bytes: one row past 8 MiB, past 32 MiB, and an odd count past
# 48 MiB, so that the append's copy is cut into pieces of unequal ends.
@pytest.mark.parametrize("rows", [16385, 65537, 100003])
def test_a_large_array_changed_after_its_append_stores_what_was_appended(tmp_path, rows):
    url = str(tmp_path / "ds")
    vector = _morvenic.types.Array("float32", shape=[128])
    ds = _morvenic.create(url, schema={"v": vector, "n": "int64"})
    rng = np.random.default_rng(rows)
    v = rng.random((rows, 128), dtype=np.float32)
    n = rng.integers(-2**62, 2**62, rows + rows // 2).astype(np.int64)
    appended_v, appended_n = v.copy(), n.copy()
    ds.append({"v": v, "n": n[:rows]})
    ds.append({"v": v[:rows // 2], "n": n[rows:rows + rows // 2]})
    v[:] = -1
    n[:] = 0
    np.testing.assert_array_equal(np.asarray(ds["v"][:rows]), appended_v)
    ds.commit("whole")
    v[:] = -2
    reopened = _morvenic.open(url)
    np.testing.assert_array_equal(np.asarray(reopened["v"][:]), np.concatenate([appended_v, appended_v[:rows // 2]]))
    np.testing.assert_array_equal(np.asarray(reopened["n"][:]), appended_n[:rows + rows // 2])
