"""Commits per second while one dataset grows by many small commits.

    PYTHONPATH=build /usr/bin/python3 bench/grown_commits.py [--files 3000] [--threads 2]
        [--rows 50] [--marks 500,1500,3000] [--dir D]

Each writer thread holds its own handle on the dataset and commits `--rows`
rows at a time, so every commit finds the others' commits by a refresh. The
run prints the commits per second over the last stretch before each mark of
commit files in the log, and the process's CPU time per commit there (less
moved by other work on a shared machine): a commit whose cost follows the
log's length shows as a rate that falls from mark to mark.

Not a test: it prints figures and never fails on them.
"""

import argparse
import os
import shutil
import tempfile
import threading
import time

import _morvenic

from bench_support import log_files, writer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=3000)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rows", type=int, default=50)
    parser.add_argument("--marks", default="500,1500,3000")
    parser.add_argument("--window", type=int, default=200, help="commit files before a mark that the rate spans")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    marks = sorted(int(m) for m in args.marks.split(","))
    root = args.dir or tempfile.mkdtemp(prefix="grown_commits_")
    url = os.path.join(root, "ds")
    shutil.rmtree(url, ignore_errors=True)
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    stop = threading.Event()
    commits = [0] * args.threads
    workers = [threading.Thread(target=writer, args=(url, i, args.rows, stop, commits))
               for i in range(args.threads)]
    start = time.monotonic()
    for w in workers:
        w.start()
    print(f"{args.threads} writer threads, {args.rows} rows a commit")
    print(f"{'files':>6} {'commits':>8} {'per s':>7} {'CPU ms':>7} {'s':>6}")
    try:
        pending = [m - args.window for m in marks] + marks
        pending = sorted(set(p for p in pending if p > 0))
        window_start = {}
        while pending:
            time.sleep(0.05)
            files = log_files(url)
            now, cpu = time.monotonic(), time.process_time()
            while pending and files >= pending[0]:
                p = pending.pop(0)
                if p in marks and (p - args.window) in window_start:
                    t0, cpu0, c0 = window_start[p - args.window]
                    done = sum(commits) - c0
                    print(f"{p:6d} {done:8d} {done / (now - t0):7.1f} {1000 * (cpu - cpu0) / max(done, 1):7.1f} "
                          f"{now - start:6.1f}", flush=True)
                window_start[p] = (now, cpu, sum(commits))
            if files >= marks[-1]:
                break
    finally:
        stop.set()
        for w in workers:
            w.join()
        if args.dir is None:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
