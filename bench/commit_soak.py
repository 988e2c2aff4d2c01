"""Commits from several threads onto one growing dataset, then a loop of
query cycles, measured in one process.

    PYTHONPATH=build /usr/bin/python3 bench/commit_soak.py [--seconds 60] [--interval 10]
        [--threads 6] [--rows 500] [--cycles 4000] [--dir D [--reuse]]

Each writer thread holds its own handle on the dataset and appends `--rows`
rows per commit; a reader thread refreshes its handle and runs a filter
between commits. Every interval prints the commits made in it, the rows and
commit files stored so far and the process's resident memory: a commit whose
cost follows the dataset's size shows as a falling commit rate while the rows
grow. The query loop then runs `--cycles` cycles (refresh, filter, read the
ids) and prints the resident memory every tenth of the way: it should level
off, not keep growing.

Not a test: it prints figures and never fails on them.
"""

import argparse
import os
import shutil
import tempfile
import threading
import time

import _morvenic

from bench_support import log_files, status_kib, writer


def reader(url, stop, counts):
    ds = _morvenic.open(url)
    while not stop.is_set():
        ds.refresh()
        ds.query("SELECT id WHERE x > 0.999")["id"][:]
        counts[0] += 1


def soak(url, seconds, interval, threads, rows):
    stop = threading.Event()
    commits = [0] * threads
    queries = [0]
    workers = [threading.Thread(target=writer, args=(url, i, rows, stop, commits)) for i in range(threads)]
    workers.append(threading.Thread(target=reader, args=(url, stop, queries)))
    for w in workers:
        w.start()
    print(f"{threads} writer threads, {rows} rows a commit, one reader; every {interval:g} s:")
    print(f"{'s':>5} {'commits':>8} {'per s':>7} {'queries':>8} {'rows':>10} {'log files':>9} {'RSS MB':>7}")
    start = time.monotonic()
    last_commits, last_queries = 0, 0
    try:
        while time.monotonic() - start < seconds:
            time.sleep(interval)
            done, asked = sum(commits), queries[0]
            print(f"{time.monotonic() - start:5.0f} {done - last_commits:8d} {(done - last_commits) / interval:7.1f} "
                  f"{asked - last_queries:8d} {done * rows:10d} {log_files(url):9d} "
                  f"{status_kib('VmRSS') / 1024:7.1f}", flush=True)
            last_commits, last_queries = done, asked
    finally:
        stop.set()
        for w in workers:
            w.join()


def query_cycles(url, cycles):
    ds = _morvenic.open(url)
    print(f"{cycles} query cycles (refresh, filter, read the ids):")
    step = max(1, cycles // 10)
    start = time.monotonic()
    for i in range(1, cycles + 1):
        ds.refresh()
        ds.query("SELECT id WHERE x > 0.999")["id"][:]
        if i % step == 0:
            print(f"  {i:6d} cycles  {time.monotonic() - start:6.1f} s  RSS {status_kib('VmRSS') / 1024:7.1f} MB",
                  flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--interval", type=float, default=10)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--rows", type=int, default=500)
    parser.add_argument("--cycles", type=int, default=4000)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--reuse", action="store_true", help="go on with the dataset already in --dir")
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="commit_soak_")
    url = os.path.join(root, "ds")
    try:
        if not (args.reuse and os.path.isdir(url)):
            shutil.rmtree(url, ignore_errors=True)
            _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
        soak(url, args.seconds, args.interval, args.threads, args.rows)
        if args.cycles > 0:
            query_cycles(url, args.cycles)
    finally:
        if args.dir is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
