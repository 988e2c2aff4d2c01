#!/usr/bin/python3
"""The paths users still wait on, each next to its anchor measured in the same
run, with the goal beside each ratio:

- text predicates (`=`, `LIKE` prefix) over a column of short words, and
  `LIKE '%Apache%'` over log lines, against DuckDB's native table (at all
  threads and at one thread);
- postgres-dialect queries through the SQL bridge against DuckDB at one
  thread and at all threads, and a loop of 100 small range queries;
- ORDER BY of two and three items in the query language (numbers, and a
  text with a number), with LIMIT 10 and over every row, against DuckDB at
  all threads; 100 range queries of 100
  ids and a point query in the query language against DuckDB at one thread;
  the point query and `x > 0.5` from 1, 4 and 8 Python threads, summed
  queries per second against DuckDB with one connection per thread, in the
  query language and in the postgres dialect;
  each of these rows runs ours and DuckDB at both thread counts one after
  the other in every round, and compares the medians of the rounds;
- whole-column reads and `batches(256)` from a cold page cache, every run a
  fresh process that starts its read as its anchor does (the files out of
  the page cache, the memory it fills just touched), against np.fromfile
  and np.array(memmap slices) of the same columns, judged on the median of
  the runs; `batches(256)` over four columns (float32[128], int64,
  float32, str) against numpy's per-column copies and a list of strings;
- GROUP BY over text keys against the postgres dialect, and the key column
  of a grouped result against the query itself;
- the first BM25 query after open, and the first clustered search in a new
  process (time and anonymous memory), against later queries (shown, with
  no goal: the first query may wait for its reads and its threads);
- the exact top 10 by L2 distance and by cosine similarity against numpy
  (whatever BLAS this process loads; `make bench` points it to OpenBLAS),
  norms precomputed;
- the clustered index's queries per CPU-second against FAISS IVF-Flat at
  one thread, at the same probes;
- point lookups through an inverted index against SQLite's B-tree index.

    PYTHONPATH=build /usr/bin/python3 bench/anchored_paths.py [--rows N] [--build-dir build]

--rows (or MORVENIC_BENCH_ROWS) sets the table's rows, 1,000,000 by default;
the log lines, documents and grouped rows scale with it. Ratios above 1 mean
we are faster (for "<=" goals, smaller is better). Everything is generated
from fixed seeds in a temporary directory removed at the end.

Not a test: it prints figures and never fails on them."""

import argparse
import copy
import ctypes
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

# Before numpy: bench_support caps OpenBLAS's threads under an address-space
# limit.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import (blas_note, ends_if_stuck, files_under, row_norms, run_cold_child,  # noqa: E402
                           wait_for_go)

import numpy as np  # noqa: E402

import _morvenic  # noqa: E402

from query_paths import DuckDB, commit  # noqa: E402
from text_index import documents, query_texts  # noqa: E402
from vector_index import clusters_of, probes as probes_of  # noqa: E402

DIM = 128
RUNS = 5
# Samples of the grouped key reads: each a query and the first read of its result.
GROUPED_RUNS = 25
# Cold reads are judged on the median of this many fresh processes a side.
COLD_RUNS = 5
# How long numpy's anchors may take (a few seconds at most) before the run is
# ended as stuck inside OpenBLAS.
NUMPY_PATIENCE_S = 600
# The columns of the vector dataset as raw files: (name, dtype, shape).
RAW_COLUMNS = (("id", np.int64, (-1,)), ("v", np.float32, (-1, DIM)), ("e", np.float32, (-1, DIM)))
ALL_THREADS = os.cpu_count()

# Short words for the text predicates; several begin with "wo".
WORDS = ("word work world wolf wood wool wonder worth able acid aged also area army away baby back ball band bank "
         "base bath bear beat been beer bell belt best bill bird blow blue boat body bomb bond bone book boom born "
         "boss both bowl bulk burn bush busy call calm came camp card care case cash cast cell chat chip city club "
         "coal coat code cold come cook cool cope copy core cost crew crop dark data date dawn days dead deal dean "
         "dear debt deep deny desk dial diet disc disk does done door dose down draw drew drop drug dual duke dust "
         "duty each earn ease east easy edge else even ever evil exit face fact fail fair fall farm fast").split()[:100]


# --------------------------------------------------------------------------
# Timing and the printed table.

def median_seconds(run, repeats=RUNS):
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class Table:
    def __init__(self):
        self.rows = []

    def add(self, path, ours, anchor_name, anchor, ratio, goal, met, unit="ms"):
        self.rows.append((path, ours, anchor_name, anchor, ratio, goal, met, unit))
        print(f"  measured: {path}", flush=True)

    def timed(self, path, ours_s, anchor_name, anchor_s, goal_ratio, extra=""):
        """Times in seconds; ratio = anchor / ours, goal ratio >= goal_ratio."""
        ratio = anchor_s / ours_s
        self.add(path, f"{ours_s * 1e3:.2f} ms", anchor_name + extra, f"{anchor_s * 1e3:.2f} ms", f"{ratio:.3f}x",
                 f">= {goal_ratio:g}x", ratio >= goal_ratio)

    def print(self):
        width = max(len(r[0]) for r in self.rows)
        anchor_width = max(len(r[2]) for r in self.rows)
        print()
        print(f"{'path':<{width}}  {'ours':>22}  {'anchor':<{anchor_width}}  {'anchor value':>22}  {'ratio':>16}  "
              f"{'goal':<26}  met")
        for path, ours, anchor_name, anchor, ratio, goal, met, _ in self.rows:
            mark = "-" if met is None else ("yes" if met else "no")
            print(f"{path:<{width}}  {ours:>22}  {anchor_name:<{anchor_width}}  {anchor:>22}  {ratio:>16}  "
                  f"{goal:<26}  {mark}")


