import gc
import re
import threading

import pytest

import _morvenic


@pytest.fixture
def url(tmp_path):
    return str(tmp_path / "ds")


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema={"n": "int64", "t": "text"})
    ds.append({"n": [1, 2, 3, 3], "t": ["a", "b", "b", "b"]})
    ds.commit()
    return ds


def test_statistics_of_a_committed_numeric_column(ds):
    s = ds["n"].statistics
    assert isinstance(s, _morvenic.ColumnStatistics)
    assert s.column_name == "n"
    assert s.has_statistics
    assert s.total_rows == 4
    assert s.null_frac == 0.0
    assert s.avg_width == 8
    assert (s.min_value, s.max_value) == (1.0, 3.0)
    assert s.has_numeric_stats()
    # Values of equal counts come in the order they were first seen.
    assert s.most_common_vals == [3, 1, 2]
    assert s.most_common_freqs == [0.5, 0.25, 0.25]
    assert s.has_mcv()
    # Three distinct values: the sketch's small-range estimate is close to 3.
    assert 2.5 < s.n_distinct < 3.5
    assert repr(s) == (f"ColumnStatistics(column_name='n', null_frac=0, avg_width=8, n_distinct={s.n_distinct:g}, "
                       "total_rows=4, min_value=1, max_value=3, mcv_count=3, has_statistics=True)")


def test_statistics_of_a_committed_text_column(ds):
    s = ds["t"].statistics
    assert s.has_statistics and s.total_rows == 4
    assert s.min_value is None and s.max_value is None
    assert not s.has_numeric_stats()
    assert s.most_common_vals == ["b", "a"]
    assert s.most_common_freqs == [0.75, 0.25]
    assert s.avg_width == 1
    assert ", min_value=" not in repr(s) and ", max_value=" not in repr(s)
    assert ", mcv_count=2, has_statistics=True)" in repr(s)


def test_statistics_merge_over_the_datafiles_of_several_commits(ds, url):
    ds.append({"n": [-5, 3], "t": ["z", "b"]})
    ds.commit()
    for column in (ds["n"], _morvenic.open_read_only(url)["n"]):
        s = column.statistics
        assert s.total_rows == 6
        assert (s.min_value, s.max_value) == (-5.0, 3.0)
        assert s.most_common_vals[0] == 3
        assert s.most_common_freqs[0] == pytest.approx(3 / 6)


def test_uncommitted_rows_have_no_statistics_yet(tmp_path):
    ds = _morvenic.create(str(tmp_path / "fresh"), schema={"n": "int64"})
    ds.append({"n": [1, 2]})
    s = ds["n"].statistics
    assert s.column_name == "n"
    assert not s.has_statistics
    assert (s.total_rows, s.null_frac, s.avg_width, s.n_distinct) == (0, 0.0, 0, 0.0)
    assert s.min_value is None and s.most_common_vals == [] and not s.has_mcv()
    assert repr(s) == ("ColumnStatistics(column_name='n', null_frac=0, avg_width=0, n_distinct=0, total_rows=0, "
                       "has_statistics=False)")


def test_each_read_is_a_new_equal_record(ds):
    first, second = ds["n"].statistics, ds["n"].statistics
    assert first is not second
    assert repr(first) == repr(second)


def test_datafiles_report_of_a_committed_dataset(ds, url):
    ds.append({"n": [7, 8], "t": ["x", "y"]})
    ds.commit()
    report = ds._datafiles_report
    assert sorted(report) == ["n", "t"]
    info = report["n"]
    assert isinstance(info, _morvenic._ColumnDatafilesInfo)
    assert str(info) == "ColumnDatafilesInfo(insert_datafiles=2, update_datafiles=0)"
    inserts = info.insert_datafiles
    assert [(d.offset_start, d.offset_end) for d in inserts] == [(0, 4), (4, 6)]
    stored = {path for path, _ in ds._datafiles}
    assert all(d.filename in stored for d in inserts)
    assert str(inserts[0]) == f"InsertDatafileInfo(filename='{inserts[0].filename}', offset_start=0, offset_end=4)"
    assert info.update_datafiles == []
    read_only = _morvenic.open_read_only(url)._datafiles_report
    assert [d.filename for d in read_only["t"].insert_datafiles] == [d.filename for d in report["t"].insert_datafiles]


