#!/usr/bin/python3
"""The query paths users run most, from Python, up to values a caller holds,
next to baselines measured in the same run:

- a filtered scan with its result column read, ORDER BY ... LIMIT 10 and
  GROUP BY with AVG, SUM, AMIN, AMAX and the group sizes, against DuckDB
  (the shipped third_party/duckdb library, through its C interface) over a
  Parquet file and over its native table holding the same values;
- the exact top 10 by L2 distance and by cosine similarity over float32[128]
  vectors, against numpy brute force (a matrix product and argpartition).

    PYTHONPATH=build /usr/bin/python3 bench/query_paths.py [rows] [vector rows]

Ratios above 1 mean we are faster. The dataset lives in a temporary
directory that is removed at the end."""

import ctypes
import os
import shutil
import sys
import tempfile
import time

# Before numpy: bench_support caps OpenBLAS's threads under an address-space
# limit.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import blas_note, row_norms  # noqa: E402

import numpy as np  # noqa: E402

import _morvenic  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DUCKDB_LIBRARY = os.path.join(ROOT, "third_party", "duckdb", "lib", "libduckdb.so")


class DuckDB:
    """The few calls of DuckDB's C interface the baselines need. A result is
    materialised by the query call itself, as ours is once read."""

    class Result(ctypes.Structure):
        # duckdb_result: deprecated counters, then an opaque internal pointer.
        _fields_ = [("column_count", ctypes.c_uint64), ("row_count", ctypes.c_uint64),
                    ("rows_changed", ctypes.c_uint64), ("columns", ctypes.c_void_p),
                    ("error_message", ctypes.c_char_p), ("internal_data", ctypes.c_void_p)]

    def __init__(self):
        lib = ctypes.CDLL(DUCKDB_LIBRARY)
        lib.duckdb_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_connect.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_query.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(DuckDB.Result)]
        lib.duckdb_result_error.argtypes = [ctypes.POINTER(DuckDB.Result)]
        lib.duckdb_result_error.restype = ctypes.c_char_p
        lib.duckdb_row_count.argtypes = [ctypes.POINTER(DuckDB.Result)]
        lib.duckdb_row_count.restype = ctypes.c_uint64
        lib.duckdb_column_data.argtypes = [ctypes.POINTER(DuckDB.Result), ctypes.c_uint64]
        lib.duckdb_column_data.restype = ctypes.c_void_p
        lib.duckdb_destroy_result.argtypes = [ctypes.POINTER(DuckDB.Result)]
        lib.duckdb_disconnect.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_close.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        lib.duckdb_je_mallctl.argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                          ctypes.c_size_t]
        self.lib = lib
        self.db = ctypes.c_void_p()
        self.con = ctypes.c_void_p()
        if lib.duckdb_open(None, ctypes.byref(self.db)) != 0 or lib.duckdb_connect(self.db, ctypes.byref(self.con)):
            raise RuntimeError("DuckDB could not be opened")

    def run(self, sql, columns=()):
        """Runs `sql`; returns its row count and copies of the numeric
        columns named by (index, numpy dtype) in `columns`."""
        result = DuckDB.Result()
        if self.lib.duckdb_query(self.con, sql.encode(), ctypes.byref(result)) != 0:
            message = self.lib.duckdb_result_error(ctypes.byref(result)).decode()
            self.lib.duckdb_destroy_result(ctypes.byref(result))
            raise RuntimeError(f"DuckDB: {message}")
        rows = self.lib.duckdb_row_count(ctypes.byref(result))
        copies = []
        for index, dtype in columns:
            pointer = self.lib.duckdb_column_data(ctypes.byref(result), index)
            buffer = (ctypes.c_char * (rows * np.dtype(dtype).itemsize)).from_address(pointer)
            copies.append(np.frombuffer(buffer, dtype=dtype).copy())
        self.lib.duckdb_destroy_result(ctypes.byref(result))
        return rows, copies

    def close(self):
        """Closes the database, which ends its threads; a second close does
        nothing."""
        if self.db:
            self.lib.duckdb_disconnect(ctypes.byref(self.con))
            self.lib.duckdb_close(ctypes.byref(self.db))
            self.db = ctypes.c_void_p()

    def give_back_freed(self):
        """Has the library's allocator (every arena of it: this database's
        and our query engine's) purge the pages it keeps free now rather than
        over the next second; with bench_support's setting under an
        address-space limit it unmaps them too."""
        everything = b"arena.4096.purge"  # 4096: every arena
        if self.lib.duckdb_je_mallctl(everything, None, None, None, ctypes.c_size_t(0)) != 0:
            raise RuntimeError("DuckDB's allocator refused to purge its free pages")


