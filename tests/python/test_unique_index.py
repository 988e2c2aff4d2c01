"""A unique index refuses, at commit, a value that another row holds: rows
its blocks cover and rows committed after them alike, and again after the
dataset is opened anew."""
import pytest

import _morvenic
from _morvenic import types as t

TEXT = "Uniqueness constraint violated for column 'id': duplicate value '{}'"


@pytest.mark.parametrize("mode", [_morvenic.IndexingMode.Always, _morvenic.IndexingMode.Off],
                         ids=["in blocks", "unindexed"])
def test_a_unique_index_refuses_a_duplicate_at_commit_and_after_reopen(tmp_path, mode):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64"})
    ds["id"].create_index(t.UniqueIndex())
    ds.indexing_mode = mode
    ds.append({"id": [1, 2, 42]})
    ds.commit("rows")
    ds.append({"id": [7, 42]})
    with pytest.raises(RuntimeError) as refused:
        ds.commit("duplicate")
    assert str(refused.value) == TEXT.format(42)
    ds.rollback()

    reopened = _morvenic.open(url)
    reopened.append({"id": [2]})
    with pytest.raises(RuntimeError) as again:
        reopened.commit("duplicate after reopen")
    assert str(again.value) == TEXT.format(2)
    reopened.rollback()
    # A deleted row's value is free again.
    reopened.delete(1)
    reopened.commit("delete 2")
    reopened.append({"id": [2, 43]})
    reopened.commit("reuse 2")
    assert list(_morvenic.open(url)["id"][:]) == [1, 42, 2, 43]


def delete_then_append(ds):
    ds.delete(2)
    ds.append({"id": [42]})


def append_live_value_and_delete_another(ds):
    ds.delete(0)
    ds.append({"id": [42]})


def update_to_deleted_value(ds):
    ds["id"][0] = 42
    ds.delete(2)


def update_to_live_value_and_delete_another(ds):
    ds["id"][0] = 7
    ds.delete(2)


# (change made to the committed rows [1, 2, 42, 7], the column it commits,
# or the value refused)
CHANGES = [
    (delete_then_append, [1, 2, 7, 42], None),
    (append_live_value_and_delete_another, None, 42),
    (update_to_deleted_value, [42, 2, 7], None),
    (update_to_live_value_and_delete_another, None, 7),
]


@pytest.mark.parametrize("change, committed, refused", CHANGES, ids=[c[0].__name__ for c in CHANGES])
@pytest.mark.parametrize("mode", [_morvenic.IndexingMode.Always, _morvenic.IndexingMode.Off],
                         ids=["in blocks", "unindexed"])
def test_a_row_deleted_in_the_same_commit_frees_its_value(tmp_path, mode, change, committed, refused):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64"})
    ds["id"].create_index(t.UniqueIndex())
    ds.indexing_mode = mode
    ds.append({"id": [1, 2, 42, 7]})
    ds.commit("rows")
    change(ds)
    if refused is None:
        ds.commit("change")
    else:
        with pytest.raises(RuntimeError) as error:
            ds.commit("change")
        assert str(error.value) == TEXT.format(refused)
        ds.rollback()
    assert list(_morvenic.open(url)["id"][:]) == (committed or [1, 2, 42, 7])


@pytest.mark.parametrize("read_first", [False, True], ids=["rows never read", "rows read before"])
def test_values_of_many_one_row_commits_are_checked_at_every_commit(tmp_path, read_first):
    # Each one-row commit writes its own datafile after the blocks; the
    # check reads them all, through readers the dataset may hold already.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64"})
    ds["id"].create_index(t.UniqueIndex())
    ds.indexing_mode = _morvenic.IndexingMode.Off
    for value in range(30):
        ds.append({"id": [value * 10]})
        ds.commit(f"row {value}")
    if read_first:
        assert list(ds["id"][:]) == [v * 10 for v in range(30)]
    for duplicate in (0, 150, 290):
        ds.append({"id": [duplicate + 1, duplicate]})
        with pytest.raises(RuntimeError) as refused:
            ds.commit("duplicate")
        assert str(refused.value) == TEXT.format(duplicate)
        ds.rollback()
    ds.delete(15)
    ds.commit("delete 150")
    ds.append({"id": [150]})
    ds.commit("150 again")
    expected = [v * 10 for v in range(30) if v != 15] + [150]
    assert list(ds["id"][:]) == expected

    # A writer that read the rows before another writer committed a value
    # still sees that value, which lies in a datafile it never read.
    other = _morvenic.open(url)
    assert list(other["id"][:]) == expected
    ds.append({"id": [999]})
    ds.commit("999")
    other.append({"id": [999]})
    with pytest.raises(RuntimeError) as refused:
        other.commit("999 too")
    assert str(refused.value) == TEXT.format(999)
    other.rollback()


@pytest.mark.parametrize("mode", [_morvenic.IndexingMode.Always, _morvenic.IndexingMode.Off],
                         ids=["in blocks", "unindexed"])
@pytest.mark.parametrize("stored, pending, shown", [(-0.0, 0.0, "-0"), (0.0, -0.0, "0")])
def test_the_refusal_names_the_stored_value(tmp_path, mode, stored, pending, shown):
    # The zeros are one value; the message shows the one the dataset holds.
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"x": "float64"})
    ds["x"].create_index(t.UniqueIndex())
    ds.indexing_mode = mode
    ds.append({"x": [1.5, stored]})
    ds.commit("rows")
    ds.append({"x": [pending]})
    with pytest.raises(RuntimeError) as refused:
        ds.commit("duplicate")
    assert str(refused.value) == f"Uniqueness constraint violated for column 'x': duplicate value '{shown}'"