def alternating(ours, duck, sql, columns=(), rounds=RUNS):
    """Median seconds of ours, DuckDB at all threads and DuckDB at one
    thread, each round running the three one after the other (after one
    warm-up round), so that each side meets the caches and idle threads the
    others leave."""
    def duck_at(threads):
        def run():
            duck.run(sql, columns)
        return threads, run

    sides = {"ours": (None, ours), "all": duck_at(ALL_THREADS), "1": duck_at(1)}
    times = {key: [] for key in sides}
    for round_ in range(rounds + 1):
        for key, (threads, run) in sides.items():
            if threads is not None:
                duck.run(f"SET threads = {threads}")
            start = time.perf_counter()
            run()
            if round_:
                times[key].append(time.perf_counter() - start)
    duck.run(f"SET threads = {ALL_THREADS}")
    return tuple(statistics.median(times[key]) for key in ("ours", "all", "1"))


def against_both(table, path, ours, all_threads, one, goal_one, goal_all):
    """A row against DuckDB at one thread and at all threads, each with its
    goal (None: no goal at that thread count); met when every goal is."""
    ratio_one, ratio_all = one / ours, all_threads / ours
    goals = [(ratio, goal, name) for ratio, goal, name in ((ratio_one, goal_one, "1 thread"),
                                                            (ratio_all, goal_all, "all threads")) if goal is not None]
    table.add(path, f"{ours * 1e3:.2f} ms", "DuckDB 1 thread / all threads",
              f"{one * 1e3:.2f} / {all_threads * 1e3:.2f} ms", f"{ratio_one:.3f} / {ratio_all:.3f}x",
              ", ".join(f">= {goal:g}x {name}" for _, goal, name in goals),
              all(ratio >= goal for ratio, goal, _ in goals))


def ids_of(result):
    return np.asarray(result["id"][0:len(result)])


