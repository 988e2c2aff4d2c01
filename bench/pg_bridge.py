#!/usr/bin/python3
"""PostgreSQL-dialect queries through the SQL bridge, from Python up to the
result view, next to DuckDB (the shipped third_party/duckdb library) over
the same values as a native table and as a Parquet file, in one run:

- a filtered count, GROUP BY with aggregates and ORDER BY ... LIMIT 10;
- the top 10 by cosine similarity over float32[32] vectors, over a column
  with a clustered index and over the same vectors without one.

The bridge runs each query on one thread, so DuckDB is timed at one thread
(the ratios), with DuckDB at all threads printed beside it.

    PYTHONPATH=build /usr/bin/python3 bench/pg_bridge.py [rows]

Ratios above 1 mean the bridge is faster. The dataset lives in a temporary
directory that is removed at the end."""

import os
import shutil
import sys
import tempfile

import numpy as np

import _morvenic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_paths import DuckDB, best_seconds, commit  # noqa: E402

DIM = 32


def vectors(rows):
    """Row i, element k: sin(i / 1000 + 1.7 k) * cos(0.37 i + k), computed
    the same way here and in DuckDB."""
    i = np.arange(rows, dtype=np.float64)[:, None]
    k = np.arange(DIM, dtype=np.float64)[None, :]
    return (np.sin(i / 1000 + 1.7 * k) * np.cos(0.37 * i + k)).astype(np.float32)


def load(duck, rows, directory):
    duck.run(f"""CREATE TABLE t AS SELECT range AS id, (hash(range) % 100)::BIGINT AS g,
                 ((hash(range + 1000003) % 16777216)::DOUBLE / 16777216)::FLOAT AS x,
                 list_transform(range({DIM}), k -> (sin(range / 1000 + 1.7 * k) * cos(0.37 * range + k))::FLOAT)
                     AS emb
                 FROM range({rows}) ORDER BY id""")
    parquet = os.path.join(directory, "t.parquet")
    duck.run(f"COPY t TO '{parquet}' (FORMAT PARQUET)")
    _, (ids, g, x) = duck.run("SELECT id, g, x FROM t ORDER BY id", [(0, np.int64), (1, np.int64), (2, np.float32)])
    v = vectors(rows)
    return parquet, {"id": ids, "g": g, "x": x, "emb": v, "plain": v}


def cases(query):
    q = "[" + ", ".join(repr(float(c)) for c in query) + "]"
    return [
        ("filtered count", "SELECT count(*) FROM {t} WHERE x > 0.5", None),
        ("GROUP BY g, 5 aggregates",
         "SELECT g, avg(x), sum(x), min(x), max(x), count(*) FROM {t} GROUP BY g ORDER BY g", None),
        ("ORDER BY x DESC LIMIT 10", "SELECT id FROM {t} ORDER BY x DESC LIMIT 10", None),
        ("top 10 cosine, index", "SELECT id FROM {t} ORDER BY cosine_similarity(emb, " + q + ") DESC LIMIT 10",
         "SELECT id FROM {t} ORDER BY list_cosine_similarity(emb, " + q + "::FLOAT[]) DESC LIMIT 10"),
        ("top 10 cosine, no index", "SELECT id FROM {t} ORDER BY cosine_similarity(plain, " + q + ") DESC LIMIT 10",
         "SELECT id FROM {t} ORDER BY list_cosine_similarity(emb, " + q + "::FLOAT[]) DESC LIMIT 10"),
    ]


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    directory = tempfile.mkdtemp(prefix="morvenic_bench_pg_bridge_")
    duck = DuckDB()
    try:
        parquet, values = load(duck, rows, directory)
        ds = commit(os.path.join(directory, "rows"),
                    {"id": "int64", "g": "int64", "x": "float32", "emb": _morvenic.types.Embedding(DIM),
                     "plain": _morvenic.types.Array("float32", shape=[DIM])}, values, step=100_000)
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
        query = vectors(rows)[rows // 3] + 0.01
        sources = {"table": "t", "Parquet": f"read_parquet('{parquet}')"}
        print(f"{rows} rows (id, g in 100 groups, x float32, float32[{DIM}] vectors), best of 5, page cache warm")
        print(f"{'query':<26} {'bridge ms':>10} {'Parquet 1t':>11} {'table 1t':>9} {'Parquet all':>12} "
              f"{'table all':>10} {'vs Parquet 1t':>14} {'vs table 1t':>12}")
        for name, sql, duck_sql in cases(query):
            duck_sql = duck_sql or sql
            ours = lambda: ds.query(sql.format(t="morvenic"), dialect="postgres")  # noqa: E731
            timings = {}
            for threads in ("1", "all"):
                duck.run("SET threads = 1" if threads == "1" else f"SET threads = {os.cpu_count()}")
                for source, text in sources.items():
                    timings[(source, threads)] = best_seconds(lambda: duck.run(duck_sql.format(t=text)))
            t_ours = best_seconds(ours)
            print(f"{name:<26} {t_ours * 1e3:10.1f} {timings[('Parquet', '1')] * 1e3:11.1f} "
                  f"{timings[('table', '1')] * 1e3:9.1f} {timings[('Parquet', 'all')] * 1e3:12.1f} "
                  f"{timings[('table', 'all')] * 1e3:10.1f} {timings[('Parquet', '1')] / t_ours:13.2f}x "
                  f"{timings[('table', '1')] / t_ours:11.2f}x")
    finally:
        duck.close()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
