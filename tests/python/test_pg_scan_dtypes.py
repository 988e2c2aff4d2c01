"""PostgreSQL-dialect scans of every fixed-width dtype (and a text column
beside them), at row counts around the 2048-row block, over one or several
datafiles, each compared with numpy over the values written: all rows back,
aggregates, filters pushed into the scan, a join and a sort that keep the
scanned values past the block that produced them, and the same after rows
are updated and deleted."""
import numpy as np
import pytest

import _morvenic

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64", "bool"]
# (rows, rows per commit): around one block, and over several datafiles
# whose borders are not block borders.
CASES = [(1, 1), (2047, 2047), (2048, 2048), (2049, 2049), (9000, 2500)]


def make_values(rows):
    rng = np.random.default_rng(rows)
    values = {"id": np.arange(rows, dtype=np.int64)}
    for dtype in DTYPES:
        if dtype == "bool":
            values["c_bool"] = rng.integers(0, 2, rows).astype(bool)
        elif dtype.startswith("float"):
            values[f"c_{dtype}"] = (rng.standard_normal(rows) * 100).astype(dtype)
        else:
            info = np.iinfo(dtype)
            values[f"c_{dtype}"] = rng.integers(info.min, info.max, rows, dtype=dtype, endpoint=True)
    values["t"] = np.array([f"r{i}" for i in range(rows)])
    return values


def schema():
    columns = {"id": "int64"}
    columns.update({f"c_{dtype}": dtype for dtype in DTYPES})
    columns["t"] = "text"
    return columns


@pytest.fixture(scope="module", params=CASES, ids=lambda case: f"{case[0]}rows")
def dataset(request, tmp_path_factory):
    rows, step = request.param
    values = make_values(rows)
    ds = _morvenic.create(str(tmp_path_factory.mktemp("dtypes") / "ds"), schema=schema())
    for first in range(0, rows, step):
        ds.append({name: column[first:first + step] for name, column in values.items()})
        ds.commit(f"rows from {first}")
    return ds, values


def read(result, name, dtype):
    n = len(result)
    if dtype == "text":
        return np.array([str(v) for v in result[name][0:n]])
    return np.array(result[name][0:n]).astype(dtype).reshape(n)


def check_all_rows(ds, values, query):
    result = ds.query(query, dialect="postgres")
    assert len(result) == len(values["id"])
    np.testing.assert_array_equal(read(result, "id", "int64"), values["id"])
    for dtype in DTYPES:
        np.testing.assert_array_equal(read(result, f"c_{dtype}", dtype), values[f"c_{dtype}"], err_msg=dtype)
    np.testing.assert_array_equal(read(result, "t", "text"), values["t"])


def test_every_row_comes_back_with_its_values(dataset):
    ds, values = dataset
    check_all_rows(ds, values, "SELECT * FROM morvenic ORDER BY id")


def test_aggregates_match_numpy(dataset):
    ds, values = dataset
    for dtype in DTYPES:
        c = f"c_{dtype}"
        if dtype == "bool":
            result = ds.query(f"SELECT count(*) AS n, sum(CAST({c} AS INTEGER)) AS s FROM morvenic",
                              dialect="postgres")
            assert int(result["s"][0]) == int(values[c].sum())
            continue
        result = ds.query(f"SELECT count(*) AS n, min({c}) AS lo, max({c}) AS hi, sum(CAST({c} AS DOUBLE)) AS s "
                          f"FROM morvenic", dialect="postgres")
        assert int(result["n"][0]) == len(values[c]), dtype
        assert read(result, "lo", dtype)[0] == values[c].min(), dtype
        assert read(result, "hi", dtype)[0] == values[c].max(), dtype
        assert float(result["s"][0]) == pytest.approx(float(values[c].astype(np.float64).sum()), rel=1e-9), dtype


