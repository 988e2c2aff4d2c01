"""PostgreSQL-dialect reads of sequence and list columns against the values
appended: whole scans, point queries and filters keeping a few rows, over
datafiles whose rows the 2048-row blocks of the scan cross.

A sequence of arrays of a fixed shape comes back as a list of those arrays,
and a sequence of arrays of no fixed rank as a list of lists."""

import numpy as np
import pytest

import _morvenic

T = _morvenic.types
# Appends of this many rows each: every datafile boundary falls inside a
# 2048-row block.
STEP = 3001
ROWS = 3 * STEP


def int_rows(rows):
    return [np.arange(i % 4, dtype=np.int32) + i for i in range(rows)]


def text_rows(rows):
    return [[f"a{i}", "b" * (i % 3)] for i in range(rows)]


def matrix_rows(rows):
    return [np.full((i % 3 + 1, 3), i, dtype=np.float32) for i in range(rows)]


def ragged_rows(rows):
    return [[np.arange(i % 5 + 1, dtype=np.float32) + i, np.arange(2, dtype=np.float32)] for i in range(rows)]


# name: (column type, rows, the lists nested in the engine's type)
KINDS = {
    "sequence of int32": (lambda: T.Sequence("int32"), int_rows, 1),
    "sequence of texts": (lambda: T.Sequence(T.Text()), text_rows, 1),
    "sequence of float32[3]": (lambda: T.Sequence(T.Array("float32", [3])), matrix_rows, 2),
    "sequence of float32 arrays of any length": (lambda: T.Sequence(T.Array("float32")), ragged_rows, 2),
    "list of int32": (lambda: list[np.int32], int_rows, 1),
}


def same(got, expected):
    """A row read against the row written, whatever nesting of lists and
    arrays holds it."""
    if isinstance(expected, np.ndarray) and expected.ndim > 1:
        expected = list(expected)
    if isinstance(expected, (list, tuple)):
        got = list(got)
        return len(got) == len(expected) and all(same(g, e) for g, e in zip(got, expected))
    if isinstance(expected, str):
        return got == expected
    return np.array_equal(np.asarray(got), np.asarray(expected))


@pytest.fixture(params=list(KINDS), scope="module")
def stored(request, tmp_path_factory):
    kind, make, depth = KINDS[request.param]
    values = make(ROWS)
    ds = _morvenic.create(str(tmp_path_factory.mktemp("seq") / "ds"), schema={"id": "int64", "s": kind()})
    for start in range(0, ROWS, STEP):
        ds.append({"id": np.arange(start, start + STEP, dtype=np.int64), "s": values[start:start + STEP]})
    ds.commit("rows")
    return ds, values, depth


def rows_of(result):
    ids = np.asarray(result["id"][0:len(result)]).tolist()
    return ids, [result["s"][i] for i in range(len(result))]


def test_a_whole_scan_gives_every_row_written(stored):
    ds, values, _ = stored
    ids, rows = rows_of(ds.query("SELECT id, s FROM morvenic ORDER BY id", dialect="postgres"))
    assert ids == list(range(ROWS))
    bad = [i for i in ids if not same(rows[i], values[i])]
    assert bad == []


# Filters keeping one row (first, inside a block, the last of a datafile and
# the first of the next, the last of all), a few rows close together, a few
# far apart in one block, none, and rows of several blocks.
FILTERS = [
    ("id = 0", [0]),
    ("id = 1234", [1234]),
    (f"id = {STEP - 1}", [STEP - 1]),
    (f"id = {STEP}", [STEP]),
    (f"id = {ROWS - 1}", [ROWS - 1]),
    ("id IN (4100, 4102, 4107)", [4100, 4102, 4107]),
    ("id IN (2050, 4090)", [2050, 4090]),
    (f"id >= {STEP - 2} AND id < {STEP + 3}", list(range(STEP - 2, STEP + 3))),
    (f"id = {ROWS + 5}", []),
    ("id % 1000 = 7", [i for i in range(ROWS) if i % 1000 == 7]),
]


@pytest.mark.parametrize("where, expected", FILTERS)
def test_filtered_rows_are_those_written(stored, where, expected):
    ds, values, _ = stored
    ids, rows = rows_of(ds.query(f"SELECT id, s FROM morvenic WHERE {where} ORDER BY id", dialect="postgres"))
    assert ids == expected
    assert all(same(row, values[i]) for i, row in zip(ids, rows))


def test_the_engine_type_nests_one_list_per_level_of_the_rows(stored):
    ds, _, depth = stored
    name = ds.query("SELECT typeof(s) AS t FROM morvenic LIMIT 1", dialect="postgres")["t"][0]
    assert name.count("[]") == depth
