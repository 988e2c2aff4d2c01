#!/usr/bin/python3
"""PostgreSQL-dialect queries through the SQL bridge, from Python up to the
result view, next to DuckDB (the shipped third_party/duckdb library) over
the same values as a native table and as a Parquet file, in one run:

- a filtered count, GROUP BY with aggregates and ORDER BY ... LIMIT 10;
- the top 10 by cosine similarity over float32[32] vectors, over a column
  with a clustered index and over the same vectors without one;
- text filters `t = 'word'`, `t LIKE 'wo%'` and `t LIKE '%or%'` over one
  word per row drawn Zipf-like from 5,000, reading the matching ids, next
  to DuckDB at its default threads and at one thread, the three runs taken
  in turn, medians of 5, with the goals (at least DuckDB at one thread, at
  least half of DuckDB at its default threads);
- then the rows with goals: GROUP BY g with 5 aggregates, WHERE x > 0.5
  reading id, and the point query id = 12345, each timed alternately with
  DuckDB's native table at its default threads and at one thread (medians
  of 5 rounds), beside their goals.

A query over many rows runs on up to the usable CPUs, shared between the
queries running at once; a point query keeps one thread.

    PYTHONPATH=build /usr/bin/python3 bench/pg_bridge.py [rows]

Ratios above 1 mean the bridge is faster. The dataset lives in a temporary
directory that is removed at the end."""

import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import _morvenic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_paths import DuckDB, best_seconds, commit  # noqa: E402
from text_filters import to_duck  # noqa: E402

DIM = 32


def vectors(rows):
    """Row i, element k: sin(i / 1000 + 1.7 k) * cos(0.37 i + k), computed
    the same way here and in DuckDB, a slice of rows at a time: under an
    address-space limit the float64 temporaries of a million rows at once
    left no room for the engines."""
    out = np.empty((rows, DIM), dtype=np.float32)
    k = np.arange(DIM, dtype=np.float64)[None, :]
    for start in range(0, rows, 100_000):
        i = np.arange(start, min(rows, start + 100_000), dtype=np.float64)[:, None]
        out[start:start + 100_000] = np.sin(i / 1000 + 1.7 * k) * np.cos(0.37 * i + k)
    return out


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


