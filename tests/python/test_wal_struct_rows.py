"""Rows of struct columns (with link, nullable and nested fields) and of
sequences of structs, staged in the write-ahead log in one entry each, read
back as written: staged and read by the handle that staged them and by
another handle, folded into datafiles, and after the dataset is opened anew.
One entry may mix empty rows of a sequence with rows that have items, in any
position, and numbers of different Python types."""

import os
import threading

import pytest

import _morvenic
from plain_values import plain

t = _morvenic.types


def image_link():
    return t.Link(t.Image(sample_compression="png"))


def link_and_nullable():
    # A link field inside a struct holds no value of its own (None): the
    # struct's fields are converted without the storage a link writes to.
    return t.Struct({"f": image_link(), "n": t.Nullable("int32"), "k": "int64"})


def sequence_of_structs():
    return t.Sequence(t.Struct({"a": t.Nullable("int32"), "b": t.Text()}))


ITEMS = [[{"a": 1, "b": "x"}], [{"a": None, "b": "y"}, {"a": 3, "b": ""}], [{"a": -4, "b": "z" * 40}]]

# (column type, rows of one entry as written)
COLUMNS = {
    "struct with a link and a nullable field": (
        link_and_nullable,
        [{"f": None, "n": 7, "k": 1}, {"f": None, "n": None, "k": -2}, {"f": None, "n": 0, "k": 3},
         {"f": None, "n": None, "k": 2**40}]),
    "struct with a nested struct of nullable fields": (
        lambda: t.Struct({"inner": t.Struct({"a": t.Nullable("int32"), "b": t.Nullable(t.Text())}), "c": "int64"}),
        [{"inner": {"a": 1, "b": None}, "c": 10}, {"inner": {"a": None, "b": "y"}, "c": 11},
         {"inner": {"a": None, "b": None}, "c": -12}]),
    "nullable struct with a nullable field": (
        lambda: t.Nullable(t.Struct({"a": t.Nullable("int32"), "b": t.Text()})),
        [{"a": 1, "b": "x"}, None, {"a": None, "b": "y"}, None]),
    "sequence of structs with a link and a nullable field": (
        lambda: t.Sequence(t.Struct({"f": image_link(), "n": t.Nullable("int32")})),
        [[], [{"f": None, "n": 1}, {"f": None, "n": None}], [], [{"f": None, "n": -3}]]),
    "sequence of structs, empty row first": (sequence_of_structs, [[]] + ITEMS),
    "sequence of structs, empty rows in the middle": (sequence_of_structs, ITEMS[:1] + [[], []] + ITEMS[1:]),
    "sequence of structs, empty row last": (sequence_of_structs, ITEMS + [[]]),
    "sequence of structs, every row empty": (sequence_of_structs, [[], [], []]),
    # A log entry keeps dictionaries as JSON text: the lists inside them must
    # come back as the lists that were published.
    "struct with a sequence of numbers": (
        lambda: t.Struct({"v": t.Sequence("float64"), "k": "int64"}),
        [{"v": [1.5, 2.0], "k": 0}, {"v": [], "k": 1}, {"v": [3, -0.5], "k": 2}]),
    "struct with a nested struct holding a sequence of structs": (
        lambda: t.Struct({"inner": t.Struct({"s": sequence_of_structs(), "n": "int32"})}),
        [{"inner": {"s": ITEMS[1], "n": 1}}, {"inner": {"s": [], "n": 2}}, {"inner": {"s": ITEMS[0], "n": 3}}]),
    "sequence of structs with a list field": (
        lambda: t.Sequence(t.Struct({"v": t.Sequence("int32"), "w": t.Text()})),
        [[{"v": [1, 2], "w": "a"}], [], [{"v": [], "w": ""}, {"v": [3], "w": "b"}]]),
    "sequence of texts, empty row first": (lambda: t.Sequence(t.Text()), [[], ["a", "bc"], [], ["d"]]),
    "numbers, an integer first": (lambda: t.Nullable("float64"), [1, 2.5, None, -3, 0.125]),
    "sequence of numbers, empty and integer rows first": (
        lambda: t.Sequence("float64"), [[], [1, 2], [1.5, -2.25], [], [3]]),
    "sequence of numbers, an integer first within rows": (
        lambda: t.Sequence("float64"), [[1, 2.5], [], [-3, 0.5, 2]]),
}

