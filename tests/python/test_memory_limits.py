"""The module under an address-space limit, each case in a child process
under `prlimit --as` and a time limit: import, create and commit, queries in
both dialects, every index kind built and searched over 100,000 rows of
float32[128], and column reads; under 4 GB every step succeeds, under 2 GB
each succeeds or raises MemoryError, and the process never ends by a signal
nor outlives its time. Under a limit the address space follows the work in
flight: 100 open/close cycles leave VmSize where the first left it."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

ROWS = 100_000

STEPS = """
    import sys, tempfile
    import numpy as np
    import _morvenic
    t = _morvenic.types
    ROWS, DIM = int(sys.argv[1]), 128
    outcomes = []

    def step(name, f):
        try:
            r = f()
            outcomes.append((name, "ok"))
            return r
        except MemoryError:
            outcomes.append((name, "MemoryError"))
        finally:
            print(*outcomes[-1], flush=True)

    root = tempfile.mkdtemp()
    rng = np.random.default_rng(1)
    v = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    ids = np.arange(ROWS, dtype=np.int64)
    text = [f"w{i % 97} n{i}" for i in range(ROWS)]
    near = "ARRAY[" + ", ".join(repr(float(x)) for x in v[11]) + "]"

    def vectors(kind):
        e = (t.Embedding(DIM, index_type=t.QuantizationType.Binary) if kind == "clustered_quantized"
             else t.Embedding(DIM))
        ds = _morvenic.create(f"{root}/{kind}", schema={"id": "int64", "e": e})
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": ids, "e": v})
        ds.commit("rows")
        got = ds.query(f"SELECT id ORDER BY COSINE_SIMILARITY(e, {near}) DESC LIMIT 10")
        assert 11 in [int(i) for i in np.asarray(got["id"][0:len(got)]).ravel()]

    def column_index(name, column_type, values, index, statement, expected):
        ds = _morvenic.create(f"{root}/{name}", schema={"id": "int64", "x": column_type})
        ds.append({"id": ids, "x": values})
        ds.commit("rows")
        ds["x"].create_index(index)
        ds.commit("index")
        got = ds.query(statement)
        assert [int(i) for i in np.asarray(got["id"][0:len(got)]).ravel()] == expected, name

    def plain():
        ds = _morvenic.create(f"{root}/plain", schema={"id": "int64", "e": t.Embedding(DIM)})
        ds.append({"id": ids, "e": v})
        ds.commit("rows")
        got = ds.query("SELECT id WHERE id % 7 = 3 ORDER BY id DESC LIMIT 2")
        assert [int(i) for i in got["id"][0:2]] == [ROWS - 1 - (ROWS - 1 - 3) % 7, ROWS - 1 - (ROWS - 1 - 3) % 7 - 7]
        pg = ds.query("SELECT count(*) AS n, sum(id) AS s FROM morvenic WHERE id % 2 = 1", dialect="postgres")
        assert int(pg["n"][0]) == ROWS // 2 and int(pg["s"][0]) == int(ids[1::2].sum())
        assert np.array_equal(np.asarray(ds["e"][0:ROWS]), v)

    for kind in ["clustered", "clustered_quantized"]:
        step(kind, lambda: vectors(kind))
    step("inverted", lambda: column_index("inverted", "text", text, "inverted_index",
                                          "SELECT id WHERE CONTAINS(x, 'n11')", [11]))
    step("bm25", lambda: column_index("bm25", "text", text, "bm25",
                                      "SELECT id ORDER BY BM25_SIMILARITY(x, 'n11') DESC LIMIT 1", [11]))
    step("exact_text", lambda: column_index("exact", "text", text, "exact_text",
                                            "SELECT id WHERE x = 'w11 n11'", [11]))
    step("unique", lambda: column_index("unique", "int64", ids * 3, t.UniqueIndex(),
                                        "SELECT id WHERE x = 33", [11]))
    step("plain", plain)
    # After whatever failed, the next call works.
    step("after", lambda: _morvenic.create(f"{root}/after", schema={"a": "int64"}).commit("empty"))
    print("done", flush=True)
