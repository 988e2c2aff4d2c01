"""Sequences of texts, nullable or not, read back through every path (a
column's rows, a row, a slice, the query language, the postgres dialect's
scan and a point query by id) against the values appended: a missing item
reads as None (a NULL element in the postgres dialect), an empty text as the
empty text, pending, committed, over the edge of two datafiles, after a
reopen, staged in the write-ahead log and folded from it. A datafile of a
sequence of nullable texts stores an empty text item as it stores a missing
one, so the empty texts of such rows are appended only where the rows stay
pending. Struct fields of sequences of nullable items read their rows of one
item back as written."""

import os
import struct

import pytest

import _morvenic
from plain_values import plain

T = _morvenic.types

LONG = "long text " * 500
MULTI = "ü ß 漢字 🙂"

# Rows of a sequence of nullable texts: missing items and empty texts,
# alone, together, first and last, among other texts; empty sequences and
# sequences of one item.
NULLABLE_ROWS = [
    ["a", None, ""],
    [None],
    [],
    [""],
    [MULTI, "", None],
    [None, None],
    [LONG, None, MULTI],
    ["x"],
    ["", "y", None, ""],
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

def stored_rows(rows, stage):
    """The rows of nullable texts a stage appends: without their empty text
    items where the rows reach datafiles, which store those as missing."""
    if stage == "pending":
        return rows
    return [[item for item in row if item != ""] for row in rows]


STAGES = [
    "pending", "committed", "two commits", "committed and pending", "reopened", "staged in the log", "folded from the log"
]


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
    if stage in ("staged in the log", "folded from the log"):
        # The second half reaches the log one row an entry, then the
        # datafiles when the log is folded.
        ds.append({"id": ids[:half], "s": rows[:half]})
        ds.commit("first half")
        ds.wal_read_enabled = True
        for k in range(half, len(rows)):
            ds.publish_wal_insert({"id": [k], "s": [rows[k]]})
        if stage == "folded from the log":
            ds.fold_now()
            ds = _morvenic.open(url)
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
    rows = stored_rows(NULLABLE_ROWS, stage)
    ds = append_rows(str(tmp_path / "ds"), T.Nullable(T.Text()), rows, stage)
    check_reads(ds, rows, stage)


@pytest.mark.parametrize("stage", ["pending", "committed", "two commits", "reopened"])
def test_shapes_of_sequences_of_nullable_texts_count_their_items(tmp_path, stage):
    rows = stored_rows(NULLABLE_ROWS, stage)
    ds = append_rows(str(tmp_path / "ds"), T.Nullable(T.Text()), rows, stage)
    result = ds.query("SELECT SHAPE(s) AS shape")
    assert [plain(result["shape"][i]) for i in range(len(result))] == [[len(row)] for row in rows], stage


@pytest.mark.parametrize("stage", STAGES)
def test_empty_text_items_read_as_empty_texts(tmp_path, stage):
    ds = append_rows(str(tmp_path / "ds"), T.Text(), TEXT_ROWS, stage)
    check_reads(ds, TEXT_ROWS, stage)



def u32(*values):
    return b"".join(struct.pack("<I", v) for v in values)


# A sequence chunk holding rows ["a", None, ""], [None] and [] of a
# sequence of nullable texts: every item a sample of no dimensions, the
# missing items and the empty text alike without bytes.
# After the version text: the sequence runs (items per row, first item,
# last row), the shape runs (of no extents, last item), the byte-length
# runs (length, start, last item) and the payload.
LAYOUT_CHUNK = (bytes([5]) + b"4.7.4" + u32(3) + u32(3, 0, 0) + u32(1, 3, 1) + u32(0, 4, 2) + u32(1, 1) + u32(3) +
               u32(2) + u32(1, 0, 0) + u32(0, 1, 3) + b"a")


def test_a_datafile_written_from_the_layout_reads_its_items(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "s": T.Sequence(T.Nullable(T.Text()))})
    ds.append({"id": [0, 1, 2], "s": [["a", None, "b"], [None], []]})
    ds.commit("rows")
    datafiles = [
        os.path.join(d, f) for d, _, names in os.walk(url) if "_morvenic_log" not in d for f in names
        if open(os.path.join(d, f), "rb").read().endswith(b"b")
    ]
    assert len(datafiles) == 1
    with open(datafiles[0], "wb") as out:
        out.write(LAYOUT_CHUNK)
    # Such a file does not tell the empty text from a missing item: both
    # read as missing.
    rows = [["a", None, None], [None], []]
    check_reads(_morvenic.open(url), rows, "datafile from its layout")


# A struct field of a sequence of nullable items: rows of one item (stored
# as the count of a plain struct row would be), of none, of several.
STRUCT_FIELD_ROWS = {
    "texts": (T.Nullable(T.Text()), [["a", None, ""], ["b"], [], [""], [MULTI, None], ["c", "d"]]),
    "numbers": (T.Nullable("int64"), [[1, None, 0], [2], [], [0], [-3, None], [4, 5]]),
}


@pytest.mark.parametrize("stage", ["pending", "committed", "reopened"])
@pytest.mark.parametrize("items", list(STRUCT_FIELD_ROWS))
def test_struct_field_sequences_of_nullable_items_read_as_written(tmp_path, items, stage):
    item_type, sequences = STRUCT_FIELD_ROWS[items]
    if items == "texts":
        sequences = stored_rows(sequences, stage)
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "st": T.Struct({"s": T.Sequence(item_type), "k": "int64"})})
    rows = [{"s": s, "k": k} for k, s in enumerate(sequences)]
    ds.append({"id": list(range(len(rows))), "st": rows})
    if stage != "pending":
        ds.commit("rows")
    if stage == "reopened":
        ds = _morvenic.open(url)
    n = len(rows)
    assert [plain(ds["st"][i]) for i in range(n)] == rows, stage
    assert [plain(ds[i]["st"]) for i in range(n)] == rows, stage
    result = ds.query("SELECT *")
    assert [plain(result["st"][i]) for i in range(len(result))] == rows, stage
    result = ds.query("SELECT * FROM morvenic", dialect="postgres")
    assert [plain(result["st"][i]) for i in range(len(result))] == rows, stage
    for k in (1, 3):
        result = ds.query(f"SELECT * FROM morvenic WHERE id = {k}", dialect="postgres")
        assert [plain(result["st"][i]) for i in range(len(result))] == [rows[k]], (stage, k)


# Entries of several rows published to the write-ahead log, rows of missing
# items only first, among rows of values, and alone.
LOG_ENTRIES = {
    "texts": (T.Nullable(T.Text()), [[[None], ["a", "b"]], [["a", "b"], [None]], [[MULTI], [None, None], ["c"], []],
                                     [[None, None], ["d"]], [[None], [None]]]),
    "numbers": (T.Nullable("int64"), [[[None], [2, None]], [[2, None], [None]], [[0], [None, None], []], [[None]]]),
}


@pytest.mark.parametrize("items", list(LOG_ENTRIES))
def test_log_entries_with_rows_of_missing_items_read_as_written(tmp_path, items):
    item_type, entries = LOG_ENTRIES[items]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"s": T.Sequence(item_type)})
    ds.wal_read_enabled = True
    for entry in entries:
        ds.publish_wal_insert({"s": entry})
    rows = [row for entry in entries for row in entry]
    assert [plain(ds["s"][i]) for i in range(len(ds))] == rows
    ds.fold_now()
    ds = _morvenic.open(url)
    assert [plain(ds["s"][i]) for i in range(len(ds))] == rows
