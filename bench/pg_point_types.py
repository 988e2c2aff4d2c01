#!/usr/bin/python3
"""A PostgreSQL-dialect point query, `SELECT id, <column> FROM morvenic
WHERE id = 12345`, over a column of each kind (text, float32[128], a list
of int32, sequences of int32, of texts and of float32[3] arrays, JSON,
a nullable float32) at 100,000 and at 1,000,000 rows (datafiles of 100,000
rows), against the same query over the plain float32 column `x` of the same
dataset, run in turn with it in every round. Goal: each within 2x of the
plain column's, at both sizes, so that no kind's point query grows with the
rows.

    PYTHONPATH=build /usr/bin/python3 bench/pg_point_types.py [--rounds N] [--rows 100000 1000000]

Not a test: it prints figures and never fails on them. The datasets live in
a temporary directory removed at the end."""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np

import _morvenic

T = _morvenic.types
STEP = 100_000
KEY = 12345
# name: (type, values of rows [start, start + n))
KINDS = {
    "x": ("float32", lambda start, n: np.arange(start, start + n, dtype=np.float32)),
    "t": ("str", lambda start, n: [f"w{i}" for i in range(start, start + n)]),
    "v": (T.Array("float32", shape=[128]), lambda start, n: np.ones((n, 128), dtype=np.float32)),
    "l": (list[np.int32], lambda start, n: [np.arange(i % 3 + 1, dtype=np.int32) for i in range(n)]),
    "sq": (T.Sequence("int32"), lambda start, n: [np.arange(i % 3 + 1, dtype=np.int32) for i in range(n)]),
    "ss": (T.Sequence(T.Text()), lambda start, n: [[f"a{i}", "b"] for i in range(n)]),
    "sa": (T.Sequence(T.Array("float32", [3])),
           lambda start, n: [np.ones((i % 3 + 1, 3), dtype=np.float32) for i in range(n)]),
    "j": (T.Dict(), lambda start, n: [{"a": i} for i in range(n)]),
    "nx": (T.Nullable("float32"), lambda start, n: np.arange(n, dtype=np.float32)),
}
LABELS = {"x": "float32 (the plain column)", "t": "str", "v": "float32[128]", "l": "list[int32]",
          "sq": "Sequence(int32)", "ss": "Sequence(Text)", "sa": "Sequence(float32[3])", "j": "Dict (JSON)",
          "nx": "Nullable(float32)"}


def stored(directory, rows):
    schema = {"id": "int64"}
    schema.update({name: kind for name, (kind, _) in KINDS.items()})
    ds = _morvenic.create(os.path.join(directory, f"rows{rows}"), schema=schema)
    for start in range(0, rows, STEP):
        n = min(rows, start + STEP) - start
        values = {"id": np.arange(start, start + n, dtype=np.int64)}
        values.update({name: make(start, n) for name, (_, make) in KINDS.items()})
        ds.append(values)
    ds.commit("rows")
    return ds


def one(ds, name):
    result = ds.query(f"SELECT id, {name} FROM morvenic WHERE id = {KEY}", dialect="postgres")
    if len(result) != 1:
        raise RuntimeError(f"{name}: {len(result)} rows for one id")
    result[name][0]


def measure(ds, rounds):
    """Median seconds per kind, every kind run once per round in turn."""
    times = {name: [] for name in KINDS}
    for round_ in range(rounds + 1):
        for name in KINDS:
            start = time.perf_counter()
            one(ds, name)
            if round_:
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(spent) for name, spent in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="morvenic_bench_pg_point_types_")
    lines = []
    try:
        for rows in args.rows:
            ds = stored(directory, rows)
            medians = measure(ds, args.rounds)
            plain = medians["x"]
            for name, seconds in medians.items():
                if name == "x":
                    continue
                ratio = seconds / plain
                lines.append((f"postgres point query, {LABELS[name]}, {rows:,} rows", seconds, plain, ratio))
            del ds
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    width = max(len(line[0]) for line in lines)
    print(f"medians of {args.rounds} rounds, load {os.getloadavg()[0]:.1f}")
    print(f"{'path':<{width}}  {'ours':>10}  {'plain column':>12}  {'ratio':>8}  {'goal':<18}  met")
    for path, seconds, plain, ratio in lines:
        print(f"{path:<{width}}  {seconds * 1e3:>7.3f} ms  {plain * 1e3:>9.3f} ms  {ratio:>7.2f}x  "
              f"{'<= 2x the plain':<18}  {'yes' if ratio <= 2.0 else 'no'}")


if __name__ == "__main__":
    main()
