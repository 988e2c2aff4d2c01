"""Columns of outer joins that hold missing rows, read whole, in slices and
in batches, against Python's sqlite3 over the same rows. The sizes lie on
both sides of the read that lands straight in one numpy array (a megabyte
of int64 values, 131,072 rows): a missing row comes out as None there too,
never as a number or an error.

The join's row order is its own, so rows are compared as tuples of every
selected column, as a multiset: each read's pieces together must give
sqlite3's rows exactly."""
import collections
import sqlite3
import uuid

import numpy as np
import pytest

import _morvenic

SIZES = [131_071, 131_072, 300_000]

# The same text for both engines: the sources' names are filled in.
JOINS = {
    "right": "SELECT a.id, a.x, b.bid FROM {A} AS a RIGHT JOIN {B} AS b ON a.k = b.bk",
    "left": "SELECT a.id, a.x, b.bid FROM {B} AS b LEFT JOIN {A} AS a ON b.bk = a.k",
    "left of the small side": "SELECT a.id, a.x, b.bid FROM {A} AS a LEFT JOIN {B} AS b ON a.k = b.bk",
    "full": "SELECT a.id, a.x, b.bid FROM {A} AS a FULL JOIN {B} AS b ON a.k = b.bk",
}
COLUMNS = ["id", "x", "bid"]


def create(schema, rows):
    url = f"mem://outer-join-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema=schema)
    ds.append(rows)
    ds.commit("rows")
    return url, ds


def lite_table(lite, name, rows):
    names = list(rows)
    lite.execute(f"CREATE TABLE {name} ({', '.join(names)})")
    lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(names))})",
                     zip(*[values.tolist() for values in rows.values()]))


def sources_of(a_rows, b_rows):
    a_url, a = create({"id": "int64", "k": "int64", "x": "float64"}, a_rows)
    b_url, b = create({"bid": "int64", "bk": "int64"}, b_rows)
    lite = sqlite3.connect(":memory:")
    lite_table(lite, "A", a_rows)
    lite_table(lite, "B", b_rows)
    return {"A": f'"{a_url}"', "B": f'"{b_url}"'}, lite, (a, b)


@pytest.fixture(scope="module", params=SIZES, ids=[f"{n}-rows" for n in SIZES])
def sources(request):
    n = request.param
    # Every row of B but its last pairs with A's first row; A's second row
    # pairs with none.
    a_rows = {"id": np.array([0, 1], np.int64), "k": np.array([1, 3], np.int64), "x": np.array([0.5, 1.5])}
    bk = np.ones(n, np.int64)
    bk[-1] = 2
    b_rows = {"bid": np.arange(n, dtype=np.int64), "bk": bk}
    names, lite, kept = sources_of(a_rows, b_rows)
    yield names, lite
    del kept


def expected(lite, text):
    return collections.Counter(lite.execute(text.format(A="A", B="B")).fetchall())


def plain(values):
    """A column read as Python values: numbers, or None for a missing row."""
    if isinstance(values, np.ndarray):
        return values.tolist()
    return [None if v is None else np.asarray(v).item() for v in values]


def rows_of(pieces):
    """The rows of reads given as {column: values} pieces."""
    out = collections.Counter()
    for piece in pieces:
        columns = [plain(piece[name]) for name in COLUMNS]
        assert len({len(c) for c in columns}) == 1
        out.update(zip(*columns))
    return out


def read_slices(view, cuts):
    return [{name: view[name][start:stop] for name in COLUMNS} for start, stop in zip(cuts, cuts[1:])]


@pytest.mark.parametrize("kind", list(JOINS))
def test_outer_join_columns_read_whole_in_slices_and_in_batches(sources, kind):
    names, lite = sources
    text = JOINS[kind]
    want = expected(lite, text)
    view = _morvenic.sqx.query(text.format(**names))
    n = len(view)
    assert n == sum(want.values())
    # Whole, then pieces of which some span more than 131,072 rows and some
    # end or start at the missing rows.
    assert rows_of(read_slices(view, [0, n])) == want
    for cuts in ([0, 1, n - 1, n], [0, n - 131_072, n] if n > 131_072 else [0, n // 2, n],
                 [0, 65_536, 131_071, n]):
        cuts = sorted(set(c for c in cuts if 0 <= c <= n))
        assert rows_of(read_slices(view, cuts)) == want, cuts
    for size in (131_072, 100_000):
        assert rows_of(view.batches(size)) == want, size
    # Single rows at the ends.
    for i in (0, n - 1):
        row = tuple(plain([view[name][i]])[0] for name in COLUMNS)
        assert want[row] > 0


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("kind", ["left", "right", "full"])
def test_outer_joins_of_many_pairs_per_key_equal_sqlite(kind, seed):
    """Random keys on both sides, many pairs per key: results of a few
    hundred thousand rows with missing rows on either side."""
    rng = np.random.default_rng(seed)
    n_a = int(rng.integers(3_000, 6_000))
    n_b = int(rng.integers(3_000, 20_000))
    keys = int(rng.integers(60, 120))
    a_rows = {"id": np.arange(n_a, dtype=np.int64), "k": rng.integers(0, keys, n_a).astype(np.int64),
              "x": rng.random(n_a)}
    b_rows = {"bid": np.arange(n_b, dtype=np.int64),
              "bk": rng.integers(keys // 3, keys + keys // 3, n_b).astype(np.int64)}
    names, lite, kept = sources_of(a_rows, b_rows)
    text = JOINS[kind]
    want = expected(lite, text)
    view = _morvenic.sqx.query(text.format(**names))
    assert any(None in row for row in want)
    assert rows_of(read_slices(view, [0, len(view)])) == want
    assert rows_of(view.batches(150_000)) == want
    del kept
