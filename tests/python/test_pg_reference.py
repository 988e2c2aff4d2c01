"""PostgreSQL-dialect queries over datasets, each compared with the same SQL
run by a plain DuckDB over tables holding the values written: every numeric
dtype (floats with NaN, the infinities and -0.0), booleans, texts, nullable
columns and fixed lists, written in many small commits, with rows updated and
deleted after commit and rows not yet committed. The filters of each
comparison and literal kind, aggregates with groups (and over a dataset
without rows), orders with limits, and joins of two datasets and of a dataset
with a table of literal rows. The query runs in DuckDB, so a filter the scan
takes over must keep exactly the rows DuckDB's own filter keeps.

A text written empty reads back empty and a None written reads as the empty
text, committed or not (the text column is declared without Nullable, so it
holds no missing value); a result's empty text and NULL are compared as one
value.
A sum beyond 64 bits fails the conversion of the result, so sums of 64-bit
columns are taken modulo a prime."""
import math

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB
from reference_rows import bridge_rows, canonical, compare, load

INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOATS = ["float16", "float32", "float64"]
SQL_TYPES = {"int8": "TINYINT", "int16": "SMALLINT", "int32": "INTEGER", "int64": "BIGINT", "uint8": "UTINYINT",
             "uint16": "USMALLINT", "uint32": "UINTEGER", "uint64": "UBIGINT", "float16": "FLOAT",
             "float32": "FLOAT", "float64": "DOUBLE", "bool": "BOOLEAN", "text": "VARCHAR"}
TEXTS = ["a", "b", "ab", "abc", "A", "a ", "", "é", "ünïcödé ✓", "😀 smile", "50%", "a_b", "long text " * 4,
         "x'y", "Z", "m"]
FLOAT_SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0, 0.5, -1.5, 0.1, 1e-8, 3.0e38, 65504.0]


def column_names():
    return (["id", "g"] + [f"c_{d}" for d in INTS + FLOATS] +
            ["c_bool", "t", "ni", "nf", "e", "arr"])


def schema():
    columns = {"id": "int64", "g": "int32"}
    columns.update({f"c_{d}": d for d in INTS + FLOATS})
    columns.update({"c_bool": "bool", "t": "text", "ni": _morvenic.types.Nullable("int32"),
                    "nf": _morvenic.types.Nullable("float64"), "e": _morvenic.types.Embedding(3),
                    "arr": _morvenic.types.Array("int16", shape=[2])})
    return columns


def ref_types():
    types = {"id": "BIGINT", "g": "INTEGER"}
    types.update({f"c_{d}": SQL_TYPES[d] for d in INTS + FLOATS})
    types.update({"c_bool": "BOOLEAN", "t": "VARCHAR", "ni": "INTEGER", "nf": "DOUBLE", "e": "FLOAT[]",
                  "arr": "SMALLINT[]"})
    return types


def make_rows(rng, first, n):
    """n rows of written values as Python values (the dtype's exact ones)."""
    rows = []
    for i in range(first, first + n):
        row = {"id": i, "g": int(rng.integers(0, 5))}
        for d in INTS:
            info = np.iinfo(d)
            pick = rng.integers(0, 10)
            if pick == 0:
                v = int(info.min)
            elif pick == 1:
                v = int(info.max)
            else:
                v = int(rng.integers(max(int(info.min), -20), 21))
            row[f"c_{d}"] = v
        for d in FLOATS:
            if rng.integers(0, 4) == 0:
                v = FLOAT_SPECIALS[int(rng.integers(0, len(FLOAT_SPECIALS)))]
            else:
                v = float(np.round(rng.normal(0, 8) * 4) / 4)
            with np.errstate(over="ignore"):
                row[f"c_{d}"] = float(np.array(v, dtype=d))
        row["c_bool"] = bool(rng.integers(0, 2))
        row["t"] = None if rng.integers(0, 9) == 0 else TEXTS[int(rng.integers(0, len(TEXTS)))]
        row["ni"] = None if rng.integers(0, 4) == 0 else int(rng.integers(-10, 11))
        row["nf"] = None if rng.integers(0, 4) == 0 else FLOAT_SPECIALS[int(rng.integers(0, len(FLOAT_SPECIALS)))]
        row["e"] = [float(np.float32(x)) for x in np.round(rng.normal(0, 2, 3) * 4) / 4]
        row["arr"] = [int(x) for x in rng.integers(-5, 6, 2)]
        rows.append(row)
    return rows


