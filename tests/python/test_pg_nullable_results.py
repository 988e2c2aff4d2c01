"""PostgreSQL-dialect result columns that hold NULLs, for each nullable type
(BIGINT, INTEGER, DOUBLE, VARCHAR, BOOLEAN), compared with DuckDB's own
result of the same query: one NULL among many rows, every row NULL, NULL at
the first and last rows, and outer joins whose NULLs lie past the engine's
131,072-row blocks. Each column is read whole, in slices, in batches and
after an append into a dataset's Nullable column; a NULL row reads as None,
any other as its value. In a process of its own, the peak of a million-row
column holding one NULL stays near that of the same column without it."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB

ROWS = 5000

# (engine type, SQL of row r's value, Python value of a DuckDB row, numpy
# dtype of a row read back, the dataset type of the appended column).
TYPES = [
    ("BIGINT", "r * 1000000007 - 5", int, np.int64, "int64"),
    ("INTEGER", "(r * 7 - 20000)::INTEGER", int, np.int32, "int32"),
    ("DOUBLE", "r * 0.25 - 100.0", float, np.float64, "float64"),
    ("VARCHAR", "'v' || r::VARCHAR || repeat('x', (r % 30)::INTEGER)", str, None, None),
    ("BOOLEAN", "r % 3 = 1", lambda v: bool(v), np.bool_, "bool"),
]

# (name, condition over r making the row NULL, row count).
NULL_CASES = [
    ("one_null", "r = 4321", ROWS),
    ("all_null", "true", ROWS),
    ("first_and_last", f"r = 0 OR r = {ROWS - 1}", ROWS),
    ("one_in_a_million", "r = 5", 1_000_000),
]


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    # A source for the queries, which read only the engine's own ranges.
    ds = _morvenic.create(str(tmp_path_factory.mktemp("nullable") / "ds"), schema={"id": "int64"})
    ds.append({"id": np.arange(3, dtype=np.int64)})
    ds.commit("rows")
    return ds


@pytest.fixture(scope="module")
def duck():
    db = DuckDB()
    yield db
    db.close()


def expected_rows(duck, sql, convert):
    return [None if v is None else convert(v) for (v,) in duck.rows(sql)]


def read_value(v, dtype):
    """A row read back as the Python value DuckDB's is compared with."""
    if v is None:
        return None
    if dtype is None:
        return str(v)
    arr = np.asarray(v)
    assert arr.dtype == dtype and arr.shape == ()
    return arr.item()


def assert_rows(got, expected, dtype):
    assert len(got) == len(expected)
    values = [read_value(v, dtype) for v in got]
    missing = [i for i, v in enumerate(values) if v is None]
    assert missing == [i for i, v in enumerate(expected) if v is None]
    assert values == expected


def assert_dense_or_rows(got, expected, dtype):
    """A batch without a NULL row may come as one dense array."""
    if isinstance(got, np.ndarray) and got.ndim == 1 and dtype is not None:
        assert got.dtype == dtype
        got = list(got)
    assert_rows(got, expected, dtype)


@pytest.mark.parametrize("null_name,null_when,rows", NULL_CASES, ids=[c[0] for c in NULL_CASES])
@pytest.mark.parametrize("type_name,value_sql,convert,dtype,stored", TYPES, ids=[t[0] for t in TYPES])
def test_null_rows_read_as_duckdb_answers(ds, duck, type_name, value_sql, convert, dtype, stored, null_name,
                                          null_when, rows):
    sql = (f"SELECT CASE WHEN {null_when} THEN NULL ELSE ({value_sql})::{type_name} END AS x "
           f"FROM range({rows}) t(r) ORDER BY r")
    expected = expected_rows(duck, sql, convert)
    result = ds.query(sql, dialect="postgres")
    assert len(result) == rows
    column = result["x"]
    if rows > ROWS:
        # Only the rows around the NULL and the ends are looked at one by one.
        for first, last in ((0, 16), (4, 7), (rows - 9, rows)):
            assert_rows(column[first:last], expected[first:last], dtype)
        return
    assert_rows(column[:], expected, dtype)
    for first, last in ((0, 1), (4300, 4400), (ROWS - 1, ROWS), (17, 17)):
        assert_rows(column[first:last], expected[first:last], dtype)
    read = []
    for batch in result.batches(777):
        assert_dense_or_rows(batch["x"], expected[len(read):len(read) + len(batch["x"])], dtype)
        read.extend(batch["x"])
    assert len(read) == rows


@pytest.mark.parametrize("type_name,value_sql,convert,dtype,stored", TYPES, ids=[t[0] for t in TYPES])
def test_null_rows_appended_into_a_nullable_column(ds, duck, tmp_path, type_name, value_sql, convert, dtype, stored):
    sql = (f"SELECT CASE WHEN r % 97 = 3 OR r = 0 THEN NULL ELSE ({value_sql})::{type_name} END AS x "
           f"FROM range({ROWS}) t(r) ORDER BY r")
    expected = expected_rows(duck, sql, convert)
    result = ds.query(sql, dialect="postgres")
    inner = _morvenic.types.Text() if stored is None else stored
    target = _morvenic.create(str(tmp_path / "target"), schema={"x": _morvenic.types.Nullable(inner)})
    target.append(result)
    assert_rows(target["x"][:], expected, dtype)
    target.commit("rows")
    assert_rows(target["x"][:], expected, dtype)
    assert_rows(target["x"][2000:2100], expected[2000:2100], dtype)
    reopened = _morvenic.open(str(tmp_path / "target"))
    assert_rows(reopened["x"][:], expected, dtype)


