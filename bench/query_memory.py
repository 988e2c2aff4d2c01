#!/usr/bin/python3
"""The memory a process keeps while it runs mixed queries over one dataset of
1,000,000 rows (id int64, x float32, g int64 in 100 groups, t one word of
5,000 drawn Zipf-like, v float32[128]): filters, GROUP BY, ORDER BY ...
LIMIT, text filters and the top 10 by cosine similarity in both dialects,
`batches(256)` over query results and point reads, drawn in a fixed order.

The queries run in a fresh process. It first runs the same mix over a
dataset of 1,000 rows and closes it: its resident set then is the baseline
that does not depend on the data (the engine, the pools' threads, the
allocators' first arenas). Then it opens the large dataset and prints the
resident set (anonymous and file-backed) after 100, 500 and 1,000 queries,
next to the data's size on disk and the sum of the capacities of the open
dataset's caches, the goal being resident set <= baseline + capacities.
The dataset keeps one datafile reader cache of two parts, each bounded by a
budget fixed when it is opened (2,000,000,000 bytes while less than
20,000,000,000 bytes are available, else a tenth of the available memory);
it has no index, so no index cache. The caches cannot hold more than the
data read, so the resident set beyond baseline + data is held by something
else: that figure is printed too.

Then, in a process of its own under `prlimit --as=4000000000`, a postgres
join whose result (tens of millions of rows) passes what the engine's pool
and the limit allow, run twice: its outcome, the peak resident set, and the
resident set and address space before it and after each run, beside the same
for a grouping that spills past the pool (the baseline of the same run: it
answers), the goal being the resident set back within 10% (plus a keeper's
32 MiB) and the address space no larger after the second run than after the
first.

    PYTHONPATH=build /usr/bin/python3 bench/query_memory.py [--rows N] [--queries 1000] [--dir D]

Not a test: it prints figures and never fails on them."""

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _morvenic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import files_under, status_kib  # noqa: E402
from pg_bridge import zipf_words  # noqa: E402

DIM = 128
STEP = 100_000
BASELINE_ROWS = 1_000
CHECKPOINTS = (100, 500, 1_000)
SCHEMA = {"id": "int64", "x": "float32", "g": "int64", "t": "str", "v": _morvenic.types.Array("float32", shape=[DIM])}


def write_dataset(path, rows):
    """Appends the rows a step at a time, so that the writer never holds the
    whole vector column."""
    rng = np.random.default_rng(82)
    words = zipf_words(rows, rng)
    ds = _morvenic.create(path, schema=SCHEMA)
    for first in range(0, rows, STEP):
        count = min(STEP, rows - first)
        ds.append({"id": np.arange(first, first + count, dtype=np.int64),
                   "x": rng.random(count, dtype=np.float32),
                   "g": rng.integers(0, 100, count).astype(np.int64),
                   "t": words[first:first + count],
                   "v": rng.standard_normal((count, DIM)).astype(np.float32)})
    ds.commit("rows")
    del ds


def vector_literal(rng):
    return "[" + ", ".join(f"{float(c):.4f}" for c in rng.standard_normal(DIM)) + "]"


def read_column(result, name):
    return np.asarray(result[name][0:len(result)])


