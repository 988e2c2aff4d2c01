#!/usr/bin/python3
"""The peak resident set of a PostgreSQL-dialect result column holding one
NULL, `SELECT CASE WHEN r = 5 THEN NULL ELSE r END AS x FROM range(N) t(r)`,
against the same result without it (-1 instead of NULL), at 1,000,000 and
7,000,000 rows. Each query runs in a fresh process, which prints its peak
resident set and the one it had before the query; the two queries take
turns, round after round, and the medians are printed with the load. Goal:
the peak with the NULL at most 1.5x the peak without it, at every size.

    PYTHONPATH=build /usr/bin/python3 bench/pg_null_columns.py [--rounds 3] [--rows 1000000 7000000]

Not a test: it prints figures and never fails on them."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

GOAL = 1.5
SQL = "SELECT CASE WHEN r = 5 THEN {filler} ELSE r END AS x FROM range({rows}) t(r)"


def peak_kib():
    """The peak of this process image: ru_maxrss would carry over the
    parent's resident size across exec."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


def child(rows, filler):
    import numpy as np

    import _morvenic

    with tempfile.TemporaryDirectory(prefix="morvenic-null-columns-") as root:
        ds = _morvenic.create(os.path.join(root, "ds"), schema={"id": "int64"})
        ds.append({"id": np.arange(3, dtype=np.int64)})
        ds.commit("rows")
        before = peak_kib()
        result = ds.query(SQL.format(filler=filler, rows=rows), dialect="postgres")
        assert len(result) == rows
        print(json.dumps({"before_kib": before, "peak_kib": peak_kib()}))


def measure(rows, filler):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", str(rows), filler], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000, 7_000_000])
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(int(args.child[0]), args.child[1])
        return
    print(f"\npostgres result column with one NULL vs without; peak RSS of a fresh process per query, "
          f"medians of {args.rounds} rounds taken in turn")
    print(f"{'rows':>10} {'before MiB':>11} {'no NULL MiB':>12} {'NULL MiB':>9} {'ratio':>7} {'goal':>7}  met  load")
    for rows in args.rows:
        plain, nulls, before = [], [], []
        for _ in range(args.rounds):
            p = measure(rows, "-1")
            n = measure(rows, "NULL")
            plain.append(p["peak_kib"])
            nulls.append(n["peak_kib"])
            before.append(n["before_kib"])
        p_mib = statistics.median(plain) / 1024
        n_mib = statistics.median(nulls) / 1024
        ratio = n_mib / p_mib
        print(f"{rows:>10} {statistics.median(before) / 1024:>11.0f} {p_mib:>12.0f} {n_mib:>9.0f} {ratio:>6.2f}x "
              f"{'<= ' + str(GOAL) + 'x':>7}  {'yes' if ratio <= GOAL else 'no ':>3}  {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
