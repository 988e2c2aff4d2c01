"""PostgreSQL-dialect filters over many rows, whose rows the engine threads
turn into result columns as they collect them: every dtype, texts and NULLs
(some batches with NULLs, others without) in the dataset's order, at block
edges, for results of no rows, one row and many chunks, with rows pending
and rows deleted; the result keeps its rows whatever is done to the dataset
after; a query failing part way leaves the next one answering; queries made
at once on many threads each get their own rows. Compared with
numpy over the values written."""
import threading

import numpy as np
import pytest

import _morvenic

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64", "bool"]
# More than two engine threads' worth of rows, in several datafiles whose
# borders are not block borders.
ROWS = 300_017
STEP = 70_001
PENDING = 2_501
# Rows below this one have a NULL in n every 7th row; no later row does.
NULL_ROWS_END = 5_000


def values_of(ids):
    rng = np.random.default_rng(7)
    full = {}
    for dtype in DTYPES:
        if dtype == "bool":
            full[dtype] = rng.integers(0, 2, ROWS + PENDING).astype(bool)
        elif dtype.startswith("float"):
            full[dtype] = (rng.standard_normal(ROWS + PENDING) * 100).astype(dtype)
        else:
            info = np.iinfo(dtype)
            full[dtype] = rng.integers(info.min, info.max, ROWS + PENDING, dtype=dtype, endpoint=True)
    values = {"id": ids.astype(np.int64), "f": ((ids * 7919) % 1024 / 1024).astype(np.float32)}
    values.update({f"c_{dtype}": full[dtype][ids] for dtype in DTYPES})
    values["t"] = [f"w{(i * 13) % 97}" * (1 + i % 3) for i in ids.tolist()]
    values["n"] = [None if i < NULL_ROWS_END and i % 7 == 3 else i % 1000 for i in ids.tolist()]
    return values


SCHEMA = {"id": "int64", "f": "float32", **{f"c_{dtype}": dtype for dtype in DTYPES}, "t": "text",
          "n": _morvenic.types.Nullable("int64")}
COLUMNS = list(SCHEMA)

# Filters and the numpy mask of the rows each keeps.
FILTERS = [
    ("f > 0.5", lambda v: v["f"] > 0.5),
    ("id % 2048 IN (0, 2047)", lambda v: (v["id"] % 2048 == 0) | (v["id"] % 2048 == 2047)),
    ("id < 6000", lambda v: v["id"] < 6000),
    ("id = 131073", lambda v: v["id"] == 131_073),
    ("f > 2", lambda v: v["f"] > 2),
    ("id >= 0", lambda v: v["id"] >= 0),
]


def make(tmp_path, change):
    ds = _morvenic.create(str(tmp_path / "ds"), schema=SCHEMA)
    ids = np.arange(ROWS, dtype=np.int64)
    for first in range(0, ROWS, STEP):
        part = ids[first:first + STEP]
        ds.append(values_of(part))
        ds.commit(f"rows from {first}")
    if change == "pending":
        more = np.arange(ROWS, ROWS + PENDING, dtype=np.int64)
        ds.append(values_of(more))
        ids = np.concatenate([ids, more])
    elif change == "deleted":
        gone = [0, 2047, 2048, 131_072, ROWS - 1]
        for row in reversed(gone):
            ds.delete(row)
        ds.commit("deleted")
        ids = np.delete(ids, gone)
    return ds, ids


def read(result, name):
    n = len(result)
    if name == "t":
        return [str(v) for v in result[name][0:n]]
    if name == "n":
        return [None if v is None or np.asarray(v).size == 0 else int(np.asarray(v).item()) for v in
                result[name][0:n]]
    return np.array(result[name][0:n]).astype(SCHEMA[name]).reshape(n)


def check(result, values, mask, label):
    kept = int(mask.sum())
    assert len(result) == kept, label
    for name in COLUMNS:
        if name in ("t", "n"):
            expected = [v for v, keep in zip(values[name], mask) if keep]
            assert read(result, name) == expected, (label, name)
        else:
            np.testing.assert_array_equal(read(result, name), values[name][mask], err_msg=f"{label} {name}")


@pytest.mark.parametrize("change", ["committed", "pending", "deleted"])
def test_kept_rows_come_in_the_dataset_s_order_with_their_values(tmp_path, change):
    ds, ids = make(tmp_path, change)
    values = values_of(ids)
    for where, keeps in FILTERS:
        result = ds.query(f"SELECT {', '.join(COLUMNS)} FROM morvenic WHERE {where}", dialect="postgres")
        check(result, values, keeps(values), f"{change}: {where}")


def test_a_result_keeps_its_rows_after_appends_deletes_and_commits(tmp_path):
    ds, ids = make(tmp_path, "committed")
    values = values_of(ids)
    mask = values["f"] > 0.5
    result = ds.query(f"SELECT {', '.join(COLUMNS)} FROM morvenic WHERE f > 0.5", dialect="postgres")
    more = np.arange(ROWS, ROWS + PENDING, dtype=np.int64)
    ds.append(values_of(more))
    ds.commit("more")
    for row in (ROWS + 10, 5, 3):
        ds.delete(row)
    ds.commit("deleted")
    check(result, values, mask, "after the changes")
    again = ds.query("SELECT id FROM morvenic WHERE f > 0.5", dialect="postgres")
    now = np.delete(np.concatenate([ids, more]), [3, 5, ROWS + 10])
    np.testing.assert_array_equal(read(again, "id"), now[values_of(now)["f"] > 0.5])


def test_a_query_failing_part_way_fails_and_the_next_one_answers(tmp_path):
    ds, ids = make(tmp_path, "committed")
    # The cast fails at row 200,000, once engine threads have collected
    # batches of the rows before it.
    with pytest.raises(Exception, match="Could not convert|Conversion Error"):
        ds.query("SELECT id, CAST(CASE WHEN id < 200000 THEN '1' ELSE t END AS INTEGER) AS v FROM morvenic",
                 dialect="postgres")
    values = values_of(ids)
    result = ds.query(f"SELECT {', '.join(COLUMNS)} FROM morvenic WHERE f > 0.5", dialect="postgres")
    check(result, values, values["f"] > 0.5, "after the failure")


def test_queries_at_once_on_many_threads_each_get_their_own_rows(tmp_path):
    # Each query's result is filled and encoded on the thread its engine
    # ends on: results made side by side must neither mix nor lose rows.
    ds, ids = make(tmp_path, "committed")
    values = values_of(ids)
    wheres = [("f > 0.5", values["f"] > 0.5), ("f <= 0.25", values["f"] <= 0.25),
              ("id % 3 = 1", values["id"] % 3 == 1), ("id < 6000", values["id"] < 6000)]
    failures = []

    def run(k):
        try:
            for r in range(3):
                where, mask = wheres[(k + r) % len(wheres)]
                result = ds.query(f"SELECT id, t, n FROM morvenic WHERE {where}", dialect="postgres")
                np.testing.assert_array_equal(read(result, "id"), values["id"][mask], err_msg=where)
                assert read(result, "t") == [v for v, keep in zip(values["t"], mask) if keep], where
                assert read(result, "n") == [v for v, keep in zip(values["n"], mask) if keep], where
        except BaseException as e:  # noqa: B902 - handed to the main thread
            failures.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]
