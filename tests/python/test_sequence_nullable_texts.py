"""Sequences of texts, nullable or not, read back through every path (a
column's rows, a row, a slice, the query language, the postgres dialect's
scan and a point query by id) against the values appended: a missing item
reads as None (a NULL element in the postgres dialect), an empty text as the
empty text, pending, committed, over the edge of two datafiles and after a
reopen."""

import pytest

import _morvenic
from plain_values import plain

T = _morvenic.types

LONG = "long text " * 500
MULTI = "ü ß 漢字 🙂"

# Rows of a sequence of nullable texts: missing items alone, with texts,
# first and last; empty sequences and sequences of one item.
NULLABLE_ROWS = [
    ["a", None, "b"],
    [None],
    [],
    [MULTI],
    [None, None],
    [LONG, None, MULTI],
    ["x"],
    [None, "y"],
    [],
    ["z", None],
]

# Rows of a sequence of texts that cannot be missing: empty texts among
# others, alone, first and last.
TEXT_ROWS = [
    ["a", "", "b"],
    [""],
    [],
    [MULTI, ""],
    ["", ""],
    [LONG, "", MULTI],
    ["x"],
    ["", "y"],
    [],
    ["z", ""],
]

# Rows of a sequence of nullable texts with empty texts among missing
# items, as the rows not yet committed hold them.
PENDING_EMPTY_TEXT_ROWS = [["a", None, ""], [None], [], ["", None, MULTI], [""]]

STAGES = ["pending", "committed", "two commits", "committed and pending", "reopened"]


def append_rows(url, item_type, rows, stage):
    ds = _morvenic.create(url, schema={"id": "int64", "s": T.Sequence(item_type)})
    half = len(rows) // 2
    ids = list(range(len(rows)))
    if stage == "pending":
        ds.append({"id": ids, "s": rows})
        return ds
    if stage in ("two commits", "committed and pending"):
        # The second half lies in a datafile of its own, or is not committed.
        ds.append({"id": ids[:half], "s": rows[:half]})
        ds.commit("first half")
        ds.append({"id": ids[half:], "s": rows[half:]})
        if stage == "two commits":
            ds.commit("second half")
        return ds
    ds.append({"id": ids, "s": rows})
    ds.commit("rows")
    if stage == "reopened":
        ds = _morvenic.open(url)
    return ds


def check_reads(ds, rows, stage):
    n = len(rows)
    column = ds["s"]
    assert [plain(column[i]) for i in range(n)] == rows, stage
    assert [plain(ds[i]["s"]) for i in range(n)] == rows, stage
    assert [plain(r) for r in column[2:n - 1]] == rows[2:n - 1], stage
    assert [plain(r) for r in column[:]] == rows, stage
    result = ds.query("SELECT *")
    assert [plain(result["s"][i]) for i in range(len(result))] == rows, stage
    result = ds.query("SELECT * FROM morvenic", dialect="postgres")
    assert [plain(result["s"][i]) for i in range(len(result))] == rows, stage
    for k in (0, 1, n // 2, n - 1):
        result = ds.query(f"SELECT * FROM morvenic WHERE id = {k}", dialect="postgres")
        assert len(result) == 1, (stage, k)
        assert plain(result["s"][0]) == rows[k], (stage, k)


@pytest.mark.parametrize("stage", STAGES)
def test_missing_items_of_nullable_texts_read_as_none(tmp_path, stage):
    ds = append_rows(str(tmp_path / "ds"), T.Nullable(T.Text()), NULLABLE_ROWS, stage)
    check_reads(ds, NULLABLE_ROWS, stage)


@pytest.mark.parametrize("stage", STAGES)
def test_empty_text_items_read_as_empty_texts(tmp_path, stage):
    ds = append_rows(str(tmp_path / "ds"), T.Text(), TEXT_ROWS, stage)
    check_reads(ds, TEXT_ROWS, stage)


def test_pending_empty_and_missing_items_of_nullable_texts_keep_apart(tmp_path):
    ds = append_rows(str(tmp_path / "ds"), T.Nullable(T.Text()), PENDING_EMPTY_TEXT_ROWS, "pending")
    check_reads(ds, PENDING_EMPTY_TEXT_ROWS, "pending")
