"""Point and range queries of the postgres dialect over a source whose rows
are committed, partly pending, updated (pending and committed) and partly
pending again, and every form of read of their results' columns: whole and
partial slices, negative and stepped slices, lists of rows, single rows and
the reads of an empty result. Each gives the values written, as a model of
the source kept beside it holds them, with the source's dtypes and texts
(empty texts among them). One result read from several threads while
another thread appends to and commits the source reads the same."""
import numpy as np
import pytest

import _morvenic
from thread_runs import read_while_writing

ROWS = 600


def row_values(first, count):
    ids = np.arange(first, first + count, dtype=np.int64)
    return {"id": ids, "g": ids % 7, "x": (ids * 0.5).astype(np.float32),
            "t": ["" if i % 5 == 0 else f"w{i}" for i in ids]}


class Source:
    """The dataset and a model of the rows it holds now, by column."""

    def __init__(self, path):
        self.ds = _morvenic.create(path, schema={"id": "int64", "g": "int64", "x": "float32", "t": "str"})
        self.model = {name: [] for name in ("id", "g", "x", "t")}

    def append(self, first, count, commit):
        values = row_values(first, count)
        self.ds.append(values)
        for name, column in values.items():
            self.model[name].extend(list(column))
        if commit:
            self.ds.commit(f"rows from {first}")

    def update(self, row, x, t):
        self.ds["x"][row] = np.float32(x)
        self.ds["t"][row] = t
        self.model["x"][row] = np.float32(x)
        self.model["t"][row] = t

    def rows_where(self, keep):
        return [r for r, i in enumerate(self.model["id"]) if keep(i)]


def committed(src):
    src.append(0, ROWS // 2, True)
    src.append(ROWS // 2, ROWS // 2, True)


def pending(src):
    committed(src)
    src.append(ROWS, 50, False)


def updated_pending(src):
    committed(src)
    src.update(210, -1.5, "new")
    src.update(212, -2.5, "")


def updated_committed(src):
    updated_pending(src)
    src.ds.commit("updates")


def half_pending(src):
    src.append(0, ROWS // 2, True)
    src.append(ROWS // 2, ROWS // 2, False)


STATES = {"committed": committed, "pending": pending, "updated_pending": updated_pending,
          "updated_committed": updated_committed, "half_pending": half_pending}

# (query, the ids it keeps, the columns it shows).
QUERIES = [
    ("SELECT * FROM morvenic WHERE id >= 200 AND id < 300", lambda i: 200 <= i < 300, ["id", "g", "x", "t"]),
    ("SELECT * FROM morvenic WHERE id >= 280 AND id < 320", lambda i: 280 <= i < 320, ["id", "g", "x", "t"]),
    ("SELECT id, x FROM morvenic WHERE id = 212", lambda i: i == 212, ["id", "x"]),
    ("SELECT t, id FROM morvenic WHERE id = 620", lambda i: i == 620, ["t", "id"]),
    ("SELECT * FROM morvenic WHERE id BETWEEN 595 AND 640", lambda i: 595 <= i <= 640, ["id", "g", "x", "t"]),
    ("SELECT x, t FROM morvenic WHERE id IN (3, 210, 599, 610)", lambda i: i in (3, 210, 599, 610), ["x", "t"]),
    ("SELECT * FROM morvenic WHERE id = -5", lambda i: False, ["id", "g", "x", "t"]),
]


@pytest.fixture(params=list(STATES), scope="module")
def source(request, tmp_path_factory):
    src = Source(str(tmp_path_factory.mktemp(request.param) / "ds"))
    STATES[request.param](src)
    return src


def as_list(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    return list(value)


def expect_column(got, expected, name):
    if name == "t":
        assert as_list(got) == list(expected)
        return
    got = np.asarray(got)
    assert got.dtype == (np.float32 if name == "x" else np.int64)
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=got.dtype))


@pytest.mark.parametrize("query,keep,names", QUERIES, ids=[q[0] for q in QUERIES])
def test_every_read_of_a_result_gives_the_values_written(source, query, keep, names):
    rows = source.rows_where(keep)
    result = source.ds.query(query, dialect="postgres")
    assert len(result) == len(rows)
    n = len(rows)
    for name in names:
        expected = [source.model[name][r] for r in rows]
        # The first read of the fresh result, then the same reads again.
        for attempt in range(2):
            expect_column(result[name][0:n], expected, name)
        for cut in (slice(None), slice(1, None), slice(-3, None), slice(None, -1), slice(None, None, 2),
                    slice(None, None, -1), slice(-1, 0, -3), slice(n, n)):
            expect_column(result[name][cut], expected[cut], name)
        picks = [p for p in (n - 1, 0, -1, n // 2, 0) if -n <= p < n]
        expect_column(result[name][picks], [expected[p] for p in picks], name)
        expect_column(result[name][[]], [], name)
        for p in picks:
            one = result[name][p]
            if name == "t":
                assert one == expected[p]
            else:
                assert np.asarray(one).item() == expected[p].item()


def test_a_result_read_from_threads_while_its_source_grows_reads_the_values_written(tmp_path):
    src = Source(str(tmp_path / "ds"))
    committed(src)
    result = src.ds.query("SELECT * FROM morvenic WHERE id >= 250 AND id < 350", dialect="postgres")
    expected = {name: src.model[name][250:350] for name in ("id", "g", "x", "t")}

    def reader(k):
        def read(done):
            rounds = 0
            while not done.is_set() or rounds < 5:
                name = ("id", "g", "x", "t")[(k + rounds) % 4]
                expect_column(result[name][0:len(result)], expected[name], name)
                expect_column(result[name][-10:], expected[name][-10:], name)
                rounds += 1
        return read

    def write():
        for first in range(ROWS, ROWS + 200, 20):
            src.append(first, 20, first % 40 == 0)
            fresh = src.ds.query(f"SELECT id, t FROM morvenic WHERE id >= {first} AND id < {first + 20}",
                                 dialect="postgres")
            expect_column(fresh["id"][0:len(fresh)], list(range(first, first + 20)), "id")
            expect_column(fresh["t"][0:len(fresh)], row_values(first, 20)["t"], "t")
        src.ds.commit("the rest")

    assert read_while_writing([reader(k) for k in range(3)], write) == []
