"""What the Python benchmarks share: OpenBLAS's thread cap and the DuckDB
library's allocator giving back address space under an address-space limit,
row norms in bounded memory, medians of timed runs, the process's own memory
figures, the small-commit writers of the commit soaks and the fresh
processes of cold reads.

A benchmark whose anchor uses BLAS imports this module before numpy: the
cap has to be in the environment when numpy loads OpenBLAS (a process that
imported numpy first is started again with it), and the allocator's setting
before the DuckDB library first allocates."""

import contextlib
import faulthandler
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

# Set in the environment once the cap is chosen, so that the processes a
# benchmark starts (its fresh-process children, started again or not) keep
# it without measuring again.
BLAS_CAP_VARIABLE = "MORVENIC_BENCH_BLAS_THREADS"

# The address space a fresh interpreter gains by importing numpy, in a child
# process at `threads` OpenBLAS threads.
_RESERVATION_PROBE = """
def size():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
before = size()
import numpy
print((size() - before) * 1024)
"""


def numpy_reservation(threads):
    """The bytes of address space importing numpy takes at `threads`
    OpenBLAS threads: OpenBLAS maps a work buffer and a stack for each
    thread when it loads, touched or not."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads))
    done = subprocess.run([sys.executable, "-c", _RESERVATION_PROBE], env=env, check=True, capture_output=True,
                          text=True)
    return int(done.stdout)


def blas_threads_within(budget, one, per_thread):
    """The most OpenBLAS threads whose reservation (`one` byte for the
    first thread, `per_thread` for each further one) fits in `budget`; at
    least 1, which OpenBLAS cannot go below. A BLAS whose threads reserve
    nothing (a single-threaded one) fits any count."""
    if per_thread <= 0:
        return sys.maxsize
    if budget <= one:
        return 1
    return 1 + (budget - one) // per_thread


def cap_blas_threads():
    """Under an address-space limit (RLIMIT_AS), caps OpenBLAS's threads to
    the most whose reservation fits in a quarter of the limit and returns
    the cap; returns None where nothing is capped: no limit, a thread count
    the caller set itself, or a limit that leaves every processor a thread.
    With 15 threads OpenBLAS reserves about 2 GB at import, half of a 4 GB
    limit, before the benchmark has allocated anything."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY:
        return None
    if BLAS_CAP_VARIABLE in os.environ:
        return int(os.environ[BLAS_CAP_VARIABLE]) or None
    if "OPENBLAS_NUM_THREADS" in os.environ:
        return None
    one = numpy_reservation(1)
    cap = blas_threads_within(limit // 4, one, numpy_reservation(2) - one)
    if cap >= os.cpu_count():
        os.environ[BLAS_CAP_VARIABLE] = "0"
        return None
    os.environ[BLAS_CAP_VARIABLE] = str(cap)
    os.environ["OPENBLAS_NUM_THREADS"] = str(cap)
    if "numpy" in sys.modules:
        os.execv(sys.executable, [sys.executable] + sys.orig_argv[1:])
    return cap


BLAS_THREADS_CAP = cap_blas_threads()

# The configuration variable of the allocator inside the DuckDB library
# (which our query engine and the DuckDB anchors share), read once, when the
# library first allocates.
ENGINE_ALLOCATOR_VARIABLE = "DUCKDB_JE_MALLOC_CONF"


def engine_allocator_gives_back():
    """Under an address-space limit, has the DuckDB library's allocator
    unmap the memory it purges instead of keeping it reserved for later
    (left to itself it keeps every range it ever mapped: after the rows and
    log lines of bench/anchored_paths.py were dropped it still held 542 MiB
    of address space for 14 MiB allocated, and the vectors after them did not
    fit under `prlimit --as=4000000000`). Returns whether it set that; a
    setting of the caller's own is left as it is."""
    limit, _ = resource.getrlimit(resource.RLIMIT_AS)
    if limit == resource.RLIM_INFINITY or ENGINE_ALLOCATOR_VARIABLE in os.environ:
        return False
    os.environ[ENGINE_ALLOCATOR_VARIABLE] = "retain:false"
    return True


engine_allocator_gives_back()


def blas_note():
    """What to print beside a row whose anchor uses BLAS: the cap, if any."""
    if BLAS_THREADS_CAP is None:
        return ""
    return f" [OpenBLAS capped at {BLAS_THREADS_CAP} threads under the address-space limit]"


import numpy as np  # noqa: E402

import _morvenic  # noqa: E402


# Rows per block of `row_norms`: its two temporaries of 64 MiB each are still
# mapped afresh by every call, as those of the whole array are.
NORM_BLOCK_ROWS = 131_072


def row_norms(vectors):
    """np.linalg.norm(vectors, axis=1), block by block of rows. Each row's norm
    is the same reduction over its own values, bit for bit, while the norm's
    temporaries (a conjugate and a square of its input) take two blocks
    instead of twice the vectors: 976 MiB at 1,000,000 x 128, which under
    `prlimit --as=4000000000` did not fit beside the vectors, the dataset
    and OpenBLAS's buffers."""
    norms = np.empty(len(vectors), dtype=vectors.dtype)
    for start in range(0, len(vectors), NORM_BLOCK_ROWS):
        norms[start:start + NORM_BLOCK_ROWS] = np.linalg.norm(vectors[start:start + NORM_BLOCK_ROWS], axis=1)
    return norms


# How long after its patience a block that keeps the interpreter's lock, so
# that no Python thread runs, is ended from the fault handler's own thread.
STUCK_BACKSTOP_S = 60


@contextlib.contextmanager
def ends_if_stuck(seconds, on_stuck=None, backstop_s=STUCK_BACKSTOP_S):
    """Ends the process with status 1 if the block has not finished within
    `seconds`: OpenBLAS, when it cannot map a buffer under an address-space
    limit, waits for one for ever instead of failing, and a benchmark must
    fail then rather than hang. A timer thread first calls on_stuck() (to
    print the figures measured so far and remove temporary files), then
    prints the Python stack of each thread and ends the process; numpy
    releases the interpreter's lock around its BLAS calls, so the timer runs.
    A block that keeps the lock is ended `backstop_s` later by the fault
    handler, which prints the same stacks but cannot call on_stuck."""
    lock = threading.Lock()
    finished = False

    def end_stuck():
        with lock:
            if finished:
                return
            print(f"ends_if_stuck: the block did not finish within {seconds} s", file=sys.stderr, flush=True)
            if on_stuck is not None:
                try:
                    on_stuck()
                except BaseException as error:  # the process ends below whatever on_stuck raised
                    print(f"ends_if_stuck: on_stuck failed: {error!r}", file=sys.stderr, flush=True)
            sys.stdout.flush()
            faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
            sys.stderr.flush()
            os._exit(1)

    timer = threading.Timer(seconds, end_stuck)
    timer.daemon = True
    faulthandler.dump_traceback_later(seconds + backstop_s, exit=True)
    timer.start()
    try:
        yield
    finally:
        # Taking the lock waits for a timer that has begun to end the process.
        with lock:
            finished = True
        timer.cancel()
        faulthandler.cancel_dump_traceback_later()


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


# Touches argv[1] bytes of memory, then frees them as it ends.
_TOUCH = "import sys, numpy; numpy.ones(int(sys.argv[1]) // 8)"


def touch_memory(count):
    """Touches `count` bytes of the machine's memory and frees them again,
    in a process of its own: under an address-space limit the caller's own
    address space has no room for gigabytes beside what it holds."""
    subprocess.run([sys.executable, "-c", _TOUCH, str(count)], check=True,
                   env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))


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
        touch_memory(min(footprint, available_bytes() // 2))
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