STAGES = ["staged, same handle", "staged, another handle", "folded", "folded and reopened"]


def check_reads(ds, rows, stage):
    column = ds["c"]
    assert len(column) == len(rows), stage
    for i, row in enumerate(rows):
        assert plain(column[i]) == row, (stage, i)
        assert plain(ds[i]["c"]) == row, (stage, i)
    assert plain(column[:]) == rows, stage
    assert plain(column[1:3]) == rows[1:3], stage
    picked = [len(rows) - 1, 0, 1]
    assert plain(column[picked]) == [rows[k] for k in picked], stage


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_rows_of_one_staged_entry_read_back_as_written(tmp_path, column, stage):
    make_type, rows = COLUMNS[column]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"c": rows})
    if stage == "staged, another handle":
        # Reads the rows from the log's bytes rather than from memory.
        ds = _morvenic.open(url)
        ds.wal_read_enabled = True
        ds.refresh()
    if stage.startswith("folded"):
        ds.fold_now()
        assert not os.listdir(os.path.join(url, "_morvenic_wal", "main"))
    if stage == "folded and reopened":
        ds = _morvenic.open(url)
    check_reads(ds, rows, stage)


@pytest.mark.parametrize("column", ["struct with a link and a nullable field",
                                    "sequence of structs, empty rows in the middle"])
def test_staged_entries_follow_committed_rows_and_fold_after_them(tmp_path, column):
    make_type, rows = COLUMNS[column]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.append({"c": rows[:1]})
    ds.commit("first row")
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"c": rows[1:-1]})
    ds.publish_wal_insert({"c": rows[-1:]})
    check_reads(ds, rows, "staged")
    ds.fold_now()
    check_reads(_morvenic.open(url), rows, "folded")


def test_staged_struct_rows_read_from_a_thread_while_another_publishes_and_folds(tmp_path):
    # The reader's refreshes decode the entries from the log and rebuild the
    # overlay while the writer publishes entries that mix empty and non-empty
    # rows and folds them into commits.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": sequence_of_structs(), "s": link_and_nullable()})
    ds.append({"c": [[]], "s": [{"f": None, "n": None, "k": 0}]})
    ds.commit("first row")
    writer = _morvenic.open(url)
    writer.wal_read_enabled = True
    reader = _morvenic.open(url)
    reader.wal_read_enabled = True
    entries = []
    for k in range(1, 61):
        items = [{"a": k if k % 3 else None, "b": str(k)}] * (k % 3)
        entries.append({"c": [[], items] if k % 2 else [items, []],
                        "s": [{"f": None, "n": k, "k": k}, {"f": None, "n": None, "k": -k}]})
    written = {"c": [[]], "s": [{"f": None, "n": None, "k": 0}]}
    for entry in entries:
        for name in written:
            written[name] += entry[name]
    stop = threading.Event()
    errors = []

    def read():
        try:
            reads = 0
            while not stop.is_set() or reads == 0:
                reader.refresh()
                for name in ("c", "s"):
                    values = plain(reader[name][:])
                    assert values == written[name][:len(values)], name
                reads += 1
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    # One reader: a refresh replaces the handle's staged rows in two steps,
    # so reads racing another refresh of the same handle may see only the
    # committed rows.
    thread = threading.Thread(target=read)
    thread.start()
    try:
        for k, entry in enumerate(entries, start=1):
            writer.publish_wal_insert(entry)
            if k % 10 == 0:
                writer.fold_now()
    finally:
        stop.set()
        thread.join()
    assert errors == []
    reader.refresh()
    for name in written:
        assert plain(reader[name][:]) == written[name]
    writer.fold_now()
    reopened = _morvenic.open(url)
    for name in written:
        assert plain(reopened[name][:]) == written[name]
