import os
import subprocess
import sys
import textwrap

# Frees many small chunks of the system allocator, as a commit freeing a
# column of short texts does, and prints how many of them the allocator keeps
# unmerged in its fast bins (mallinfo2's smblks, over every arena).
PROBE = textwrap.dedent("""
    import ctypes
    import _morvenic

    class mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                     "fsmblks", "uordblks", "fordblks", "keepcost")]

    libc = ctypes.CDLL("libc.so.6")
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    libc.mallinfo2.restype = mallinfo2
    # The module's services (and with them the allocator's set-up) start with
    # the first dataset.
    _morvenic.create("mem://allocator-probe", schema={"x": "int64"})
    # Every other chunk stays allocated, so that the freed ones cannot merge
    # with their neighbours whatever the allocator does.
    # Nothing large is allocated between the frees and the count: a large
    # request would merge the fast bins itself.
    chunks = [libc.malloc(64) for _ in range(20000)]
    for i in range(0, len(chunks), 2):
        libc.free(chunks[i])
    kept = libc.mallinfo2().smblks
    for i in range(1, len(chunks), 2):
        libc.free(chunks[i])
    print(kept)
""")


def fast_bin_chunks(environment):
    done = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True, timeout=120,
                          env=environment)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.split()[-1])


def test_freed_small_chunks_are_merged_at_once():
    # Kept in fast bins, the chunks a commit frees would all be merged by the
    # next large allocation of their arena: tens of milliseconds taken from
    # the first query after the commit.
    environment = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    assert fast_bin_chunks(environment) == 0


def test_allocator_tuned_by_the_environment_is_left_alone():
    # The probe sees the fast bins when they are in use: the test above
    # cannot pass for want of them.
    environment = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.mxfast=128")
    assert fast_bin_chunks(environment) > 5000


# Pinned to one CPU, starts the module's services, then has 16 threads each
# allocate from the system allocator at the same time (each thread takes an
# arena at its first allocation), and prints how many arenas there are.
ARENA_PROBE = textwrap.dedent("""
    import ctypes
    import os
    import re
    import threading

    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import _morvenic

    _morvenic.create("mem://arena-probe", schema={"x": "int64"})
    libc = ctypes.CDLL("libc.so.6")
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    all_allocated = threading.Barrier(16)

    def allocate():
        block = libc.malloc(100)
        all_allocated.wait()
        libc.free(block)

    threads = [threading.Thread(target=allocate) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    libc.open_memstream.restype = ctypes.c_void_p
    buffer = ctypes.c_char_p()
    size = ctypes.c_size_t()
    stream = libc.open_memstream(ctypes.byref(buffer), ctypes.byref(size))
    libc.malloc_info(0, ctypes.c_void_p(stream))
    libc.fclose(ctypes.c_void_p(stream))
    print(len(re.findall(rb"<heap nr=", ctypes.string_at(buffer, size.value))))
""")


def memory_limited():
    import resource
    for limit in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        if resource.getrlimit(limit)[0] != resource.RLIM_INFINITY:
            return True
    with open("/proc/sys/vm/overcommit_memory") as mode:
        return mode.read().strip() == "2"


def test_a_process_pinned_to_one_cpu_keeps_one_arena_per_core_of_the_machine():
    # Sharing 2 arenas with the pools' threads, the Python thread's own
    # allocations waited for an arena's lock.
    environment = {k: v for k, v in os.environ.items() if k not in ("GLIBC_TUNABLES", "MALLOC_ARENA_MAX")}
    done = subprocess.run([sys.executable, "-c", ARENA_PROBE], capture_output=True, text=True, timeout=120,
                          env=environment)
    assert done.returncode == 0, done.stderr
    expected = 2 if memory_limited() else min(8, max(2, os.cpu_count()))
    assert int(done.stdout.split()[-1]) == expected
