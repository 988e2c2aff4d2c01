"""Postgres-dialect queries and index builds near a memory limit, each case in
a child process under `prlimit --as`: every call answers or raises
MemoryError (never another error, never a signal), and once memory is there
again the next call answers as numpy does."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

NEAR_THE_LIMIT = """
    import sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    rows, limit, room = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) << 20
    rng = np.random.default_rng(4)
    x = rng.random(rows, dtype=np.float32)
    u = rng.random(rows, dtype=np.float32)
    t = [f"w{i % 97}" for i in range(rows)]
    path = tempfile.mkdtemp() + "/ds"
    ds = _morvenic.create(path, schema={
        "id": "int64", "x": "float32", "t": "str", "u": "float32",
        "v": _morvenic.types.Array("float32", shape=[128])})
    for first in range(0, rows, 100_000):
        end = min(rows, first + 100_000)
        ds.append({"id": np.arange(first, end), "x": x[first:end], "t": t[first:end], "u": u[first:end],
                   "v": rng.standard_normal((end - first, 128)).astype(np.float32)})
    ds.commit("rows")
    ds = _morvenic.open(path)

    queries = [
        ("SELECT count(*) AS n FROM morvenic WHERE x > 0.5", "n", lambda: [int((x > 0.5).sum())]),
        ("SELECT id FROM morvenic WHERE u < 0.3 ORDER BY x, id LIMIT 100", "id",
         lambda: [int(i) for i in np.lexsort((np.arange(rows), x))[u[np.lexsort((np.arange(rows), x))] < 0.3][:100]]),
        ("SELECT t, count(*) AS n FROM morvenic GROUP BY t ORDER BY t", "n",
         lambda: [int(c) for _, c in sorted({w: t.count(w) for w in set(t)}.items())]),
    ]

    def run(text, column):
        got = ds.query(text, dialect="postgres")
        return [int(v) for v in np.asarray(got[column][0:len(got)]).ravel()]

    # The answers are computed while there is room: only the queries meet
    # the limit.
    queries = [(text, column, expected()) for text, column, expected in queries]
    # Untouched memory that leaves the queries `room` of the address space.
    held = np.empty(max(limit - vm_size() - room, 0), dtype=np.uint8)
    for _ in range(2):
        for text, column, expected in queries:
            try:
                got = ds.query(text, dialect="postgres")
            except MemoryError as e:
                # The module's own, with its text.
                assert str(e), text
                print("MemoryError", flush=True)
                continue
            try:
                assert [int(v) for v in np.asarray(got[column][0:len(got)]).ravel()] == expected, text
                print("ok", flush=True)
            except MemoryError:
                print("MemoryError", flush=True)
            del got
    del held
    for text, column, expected in queries:
        assert run(text, column) == expected, text
    print("done", flush=True)
"""


def run_limited(code, limit, *args, timeout=600):
    scratch = tempfile.mkdtemp(prefix="morvenic_engine_limits_")
    try:
        return subprocess.run(["prlimit", f"--as={limit}", sys.executable, "-c", textwrap.dedent(code),
                               *map(str, args)], capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": scratch})
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process under --as={limit} outlived {timeout} s: {e.stdout!r} {e.stderr!r}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def outcomes(done):
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = done.stdout.splitlines()
    assert lines[-1] == "done", done.stdout
    return lines[:-1]


@pytest.mark.parametrize("limit", [1_500_000_000, 2_000_000_000, 3_000_000_000])
def test_postgres_queries_with_little_room_left_answer_or_raise_memory_error_and_the_next_answers(limit):
    """The engine's threads meet its allocator for the first time when
    memory is already short: no thread may need state of its own from it
    then, in a query or in the teardown of the query's database."""
    got = outcomes(run_limited(NEAR_THE_LIMIT, limit, 300_000, limit, 150))
    assert len(got) == 6 and set(got) <= {"ok", "MemoryError"}, got


FEW_THREADS = """
    import os, resource, sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    room = int(sys.argv[1]) << 20
    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64", "x": "float32"})
    ds.append({"id": np.arange(1000), "x": np.arange(1000, dtype=np.float32)})
    ds.commit("rows")
    text = "SELECT count(*) AS n, sum(id) AS s FROM morvenic WHERE x >= 10"
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # No postgres query ran yet: its threads start now, with room for a few
    # of their stacks only.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + room, hard))
    try:
        got = ds.query(text, dialect="postgres")
        print("ok", [int(got["n"][0]), int(got["s"][0])], flush=True)
    except MemoryError:
        print("MemoryError", flush=True)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    got = ds.query(text, dialect="postgres")
    print([int(got["n"][0]), int(got["s"][0])], flush=True)
    print("done", flush=True)
"""


@pytest.mark.parametrize("room_mib", [16, 40])
def test_a_query_whose_threads_cannot_all_start_answers_or_raises_memory_error(room_mib):
    """A thread that cannot start leaves the queries with the threads that
    did; the next query, with room again, answers."""
    got = outcomes(run_limited(FEW_THREADS, 4_000_000_000, room_mib))
    expected = [990, sum(range(10, 1000))]
    assert got[0] in ("MemoryError", f"ok {expected}"), got
    assert got[1:] == [str(expected)], got


