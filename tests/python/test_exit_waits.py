"""The interpreter ends while daemon threads wait in native operations: the
process ends with its own exit code, never an abort at the interpreter's
exit, whichever kind of wait the threads are in."""
import os
import subprocess
import sys
import textwrap

import pytest

# Each body loops forever on a daemon thread; `ds` is a committed dataset at
# `location` and `started` is set once the loop has run once.
WAITS = {
    "append and commit": """
        ds.append({"id": np.arange(64)})
        ds.commit("more")
    """,
    "open": """
        _morvenic.open(location)
    """,
    "open read-only and refresh": """
        _morvenic.open_read_only(location).refresh()
    """,
    "storage read": """
        reader.get("data")
    """,
    "exists": """
        _morvenic.exists(location)
    """,
    "batches": """
        for batch in ds.batches(100):
            pass
    """,
    "row read": """
        ds[3]["id"]
    """,
}


@pytest.mark.parametrize("wait", sorted(WAITS))
def test_interpreter_exit_while_daemon_threads_wait(tmp_path, wait):
    location = str(tmp_path / "ds")
    blobs = tmp_path / "blobs"
    blobs.mkdir()
    (blobs / "data").write_bytes(os.urandom(1 << 20))
    body = textwrap.indent(textwrap.dedent(WAITS[wait]), " " * 16)
    code = f"""
import sys, threading
import numpy as np
import _morvenic
location = {location!r}
ds = _morvenic.create(location, schema={{"id": np.int64}})
ds.append({{"id": np.arange(1000)}})
ds.commit("rows")
reader = _morvenic.storage.Reader({str(blobs)!r})
started = threading.Event()
def run():
    while True:
        try:
{body}
        except Exception:
            pass
        started.set()
for _ in range(4):
    threading.Thread(target=run, daemon=True).start()
assert started.wait(60)
print("leaving", flush=True)
sys.exit(7)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout.split()) == (7, ["leaving"]), done.stderr
    assert "terminate called" not in done.stderr


def test_exit_while_a_registered_function_calls_the_library(tmp_path):
    # The query's worker is inside the Python function, which gives the
    # interpreter lock up and takes it back in each call it makes: the exit
    # waits for the function to return, and no longer.
    location = str(tmp_path / "ds")
    code = f"""
    import sys, threading
    import numpy as np
    import _morvenic
    location = {location!r}
    ds = _morvenic.create(location, schema={{"a": np.int64}})
    ds.append({{"a": np.arange(1000)}})
    ds.commit("rows")
    inside = threading.Event()
    def slowfn(x):
        inside.set()
        for _ in range(20000):
            _morvenic.exists(location)
        return x
    _morvenic.sqx.register_function(slowfn)
    threading.Thread(target=lambda: ds.query("SELECT * WHERE SLOWFN(a) > 1"), daemon=True).start()
    assert inside.wait(60)
    sys.exit(5)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 5, done.stderr[-2000:]
    assert "terminate called" not in done.stderr


@pytest.mark.parametrize("late_work", [
    "threading.Thread(target=lambda: print('exists:', _morvenic.exists(location)))",
    "multiprocessing.get_context('fork').Process(target=lambda: _morvenic.exists(location))",
], ids=["a thread", "a forked child"])
def test_an_exit_handler_registered_before_the_import_may_start_and_join_work_that_calls_the_library(
        tmp_path, late_work):
    # Exit handlers registered before the module run after its own: the
    # threads they start and join take the interpreter lock back as usual.
    location = str(tmp_path)
    code = f"""
    import atexit, multiprocessing, sys, threading
    location = {location!r}
    def late():
        work = {late_work}
        work.start()
        work.join()
        print("joined", flush=True)
    atexit.register(late)
    import _morvenic
    sys.exit(3)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 3, done.stderr[-2000:]
    assert "joined" in done.stdout


def test_exit_releases_a_query_pool_whose_workers_are_idle(tmp_path):
    # The parallel queries' pool is released in the process's last teardown,
    # after its workers were stopped: its idle workers wake after that and
    # find the pool as it was. A crash here came in about 4 of 10 exits.
    code = """
    import sys
    import numpy as np
    import _morvenic
    _morvenic.sqx.set_max_num_parallel_queries(64)
    ds = _morvenic.create(sys.argv[1], schema={"a": np.int64})
    ds.append({"a": np.arange(1000)})
    ds.commit("rows")
    for _ in range(200):
        ds.query("SELECT * WHERE a > 10")
    sys.exit(4)
    """
    for run in range(12):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(tmp_path / f"ds{run}")],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        assert done.returncode == 4, done.stderr[-2000:]


def test_an_exit_handlers_thread_that_takes_the_id_of_an_ended_thread_may_call_the_library(tmp_path):
    # The system reuses an ended thread's id at once for the next thread it
    # starts: a thread an exit handler starts after the module's own
    # handlers ran, under the id of one the interpreter had then, is still a
    # late thread, which the handler joins.
    location = str(tmp_path)
    code = f"""
    import atexit, sys, threading
    location = {location!r}
    release = threading.Event()
    there = threading.Thread(target=release.wait, daemon=True)
    there.start()
    def late():
        noted = there.ident
        release.set()
        there.join()
        # Threads alive at once take every stack kept for reuse, the one
        # that thread left among them.
        for _ in range(20):
            called = []
            together = threading.Barrier(16)
            def run():
                together.wait()
                if threading.get_ident() == noted:
                    called.append(_morvenic.exists(location))
            works = [threading.Thread(target=run) for _ in range(16)]
            for work in works:
                work.start()
            for work in works:
                work.join(10)
            if any(work.is_alive() for work in works):
                print("stuck", flush=True)
                return
            if called:
                print("reused and returned", flush=True)
                return
        print("no reuse", flush=True)
    atexit.register(late)
    import _morvenic
    sys.exit(3)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=90,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout.split()) == (3, ["reused", "and", "returned"]), done.stderr[-2000:]
