"""PostgreSQL-dialect results that keep the scan's order, read again and again
by the reused query databases whose engine blocks serve the next queries:
ints, nullable floats and texts at row counts around the 2048-row blocks,
each query followed by others of other sizes, every answer compared with
the values written; then threads querying at once, each of its own rows."""
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

SIZES = [1, 2047, 2048, 2049, 40_961, 262_145]


def values(first, count):
    ids = np.arange(first, first + count, dtype=np.int64)
    x = [None if i % 13 == 4 else float(np.float32(i % 1000) / 8) for i in ids.tolist()]
    t = ["w%d" % (i % 777) * (1 + i % 3) for i in ids.tolist()]
    return ids, x, t


def make(location, first, count, pending=0):
    """`count` committed rows from id `first` on, then `pending` rows
    appended and not committed."""
    ds = _morvenic.create(location, schema={"id": "int64", "x": _morvenic.types.Nullable("float32"), "t": "str"})
    for start in range(first, first + count, 100_000):
        ids, x, t = values(start, min(first + count, start + 100_000) - start)
        ds.append({"id": ids, "x": x, "t": t})
    ds.commit("rows")
    if pending:
        ids, x, t = values(first + count, pending)
        ds.append({"id": ids, "x": x, "t": t})
    return ds


def expected(first, count, keep):
    ids, x, t = values(first, count)
    rows = [(i, v, s) for i, v, s in zip(ids.tolist(), x, t) if keep(i, v)]
    return rows


def answer(ds, where):
    result = ds.query(f"SELECT id, x, t FROM morvenic WHERE {where}", dialect="postgres")
    n = len(result)
    if n == 0:
        return []
    ids = list(result["id"][0:n])
    x = list(result["x"][0:n])
    t = list(result["t"][0:n])
    return [(int(i), None if v is None or np.isnan(v) else float(v), str(s)) for i, v, s in zip(ids, x, t)]


CASES = [
    ("x > 60", lambda i, v: v is not None and v > 60),
    ("id % 3 <> 1", lambda i, v: i % 3 != 1),
    ("x IS NULL", lambda i, v: v is None),
]


@pytest.mark.parametrize("pending", [0, 3_001], ids=["committed", "pending"])
def test_results_read_by_reused_databases_are_the_rows_written_in_order(tmp_path, pending):
    datasets = {rows: make(str(tmp_path / f"ds{rows}"), 0, rows, pending) for rows in SIZES}
    # Every size twice, larger and smaller ones between: each answer comes
    # from a database whose blocks held another query's rows before.
    for _ in range(2):
        for rows in SIZES + SIZES[::-1]:
            for where, keep in CASES:
                assert answer(datasets[rows], where) == expected(0, rows + pending, keep), (rows, where)


def test_threads_querying_at_once_each_get_their_own_rows(tmp_path):
    count = 60_000
    datasets = [make(str(tmp_path / f"ds{k}"), k * 1_000_000, count) for k in range(4)]
    models = [expected(k * 1_000_000, count, CASES[1][1]) for k in range(4)]
    failures = []

    def query(k):
        try:
            for _ in range(6):
                if answer(datasets[k], CASES[1][0]) != models[k]:
                    failures.append(k)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))

    run_to_end([threading.Thread(target=query, args=(k,)) for k in range(4)], 300)
    assert failures == []