def columns_of(rows):
    out = {}
    for name in column_names():
        values = [r[name] for r in rows]
        if name in ("t", "ni", "nf"):
            out[name] = values
        elif name == "e":
            out[name] = np.array(values, dtype=np.float32).reshape(len(rows), 3)
        elif name == "arr":
            out[name] = np.array(values, dtype=np.int16).reshape(len(rows), 2)
        elif name == "c_bool":
            out[name] = np.array(values, dtype=bool)
        else:
            dtype = {"id": "int64", "g": "int32"}.get(name, name[2:])
            out[name] = np.array(values, dtype=dtype)
    return out


def committed(row):
    """A row as it reads: the text column is declared without Nullable, so
    it holds no missing value and a None written reads as the empty text."""
    if row["t"] is None:
        row = dict(row, t="")
    return row


def build(location, seed, pending, indexed=False):
    """The dataset and the model of its rows, in order."""
    rng = np.random.default_rng(seed)
    ds = _morvenic.create(location, schema=schema())
    if indexed:
        # Filters on these columns are answered by their indexes.
        for d in INTS + FLOATS:
            ds[f"c_{d}"].create_index("inverted_index")
        ds["t"].create_index(_morvenic.types.TextIndex(_morvenic.types.Exact))
        ds.indexing_mode = _morvenic.IndexingMode.Always
    model = []
    first = 0
    # Many small commits: many datafiles, none on a block border.
    for size in [1, 7, 300, 2, 650, 45, 1300, 3, 900, 120]:
        rows = make_rows(rng, first, size)
        ds.append(columns_of(rows))
        ds.commit(f"rows from {first}")
        model += [committed(r) for r in rows]
        first += size
    # Updated after commit: values moved to extremes, NaN, texts and NULLs.
    updates = [(0, "c_int8", -128), (5, "c_float32", math.nan), (300, "t", "updated"), (2047, "c_uint64", 2**64 - 1),
               (2048, "c_float64", -0.0), (3000, "ni", None), (3000, "t", ""), (10, "nf", math.inf),
               (1500, "c_int64", -2**63), (2999, "c_bool", True), (1200, "c_float16", 65504.0)]
    for row, name, value in updates:
        ds[row][name] = value
        model[row] = committed(dict(model[row], **{name: value}))
    ds.commit("updates")
    for row in sorted([1, 2, 350, 2048, 2049, 3327], reverse=True):
        ds.delete(row)
        del model[row]
    ds.commit("deletes")
    if indexed:
        ds.build_indexes()
    if pending:
        rows = make_rows(rng, first, 130)
        ds.append(columns_of(rows))
        # Not committed: read the same way.
        model += [committed(r) for r in rows]
        name = "ni" if indexed else "c_int16"
        ds[7][name] = 32767
        model[7] = dict(model[7], **{name: 32767})
    return ds, model


@pytest.fixture(scope="module", params=["committed", "pending", "indexed"])
def wide(request, tmp_path_factory):
    pending = request.param != "committed"
    indexed = request.param == "indexed"
    ds, model = build(str(tmp_path_factory.mktemp("reference") / "wide"), 48, pending, indexed)
    db = DuckDB()
    load(db, "morvenic", model, ref_types())
    yield ds, db
    if pending:
        ds.commit("pending rows")
    db.close()


def run_both(ds, db, sql, names, ordered=False, approx=False):
    got = bridge_rows(ds.query(sql, dialect="postgres"), names)
    want = db.rows(sql)
    compare(got, want, ordered, approx, sql)


