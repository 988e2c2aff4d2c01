"""PostgreSQL-dialect results of very different sizes, one after another and
from several threads at once: every result holds exactly its own rows, a
small result after a large one shows nothing of the large one, and results
of many engine vectors come out whole. Every expectation is computed by
numpy from the rows written."""
import threading

import numpy as np
import pytest

import _morvenic

ROWS = 300_000
WORDS = np.array(["able", "acid", "aged", "also", "area", "army", "away"], dtype=object)

ids = np.arange(ROWS, dtype=np.int64)
x = ((ids * 2654435761) % 1000003 / 1000003).astype(np.float32)
t = WORDS[(ids * 7 + 3) % len(WORDS)]


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("sizes") / "ds"),
                          schema={"id": "int64", "x": "float32", "t": "str"})
    for start in range(0, ROWS, 100_000):
        end = start + 100_000
        ds.append({"id": ids[start:end], "x": x[start:end], "t": t[start:end].tolist()})
    ds.commit("rows")
    return ds


def column(result, name):
    return result[name][0:len(result)]


def numbers(result, name):
    return np.asarray(column(result, name)).reshape(len(result))


# (name, SQL, check of the result): many rows, one row, none, a few, texts,
# NULLs among numbers.
def many(result):
    keep = x > 0.5
    assert len(result) == int(keep.sum())
    np.testing.assert_array_equal(np.sort(numbers(result, "id")), ids[keep])


def one(result):
    assert len(result) == 1
    np.testing.assert_array_equal(numbers(result, "id"), [12345])
    np.testing.assert_array_equal(numbers(result, "x"), x[[12345]])


def none(result):
    assert len(result) == 0


def few(result):
    assert len(result) == 3
    np.testing.assert_array_equal(numbers(result, "id"), [0, 1, 2])
    np.testing.assert_array_equal(numbers(result, "d"), x[:3].astype(np.float64) * 2)


def texts(result):
    keep = ((ids * 7 + 3) % len(WORDS) == 1) & (ids < 50_000)
    assert len(result) == int(keep.sum())
    np.testing.assert_array_equal(numbers(result, "id"), ids[keep])
    assert [str(v) for v in column(result, "t")] == ["acid"] * int(keep.sum())


def with_nulls(result):
    keep = ids < 20_000
    assert len(result) == int(keep.sum())
    got = column(result, "v")
    for i in range(0, 20_000, 97):
        if i % 3 == 0:
            assert got[i] is None, i
        else:
            assert got[i] == i * 10, i


CASES = [
    ("many", "SELECT id FROM morvenic WHERE x > 0.5", many),
    ("one", "SELECT id, x FROM morvenic WHERE id = 12345", one),
    ("none", "SELECT id FROM morvenic WHERE x > 2", none),
    ("few", "SELECT id, x::DOUBLE * 2 AS d FROM morvenic WHERE id < 3 ORDER BY id", few),
    ("texts", "SELECT id, t FROM morvenic WHERE t = 'acid' AND id < 50000 ORDER BY id", texts),
    ("nulls", "SELECT CASE WHEN id % 3 = 0 THEN NULL ELSE id * 10 END AS v FROM morvenic WHERE id < 20000 "
              "ORDER BY id", with_nulls),
]


@pytest.mark.parametrize("order", [[0, 1, 2, 3, 0, 4, 5, 1, 0, 2], [5, 0, 3, 0, 1, 4, 2]],
                         ids=["large-first", "nulls-first"])
def test_each_result_holds_its_own_rows_whatever_ran_before(ds, order):
    for k in order:
        name, sql, check = CASES[k]
        check(ds.query(sql, dialect="postgres"))


def test_a_large_result_kept_alive_is_unchanged_by_later_queries(ds):
    large = ds.query(CASES[0][1], dialect="postgres")
    for _, sql, check in CASES[1:]:
        check(ds.query(sql, dialect="postgres"))
    many(large)


def test_threads_running_large_and_small_queries_at_once_get_their_own_rows(ds):
    errors = []
    barrier = threading.Barrier(6)

    def run(offset):
        try:
            barrier.wait()
            for r in range(4):
                name, sql, check = CASES[(offset + r) % len(CASES)]
                check(ds.query(sql, dialect="postgres"))
        except Exception as e:  # noqa: BLE001 - reported below with its thread
            errors.append((offset, repr(e)))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
