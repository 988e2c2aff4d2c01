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
