"""Lists and single rows over datafiles stored in different ways read the
values written.

A column of `list[np.float32]` stores a commit of rows of one length at a
fixed stride and a commit of ragged rows through its general reader; lists
of rows that reach from one kind of datafile into the other, rows counted
from the end, rows appended after the last commit and rows of a row view
whose dataset lost rows since are compared with the rows appended.
"""
import uuid

import numpy as np
import pytest

import _morvenic

WIDTH = 4
PART = 12


def parts():
    rng = np.random.default_rng(9)
    even = [rng.standard_normal(WIDTH).astype(np.float32) for _ in range(PART)]
    ragged = [rng.standard_normal(k % 5 + 1).astype(np.float32) for k in range(PART)]
    later = [rng.standard_normal(WIDTH).astype(np.float32) for _ in range(PART)]
    pending = [rng.standard_normal(WIDTH).astype(np.float32) for _ in range(3)]
    return even, ragged, later, pending


def write(location):
    even, ragged, later, pending = parts()
    ds = _morvenic.create(location, schema={"v": list[np.float32], "id": "int64"})
    first = 0
    for rows in (even, ragged, later):
        ds.append({"v": rows, "id": np.arange(first, first + len(rows), dtype=np.int64)})
        ds.commit("part")
        first += len(rows)
    ds.append({"v": pending, "id": np.arange(first, first + len(pending), dtype=np.int64)})
    return ds, even + ragged + later + pending


@pytest.fixture(scope="module", params=["local", "mem"])
def written(request, tmp_path_factory):
    if request.param == "local":
        return write(str(tmp_path_factory.mktemp("mixed") / "ds"))
    return write(f"mem://mixed-{uuid.uuid4().hex}")


ALL = 3 * PART + 3
LISTS = {
    "even rows then ragged": [0, 5, PART + 1, PART + 4],
    "ragged first": [PART + 2, 3, 2 * PART + 1],
    "even files only": [2 * PART + 5, 1, 2 * PART, 0],
    "across every file": [*range(PART - 2, 2 * PART + 2)],
    "from the end": [-1, -ALL, -(PART + 1), 7],
    "pending and committed": [ALL - 1, 0, ALL - 2, 2 * PART + 3],
}


def expected_rows(values, rows):
    return [values[row] for row in rows]


def assert_rows(ours, expected):
    if isinstance(ours, np.ndarray) and ours.dtype != object:
        assert ours.dtype == np.float32
        assert ours.shape == (len(expected), WIDTH)
        assert np.array_equal(ours, np.stack(expected))
        return
    assert len(ours) == len(expected)
    for got, want in zip(ours, expected):
        assert got.dtype == np.float32
        assert np.array_equal(got, want)


@pytest.mark.parametrize("case", LISTS)
def test_lists_reaching_across_datafile_kinds_read_the_values_written(written, case):
    ds, values = written
    rows = LISTS[case]
    assert_rows(ds["v"][rows], expected_rows(values, rows))


@pytest.mark.parametrize("row", [0, PART - 1, PART, 2 * PART - 1, 2 * PART, ALL - 1, -1, -ALL, -(PART + 3)])
def test_single_rows_read_the_values_written_both_ways(written, row):
    ds, values = written
    for ours in (ds["v"][row], ds[row]["v"]):
        assert ours.dtype == np.float32
        assert np.array_equal(ours, values[row])
    assert ds[row]["id"] == (row % ALL)


def outcome(read):
    try:
        return read()
    except Exception as error:  # noqa: BLE001 - compared by the caller
        return type(error), str(error)


@pytest.mark.parametrize("index", [ALL, -ALL - 1, [0, ALL], [-ALL - 1, 1], [2**40]], ids=repr)
def test_rows_out_of_range_raise_the_queued_error(written, index):
    ds, _ = written
    queued = outcome(lambda: ds["v"].get_async(index).result())
    assert isinstance(queued, tuple) and issubclass(queued[0], IndexError)
    assert outcome(lambda: ds["v"][index]) == queued
    assert outcome(lambda: ds["id"][index]) == outcome(lambda: ds["id"].get_async(index).result())


def test_a_row_past_the_rows_left_after_deletes_raises_the_column_error(tmp_path):
    ds, values = write(str(tmp_path / "ds"))
    ds.commit("pending")
    last = ds[ALL - 1]
    kept = ds[ALL - 3]
    ds.delete(0)
    ds.delete(0)
    assert outcome(lambda: last["v"]) == outcome(lambda: ds["v"].get_async(ALL - 1).result())
    assert isinstance(outcome(lambda: last["v"]), tuple)
    assert np.array_equal(kept["v"], values[ALL - 1])
    assert kept["id"] == ALL - 1
    assert_rows(ds["v"][[0, -1, PART - 2]], [values[2], values[ALL - 1], values[PART]])
