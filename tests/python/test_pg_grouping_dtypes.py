"""Postgres-dialect GROUP BY, filters and aggregates over every fixed-width
dtype the scan copies into the engine's vectors as they are stored (and
nullable ones beside them), against a plain DuckDB over the same numpy
values: over several datafiles whose borders fall inside the engine's
2048-row vectors, with rows not committed yet, through a filtered view of
the dataset, and with rows deleted at those borders."""
import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB
from reference_rows import assert_same_rows_as_duckdb

# Commits of these sizes: vector borders fall inside datafiles, and the
# datafiles' own borders fall inside vectors.
SIZES = [3, 2045, 2050, 7, 4096, 1001, 6000]
PENDING = 2100
# Rows deleted after the commits: the whole first datafile, the rows at
# block and datafile borders, the whole seven-row datafile, runs inside a
# datafile (one across a block border) and across a datafile border, and
# the last row.
DELETED = sorted({0, 1, 2, 2047, 2048, 3000, 4095, 4096, 4097, 15201} | set(range(4098, 4105)) |
                 set(range(8190, 8211)) | set(range(10230, 10250)))
# (column, stored type, DuckDB type).
COLUMNS = [
    ("id", "int64", "BIGINT"),
    ("i8", "int8", "TINYINT"),
    ("i16", "int16", "SMALLINT"),
    ("i32", "int32", "INTEGER"),
    ("i64", "int64", "BIGINT"),
    ("u8", "uint8", "UTINYINT"),
    ("u16", "uint16", "USMALLINT"),
    ("u32", "uint32", "UINTEGER"),
    ("u64", "uint64", "UBIGINT"),
    ("f32", "float32", "FLOAT"),
    ("f64", "float64", "DOUBLE"),
    ("bo", "bool", "BOOLEAN"),
    ("n8", _morvenic.types.Nullable("int8"), "TINYINT"),
    ("nu64", _morvenic.types.Nullable("uint64"), "UBIGINT"),
    ("nf32", _morvenic.types.Nullable("float32"), "FLOAT"),
]
NULLABLE = {"n8", "nu64", "nf32"}
# The rows the filtered view keeps.
VIEW_FILTER = "id % 3 <> 1"


def make_values(first, count):
    """Values reaching each type's extremes, with few distinct values in the
    narrow types so that they make groups."""
    ids = np.arange(first, first + count, dtype=np.int64)
    top = np.uint64(2**64 - 1)
    return {
        "id": ids,
        "i8": ((ids * 37) % 256 - 128).astype(np.int8),
        "i16": (((ids * 7) % 9 - 4) * 8191).astype(np.int16),
        "i32": ((ids * 104729) % 2001 - 1000).astype(np.int32) * np.int32(1 << 20),
        "i64": ((ids * 31) % 11 - 5) * (np.int64(1) << 59),
        "u8": ((ids * 13) % 256).astype(np.uint8),
        "u16": ((ids * 7919) % 65536).astype(np.uint16),
        "u32": (np.uint32(4294967295) - ((ids * 3) % 5).astype(np.uint32) * np.uint32(1 << 30)),
        "u64": top - ((ids * 11) % 7).astype(np.uint64) * np.uint64(1 << 61),
        "f32": (((ids * 104723) % 65521) / 65521 * 200 - 100).astype(np.float32),
        "f64": (ids % 977) * 1.5 - 700.25,
        "bo": (ids * 5) % 3 == 0,
        "n8": ((ids * 17) % 9 - 4).astype(np.int8),
        "nu64": top - ((ids * 19) % 13).astype(np.uint64) * np.uint64(1 << 60),
        "nf32": (((ids * 7) % 1009) / 8.0 - 60.0).astype(np.float32),
    }


def null_of(name, ids):
    return {"n8": ids % 7 == 3, "nu64": ids % 5 == 1, "nf32": ids % 4 == 2}[name]


def with_nulls(values):
    out = dict(values)
    for name in NULLABLE:
        nulls = null_of(name, values["id"])
        python = float if name == "nf32" else int
        out[name] = [None if n else python(v) for v, n in zip(values[name], nulls)]
    return out


def literal(name, value, null):
    if null:
        return "NULL"
    if name == "bo":
        return "true" if value else "false"
    if name in ("f32", "f64", "nf32"):
        # An exponent makes the literal a DOUBLE, which holds the value exactly.
        return f"{float(value):.17e}"
    return str(int(value))


