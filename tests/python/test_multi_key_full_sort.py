"""ORDER BY over enough rows that the workers' sorted chunks are merged in
parts side by side (and a chunk sorts packed keys by their bytes), with and
without LIMIT, against a plain Python model of the rules: each item in its
own direction, a missing number and a NaN after every value in both
directions, -0.0 equal to 0.0, integers at their extremes exact, texts by
their bytes, rows equal in every item in row order (one item alone
descending: in reverse row order), a missing text as the empty one.
Long texts share their first bytes past any width a key could keep of
them, end at every length around it, hold zero bytes and characters of
several bytes cut anywhere. sqlite3 checks the
same where it serves: NULLS LAST for every item (it stores NaN as NULL)
and rowid as the last item (for several items: one alone descending
gives its ties in reverse row order)."""

import math
import sqlite3
import uuid

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types

# Past the rows at which a merge is split in parts, in uneven commits.
ROWS = 140_000
COMMITS = (0, 50_000, 50_001, 97_000, ROWS)
WORDS = ["", "a", "ab", "b", "caf\u00e9", "z", "\u65e5"]
I64 = np.iinfo(np.int64)
# Texts that tie in their first 8 to 16 bytes, or are prefixes of each
# other around those lengths.
SHARED = "prefix shared by every long text: "
LONG_WORDS = ["", "a", "b", SHARED, SHARED + "a", SHARED + "b", SHARED + "\u00e9t\u00e9", SHARED + "a\0",
              SHARED + "a\0b", SHARED[:20], SHARED[:20] + "\u65e5\u672c", "x" * 7, "x" * 8, "x" * 9, "x" * 13,
              "x" * 14, "x" * 15, "x" * 16, "x" * 17, "x" * 14 + "\0", "x" * 14 + "a", "x" * 14 + "b",
              "x" * 15 + "a", "x" * 16 + "a", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8a",
              "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8b", "\u65e5\u672c\u8a9e\u306e\u30c6"]
TEXTS = {"t", "lt", "nt"}


def make_columns():
    rng = np.random.default_rng(2027)
    n = ROWS
    nullable = rng.integers(-3, 4, n)
    return {
        "id": np.arange(n, dtype=np.int64),
        "g": rng.integers(0, 100, n).astype(np.int64),
        "big": rng.choice(np.array([I64.min, I64.min + 1, -1, 0, 2 ** 53 + 1, I64.max - 1, I64.max],
                                   dtype=np.int64), n),
        "u": rng.choice(np.array([0, 5, 2 ** 63, 2 ** 64 - 1], dtype=np.uint64), n),
        "s": rng.integers(-2, 3, n).astype(np.int32),
        "x": rng.random(n, dtype=np.float32),
        "f": rng.choice(np.array([-1.5, -0.0, 0.0, 0.25, np.inf, -np.inf, np.nan], dtype=np.float32), n),
        "d": rng.choice(np.array([-1e300, -0.0, 0.0, 1e-300, 2.5, np.nan], dtype=np.float64), n),
        "t": [WORDS[i] for i in rng.integers(0, len(WORDS), n)],
        "ni": [None if rng.random() < 0.2 else int(v) for v in nullable],
        "nf": [None if rng.random() < 0.2 else float(v) / 2 for v in nullable],
        "lt": [LONG_WORDS[i] for i in rng.integers(0, len(LONG_WORDS), n)],
        "nt": [None if rng.random() < 0.2 else LONG_WORDS[i] for i in rng.integers(0, len(LONG_WORDS), n)],
    }


SCHEMA = {"id": "int64", "g": "int64", "big": "int64", "u": "uint64", "s": "int32", "x": "float32",
          "f": "float32", "d": "float64", "t": "str", "ni": mt.Nullable("int64"), "nf": mt.Nullable("float32"),
          "lt": "str", "nt": mt.Nullable("str")}


def as_python(value):
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, (np.floating, float)):
        return float(value)
    return int(value)


@pytest.fixture(scope="module")
def data():
    columns = make_columns()
    url = f"mem://multi-key-full-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema=SCHEMA)
    for lo, hi in zip(COMMITS, COMMITS[1:]):
        ds.append({name: column[lo:hi] for name, column in columns.items()})
        ds.commit("rows")
    values = {name: [as_python(v) for v in column] for name, column in columns.items()}
    return _morvenic.open(url), values


def is_missing(v):
    return v is None or (isinstance(v, float) and math.isnan(v))


