"""PostgreSQL-dialect filters and groups over a float column scanned on
several engine threads, compared with numpy over the values written: row
counts around the 2048-row blocks, the runs of blocks one thread claims
(shorter as the blocks run out), the 131,072 rows each engine thread is asked
for, and ranges of ids that rule out whole stored files, with NULLs and with
rows appended but not committed; the ids come back in the dataset's order. Then
threads querying while another appends, commits and deletes: each answer is
the rows of one moment, in order."""
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

SIZES = [2047, 2049, 16_385, 65_536, 65_537, 131_072, 131_073 + 5, 600_000 + 17]
PENDING = 3_001


def x_of(ids):
    """Row id's x: 1/1024 steps (exact in float32), NULL every 97th row."""
    x = ((ids * 7919) % 1024 / 1024).astype(np.float32)
    return [None if i % 97 == 5 else float(v) for i, v in zip(ids.tolist(), x)]


def make(location, first, count):
    ds = _morvenic.create(location, schema={"id": "int64", "x": _morvenic.types.Nullable("float32")})
    for start in range(first, first + count, 50_000):
        ids = np.arange(start, min(first + count, start + 50_000), dtype=np.int64)
        ds.append({"id": ids, "x": x_of(ids)})
    ds.commit("rows")
    return ds


def model(ids):
    x = np.array([np.nan if v is None else v for v in x_of(ids)], dtype=np.float32)
    return x


def ids_where(ds, where):
    result = ds.query(f"SELECT id FROM morvenic WHERE {where}", dialect="postgres")
    return np.array(list(result["id"][0:len(result)]), dtype=np.int64)


@pytest.mark.parametrize("rows", SIZES)
@pytest.mark.parametrize("pending", [0, PENDING], ids=["committed", "pending"])
def test_filters_and_groups_keep_the_rows_and_their_order(tmp_path, rows, pending):
    ds = make(str(tmp_path / "ds"), 0, rows)
    ids = np.arange(rows + pending, dtype=np.int64)
    if pending:
        more = ids[rows:]
        ds.append({"id": more, "x": x_of(more)})
    x = model(ids)
    known = ~np.isnan(x)
    for where, mask in [("x > 0.5", known & (x > 0.5)), ("x <= 0.25", known & (x <= 0.25)),
                        ("x IS NULL", ~known), ("x > 0.5 AND id % 3 = 1", known & (x > 0.5) & (ids % 3 == 1)),
                        ("id >= 100000 AND x > 0.5", known & (x > 0.5) & (ids >= 100_000)),
                        ("id < 60000 AND x <= 0.25", known & (x <= 0.25) & (ids < 60_000))]:
        np.testing.assert_array_equal(ids_where(ds, where), ids[mask], err_msg=where)
    result = ds.query("SELECT id % 7 AS k, count(x) AS n, min(x) AS lo, max(x) AS hi, sum(id) AS s "
                      "FROM morvenic GROUP BY k ORDER BY k", dialect="postgres")
    k = ids % 7
    expected = [(g, int(known[k == g].sum()), float(x[known & (k == g)].min()), float(x[known & (k == g)].max()),
                 int(ids[k == g].sum())) for g in range(7)]
    got = list(zip(*(list(result[c][0:len(result)]) for c in ("k", "n", "lo", "hi", "s"))))
    assert [(int(a), int(b), float(c), float(d), int(e)) for a, b, c, d, e in got] == expected


def test_threads_querying_while_another_appends_commits_and_deletes_get_the_rows_of_one_moment(tmp_path):
    step = 40_000
    ds = make(str(tmp_path / "ds"), 0, step * 4)
    failures = []
    stop = threading.Event()
    answered = [0] * 3

    def query(k):
        try:
            while not stop.is_set():
                got = ids_where(ds, "x > 0.5")
                # Rows are only appended at the end and deleted at the
                # start: the live ids are one run, of which the answer holds
                # exactly those that pass, in order.
                if len(got) == 0:
                    failures.append("no rows")
                    continue
                run = np.arange(got[0], got[-1] + 1, dtype=np.int64)
                x = model(run)
                if not np.array_equal(got, run[~np.isnan(x) & (x > 0.5)]):
                    failures.append((int(got[0]), int(got[-1]), len(got)))
                answered[k] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
            stop.set()

    def write():
        try:
            for round in range(5):
                first = step * (4 + round)
                ids = np.arange(first, first + step, dtype=np.int64)
                ds.append({"id": ids, "x": x_of(ids)})
                ds.commit(f"round {round}")
                for _ in range(100):
                    ds.delete(0)
                ds.commit(f"deleted in round {round}")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
        finally:
            stop.set()

    threads = [threading.Thread(target=query, args=(k,)) for k in range(3)]
    threads.append(threading.Thread(target=write))
    run_to_end(threads, 300)
    assert failures == []
    assert all(count > 0 for count in answered)
    ids = np.arange(500, step * 9, dtype=np.int64)
    x = model(ids)
    np.testing.assert_array_equal(ids_where(ds, "x > 0.5"), ids[~np.isnan(x) & (x > 0.5)])
