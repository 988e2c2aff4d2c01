import numpy as np
import pytest

import _morvenic


@pytest.fixture
def ds(tmp_path):
    return _morvenic.create(str(tmp_path / "ds"), schema={"a": "int64", "b": "int64"})


def column_values(ds, name):
    return [int(ds[i][name]) for i in range(len(ds))]


def test_append_columns_and_rows_and_text(ds):
    ds.append({"a": [1, 2], "b": [10, 20]})
    assert str(ds) == "Dataset(columns=(a,b), length=2)"
    ds.append([{"a": 3, "b": 30}, {"b": 40, "a": 4}])
    ds.append([{"a": 5, "b": 50}])
    assert len(ds) == 5
    assert column_values(ds, "a") == [1, 2, 3, 4, 5]
    assert column_values(ds, "b") == [10, 20, 30, 40, 50]
    text = repr(ds)
    assert text.startswith("Dataset(columns=(a, b), length=5) at 0x")
    assert text == repr(ds)


def test_empty_appends_change_nothing(ds):
    ds.append([])
    ds.append({"a": [], "b": []})
    assert len(ds) == 0
    assert str(ds) == "Dataset(columns=(a,b), length=0)"


def test_rows_with_changing_keys_keep_their_order(ds):
    # a,b ; a,b ; {} ; b,a : the empty row between the runs is skipped.
    ds.append([{"a": 1, "b": 2}, {"a": 3, "b": 4}, {}, {"b": 6, "a": 5}])
    assert column_values(ds, "a") == [1, 3, 5]
    assert column_values(ds, "b") == [2, 4, 6]


def test_uneven_columns_are_refused(ds):
    with pytest.raises(Exception, match="different lengths"):
        ds.append({"a": [1, 2], "b": [1]})
    assert len(ds) == 0


def test_unconvertible_value_is_refused_before_anything_is_appended(ds):
    with pytest.raises(Exception):
        ds.append({"a": [1, 2], "b": object()})
    assert len(ds) == 0


def test_append_rejects_none_and_other_types(ds):
    with pytest.raises(TypeError):
        ds.append(None)
    with pytest.raises(TypeError):
        ds.append(5)


def test_numpy_buffer_changed_after_append_does_not_change_the_rows(ds):
    a = np.array([1, 2, 3], dtype=np.int64)
    b = np.array([10, 20, 30], dtype=np.int64)
    ds.append({"a": a, "b": b})
    a[:] = 99
    b.fill(-1)
    assert column_values(ds, "a") == [1, 2, 3]
    assert column_values(ds, "b") == [10, 20, 30]


def test_numpy_views_changed_after_row_list_append(ds):
    values = np.array([5, 6], dtype=np.int64)
    # 0-d views into one buffer, one per cell.
    first, second = values[0:1].reshape(()), values[1:2].reshape(())
    ds.append([{"a": first, "b": second}, {"a": second, "b": first}])
    values[:] = 0
    assert column_values(ds, "a") == [5, 6]
    assert column_values(ds, "b") == [6, 5]


def test_numpy_buffer_changed_before_commit_does_not_reach_storage(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"a": "int64", "b": "int64"})
    a = np.array([1, 2, 3], dtype=np.int64)
    ds.append({"a": a, "b": a * 10})
    a[:] = 99
    ds.commit("c1")
    a[:] = 77
    del ds
    reopened = _morvenic.open(path)
    assert column_values(reopened, "a") == [1, 2, 3]
    assert column_values(reopened, "b") == [10, 20, 30]


@pytest.mark.parametrize(
    "offset, remaining",
    [(-1, [1, 2, 3, 4]), (0, [2, 3, 4, 5]), (-5, [2, 3, 4, 5]), (4, [1, 2, 3, 4]), (2, [1, 2, 4, 5])],
)
def test_delete_normalises_negative_offsets(ds, offset, remaining):
    ds.append({"a": [1, 2, 3, 4, 5], "b": [0, 0, 0, 0, 0]})
    ds.delete(offset)
    assert column_values(ds, "a") == remaining


@pytest.mark.parametrize("offset", [5, -6, 1 << 40])
def test_delete_out_of_range_raises_and_deletes_nothing(ds, offset):
    ds.append({"a": [1, 2, 3, 4, 5], "b": [0, 0, 0, 0, 0]})
    with pytest.raises(IndexError, match="Allowed range is from -5 to 4"):
        ds.delete(offset)
    assert column_values(ds, "a") == [1, 2, 3, 4, 5]


def test_delete_on_empty_dataset(ds):
    with pytest.raises(IndexError, match=r"Index -1 is out of range. Allowed range is from 0 to -1."):
        ds.delete(-1)


def test_indexing(ds):
    ds.append({"a": [1, 2, 3, 4, 5], "b": [0, 1, 2, 3, 4]})
    assert int(ds[-1]["a"]) == 5
    with pytest.raises(IndexError, match=r"Index 5 is out of range. Allowed range is from -5 to 4."):
        ds[5]
    with pytest.raises(TypeError):
        ds[1.5]
    assert len(ds[::2]) == 3
    assert len(ds[3:3]) == 0
    assert len(ds[[4, 0, 4]]) == 3
    assert len(ds[(1, 2)]) == 2
    with pytest.raises(IndexError):
        ds[[0, 5]]
    with pytest.raises(Exception, match="Column 'zz' does not exist"):
        ds["zz"]
    assert ds["a"] is not None


def test_iteration_visits_rows_present_when_it_started(ds):
    ds.append({"a": [1, 2, 3], "b": [0, 0, 0]})
    it = iter(ds)
    ds.append({"a": [4], "b": [0]})
    assert [int(row["a"]) for row in it] == [1, 2, 3]
    with pytest.raises(StopIteration):
        next(it)


def test_columns_add_rename_remove(ds):
    ds.append({"a": [1], "b": [2]})
    ds.add_column("c", "int64", 7)
    ds.rename_column("c", "d")
    assert str(ds) == "Dataset(columns=(a,b,d), length=1)"
    # The default fills the rows appended later without a value.
    ds.append({"a": [3], "b": [4]})
    assert int(ds[1]["d"]) == 7
    ds.remove_column("d")
    assert str(ds) == "Dataset(columns=(a,b), length=2)"
    with pytest.raises(Exception, match="zz"):
        ds.remove_column("zz")
    with pytest.raises(Exception):
        ds.add_column("e", object())
    assert str(ds) == "Dataset(columns=(a,b), length=2)"


def test_append_another_dataset(tmp_path, ds):
    source = _morvenic.create(str(tmp_path / "source"), schema={"a": "int64", "b": "int64"})
    ds.append(source)  # an empty view appends nothing
    assert len(ds) == 0
    source.append({"a": [1, 2, 3], "b": [4, 5, 6]})
    ds.append({"a": [0], "b": [0]})
    ds.append(source)
    assert column_values(ds, "a") == [0, 1, 2, 3]
    assert column_values(ds, "b") == [0, 4, 5, 6]