"""

NAMES = ["clustered", "clustered_quantized", "inverted", "bm25", "exact_text", "unique", "plain", "after"]


def run_limited(code, limit, *args, timeout=600):
    # The child's datasets (up to a gigabyte each) go to a directory of its
    # own, removed once it has ended.
    scratch = tempfile.mkdtemp(prefix="morvenic_limits_")
    try:
        return subprocess.run(["prlimit", f"--as={limit}", sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                              capture_output=True, text=True, timeout=timeout,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "TMPDIR": scratch})
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process under --as={limit} outlived {timeout} s: {e.stdout!r} {e.stderr!r}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def outcomes(done):
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    lines = done.stdout.splitlines()
    assert lines[-1] == "done", done.stdout
    return dict(line.split() for line in lines[:-1])


def test_every_step_succeeds_under_a_4_gb_address_space_limit():
    got = outcomes(run_limited(STEPS, 4_000_000_000, ROWS))
    assert got == {name: "ok" for name in NAMES}


def test_under_a_2_gb_limit_each_step_succeeds_or_raises_memory_error():
    got = outcomes(run_limited(STEPS, 2_000_000_000, ROWS))
    assert set(got) == set(NAMES)
    assert set(got.values()) <= {"ok", "MemoryError"}, got
    assert got["after"] == "ok", got


CYCLES = """
    import sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    path = tempfile.mkdtemp() + "/ds"
    ds = _morvenic.create(path, schema={"a": "int64", "e": _morvenic.types.Embedding(16)})
    ds.append({"a": np.arange(1000), "e": np.ones((1000, 16), dtype=np.float32)})
    ds.commit("rows")
    del ds
    sizes = []
    for cycle in range(100):
        ds = _morvenic.open(path)
        assert [int(x) for x in ds.query("SELECT a WHERE a = 3")["a"][0:1]] == [3]
        assert np.asarray(ds["a"][0:1000]).sum() == 499500
        del ds
        sizes.append(vm_size())
    # From the tenth cycle on: the threads that the first cycles start as
    # the machine schedules their work have all started by then.
    print(sizes[9], sizes[-1])
"""


def test_open_and_close_cycles_under_a_limit_leave_the_address_space_where_the_first_left_it():
    first, last = (int(x) for x in outcomes_plain(run_limited(CYCLES, 8_000_000_000)).split())
    # The system allocator's arenas may settle by a few pages; a heap segment
    # or a thread stack per cycle would show as hundreds of megabytes over
    # the last ninety cycles.
    assert last - first <= 16 << 20, (first, last)


def outcomes_plain(done):
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    return done.stdout.strip()


WIDE_ROWS = """
    import os, sys, tempfile
    import numpy as np
    import _morvenic

    rows, width = int(sys.argv[1]), 128
    workers = sum(1 for t in os.listdir("/proc/self/task")
                  if open(f"/proc/self/task/{t}/comm").read().startswith("B_"))
    path = tempfile.mkdtemp() + "/wide"
    v = np.random.default_rng(5).standard_normal((rows, width)).astype(np.float32)
    ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[width])})
    for first in range(0, rows, 100_000):
        ds.append({"id": np.arange(first, min(rows, first + 100_000)), "v": v[first:first + 100_000]})
    ds.commit("rows")
    ds = _morvenic.open(path)
    assert np.array_equal(np.asarray(ds["v"][0:rows]), v)
    result = ds.query(f"SELECT * WHERE id >= {rows // 2}")
    assert np.array_equal(np.asarray(result["v"][0:len(result)]), v[rows // 2:])
    print(workers, os.cpu_count(), flush=True)
"""


def test_a_million_rows_of_float32_128_are_written_and_read_back_under_a_4_gb_limit():
    """The pools' thread stacks count whole against an address-space limit:
    under one the storage pool keeps two threads per CPU, so that the room
    is left to the rows (512 MB here, held by numpy, the dataset's reader
    cache and the results) instead of to stacks never touched."""
    workers, cpus = (int(x) for x in outcomes_plain(run_limited(WIDE_ROWS, 4_000_000_000, 1_000_000)).split())
    # The general pool (at least 4 threads), two per CPU for storage, and a
    # spare-database builder or two.
    assert workers <= max(4, cpus) + 2 * cpus + 4, (workers, cpus)


GIVEN_BACK = """
    import sys, tempfile
    import numpy as np
    import _morvenic

    def anonymous():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("RssAnon:"))

    rows, width = int(sys.argv[1]), 128
    path = tempfile.mkdtemp() + "/wide"
    v = np.random.default_rng(7).standard_normal((rows, width)).astype(np.float32)
    ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[width])})
    ds.append({"id": np.arange(rows), "v": v})
    ds.commit("rows")
    ds = _morvenic.open(path)
    result = ds.query("SELECT * WHERE id >= 0")
    before = anonymous()
    got = result["v"][0:rows]
    assert np.array_equal(np.asarray(got), v)
    del got, result
    print(before, anonymous(), v.nbytes)