INDEX_BUILD = """
    import resource, sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    rows, dim = int(sys.argv[1]), 64
    v = np.random.default_rng(8).standard_normal((rows, dim)).astype(np.float32)
    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.append({"id": np.arange(rows), "e": v})
    ds.commit("rows")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for a tenth of the copy of the rows the build clusters in.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + v.nbytes // 10, hard))
    try:
        ds.build_indexes()
        print("built", flush=True)
    except MemoryError as e:
        print("MemoryError", str(e).startswith("Building the index of column 'e' failed"), flush=True)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    ds.build_indexes()
    q = v[17]
    text = "SELECT id ORDER BY COSINE_SIMILARITY(e, ARRAY[" + ",".join(repr(float(c)) for c in q) + "]) DESC LIMIT 1"
    print(str(ds.explain_query(text)).split("\\n")[0], [int(i) for i in ds.query(text)["id"][0:1]], flush=True)
    print("done", flush=True)
"""


def test_an_index_build_without_room_raises_memory_error_and_the_next_build_works():
    got = outcomes(run_limited(INDEX_BUILD, 4_000_000_000, 200_000))
    assert got == ["MemoryError True", "Index Scan on column 'e' [17]"], got


OVERSIZED_JOIN = """
    import sys, tempfile, time
    import numpy as np
    import _morvenic

    def status(field):
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith(field + ":"))

    rows, group = int(sys.argv[1]), int(sys.argv[2])
    rng = np.random.default_rng(6)
    g = rng.integers(0, rows // group, rows)
    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64", "g": "int64"})
    ds.append({"id": np.arange(rows), "g": g})
    ds.commit("rows")
    small = "SELECT id FROM morvenic WHERE id = 5"
    assert [int(i) for i in ds.query(small, dialect="postgres")["id"][0:1]] == [5]
    # Groupings over every row, on every engine thread, before the figures
    # are taken: the threads and spare databases that a query starts as the
    # machine schedules its work are started by then, not during one of the
    # joins measured.
    grouping = "SELECT a.g AS g, count(*) AS n FROM morvenic a JOIN morvenic b ON a.id = b.id GROUP BY a.g"
    for _ in range(3):
        assert len(ds.query(grouping, dialect="postgres")) == len(np.unique(g))
    assert [int(i) for i in ds.query(small, dialect="postgres")["id"][0:1]] == [5]
    pairs = int((np.bincount(g).astype(np.int64) ** 2).sum())
    join = "SELECT a.id AS i, b.id AS j FROM morvenic a JOIN morvenic b ON a.g = b.g"
    before = status("VmRSS")
    sizes = []
    for attempt in range(3):
        try:
            got = ds.query(join, dialect="postgres")
            assert len(got) == pairs, (len(got), pairs)
            del got
            print("ok", flush=True)
        except MemoryError as e:
            assert str(e), type(e)
            print("MemoryError", flush=True)
        assert [int(i) for i in ds.query(small, dialect="postgres")["id"][0:1]] == [5]
        # What the failed query held goes back as its database is reset
        # and the allocator's freed pages are returned, shortly after; the
        # database's keeper may hold up to 32 MiB of its blocks for the next
        # query.
        bound = before * 1.1 + (32 << 20)
        for _ in range(300):
            if status("VmRSS") <= bound:
                break
            time.sleep(0.1)
        sizes.append(status("VmSize"))
        print(status("VmRSS") <= bound or (before, status("VmRSS")), flush=True)
    # Such queries do not take more address space each time: a second takes
    # no more than the first left, or, when the second starts what the first
    # did not (threads, databases, as the machine schedules the work), the
    # third takes no more than the second left.
    print(sizes[1] <= sizes[0] + (32 << 20) or sizes[2] <= sizes[1] + (32 << 20) or sizes, flush=True)
    print("done", flush=True)
"""


@pytest.mark.parametrize("limit", [3_000_000_000, 4_000_000_000, 8_000_000_000])
def test_a_join_of_an_oversized_result_answers_or_raises_memory_error_and_gives_its_memory_back(limit):
    """The engine holds what the process-wide pool drawn from the limit
    allows and spills to its own directory past it; a result that still
    does not fit fails for memory, and the next query answers."""
    got = outcomes(run_limited(OVERSIZED_JOIN, limit, 300_000, 200))
    assert len(got) == 7, got
    assert {got[0], got[2], got[4]} <= {"ok", "MemoryError"}, got
    assert [got[1], got[3], got[5], got[6]] == ["True"] * 4, got


