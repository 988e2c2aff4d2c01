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