"""


def test_a_large_result_column_read_and_dropped_gives_its_memory_back():
    """The blocks of a large read are handed back to the system once freed,
    not kept resident by the allocator for the rest of the process."""
    before, after, data = (int(x) for x in outcomes_plain(run_limited(GIVEN_BACK, "unlimited", 500_000)).split())
    # The rows are copied out of the datafiles' mappings (file-backed, not
    # counted here) into the result's block; once it is freed only small
    # change stays. A freed block kept resident adds the data's size.
    assert after - before < data / 2, (before, after, data)


DROPPED = """
    import gc, os, shutil, sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    def held_under(root):
        # Descriptors and mappings of the process on files under `root`,
        # removed ones included.
        links = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                links.append(os.readlink(f"/proc/self/fd/{fd}"))
            except OSError:
                pass
        with open("/proc/self/maps") as maps:
            mapped = [line.split(None, 5)[-1].strip() for line in maps if len(line.split(None, 5)) == 6]
        return [p for p in links + mapped if p.startswith(root + "/")]

    rows, width, count = int(sys.argv[1]), 128, 6
    top = tempfile.mkdtemp()
    def values(k):
        return np.random.default_rng(k).standard_normal((rows, width)).astype(np.float32)

    paths = [f"{top}/ds{k}" for k in range(count + 1)]
    for k, path in enumerate(paths):
        v = values(k)
        ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[width])})
        ds.append({"id": np.arange(rows), "v": v})
        ds.commit("rows")
    del ds, v
    gc.collect()

    sizes = []
    for k, path in enumerate(paths[:count]):
        ds = _morvenic.open(path)
        assert np.array_equal(np.asarray(ds["v"][0:rows]), values(k))
        del ds
        gc.collect()
        sizes.append(vm_size())
        assert held_under(path) == [], held_under(path)

    # Removed while open: its space is given back once it is closed.
    ds = _morvenic.open(paths[0])
    assert np.array_equal(np.asarray(ds["v"][0:rows]), values(0))
    shutil.rmtree(paths[0])
    del ds
    gc.collect()
    assert held_under(paths[0]) == [], held_under(paths[0])

    # Replaced by another dataset at the same path after it was read: a
    # fresh open reads the new rows.
    ds = _morvenic.open(paths[1])
    assert np.array_equal(np.asarray(ds["v"][0:rows]), values(1))
    del ds
    gc.collect()
    shutil.rmtree(paths[1])
    shutil.copytree(paths[count], paths[1])
    ds = _morvenic.open(paths[1])
    assert np.array_equal(np.asarray(ds["v"][0:rows]), values(count))
    print(sizes[0], sizes[-1], rows * width * 4, flush=True)
"""


def test_datasets_opened_read_and_dropped_give_back_their_mappings_and_removed_files():
    """Each dataset's datafiles are closed and unmapped when it is dropped:
    several of 200,000 rows of float32[128] read in turn under a 4 GB limit
    leave the address space where the first left it, a dataset removed
    while open holds no removed file once closed, and one replaced at its
    path is read anew."""
    first, last, data = (int(x) for x in outcomes_plain(run_limited(DROPPED, 4_000_000_000, 200_000)).split())
    # Kept mapped, each dataset would add its 100 MB of rows.
    assert last - first < data / 2, (first, last, data)


CLUSTERED_MILLION = """
    import sys, tempfile
    import numpy as np
    import _morvenic

    rows, dim = int(sys.argv[1]), 128
    rng = np.random.default_rng(3)
    centres = rng.standard_normal((1000, dim)).astype(np.float32)
    v = np.empty((rows, dim), dtype=np.float32)
    which = rng.integers(0, 1000, rows)
    for first in range(0, rows, 100_000):
        end = min(rows, first + 100_000)
        v[first:end] = centres[which[first:end]] + 0.8 * rng.standard_normal((end - first, dim)).astype(np.float32)
    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(rows), "e": v})
    ds.commit("rows")
    # Every cluster probed: the index answers what the exact scan does.
    ds.query_config.cluster_search_accuracy_factor = 1000
    for q in rng.standard_normal((4, dim)).astype(np.float32):
        text = ("SELECT id ORDER BY COSINE_SIMILARITY(e, ARRAY[" + ",".join(repr(float(x)) for x in q) + "]) "
                "DESC LIMIT 10")
        plan = str(ds.explain_query(text))
        scores = np.concatenate([v[s:s + 100_000] @ q / np.linalg.norm(v[s:s + 100_000], axis=1)
                                 for s in range(0, rows, 100_000)])
        best = np.argsort(-scores, kind="stable")[:10]
        got = ds.query(text)
        print(plan.split("\\n")[0], [int(i) for i in got["id"][0:len(got)]] == best.tolist(), flush=True)
    print("done", flush=True)
