"""Result columns large enough to be copied out at once (a megabyte and more
of the selected rows) read as numpy over the values written: every dtype,
stored in several datafiles, compressed or not, in memory or on disk, for
dense, scattered and clustered selections, orderings, every row and no
row, a result filtered again, and rows changed after the commit."""
import threading
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
ROWS = 300_000
PART = 100_000
rng = np.random.default_rng(33)


def values_written():
    return {
        "id": ("int64", np.arange(ROWS, dtype=np.int64)),
        "x": ("float32", rng.random(ROWS, dtype=np.float32)),
        "i16": ("int16", (np.arange(ROWS) % 30011 - 15000).astype(np.int16)),
        "f64": ("float64", np.linspace(-1e6, 1e6, ROWS)),
        "flag": ("bool", np.arange(ROWS) % 7 == 0),
        # The other numeric dtypes, at their extremes, and NaNs that must
        # come back as they were stored.
        "i8": ("int8", (np.arange(ROWS) % 256 - 128).astype(np.int8)),
        "u8": ("uint8", (np.arange(ROWS) % 256).astype(np.uint8)),
        "u16": ("uint16", (np.arange(ROWS) * 7 % 65536).astype(np.uint16)),
        "i32": ("int32", (np.arange(ROWS, dtype=np.int64) * 40009 - 2**31 + 1).astype(np.int32)),
        "u64": ("uint64", np.uint64(2**64 - 1) - np.arange(ROWS, dtype=np.uint64) * np.uint64(3)),
        "nan32": ("float32", np.where(np.arange(ROWS) % 5 == 0, np.float32(np.nan),
                                      np.arange(ROWS, dtype=np.float32) / 3)),
        "label": (t.ClassLabel("uint32"), (np.arange(ROWS) % 1000).astype(np.uint32)),
        "vec": (t.Array("float32", [4]), rng.random((ROWS, 4), dtype=np.float32)),
        "mask": (t.SegmentMask(dtype="uint8", chunk_compression="lz4"),
                 (np.arange(ROWS * 6) % 250).astype(np.uint8).reshape(ROWS, 2, 3)),
    }


COLUMNS = values_written()


def make(location, columns):
    ds = _morvenic.create(location, schema={name: kind for name, (kind, _) in columns.items()})
    for first in range(0, ROWS, PART):
        ds.append({name: values[first:first + PART] for name, (_, values) in columns.items()})
        ds.commit("part")
    return ds


@pytest.fixture(scope="module", params=["local", "mem"])
def ds(request, tmp_path_factory):
    location = (str(tmp_path_factory.mktemp("gathers") / "ds") if request.param == "local"
                else f"mem://gathers-{uuid.uuid4().hex}")
    return make(location, COLUMNS)


ids = COLUMNS["id"][1]
x = COLUMNS["x"][1]
QUERIES = [
    ("SELECT * WHERE x > 0.5", np.flatnonzero(x > 0.5)),
    # Few rows spread over the whole column.
    ("SELECT * WHERE x > 0.995", np.flatnonzero(x > 0.995)),
    # Clusters far apart: several runs of rows.
    ("SELECT * WHERE id % 20000 < 300", np.flatnonzero(ids % 20000 < 300)),
    ("SELECT * WHERE x >= 0", np.arange(ROWS)),
    ("SELECT * WHERE x > 2", np.arange(0)),
    # Descending order reverses the ascending stable order: ties by descending position.
    ("SELECT * ORDER BY x DESC LIMIT 200000", np.argsort(x, kind="stable")[::-1][:200000]),
]


def assert_same(got, want):
    assert isinstance(got, np.ndarray)
    assert got.dtype == want.dtype and got.shape == want.shape
    assert np.array_equal(got, want, equal_nan=want.dtype.kind == "f")


@pytest.mark.parametrize("query, rows", QUERIES, ids=[q for q, _ in QUERIES])
@pytest.mark.parametrize("name", COLUMNS)
def test_result_columns_read_as_the_values_written(ds, query, rows, name):
    result = ds.query(query)
    assert len(result) == len(rows)
    if not len(rows):
        # A result without rows reads as numpy selects no rows: an empty
        # array of the column's dtype (its row shape is the type's, pinned
        # by the column kind round trips).
        got, want = result[name][:], COLUMNS[name][1][rows]
        assert isinstance(got, np.ndarray)
        assert got.dtype == want.dtype and got.shape[:1] == (0,) and got.size == 0
        return
    expected = COLUMNS[name][1][rows]
    for index in (slice(None), slice(1000, 150000), slice(None, None, 3)):
        assert_same(result[name][index], expected[index])
    picked = [5, 0, len(rows) - 1, 5]
    assert_same(result[name][picked], expected[picked])
    assert_same(result[name][len(rows) - 1], expected[len(rows) - 1])


def test_a_result_filtered_again_reads_its_rows(ds):
    first = ds.query("SELECT * WHERE x > 0.3")
    again = first.query("SELECT * WHERE id % 3 = 1")
    rows = np.flatnonzero((x > 0.3) & (ids % 3 == 1))
    for name in ("id", "x", "vec", "mask", "u8", "nan32"):
        assert_same(again[name][:], COLUMNS[name][1][rows])
    assert_same(first["f64"][100:200000], COLUMNS["f64"][1][np.flatnonzero(x > 0.3)][100:200000])