def filters():
    out = []
    for d in INTS:
        c = f"c_{d}"
        info = np.iinfo(d)
        out += [f"{c} = 3", f"{c} <> -1", f"{c} < 2", f"{c} <= {info.min}", f"{c} > {info.max - 1}",
                f"{c} >= {info.max}", f"{c} > 2.5", f"{c} < -2.5", f"{c} = 3.0", f"{c} = 2.5",
                f"{c} > {info.max + 1}", f"{c} < {info.min - 1}", f"{c} >= {info.min - 1}",
                f"{c} IN (1, 2, 3)", f"{c} IN (1, {info.max}, {info.max + 1})", f"{c} NOT IN (0, 1)",
                f"{c} BETWEEN -3 AND 3", f"{c} BETWEEN 0.5 AND 4.5", f"{c} IS NULL", f"{c} IS NOT NULL"]
    for d in FLOATS:
        c = f"c_{d}"
        out += [f"{c} = 0", f"{c} = -0.0", f"{c} > 0", f"{c} < 0", f"{c} >= 0.5", f"{c} <= -1.5", f"{c} = 0.1",
                f"{c} > 0.1", f"{c} = 'nan'::DOUBLE", f"{c} <> 'nan'::DOUBLE", f"{c} > 'inf'::DOUBLE",
                f"{c} >= 'inf'::DOUBLE", f"{c} < '-inf'::DOUBLE", f"{c} = '-inf'::DOUBLE", f"{c} > 1e30",
                f"{c} < 65505", f"{c} IN (0.5, -1.5, 2)", f"{c} BETWEEN -1 AND 1", f"{c} > 1e300",
                f"isnan({c})", f"{c} = 'nan'::FLOAT", f"{c} < 'nan'::FLOAT", f"{c} >= 'nan'::FLOAT"]
    out += ["c_bool", "NOT c_bool", "c_bool = true", "c_bool <> true", "c_bool IS DISTINCT FROM false",
            "t = 'a'", "t = ''", "t <> 'a'", "t IN ('a', 'b', 'nope')", "t IN ('', 'a')", "t IS NULL",
            "t IS NOT NULL", "t > 'm'", "t <= 'a '", "t LIKE 'a%'", "t LIKE '%\\_%' ESCAPE '\\'", "t LIKE '50%'",
            "t ILIKE 'A%'", "t = 'é'", "t = 'ünïcödé ✓'", "t IN ('😀 smile', 'x''y')", "t = 'A'", "t = 'a '",
            "t = 'updated'", "t BETWEEN 'a' AND 'b'", "length(t) > 3", "t IS NULL OR t = 'a'",
            "ni = 3", "ni IS NULL", "ni IS NOT NULL", "ni > 3", "ni IN (1, 2)", "ni BETWEEN -2 AND 2", "ni <> 0",
            "nf = 'nan'::DOUBLE", "nf IS NULL", "nf > 0", "nf = 'inf'::DOUBLE", "nf < 0.5",
            "g = 2", "g IN (0, 4)", "id > 3000", "id BETWEEN 2040 AND 2060", "id IN (0, 3, 2047, 2050, 9999)",
            "c_int8 > 0 AND c_float32 < 0", "c_int8 > 0 OR t = 'a'", "NOT (c_int16 BETWEEN 1 AND 100)",
            "(c_int32 > 0 AND c_float64 < 0) OR c_bool", "c_uint8 = 255 OR c_uint64 = 18446744073709551615",
            "NOT (t = 'a') AND ni > 0", "c_float16 > 0 AND c_float16 < 1e30 AND g <> 1",
            "c_int64 = -9223372036854775808", "c_uint64 > 9223372036854775807",
            "e[1] > 0", "list_sum(arr) = 0", "arr[2] IN (1, 2)", "e[2] < 0 AND t = 'b'",
            "t = 'a' AND c_int8 = 3", "t IN ('a', 'b') AND id < 1000", "t = 'b' OR c_int8 = 3"]
    return out


SELECTED = "id, g, " + ", ".join(f"c_{d}" for d in INTS + FLOATS) + ", c_bool, t, ni, nf, e::VARCHAR AS e, " \
           "arr::VARCHAR AS arr"
SELECTED_NAMES = column_names()


def test_every_row_and_value_comes_back(wide):
    ds, db = wide
    run_both(ds, db, f"SELECT {SELECTED} FROM morvenic ORDER BY id", SELECTED_NAMES, ordered=True)
    run_both(ds, db, "SELECT t, c_float32, id FROM morvenic", ["t", "c_float32", "id"])


