#!/usr/bin/python3
"""The PostgreSQL-dialect filter `SELECT id FROM morvenic WHERE x > 0.5`,
its id column read, at 1,000,000, 4,000,000 and 10,000,000 rows (id int64,
x float32, datafiles of 1,000,000 rows), against DuckDB (the shipped
third_party/duckdb library) over a native table of the same values at all
threads and at one thread, the three run one after the other in every
round. Goal: >= 1x DuckDB at all threads at every size, so that the scan
stays linear in its rows.

    PYTHONPATH=build /usr/bin/python3 bench/pg_scan_sizes.py [--rounds N] [--rows 1000000 4000000 10000000]

Not a test: it prints figures and never fails on them. The datasets live in
a temporary directory removed at the end."""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import _morvenic

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_paths import DuckDB  # noqa: E402

STEP = 1_000_000
SQL = "SELECT id FROM {t} WHERE x > 0.5"
ALL_THREADS = os.cpu_count()


def stored(directory, duck, rows):
    """The same ids and x in DuckDB's table t and in a dataset."""
    duck.run("DROP TABLE IF EXISTS t")
    duck.run(f"""CREATE TABLE t AS SELECT range AS id,
                 ((hash(range + 1000003) % 16777216)::DOUBLE / 16777216)::FLOAT AS x
                 FROM range({rows}) ORDER BY id""")
    _, (x,) = duck.run("SELECT x FROM t ORDER BY id", [(0, np.float32)])
    ds = _morvenic.create(os.path.join(directory, f"rows{rows}"), schema={"id": "int64", "x": "float32"})
    for start in range(0, rows, STEP):
        end = min(rows, start + STEP)
        ds.append({"id": np.arange(start, end, dtype=np.int64), "x": x[start:end]})
    ds.commit("rows")
    return ds, int((x > 0.5).sum())


def measure(ds, duck, expected, rounds):
    def ours():
        result = ds.query(SQL.format(t="morvenic"), dialect="postgres")
        ids = np.asarray(result["id"][0:len(result)])
        if len(ids) != expected:
            raise RuntimeError(f"{len(ids)} rows, numpy finds {expected}")

    def duck_at(threads):
        def run():
            duck.run(f"SET threads = {threads}")
            start = time.perf_counter()
            duck.run(SQL.format(t="t"), [(0, np.int64)])
            return time.perf_counter() - start
        return run

    def timed_ours():
        start = time.perf_counter()
        ours()
        return time.perf_counter() - start

    sides = {"ours": timed_ours, "all": duck_at(ALL_THREADS), "1": duck_at(1)}
    times = {key: [] for key in sides}
    for round_ in range(rounds + 1):
        for key, run in sides.items():
            spent = run()
            if round_:
                times[key].append(spent)
    duck.run(f"SET threads = {ALL_THREADS}")
    return {key: statistics.median(spent) for key, spent in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 4_000_000, 10_000_000])
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="morvenic_bench_pg_scan_sizes_")
    duck = DuckDB()
    lines = []
    try:
        for rows in args.rows:
            ds, expected = stored(directory, duck, rows)
            medians = measure(ds, duck, expected, args.rounds)
            lines.append((f"postgres dialect: WHERE x > 0.5, read id, {rows:,} rows", medians,
                          os.getloadavg()[0]))
            del ds
            shutil.rmtree(os.path.join(directory, f"rows{rows}"), ignore_errors=True)
    finally:
        duck.close()
        shutil.rmtree(directory, ignore_errors=True)
    width = max(len(line[0]) for line in lines)
    print(f"medians of {args.rounds} rounds; ratio = DuckDB's time / ours")
    print(f"{'path':<{width}}  {'ours':>10}  {'DuckDB 1 thread / all threads':>30}  {'ratio 1 / all':>16}  "
          f"{'goal':<20}  met  load")
    for path, m, load in lines:
        ratio_one, ratio_all = m["1"] / m["ours"], m["all"] / m["ours"]
        print(f"{path:<{width}}  {m['ours'] * 1e3:>7.2f} ms  {m['1'] * 1e3:>12.2f} / {m['all'] * 1e3:>8.2f} ms  "
              f"{ratio_one:>6.2f} / {ratio_all:>5.2f}x  {'>= 1x all threads':<20}  "
              f"{'yes' if ratio_all >= 1.0 else 'no':<3}  {load:.1f}")


if __name__ == "__main__":
    main()
