#!/usr/bin/python3
"""BM25 on a small text column that no index block covers yet (rows appended
and committed, never built), next to SQLite FTS5 and its bm25() over the same
documents in the same run:

- the latency of 100 queries in a row over unchanged rows (after one query
  that indexes them);
- the latency of a query right after a change (an appended row, an updated
  row, a deleted row), which must index the rows again.

    PYTHONPATH=build /usr/bin/python3 bench/text_index_small.py [documents]

Ratios above 1 mean we are faster. Everything is generated from fixed seeds
in a temporary directory that is removed at the end."""

import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import text_index  # noqa: E402 - the documents and queries of the large bench

import _morvenic  # noqa: E402

TOP = text_index.TOP
CHANGES = 10


def our_queries(ds, queries):
    """Mean latency over unchanged rows, after one query that indexes them
    (a query after a change is measured apart)."""
    len(ds.query(f"SELECT id ORDER BY BM25_SIMILARITY(body, '{queries[0]}') DESC LIMIT {TOP}"))
    start = time.perf_counter()
    for q in queries:
        result = ds.query(f"SELECT id ORDER BY BM25_SIMILARITY(body, '{q}') DESC LIMIT {TOP}")
        len(result)
    return (time.perf_counter() - start) / len(queries)


def after_changes(ds, texts, queries):
    """Median latency of one query after each kind of change."""
    spare = texts[:CHANGES]
    latencies = []
    for i in range(CHANGES):
        match i % 3:
            case 0:
                ds.append({"id": np.array([len(texts) + i], dtype=np.int64), "body": [spare[i]]})
            case 1:
                ds["body"][i] = spare[-1 - i]
            case _:
                ds.delete(len(ds) - 1)
        start = time.perf_counter()
        len(ds.query(f"SELECT id ORDER BY BM25_SIMILARITY(body, '{queries[i]}') DESC LIMIT {TOP}"))
        latencies.append(time.perf_counter() - start)
    ds.commit("changes")
    return statistics.median(latencies)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rng = np.random.default_rng(5)
    texts, words = text_index.documents(count, rng)
    queries = text_index.query_texts(words, rng)
    root = tempfile.mkdtemp(prefix="morvenic-small-text-bench-")
    try:
        _, fts_latency, _ = text_index.fts5_side(texts, queries)
        ds = _morvenic.create(f"{root}/docs", schema={"id": np.int64,
                                                      "body": _morvenic.types.Text(index_type="bm25")})
        ds.append({"id": np.arange(len(texts), dtype=np.int64), "body": texts})
        ds.commit("documents")
        ours = our_queries(ds, queries)
        changed = after_changes(ds, texts, queries)
        print(f"BM25 over {count} documents without an index block, {len(queries)} queries (ratio = FTS5 / ours)")
        print(f"  query latency         ours {ours * 1e3:8.3f} ms   FTS5 {fts_latency * 1e3:8.3f} ms   "
              f"ratio {fts_latency / ours:6.2f}x")
        print(f"  query after a change  ours {changed * 1e3:8.3f} ms   FTS5 {fts_latency * 1e3:8.3f} ms   "
              f"ratio {fts_latency / changed:6.2f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
