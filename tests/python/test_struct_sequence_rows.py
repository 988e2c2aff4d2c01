"""Rows of a sequence of structs, with plain and nullable fields, read back
as the lists of dictionaries written: rows of several items, of one item and
of none, while pending, after a commit, with stored rows followed by pending
ones and after the dataset is opened again; by a row, a slice, a list of
rows, the whole column and a row of the dataset."""

import threading

import pytest

import _morvenic
from plain_values import plain

t = _morvenic.types

# (column type, rows as written: a list of item dictionaries each)
COLUMNS = {
    "plain fields": (
        lambda: t.Sequence(t.Struct({"a": "int32", "b": t.Text()})),
        [[{"a": 1, "b": "x"}, {"a": 2, "b": "y"}], [], [{"a": 5, "b": "q"}],
         [{"a": -3, "b": ""}, {"a": 0, "b": "zz"}, {"a": 7, "b": "w"}], [{"a": 9, "b": "single"}], []]),
    "nullable fields": (
        lambda: t.Sequence(t.Struct({"a": t.Nullable("int32"), "b": t.Nullable(t.Text())})),
        [[{"a": 1, "b": "x"}, {"a": None, "b": "y"}], [], [{"a": None, "b": None}],
         [{"a": 3, "b": None}, {"a": 4, "b": "z"}, {"a": None, "b": "v"}], [{"a": 8, "b": "one"}], []]),
    "nested struct with a nullable field": (
        lambda: t.Sequence(t.Struct({"n": t.Struct({"f": t.Nullable("float32")}), "i": "int64"})),
        [[{"n": {"f": 0.5}, "i": 1}], [], [{"n": {"f": None}, "i": 2}, {"n": {"f": -2.0}, "i": 3}],
         [{"n": {"f": None}, "i": 4}], [{"n": {"f": 8.0}, "i": 5}, {"n": {"f": None}, "i": 6}], []]),
}

STAGES = ["pending", "committed", "partly committed", "reopened"]


def check_reads(ds, rows, stage):
    column = ds["c"]
    assert len(column) == len(rows), stage
    for i, row in enumerate(rows):
        got = column[i]
        assert isinstance(got, list), (stage, i, type(got))
        assert plain(got) == row, (stage, i)
        assert plain(ds[i]["c"]) == row, (stage, i)
    assert plain(column[1:4]) == rows[1:4], stage
    assert plain(column[:]) == rows, stage
    for picked in ([2, 0], [5, 1, 4]):
        assert plain(column[picked]) == [rows[r] for r in picked], (stage, picked)


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_rows_read_back_as_written(tmp_path, column, stage):
    make_type, rows = COLUMNS[column]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    if stage == "partly committed":
        ds.append({"c": rows[:3]})
        ds.commit("first rows")
        ds.append({"c": rows[3:]})
    else:
        ds.append({"c": rows})
    if stage in ("committed", "reopened"):
        ds.commit("rows")
    if stage == "reopened":
        del ds
        ds = _morvenic.open(url)
    check_reads(ds, rows, stage)


@pytest.mark.parametrize("column", list(COLUMNS))
def test_rows_appended_one_at_a_time_over_commits(tmp_path, column):
    # Each row alone in its datafile: a datafile of one row of one item, or
    # of one row without items, reads as that row.
    make_type, rows = COLUMNS[column]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    for k, row in enumerate(rows):
        ds.append({"c": [row]})
        ds.commit(f"row {k}")
    check_reads(ds, rows, "committed")
    check_reads(_morvenic.open(url), rows, "reopened")
    # Rows read from their datafiles and written again into fewer.
    for compact in (lambda ds: ds.compact(), lambda ds: ds._heavy_compact()):
        compact(ds)
        check_reads(ds, rows, "compacted")
        check_reads(_morvenic.open(url), rows, "compacted and reopened")


@pytest.mark.parametrize("other_handle", [False, True], ids=["same handle", "another handle"])
def test_rows_staged_in_the_log_read_back_as_written(tmp_path, other_handle):
    make_type, rows = COLUMNS["plain fields"]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.append({"c": rows[:1]})
    ds.commit("first row")
    ds.wal_read_enabled = True
    for row in rows[1:]:
        ds.publish_wal_insert({"c": [row]})
    if other_handle:
        ds = _morvenic.open(url)
        ds.wal_read_enabled = True
        ds.refresh()
    check_reads(ds, rows, "staged")


def test_rows_read_from_threads_while_rows_are_committed(tmp_path):
    make_type, rows = COLUMNS["nullable fields"]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.append({"c": rows})
    ds.commit("first rows")
    errors = []
    start = threading.Barrier(5)
    done = threading.Event()

    def reader():
        start.wait()
        try:
            while not done.is_set():
                column = ds["c"]
                for i, row in enumerate(rows):
                    assert plain(column[i]) == row, i
                assert plain(column[0:len(rows)]) == rows
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    start.wait()
    later = []
    for k in range(5):
        ds.append({"c": [rows[2], rows[1]]})
        ds.commit(f"rows {k}")
        later += [rows[2], rows[1]]
    done.set()
    for thread in threads:
        thread.join()
    assert errors == []
    assert plain(_morvenic.open(url)["c"][:]) == rows + later