def model_order(values, items):
    """Stable sorts from the last item to the first: each keeps the order
    the later items gave to rows it finds equal. One item alone descending
    is the ascending order reversed, the missing values still last: equal
    keys in reverse row order."""
    if len(items) == 1 and items[0][1]:
        name = items[0][0]
        ascending = model_order(values, [(name, False)])
        present = [r for r in ascending if not is_missing(values[name][r])]
        missing = [r for r in ascending if is_missing(values[name][r])]
        return present[::-1] + missing[::-1]
    rows = list(range(ROWS))
    for name, desc in reversed(items):
        column = values[name]

        def key(r, column=column, desc=desc, text=name in TEXTS):
            v = column[r]
            if text and v is None:
                v = ""
            missing = is_missing(v)
            if isinstance(v, str):
                v = v.encode()
            # Descending sorts reversed, so a missing value ranks lowest
            # there and highest ascending: last both ways.
            if missing:
                return (0, 0) if desc else (1, 0)
            return (1, v) if desc else (0, v)
        rows.sort(key=key, reverse=desc)
    return rows


def ours(ds, query):
    result = ds.query(query)
    return np.asarray(result["id"][0:len(result)]).reshape(-1).tolist()


def text_of(items):
    return ", ".join(f"{name}{' DESC' if desc else ''}" for name, desc in items)


ITEM_LISTS = [
    # The benchmark's shapes: packed keys of two and three items.
    [("g", False), ("x", True)],
    [("g", True), ("x", False), ("id", True)],
    # Every number kind alone, both ways, through the merge of copied keys.
    [("big", False)], [("big", True)], [("u", True)], [("s", False)], [("f", False)], [("f", True)],
    [("d", True)], [("ni", False)], [("ni", True)], [("nf", True)],
    # Extremes, NaN, -0.0 and missing values inside packed keys.
    [("big", True), ("u", False), ("f", True)], [("ni", True), ("nf", False)], [("f", False), ("d", True)],
    [("nf", True), ("big", False), ("s", True)],
    # Texts mixed with numbers, which order by bytes.
    [("t", True), ("g", False)], [("ni", False), ("t", False), ("f", True)],
    # Texts longer than the bytes a key keeps of them, first, last and
    # between numbers, both ways; a missing text as the empty one.
    [("lt", False), ("g", False)], [("lt", True), ("g", True)], [("g", False), ("lt", True)],
    [("d", True), ("nt", False), ("s", False)], [("nt", True), ("lt", False), ("x", True)],
    # Two texts, then items past the room of a fixed-width key.
    [("lt", True), ("t", False), ("g", True)], [("lt", False), ("big", True), ("d", False), ("u", True)],
    [("big", False), ("u", True), ("lt", False), ("nf", True)],
]
WINDOWS = [(None, None), (10, None), (100, 50_000), (7, ROWS - 3)]


@pytest.mark.parametrize("items", ITEM_LISTS, ids=lambda items: text_of(items).replace(" ", ""))
def test_every_row_orders_as_the_model(data, items):
    ds, values = data
    full = model_order(values, items)
    for limit, offset in WINDOWS:
        window = "" if limit is None else f" LIMIT {limit}" + ("" if offset is None else f" OFFSET {offset}")
        start = offset or 0
        want = full[start:] if limit is None else full[start:start + limit]
        assert ours(ds, f"SELECT * ORDER BY {text_of(items)}{window}") == want, window


@pytest.mark.parametrize("items", [[("g", False), ("x", True)], [("big", True), ("nf", False), ("t", True)],
                                   [("ni", False), ("f", True)], [("d", False)], [("lt", True), ("g", False)],
                                   [("g", False), ("lt", False), ("x", True)], [("lt", False), ("t", True), ("d", True)]],
                         ids=lambda items: text_of(items).replace(" ", ""))
def test_every_row_orders_as_sqlite_orders(data, items):
    ds, values = data
    db = sqlite3.connect(":memory:")
    names = sorted({name for name, _ in items} | {"id"})
    db.execute(f"CREATE TABLE t ({', '.join(names)})")
    db.executemany(f"INSERT INTO t VALUES ({', '.join('?' * len(names))})",
                   zip(*[values[name] for name in names]))
    order = ", ".join(f"{name}{' DESC' if desc else ''} NULLS LAST" for name, desc in items)
    want = [row[0] for row in db.execute(f"SELECT id FROM t ORDER BY {order}, rowid")]
    assert ours(ds, f"SELECT * ORDER BY {text_of(items)}") == want


# An empty list holds no text either: it is refused as the others are,
# whichever row a chunk meets first.
@pytest.mark.parametrize("lists", [[["a", "b"], ["c"], ["d", "e"]], [["a", "b"], [], ["d"]], [[], [], []]])
@pytest.mark.parametrize("order", ["id, l", "l, id", "l", "id, l LIMIT 2"])
def test_a_list_of_texts_among_the_items_fails_and_the_next_query_works(lists, order):
    url = f"mem://multi-key-lists-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": "int64", "l": mt.Sequence("str"), "t": "str"})
    ds.append({"id": [0, 1, 2], "l": lists, "t": [SHARED + "b", SHARED + "a", "x" * 15]})
    ds.commit("rows")
    with pytest.raises(RuntimeError, match="Can't convert list of strings to string in ORDER expression."):
        ds.query(f"SELECT * ORDER BY {order}")
    assert ours(ds, "SELECT * ORDER BY t, id") == [1, 0, 2]
