"""A PostgreSQL-dialect scan of a fixed-shape array column reads the rows it
needs out of the datafiles' mappings: no query loads a whole datafile
through read() (the process's read-byte counter grows by far less than the
column's bytes), and the values are those written."""
import numpy as np
import pytest

import _morvenic

ROWS = 100_000
DIM = 32


def bytes_read():
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise AssertionError("/proc/self/io has no rchar line")


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    rng = np.random.default_rng(7)
    v = rng.standard_normal((ROWS, DIM)).astype(np.float32)
    location = str(tmp_path_factory.mktemp("arrays") / "ds")
    ds = _morvenic.create(location, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[DIM])})
    ds.append({"id": np.arange(ROWS, dtype=np.int64), "v": v})
    ds.commit("rows")
    return location, v


def test_array_scans_read_no_whole_datafile(stored):
    location, v = stored
    ds = _morvenic.open(location)
    column_bytes = v.nbytes
    for _ in range(3):
        before = bytes_read()
        result = ds.query("SELECT max(v[1]) AS hi, min(v[32]) AS lo, sum(v[5]::DOUBLE) AS s FROM morvenic",
                          dialect="postgres")
        hi, lo, s = (np.asarray(result[name][0:1]).reshape(()) for name in ("hi", "lo", "s"))
        spent = bytes_read() - before
        assert hi == v[:, 0].max() and lo == v[:, 31].min()
        assert np.isclose(s, v[:, 4].astype(np.float64).sum(), rtol=1e-9)
        assert spent < column_bytes // 4, (spent, column_bytes)


def test_array_rows_come_back_as_written(stored):
    location, v = stored
    ds = _morvenic.open(location)
    result = ds.query("SELECT id, v FROM morvenic WHERE id % 997 = 3 ORDER BY id", dialect="postgres")
    wanted = np.arange(3, ROWS, 997)
    ids = np.asarray(result["id"][0:len(result)]).reshape(len(result))
    np.testing.assert_array_equal(ids, wanted)
    rows = result["v"][0:len(result)]
    for k, row in enumerate(wanted):
        np.testing.assert_array_equal(np.asarray(rows[k], dtype=np.float32).reshape(DIM), v[row])


WIDE_ROWS = 1_000_000


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """Four int64 columns of 8 MB each: their readers weigh more together
    than the reader cache holds, so reads of one column made in turn with
    the others can push the others' readers out."""
    rng = np.random.default_rng(11)
    values = {name: rng.integers(-10**9, 10**9, WIDE_ROWS) for name in ("b", "c", "d")}
    values["a"] = np.arange(WIDE_ROWS, dtype=np.int64)
    location = str(tmp_path_factory.mktemp("wide") / "ds")
    ds = _morvenic.create(location, schema={name: "int64" for name in ("a", "b", "c", "d")})
    ds.append(values)
    ds.commit("rows")
    return location, values


def test_repeated_scans_of_several_columns_read_their_datafiles_once(wide):
    location, values = wide
    ds = _morvenic.open(location)
    spent = []
    for k in range(5):
        wanted = 12345 + 1000 * k
        before = bytes_read()
        result = ds.query(f"SELECT * FROM morvenic WHERE a = {wanted}", dialect="postgres")
        assert len(result) == 1
        for name in ("a", "b", "c", "d"):
            assert int(np.asarray(result[name][0:1]).reshape(())) == values[name][wanted]
        spent.append(bytes_read() - before)
    # The first query loads the datafiles; the later ones find them open.
    assert all(s < 1_000_000 for s in spent[1:]), spent