# --------------------------------------------------------------------------
# Child processes: each fresh-process figure runs one of these.

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def address_space_note():
    """The most address space this process has held so far (VmPeak), beside
    its limit: what a run under `prlimit --as` has to fit in."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    bound = "no limit" if limit == resource.RLIM_INFINITY else f"limit {limit / 2**20:,.0f} MiB"
    return f"peak address space (VmPeak) {status_kib('VmPeak') / 1024:,.0f} MiB, {bound}"


def child(args):
    kind, path = args.child, args.path
    out = {}
    if kind == "scan":
        ds = _morvenic.open_read_only(path)
        wait_for_go()
        start = time.perf_counter()
        values = ds["v"][:]
        out["rate"] = values.nbytes / (time.perf_counter() - start)
    elif kind == "fromfile":
        wait_for_go()
        start = time.perf_counter()
        values = np.fromfile(path, dtype=np.float32)
        out["rate"] = values.nbytes / (time.perf_counter() - start)
    elif kind == "batches":
        view = _morvenic.open_read_only(path)
        rows = 0
        wait_for_go()
        start = time.perf_counter()
        for batch in view.batches(256):
            rows += len(batch["v"])
        out["rate"] = rows / (time.perf_counter() - start)
    elif kind == "memmap_batches":
        # One raw file per column the loop above yields, so that both sides
        # copy the same bytes.
        columns = {name: np.memmap(os.path.join(path, f"{name}.raw"), dtype=dtype, mode="r").reshape(shape)
                   for name, dtype, shape in RAW_COLUMNS}
        count = len(columns["v"])
        rows = 0
        wait_for_go()
        start = time.perf_counter()
        for first in range(0, count, 256):
            batch = {name: np.array(column[first:first + 256]) for name, column in columns.items()}
            rows += len(batch["v"])
        out["rate"] = rows / (time.perf_counter() - start)
    elif kind in ("bm25", "clustered"):
        queries = json.loads(args.queries)
        ds = _morvenic.open(path)
        anon = status_kib("RssAnon")
        times = []
        for text in queries:
            start = time.perf_counter()
            result = ds.query(text)
            ids_of(result)
            times.append(time.perf_counter() - start)
            if len(times) == 1:
                out["anon_bytes"] = (status_kib("RssAnon") - anon) * 1024
        out["first"] = times[0]
        out["later"] = statistics.median(times[1:])
    print(json.dumps(out))


def run_child(kind, path, queries=None):
    command = [sys.executable, os.path.abspath(__file__), "--child", kind, "--path", path]
    if queries is not None:
        command += ["--queries", json.dumps(queries)]
    done = subprocess.run(command, check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(done.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------
# The data.

def load_rows(duck, rows):
    """id, g in 100 groups, x in [0, 1) and t one of WORDS, in DuckDB's table
    t and as numpy columns."""
    words = "[" + ", ".join(f"'{w}'" for w in WORDS) + "]"
    duck.run(f"""CREATE TABLE t AS SELECT range AS id, (hash(range) % 100)::BIGINT AS g,
                 ((hash(range + 1000003) % 16777216)::DOUBLE / 16777216)::FLOAT AS x,
                 (hash(range + 7) % {len(WORDS)})::BIGINT AS w,
                 {words}[(hash(range + 7) % {len(WORDS)})::BIGINT + 1] AS t
                 FROM range({rows}) ORDER BY id""")
    _, (ids, g, x, w) = duck.run("SELECT id, g, x, w FROM t ORDER BY id",
                                 [(0, np.int64), (1, np.int64), (2, np.float32), (3, np.int64)])
    t = np.array(WORDS, dtype=object)[w].tolist()
    return {"id": ids, "g": g, "x": x, "t": t}


MESSAGES = [
    "workerEnv.init() ok /etc/httpd/conf/workers2.properties",
    "mod_jk child workerEnv in error state {n}",
    "jk2_init() Found child {p} in scoreboard slot {s}",
    "[client {ip}] Directory index forbidden by rule: /var/www/html/",
    "[client {ip}] File does not exist: /var/www/html/{path}",
    "Apache/2.0.49 (Fedora) configured -- resuming normal operations",
    "caught SIGTERM, shutting down",
    "Digest: generating secret for digest authentication ...",
    "[client {ip}] script not found or unable to stat: /var/www/cgi-bin/{path}",
    "mod_security: Access denied with code 403. Pattern match \"/etc/passwd\" at REQUEST_URI [hostname \"{ip}\"]",
    "Server built: Apr  4 2010 17:19:54 -- Apache is ready",
    "child pid {p} exit signal Segmentation fault (11)",
]
LEVELS = ["notice", "error", "warn", "info"]
DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
TEXT_KEYS = 1123
# How far the vectors lie from their directions.
SPREAD = 1.0


def log_lines(count):
    """Apache error-log-like lines, and the client address of each (one of
    TEXT_KEYS, Zipf-like), from a fixed seed."""
    rng = np.random.default_rng(846)
    clients = [f"{10 + i % 200}.{(i * 37) % 256}.{(i * 101) % 256}.{i % 251}" for i in range(TEXT_KEYS)]
    weights = 1.0 / np.arange(1, TEXT_KEYS + 1) ** 0.9
    who = rng.choice(TEXT_KEYS, count, p=weights / weights.sum())
    what = rng.choice(len(MESSAGES), count, p=[.3, .25, .2, .06, .06, .004, .03, .02, .03, .02, .002, .024])
    level = rng.integers(0, len(LEVELS), count)
    seconds = np.sort(rng.integers(0, 90 * 86400, count))
    numbers = rng.integers(1, 32768, count)
    lines, keys = [], []
    for i in range(count):
        s = int(seconds[i])
        day, rest = divmod(s, 86400)
        stamp = (f"{DAYS[day % 7]} {MONTHS[(day // 30) % 12]} {day % 30 + 1:02d} "
                 f"{rest // 3600:02d}:{rest // 60 % 60:02d}:{rest % 60:02d} 2005")
        n = int(numbers[i])
        message = MESSAGES[what[i]].format(n=n % 10, p=n, s=n % 256, ip=clients[who[i]],
                                           path=f"{WORDS[n % 100]}/{WORDS[(n // 100) % 100]}.html")
        lines.append(f"[{stamp}] [{LEVELS[level[i]]}] {message}")
        keys.append(clients[who[i]])
    return lines, keys


def load_lines(duck, directory, lines, keys):
    path = os.path.join(directory, "lines.tsv")
    with open(path, "w") as out:
        for i, (line, key) in enumerate(zip(lines, keys)):
            out.write(f"{i}\t{key}\t{line}\n")
    duck.run(f"""CREATE TABLE lines AS SELECT * FROM read_csv('{path}', delim = '\t', header = false, quote = '',
                 escape = '', columns = {{'id': 'BIGINT', 'k': 'VARCHAR', 'line': 'VARCHAR'}}) ORDER BY id""")
    count = duck.run("SELECT count(*) FROM lines", [(0, np.int64)])[1][0][0]
    if count != len(lines):
        raise RuntimeError(f"DuckDB read {count} of {len(lines)} lines")


def clustered_vectors(rows, queries):
    """Vectors around 1,000 directions (the shape of real embeddings) and
    queries near them, drawn as bench/vector_index.py draws them but wider
    around each direction, so that the clustered index reaches a recall of
    about 0.91-0.96 at its usual probe counts rather than nearly 1."""
    rng = np.random.default_rng(20240)
    centres = rng.standard_normal((1000, DIM)).astype(np.float32)
    vectors = np.empty((rows, DIM), dtype=np.float32)
    which = rng.integers(0, 1000, rows)
    for start in range(0, rows, 100_000):
        end = min(start + 100_000, rows)
        vectors[start:end] = centres[which[start:end]] + SPREAD * rng.standard_normal((end - start, DIM)).astype(
            np.float32)
    q = centres[rng.integers(0, 1000, queries)] + SPREAD * rng.standard_normal((queries, DIM)).astype(np.float32)
    return vectors, q.astype(np.float32)


def literal(q):
    return "ARRAY[" + ",".join(f"{float(c):.9g}" for c in q) + "]"


# --------------------------------------------------------------------------
# The rows of the table.

def text_predicates(table, ds, duck, values):
    word = "word"
    expected = int(sum(1 for t in values["t"] if t == word))
    for path, ours_text, duck_text in (
            (f"WHERE t = '{word}', read id ({expected:,} rows)", f"SELECT * WHERE t = '{word}'",
             f"SELECT id FROM t WHERE t = '{word}'"),
            ("WHERE t LIKE 'wo%', read id", "SELECT * WHERE t LIKE 'wo%'", "SELECT id FROM t WHERE t LIKE 'wo%'")):
        ours, theirs, one = alternating(lambda: ids_of(ds.query(ours_text)), duck, duck_text, [(0, np.int64)])
        against_both(table, path, ours, theirs, one, 1.0, 0.5)


def postgres_rows(table, ds, duck):
    # (path, statement, goal against DuckDB at 1 thread, goal at all threads, read id)
    cases = [
        ("postgres dialect: WHERE x > 0.5, read id", "SELECT id FROM {t} WHERE x > 0.5", None, 1.0, True),
        ("postgres dialect: point query id = 12345", "SELECT id, x FROM {t} WHERE id = 12345", 1.0, None, True),
        ("postgres dialect: GROUP BY g, 5 aggregates",
         "SELECT g, avg(x), sum(x), min(x), max(x), count(*) FROM {t} GROUP BY g", None, 0.67, False),
        ("postgres dialect: ORDER BY x DESC LIMIT 10", "SELECT id FROM {t} ORDER BY x DESC LIMIT 10", 1.0, None,
         True),
    ]
    for path, sql, goal_one, goal_all, read_id in cases:
        def ours():
            result = ds.query(sql.format(t="morvenic"), dialect="postgres")
            if read_id:
                ids_of(result)
            return result
        # The point query is short enough for many rounds; the others take 5.
        rounds = 101 if "point" in path else RUNS
        t_ours, all_threads, one = alternating(ours, duck, sql.format(t="t"), [(0, np.int64)] if read_id else (),
                                               rounds)
        against_both(table, path, t_ours, all_threads, one, goal_one, goal_all)


def postgres_range_loop(table, ds, duck, rows):
    """100 queries `SELECT * WHERE id >= k AND id < k + 100` one after the
    other, each result's id read, against DuckDB's run of the same texts."""
    starts = [int(k) for k in np.random.default_rng(100).integers(0, max(rows - 100, 1), 100)]
    statements = [f"SELECT * FROM {{t}} WHERE id >= {k} AND id < {k + 100}" for k in starts]

    def ours():
        for sql in statements:
            ids_of(ds.query(sql.format(t="morvenic"), dialect="postgres"))

    class Loop:
        """DuckDB's side of `alternating`: its run is the loop."""
        def run(self, sql, columns=()):
            if sql.startswith("SET"):
                duck.run(sql)
                return
            for text in statements:
                duck.run(text.format(t="t"), [(0, np.int64)])

    t_ours, all_threads, one = alternating(ours, Loop(), "loop")
    against_both(table, "postgres dialect: 100 queries id >= k AND id < k + 100, read id", t_ours, all_threads, one,
                 1.0, None)