def query_kinds(rows):
    """(name, run(ds, rng)) for every kind of query of the mix; each reads
    what it returns, as a caller would."""
    def native(text, column):
        return lambda ds, rng: read_column(ds.query(text(rng)), column)

    def postgres(text, column):
        return lambda ds, rng: read_column(ds.query(text(rng), dialect="postgres"), column)

    def batches(ds, rng):
        first = int(rng.integers(0, max(1, rows - 25_600)))
        result = ds.query(f"SELECT * WHERE id >= {first} AND id < {first + 25_600}")
        seen = 0
        for batch in result.batches(256):
            seen += len(batch["id"])
        return seen

    def point_reads(ds, rng):
        for i in rng.integers(0, rows, 20):
            i = int(i)
            ds["v"][i], ds["t"][i], ds["x"][i], ds["id"][i]

    return [
        ("native filter", native(lambda rng: f"SELECT id WHERE x > {rng.random():.3f}", "id")),
        ("native GROUP BY", native(lambda rng: "SELECT AMIN(g) AS k, SUM(x) AS s, AVG(x) AS a, AMAX(x) AS hi, "
                                   "SHAPE(x)[0] AS n GROUP BY g", "k")),
        ("native ORDER BY LIMIT", native(lambda rng: "SELECT id ORDER BY x DESC LIMIT 10", "id")),
        ("native text =", native(lambda rng: "SELECT id WHERE t = 'word'", "id")),
        ("native text LIKE", native(lambda rng: "SELECT id WHERE t LIKE 'wo%'", "id")),
        ("native cosine top 10", native(lambda rng: "SELECT id ORDER BY COSINE_SIMILARITY(v, ARRAY"
                                        f"{vector_literal(rng)}) DESC LIMIT 10", "id")),
        ("postgres count", postgres(lambda rng: f"SELECT count(*) AS n FROM morvenic WHERE x > {rng.random():.3f}",
                                    "n")),
        ("postgres filter", postgres(lambda rng: f"SELECT id FROM morvenic WHERE x > {rng.random():.3f}", "id")),
        ("postgres GROUP BY", postgres(lambda rng: "SELECT g, avg(x), sum(x), min(x), max(x), count(*) AS n "
                                       "FROM morvenic GROUP BY g", "n")),
        ("postgres ORDER BY LIMIT", postgres(lambda rng: "SELECT id FROM morvenic ORDER BY x DESC LIMIT 10", "id")),
        ("postgres text =", postgres(lambda rng: "SELECT id FROM morvenic WHERE t = 'word'", "id")),
        ("postgres text prefix", postgres(lambda rng: "SELECT id FROM morvenic WHERE t LIKE 'wo%'", "id")),
        ("postgres text infix", postgres(lambda rng: "SELECT id FROM morvenic WHERE t LIKE '%or%'", "id")),
        ("postgres cosine top 10", postgres(lambda rng: "SELECT id FROM morvenic ORDER BY cosine_similarity(v, "
                                            f"{vector_literal(rng)}) DESC LIMIT 10", "id")),
        ("postgres point", postgres(lambda rng: f"SELECT id, x FROM morvenic WHERE id = {int(rng.integers(rows))}",
                                    "id")),
        ("batches(256) of a result", batches),
        ("point reads", point_reads),
    ]


def memory_mib():
    """(resident, anonymous, file-backed) MiB of this process."""
    return tuple(status_kib(field) / 1024 for field in ("VmRSS", "RssAnon", "RssFile"))


def run_mix(ds, rows, count, seed, report=None):
    kinds = query_kinds(rows)
    rng = np.random.default_rng(seed)
    order = rng.integers(0, len(kinds), count)
    start = time.perf_counter()
    for number, kind in enumerate(order, 1):
        kinds[kind][1](ds, rng)
        if report is not None and number in CHECKPOINTS:
            report(number, time.perf_counter() - start)


def available_for_budget():
    """The memory the dataset's cache budget was sized from: the available
    memory, capped by the address-space and data limits."""
    with open("/proc/meminfo") as meminfo:
        available = next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemAvailable:"))
    for limit in (resource.RLIMIT_AS, resource.RLIMIT_DATA, resource.RLIMIT_RSS):
        soft = resource.getrlimit(limit)[0]
        if soft != resource.RLIM_INFINITY:
            available = min(available, soft)
    return available


def reader_cache_budget(available):
    return 2_000_000_000 if available <= 19_999_999_999 else available // 10


def child(path, rows, queries):
    scratch = tempfile.mkdtemp(prefix="morvenic-query-memory-small-")
    try:
        small = os.path.join(scratch, "small")
        write_dataset(small, BASELINE_ROWS)
        ds = _morvenic.open(small)
        run_mix(ds, BASELINE_ROWS, 200, seed=1)
        del ds
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    baseline = memory_mib()
    budget = reader_cache_budget(available_for_budget())
    ds = _morvenic.open(path)
    capacities = 2 * budget / 2**20
    data = sum(os.path.getsize(f) for f in files_under(path)) / 2**20
    load = os.getloadavg()
    print(f"{rows:,} rows, {data:,.0f} MiB on disk; load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on "
          f"{os.cpu_count()} CPUs")
    print(f"baseline after 200 queries over {BASELINE_ROWS:,} rows: RSS {baseline[0]:,.0f} MiB "
          f"(anonymous {baseline[1]:,.0f}, file {baseline[2]:,.0f})")
    print(f"caches' capacities: the datafile reader cache, 2 x {budget:,} bytes = {capacities:,.0f} MiB")
    print(f"{'queries':>8} {'seconds':>8} {'RSS MiB':>8} {'anon MiB':>9} {'file MiB':>9} {'x data':>7} "
          f"{'over baseline':>14} {'beyond data':>12} {'goal: <= baseline + capacities':>31}")

    def report(number, seconds):
        rss, anon, mapped = memory_mib()
        over = rss - baseline[0]
        goal = baseline[0] + capacities
        print(f"{number:>8} {seconds:>8.1f} {rss:>8,.0f} {anon:>9,.0f} {mapped:>9,.0f} {rss / data:>6.2f}x "
              f"{over:>14,.0f} {over - data:>12,.0f} {'<= ' + format(goal, ',.0f') + ' MiB':>24} "
              f"{'met' if rss <= goal else 'not met'}", flush=True)

    run_mix(ds, rows, queries, seed=82, report=report)


