"""What the Python benchmarks share: medians of timed runs, the process's
own memory figures, the small-commit writers of the commit soaks and the
fresh processes of cold reads."""

import json
import os
import statistics
import subprocess
import sys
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


def files_under(path):
    if os.path.isfile(path):
        return [path]
    return [os.path.join(d, f) for d, _, names in os.walk(path) for f in names]


def drop_cached(paths):
    """Writes the files under `paths` back and drops their pages (only
    theirs) from the page cache, which needs no privileges."""
    for top in paths:
        for name in files_under(top):
            fd = os.open(name, os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def available_bytes():
    """The memory the kernel says it can give without swapping."""
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no MemAvailable in /proc/meminfo")


def wait_for_go():
    """Called by a child of `run_cold_child` once it is ready to read: its
    timed read starts when this returns."""
    print("ready", flush=True)
    sys.stdin.readline()


def run_cold_child(command, dropped, footprint):
    """Runs `command`, a fresh process that calls `wait_for_go` before its
    timed read and prints its figures as JSON on its last line, and returns
    them. Every side of a comparison starts its read from the same state:
    the child has imported and opened what it reads, the files under
    `dropped` are out of the page cache, and `footprint` bytes of memory
    (what the read fills: its page cache and its output; at most half of
    what the kernel has available) were touched and freed just before. On a virtual machine the host takes back memory its
    guest has left free for a few seconds, and the first touch of such
    memory costs a fault on the host: a side that started after such a pause
    (a slower import, the other side's process ending earlier) was measured
    at the host's fault speed, a twentieth of the disk's, instead of the
    disk's. Memory the host takes back while the read runs still slows that
    run alone."""
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ))
    try:
        if child.stdout.readline().strip() != "ready":
            child.wait()
            raise RuntimeError(f"{command} ended before its read: {child.stderr.read()}")
        drop_cached(dropped)
        touched = np.ones(min(footprint, available_bytes() // 2) // 8)
        del touched
        out, err = child.communicate("go\n")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if child.returncode != 0:
        raise RuntimeError(f"{command} failed: {err}")
    return json.loads(out.strip().splitlines()[-1])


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
