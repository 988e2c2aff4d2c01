"""PostgreSQL-dialect queries over a dataset large enough for the scan to read
many windows of blocks, with rows deleted around the borders of blocks
(2048 rows) and of windows (32768 rows), each compared with numpy over the
values written; then the same queries from several threads at once."""
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

ROWS = 70_001
# Positions around block and window borders, and one run across a border.
DELETED = sorted({0, 2047, 2048, 4095, 32767, 32768, 32769, 65535, ROWS - 1} | set(range(40_950, 40_970)))


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    values = {
        "id": np.arange(ROWS, dtype=np.int64),
        "g": (np.arange(ROWS) % 9).astype(np.int64),
        # Distinct, so that every ORDER BY has one answer.
        "x": rng.permutation(ROWS).astype(np.float32) / 4,
        "v": rng.normal(size=(ROWS, 4)).astype(np.float32),
    }
    kept = np.setdiff1d(np.arange(ROWS), DELETED)
    return values, {name: column[kept] for name, column in values.items()}


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    values, _ = data
    ds = _morvenic.create(str(tmp_path_factory.mktemp("windows") / "ds"),
                          schema={"id": "int64", "g": "int64", "x": "float32",
                                  "v": _morvenic.types.Array("float32", shape=[4])})
    # Several commits, so that the rows lie in several blocks of storage.
    for first in range(0, ROWS, 25_000):
        ds.append({name: column[first:first + 25_000] for name, column in values.items()})
        ds.commit(f"rows from {first}")
    for row in reversed(DELETED):
        ds.delete(row)
    ds.commit("deleted")
    return ds


def ints(view, name):
    return np.array(view[name][0:len(view)], dtype=np.int64)


def floats(view, name):
    return np.array(view[name][0:len(view)], dtype=np.float64)


def check_count_and_sums(ds, kept):
    result = ds.query("SELECT count(*) AS n, sum(id) AS s, min(id) AS lo, max(id) AS hi FROM morvenic",
                      dialect="postgres")
    assert (int(result["n"][0]), int(result["s"][0])) == (len(kept["id"]), int(kept["id"].sum()))
    assert (int(result["lo"][0]), int(result["hi"][0])) == (int(kept["id"].min()), int(kept["id"].max()))


def check_filtered_count(ds, kept):
    result = ds.query("SELECT count(*) AS n, sum(id) AS s FROM morvenic WHERE x > 5000", dialect="postgres")
    chosen = kept["x"] > 5000
    assert int(result["n"][0]) == int(chosen.sum())
    assert int(result["s"][0]) == int(kept["id"][chosen].sum())


def check_rows_at_borders(ds, kept):
    result = ds.query("SELECT id, x, v FROM morvenic WHERE id BETWEEN 2040 AND 2056 OR id BETWEEN 32760 AND 32776 "
                      "OR id BETWEEN 40940 AND 40980 OR id >= 69990 ORDER BY id", dialect="postgres")
    ids = kept["id"]
    chosen = (((ids >= 2040) & (ids <= 2056)) | ((ids >= 32760) & (ids <= 32776)) |
              ((ids >= 40940) & (ids <= 40980)) | (ids >= 69990))
    np.testing.assert_array_equal(ints(result, "id"), ids[chosen])
    np.testing.assert_array_equal(floats(result, "x"), kept["x"][chosen])
    np.testing.assert_array_equal(np.array(result["v"][0:len(result)], dtype=np.float32), kept["v"][chosen])


def check_groups(ds, kept):
    result = ds.query("SELECT g, count(*) AS n, sum(id) AS s, max(x) AS top FROM morvenic GROUP BY g ORDER BY g",
                      dialect="postgres")
    groups = np.unique(kept["g"])
    np.testing.assert_array_equal(ints(result, "g"), groups)
    np.testing.assert_array_equal(ints(result, "n"), [int((kept["g"] == k).sum()) for k in groups])
    np.testing.assert_array_equal(ints(result, "s"), [int(kept["id"][kept["g"] == k].sum()) for k in groups])
    np.testing.assert_array_equal(floats(result, "top"), [float(kept["x"][kept["g"] == k].max()) for k in groups])


def check_order_limit(ds, kept):
    result = ds.query("SELECT id FROM morvenic ORDER BY x DESC LIMIT 10", dialect="postgres")
    np.testing.assert_array_equal(ints(result, "id"), kept["id"][np.argsort(-kept["x"])[:10]])


def check_every_row(ds, kept):
    result = ds.query("SELECT id, g, x FROM morvenic ORDER BY id", dialect="postgres")
    for name in ("id", "g"):
        np.testing.assert_array_equal(ints(result, name), kept[name])
    np.testing.assert_array_equal(floats(result, "x"), kept["x"])


CHECKS = [check_every_row, check_count_and_sums, check_filtered_count, check_rows_at_borders, check_groups, check_order_limit]


@pytest.mark.parametrize("check", CHECKS, ids=[c.__name__ for c in CHECKS])
def test_queries_over_many_windows_with_deleted_rows_agree_with_numpy(ds, data, check):
    check(ds, data[1])


def test_queries_from_several_threads_at_once_agree_with_numpy(ds, data):
    failures = []
    start = threading.Barrier(4)

    def run(offset):
        try:
            start.wait(timeout=30)
            for k in range(2 * len(CHECKS)):
                CHECKS[(k + offset) % len(CHECKS)](ds, data[1])
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    run_to_end(threads, 120)
    assert failures == []