JOIN_LIMIT = 4_000_000_000


def join_child(rows):
    """The join and the grouping in this process, under the parent's limit."""
    rng = np.random.default_rng(6)
    g = rng.integers(0, max(rows // 200, 1), rows)
    scratch = tempfile.mkdtemp(prefix="morvenic-query-memory-join-")
    try:
        ds = _morvenic.create(os.path.join(scratch, "join"), schema={"id": "int64", "g": "int64"})
        ds.append({"id": np.arange(rows), "g": g})
        ds.commit("rows")
        small = "SELECT id FROM morvenic WHERE id = 5"
        ds.query(small, dialect="postgres")
        cases = [("join", "SELECT a.id AS i, b.id AS j FROM morvenic a JOIN morvenic b ON a.g = b.g"),
                 ("spilling grouping", "SELECT count(*) AS n FROM (SELECT DISTINCT r FROM range(60000000) t(r)) s")]
        print(f"under --as={JOIN_LIMIT:,}: {rows:,} rows in groups of about 200 "
              f"({int((np.bincount(g).astype(np.int64) ** 2).sum()):,} joined pairs)")
        print(f"{'query':>18} {'run':>4} {'outcome':>12} {'seconds':>8} {'RSS before':>11} {'RSS after':>10} "
              f"{'VM before':>10} {'VM after':>9} {'goal: RSS':>10}")
        for name, text in cases:
            before_rss, before_vm = status_kib("VmRSS") / 1024, status_kib("VmSize") / 1024
            for run in (1, 2):
                start = time.perf_counter()
                try:
                    got = ds.query(text, dialect="postgres")
                    outcome = f"{len(got):,} rows" if len(got) > 1 else "answered"
                    del got
                except MemoryError:
                    outcome = "MemoryError"
                seconds = time.perf_counter() - start
                ds.query(small, dialect="postgres")
                # The failed query's database is reset and the allocator's
                # freed pages go back shortly after.
                for _ in range(50):
                    if status_kib("VmRSS") / 1024 <= before_rss * 1.1 + 32:
                        break
                    time.sleep(0.1)
                rss, vm = status_kib("VmRSS") / 1024, status_kib("VmSize") / 1024
                print(f"{name:>18} {run:>4} {outcome:>12} {seconds:>8.1f} {before_rss:>11,.0f} {rss:>10,.0f} "
                      f"{before_vm:>10,.0f} {vm:>9,.0f} {'met' if rss <= before_rss * 1.1 + 32 else 'not met':>10}",
                      flush=True)
        print(f"peak RSS {status_kib('VmHWM') / 1024:,.0f} MiB, "
              f"peak address space {status_kib('VmPeak') / 1024:,.0f} MiB")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--queries", type=int, default=CHECKPOINTS[-1])
    parser.add_argument("--dir", help="directory of the dataset (default: a new temporary one)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--join-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.join_child:
        join_child(args.rows)
        return
    if args.child:
        child(args.child, args.rows, args.queries)
        return
    root = args.dir or tempfile.mkdtemp(prefix="morvenic-query-memory-")
    try:
        path = os.path.join(root, "rows")
        if not os.path.exists(path):
            write_dataset(path, args.rows)
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path, "--rows", str(args.rows),
                        "--queries", str(args.queries)], check=True)
        subprocess.run(["prlimit", f"--as={JOIN_LIMIT}", sys.executable, os.path.abspath(__file__), "--join-child",
                        "--rows", str(min(args.rows, 400_000))], check=True)
    finally:
        if not args.dir:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