def test_filters_keep_the_rows_duckdb_keeps(wide):
    ds, db = wide
    for where in filters():
        run_both(ds, db, f"SELECT id, c_int8, c_float32, t FROM morvenic WHERE {where}",
                 ["id", "c_int8", "c_float32", "t"])
        run_both(ds, db, f"SELECT count(*) AS n FROM morvenic WHERE {where}", ["n"])


AGGREGATES = [
    ("SELECT g, count(*) AS n, count(ni) AS k, sum(c_int64) % 1000000007 AS s, min(c_int8) AS lo, max(c_uint64) AS hi, "
     "avg(c_int16) AS a FROM morvenic GROUP BY g", ["g", "n", "k", "s", "lo", "hi", "a"], False),
    ("SELECT c_bool, count(*) AS n, min(c_float32) AS lo, max(c_float64) AS hi, min(t) AS mt, max(t) AS xt "
     "FROM morvenic GROUP BY c_bool", ["c_bool", "n", "lo", "hi", "mt", "xt"], False),
    ("SELECT t, count(*) AS n, sum(ni) AS s, min(nf) AS lo FROM morvenic GROUP BY t", ["t", "n", "s", "lo"], False),
    ("SELECT c_int8, count(*) AS n FROM morvenic WHERE c_int8 BETWEEN -5 AND 5 GROUP BY c_int8",
     ["c_int8", "n"], False),
    ("SELECT g, sum(c_float32) AS s, avg(c_float64) AS a, sum(c_float16) AS h FROM morvenic "
     "WHERE isfinite(c_float32) AND isfinite(c_float64) AND isfinite(c_float16) GROUP BY g",
     ["g", "s", "a", "h"], True),
    ("SELECT sum(c_uint32) AS s, sum(c_int32) AS t, min(c_uint16) AS lo, max(c_int16) AS hi, "
     "count(DISTINCT t) AS d FROM morvenic WHERE ni IS NOT NULL", ["s", "t", "lo", "hi", "d"], False),
    ("SELECT ni, count(*) AS n, max(id) AS top FROM morvenic GROUP BY ni HAVING count(*) > 10",
     ["ni", "n", "top"], False),
    # Five aggregates of a float column over a small key, NaN and the
    # infinities among the values: min and max rank NaN above every number.
    ("SELECT g, min(c_float32) AS lo, max(c_float32) AS hi, min(c_float64) AS lo2, max(c_float64) AS hi2, "
     "count(*) AS n FROM morvenic GROUP BY g", ["g", "lo", "hi", "lo2", "hi2", "n"], False),
    ("SELECT g, avg(c_float32) AS a, sum(c_float32) AS s, min(c_float32) AS lo, max(c_float32) AS hi, "
     "count(*) AS n FROM morvenic WHERE isfinite(c_float32) GROUP BY g", ["g", "a", "s", "lo", "hi", "n"], True),
    # Keys of every width and sign, one group per value read from the blocks.
    ("SELECT c_int64 % 7 AS k, count(*) AS n, min(id) AS first, max(c_int8) AS hi FROM morvenic GROUP BY k",
     ["k", "n", "first", "hi"], False),
    ("SELECT c_uint64, count(*) AS n, sum(ni) AS s FROM morvenic GROUP BY c_uint64", ["c_uint64", "n", "s"],
     False),
    ("SELECT c_uint8, c_int16 > 0 AS p, count(*) AS n, max(nf) AS hi FROM morvenic GROUP BY c_uint8, p",
     ["c_uint8", "p", "n", "hi"], False),
    # Float keys: NaN is one group, -0.0 and 0.0 are one group.
    ("SELECT c_float32 = 0 AS z, isnan(c_float32) AS nan, count(*) AS n FROM morvenic GROUP BY z, nan",
     ["z", "nan", "n"], False),
    ("SELECT count(*) AS n, min(id) AS first FROM morvenic GROUP BY c_float64", ["n", "first"], False),
    # NULL keys form one group; NULL values are left out of every aggregate
    # but count(*).
    ("SELECT nf, count(*) AS n, count(ni) AS k, sum(ni) AS s, min(ni) AS lo, max(ni) AS hi FROM morvenic "
     "GROUP BY nf", ["nf", "n", "k", "s", "lo", "hi"], False),
    ("SELECT ni, g, count(*) AS n, avg(ni) AS a, max(nf) AS hi FROM morvenic WHERE id % 3 <> 1 GROUP BY ni, g",
     ["ni", "g", "n", "a", "hi"], True),
    # A filter that keeps no row: no group at all.
    ("SELECT g, count(*) AS n, sum(c_float32) AS s FROM morvenic WHERE id < 0 GROUP BY g", ["g", "n", "s"],
     False),
    ("SELECT count(*) AS n, sum(c_int8) AS s, min(c_float32) AS lo FROM morvenic WHERE c_int8 > 127",
     ["n", "s", "lo"], False),
]


