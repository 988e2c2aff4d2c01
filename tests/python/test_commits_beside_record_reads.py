"""A commit of table rows reads the dataset's records again before it
stores anything. When those records cannot be read, or hold an operation
this client does not know, the commit fails with the read's error, stores
nothing, and keeps its rows pending for the next commit, which stores them
once the records are whole again. A branch that another handle made before
the commit is listed by the writer after it."""

import os

import numpy as np
import pytest

import _morvenic


def meta_directory(path):
    return os.path.join(path, "_morvenic_log", "_meta")


def counter_file(path):
    return os.path.join(meta_directory(path), "next_base")


def first_commit_file(path):
    names = sorted(n for n in os.listdir(meta_directory(path)) if n.endswith(".jsonl"))
    return os.path.join(meta_directory(path), names[0])


def made_a_directory(target):
    """The file is swapped for a directory of its name: every read of it fails."""
    os.remove(target)
    os.mkdir(target)
    return lambda: os.rmdir(target)


def given_an_unknown_operation(target):
    """A line as a newer client's operation would look."""
    with open(target, "ab") as f:
        f.write(b'{"bogusOp":{}}\n')
    return lambda: os.remove(target)


@pytest.mark.parametrize(
    "unreadable, damage, message",
    [
        (counter_file, made_a_directory, "read failed: Is a directory"),
        (first_commit_file, made_a_directory, None),
        (first_commit_file, given_an_unknown_operation, "bogusOp"),
    ],
    ids=["the records' counter", "the first records commit", "an unknown operation in the records"],
)
def test_a_commit_whose_records_cannot_be_read_stores_nothing_and_the_next_one_stores_its_rows(
    tmp_path, unreadable, damage, message
):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"n": "int64"})
    ds.append({"n": np.array([7], dtype=np.int64)})
    ds.commit("one row")
    ds.append({"n": np.array([1, 2, 3], dtype=np.int64)})

    target = unreadable(path)
    with open(target, "rb") as f:
        kept = f.read()
    undo = damage(target)
    try:
        with pytest.raises(Exception) as failed:
            ds.commit("three rows")
        if message is not None:
            assert message in str(failed.value)
    finally:
        undo()
        with open(target, "wb") as f:
            f.write(kept)

    fresh = _morvenic.open_read_only(path)
    assert np.asarray(fresh["n"][:]).tolist() == [7]
    assert [c.message for c in fresh.history][-1] == "one row"
    assert len(ds) == 4

    ds.commit("three rows again")
    fresh = _morvenic.open_read_only(path)
    assert np.asarray(fresh["n"][:]).tolist() == [7, 1, 2, 3]
    assert [c.message for c in fresh.history][-2:] == ["one row", "three rows again"]


def test_a_branch_made_by_another_handle_is_listed_after_the_writers_commit(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"n": "int64"})
    ds.commit("empty")
    other = _morvenic.open(path)
    other.branch("dev")
    ds.append({"n": np.arange(5, dtype=np.int64)})
    ds.commit("five rows")
    assert ds.branches.names() == ["dev", "main"]
    assert np.asarray(_morvenic.open_read_only(path)["n"][:]).tolist() == list(range(5))


def test_a_commit_on_a_branch_another_handle_renamed_stores_its_rows_under_the_new_name(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"n": "int64"})
    ds.commit("empty")
    ds.branch("dev")
    opened = _morvenic.open(path)
    writer = opened.branches["dev"].open()
    other = _morvenic.open(path)
    other.branches["dev"].rename("feature")
    writer.append({"n": np.arange(4, dtype=np.int64)})
    writer.commit("four rows")
    reader = _morvenic.open_read_only(path)
    fresh = reader.branches["feature"].open()
    assert np.asarray(fresh["n"][:]).tolist() == [0, 1, 2, 3]
    assert [c.message for c in fresh.history][-1] == "four rows"