def test_datafiles_report_lists_updated_row_positions(ds):
    ds[1]["n"] = 20
    ds[3]["n"] = 30
    ds.commit()
    updates = ds._datafiles_report["n"].update_datafiles
    assert len(updates) == 1
    assert updates[0].offsets == [1, 3]
    assert str(updates[0]) == f"UpdateDatafileInfo(filename='{updates[0].filename}', offsets=2 items)"
    assert ds._datafiles_report["t"].update_datafiles == []
    assert [int(v) for v in ds["n"][:]] == [1, 20, 3, 30]


def test_report_elements_keep_their_record_alive(ds):
    first = ds._datafiles_report["n"].insert_datafiles[0]
    gc.collect()
    assert (first.offset_start, first.offset_end) == (0, 4)
    assert re.fullmatch(r".+", first.filename)


def test_report_of_a_dataset_without_rows_has_empty_lists(tmp_path):
    ds = _morvenic.create(str(tmp_path / "empty"), schema={"a": "int64"})
    info = ds._datafiles_report["a"]
    assert info.insert_datafiles == [] and info.update_datafiles == []


def test_statistics_and_reports_read_while_another_thread_commits(ds):
    errors = []
    stop = threading.Event()

    def read():
        try:
            while not stop.is_set():
                s = ds["n"].statistics
                assert s.total_rows == 0 or s.total_rows >= 4
                report = ds._datafiles_report
                assert report["n"].insert_datafiles
                ds["t"].metadata.to_dict()
        except Exception as error:  # noqa: BLE001 - handed to the main thread
            errors.append(error)

    readers = [threading.Thread(target=read) for _ in range(3)]
    for reader in readers:
        reader.start()
    try:
        for i in range(30):
            ds.append({"n": [i], "t": [str(i)]})
            ds["t"].metadata["round"] = i
            ds.commit()
    finally:
        stop.set()
        for reader in readers:
            reader.join()
    assert errors == []
    assert ds["n"].statistics.total_rows == 34
    assert len(ds._datafiles_report["n"].insert_datafiles) == 31


@pytest.mark.parametrize("inner, value", [
    ("int32", lambda i: i % 4 - 1),
    ("float64", lambda i: (i % 4) / 2),
    (_morvenic.types.Text(), lambda i: "n%d" % (i % 4)),
])
def test_statistics_of_a_nullable_column_are_those_of_its_values(tmp_path, inner, value):
    # Stored as {is_null, value} pairs; the statistics describe the values.
    rows = [None if i % 7 == 0 else value(i) for i in range(700)]
    present = [v for v in rows if v is not None]
    seen = []
    for run in range(2):
        ds = _morvenic.create(str(tmp_path / f"ds{run}"), schema={"c": _morvenic.types.Nullable(inner)})
        ds.append({"c": rows[:300]})
        ds.commit()
        ds.append({"c": rows[300:]})
        ds.commit()
        s = ds["c"].statistics
        assert s.total_rows == len(rows)
        assert s.null_frac == pytest.approx(rows.count(None) / len(rows))
        counts = {}
        for v in present:
            counts[v] = counts.get(v, 0) + 1
        assert sorted(zip(s.most_common_vals, s.most_common_freqs)) == \
            sorted((v, c / len(rows)) for v, c in counts.items())
        if isinstance(present[0], str):
            assert s.min_value is None and s.max_value is None
            assert s.avg_width == sum(len(v) for v in present) // len(present)
        else:
            assert (s.min_value, s.max_value) == (min(present), max(present))
        # Four distinct values: the sketch's small-range estimate is near 4.
        assert 3.5 < s.n_distinct < 4.5
        seen.append(s.n_distinct)
    assert seen[0] == seen[1]