@pytest.mark.parametrize("join", ["LEFT", "RIGHT"])
@pytest.mark.parametrize("type_name,value_sql,convert,dtype,stored", TYPES, ids=[t[0] for t in TYPES])
def test_outer_join_nulls_past_the_engine_blocks(ds, duck, join, type_name, value_sql, convert, dtype, stored):
    # 300,000 rows, of which those with b % 1000 = 7 find no match: NULLs in
    # each of the engine's 131,072-row blocks, the first row among them.
    matched = (f"(SELECT r, ({value_sql})::{type_name} AS x FROM range(300000) t(r) "
               f"WHERE r % 1000 <> 7 AND r <> 0) s")
    joined = (f"range(300000) l(b) LEFT JOIN {matched} ON l.b = s.r" if join == "LEFT" else
              f"{matched} RIGHT JOIN range(300000) l(b) ON l.b = s.r")
    sql = f"SELECT l.b AS b, s.x AS x FROM {joined} ORDER BY l.b"
    expected = [(b, None if v is None else convert(v)) for b, v in duck.rows(sql)]
    result = ds.query(sql, dialect="postgres")
    assert len(result) == len(expected) == 300000
    np.testing.assert_array_equal(np.asarray(result["b"][:]).reshape(-1), [b for b, _ in expected])
    values = [v for _, v in expected]
    assert sum(v is None for v in values) == 301
    for first, last in ((0, 10), (131_000, 131_200), (262_100, 262_200), (299_990, 300_000)):
        assert_rows(result["x"][first:last], values[first:last], dtype)
    # Every NULL row, wherever it lies.
    column = result["x"][:]
    assert [i for i, v in enumerate(column) if v is None] == [i for i, v in enumerate(values) if v is None]


def test_a_query_failing_past_its_nulls_leaves_the_next_one_working(ds, duck):
    sql = "SELECT CASE WHEN r % 5 = 0 THEN NULL ELSE r END AS x FROM range(300000) t(r) ORDER BY r"
    expected = expected_rows(duck, sql, int)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="boom"):
            ds.query("SELECT CASE WHEN r = 250000 THEN error('boom') WHEN r % 5 = 0 THEN NULL ELSE r END AS x "
                     "FROM range(300000) t(r) ORDER BY r", dialect="postgres")
        result = ds.query(sql, dialect="postgres")
        assert_rows(result["x"][249990:250010], expected[249990:250010], np.int64)
        assert [i for i, v in enumerate(result["x"][:]) if v is None] == list(range(0, 300000, 5))

PEAK = """
    import sys
    import numpy as np
    import _morvenic
    def peak():
        # The peak of this process image: getrusage's ru_maxrss carries over
        # the forking parent's resident size across exec.
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM:"))
    ds = _morvenic.create("mem://nullable-peak", schema={"id": np.int64})
    ds.append({"id": np.arange(3, dtype=np.int64)})
    ds.commit("rows")
    sql = "SELECT CASE WHEN r = 5 THEN {filler} ELSE {value} END AS x FROM range({rows}) t(r)"
    # Every path warmed once with a few rows.
    len(ds.query(sql.format(filler=sys.argv[1], value=sys.argv[2], rows=3000), dialect="postgres"))
    inner = _morvenic.types.Text() if sys.argv[3] == "text" else sys.argv[3]
    # The column without a NULL needs no Nullable column to go into.
    kind = _morvenic.types.Nullable(inner) if sys.argv[1] == "NULL" else inner
    target = _morvenic.create("mem://nullable-target", schema={"x": kind})
    before = peak()
    result = ds.query(sql.format(filler=sys.argv[1], value=sys.argv[2], rows=1000000), dialect="postgres")
    assert len(result) == 1000000
    queried = peak()
    target.append(result)
    assert len(target) == 1000000
    print(queried - before, peak() - queried)
"""


def peak_growth(filler, value, inner):
    """The peak's growth while the query runs, and then while its rows are
    appended into a dataset's column (a Nullable one for the NULL)."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PEAK), filler, value, inner], capture_output=True,
                          text=True, timeout=600, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    query, append = done.stdout.split()
    return int(query), int(append)


@pytest.mark.parametrize("value,filler,inner", [("r", "-1", "int64"), ("r::VARCHAR", "'-1'", "text")],
                         ids=["BIGINT", "VARCHAR"])
def test_one_null_costs_no_object_per_row(value, filler, inner):
    # The column with a NULL holds its values and a flag per row, and the
    # append takes them whole: each growth stays within twice that of the
    # column without (plus room for the allocators), where an object per row
    # would take about a kilobyte each.
    plain = peak_growth(filler, value, inner)
    with_null = peak_growth("NULL", value, inner)
    for step, grown, anchor in zip(("query", "append"), with_null, plain):
        assert grown <= 2 * anchor + 64 * 2**20, (step, grown, anchor)