def load(db, values, keep):
    names = [c[0] for c in COLUMNS]
    ids = values["id"]
    nulls = {n: null_of(n, ids) if n in NULLABLE else np.zeros(len(ids), dtype=bool) for n in names}
    kept = np.flatnonzero(keep)
    for first in range(0, len(kept), 2000):
        text = ", ".join("(" + ", ".join(literal(n, values[n][i], nulls[n][i]) for n in names) + ")"
                         for i in kept[first:first + 2000])
        db.run(f"INSERT INTO morvenic VALUES {text}")


@pytest.fixture(scope="module", params=["committed", "pending", "filtered view", "deleted rows"])
def grouped(request, tmp_path_factory):
    schema = {name: stored for name, stored, _ in COLUMNS}
    ds = _morvenic.create(str(tmp_path_factory.mktemp("grouping_dtypes") / "ds"), schema=schema)
    first = 0
    for size in SIZES:
        ds.append(with_nulls(make_values(first, size)))
        ds.commit(f"rows from {first}")
        first += size
    if request.param != "committed":
        ds.append(with_nulls(make_values(first, PENDING)))
        first += PENDING
    values = make_values(0, first)
    keep = np.ones(first, dtype=bool)
    source = ds
    if request.param == "filtered view":
        source = ds.query(f"SELECT * WHERE {VIEW_FILTER}")
        keep = values["id"] % 3 != 1
    if request.param == "deleted rows":
        # From the last, so that each position still names the row written there.
        for row in reversed(DELETED):
            ds.delete(row)
        ds.commit("deleted")
        keep[DELETED] = False
    db = DuckDB()
    db.run("SET threads = 1")
    db.run("CREATE TABLE morvenic (" + ", ".join(f"{n} {t}" for n, _, t in COLUMNS) + ")")
    load(db, values, keep)
    yield source, db
    db.close()


QUERIES = [
    "SELECT i8, count(*) AS n, sum(i16) AS s, min(u32) AS lo, max(u64) AS hi FROM morvenic GROUP BY i8",
    "SELECT u8, sum(i32) AS s, min(f32) AS lo, max(f64) AS hi, avg(u16) AS a FROM morvenic GROUP BY u8",
    "SELECT bo, count(*) AS n, sum(u8) AS s, min(i8) AS lo, max(i64) AS hi, sum(f32) AS f FROM morvenic GROUP BY bo",
    "SELECT i16, count(*) AS n, sum(i64) AS s, min(u16) AS lo, max(f32) AS hi FROM morvenic GROUP BY i16",
    "SELECT u32, i64, count(*) AS n, sum(f64) AS s, min(u64) AS lo FROM morvenic GROUP BY u32, i64",
    "SELECT u64, count(*) AS n, sum(u32) AS s, avg(i8) AS a FROM morvenic GROUP BY u64",
    # NULL keys make a group of their own; NULL values count in count(*)
    # only, and a group of only NULL values has NULL sums and bounds.
    "SELECT n8, count(*) AS n, count(nf32) AS c, sum(nf32) AS s, min(nu64) AS lo, max(nu64) AS hi, "
    "avg(nf32) AS a FROM morvenic GROUP BY n8",
    "SELECT nu64, count(*) AS n, sum(n8) AS s, max(nf32) AS hi FROM morvenic GROUP BY nu64",
    "SELECT u8, count(*) AS n, sum(f64) AS s FROM morvenic WHERE i16 > 0 AND u32 >= 3221225471 GROUP BY u8",
    "SELECT i8, count(*) AS n, max(u16) AS hi FROM morvenic WHERE bo AND f32 < 0 GROUP BY i8",
    "SELECT n8, count(*) AS n, sum(i32) AS s FROM morvenic WHERE nu64 IS NULL OR nf32 > 0 GROUP BY n8",
    "SELECT bo, count(*) AS n FROM morvenic WHERE u64 < 13835058055282163712 GROUP BY bo",
    "SELECT count(*) AS n, sum(i8) AS a, sum(u16) AS b, min(i64) AS c, max(u64) AS d, sum(f64) AS e, "
    "min(f32) AS f, sum(nf32) AS g, count(n8) AS h FROM morvenic",
]


@pytest.mark.parametrize("sql", QUERIES, ids=range(len(QUERIES)))
def test_groups_of_every_fixed_width_dtype_agree_with_duckdb(grouped, sql):
    source, db = grouped
    assert_same_rows_as_duckdb(source.query(sql, dialect="postgres"), db.rows(sql), sql)