SYLLABLES = ["wo", "rd", "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "or", "ze", "an", "be", "cu", "di"]


def zipf_words(rows, rng):
    """One word per row, of 5,000 words of one to four syllables ("word"
    among them), the k-th most frequent drawn with weight 1 / k."""
    vocabulary = set()
    while len(vocabulary) < 5000:
        vocabulary.add("".join(rng.choice(SYLLABLES, rng.integers(1, 5))))
    vocabulary.discard("word")
    vocabulary = ["word"] + sorted(vocabulary)[:4999]
    rng.shuffle(vocabulary)
    weights = 1.0 / np.arange(1, len(vocabulary) + 1)
    picks = rng.choice(len(vocabulary), rows, p=weights / weights.sum())
    return [vocabulary[p] for p in picks]


def text_filters(duck, directory, rows):
    texts = zipf_words(rows, np.random.default_rng(82))
    ds = commit(os.path.join(directory, "words"), {"id": "int64", "t": "str"},
                {"id": np.arange(rows, dtype=np.int64), "t": texts})
    to_duck(duck, directory, "words", "t", texts)
    print(f"\n{rows} rows (id, t one of 5,000 words, Zipf-like); medians of 5, the three runs in turn")
    print(f"{'postgres text filter':<22} {'rows':>8} {'ours ms':>8} {'1t ms':>7} {'all ms':>7} {'vs 1t':>7} "
          f"{'goal':>5} {'vs all':>7} {'goal':>5}")
    for where, model in (("t = 'word'", lambda w: w == "word"), ("t LIKE 'wo%'", lambda w: w.startswith("wo")),
                         ("t LIKE '%or%'", lambda w: "or" in w)):
        def ours():
            result = ds.query(f"SELECT id FROM morvenic WHERE {where}", dialect="postgres")
            return np.asarray(result["id"][0:len(result)])

        def theirs(threads):
            duck.run(f"SET threads = {threads}")
            return duck.run(f"SELECT id FROM words WHERE {where}", [(0, np.int64)])[1][0]

        expected = np.array([i for i, w in enumerate(texts) if model(w)], dtype=np.int64)
        same = np.array_equal(np.sort(ours()), expected) and np.array_equal(np.sort(theirs(1)), expected)
        runs = {"ours": ours, "1": lambda: theirs(1), "all": lambda: theirs(os.cpu_count())}
        times = {name: [] for name in runs}
        for _ in range(5):
            for name, run in runs.items():
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        t_ours, one, every = (statistics.median(times[name]) for name in ("ours", "1", "all"))
        print(f"{where:<22} {len(expected):8d} {t_ours * 1e3:8.1f} {one * 1e3:7.1f} {every * 1e3:7.1f} "
              f"{one / t_ours:6.2f}x {'>=1':>5} {every / t_ours:6.2f}x {'>=0.5':>5}" +
              ("" if same else "  (results differ)"))
    duck.run(f"SET threads = {os.cpu_count()}")


# (name, text, goal ratio, anchor the goal is against, whether the ids are read)
GOAL_CASES = [
    ("GROUP BY g, 5 aggregates", "SELECT g, avg(x), sum(x), min(x), max(x), count(*) FROM {t} GROUP BY g",
     0.67, "all", False),
    ("WHERE x > 0.5, read id", "SELECT id FROM {t} WHERE x > 0.5", 1.0, "all", True),
    ("point query id = 12345", "SELECT id, x FROM {t} WHERE id = 12345", 0.67, "1", True),
]
ROUNDS = 5


def goal_rows(ds, duck):
    """Each round times ours, DuckDB at its default threads and DuckDB at one
    thread, one after the other; the medians of the rounds are compared."""
    print(f"\n{'query':<26} {'bridge ms':>10} {'DuckDB all':>11} {'DuckDB 1t':>10} {'vs all':>8} {'vs 1t':>8} "
          f"{'goal':>14}  met")
    for name, sql, goal, against, read_id in GOAL_CASES:
        def ours():
            result = ds.query(sql.format(t="morvenic"), dialect="postgres")
            if read_id:
                np.asarray(result["id"][0:len(result)])
        duck_sql = sql.format(t="t")
        columns = [(0, np.int64)] if read_id else ()
        runs = {"ours": ours, "all": lambda: duck.run(duck_sql, columns), "1": lambda: duck.run(duck_sql, columns)}
        times = {key: [] for key in runs}
        for key, run in runs.items():
            duck.run("SET threads = 1" if key == "1" else f"SET threads = {os.cpu_count()}")
            run()
        for _ in range(ROUNDS):
            for key, run in runs.items():
                duck.run("SET threads = 1" if key == "1" else f"SET threads = {os.cpu_count()}")
                start = time.perf_counter()
                run()
                times[key].append(time.perf_counter() - start)
        duck.run(f"SET threads = {os.cpu_count()}")
        m = {key: statistics.median(values) for key, values in times.items()}
        ratio_all, ratio_one = m["all"] / m["ours"], m["1"] / m["ours"]
        met = (ratio_all if against == "all" else ratio_one) >= goal
        anchor = "all threads" if against == "all" else "1 thread"
        print(f"{name:<26} {m['ours'] * 1e3:10.2f} {m['all'] * 1e3:11.2f} {m['1'] * 1e3:10.2f} {ratio_all:7.2f}x "
              f"{ratio_one:7.2f}x {'>= ' + str(goal) + 'x ' + anchor:>14}  {'yes' if met else 'no'}")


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
        query = values["emb"][rows // 3] + 0.01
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
        text_filters(duck, directory, rows)
        goal_rows(ds, duck)
    finally:
        duck.close()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
