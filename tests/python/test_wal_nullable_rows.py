"""Rows of nullable columns, and of structs and sequences holding nullable
values, read back as written (nulls included) wherever they live: staged in
the write-ahead log and read by the handle that staged them, by another
handle and by a new process; folded into datafiles, and read again after
the dataset is opened anew; appended and read while pending, committed and
reopened."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import _morvenic
from plain_values import plain

t = _morvenic.types

# (column type, rows as written)
COLUMNS = {
    "nullable int32": (
        lambda: t.Nullable("int32"),
        [7, None, -5, 0, None, 2**31 - 1]),
    "nullable float64": (
        lambda: t.Nullable("float64"),
        [None, 0.25, -3.5, None, 1e300, 0.0]),
    "nullable text": (
        lambda: t.Nullable(t.Text()),
        ["first", None, "", "ü ß", None, "x" * 300]),
    "struct with nullable fields": (
        lambda: t.Struct({"a": t.Nullable("int32"), "b": t.Nullable(t.Text()), "c": "int64"}),
        [{"a": 1, "b": "x", "c": 10}, {"a": None, "b": "y", "c": 11}, {"a": None, "b": None, "c": 12},
         {"a": 4, "b": None, "c": 13}, {"a": 5, "b": "", "c": -14}, {"a": -6, "b": "z", "c": 15}]),
    "sequence of structs with nullable fields": (
        lambda: t.Sequence(t.Struct({"a": t.Nullable("int32"), "b": t.Nullable(t.Text())})),
        [[{"a": 1, "b": "x"}, {"a": None, "b": "y"}], [], [{"a": None, "b": None}],
         [{"a": 3, "b": None}, {"a": 4, "b": "z"}, {"a": None, "b": "v"}], [{"a": 8, "b": "one"}], []]),
    "sequence of nullable int32": (
        lambda: t.Sequence(t.Nullable("int32")),
        [[1, None, 3], [], [None], [4, 5], [None, None, -6, 7], [8]]),
}

WAL_STAGES = ["staged, same handle", "staged, another handle", "staged, a new process", "folded",
              "folded and reopened"]
APPEND_STAGES = ["pending", "committed", "reopened"]


def check_reads(ds, rows, stage):
    column = ds["c"]
    assert len(column) == len(rows), stage
    for i, row in enumerate(rows):
        assert plain(column[i]) == row, (stage, i)
        assert plain(ds[i]["c"]) == row, (stage, i)
    assert plain(column[1:5]) == rows[1:5], stage
    assert plain(column[:]) == rows, stage
    assert plain(column[[5, 1, 2]]) == [rows[5], rows[1], rows[2]], stage


def staged_rows_read_by_a_new_process(url):
    code = f"""
        import json
        import _morvenic
        from plain_values import plain
        ds = _morvenic.open({url!r})
        ds.wal_read_enabled = True
        ds.refresh()
        column = ds["c"]
        print(json.dumps({{"rows": [plain(column[i]) for i in range(len(column))], "all": plain(column[:])}}))
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("stage", WAL_STAGES)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_rows_staged_in_the_log_read_back_as_written(tmp_path, column, stage):
    make_type, rows = COLUMNS[column]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.append({"c": rows[:1]})
    ds.commit("first row")
    ds.wal_read_enabled = True
    # Entries of one row each and one entry of several rows.
    for entry in (rows[1:2], rows[2:3], rows[3:5], rows[5:]):
        ds.publish_wal_insert({"c": entry})
    if stage == "staged, a new process":
        read = staged_rows_read_by_a_new_process(url)
        assert read == {"rows": rows, "all": rows}
        return
    if stage == "staged, another handle":
        ds = _morvenic.open(url)
        ds.wal_read_enabled = True
        ds.refresh()
    if stage.startswith("folded"):
        ds.fold_now()
        assert not os.listdir(os.path.join(url, "_morvenic_wal", "main"))
    if stage == "folded and reopened":
        ds = _morvenic.open(url)
    check_reads(ds, rows, stage)


@pytest.mark.parametrize("stage", APPEND_STAGES)
@pytest.mark.parametrize("column", list(COLUMNS))
def test_rows_appended_read_back_as_written(tmp_path, column, stage):
    make_type, rows = COLUMNS[column]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.append({"c": rows[:2]})
    for row in rows[2:]:
        ds.append({"c": [row]})
    if stage != "pending":
        ds.commit("rows")
    if stage == "reopened":
        ds = _morvenic.open(url)
    check_reads(ds, rows, stage)


def test_staged_nullable_rows_read_from_a_thread_while_another_publishes(tmp_path):
    # The refresh rebuilds the overlay from entries converted once each,
    # while publishes through another handle convert and record theirs.
    import threading
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": t.Nullable("int32")})
    ds.append({"c": [None]})
    ds.commit("first row")
    writer = _morvenic.open(url)
    writer.wal_read_enabled = True
    reader = _morvenic.open(url)
    reader.wal_read_enabled = True
    written = [k if k % 3 else None for k in range(30)]
    stop = threading.Event()
    errors = []

    def read():
        try:
            while not stop.is_set():
                reader.refresh()
                values = plain(reader["c"][:])
                assert values == ([None] + written)[:len(values)]
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    # One reader: a refresh drops the handle's overlay before it installs
    # the new one, so reads racing another refresh of the same handle may
    # see the committed rows alone.
    threads = [threading.Thread(target=read)]
    for thread in threads:
        thread.start()
    for value in written:
        writer.publish_wal_insert({"c": [value]})
        assert plain(writer["c"][len(writer) - 1]) == value
    stop.set()
    for thread in threads:
        thread.join()
    assert errors == []
    reader.refresh()
    assert plain(reader["c"][:]) == [None] + written
    writer.fold_now()
    assert plain(_morvenic.open(url)["c"][:]) == [None] + written
