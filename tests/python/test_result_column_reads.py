"""The columns of a query result read whole, as slices and as lists of rows
give the rows the query selected, in its order, with the dtypes written."""
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
ROWS = 3000
rng = np.random.default_rng(17)

COLUMNS = {
    "id": ("int64", np.arange(ROWS, dtype=np.int64)),
    "x": ("float32", rng.random(ROWS, dtype=np.float32)),
    "u8": ("uint8", (np.arange(ROWS) % 256).astype(np.uint8)),
    "flag": ("bool", np.arange(ROWS) % 3 == 0),
    "vec": (t.Array("float32", [4]), rng.random((ROWS, 4), dtype=np.float32)),
    "mask": (t.SegmentMask(dtype="uint8", chunk_compression="lz4"),
             (np.arange(ROWS * 6) % 200).astype(np.uint8).reshape(ROWS, 2, 3)),
    "text": (t.Text(), np.array([f"t{i}" for i in range(ROWS)], dtype=object)),
}


@pytest.fixture(scope="module", params=["local", "mem"])
def ds(request, tmp_path_factory):
    location = (str(tmp_path_factory.mktemp("results") / "ds") if request.param == "local"
                else f"mem://results-{uuid.uuid4().hex}")
    ds = _morvenic.create(location, schema={name: kind for name, (kind, _) in COLUMNS.items()})
    for first in range(0, ROWS, 1000):
        ds.append({name: list(values[first:first + 1000]) if name == "text" else values[first:first + 1000]
                   for name, (_, values) in COLUMNS.items()})
        ds.commit("part")
    return ds


x = COLUMNS["x"][1]
QUERIES = [
    ("SELECT * WHERE x > 0.5", np.flatnonzero(x > 0.5)),
    ("SELECT * WHERE x < 0.01", np.flatnonzero(x < 0.01)),
    ("SELECT * ORDER BY x LIMIT 700", np.argsort(x, kind="stable")[:700]),
    ("SELECT * WHERE id >= 900 AND id < 2100", np.arange(900, 2100)),
]


@pytest.mark.parametrize("query, rows", QUERIES, ids=[q for q, _ in QUERIES])
@pytest.mark.parametrize("name", COLUMNS)
def test_result_columns_give_the_selected_rows(ds, query, rows, name):
    result = ds.query(query)
    assert len(result) == len(rows)
    expected = COLUMNS[name][1][rows]
    for index in (slice(None), slice(3, 250), [5, 0, 5, len(rows) - 1]):
        got = result[name][index]
        want = expected[index]
        if name == "text":
            assert list(got) == list(want)
            continue
        assert isinstance(got, np.ndarray)
        assert got.dtype == want.dtype and got.shape == want.shape
        assert np.array_equal(got, want)


def out_of_range(index, length):
    return f"Index {index} is out of range. Allowed range is from {-length} to {length - 1}."


u8 = COLUMNS["u8"][1]
# Each result with the ids its first and last rows hold: a filter's rows, and
# the groups of u8 in the order of their first row.
RESULTS = [
    ("SELECT * WHERE x > 0.5", lambda: (QUERIES[0][1][0], QUERIES[0][1][-1])),
    ("SELECT * GROUP BY u8", lambda: (np.flatnonzero(u8 == 0), np.flatnonzero(u8 == 255))),
]


@pytest.mark.parametrize("query, ends", RESULTS, ids=[q for q, _ in RESULTS])
@pytest.mark.parametrize("index", ["past the end", "before the start", "in a list"])
def test_result_rows_outside_the_result_raise_index_error_and_the_result_reads_on(ds, query, ends, index):
    result = ds.query(query)
    n = len(result)
    bad = {"past the end": n, "before the start": -n - 1, "in a list": n + 3}[index]
    with pytest.raises(IndexError) as raised:
        result["id"][[0, bad] if index == "in a list" else bad]
    assert str(raised.value) == out_of_range(bad, n)
    first, last = ends()
    assert np.array_equal(result["id"][0], first)
    assert np.array_equal(result["id"][-1], last)