"""


def test_a_clustered_index_of_a_million_rows_is_built_under_a_limit_and_answers_as_the_scan():
    """The build holds one copy of the rows beside the mapped datafiles: it
    copies them out of the mappings straight into the buffer k-means
    clusters in, which groups them by cluster in place and writes each
    cluster as a view of them, a few dozen files at a time, and runs its
    passes on the general pool. 1,000,000 rows of float32[128] (512 MB, held
    by numpy too) are indexed under 2.4 GB (the process peaks near 2.1 GB),
    where the rows read first and copied by k-means (2.55 GB at the peak),
    or a private pool, did not fit."""
    done = run_limited(CLUSTERED_MILLION, 2_400_000_000, 1_000_000)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    assert "index build after the commit failed" not in done.stderr, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[-1] == "done", done.stdout
    assert lines[:-1] == ["Index Scan on column 'e' True"] * 4, done.stdout


BUILD_OUT_OF_ROOM = """
    import resource, sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    rows, dim = int(sys.argv[1]), 128
    rng = np.random.default_rng(5)
    v = rng.standard_normal((rows + 1000, dim)).astype(np.float32)
    path = tempfile.mkdtemp() + "/ds"
    ds = _morvenic.create(path, schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.append({"id": np.arange(rows), "e": v[:rows]})
    ds.commit("rows")
    near = lambda i: "ARRAY[" + ", ".join(repr(float(x)) for x in v[i]) + "]"
    query = lambda i: f"SELECT id ORDER BY COSINE_SIMILARITY(e, {near(i)}) DESC LIMIT 5"
    assert [int(i) for i in ds.query(query(3))["id"][0:1]] == [3]
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    # Room for a quarter of the copy of the rows the build clusters in.
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + v.nbytes // 4, hard))
    try:
        ds.append({"id": np.arange(rows, rows + 500), "e": v[rows:rows + 500]})
        ds.commit("more rows")
        print("committed", flush=True)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    # Nothing of the failed build shows: no index answers, the rows do.
    plan = str(ds.explain_query(query(7))).split("\\n")[0]
    print(plan, [int(i) for i in ds.query(query(rows + 7))["id"][0:1]], flush=True)
    # The next commit builds the index over every row.
    ds.append({"id": np.arange(rows + 500, rows + 1000), "e": v[rows + 500:]})
    ds.commit("last rows")
    ds.query_config.cluster_search_accuracy_factor = 1000
    for i in (11, rows + 600):
        q = v[i] + 0.5 * rng.standard_normal(dim).astype(np.float32)
        text = ("SELECT id ORDER BY COSINE_SIMILARITY(e, ARRAY[" + ",".join(repr(float(x)) for x in q) + "]) "
                "DESC LIMIT 10")
        best = np.argsort(-(v @ q / np.linalg.norm(v, axis=1)), kind="stable")[:10]
        got = ds.query(text)
        print(str(ds.explain_query(text)).split("\\n")[0], [int(i) for i in got["id"][0:len(got)]] == best.tolist(),
              flush=True)
    reopened = _morvenic.open(path)
    print(len(reopened), [int(i) for i in reopened.query(query(rows + 900))["id"][0:1]] == [rows + 900], flush=True)
"""


def test_a_commit_whose_index_build_finds_no_room_returns_and_the_next_commit_builds_the_index():
    """The build's copy of the rows is the one large allocation it makes
    before anything is written: under a limit that leaves no room for it
    the commit of new rows still returns, the build's failure is logged
    with its reason, no part of an index shows (the rows are answered by
    the scan) and, with room again, the next commit builds the index, whose
    answers are numpy's over every row, and the dataset opens afresh."""
    done = run_limited(BUILD_OUT_OF_ROOM, 4_000_000_000, 200_000)
    lines = outcomes_plain(done).splitlines()
    assert lines == ["committed", "Seq Scan on dataset [200007]", "Index Scan on column 'e' True",
                     "Index Scan on column 'e' True", "201000 True"], (lines, done.stderr[-3000:])
    assert "The index build after the commit failed: Building the index of column 'e' failed" in done.stderr, \
        done.stderr[-3000:]


DEEP_QUERIES = """
    import sys, tempfile
    import numpy as np
    import _morvenic

    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64"})
    ds.append({"id": np.arange(200)})
    ds.commit("rows")
    cases = [
        ("SELECT id WHERE " + " AND ".join(["id > 196"] * 999), "sqx"),
        ("SELECT id WHERE " + " + ".join(["id"] * 998) + " = 2994", "sqx"),
        ("SELECT id WHERE " + " OR ".join(["id = 5"] * 10000), "sqx"),
        ("SELECT id FROM morvenic WHERE " + " AND ".join(["id > 196"] * 999), "postgres"),
        ("SELECT id FROM morvenic WHERE " + "(" * 3000 + "id = 5" + ")" * 3000, "postgres"),
    ]
    for text, dialect in cases:
        try:
            got = ds.query(text, dialect=dialect)
            print([int(i) for i in got["id"][0:len(got)]], flush=True)
        except RuntimeError as e:
            print(str(e), flush=True)
    print("done", flush=True)
"""


def test_queries_at_the_nesting_bound_compile_on_the_smaller_stacks_of_a_limit():
    """Under a limit the pools' threads start with 4 MiB stacks: a query
    nesting 1000 levels deep (the deepest the compiler takes, 2.6 MiB of
    stack at its deepest) gives its rows, one nesting deeper its error, and
    the process never ends by a signal."""
    done = run_limited(DEEP_QUERIES, 4_000_000_000)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    too_deep = ("The expression nests more than 1000 levels deep; a long AND or OR chain can be written as "
                "IN (...).")
    assert done.stdout.splitlines() == ["[197, 198, 199]", "[3]", too_deep, "[197, 198, 199]", "[5]", "done"]


INDEXED_AND_DROPPED = """
    import gc, sys, tempfile
    import numpy as np
    import _morvenic

    def vm_size():
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))

    rows, dim = int(sys.argv[1]), 128
    v = np.random.default_rng(9).standard_normal((rows, dim)).astype(np.float32)
    before = vm_size()
    ds = _morvenic.create(tempfile.mkdtemp() + "/ds", schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for first in range(0, rows, 100_000):
        ds.append({"id": np.arange(first, min(rows, first + 100_000)), "e": v[first:first + 100_000]})
    ds.commit("rows")
    got = ds.query("SELECT id ORDER BY COSINE_SIMILARITY(e, ARRAY[" + ",".join(repr(float(x)) for x in v[7]) + "]) "
                   "DESC LIMIT 1")
    assert [int(i) for i in got["id"][0:1]] == [7]
    del ds, got
    gc.collect()
    print(before, vm_size(), v.nbytes, flush=True)
"""


def test_a_dataset_indexed_and_dropped_under_a_limit_gives_back_the_address_space_of_its_build():
    """Under a limit the allocator maps large blocks on their own: the
    megabytes of the build's reads and writes go back to the system when
    freed, instead of staying in heaps that keep their address space (half
    a gigabyte after a million rows)."""
    before, after, data = (int(x) for x in outcomes_plain(run_limited(INDEXED_AND_DROPPED, 4_000_000_000,
                                                                      1_000_000)).split())
    # About 90 MiB stay (the threads the build started, the arenas); kept
    # in heaps, the build's blocks left 600 MiB.
    assert after - before < data / 2, (before, after, data)


INDEXED_COMMIT = """
    import sys, tempfile, time
    import numpy as np
    import _morvenic

    def status(field):
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) << 10 for l in status if l.startswith(field + ":"))

    rows, dim = int(sys.argv[1]), 128
    rng = np.random.default_rng(31)
    centres = rng.standard_normal((100, dim)).astype(np.float32)
    v = centres[rng.integers(0, 100, rows)] + 0.5 * rng.standard_normal((rows, dim)).astype(np.float32)
    path = tempfile.mkdtemp() + "/indexed"
    ds = _morvenic.create(path, schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    before = status("VmSize"), status("RssAnon")
    for first in range(0, rows, 100_000):
        ds.append({"id": np.arange(first, min(rows, first + 100_000)), "e": v[first:first + 100_000]})
    ds.commit("rows")
    # The build's own copy of the rows is given back by whichever of its
    # last tasks lets go of it, perhaps just after the commit returned:
    # what is measured is what stays.
    for _ in range(50):
        after = status("VmSize"), status("RssAnon")
        if after[0] - before[0] < 2 * v.nbytes and after[1] - before[1] < v.nbytes // 2:
            break
        time.sleep(0.1)
    near = "ARRAY[" + ", ".join(repr(float(x)) for x in v[17]) + "]"
    got = ds.query(f"SELECT id ORDER BY COSINE_SIMILARITY(e, {near}) DESC LIMIT 1")
    assert [int(i) for i in np.asarray(got["id"][0:1]).ravel()] == [17]
    assert np.array_equal(np.asarray(ds["e"][0:rows]), v)
    print(after[0] - before[0], after[1] - before[1], v.nbytes)
"""


def test_an_indexed_commit_under_a_limit_keeps_only_the_mapped_column():
    """The clustered index's build copies its rows out of the column's
    mapped datafiles: once the commit is done the open dataset holds the
    mapping (about the column's bytes of address space) and the index's
    files, not also every datafile decoded in the reader cache, which took
    as much again and made a commit of 1,000,000 float32[128] rows leave no room
    under a 4 GB limit for reading a second such column."""
    grown, anonymous, data = (int(x) for x in outcomes_plain(run_limited(INDEXED_COMMIT, 4_000_000_000,
                                                                          300_000)).split())
    # The mapping and the index's files take about 1.5 times the rows' bytes;
    # the datafiles decoded in the reader cache as well took 2.5 times.
    assert grown < data * 2, (grown, anonymous, data)
    assert anonymous < data // 2, (grown, anonymous, data)


CUT_UNDER_BUILD = """
    import os, sys, tempfile
    import numpy as np
    import _morvenic

    rows, dim = int(sys.argv[1]), 32
    v = np.random.default_rng(3).standard_normal((rows, dim)).astype(np.float32)
    root = tempfile.mkdtemp()
    ds = _morvenic.create(f"{root}/cut", schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.append({"id": np.arange(rows), "e": v})
    ds.commit("rows")
    # The rows are read once, so that their datafiles are mapped, and the
    # largest datafile is then cut to half under its mapping.
    assert np.array_equal(np.asarray(ds["e"][0:rows]), v)
    files = [os.path.join(d, f) for d, _, names in os.walk(f"{root}/cut") for f in names]
    largest = max(files, key=os.path.getsize)
    os.truncate(largest, os.path.getsize(largest) // 2)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    try:
        ds.build_indexes()
        print("built")
    except Exception as e:
        assert str(e), type(e)
        print("raised")
    other = _morvenic.create(f"{root}/after", schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    other.indexing_mode = _morvenic.IndexingMode.Always
    other.append({"id": np.arange(rows), "e": v})
    other.commit("rows")
    near = "ARRAY[" + ", ".join(repr(float(x)) for x in v[5]) + "]"
    got = other.query(f"SELECT id ORDER BY COSINE_SIMILARITY(e, {near}) DESC LIMIT 1")
    print([int(i) for i in np.asarray(got["id"][0:1]).ravel()])
"""


def test_a_datafile_cut_under_an_index_build_fails_the_build_and_the_next_build_works():
    """The build copies its rows out of the mapped datafiles: a datafile cut
    under its mapping fails the build with a message, the process goes on,
    and the next dataset's build and search answer."""
    lines = outcomes_plain(run_limited(CUT_UNDER_BUILD, 4_000_000_000, 50_000)).splitlines()
    assert lines == ["raised", "[5]"], lines
