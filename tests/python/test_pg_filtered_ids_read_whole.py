"""`SELECT id ... WHERE x > c` through the PostgreSQL dialect over a float32
column written in several datafiles, scanned on several engine threads, with
the result's ids read whole into numpy: the ids numpy finds in the written x,
in the dataset's order, for no match, every row and the cuts between. Then
the same queries from several threads at once, which share the engine
threads: some run while others hold the helpers, so their workers wait for
tasks they cannot run yet."""
import os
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


def test_columns_taken_beside_the_filtered_one_keep_their_rows_in_step(written):
    # id and g are read only for the rows x keeps, x for whole blocks: each
    # row of the result holds the values of one written row.
    ds, ids, x = written
    for cut in CUTS:
        result = ds.query(f"SELECT g, x, id FROM morvenic WHERE x > {cut!r}", dialect="postgres")
        keep = x > np.float32(cut)
        n = len(result)
        assert n == int(keep.sum()), cut
        np.testing.assert_array_equal(np.asarray(result["id"][0:n]), ids[keep])
        np.testing.assert_array_equal(np.asarray(result["g"][0:n]), ids[keep] % 100)
        np.testing.assert_array_equal(np.asarray(result["x"][0:n]), x[keep])


# The dtypes of a column read for the kept rows only, with values that tell
# each row apart.
KEPT_DTYPES = ["int8", "uint16", "int32", "uint32", "float32", "float64", "bool"]


def test_kept_rows_of_each_dtype_and_beside_nulls_in_the_filtered_column(tmp_path):
    rows, step = 50_000, 12_500
    rng = np.random.default_rng(7)
    x = rng.random(rows, dtype=np.float32)
    # NULLs in x in the second datafile: a NULL compares as no match.
    nulls = np.zeros(rows, dtype=bool)
    nulls[step:2 * step] = rng.random(step) < 0.3
    values = {name: (np.arange(rows) * 7 + 3).astype(name) if name != "bool" else (np.arange(rows) % 3 == 0)
              for name in KEPT_DTYPES}
    schema = {"x": _morvenic.types.Nullable("float32"), **{f"c_{name}": name for name in KEPT_DTYPES}}
    ds = _morvenic.create(str(tmp_path / "ds"), schema=schema)
    for start in range(0, rows, step):
        part = slice(start, start + step)
        ds.append({"x": [None if nulls[i] else float(x[i]) for i in range(start, min(rows, start + step))],
                   **{f"c_{name}": column[part] for name, column in values.items()}})
        ds.commit("rows")
    columns = ", ".join(f"c_{name}" for name in KEPT_DTYPES)
    for cut in [2.0, -1.0, 0.5, 0.99]:
        keep = ~nulls & (x > np.float32(cut))
        result = ds.query(f"SELECT {columns} FROM morvenic WHERE x > {cut!r}", dialect="postgres")
        n = len(result)
        assert n == int(keep.sum()), cut
        for name, column in values.items():
            got = np.asarray(result[f"c_{name}"][0:n]) if n else np.array([], dtype=column.dtype)
            np.testing.assert_array_equal(got, column[keep], err_msg=f"{cut} {name}")


def test_a_datafile_cut_short_under_an_open_dataset_fails_the_query_and_the_next_ones_answer(tmp_path):
    rows, step = 40_000, 10_000
    rng = np.random.default_rng(3)
    ids = np.arange(rows, dtype=np.int64) * 5 + 1
    x = rng.random(rows, dtype=np.float32)
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "x": "float32"})
    for start in range(0, rows, step):
        ds.append({"id": ids[start:start + step], "x": x[start:start + step]})
        ds.commit("rows")
    np.testing.assert_array_equal(ids_where(ds, 0.5), ids[x > np.float32(0.5)])
    # The ids of the third datafile lose their last half while the dataset
    # has them mapped.
    middle = 2 * step
    stored = ids[middle:middle + 64].tobytes()
    (datafile,) = [os.path.join(folder, name) for folder, _, names in os.walk(path) if "_morvenic_log" not in folder
                   for name in names if stored in open(os.path.join(folder, name), "rb").read()]
    os.truncate(datafile, os.path.getsize(datafile) - step * 4)
    # Every query that needs the cut ids raises: none answers with the bytes
    # of whatever the scan read before it found the file short.
    for _ in range(3):
        with pytest.raises(RuntimeError):
            ids_where(ds, 0.5)
    # A query over the other column answers, as does one over another dataset.
    result = ds.query("SELECT x FROM morvenic WHERE x > 0.5", dialect="postgres")
    np.testing.assert_array_equal(np.asarray(result["x"][0:len(result)]), x[x > np.float32(0.5)])
    other = _morvenic.create(str(tmp_path / "other"), schema={"id": "int64", "x": "float32"})
    other.append({"id": ids, "x": x})
    other.commit("rows")
    np.testing.assert_array_equal(ids_where(other, 0.5), ids[x > np.float32(0.5)])
