"""A result column read whole into numpy views the result's own memory: the
array is read-only and keeps the rows it was read with after the result is
dropped, after later queries whose results take the memory results give
back, and after the queried dataset is changed, committed and dropped."""
import gc

import numpy as np
import pytest

import _morvenic

ROWS = 300_000
STEP = 60_000


def make(location, rng):
    ids = np.arange(ROWS, dtype=np.int64) * 7 + 2
    x = rng.random(ROWS, dtype=np.float32)
    ds = _morvenic.create(location, schema={"id": "int64", "x": "float32", "f": "float64"})
    for start in range(0, ROWS, STEP):
        part = slice(start, start + STEP)
        ds.append({"id": ids[part], "x": x[part], "f": ids[part] / 4})
        ds.commit("rows")
    return ds, ids, x


def read_whole(ds, sql, column):
    result = ds.query(sql, dialect="postgres")
    return np.asarray(result[column][0:len(result)])


# (the query, the column read, the values numpy finds from the written rows)
CASES = [
    ("SELECT id FROM morvenic WHERE x > 0.5", "id", lambda ids, x: ids[x > np.float32(0.5)]),
    ("SELECT f FROM morvenic WHERE x <= 0.25", "f", lambda ids, x: ids[x <= np.float32(0.25)] / 4),
    ("SELECT x FROM morvenic WHERE id > 700000", "x", lambda ids, x: x[ids > 700000]),
]


@pytest.mark.parametrize("sql, column, expected", CASES)
def test_a_result_column_read_whole_keeps_its_rows_after_the_result_and_the_dataset_go(tmp_path, sql, column,
                                                                                        expected):
    rng = np.random.default_rng(11)
    ds, ids, x = make(str(tmp_path / "ds"), rng)
    want = expected(ids, x)
    got = read_whole(ds, sql, column)
    np.testing.assert_array_equal(got, want)
    assert not got.flags.writeable
    with pytest.raises(ValueError):
        got[0] = 0
    gc.collect()
    # Results of the same sizes and of others, whose columns may take the
    # memory dropped results give back, each read and dropped.
    for cut in [0.5, 0.1, 0.9, 0.5, 0.25]:
        np.testing.assert_array_equal(read_whole(ds, f"SELECT id FROM morvenic WHERE x > {cut}", "id"),
                                      ids[x > np.float32(cut)])
        np.testing.assert_array_equal(read_whole(ds, f"SELECT f FROM morvenic WHERE x <= {cut}", "f"),
                                      ids[x <= np.float32(cut)] / 4)
    np.testing.assert_array_equal(got, want)
    # The queried dataset changes, is committed and goes.
    ds.append({"id": np.full(STEP, -1, dtype=np.int64), "x": np.ones(STEP, dtype=np.float32),
               "f": np.zeros(STEP)})
    ds.commit("more")
    del ds
    gc.collect()
    np.testing.assert_array_equal(got, want)


def test_views_of_many_results_held_at_once_each_keep_their_rows(tmp_path):
    rng = np.random.default_rng(5)
    ds, ids, x = make(str(tmp_path / "ds"), rng)
    cuts = [0.05 * k for k in range(1, 19)]
    held = [read_whole(ds, f"SELECT id FROM morvenic WHERE x > {cut!r}", "id") for cut in cuts]
    gc.collect()
    for cut, got in zip(cuts, held):
        np.testing.assert_array_equal(got, ids[x > np.float32(cut)], err_msg=str(cut))