def test_filters_pushed_into_the_scan_keep_the_right_rows(dataset):
    ds, values = dataset
    for dtype in DTYPES:
        c = f"c_{dtype}"
        column = values[c]
        if dtype == "bool":
            where, chosen = f"{c} = true", column
        else:
            pivot = np.sort(column)[len(column) // 2]
            literal = repr(float(pivot)) if dtype.startswith("float") else str(int(pivot))
            where, chosen = f"{c} >= CAST({literal} AS {sql_type(dtype)})", column >= pivot
        result = ds.query(f"SELECT count(*) AS n, sum(id) AS s FROM morvenic WHERE {where}", dialect="postgres")
        assert int(result["n"][0]) == int(chosen.sum()), dtype
        expected = int(values["id"][chosen].sum())
        got = result["s"][0]
        assert (0 if chosen.sum() == 0 else int(got)) == expected, dtype


def sql_type(dtype):
    return {"int8": "TINYINT", "int16": "SMALLINT", "int32": "INTEGER", "int64": "BIGINT", "uint8": "UTINYINT",
            "uint16": "USMALLINT", "uint32": "UINTEGER", "uint64": "UBIGINT", "float32": "REAL",
            "float64": "DOUBLE"}[dtype]


def test_values_kept_past_their_block_by_a_join_and_a_sort(dataset):
    ds, values = dataset
    result = ds.query("SELECT a.id, b.c_int64, b.c_float32, b.c_uint16 FROM morvenic a JOIN morvenic b "
                      "ON a.c_int64 = b.c_int64 AND a.id = b.id ORDER BY b.c_float32 DESC, a.id", dialect="postgres")
    order = np.lexsort((values["id"], -values["c_float32"].astype(np.float64)))
    np.testing.assert_array_equal(read(result, "id", "int64"), values["id"][order])
    np.testing.assert_array_equal(read(result, "c_int64", "int64"), values["c_int64"][order])
    np.testing.assert_array_equal(read(result, "c_float32", "float32"), values["c_float32"][order])
    np.testing.assert_array_equal(read(result, "c_uint16", "uint16"), values["c_uint16"][order])


def test_rows_updated_and_deleted_after_commit(tmp_path):
    rows = 5000
    values = make_values(rows)
    ds = _morvenic.create(str(tmp_path / "ds"), schema=schema())
    for first in range(0, rows, 2100):
        ds.append({name: column[first:first + 2100] for name, column in values.items()})
        ds.commit(f"rows from {first}")
    for row, value in [(0, 11), (2047, -12), (2048, 13), (4999, 14)]:
        ds[row]["c_int32"] = value
        values["c_int32"][row] = value
    ds.commit("updated")
    deleted = [1, 2048, 2049, 4100]
    for row in reversed(deleted):
        ds.delete(row)
    ds.commit("deleted")
    kept = np.setdiff1d(np.arange(rows), deleted)
    check_all_rows(ds, {name: column[kept] for name, column in values.items()}, "SELECT * FROM morvenic ORDER BY id")


def test_an_empty_dataset_scans_no_rows(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema=schema())
    result = ds.query("SELECT count(*) AS n, sum(c_int64) AS s FROM morvenic WHERE c_float32 > 0",
                      dialect="postgres")
    assert int(result["n"][0]) == 0
    assert len(ds.query("SELECT * FROM morvenic", dialect="postgres")) == 0


def test_nulls_of_one_datafile_stay_null_beside_plain_datafiles(tmp_path):
    # Nulls in the middle datafile only: the blocks of the datafiles around it
    # hold plain numbers, the blocks over it do not.
    rows, part = 7500, 2500
    n = [None if part <= i < 2 * part and i % 7 == 0 else np.int32(i * 3 - 5000) for i in range(rows)]
    f = [None if part <= i < 2 * part and i % 5 == 0 else float(i) / 8 for i in range(rows)]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "n": _morvenic.types.Nullable("int32"),
                                                        "f": _morvenic.types.Nullable("float64")})
    for first in range(0, rows, part):
        ds.append({"id": np.arange(first, first + part, dtype=np.int64), "n": n[first:first + part],
                   "f": f[first:first + part]})
        ds.commit("part")
    result = ds.query("SELECT id, n, f FROM morvenic ORDER BY id", dialect="postgres")
    assert len(result) == rows
    assert [None if v is None else int(v) for v in result["n"][0:rows]] == [None if v is None else int(v) for v in n]
    assert [None if v is None else float(v) for v in result["f"][0:rows]] == f
    known = np.array([v for v in n if v is not None], dtype=np.int64)
    result = ds.query("SELECT count(n) AS c, sum(n) AS s, count(*) FILTER (WHERE n > 0) AS p FROM morvenic",
                      dialect="postgres")
    assert (int(result["c"][0]), int(result["s"][0]), int(result["p"][0])) == (
        len(known), int(known.sum()), int((known > 0).sum()))
