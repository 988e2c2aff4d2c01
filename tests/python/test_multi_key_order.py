"""ORDER BY of several items, against Python's sqlite3 over the same rows:
every item takes part, each in its own direction, ties of one broken by the
next, also under DISTINCT and in the ORDER BY of a set operation, which
orders before its LIMIT and OFFSET cut.

Where the rules differ: a missing number (and a NaN, which sqlite3 stores
as NULL) comes after every value in both directions, so the sqlite3 side
writes NULLS LAST for every item; texts order by their bytes, as sqlite3's
BINARY collation does. Rows equal in every item may come in any order in
SQL, so the queries end with the unique id or compare the items alone."""
import itertools
import math
import random
import sqlite3
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

ROWS = 400
TEXTS = ["apple", "Apple", "banana", "b", "ba", "caf\u00e9", "\u65e5\u672c", "z", "a b", "a\u00e9"]
FLOATS = [-2.5, -0.0, 0.0, 0.5, 1.0, 1e30, float("nan")]


def make_rows(seed):
    rng = random.Random(seed)
    rows = []
    for i in range(ROWS):
        rows.append({
            "id": i,
            "a": rng.randint(-3, 3),
            "f": rng.choice(FLOATS),
            "t": rng.choice(TEXTS),
            "n": None if rng.random() < 0.25 else rng.randint(0, 4),
            "k": rng.randint(0, 2),
        })
    return rows


@pytest.fixture(scope="module")
def tables():
    rows = make_rows(29)
    url = f"mem://multi-key-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": "int64", "a": "int32", "f": "float64", "t": "str",
                                       "n": mt.Nullable("int32"), "k": "int64"})
    # Three commits, so that the rows lie in several stored pieces.
    for part in (slice(0, 150), slice(150, 151), slice(151, ROWS)):
        chunk = rows[part]
        ds.append({
            "id": np.array([r["id"] for r in chunk], dtype=np.int64),
            "a": np.array([r["a"] for r in chunk], dtype=np.int32),
            "f": np.array([r["f"] for r in chunk], dtype=np.float64),
            "t": [r["t"] for r in chunk],
            "n": [r["n"] for r in chunk],
            "k": np.array([r["k"] for r in chunk], dtype=np.int64),
        })
        ds.commit("rows")
    lite = sqlite3.connect(":memory:")
    # Our LIKE tells capitals apart.
    lite.execute("PRAGMA case_sensitive_like = ON")
    lite.execute("CREATE TABLE t (id INTEGER, a INTEGER, f REAL, t TEXT, n INTEGER, k INTEGER)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)",
                     [(r["id"], r["a"], None if math.isnan(r["f"]) else r["f"], r["t"], r["n"], r["k"])
                      for r in rows])
    return url, lite


def ours(url, query, columns):
    result = _morvenic.sqx.query(query.replace("{T}", f'"{url}"'))
    out = []
    for i in range(len(result)):
        row = []
        for c in columns:
            value = result[c][i]
            if value is None:
                row.append(None)
            elif c == "t":
                row.append(str(value))
            elif c == "f":
                v = float(np.asarray(value).reshape(-1)[0])
                row.append(None if math.isnan(v) else v)
            else:
                array = np.asarray(value).reshape(-1)
                row.append(None if array.size == 0 else int(array[0]))
        out.append(tuple(row))
    return out


def theirs(lite, query):
    return [tuple(r) for r in lite.execute(query.replace("{T}", "t")).fetchall()]


def sqlite_order(items):
    return ", ".join(f"{name}{' DESC' if desc else ''} NULLS LAST" for name, desc in items)


def our_order(items):
    return ", ".join(f"{name}{' DESC' if desc else ''}" for name, desc in items)


KEYS = ["a", "f", "t", "n", "k"]
WINDOWS = ["", " LIMIT 7", " LIMIT 25 OFFSET 10", " LIMIT 1000 OFFSET 390", " LIMIT 0"]
WHERES = ["", " WHERE a >= 0", " WHERE t LIKE 'a%'"]


def key_lists():
    """Every pair of keys in both directions, and a few triples."""
    rng = random.Random(5)
    lists = []
    for first, second in itertools.permutations(KEYS, 2):
        for d1, d2 in itertools.product([False, True], repeat=2):
            lists.append([(first, d1), (second, d2)])
    for _ in range(12):
        names = rng.sample(KEYS, 3)
        lists.append([(name, rng.random() < 0.5) for name in names])
    return lists