@pytest.mark.parametrize("sql, names, approx", AGGREGATES, ids=range(len(AGGREGATES)))
def test_aggregates_agree(wide, sql, names, approx):
    ds, db = wide
    run_both(ds, db, sql, names, approx=approx)


GROUPS_OF_EMPTY = [
    ("SELECT g, count(*) AS n, sum(x) AS s, min(x) AS lo FROM morvenic GROUP BY g", ["g", "n", "s", "lo"]),
    ("SELECT count(*) AS n, sum(x) AS s, avg(x) AS a, max(g) AS hi FROM morvenic", ["n", "s", "a", "hi"]),
    ("SELECT k, count(*) AS n FROM morvenic GROUP BY k", ["k", "n"]),
]


@pytest.mark.parametrize("committed", [False, True])
def test_aggregates_of_a_dataset_without_rows_agree(tmp_path, committed):
    ds = _morvenic.create(str(tmp_path / "empty"),
                          schema={"g": "int64", "x": "float32", "k": _morvenic.types.Nullable("int32")})
    if committed:
        ds.append({"g": np.zeros(0, dtype=np.int64), "x": np.zeros(0, dtype=np.float32),
                   "k": np.zeros(0, dtype=np.int32)})
        ds.commit("no rows")
    db = DuckDB()
    try:
        db.run("CREATE TABLE morvenic (g BIGINT, x FLOAT, k INTEGER)")
        for sql, names in GROUPS_OF_EMPTY:
            run_both(ds, db, sql, names)
    finally:
        db.close()


ORDERS = [
    "SELECT id, c_float32 FROM morvenic ORDER BY c_float32 DESC, id LIMIT 25 OFFSET 3",
    "SELECT id, c_float64 FROM morvenic ORDER BY c_float64, id LIMIT 40",
    "SELECT id, t FROM morvenic ORDER BY t NULLS FIRST, id LIMIT 30 OFFSET 100",
    "SELECT id, c_uint64 FROM morvenic WHERE c_int8 > 0 ORDER BY c_uint64 DESC, id LIMIT 10",
    "SELECT id, ni FROM morvenic ORDER BY ni DESC NULLS LAST, id LIMIT 20 OFFSET 2000",
    "SELECT id, c_float16 FROM morvenic WHERE t LIKE 'a%' ORDER BY c_float16, id DESC LIMIT 15",
    "SELECT id FROM morvenic ORDER BY id DESC LIMIT 5",
    # One sort key: the rows tied at the limit may be any, their values not.
    "SELECT c_int16 FROM morvenic ORDER BY c_int16 DESC LIMIT 12",
    "SELECT c_uint8 FROM morvenic ORDER BY c_uint8 LIMIT 30 OFFSET 4",
    "SELECT c_float32 FROM morvenic ORDER BY c_float32 DESC LIMIT 8",
    "SELECT c_float64 FROM morvenic ORDER BY c_float64 LIMIT 8 OFFSET 1",
    "SELECT c_float16 FROM morvenic ORDER BY c_float16 DESC LIMIT 3",
    # A second key chooses among the rows tied on the first.
    "SELECT id, c_int8 FROM morvenic ORDER BY c_int8 DESC, id LIMIT 20",
    "SELECT id, c_uint16 FROM morvenic ORDER BY c_uint16, id DESC LIMIT 20",
]


