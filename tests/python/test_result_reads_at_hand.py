"""Reads of small postgres-dialect results once the result's datafile
readers are at hand: every read after the first is answered from them on
the calling thread. Each read, the first and the later ones alike, as a
range, a single row and a list of rows (repeats and rows from the end
among them), gives the values written, with the dtype of the source and
NULL rows as None. Several threads reading one result while another runs
more queries and drops their results all read the values written, and a
read refused midway (a row past the end in a list) raises and the next
read answers."""
import threading

import numpy as np
import pytest

import _morvenic
from random_columns import random_values
from thread_runs import run_to_end

ROWS = 3000
DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64", "bool"]


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    values = {"id": np.arange(ROWS, dtype=np.int64)}
    for dtype in DTYPES:
        values["c_" + dtype] = random_values(rng, dtype, ROWS)
    return values


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    schema = {"id": "int64", **{"c_" + dtype: dtype for dtype in DTYPES}}
    ds = _morvenic.create(str(tmp_path_factory.mktemp("at_hand") / "ds"), schema=schema)
    for first in range(0, ROWS, 1000):
        ds.append({name: column[first:first + 1000] for name, column in data.items()})
        ds.commit(f"rows from {first}")
    return ds


# (WHERE clause, the source rows it selects in id order).
SELECTIONS = [
    ("id = 1234", [1234]),
    ("id = 0", [0]),
    (f"id = {ROWS - 1}", [ROWS - 1]),
    ("id IN (5, 999, 1000, 2999)", [5, 999, 1000, 2999]),
    ("id BETWEEN 1990 AND 2010", list(range(1990, 2011))),
    (f"id = {ROWS}", []),
]


@pytest.mark.parametrize("where,rows", SELECTIONS, ids=[s[0] for s in SELECTIONS])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_read_of_a_small_result_gives_the_values_written(ds, data, where, rows, dtype):
    name = "c_" + dtype
    result = ds.query(f"SELECT id, {name} FROM morvenic WHERE {where} ORDER BY id", dialect="postgres")
    expected = data[name][rows]
    assert len(result) == len(rows)
    for attempt in range(3):
        got = np.asarray(result[name][0:len(result)])
        assert got.dtype == np.dtype(dtype), attempt
        assert got.shape == (len(rows),), attempt
        np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(np.asarray(result["id"][0:len(result)]), np.asarray(rows, dtype=np.int64))
    if not rows:
        return
    picks = [len(rows) - 1, 0, -1, len(rows) // 2, 0]
    for attempt in range(2):
        got = np.asarray(result[name][picks])
        np.testing.assert_array_equal(got, expected[[p % len(rows) for p in picks]])
        for p in picks:
            assert np.asarray(result[name][p]).item() == expected[p].item(), (attempt, p)


def test_null_rows_stay_none_on_every_read(ds):
    result = ds.query("SELECT id, CASE WHEN id % 3 = 1 THEN NULL ELSE c_int32 END AS v FROM morvenic "
                      "WHERE id BETWEEN 10 AND 15 ORDER BY id", dialect="postgres")
    source = np.asarray(ds["c_int32"][10:16])
    expected = [None if i % 3 == 1 else int(source[i - 10]) for i in range(10, 16)]
    for attempt in range(3):
        got = result["v"][0:len(result)]
        assert [None if v is None else int(v) for v in got] == expected, attempt
        listed = result["v"][[1, 0, 5]]
        assert [None if v is None else int(v) for v in listed] == [expected[1], expected[0], expected[5]], attempt


def test_a_refused_list_read_raises_and_the_next_read_answers(ds, data):
    result = ds.query("SELECT id, c_float64 FROM morvenic WHERE id IN (7, 8, 9) ORDER BY id", dialect="postgres")
    np.testing.assert_array_equal(np.asarray(result["c_float64"][0:3]), data["c_float64"][7:10])
    for bad in ([0, 3], [3], [-4, 1]):
        with pytest.raises(IndexError):
            result["c_float64"][bad]
        np.testing.assert_array_equal(np.asarray(result["c_float64"][[2, 0]]), data["c_float64"][[9, 7]])
        np.testing.assert_array_equal(np.asarray(result["c_float64"][0:3]), data["c_float64"][7:10])


def test_one_result_read_from_threads_while_another_thread_queries_and_drops(ds, data):
    shared = ds.query("SELECT id, c_uint16, c_float32 FROM morvenic WHERE id BETWEEN 100 AND 104 ORDER BY id",
                      dialect="postgres")
    failures = []
    stop = threading.Event()

    def reader(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                np.testing.assert_array_equal(np.asarray(shared["c_uint16"][0:5]), data["c_uint16"][100:105])
                picks = rng.integers(0, 5, 3).tolist()
                np.testing.assert_array_equal(np.asarray(shared["c_float32"][picks]),
                                              data["c_float32"][[100 + p for p in picks]])
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    def querier():
        try:
            kept = []
            for k in range(150):
                key = (k * 37) % ROWS
                point = ds.query(f"SELECT id, c_int64 FROM morvenic WHERE id = {key}", dialect="postgres")
                assert np.asarray(point["c_int64"][0:1]).tolist() == [int(data["c_int64"][key])]
                kept.append(point)
                if len(kept) > 3:
                    # The oldest result is dropped while the readers read.
                    kept.pop(0)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            stop.set()

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(4)] + [threading.Thread(target=querier)]
    run_to_end(threads, 120)
    assert failures == []
