"""Columns of a query's result read by slice, by iteration and through
numpy: every way gives the values written at the rows the query selects,
in the result's order, across datafile boundaries, for empty and one-row
results, and while another thread commits new rows.
"""
import threading

import numpy as np
import pytest

import _morvenic

ROWS = 3000
STEP = 700
# Few words begin with "wo", so that the rows of a prefix are far apart.
WORDS = np.array(["word", "work", "wolf"] + [f"k{i:02d}" for i in range(37)], dtype=object)
RNG = np.random.default_rng(54)
VALUES = {
    "id": np.arange(ROWS, dtype=np.int64),
    # Distinct values, so that an order by them is one order.
    "x": (RNG.permutation(ROWS) / ROWS).astype(np.float32),
    "h": (np.arange(ROWS) % 3000 - 1500).astype(np.int16),
    "t": WORDS[RNG.integers(0, len(WORDS), ROWS)].tolist(),
}
SCHEMA = {"id": "int64", "x": "float32", "h": "int16", "t": "str"}
NUMBERS = ["id", "x", "h"]


def commit_rows(ds, first, end):
    for start in range(first, end, STEP):
        stop = min(end, start + STEP)
        ds.append({name: column[start:stop] for name, column in VALUES.items()})
        # One datafile per commit: the rows of a result cross their bounds.
        ds.commit("rows")


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("results") / "ds"), schema=SCHEMA)
    commit_rows(ds, 0, ROWS)
    return ds


TEXTS = np.array(VALUES["t"], dtype=object)
STARTS_WO = np.array([t.startswith("wo") for t in VALUES["t"]])
# (query, the rows of the source it selects, in the result's order).
QUERIES = [
    ("SELECT * WHERE t LIKE 'wo%'", np.flatnonzero(STARTS_WO)),
    ("SELECT * WHERE t = 'word'", np.flatnonzero(TEXTS == "word")),
    ("SELECT * WHERE x > 0.5", np.flatnonzero(VALUES["x"] > 0.5)),
    ("SELECT * WHERE id >= 650 AND id < 760", np.arange(650, 760)),
    ("SELECT * WHERE id = 1399", np.array([1399])),
    ("SELECT * WHERE id = 1400", np.array([1400])),
    ("SELECT * WHERE id < 0", np.array([], dtype=np.int64)),
    ("SELECT * WHERE x > 0.9 ORDER BY x", np.flatnonzero(VALUES["x"] > 0.9)[
        np.argsort(VALUES["x"][VALUES["x"] > 0.9], kind="stable")]),
]


@pytest.mark.parametrize("query, rows", QUERIES, ids=[q for q, _ in QUERIES])
@pytest.mark.parametrize("name", NUMBERS)
def test_a_slice_of_a_result_column_gives_the_values_written_at_its_rows(ds, query, rows, name):
    result = ds.query(query)
    assert len(result) == len(rows)
    expected = VALUES[name][rows]
    for got in (result[name][:], result[name][0:len(result)]):
        got = np.asarray(got)
        assert got.dtype == expected.dtype
        assert np.array_equal(got, expected)
    # A window of the result, as a caller pages through it.
    if len(rows) > 4:
        assert np.array_equal(np.asarray(result[name][2:len(rows) - 1]), expected[2:-1])
    # Rows listed out of order, with a repeat and one counted from the end.
    if len(rows) > 0:
        picked = [len(rows) - 1, 0, len(rows) // 2, 0, -1]
        assert np.array_equal(np.asarray(result[name][picked]), expected[picked])


@pytest.mark.parametrize("query, rows", QUERIES, ids=[q for q, _ in QUERIES])
def test_iterating_a_result_column_and_numpy_over_it_end_at_its_row_count(ds, query, rows):
    column = ds.query(query)["id"]
    expected = VALUES["id"][rows]
    assert [int(v) for v in column] == expected.tolist()
    got = np.asarray(column)
    assert np.array_equal(got, expected) and got.shape == expected.shape
    n = len(rows)
    for index in (n, n + 5, -n - 1):
        with pytest.raises(IndexError) as raised:
            column[index]
        assert str(raised.value) == f"Index {index} is out of range. Allowed range is from {-n} to {n - 1}."


def test_iteration_ends_the_same_way_over_a_dataset_column(ds):
    column = ds["h"]
    it = iter(column)
    assert [int(next(it)) for _ in range(3)] == VALUES["h"][:3].tolist()
    assert np.array_equal(np.asarray(column), VALUES["h"])
    with pytest.raises(IndexError, match=f"^Index {ROWS} is out of range. Allowed range is from -{ROWS} to {ROWS - 1}.$"):
        column[ROWS]


def test_a_reader_racing_a_commit_reads_the_rows_of_the_version_it_queried(tmp_path):
    path = str(tmp_path / "raced")
    ds = _morvenic.create(path, schema=SCHEMA)
    commit_rows(ds, 0, STEP)
    selected = np.flatnonzero(VALUES["x"] > 0.5)
    # The rows a query over the first k committed rows selects.
    counts = {int(np.count_nonzero(selected < end)) for end in range(STEP, ROWS + STEP, STEP)}
    failures = []
    done = threading.Event()

    def read():
        try:
            while not done.is_set():
                result = _morvenic.open_read_only(path).query("SELECT * WHERE x > 0.5")
                ids = np.asarray(result["id"][:])
                xs = np.asarray(result["x"][0:len(result)])
                assert len(ids) in counts
                assert np.array_equal(ids, selected[:len(ids)])
                assert np.array_equal(xs, VALUES["x"][ids])
        except Exception as e:  # noqa: BLE001 - reported by the test below
            failures.append(e)

    reader = threading.Thread(target=read)
    reader.start()
    try:
        commit_rows(ds, STEP, ROWS)
    finally:
        done.set()
        reader.join()
    assert failures == []
    final = _morvenic.open_read_only(path).query("SELECT * WHERE x > 0.5")
    assert np.array_equal(np.asarray(final["id"][:]), selected)
