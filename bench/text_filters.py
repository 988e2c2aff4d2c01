#!/usr/bin/python3
"""Filters and grouping over text columns, next to DuckDB's native table
holding the same rows (the shipped third_party/duckdb library, through its C
interface), measured in the same run:

- over a short-word column: `t = 'word'`, `t LIKE 'wo%'`, `t LIKE '%or%'`,
  `t LIKE '%rd'`, `t IN (...)`, `t ILIKE 'WO%'` and `CONTAINS(t, 'or')`,
  each reading the matching ids;
- over lines of a web server's log: `line LIKE '%Apache%'`, next to DuckDB
  and to a plain Python loop over the strings;
- GROUP BY over a text key of 1,123 values, reading the group sizes (the
  keys are checked once), next to DuckDB and to the postgres dialect over
  the same dataset;
- reading the key column of a grouped result (100 keys), next to the query
  that made it.

    PYTHONPATH=build /usr/bin/python3 bench/text_filters.py [rows] [lines]

Ratios above 1 mean we are faster. The texts come from a fixed seed; the
datasets live in a temporary directory that is removed at the end."""

import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_paths import DuckDB, best_seconds, commit  # noqa: E402

SYLLABLES = ["wo", "rd", "ka", "lo", "mi", "ne", "ru", "sa", "ti", "vo", "or", "ze"]
AGENTS = ["Mozilla/5.0 (X11; Linux x86_64)", "curl/7.88.1", "Wget/1.21.3", "python-requests/2.28.1",
          "Googlebot/2.1", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"]
SERVERS = ["nginx/1.22.1", "Apache/2.4.57 (Debian)", "lighttpd/1.4.69", "Caddy"]


def words(rows, rng):
    """About 100 distinct words of 1 to 3 syllables, drawn uniformly."""
    vocabulary = sorted({"".join(rng.choice(SYLLABLES, rng.integers(1, 4))) for _ in range(400)})[:100]
    if "word" not in vocabulary:
        vocabulary[0] = "word"
    picks = rng.integers(0, len(vocabulary), rows)
    return [vocabulary[p] for p in picks]


def log_lines(count, rng):
    """Lines of an access log; a quarter name the Apache server."""
    hosts = rng.integers(0, 1 << 32, count)
    paths = rng.integers(0, 5000, count)
    agents = rng.integers(0, len(AGENTS), count)
    servers = rng.integers(0, len(SERVERS), count)
    sizes = rng.integers(100, 100000, count)
    return [f"{h >> 24}.{(h >> 16) & 255}.{(h >> 8) & 255}.{h & 255} - - [29/Dec/2026:10:{i % 60:02d}:00 +0000] "
            f"\"GET /docs/page{p}.html HTTP/1.1\" 200 {s} \"{AGENTS[a]}\" server={SERVERS[v]}"
            for i, (h, p, a, v, s) in enumerate(zip(hosts, paths, agents, servers, sizes))]


def keyed(count, keys, rng):
    return [f"key{k:05d}" for k in rng.integers(0, keys, count)]


def to_duck(duck, directory, name, column, columns):
    """A native DuckDB table of (id BIGINT, `column` VARCHAR) rows."""
    path = os.path.join(directory, f"{name}.tsv")
    with open(path, "w") as f:
        for i, text in enumerate(columns):
            f.write(f"{i}\t{text}\n")
    duck.run(f"CREATE TABLE {name} AS SELECT * FROM read_csv('{path}', header=false, delim='\\t', quote='', "
             "escape='', columns={'id': 'BIGINT', '" + column + "': 'VARCHAR'})")
    os.remove(path)


def line(name, count, ours, anchor, anchor_name, same=True):
    print(f"{name:<34} {count:8d} {ours * 1e3:9.1f} {anchor * 1e3:9.1f} {anchor_name:<12} "
          f"{anchor / ours:8.2f}x" + ("" if same else "  (results differ)"))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    line_count = int(sys.argv[2]) if len(sys.argv) > 2 else 846_000
    rng = np.random.default_rng(54)
    texts = words(rows, rng)
    lines = log_lines(line_count, rng)
    keys = keyed(line_count, 1123, rng)
    ids = np.arange(rows, dtype=np.int64)
    line_ids = np.arange(line_count, dtype=np.int64)
    directory = tempfile.mkdtemp(prefix="morvenic_bench_text_filters_")
    duck = DuckDB()
    try:
        ds = commit(os.path.join(directory, "words"), {"id": "int64", "t": "str"}, {"id": ids, "t": texts})
        logs = commit(os.path.join(directory, "lines"), {"id": "int64", "line": "str", "k": "str"},
                      {"id": line_ids, "line": lines, "k": keys}, step=200_000)
        to_duck(duck, directory, "words", "t", texts)
        to_duck(duck, directory, "lines", "line", lines)
        to_duck(duck, directory, "keyed", "k", keys)

        print(f"{rows} rows (id int64, t short words of ~100 distinct), {line_count} log lines; best of 5, "
              "page cache warm; DuckDB at all threads")
        print(f"{'query':<34} {'rows':>8} {'ours ms':>9} {'anchor ms':>9} {'anchor':<12} {'ratio':>9}")
        cases = [("t = 'word'", "t = 'word'", lambda w: w == "word"),
                 ("t LIKE 'wo%'", "t LIKE 'wo%'", lambda w: w.startswith("wo")),
                 ("t LIKE '%or%'", "t LIKE '%or%'", lambda w: "or" in w),
                 ("t LIKE '%rd'", "t LIKE '%rd'", lambda w: w.endswith("rd")),
                 ("t IN ('word', 'kalo', 'mi')", "t IN ('word', 'kalo', 'mi')",
                  lambda w: w in ("word", "kalo", "mi")),
                 ("t ILIKE 'WO%'", "t ILIKE 'WO%'", lambda w: w.lower().startswith("wo")),
                 ("CONTAINS(t, 'or')", "contains(t, 'or')", lambda w: "or" in w)]
        for name, where, model in cases:
            def ours():
                result = ds.query(f"SELECT id WHERE {where}")
                return result["id"][0:len(result)]

            def theirs():
                return duck.run(f"SELECT id FROM words WHERE {where}",
                                [(0, np.int64)])[1][0]

            expected = np.array([i for i, w in enumerate(texts) if model(w)], dtype=np.int64)
            got = np.asarray(ours()).reshape(-1)
            same = np.array_equal(np.sort(got), expected) and np.array_equal(np.sort(theirs()), expected)
            line(name, len(expected), best_seconds(ours), best_seconds(theirs), "DuckDB", same)

        def apache():
            result = logs.query("SELECT id WHERE line LIKE '%Apache%'")
            return result["id"][0:len(result)]

        expected = np.array([i for i, t in enumerate(lines) if "Apache" in t], dtype=np.int64)
        same = np.array_equal(np.sort(np.asarray(apache()).reshape(-1)), expected)
        t_ours = best_seconds(apache)
        t_duck = best_seconds(lambda: duck.run("SELECT id FROM lines WHERE line LIKE '%Apache%'", [(0, np.int64)]))
        t_python = best_seconds(lambda: [i for i, t in enumerate(lines) if "Apache" in t])
        line("line LIKE '%Apache%'", len(expected), t_ours, t_duck, "DuckDB", same)
        line("line LIKE '%Apache%'", len(expected), t_ours, t_python, "Python loop", same)

        counts = {}
        for k in keys:
            counts[k] = counts.get(k, 0) + 1

        def grouped():
            result = logs.query("SELECT k, SHAPE(id)[0] AS n GROUP BY k")
            return result, result["n"][0:len(result)]

        result, got_counts = grouped()
        got_keys = result["k"][0:len(result)]
        same = {str(k[0]): int(n) for k, n in zip(got_keys, np.asarray(got_counts).reshape(-1))} == counts
        t_ours = best_seconds(grouped)
        t_duck = best_seconds(lambda: duck.run("SELECT k, COUNT(*) FROM keyed GROUP BY k", [(1, np.int64)]))
        t_pg = best_seconds(lambda: logs.query("SELECT k, count(*) FROM morvenic GROUP BY k", dialect="postgres"))
        line("GROUP BY k (1,123 keys), sizes", len(counts), t_ours, t_duck, "DuckDB", same)
        line("GROUP BY k (1,123 keys), sizes", len(counts), t_ours, t_pg, "postgres", same)

        # The key column of a grouped result: 200k rows in 100 groups.
        small = {"id": ids[:200_000], "t": [f"g{i % 100:03d}" for i in range(200_000)]}
        sds = commit(os.path.join(directory, "small"), {"id": "int64", "t": "str"}, small)
        result = sds.query("SELECT t, id GROUP BY t")
        t_query = best_seconds(lambda: sds.query("SELECT t, id GROUP BY t"))
        t_keys = best_seconds(lambda: result["t"][0:len(result)])
        same = sorted(str(k[0]) for k in result["t"][0:len(result)]) == sorted(f"g{i:03d}" for i in range(100))
        print(f"{'grouped key column, 100 groups':<34} {len(result):8d} {t_keys * 1e3:9.2f} {t_query * 1e3:9.1f} "
              f"{'the query':<12} {t_keys / t_query * 100:7.1f}% (goal <= 10%)" + ("" if same else "  (differs)"))
    finally:
        duck.close()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