@pytest.mark.parametrize("sql", ORDERS, ids=range(len(ORDERS)))
def test_orders_with_limits_agree(wide, sql):
    ds, db = wide
    names = [part.strip() for part in sql.split("SELECT ")[1].split(" FROM")[0].split(",")]
    run_both(ds, db, sql, names, ordered=True)


LITERAL_ROWS = "(VALUES (0, 'zero'), (3, 'three'), (-1, 'minus one'), (127, 'top'), (3, 'again')) AS p(k, w)"

SELF_JOINS = [
    ("SELECT a.id AS x, b.id AS y FROM morvenic a JOIN morvenic b ON a.id = b.id + 1 "
     "WHERE a.c_int8 > 0 AND b.t = 'a'", ["x", "y"]),
    ("SELECT a.id AS x, b.id AS y FROM morvenic a JOIN morvenic b ON a.g = b.g AND a.c_int16 = b.c_int16 "
     "WHERE (a.c_bool OR a.t = 'b') AND (b.c_int8 < 0 OR b.ni IS NULL) AND a.id < 600 AND b.id > 2500",
     ["x", "y"]),
    (f"SELECT m.id AS x, p.w AS w FROM morvenic m JOIN {LITERAL_ROWS} ON m.c_int8 = p.k WHERE m.t IS NOT NULL",
     ["x", "w"]),
    (f"SELECT p.w AS w, count(m.id) AS n FROM {LITERAL_ROWS} LEFT JOIN morvenic m ON m.ni = p.k GROUP BY p.w",
     ["w", "n"]),
]


@pytest.mark.parametrize("sql, names", SELF_JOINS, ids=range(len(SELF_JOINS)))
def test_joins_within_a_dataset_and_with_literal_rows_agree(wide, sql, names):
    ds, db = wide
    run_both(ds, db, sql, names)


@pytest.fixture(scope="module")
def two(tmp_path_factory):
    root = tmp_path_factory.mktemp("reference_two")
    left, left_model = build(str(root / "left"), 3, False)
    rng = np.random.default_rng(9)
    right_url = str(root / "right")
    right = _morvenic.create(right_url, schema={"k": "int16", "w": "text", "v": "float32"})
    right_model = []
    for step in range(4):
        n = 40
        rows = [{"k": int(rng.integers(-25, 26)), "w": TEXTS[int(rng.integers(0, len(TEXTS)))],
                 "v": float(np.float32(rng.normal()))} for _ in range(n)]
        right.append({"k": np.array([r["k"] for r in rows], dtype=np.int16), "w": [r["w"] for r in rows],
                      "v": np.array([r["v"] for r in rows], dtype=np.float32)})
        right.commit(f"step {step}")
        right_model += rows
    db = DuckDB()
    left_url = str(root / "left")
    load(db, left_url, left_model, ref_types())
    load(db, right_url, right_model, {"k": "SMALLINT", "w": "VARCHAR", "v": "FLOAT"})
    yield left_url, right_url, db
    db.close()


TWO_DATASET_JOINS = [
    ('SELECT a.id AS x, b.w AS w, b.v AS v FROM "{l}" a JOIN "{r}" b ON a.c_int16 = b.k '
     "WHERE b.w IN ('a', 'b', 'ab') AND a.c_float32 > 0", ["x", "w", "v"]),
    ('SELECT b.k AS k, count(*) AS n, sum(a.c_int32) AS s FROM "{l}" a JOIN "{r}" b ON a.c_int8 = b.k '
     "WHERE a.t = b.w OR a.ni = 3 GROUP BY b.k", ["k", "n", "s"]),
    ('SELECT a.id AS x, b.k AS k FROM "{l}" a LEFT JOIN "{r}" b ON a.ni = b.k AND b.v > 0 '
     "WHERE a.id < 200", ["x", "k"]),
]


@pytest.mark.parametrize("sql, names", TWO_DATASET_JOINS, ids=range(len(TWO_DATASET_JOINS)))
def test_joins_of_two_datasets_agree(two, sql, names):
    left, right, db = two
    text = sql.format(l=left, r=right)
    got = bridge_rows(_morvenic.sqx.query(text, dialect="postgres"), names)
    compare(got, db.rows(text), False, False, text)


