"""`SELECT id ... WHERE x > c` through the PostgreSQL dialect over a float32
column written in several datafiles, scanned on several engine threads, with
the result's ids read whole into numpy: the ids numpy finds in the written x,
in the dataset's order, for no match, every row and the cuts between. Then
the same queries from several threads at once, which share the engine
threads: some run while others hold the helpers, so their workers wait for
tasks they cannot run yet."""
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

ROWS = 700_003
STEP = 100_000


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    rng = np.random.default_rng(82)
    ids = np.arange(ROWS, dtype=np.int64) * 3 + 11
    x = rng.random(ROWS, dtype=np.float32)
    location = str(tmp_path_factory.mktemp("filtered_ids") / "ds")
    ds = _morvenic.create(location, schema={"id": "int64", "g": "int64", "x": "float32"})
    for start in range(0, ROWS, STEP):
        ds.append({"id": ids[start:start + STEP], "g": ids[start:start + STEP] % 100, "x": x[start:start + STEP]})
    ds.commit("rows")
    return _morvenic.open(location), ids, x


def ids_where(ds, cut):
    result = ds.query(f"SELECT id FROM morvenic WHERE x > {cut!r}", dialect="postgres")
    return np.asarray(result["id"][0:len(result)])


# The cuts: above every value (no row), below every value (every row), and
# cuts keeping about half, a tenth and a handful of the rows.
CUTS = [2.0, -1.0, 0.5, 0.9, 0.99999]


@pytest.mark.parametrize("cut", CUTS)
def test_the_ids_read_whole_are_those_numpy_finds_in_the_written_values(written, cut):
    ds, ids, x = written
    got = ids_where(ds, cut)
    expected = ids[x > np.float32(cut)]
    assert got.dtype == np.int64
    np.testing.assert_array_equal(got, expected)


def test_queries_from_several_threads_at_once_each_get_their_rows(written):
    ds, ids, x = written
    expected = {cut: ids[x > np.float32(cut)] for cut in CUTS}
    failures = []
    lock = threading.Lock()

    def run(k):
        try:
            for round_ in range(6):
                cut = CUTS[(k + round_) % len(CUTS)]
                got = ids_where(ds, cut)
                if not np.array_equal(got, expected[cut]):
                    with lock:
                        failures.append((k, cut, len(got), len(expected[cut])))
        except Exception as e:  # noqa: BLE001 - reported below
            with lock:
                failures.append((k, repr(e)))

    run_to_end([threading.Thread(target=run, args=(k,)) for k in range(6)], timeout=300)
    assert failures == []
