"""What the Python benchmarks share: medians of timed runs, the process's
own memory figures and the small-commit writers of the commit soaks."""

import os
import statistics
import time

import numpy as np

import _morvenic


def median_rate(runs, measure):
    """Median over `runs` calls of measure(), which returns (units, seconds)."""
    rates = []
    for _ in range(runs):
        units, seconds = measure()
        rates.append(units / seconds)
    return statistics.median(rates)


def timed(body):
    start = time.perf_counter()
    units = body()
    return units, time.perf_counter() - start


def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def log_files(url):
    """The commit files in the log of the dataset at `url`, every branch."""
    root = os.path.join(url, "_morvenic_log")
    count = 0
    for name in os.listdir(root):
        folder = os.path.join(root, name)
        if name != "_meta" and os.path.isdir(folder):
            count += sum(1 for f in os.listdir(folder) if ".jsonl" in f)
    return count


def writer(url, index, rows, stop, counts):
    """Commits `rows` rows at a time through a handle of its own until `stop`
    is set, counting its commits in counts[index]."""
    ds = _morvenic.open(url)
    rng = np.random.default_rng(index)
    k = 0
    while not stop.is_set():
        first = (index * 1_000_000 + k) * rows
        ds.append({"id": np.arange(first, first + rows, dtype=np.int64),
                   "x": rng.random(rows, dtype=np.float32)})
        ds.commit()
        counts[index] += 1
        k += 1
