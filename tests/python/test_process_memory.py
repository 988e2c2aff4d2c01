"""What the process reserves and what a sample or an ungrouping holds: the
module imports and answers a PostgreSQL-dialect query under a 4 GiB
address-space limit, SAMPLE BY and UNGROUP BY peak within the bytes per row
they are bounded with, and a count whose rows would not fit the memory left
is refused before anything is allocated, after which queries go on."""

import os
import subprocess
import sys
import textwrap

import pytest

# The bytes per produced row that the refusals count: a drawn sample holds
# its sampler's order, the drawn positions and the result's row list; an
# ungrouping holds the lengths and offsets of every piece.
SAMPLE_BYTES_PER_ROW = 64
UNGROUP_BYTES_PER_ROW = 48


def run(code, *prefix, timeout=300):
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


def test_import_and_a_postgres_query_under_a_4_gib_address_space_limit(tmp_path):
    code = f"""
        import numpy as np
        import _morvenic
        ds = _morvenic.create({str(tmp_path / "ds")!r}, schema={{"a": np.int64, "t": "text"}})
        ds.append({{"a": np.arange(1000), "t": [str(i) for i in range(1000)]}})
        ds.commit("rows")
        result = ds.query("SELECT count(*) AS n, sum(a) AS s, max(t) AS m FROM morvenic WHERE a % 2 = 1",
                          dialect="postgres")
        print(int(result["n"][0]), int(result["s"][0]), str(result["m"][0]))
    """
    done = run(code, "prlimit", "--as=4294967296")
    assert done.returncode == 0, done.stderr
    assert done.stdout == "500 250000 999\n"


PEAK = """
    import resource
    import numpy as np
    import _morvenic
    ds = _morvenic.create("mem://peak", schema={"id": np.int64, "g": np.int64})
    ds.append({"id": np.arange(10), "g": np.zeros(10, dtype=np.int64)})
    ds.commit("rows")
    def peak():
        # The peak of this process image: getrusage's ru_maxrss carries over
        # the forking parent's resident size across exec, which inside a
        # large test process hides the growth measured here.
        with open("/proc/self/status") as status:
            return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM:"))
    # Warm every path once with a small count.
    len(_morvenic.sqx.query(QUERY.format(n=1000)))
    before = peak()
    produced = len(_morvenic.sqx.query(QUERY.format(n=N)))
    print(produced, peak() - before)
"""


@pytest.mark.parametrize("label, query, per_row", [
    ("SAMPLE BY", 'SELECT id FROM "mem://peak" SAMPLE BY 1 REPLACE TRUE LIMIT {n}', SAMPLE_BYTES_PER_ROW),
    ("UNGROUP BY", 'SELECT * FROM (SELECT id, g FROM "mem://peak" GROUP BY g) UNGROUP BY {n}', UNGROUP_BYTES_PER_ROW),
])
def test_a_sample_and_an_ungrouping_peak_within_their_bound(label, query, per_row):
    n = 4_000_000
    done = run(f"QUERY = {query!r}\nN = {n}\n" + textwrap.dedent(PEAK))
    assert done.returncode == 0, done.stderr
    produced, grown = (int(x) for x in done.stdout.split())
    assert produced == n
    # The peak grew by the rows' lists and no more than the bound allows.
    assert grown <= per_row * n, (label, grown / n)
    assert grown >= 8 * n, (label, grown / n)


REFUSED = """
    import resource
    import numpy as np
    import _morvenic
    ds = _morvenic.create("mem://refused", schema={"id": np.int64, "g": np.int64})
    ds.append({"id": np.arange(10), "g": np.zeros(10, dtype=np.int64)})
    ds.commit("rows")
    print(len(_morvenic.sqx.query(QUERY.format(n=1000))))
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
    try:
        _morvenic.sqx.query(QUERY.format(n=N))
    except RuntimeError as e:
        print(e)
    print(len(_morvenic.sqx.query(QUERY.format(n=1000))))
"""


@pytest.mark.parametrize("label, query, n, message", [
    # 16 bytes per row would fit in the 1 GiB left; the real cost does not.
    ("SAMPLE BY", 'SELECT id FROM "mem://refused" SAMPLE BY 1 REPLACE TRUE LIMIT {n}', 40_000_000,
     "Sample count 40000000 needs more memory than the process has left."),
    # 8 bytes per piece would fit; the real cost does not.
    ("UNGROUP BY", 'SELECT * FROM (SELECT id, g FROM "mem://refused" GROUP BY g) UNGROUP BY {n}', 60_000_000,
     "UNGROUP BY count 60000000 needs more memory than the process has left."),
])
def test_a_count_whose_rows_do_not_fit_the_memory_left_is_refused(label, query, n, message):
    done = run(f"QUERY = {query!r}\nN = {n}\n" + textwrap.dedent(REFUSED))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["1000", message, "1000"]


TIGHT = """
    import os, resource, sys
    import numpy as np
    extra = int(sys.argv[1]) << 20
    with open("/proc/self/status") as status:
        size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
    module = os.path.join(sys.argv[2], "_morvenic.cpython-311-x86_64-linux-gnu.so")
    resource.setrlimit(resource.RLIMIT_AS, (size + os.path.getsize(module) + extra, resource.RLIM_INFINITY))
    try:
        import _morvenic
        print("imported")
    except ImportError as e:
        print(e)
"""


def test_an_import_whose_worker_threads_cannot_start_fails_with_an_error():
    # Limits that leave ever more address space past the module's own
    # mapping: the loader fails first, then the pools' threads, then the
    # import succeeds. None of them ends the process.
    import _morvenic
    folder = os.path.dirname(_morvenic.__file__)
    outcomes = []
    for extra in range(40, 4000, 80):
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(TIGHT), str(extra), folder],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (extra, done.returncode, done.stderr)
        outcomes.append(done.stdout.strip())
        if outcomes[-1] == "imported":
            break
    assert outcomes[-1] == "imported", outcomes
    refused = [o for o in outcomes if "worker thread" in o]
    assert refused, outcomes
    assert set(refused) == {"Could not start a worker thread: Resource temporarily unavailable"}, outcomes
    assert all("failed to map segment" in o or "worker thread" in o for o in outcomes[:-1]), outcomes