# The column's index answers these: NaN, which the engine sorts above every
# number, and the rows tied at the limit, which the second key orders.
INDEX_ORDERS = [
    ("SELECT id, f FROM morvenic ORDER BY f DESC LIMIT 2", [(1, math.nan), (2, math.inf)]),
    ("SELECT id, f FROM morvenic ORDER BY f LIMIT 6", [(4, -math.inf), (5, 0.0), (0, 1.0), (3, 3.0), (2, math.inf),
                                                       (1, math.nan)]),
    ("SELECT id, x FROM morvenic ORDER BY x DESC, id DESC LIMIT 2", [(5, 7), (4, 7)]),
    ("SELECT id, x FROM morvenic ORDER BY x, id DESC LIMIT 3", [(2, 1), (1, 1), (0, 1)]),
]


def indexed_with_nan(location):
    ds = _morvenic.create(location, schema={"id": "int64", "x": "int8", "f": "float32"})
    ds["x"].create_index("inverted_index")
    ds["f"].create_index("inverted_index")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(6), "x": np.array([1, 1, 1, 2, 7, 7], dtype=np.int8),
               "f": np.array([1, math.nan, math.inf, 3, -math.inf, 0], dtype=np.float32)})
    ds.commit("rows")
    ds.build_indexes()
    return ds


@pytest.mark.parametrize("sql, expected", INDEX_ORDERS, ids=range(len(INDEX_ORDERS)))
def test_orders_over_an_index_keep_nan_and_later_keys(tmp_path, sql, expected):
    ds = indexed_with_nan(str(tmp_path / "ds"))
    names = ["id", sql.split(", ")[1].split(" ")[0]]
    got = [tuple(canonical(v) for v in row) for row in bridge_rows(ds.query(sql, dialect="postgres"), names)]
    assert got == [tuple(canonical(v) for v in row) for row in expected], sql


# The rows DuckDB keeps: NaN is above every number.
INDEX_FILTERS = [("f > 0", [0, 1, 2, 3]), ("f >= 3", [1, 2, 3]), ("f > 'inf'::FLOAT", [1]), ("f < 1", [4, 5]),
                 ("f <= 'inf'::FLOAT", [0, 2, 3, 4, 5]), ("f = 0", [5]), ("f IN (1, 3)", [0, 3]),
                 ("f BETWEEN 1 AND 3", [0, 3]), ("f BETWEEN 1 AND 'nan'::FLOAT", [0, 1, 2, 3]),
                 ("f <> 1", [1, 2, 3, 4, 5]), ("x = 1 AND f > 2", [1, 2])]


def test_filters_over_an_index_keep_the_nan_rows_duckdb_keeps(tmp_path):
    ds = indexed_with_nan(str(tmp_path / "ds"))
    for where, expected in INDEX_FILTERS:
        result = ds.query(f"SELECT id FROM morvenic WHERE {where} ORDER BY id", dialect="postgres")
        assert [int(v) for v in result["id"][0:len(result)]] == expected, where


def test_an_indexed_filter_sees_a_committed_row_updated_after_commit():
    ds = _morvenic.create("mem://pg-reference-index-update", schema={"id": "int64", "x": "int8"})
    ds["x"].create_index("inverted_index")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(6), "x": np.arange(1, 7, dtype=np.int8)})
    ds.commit("rows")
    ds[0]["x"] = -128
    ds.commit("update")
    for where, expected in [("x <= -100", [0]), ("x = 1", [])]:
        result = ds.query(f"SELECT id FROM morvenic WHERE {where}", dialect="postgres")
        assert [int(v) for v in result["id"][0:len(result)]] == expected, where


def test_uncommitted_rows_with_only_null_texts_are_read(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "s": "text"})
    ds.append({"id": np.arange(2), "s": ["a", "b"]})
    ds.commit("rows")
    ds.append({"id": np.arange(2, 3), "s": [None]})
    try:
        result = ds.query("SELECT id, s FROM morvenic ORDER BY id", dialect="postgres")
        # The text column holds no missing value: the None written reads as
        # the empty text.
        assert bridge_rows(result, ["id", "s"]) == [(0, "a"), (1, "b"), (2, "")]
    finally:
        ds.commit("pending rows")