def postgres_threads(table, ds, duck):
    """Postgres-dialect queries from several Python threads: summed queries
    per second of ours (reading id) against DuckDB at its default threads
    (one connection per thread, reading id), the sides alternating in each of
    3 rounds of a second."""
    cases = [(name, sql.format(t="morvenic"), sql.format(t="t"))
             for name, sql in (("point query id = 12345", "SELECT id, x FROM {t} WHERE id = 12345"),
                               ("WHERE x > 0.5, read id", "SELECT id FROM {t} WHERE x > 0.5"))]
    threads_against_duckdb(table, duck, "postgres dialect", cases,
                           lambda text: ids_of(ds.query(text, dialect="postgres")))


def query_language_orders(table, ds, duck):
    """ORDER BY of several items, ours in the query language reading id,
    DuckDB reading id, against DuckDB at all threads."""
    cases = [
        ("query language: ORDER BY g, x DESC LIMIT 10", "ORDER BY g, x DESC LIMIT 10", 1.0, RUNS),
        ("query language: ORDER BY g, x DESC, id LIMIT 10", "ORDER BY g, x DESC, id LIMIT 10", 1.0, RUNS),
        ("query language: ORDER BY g, x DESC (every row)", "ORDER BY g, x DESC", 0.5, 3),
        # A text item among them: its first bytes ride in the packed key.
        ("query language: ORDER BY t, g LIMIT 10", "ORDER BY t, g LIMIT 10", 1.0, RUNS),
        ("query language: ORDER BY t, g (every row)", "ORDER BY t, g", 0.5, 3),
        ("query language: ORDER BY g, t LIMIT 10", "ORDER BY g, t LIMIT 10", 1.0, RUNS),
        ("query language: ORDER BY g, t (every row)", "ORDER BY g, t", 0.5, 3),
    ]
    for path, order, goal_all, rounds in cases:
        t_ours, all_threads, one = alternating(lambda: ids_of(ds.query(f"SELECT * {order}")), duck,
                                               f"SELECT id FROM t {order}", [(0, np.int64)], rounds)
        against_both(table, path, t_ours, all_threads, one, None, goal_all)