def best_seconds(run, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def load_duckdb(duck, rows, directory):
    """The native table t, the same values as a Parquet file, and as numpy
    columns for our dataset. The values are hashes of the row number, so
    every run sees the same ones."""
    duck.run(f"""CREATE TABLE t AS SELECT range AS id, (hash(range) % 100)::BIGINT AS g,
                 ((hash(range + 1000003) % 16777216)::DOUBLE / 16777216)::FLOAT AS x
                 FROM range({rows}) ORDER BY id""")
    parquet = os.path.join(directory, "t.parquet")
    duck.run(f"COPY t TO '{parquet}' (FORMAT PARQUET)")
    _, (ids, g, x) = duck.run("SELECT id, g, x FROM t ORDER BY id", [(0, np.int64), (1, np.int64), (2, np.float32)])
    return parquet, {"id": ids, "g": g, "x": x}


def commit(location, schema, values, step=250_000):
    ds = _morvenic.create(location, schema=schema)
    count = len(next(iter(values.values())))
    for start in range(0, count, step):
        ds.append({name: column[start:start + step] for name, column in values.items()})
    ds.commit("bench rows")
    return _morvenic.open(location)


def agrees(ours, theirs):
    """Whether our values are DuckDB's: exact for rows, within float32
    rounding for the aggregates (our float32 sums accumulate in float32)."""
    if isinstance(ours, list):
        return len(ours) == len(theirs) and all(
            len(a) == len(b) and np.allclose(np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64),
                                             rtol=1e-3) for a, b in zip(ours, theirs))
    return np.array_equal(np.asarray(ours), np.asarray(theirs))


def same_rows(ours, theirs):
    """The filter's rows in any order: DuckDB's parallel scan gives no order."""
    return np.array_equal(np.sort(ours), np.sort(theirs))


def row_cases(ds, duck, parquet, values):
    """(name, ours, DuckDB over a FROM clause, check of ours) per query."""
    x = values["x"]

    def filtered():
        result = ds.query("SELECT * WHERE x > 0.5")
        return result["id"][0:len(result)]

    def duck_filtered(source):
        return duck.run(f"SELECT id FROM {source} WHERE x > 0.5", [(0, np.int64)])[1][0]

    def top():
        result = ds.query("SELECT * ORDER BY x DESC LIMIT 10")
        return result["id"][0:len(result)]

    def duck_top(source):
        return duck.run(f"SELECT id FROM {source} ORDER BY x DESC, id DESC LIMIT 10", [(0, np.int64)])[1][0]

    def groups():
        result = ds.query("SELECT AMIN(g) AS k, AVG(x) AS a, SUM(x) AS s, AMIN(x) AS lo, AMAX(x) AS hi, "
                          "SHAPE(x)[0] AS n GROUP BY g")
        columns = [result[name][0:len(result)] for name in ("k", "a", "s", "lo", "hi", "n")]
        order = np.argsort(columns[0])
        return [np.asarray(c)[order] for c in columns[1:]]

    def duck_groups(source):
        return duck.run(f"SELECT g, AVG(x), SUM(x), MIN(x), MAX(x), COUNT(*) FROM {source} GROUP BY g ORDER BY g",
                        [(1, np.float64), (2, np.float64), (3, np.float32), (4, np.float32), (5, np.int64)])[1]

    return [("filtered scan + read id", filtered, duck_filtered, same_rows),
            ("ORDER BY x DESC LIMIT 10", top, duck_top, agrees),
            ("GROUP BY g, 4 aggregates", groups, duck_groups, agrees)]


