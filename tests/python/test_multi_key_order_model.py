"""ORDER BY of several items over enough rows that the workers order chunks
of their own and a LIMIT selects from each, against a plain Python model of
the rules: each item in its own direction, a missing number and a NaN after
every value in both directions, -0.0 equal to 0.0, texts by their bytes,
rows equal in every item in row order. Random keys of many types (integers
of both signs past 2^53 and unsigned past 2^63, floats with NaN, nullable
numbers, texts), random directions, windows at the edges of the rows."""

import functools
import math
import random
import uuid

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types

ROWS = 30_000
WORDS = ["", "a", "ab", "b", "caf\u00e9", "z", "\u65e5"]


def make_columns(seed):
    rng = np.random.default_rng(seed)
    n = ROWS
    columns = {
        "id": np.arange(n, dtype=np.int64),
        # Few distinct values, so that the items after them decide often.
        "g": rng.integers(-3, 4, n).astype(np.int64),
        "big": rng.choice(np.array([-(2 ** 62) - 1, -(2 ** 53) - 1, 0, 2 ** 53 + 1, 2 ** 63 - 1], dtype=np.int64), n),
        "u": rng.choice(np.array([0, 5, 2 ** 63, 2 ** 64 - 1], dtype=np.uint64), n),
        "s": rng.integers(-2, 3, n).astype(np.int32),
        "f": rng.choice(np.array([-1.5, -0.0, 0.0, 0.25, np.inf, -np.inf, np.nan], dtype=np.float32), n),
        "d": rng.choice(np.array([-1e300, -0.0, 0.0, 1e-300, 2.5, np.nan], dtype=np.float64), n),
        "t": [WORDS[i] for i in rng.integers(0, len(WORDS), n)],
    }
    nullable = rng.integers(-2, 3, n).astype(np.int64)
    columns["ni"] = [None if rng.random() < 0.2 else int(v) for v in nullable]
    columns["nf"] = [None if rng.random() < 0.2 else float(v) / 2 for v in nullable]
    return columns


SCHEMA = {"id": "int64", "g": "int64", "big": "int64", "u": "uint64", "s": "int32", "f": "float32",
          "d": "float64", "t": "str", "ni": mt.Nullable("int64"), "nf": mt.Nullable("float32")}
NUMBERS = ["g", "big", "u", "s", "f", "d", "ni", "nf"]


@pytest.fixture(scope="module")
def data():
    columns = make_columns(71)
    url = f"mem://multi-key-model-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema=SCHEMA)
    # Several stored pieces of uneven sizes.
    for lo, hi in ((0, 9_000), (9_000, 9_001), (9_001, 21_000), (21_000, ROWS)):
        ds.append({name: column[lo:hi] for name, column in columns.items()})
        ds.commit("rows")
    return _morvenic.open(url), columns


def compare_item(a, b, descending):
    """-1, 0 or 1: missing and NaN after every value in both directions (and
    equal among themselves), texts by their UTF-8 bytes."""
    a_missing = a is None or (isinstance(a, float) and math.isnan(a))
    b_missing = b is None or (isinstance(b, float) and math.isnan(b))
    if a_missing or b_missing:
        return int(a_missing) - int(b_missing)
    if isinstance(a, str):
        a, b = a.encode(), b.encode()
    c = (a > b) - (a < b)
    return -c if descending else c


def model_order(columns, items, where=None):
    rows = [r for r in range(ROWS) if where is None or where(r)]
    values = {name: [as_python(v) for v in columns[name]] for name, _ in items}

    def compare(r, q):
        for name, desc in items:
            c = compare_item(values[name][r], values[name][q], desc)
            if c:
                return c
        return 0
    # sorted is stable: rows equal in every item keep row order.
    return sorted(rows, key=functools.cmp_to_key(compare))


def as_python(value):
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (np.floating, float)):
        return float(value)
    return int(value)


def ours(ds, query):
    result = ds.query(query)
    return np.asarray(result["id"][0:len(result)]).reshape(-1).tolist()


def key_lists():
    rng = random.Random(13)
    lists = []
    for _ in range(28):
        count = rng.choice([2, 2, 3, 3, 4])
        names = rng.sample(NUMBERS + ["t"], count)
        lists.append([(name, rng.random() < 0.5) for name in names])
    # The shapes of the benchmark, and the widest packable keys.
    lists += [[("g", False), ("f", True)], [("g", False), ("f", True), ("id", False)],
              [("big", True), ("u", False), ("f", True)], [("big", True), ("u", False), ("ni", True)],
              [("s", True), ("nf", False)]]
    return lists


def windows(rng):
    return [(None, None), (10, None), (0, None), (1, ROWS - 1), (ROWS, None), (ROWS + 5, None),
            (rng.randint(1, 200), rng.randint(0, 50)), (5, ROWS - 3), (100, 0)]


def text_of(items):
    return ", ".join(f"{name}{' DESC' if desc else ''}" for name, desc in items)


@pytest.mark.parametrize("items", key_lists(), ids=lambda items: text_of(items).replace(" ", ""))
def test_several_items_order_as_the_model(data, items):
    ds, columns = data
    rng = random.Random(text_of(items))
    full = model_order(columns, items)
    assert ours(ds, f"SELECT * ORDER BY {text_of(items)}") == full
    for limit, offset in windows(rng):
        window = "" if limit is None else f" LIMIT {limit}" + ("" if offset is None else f" OFFSET {offset}")
        start = offset or 0
        want = full[start:] if limit is None else full[start:start + limit]
        assert ours(ds, f"SELECT * ORDER BY {text_of(items)}{window}") == want, window


@pytest.mark.parametrize("items", [[("g", True), ("d", False)], [("ni", False), ("f", True), ("t", False)]])
def test_several_items_order_the_filtered_rows_as_the_model(data, items):
    ds, columns = data
    full = model_order(columns, items, where=lambda r: columns["s"][r] >= 0)
    assert ours(ds, f"SELECT * WHERE s >= 0 ORDER BY {text_of(items)}") == full
    assert ours(ds, f"SELECT * WHERE s >= 0 ORDER BY {text_of(items)} LIMIT 7 OFFSET 3") == full[3:10]