def test_text_columns_of_a_large_result_read_as_written(tmp_path):
    texts = np.array([f"t{i}" for i in range(ROWS)], dtype=object)
    ds = make(str(tmp_path / "ds"), {"x": ("float32", x), "text": (t.Text(), texts)})
    result = ds.query("SELECT * WHERE x > 0.5")
    assert list(result["text"][:]) == list(texts[x > 0.5])


@pytest.mark.parametrize("committed", [True, False], ids=["committed", "pending"])
def test_rows_changed_after_the_commit_read_as_changed(tmp_path, committed):
    columns = {name: COLUMNS[name] for name in ("id", "x", "vec")}
    ds = make(str(tmp_path / "ds"), columns)
    expected = {name: values.copy() for name, (_, values) in columns.items()}
    for row in (3, 150_001, 299_998):
        ds["x"][row] = np.float32(0.75)
        ds["id"][row] = -row
        ds["vec"][row] = np.full(4, -1, dtype=np.float32)
        expected["x"][row] = 0.75
        expected["id"][row] = -row
        expected["vec"][row] = -1
    if committed:
        ds.commit("changes")
    ds.delete(10)
    if committed:
        ds.commit("delete")
    expected = {name: np.delete(values, 10, axis=0) for name, values in expected.items()}
    # Rows appended and not yet committed follow the stored ones.
    more = {"id": np.arange(-1, -2001, -1, dtype=np.int64), "x": rng.random(2000, dtype=np.float32),
            "vec": rng.random((2000, 4), dtype=np.float32)}
    ds.append(more)
    expected = {name: np.concatenate([values, more[name]]) for name, values in expected.items()}
    rows = np.flatnonzero(expected["x"] > 0.5)
    result = ds.query("SELECT * WHERE x > 0.5")
    for name in columns:
        assert_same(result[name][:], expected[name][rows])


def test_rows_deleted_after_the_commit_leave_the_others_in_order(tmp_path):
    # Deletions alone, in several datafiles and at both ends: the live rows
    # of each segment lie in several intervals.
    columns = {name: COLUMNS[name] for name in ("id", "x", "i16", "flag", "vec")}
    ds = make(str(tmp_path / "ds"), columns)
    deleted = [ROWS - 1, 250_000, 150_000, 99_999, 1000, 999, 0]
    for row in deleted:
        ds.delete(row)
    ds.commit("deletes")
    expected = {name: np.delete(values, deleted, axis=0) for name, (_, values) in columns.items()}
    rows = np.flatnonzero(expected["x"] > 0.5)
    for reader in (ds, _morvenic.open_read_only(str(tmp_path / "ds"))):
        result = reader.query("SELECT * WHERE x > 0.5")
        for name in columns:
            assert_same(result[name][:], expected[name][rows])
            assert_same(result[name][2000:120000], expected[name][rows][2000:120000])



def test_a_nullable_column_of_a_result_reads_its_nulls_in_place(tmp_path):
    # Nulls in the middle datafile only: the datafiles around it hold plain
    # numbers, the one with nulls does not.
    rows, part = 60000, 20000
    values = [None if part <= i < 2 * part and i % 11 == 0 else np.int32(i) for i in range(rows)]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"x": "float32", "n": t.Nullable("int32")})
    for first in range(0, rows, part):
        ds.append({"x": x[first:first + part], "n": values[first:first + part]})
        ds.commit("part")
    for query, picked in (("SELECT * WHERE x > 0.5", np.flatnonzero(x[:rows] > 0.5)),
                          (f"SELECT * WHERE x > 0.5 AND n < {part}", np.flatnonzero(x[:part] > 0.5))):
        got = ds.query(query)["n"][:]
        expected = [values[r] for r in picked]
        if any(v is None for v in expected):
            assert isinstance(got, list) and len(got) == len(expected)
            assert [None if v is None else int(v) for v in got] == [None if v is None else int(v) for v in expected]
        else:
            assert_same(got, np.array(expected, dtype=np.int32))


def _within(seconds, read):
    # The read runs on its own thread so that a read far slower than
    # linear fails here instead of hanging the run.
    box = {}

    def run():
        try:
            box["value"] = read()
        except BaseException as e:  # handed to the test below
            box["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout=seconds)
    assert not thread.is_alive(), f"the read took more than {seconds} s"
    if "error" in box:
        raise box["error"]
    return box["value"]


def test_a_nullable_column_of_many_rows_reads_in_bounded_time(tmp_path):
    # Every row of a nullable column, read whole, in slices and through a
    # query, over two datafiles holding nulls at known places (first and
    # last rows of each, and a run in between).
    rows, part = 200_000, 100_000
    nulls = {0, 1, part - 1, part, part + 7, rows - 1} | set(range(150_000, 150_300, 3))
    values = [None if i in nulls else i * 3 - 250_000 for i in range(rows)]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"x": "float32", "n": t.Nullable("int32")})
    for first in range(0, rows, part):
        ds.append({"x": x[first:first + part],
                   "n": [None if v is None else np.int32(v) for v in values[first:first + part]]})
        ds.commit("part")

    def as_ints(got):
        assert isinstance(got, list)
        return [None if v is None else int(v) for v in got]

    reopened = _morvenic.open_read_only(str(tmp_path / "ds"))
    assert as_ints(_within(60, lambda: reopened["n"][:])) == values
    assert as_ints(_within(60, lambda: reopened["n"][part - 5:part + 10])) == values[part - 5:part + 10]
    picked = np.flatnonzero(x[:rows] > 0.5)
    got = _within(60, lambda: reopened.query("SELECT * WHERE x > 0.5")["n"][:])
    assert as_ints(got) == [values[r] for r in picked]