def vector_cases(directory, rows, dim=128):
    """(name, ours, numpy brute force) for the exact top 10 by L2 distance
    and by cosine similarity; both sides return the ids of the ten rows."""
    rng = np.random.default_rng(128)
    vectors = rng.standard_normal((rows, dim), dtype=np.float32)
    query = rng.standard_normal(dim, dtype=np.float32)
    ds = commit(os.path.join(directory, "vectors"),
                {"id": "int64", "v": _morvenic.types.Array("float32", shape=[dim])},
                {"id": np.arange(rows, dtype=np.int64), "v": vectors}, step=100_000)
    literal = "ARRAY[" + ", ".join(repr(float(c)) for c in query) + "]"

    def ours(order):
        def run():
            result = ds.query(f"SELECT id ORDER BY {order} LIMIT 10")
            return result["id"][0:len(result)]
        return run

    def numpy_l2():
        distances = np.einsum("ij,ij->i", vectors, vectors) - 2 * (vectors @ query)
        best = np.argpartition(distances, 10)[:10]
        return best[np.argsort(distances[best], kind="stable")]

    def numpy_cosine():
        scores = (vectors @ query) / (row_norms(vectors) * np.linalg.norm(query))
        best = np.argpartition(-scores, 10)[:10]
        return best[np.argsort(-scores[best], kind="stable")]

    return [("top 10 by L2_NORM", ours(f"L2_NORM(v - {literal})"), numpy_l2),
            ("top 10 by COSINE_SIMILARITY", ours(f"COSINE_SIMILARITY(v, {literal}) DESC"), numpy_cosine)]


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    vector_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    directory = tempfile.mkdtemp(prefix="morvenic_bench_query_paths_")
    duck = DuckDB()
    try:
        parquet, values = load_duckdb(duck, rows, directory)
        ds = commit(os.path.join(directory, "rows"), {"id": "int64", "g": "int64", "x": "float32"}, values)
        print(f"{rows} rows (id int64, g int64 in 100 groups, x float32), best of 5, page cache warm")
        print(f"{'query':<28} {'ours ms':>9} {'Parquet ms':>11} {'table ms':>9} "
              f"{'vs Parquet':>11} {'vs table':>9}")
        for name, ours, baseline, check in row_cases(ds, duck, parquet, values):
            same = check(ours(), baseline("t"))
            t_ours = best_seconds(ours)
            t_parquet = best_seconds(lambda: baseline(f"read_parquet('{parquet}')"))
            t_table = best_seconds(lambda: baseline("t"))
            print(f"{name:<28} {t_ours * 1e3:9.1f} {t_parquet * 1e3:11.1f} {t_table * 1e3:9.1f} "
                  f"{t_parquet / t_ours:10.2f}x {t_table / t_ours:8.2f}x" + ("" if same else "  (results differ)"))
        print(f"\n{vector_rows} rows of float32[128], exact top 10, best of 5")
        print(f"{'query':<28} {'ours ms':>9} {'numpy ms':>9} {'vs numpy':>9}")
        for name, ours, baseline in vector_cases(directory, vector_rows):
            same = set(ours().tolist()) == set(baseline().tolist())
            t_ours = best_seconds(ours)
            t_numpy = best_seconds(baseline)
            print(f"{name:<28} {t_ours * 1e3:9.1f} {t_numpy * 1e3:9.1f} {t_numpy / t_ours:8.2f}x"
                  + ("" if same else "  (the ten rows differ)") + blas_note())
    finally:
        duck.close()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
