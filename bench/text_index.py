#!/usr/bin/python3
"""Index-backed queries next to baselines measured in the same run:

- a BM25 index over short documents against SQLite FTS5 and its bm25()
  (Debian's SQLite through Python's sqlite3 module) over the same documents:
  build time, the latency of 100 queries, and how many of each query's top 10
  the two agree on;
- an inverted index on an int32 year column against the same query over the
  same rows without the index: `year > 2000` (about 19% of the rows) and
  `year = 2001`.

    PYTHONPATH=build /usr/bin/python3 bench/text_index.py [documents] [year rows]

Ratios above 1 mean we are faster. Everything is generated from fixed seeds
in a temporary directory that is removed at the end."""

import shutil
import sqlite3
import sys
import tempfile
import time

import numpy as np

import _morvenic

SYLLABLES = ["ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "ze", "ba", "do", "fu", "gi", "ha", "jo", "pe"]
QUERIES = 100
YEAR_WARMUP = 5
YEAR_RUNS = 50
TOP = 10


def vocabulary(size, rng):
    words = set()
    while len(words) < size:
        words.add("".join(rng.choice(SYLLABLES, rng.integers(2, 5))))
    return sorted(words)


def documents(count, rng):
    """Documents of 4 to 16 words drawn from a Zipf-like distribution over a
    vocabulary of 20,000 words, as short texts (titles, captions) are."""
    # Frequency must not follow the alphabet.
    words = rng.permutation(np.array(vocabulary(20000, rng)))
    weights = 1.0 / np.arange(1, len(words) + 1) ** 1.05
    weights /= weights.sum()
    lengths = rng.integers(4, 17, count)
    picks = rng.choice(len(words), int(lengths.sum()), p=weights)
    texts, at = [], 0
    for length in lengths:
        texts.append(" ".join(words[picks[at:at + length]]))
        at += length
    return texts, words


def query_texts(words, rng):
    """Two-word queries over the words of middle frequency, which both
    engines must rank rather than just list."""
    middle = words[200:5000]
    return [" ".join(rng.choice(middle, 2, replace=False)) for _ in range(QUERIES)]


def fts5_side(texts, queries):
    db = sqlite3.connect(":memory:")
    start = time.perf_counter()
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    db.executemany("INSERT INTO docs(rowid, body) VALUES (?, ?)", ((i, t) for i, t in enumerate(texts)))
    db.commit()
    build = time.perf_counter() - start
    tops = []
    start = time.perf_counter()
    for q in queries:
        match = " OR ".join(q.split())
        rows = db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT ?",
                          (match, TOP)).fetchall()
        tops.append({r[0] for r in rows})
    latency = (time.perf_counter() - start) / len(queries)
    db.close()
    return build, latency, tops


def our_side(path, texts, queries):
    start = time.perf_counter()
    ds = _morvenic.create(path, schema={"id": np.int64, "body": _morvenic.types.Text(index_type="bm25")})
    ds.append({"id": np.arange(len(texts), dtype=np.int64), "body": texts})
    ds.commit("documents")
    ds.build_indexes()
    build = time.perf_counter() - start
    tops = []
    start = time.perf_counter()
    for q in queries:
        result = ds.query(f"SELECT id ORDER BY BM25_SIMILARITY(body, '{q}') DESC LIMIT {TOP}")
        tops.append(set(int(i) for i in np.asarray(result["id"][0:len(result)]).ravel()))
    latency = (time.perf_counter() - start) / len(queries)
    return build, latency, tops


def year_side(root, rows):
    rng = np.random.default_rng(11)
    years = rng.integers(1900, 2025, rows).astype(np.int32)
    timings = {}
    for name, kind in (("plain", None), ("indexed", "inverted_index")):
        ds = _morvenic.create(f"{root}/years-{name}", schema={"year": np.int32})
        if kind:
            ds["year"].create_index(kind)
        ds.append({"year": years})
        ds.commit("years")
        ds.build_indexes()
        for predicate, expected in (("year > 2000", int((years > 2000).sum())),
                                    ("year = 2001", int((years == 2001).sum()))):
            # Steady-state latency: a few runs to warm the caches and the
            # worker threads, then the median and the best of the rest, the
            # same count on both sides.
            runs = []
            for attempt in range(YEAR_WARMUP + YEAR_RUNS):
                start = time.perf_counter()
                found = len(ds.query(f"SELECT * WHERE {predicate}"))
                if attempt >= YEAR_WARMUP:
                    runs.append(time.perf_counter() - start)
                if found != expected:
                    raise RuntimeError(f"{name} {predicate}: {found} rows, numpy finds {expected}")
            timings[(name, predicate)] = (float(np.median(runs)), min(runs))
    return timings


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 200000
    year_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    rng = np.random.default_rng(5)
    texts, words = documents(count, rng)
    queries = query_texts(words, rng)
    root = tempfile.mkdtemp(prefix="morvenic-text-bench-")
    try:
        fts_build, fts_latency, fts_tops = fts5_side(texts, queries)
        our_build, our_latency, our_tops = our_side(f"{root}/docs", texts, queries)
        agreement = np.mean([len(a & b) for a, b in zip(our_tops, fts_tops)])
        print(f"BM25 over {count} documents, {QUERIES} queries (ratio = FTS5 / ours)")
        print(f"  build            ours {our_build:8.3f} s    FTS5 {fts_build:8.3f} s    ratio {fts_build / our_build:6.2f}x")
        print(f"  query latency    ours {our_latency * 1e3:8.3f} ms   FTS5 {fts_latency * 1e3:8.3f} ms   "
              f"ratio {fts_latency / our_latency:6.2f}x")
        print(f"  top {TOP} agreement  {agreement:.1f} of {TOP} on average")
        timings = year_side(root, year_rows)
        print(f"inverted index on int32 year, {year_rows} rows, median (best) of {YEAR_RUNS} runs "
              f"after {YEAR_WARMUP} (ratio = without / with)")
        for predicate in ("year > 2000", "year = 2001"):
            (plain, plain_best), (indexed, indexed_best) = timings[("plain", predicate)], timings[("indexed", predicate)]
            print(f"  {predicate:12s}  with {indexed * 1e3:8.3f} ({indexed_best * 1e3:.3f}) ms   "
                  f"without {plain * 1e3:8.3f} ({plain_best * 1e3:.3f}) ms   "
                  f"ratio {plain / indexed:6.2f}x ({plain_best / indexed_best:.2f}x)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