@pytest.mark.parametrize("items", key_lists(), ids=lambda items: our_order(items).replace(" ", ""))
def test_every_item_orders_as_sqlite_orders(tables, items):
    url, lite = tables
    rng = random.Random(our_order(items))
    for where, window in [("", ""), (rng.choice(WHERES), rng.choice(WINDOWS)), (rng.choice(WHERES), " LIMIT 5")]:
        # Ended by the unique id: the whole order is fixed.
        q_ours = f"SELECT * FROM {{T}}{where} ORDER BY {our_order(items + [('id', False)])}{window}"
        q_lite = f"SELECT id FROM {{T}}{where} ORDER BY {sqlite_order(items + [('id', False)])}{window}"
        assert ours(url, q_ours, ["id"]) == theirs(lite, q_lite), q_ours
        # Without it, rows equal in every item may come in any order: the
        # items' values must.
        names = [name for name, _ in items]
        q_ours = f"SELECT * FROM {{T}}{where} ORDER BY {our_order(items)}{window}"
        q_lite = f"SELECT {', '.join(names)} FROM {{T}}{where} ORDER BY {sqlite_order(items)}{window}"
        assert ours(url, q_ours, names) == theirs(lite, q_lite), q_ours


@pytest.mark.parametrize("items", [[("a", True), ("t", False)], [("t", True), ("a", False)],
                                   [("k", False), ("n", True)], [("n", False), ("t", True), ("k", True)]])
@pytest.mark.parametrize("window", ["", " LIMIT 4", " LIMIT 3 OFFSET 2"])
def test_distinct_rows_come_in_the_order_of_every_item(tables, items, window):
    url, lite = tables
    names = [name for name, _ in items]
    listed = ", ".join(names)
    got = ours(url, f"SELECT DISTINCT {listed} FROM {{T}} ORDER BY {our_order(items)}{window}", names)
    assert got == theirs(lite, f"SELECT DISTINCT {listed} FROM {{T}} ORDER BY {sqlite_order(items)}{window}")


SET_KINDS = ["UNION", "INTERSECT", "EXCEPT"]


@pytest.mark.parametrize("kind", SET_KINDS)
@pytest.mark.parametrize("items", [[("f", True)], [("a", True), ("id", False)], [("t", False), ("f", True), ("id", True)],
                                   [("n", True), ("id", False)]])
@pytest.mark.parametrize("window", ["", " LIMIT 3", " LIMIT 5 OFFSET 4", " LIMIT 2 OFFSET 1000"])
def test_a_set_operation_orders_then_cuts(tables, kind, items, window):
    url, lite = tables
    left, right = "k = 0 OR a > 1", "k = 1 OR a < -1"
    if len(items) == 1:
        # One item: the id decides ties on the sqlite3 side only, and the
        # item's values are compared.
        names = [items[0][0]]
        lite_items = items + [("id", False)]
    else:
        names = ["id"]
        lite_items = items
    got = ours(url, f"SELECT * FROM {{T}} WHERE {left} {kind} SELECT * FROM {{T}} WHERE {right} "
                    f"ORDER BY {our_order(items)}{window}", names)
    want = theirs(lite, f"SELECT {', '.join(names)} FROM (SELECT * FROM {{T}} WHERE {left} {kind} "
                        f"SELECT * FROM {{T}} WHERE {right}) ORDER BY {sqlite_order(lite_items)}{window}")
    assert got == want


def test_a_union_orders_before_its_limit_cuts():
    """The case as filed: the two largest values, not the first two rows of
    the merge ordered."""
    url = f"mem://set-window-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"a": "int64", "k": "int64"})
    ds.append({"a": np.array([0, 5, 9, 9], dtype=np.int64), "k": np.array([0, 1, 0, 1], dtype=np.int64)})
    ds.commit("rows")
    query = "SELECT * FROM {T} WHERE k = 0 UNION SELECT * FROM {T} WHERE k = 1 ORDER BY a DESC LIMIT 2"
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (a INTEGER, k INTEGER)")
    lite.executemany("INSERT INTO t VALUES (?, ?)", [(0, 0), (5, 1), (9, 0), (9, 1)])
    want = [(a,) for a, _ in theirs(lite, query)]
    assert ours(url, query, ["a"]) == want == [(9,), (9,)]
    # The window without ORDER BY still cuts the merged rows in row order.
    assert ours(url, "SELECT * FROM {T} WHERE k = 0 UNION SELECT * FROM {T} WHERE k = 1 LIMIT 3", ["a"]) == \
        [(0,), (5,), (9,)]
