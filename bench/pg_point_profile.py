#!/usr/bin/python3
"""The fixed cost of one PostgreSQL-dialect query, for profiling: the point
query `SELECT id, x FROM morvenic WHERE id = 12345` over 1,000,000 rows
(id, g in 100 groups, x float32, float32[32] vectors, datafiles of 100,000
rows, as bench/pg_bridge.py stores them), run back to back a number of
times (2,000 unless given), with the median, the 10th and 90th percentiles
and the load average.

With --perf the loop alone is recorded (`perf record -g` attached to this
process once the dataset is stored and the query warm), and the self time
per thread name and the top symbols of each thread are printed; the record
is kept in the file named after --perf.

With --duckdb each of our queries is followed by DuckDB's (the shipped
third_party/duckdb library) over a native table at its default threads and
then at one thread, as bench/pg_bridge.py alternates them: the caches and
the idle threads a query meets are then those of that bench.

    PYTHONPATH=build /usr/bin/python3 bench/pg_point_profile.py [--runs N] [--perf perf.data] [--duckdb]

The dataset lives in a temporary directory that is removed at the end."""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _morvenic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_paths import DuckDB, commit  # noqa: E402

ROWS = 1_000_000
DIM = 32
SQL = "SELECT id, x FROM {t} WHERE id = 12345"


def stored(directory):
    rng = np.random.default_rng(82)
    values = {"id": np.arange(ROWS, dtype=np.int64), "g": rng.integers(0, 100, ROWS, dtype=np.int64),
              "x": rng.random(ROWS, dtype=np.float32), "plain": rng.random((ROWS, DIM), dtype=np.float32)}
    ds = commit(os.path.join(directory, "rows"),
                {"id": "int64", "g": "int64", "x": "float32",
                 "plain": _morvenic.types.Array("float32", shape=[DIM])}, values, step=100_000)
    return ds, values


def report_perf(path):
    """Self time per thread name, then each busy thread's top symbols."""
    def lines(*sort):
        out = subprocess.run(["perf", "report", "-i", path, "--no-children", "-g", "none", "--sort", *sort],
                             capture_output=True, text=True, check=False).stdout
        return [line for line in out.splitlines() if line.strip() and not line.startswith("#")]

    threads = lines("comm")
    print("\nself time by thread")
    print("\n".join(threads[:8]))
    for line in threads[:3]:
        name = line.split()[-1]
        print(f"\ntop symbols of {name}")
        out = subprocess.run(["perf", "report", "-i", path, "--no-children", "-g", "none", "--comm", name,
                              "--sort", "dso,sym"], capture_output=True, text=True, check=False).stdout
        print("\n".join([s[:150] for s in out.splitlines() if s.strip() and not s.startswith("#")][:15]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--perf", default=None)
    parser.add_argument("--duckdb", action="store_true")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="morvenic_bench_pg_point_")
    duck = DuckDB() if args.duckdb else None
    recorder = None
    try:
        ds, values = stored(directory)

        def ours():
            result = ds.query(SQL.format(t="morvenic"), dialect="postgres")
            return np.asarray(result["id"][0:len(result)]), np.asarray(result["x"][0:len(result)])

        ids, xs = ours()
        if ids.tolist() != [12345] or xs.tolist() != [values["x"][12345]]:
            raise SystemExit(f"the point query gave {ids.tolist()} {xs.tolist()}")
        if duck:
            duck.run(f"CREATE TABLE t AS SELECT range AS id, (range % 100)::BIGINT AS g, range::FLOAT AS x "
                     f"FROM range({ROWS})")
        for _ in range(50):
            ours()
        if args.perf:
            recorder = subprocess.Popen(["perf", "record", "-g", "-F", "4000", "-o", args.perf, "-p", str(os.getpid())],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
        times, theirs = [], []
        for _ in range(args.runs):
            start = time.perf_counter()
            ours()
            times.append(time.perf_counter() - start)
            if duck:
                duck.run(f"SET threads = {os.cpu_count()}")
                duck.run(SQL.format(t="t"), [(0, np.int64)])
                duck.run("SET threads = 1")
                start = time.perf_counter()
                duck.run(SQL.format(t="t"), [(0, np.int64)])
                theirs.append(time.perf_counter() - start)
        if recorder:
            recorder.send_signal(signal.SIGINT)
            recorder.wait()
            recorder = None
        ms = np.array(times) * 1e3
        print(f"point query, {args.runs} runs: median {statistics.median(ms):.3f} ms, p10 {np.percentile(ms, 10):.3f}, "
              f"p90 {np.percentile(ms, 90):.3f}; load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        if theirs:
            print(f"DuckDB at one thread, after each of ours: median {statistics.median(theirs) * 1e3:.3f} ms")
        if args.perf:
            report_perf(args.perf)
    finally:
        if recorder:
            recorder.kill()
        if duck:
            duck.close()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