def alternating_loops(ours, theirs, rounds):
    """Median seconds of two callables run one after the other in every
    round, after one warm-up round."""
    times = ([], [])
    for round_ in range(rounds + 1):
        for side, run in enumerate((ours, theirs)):
            start = time.perf_counter()
            run()
            if round_:
                times[side].append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def query_language_small(table, ds, duck, rows):
    """Selective queries in the query language reading id, against DuckDB at
    one thread reading id: 100 ranges of 100 ids in a loop, and a point
    query."""
    starts = [k * (rows // 100) for k in range(100)]

    def ours_loop():
        for k in starts:
            ids_of(ds.query(f"SELECT * WHERE id >= {k} AND id < {k + 100}"))

    def duck_loop():
        for k in starts:
            duck.run(f"SELECT id FROM t WHERE id >= {k} AND id < {k + 100}", [(0, np.int64)])

    duck.run("SET threads = 1")
    try:
        ours, theirs = alternating_loops(ours_loop, duck_loop, RUNS)
        table.timed("query language: 100 queries id >= k AND id < k + 100", ours, "DuckDB 1 thread", theirs, 1.0)
        ours, theirs = alternating_loops(lambda: ids_of(ds.query("SELECT * WHERE id = 12345")),
                                         lambda: duck.run("SELECT id FROM t WHERE id = 12345", [(0, np.int64)]), 101)
        table.timed("query language: point query id = 12345", ours, "DuckDB 1 thread", theirs, 1.0)
    finally:
        duck.run(f"SET threads = {ALL_THREADS}")


def summed_rate(run, threads, seconds):
    """Queries per second summed over `threads` threads each running `run`
    (given its thread's number) in a loop for about `seconds`."""
    counts = [0] * threads
    stop = time.perf_counter() + seconds

    def loop(k):
        while time.perf_counter() < stop:
            run(k)
            counts[k] += 1
    workers = [threading.Thread(target=loop, args=(k,)) for k in range(threads)]
    start = time.perf_counter()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sum(counts) / (time.perf_counter() - start)


def query_language_threads(table, ds, duck):
    """Queries from several Python threads: summed queries per second of
    ours (query language, reading id) against DuckDB at its default threads
    (one connection per thread, reading id), the sides alternating in each
    of 3 rounds of a second."""
    cases = [("point query id = 12345", "SELECT * WHERE id = 12345", "SELECT id FROM t WHERE id = 12345"),
             ("WHERE x > 0.5", "SELECT * WHERE x > 0.5", "SELECT id FROM t WHERE x > 0.5")]
    threads_against_duckdb(table, duck, "query language", cases, lambda text: ids_of(ds.query(text)))


def threads_against_duckdb(table, duck, dialect, cases, ours_query):
    """One row per case and count of Python threads (1, 4, 8): the summed
    queries per second of `ours_query(ours_text)` against DuckDB running
    `duck_text` on one connection per thread, the sides alternating in each
    of 3 rounds of a second; the goal is 1x from 4 threads on."""
    connections = []
    for _ in range(8):
        connection = copy.copy(duck)
        connection.con = ctypes.c_void_p()
        if duck.lib.duckdb_connect(duck.db, ctypes.byref(connection.con)) != 0:
            raise RuntimeError("DuckDB refused a connection")
        connections.append(connection)
    try:
        for name, ours_text, duck_text in cases:
            for threads in (1, 4, 8):
                rates = ([], [])
                for _ in range(3):
                    rates[0].append(summed_rate(lambda k: ours_query(ours_text), threads, 1.0))
                    rates[1].append(summed_rate(lambda k: connections[k].run(duck_text, [(0, np.int64)]), threads,
                                                1.0))
                ours, theirs = statistics.median(rates[0]), statistics.median(rates[1])
                goal = 1.0 if threads > 1 else None
                table.add(f"{dialect} from {threads} Python threads: {name}", f"{ours:,.0f} q/s",
                          f"DuckDB, {threads} connections", f"{theirs:,.0f} q/s", f"{ours / theirs:.3f}x",
                          "-" if goal is None else f">= {goal:g}x", None if goal is None else ours / theirs >= goal)
    finally:
        for connection in connections:
            duck.lib.duckdb_disconnect(ctypes.byref(connection.con))


def like_infix(table, lines_ds, duck, lines):
    expected = sum(1 for line in lines if "Apache" in line)
    found = len(lines_ds.query("SELECT * WHERE line LIKE '%Apache%'"))
    if found != expected:
        raise RuntimeError(f"LIKE '%Apache%': {found} rows, Python finds {expected}")
    ours, theirs, one = alternating(lambda: ids_of(lines_ds.query("SELECT * WHERE line LIKE '%Apache%'")), duck,
                                    "SELECT id FROM lines WHERE line LIKE '%Apache%'", [(0, np.int64)])
    table.timed(f"LIKE '%Apache%' over {len(lines):,} lines, read id", ours, "DuckDB table", theirs, 1.0,
                f" (1 thread {one * 1e3:.1f} ms)")


def text_groups(table, lines_ds, count):
    ours = median_seconds(lambda: lines_ds.query("SELECT k, SHAPE(id)[0] AS n GROUP BY k"), repeats=3)
    groups = len(lines_ds.query("SELECT k, SHAPE(id)[0] AS n GROUP BY k"))
    postgres = median_seconds(
        lambda: lines_ds.query("SELECT k, count(*) FROM morvenic GROUP BY k", dialect="postgres"), repeats=3)
    table.timed(f"GROUP BY over {groups:,} text keys, {count:,} rows", ours, "the postgres dialect", postgres, 1.0)


def grouped_keys(table, ds, rows):
    """Each sample is a fresh grouped result: the query is timed, then the
    first read of its key column. Both medians come from the same samples,
    taken under the same conditions, and enough of them that the first
    reads of a process (which fault in memory no read has used yet) do not
    decide the median."""
    view = ds.query(f"SELECT * WHERE id < {rows}")
    for column, kind in (("g", ""), ("t", "text ")):
        queries, reads = [], []
        kept = None
        for _ in range(GROUPED_RUNS):
            start = time.perf_counter()
            result = view.query(f"SELECT * GROUP BY {column}")
            middle = time.perf_counter()
            keys = result[column][:]
            end = time.perf_counter()
            queries.append(middle - start)
            reads.append(end - middle)
            # The last sample's result and keys live on through this one's
            # timings and are freed here, outside them.
            kept = (result, keys)
        query = statistics.median(queries)
        read = statistics.median(reads)
        share = read / query
        # One array (a list for texts) of keys per group, of the group's size.
        values = sum(len(group) for group in keys)
        table.add(f"reading the {kind}key column of a grouped result ({values:,} values, {len(result)} groups)",
                  f"{read * 1e3:.2f} ms", "the query itself", f"{query * 1e3:.2f} ms", f"{share * 100:.1f}% of it",
                  "<= 10% of the query", share <= 0.10)


def cold_reads(table, vector_path, raw):
    """`raw` is a directory of one raw file per column of the dataset."""
    for path, ours_kind, theirs_kind, theirs_path, anchor, unit, scale in (
            ("whole column from a cold page cache", "scan", "fromfile", os.path.join(raw, "v.raw"), "np.fromfile",
             "MB/s", 1e6),
            ("batches(256) in order from a cold page cache, columns id, v, e", "batches", "memmap_batches", raw,
             "np.array(memmap slices) per column", "M rows/s", 1e6)):
        ratios, ours_rates, theirs_rates = [], [], []
        # The page cache and the output of a read each take the bytes it
        # reads.
        footprint = 2 * sum(os.path.getsize(name) for name in files_under(theirs_path))
        for run in range(COLD_RUNS):
            # Which side goes first alternates, so that neither always
            # follows the other's process.
            sides = [(ours_kind, vector_path), (theirs_kind, theirs_path)]
            if run % 2:
                sides.reverse()
            rates = {kind: run_cold_child([sys.executable, os.path.abspath(__file__), "--child", kind, "--path", path],
                                          (vector_path, raw), footprint)["rate"] for kind, path in sides}
            ours, theirs = rates[ours_kind], rates[theirs_kind]
            ours_rates.append(ours / scale)
            theirs_rates.append(theirs / scale)
            ratios.append(ours / theirs)
        median = statistics.median(ratios)
        table.add(f"{path}, {COLD_RUNS} fresh processes", " / ".join(f"{r:.2f}" for r in ours_rates) + f" {unit}",
                  anchor, " / ".join(f"{r:.2f}" for r in theirs_rates),
                  " / ".join(f"{r:.2f}" for r in ratios) + f"x, median {median:.2f}x", ">= 0.9x, median of runs",
                  median >= 0.9)


def wide_batches(table, directory, vectors):
    """`batches(256)` over four columns (float32[128], int64, float32, str),
    page cache warm, against numpy copying each column's 256 rows and
    slicing a list of 256 strings, over the read-only view and the writable
    dataset."""
    rows = len(vectors)
    label = np.arange(rows, dtype=np.int64)
    x = np.random.default_rng(54).random(rows, dtype=np.float32)
    texts = [WORDS[i % len(WORDS)] + str(i) for i in range(rows)]
    ds = _morvenic.create(os.path.join(directory, "wide"),
                          schema={"v": _morvenic.types.Array("float32", shape=[DIM]), "label": np.int64,
                                  "x": np.float32, "t": str})
    for start in range(0, rows, 100_000):
        end = min(rows, start + 100_000)
        ds.append({"v": vectors[start:end], "label": label[start:end], "x": x[start:end], "t": texts[start:end]})
    ds.commit("wide")
    views = {"read-only": _morvenic.open_read_only(os.path.join(directory, "wide")), "writable": ds}

    def ours(view):
        count = 0
        for batch in view.batches(256):
            count += len(batch["v"])
        return count

    def theirs():
        count = 0
        for first in range(0, rows, 256):
            end = first + 256
            batch = {"v": np.array(vectors[first:end]), "label": np.array(label[first:end]),
                     "x": np.array(x[first:end]), "t": list(texts[first:end])}
            count += len(batch["v"])
        return count

    for view in views.values():
        ours(view)
    theirs()
    # Both sides in turn, so that a change in the machine's load meets both.
    ours_s = {kind: [] for kind in views}
    theirs_s = []
    for _ in range(RUNS):
        for kind, view in views.items():
            ours_s[kind].append(timed(lambda: ours(view)))
            theirs_s.append(timed(theirs))
    for kind in views:
        table.timed(f"batches(256) over four columns (float32[128], int64, float32, str), {kind}, per pass",
                    statistics.median(ours_s[kind]), "numpy per-column copies + list of 256 str",
                    statistics.median(theirs_s), 1.0, f" (load {os.getloadavg()[0]:.1f})")


def timed(body):
    start = time.perf_counter()
    body()
    return time.perf_counter() - start


def first_bm25(table, directory, count):
    rng = np.random.default_rng(5)
    texts, words = documents(count, rng)
    queries = query_texts(words, rng)[:21]
    statements = [f"SELECT id ORDER BY BM25_SIMILARITY(body, '{q}') DESC LIMIT 10" for q in queries]
    for label, build in (("indexed", True), ("rows no block covers", False)):
        path = os.path.join(directory, f"docs-{label.split()[0]}")
        ds = _morvenic.create(path, schema={"id": np.int64, "body": _morvenic.types.Text(index_type="bm25")})
        ds.append({"id": np.arange(len(texts), dtype=np.int64), "body": texts})
        ds.commit("documents")
        if build:
            # The default mode builds no block at these sizes.
            ds.indexing_mode = _morvenic.IndexingMode.Always
            ds.build_indexes()
        del ds
        figures = run_child("bm25", path, statements)
        ratio = figures["first"] / figures["later"]
        table.add(f"first BM25 query after open, {count:,} documents, {label}", f"{figures['first'] * 1e3:.2f} ms",
                  "a later query (median of 20)", f"{figures['later'] * 1e3:.2f} ms", f"{ratio:.2f}x of it",
                  "no goal", None)


def exact_top10(table, ds, vectors, on_stuck):
    rng = np.random.default_rng(128)
    q = rng.standard_normal(DIM, dtype=np.float32)
    text = literal(q)
    squares = np.einsum("ij,ij->i", vectors, vectors)
    norms = np.sqrt(squares)
    q_norm = np.linalg.norm(q)

    def numpy_l2():
        distances = squares - 2 * (vectors @ q)
        best = np.argpartition(distances, 10)[:10]
        return best[np.argsort(distances[best], kind="stable")]

    def numpy_cosine():
        scores = (vectors @ q) / (norms * q_norm)
        best = np.argpartition(-scores, 10)[:10]
        return best[np.argsort(-scores[best], kind="stable")]

    for name, order, baseline in (("L2", f"L2_NORM(v - {text})", numpy_l2),
                                  ("cosine", f"COSINE_SIMILARITY(v, {text}) DESC", numpy_cosine)):
        statement = f"SELECT id ORDER BY {order} LIMIT 10"
        ours = median_seconds(lambda: ids_of(ds.query(statement)), repeats=7)
        with ends_if_stuck(NUMPY_PATIENCE_S, on_stuck):
            theirs = median_seconds(baseline, repeats=7)
            same = set(ids_of(ds.query(statement)).tolist()) == set(baseline().tolist())
        table.timed(f"exact {name} top 10, {len(vectors):,} x {DIM}" + ("" if same else " (rows differ!)"),
                    ours, "numpy, norms precomputed", theirs, 1.5, extra=blas_note())


def clustered(table, directory, ds_path, vectors, queries, build_dir, on_stuck):
    texts = [f"SELECT id ORDER BY COSINE_SIMILARITY(e, {literal(q)}) DESC LIMIT 10" for q in queries]
    figures = run_child("clustered", ds_path, texts[:11])
    table.add(f"first clustered search in a new process, {len(vectors):,} x {DIM}",
              f"{figures['first'] * 1e3:.1f} ms, {figures['anon_bytes'] / 1e6:.0f} MB anon",
              "a later query; the vectors", f"{figures['later'] * 1e3:.2f} ms; {vectors.nbytes / 1e6:.0f} MB",
              f"{figures['anon_bytes'] / vectors.nbytes:.2f}x the vectors",
              "centres, positions, probed lists", None)

    # Recall against the exact cosine best 10 of each query. The norms are
    # taken block by block, as one call would take them, so that their
    # temporaries fit beside the vectors under an address-space limit.
    norms = row_norms(vectors)[:, None]
    unit = vectors / norms
    unit_q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    # Ten queries at a time: the scores of fifty, their negation and the
    # partition's int64 positions (800 MB over 1,000,000 rows) beside the
    # unit vectors were the run's peak under an address-space limit.
    truth = []
    with ends_if_stuck(NUMPY_PATIENCE_S, on_stuck):
        for start in range(0, len(unit_q), 10):
            scores = unit_q[start:start + 10] @ unit.T
            truth.extend(np.argpartition(-scores, 10, axis=1)[:, :10].tolist())
            del scores
    del unit

    ds = _morvenic.open(ds_path)
    # Every cluster probed once and every query run once, so that the first
    # factor measured does not pay for the first loads of the clusters.
    ds.query_config.cluster_search_accuracy_factor = 1e6
    ds.query(texts[0])
    ds.query_config.cluster_search_accuracy_factor = 1.0
    for text in texts:
        ds.query(text)
    ours = []
    # The default factor; FAISS is then run at the probes it makes.
    for factor in (1.0,):
        ds.query_config.cluster_search_accuracy_factor = factor
        found = 0
        cpu = resource.getrusage(resource.RUSAGE_SELF)
        for text, best in zip(texts, truth):
            found += len(set(ids_of(ds.query(text)).tolist()) & set(best))
        after = resource.getrusage(resource.RUSAGE_SELF)
        seconds = (after.ru_utime - cpu.ru_utime) + (after.ru_stime - cpu.ru_stime)
        ours.append((found / (10 * len(texts)), len(texts) / seconds, factor))
    recall, per_cpu, factor = ours[0]

    exe = os.path.join(build_dir, "bench", "bench_faiss_ivf")
    if not os.path.exists(exe):
        table.add("clustered index per CPU-second", f"{per_cpu:.1f} q/CPU-s (recall {recall:.3f})",
                  "FAISS IVF-Flat, 1 thread" + blas_note(), f"missing: {exe}", "-", ">= 1x", False)
        return
    where = os.path.join(directory, "faiss")
    os.makedirs(where, exist_ok=True)
    # Written block by block: a whole normalised copy (512 MB) beside the
    # open dataset's mapped columns and probed clusters was the run's peak
    # under an address-space limit.
    with open(os.path.join(where, "data.f32"), "wb") as data:
        for start in range(0, len(vectors), 100_000):
            block = vectors[start:start + 100_000] / norms[start:start + 100_000]
            block.astype(np.float32, copy=False).tofile(data)
    unit_q.astype(np.float32).tofile(os.path.join(where, "queries.f32"))
    np.array(truth, dtype=np.int64).tofile(os.path.join(where, "truth.i64"))
    rows = len(vectors)
    clusters = clusters_of(rows)
    # The clusters our query probes at the chosen factor: the comparison is
    # at the same probes.
    nprobe = probes_of(clusters, factor)
    done = subprocess.run([exe, "--search-threads", "1", where, str(rows), str(len(queries)), str(DIM),
                           str(clusters), str(nprobe)], check=True, capture_output=True, text=True)
    fields = done.stdout.split()
    f_recall = float(fields[fields.index("recall@10") + 1])
    f_per_cpu = float(fields[fields.index("qps_per_cpu") + 1])
    ratio = per_cpu / f_per_cpu
    table.add(f"clustered index per CPU-second, {rows:,} x {DIM}",
              f"{per_cpu:.1f} q/CPU-s, recall {recall:.3f} (factor {factor:g}, {nprobe} probes)",
              "FAISS IVF-Flat, 1 thread, same probes" + blas_note(),
              f"{f_per_cpu:.1f}, recall {f_recall:.3f} (nprobe {nprobe})", f"{ratio:.3f}x", ">= 1x at equal probes",
              ratio >= 1.0)


def sqlite_lookups(table, directory, rows):
    rng = np.random.default_rng(11)
    years = rng.integers(1900, 2025, rows).astype(np.int32)
    ids = np.arange(rows, dtype=np.int64)
    ds = _morvenic.create(os.path.join(directory, "years"), schema={"id": np.int64, "year": np.int32})
    ds["year"].create_index("inverted_index")
    ds.append({"id": ids, "year": years})
    ds.commit("years")
    ds.build_indexes()
    db = sqlite3.connect(os.path.join(directory, "years.sqlite"))
    db.execute("CREATE TABLE years (id INTEGER PRIMARY KEY, year INTEGER)")
    db.executemany("INSERT INTO years VALUES (?, ?)", zip(ids.tolist(), years.tolist()))
    db.execute("CREATE INDEX years_year ON years (year)")
    db.commit()
    equal = int((years == 2001).sum())
    above = int((years > 2000).sum())
    cases = [
        (f"indexed year = 2001, read id ({equal:,} rows)", lambda: ids_of(ds.query("SELECT * WHERE year = 2001")),
         lambda: db.execute("SELECT id FROM years WHERE year = 2001").fetchall(), equal),
        (f"indexed year > 2000, count ({above:,} rows)", lambda: len(ds.query("SELECT * WHERE year > 2000")),
         lambda: db.execute("SELECT count(*) FROM years WHERE year > 2000").fetchone()[0], above),
        ("indexed year > 2000, read id", lambda: ids_of(ds.query("SELECT * WHERE year > 2000")),
         lambda: db.execute("SELECT id FROM years WHERE year > 2000").fetchall(), above),
    ]
    for path, ours, theirs, expected in cases:
        got = ours()
        if (got if isinstance(got, int) else len(got)) != expected:
            raise RuntimeError(f"{path}: numpy finds {expected}")
        table.timed(path, median_seconds(ours, repeats=20), "SQLite B-tree index",
                    median_seconds(theirs, repeats=20), 1.0)
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=int(os.environ.get("MORVENIC_BENCH_ROWS", 1_000_000)))
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    parser.add_argument("--queries", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    rows = args.rows
    line_count = rows * 846 // 1000
    directory = tempfile.mkdtemp(prefix="morvenic_bench_anchored_")
    duck = DuckDB()
    table = Table()
    blas = [line.split()[-1] for line in open("/proc/self/maps") if "blas" in line and ".so" in line]

    def leave():
        """Prints the figures measured so far and removes the directory: at
        the end, on an error, and before a stuck numpy anchor ends the run."""
        if table.rows:
            table.print()
        print(address_space_note(), flush=True)
        shutil.rmtree(directory, ignore_errors=True)

    print(f"{rows:,} rows; numpy's BLAS: {sorted(set(blas)) or 'none found'}; medians, page cache warm unless said",
          flush=True)
    try:
        values = load_rows(duck, rows)
        ds = commit(os.path.join(directory, "rows"), {"id": "int64", "g": "int64", "x": "float32", "t": "str"},
                    values)
        text_predicates(table, ds, duck, values)
        postgres_rows(table, ds, duck)
        postgres_range_loop(table, ds, duck, rows)
        postgres_threads(table, ds, duck)
        query_language_orders(table, ds, duck)
        query_language_small(table, ds, duck, rows)
        query_language_threads(table, ds, duck)
        grouped_keys(table, ds, min(rows, 200_000))
        # What the later parts do not read is let go on both sides, so that
        # under an address-space limit the vectors find room.
        del values, ds
        duck.run("DROP TABLE t")

        lines, keys = log_lines(line_count)
        load_lines(duck, directory, lines, keys)
        lines_ds = commit(os.path.join(directory, "lines"), {"id": "int64", "k": "str", "line": "str"},
                          {"id": np.arange(line_count, dtype=np.int64), "k": keys, "line": lines}, step=200_000)
        like_infix(table, lines_ds, duck, lines)
        text_groups(table, lines_ds, line_count)
        del lines, keys, lines_ds
        duck.run("DROP TABLE lines")
        # DuckDB is not used past here: its threads end and the allocator
        # gives back what it kept of the tables.
        duck.close()
        duck.give_back_freed()

        first_bm25(table, directory, max(1000, rows // 10))

        vectors, queries = clustered_vectors(rows, 200)
        vector_path = os.path.join(directory, "vectors")
        vds = _morvenic.create(vector_path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[DIM]),
                                                    "e": _morvenic.types.Embedding(DIM)})
        vds.indexing_mode = _morvenic.IndexingMode.Always
        for start in range(0, rows, 100_000):
            end = min(rows, start + 100_000)
            vds.append({"id": np.arange(start, end, dtype=np.int64), "v": vectors[start:end],
                        "e": vectors[start:end]})
        vds.commit("vectors")
        print(f"after the indexed commit of the vectors: {address_space_note()}", flush=True)
        raw = os.path.join(directory, "vectors-raw")
        os.makedirs(raw)
        for name, column in (("id", np.arange(rows, dtype=np.int64)), ("v", vectors), ("e", vectors)):
            column.tofile(os.path.join(raw, f"{name}.raw"))
        exact_top10(table, vds, vectors, leave)
        del vds
        cold_reads(table, vector_path, raw)
        wide_batches(table, directory, vectors)
        clustered(table, directory, vector_path, vectors, queries, args.build_dir, leave)
        del vectors

        sqlite_lookups(table, directory, rows)
    finally:
        duck.close()
        leave()


if __name__ == "__main__":
    main()