SPILLED = """
    import os, tempfile, threading, time
    import numpy as np
    import _morvenic

    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64"})
    ds.append({"id": np.arange(10)})
    ds.commit("rows")
    files = set()
    running = True

    def watch():
        while running:
            for name in os.listdir(tempfile.gettempdir()):
                if name.startswith("morvenic-engine-"):
                    for root, _, names in os.walk(os.path.join(tempfile.gettempdir(), name)):
                        files.update(os.path.join(root, n) for n in names)
            time.sleep(0.01)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        got = ds.query("SELECT count(*) AS n FROM (SELECT DISTINCT r FROM range(60000000) t(r)) s",
                       dialect="postgres")
        print(int(got["n"][0]), bool(files), flush=True)
    finally:
        running = False
        watcher.join()
    print("done", flush=True)
"""


def test_a_grouping_past_the_engine_pool_spills_to_its_own_directory_which_goes_at_exit():
    scratch = tempfile.mkdtemp(prefix="morvenic_spill_")
    try:
        done = subprocess.run(["prlimit", "--as=2000000000", sys.executable, "-c", textwrap.dedent(SPILLED)],
                              capture_output=True, text=True, timeout=600,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": scratch})
        assert outcomes(done) == ["60000000 True"], done.stdout
        # Nothing the engine wrote is left.
        left = [name for name in os.listdir(scratch) if name.startswith("morvenic-engine-")]
        assert left == [], left
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


FORKED = """
    import os, sys, tempfile
    import numpy as np
    import _morvenic

    def roots():
        return sorted(n for n in os.listdir(tempfile.gettempdir()) if n.startswith("morvenic-engine-"))

    path = tempfile.mkdtemp() + "/ds"
    ds = _morvenic.create(path, schema={"id": "int64"})
    ds.append({"id": np.arange(10)})
    ds.commit("rows")
    query = "SELECT count(*) AS n FROM morvenic"
    print(int(ds.query(query, dialect="postgres")["n"][0]), len(roots()), flush=True)
    pid = os.fork()
    if pid == 0:
        # The child's databases spill to a root of its own, which goes at
        # its exit; the parent's stays.
        opened = _morvenic.open(path)
        print(int(opened.query(query, dialect="postgres")["n"][0]), len(roots()), flush=True)
        sys.exit(0)
    _, status = os.waitpid(pid, 0)
    print(status, len(roots()), int(ds.query(query, dialect="postgres")["n"][0]), flush=True)
"""


def test_a_forked_child_spills_to_a_root_of_its_own_and_leaves_its_parents_in_place():
    scratch = tempfile.mkdtemp(prefix="morvenic_spill_")
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(FORKED)], capture_output=True, text=True,
                              timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": scratch})
        assert done.stdout.split("\n")[:3] == ["10 1", "10 2", "0 1 10"], (done.stdout, done.stderr[-2000:])
        assert [n for n in os.listdir(scratch) if n.startswith("morvenic-engine-")] == []
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_without_a_usable_temporary_directory_queries_still_answer():
    code = textwrap.dedent("""
        import tempfile
        import numpy as np
        import _morvenic
        ds = _morvenic.create("mem://no-spill", schema={"id": "int64"})
        ds.append({"id": np.arange(10)})
        ds.commit("rows")
        print(int(ds.query("SELECT sum(id) AS s FROM morvenic", dialect="postgres")["s"][0]), flush=True)
    """)
    missing = os.path.join(tempfile.mkdtemp(prefix="morvenic_spill_"), "not-there")
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": missing})
        assert done.stdout.split() == ["45"], (done.stdout, done.stderr[-2000:])
    finally:
        shutil.rmtree(os.path.dirname(missing), ignore_errors=True)


HELD = """
    import sys
    import numpy as np
    import _morvenic
    ds = _morvenic.create("mem://held-root", schema={"id": "int64"})
    ds.append({"id": np.arange(10)})
    ds.commit("rows")
    print(int(ds.query("SELECT sum(id) AS s FROM morvenic", dialect="postgres")["s"][0]), flush=True)
    sys.stdin.readline()
"""


def test_a_killed_process_leaves_its_spill_root_to_the_next_process_and_a_live_ones_stays():
    scratch = tempfile.mkdtemp(prefix="morvenic_spill_")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": scratch}

    def roots():
        return {n for n in os.listdir(scratch) if n.startswith("morvenic-engine-")}

    def holder():
        p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HELD)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
        assert p.stdout.readline().strip() == "45"
        return p

    killed = holder()
    killed_root = roots()
    assert len(killed_root) == 1
    killed.kill()
    killed.wait()
    assert roots() == killed_root
    live = holder()
    try:
        live_root = roots() - killed_root
        # The second process removed the killed one's root and keeps its own.
        assert roots() == live_root and len(live_root) == 1
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(HELD)], input="\n", capture_output=True,
                              text=True, timeout=300, env=env)
        assert done.stdout.split() == ["45"], done.stderr[-2000:]
        # A third one, ended normally, left the live process's root alone.
        assert roots() == live_root
    finally:
        live.stdin.close()
        live.wait(timeout=300)
        shutil.rmtree(scratch, ignore_errors=True)
    assert live.returncode == 0
