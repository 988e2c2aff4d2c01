"""HAVING, DISTINCT, parenthesised set operations and UNION ALL, each
against a plain-Python model of the rows written, and the refusals of what
the language cannot do with them (a clause is never left out).

The model follows the language's rules: groups come in the order of their
first row; set operations compare rows by identity in the one source, give
their rows in row order, fold left to right, and a parenthesised member is
one operand; a statement holds each row once, and UNION ALL keeps a row once
per operand that holds it."""

import collections
import math
import uuid

import numpy as np
import pytest

import _morvenic

ROWS = 60


def make_rows(seed):
    rng = np.random.default_rng(seed)
    return {
        "id": np.arange(ROWS, dtype=np.int64),
        "k": rng.integers(0, 6, ROWS).astype(np.int32),
        "v": rng.integers(-20, 21, ROWS).astype(np.int64),
        "f": rng.choice(np.array([-0.0, 0.0, 1.5, np.nan, -2.0], np.float32), ROWS),
        "t": [str(x) for x in rng.choice(["a", "b", "", "ab"], ROWS)],
    }


@pytest.fixture(scope="module")
def table():
    rows = make_rows(5)
    url = f"mem://query-clauses-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": "int64", "k": "int32", "v": "int64", "f": "float32", "t": "text"})
    # Two commits: the rows lie in more than one stored piece.
    for part in (slice(0, ROWS // 2), slice(ROWS // 2, ROWS)):
        ds.append({name: values[part] for name, values in rows.items()})
        ds.commit("rows")
    return rows, url


def query(url, text):
    return _morvenic.sqx.query(text.replace("{T}", f'"{url}"'))


def values_of(view, name):
    column = view[name]
    return [column[i] for i in range(len(view))]


def ints(view, name):
    return [int(np.asarray(v).item()) for v in values_of(view, name)]


def groups_by_k(rows, ids=None):
    """The groups of GROUP BY k over the rows `ids` (all by default), in the
    order of their first row, each its ids in row order."""
    groups = {}
    for r in (range(ROWS) if ids is None else ids):
        groups.setdefault(int(rows["k"][r]), []).append(r)
    return list(groups.values())


# (HAVING condition, the model's test of one group's ids)
HAVING = [
    ("SUM(v) > 0", lambda rows, g: sum(int(rows["v"][r]) for r in g) > 0),
    ("SHAPE(id)[0] >= 11", lambda rows, g: len(g) >= 11),
    ("AMAX(v) < 18 OR SHAPE(id)[0] < 9", lambda rows, g: max(int(rows["v"][r]) for r in g) < 18 or len(g) < 9),
    ("AMIN(k) = 3", lambda rows, g: int(rows["k"][g[0]]) == 3),
    ("SUM(v) > 1000", lambda rows, g: False),
]


@pytest.mark.parametrize("condition,test", HAVING, ids=[c for c, _ in HAVING])
def test_having_keeps_the_groups_its_condition_holds_for(table, condition, test):
    rows, url = table
    expected = [g for g in groups_by_k(rows) if test(rows, g)]
    view = query(url, f"SELECT id, SUM(v) AS s FROM {{T}} GROUP BY k HAVING {condition}")
    got = [[int(x) for x in np.asarray(g).reshape(-1)] for g in values_of(view, "id")]
    assert got == expected
    assert ints(view, "s") == [sum(int(rows["v"][r]) for r in g) for g in expected]
    # After a WHERE: the groups of the rows it keeps.
    kept = [r for r in range(ROWS) if rows["v"][r] % 3 != 0]
    expected = [g for g in groups_by_k(rows, kept) if test(rows, g)]
    view = query(url, f"SELECT id FROM {{T}} WHERE v % 3 <> 0 GROUP BY k HAVING {condition}")
    assert [[int(x) for x in np.asarray(g).reshape(-1)] for g in values_of(view, "id")] == expected


def test_having_without_groups_is_refused(table):
    _, url = table
    with pytest.raises(Exception, match="syntax error, unexpected HAVING"):
        query(url, "SELECT * FROM {T} HAVING v > 0")


def distinct_key(value):
    """DISTINCT's equality: -0.0 and 0.0 one value, every NaN one value."""
    if isinstance(value, float):
        if math.isnan(value):
            return ("nan",)
        return value + 0.0
    return value


def first_of_each(rows, order, columns):
    seen = set()
    kept = []
    for r in order:
        key = tuple(distinct_key(rows[c][r].item() if hasattr(rows[c][r], "item") else rows[c][r]) for c in columns)
        if key not in seen:
            seen.add(key)
            kept.append(r)
    return kept


# (query, the rows in output order before DISTINCT, the select list)
DISTINCT = [
    ("SELECT DISTINCT k FROM {T}", lambda rows: list(range(ROWS)), ["k"]),
    ("SELECT DISTINCT k, t FROM {T}", lambda rows: list(range(ROWS)), ["k", "t"]),
    ("SELECT DISTINCT t FROM {T}", lambda rows: list(range(ROWS)), ["t"]),
    ("SELECT DISTINCT f FROM {T}", lambda rows: list(range(ROWS)), ["f"]),
    ("SELECT DISTINCT k, t FROM {T} WHERE v > 0", lambda rows: [r for r in range(ROWS) if rows["v"][r] > 0],
     ["k", "t"]),
    ("SELECT DISTINCT k FROM {T} ORDER BY v DESC",
     lambda rows: sorted(range(ROWS), key=lambda r: (-int(rows["v"][r]), -r)), ["k"]),
    ("SELECT DISTINCT * FROM {T}", lambda rows: list(range(ROWS)), ["id", "k", "v", "f", "t"]),
    # OFFSET and LIMIT count the distinct rows.
    ("SELECT DISTINCT k FROM {T} LIMIT 3", lambda rows: list(range(ROWS)), ["k"]),
    ("SELECT DISTINCT k, t FROM {T} ORDER BY v DESC LIMIT 4 OFFSET 2",
     lambda rows: sorted(range(ROWS), key=lambda r: (-int(rows["v"][r]), -r)), ["k", "t"]),
]


def window(text):
    """The OFFSET and LIMIT of a query text, as a slice."""
    words = text.split()
    limit = int(words[words.index("LIMIT") + 1]) if "LIMIT" in words else None
    offset = int(words[words.index("OFFSET") + 1]) if "OFFSET" in words else 0
    return slice(offset, None if limit is None else offset + limit)


@pytest.mark.parametrize("text,order,columns", DISTINCT, ids=[q for q, _, _ in DISTINCT])
def test_distinct_keeps_the_first_row_of_each_tuple(table, text, order, columns):
    rows, url = table
    kept = first_of_each(rows, order(rows), columns)[window(text)]
    view = query(url, text)
    assert len(view) == len(kept)
    for c in columns:
        got = values_of(view, c)
        want = [rows[c][r] for r in kept]
        if c == "f":
            assert [(math.isnan(g), g if not math.isnan(g) else 0) for g in map(float, got)] == \
                [(math.isnan(w), w if not math.isnan(w) else 0) for w in map(float, want)]
        elif c == "t":
            assert got == want
        else:
            assert [int(g) for g in got] == [int(w) for w in want]


def test_distinct_on_is_refused(table):
    _, url = table
    with pytest.raises(Exception, match="DISTINCT ON is not supported."):
        query(url, "SELECT DISTINCT ON (k) k, v FROM {T}")


# Filters of one source and the rows they keep.
def filters(rows):
    return {
        "A": ("k < 3", {r for r in range(ROWS) if rows["k"][r] < 3}),
        "B": ("v > 0", {r for r in range(ROWS) if rows["v"][r] > 0}),
        "C": ("id % 4 = 1", {r for r in range(ROWS) if r % 4 == 1}),
        "D": ("t = 'a'", {r for r in range(ROWS) if rows["t"][r] == "a"}),
    }


def combine(op, left, right, left_combined, right_combined):
    """One set operation of the model over bags of row ids: a statement's
    result counts each row once, the result of set operations keeps its
    repeats."""
    left = left if left_combined else collections.Counter(set(left))
    right = right if right_combined else collections.Counter(set(right))
    if op == "UNION":
        return collections.Counter(set(left) | set(right))
    if op == "INTERSECT":
        return collections.Counter(set(left) & set(right))
    if op == "EXCEPT":
        return collections.Counter(set(left) - set(right))
    if op == "UNION ALL":
        return left + right
    if op == "INTERSECT ALL":
        return left & right
    return left - right  # EXCEPT ALL


# Set expressions: a tuple is (left, op, right) with parentheses around
# nested tuples on the right; a chain without parentheses folds from the
# left and is written as nested tuples on the left.
SET_CASES = [
    ("A", "EXCEPT", ("B", "UNION", "C")),
    (("A", "EXCEPT", "B"), "UNION", "C"),
    ("A", "INTERSECT", ("B", "EXCEPT", "C")),
    (("A", "INTERSECT", "B"), "EXCEPT", "C"),
    ("A", "UNION", ("B", "INTERSECT", ("C", "UNION", "D"))),
    ("A", "UNION ALL", "B"),
    (("A", "UNION ALL", "B"), "UNION ALL", "C"),
    (("A", "UNION ALL", "B"), "UNION", "C"),
    (("A", "UNION ALL", "B"), "INTERSECT ALL", "C"),
    (("A", "UNION ALL", "B"), "EXCEPT ALL", "C"),
    (("A", "UNION ALL", "B"), "EXCEPT", "C"),
    ("A", "UNION ALL", ("B", "UNION ALL", "C")),
    ("A", "EXCEPT ALL", ("B", "UNION ALL", "C")),
    ("A", "INTERSECT ALL", ("B", "UNION ALL", "B")),
    (("A", "UNION ALL", "A"), "INTERSECT ALL", ("B", "UNION ALL", "B")),
    ("A", "INTERSECT ALL", "B"),
    ("A", "EXCEPT ALL", "B"),
]


def text_of(expr, named):
    if isinstance(expr, str):
        return f"SELECT * FROM {{T}} WHERE {named[expr][0]}"
    left, op, right = expr
    right_text = text_of(right, named)
    if not isinstance(right, str):
        right_text = f"({right_text})"
    return f"{text_of(left, named)} {op} {right_text}"


def model_of(expr, named):
    """The bag of rows an expression gives, and whether it is the result of
    set operations."""
    if isinstance(expr, str):
        return collections.Counter(named[expr][1]), False
    left, op, right = expr
    lrows, lcombined = model_of(left, named)
    rrows, rcombined = model_of(right, named)
    return combine(op, lrows, rrows, lcombined, rcombined), True


@pytest.mark.parametrize("expr", SET_CASES, ids=[str(e) for e in SET_CASES])
def test_set_operations_group_by_parentheses_and_count_union_all(table, expr):
    rows, url = table
    named = filters(rows)
    text = text_of(expr, named)
    result, _ = model_of(expr, named)
    expected = sorted(result.elements())
    assert ints(query(url, text), "id") == expected, text


def test_union_all_of_independent_results_keeps_both_sides(table):
    """Results of computed columns are no row selections of their source:
    UNION ALL concatenates them, left rows first, as UNION does."""
    rows, url = table
    named = filters(rows)
    view = query(url, f"SELECT id * 1 AS id FROM {{T}} WHERE {named['A'][0]} "
                      f"UNION ALL SELECT id * 1 AS id FROM {{T}} WHERE {named['B'][0]}")
    assert ints(view, "id") == sorted(named["A"][1]) + sorted(named["B"][1])


REFUSED = [
    ("SELECT * FROM {T} EXPAND BY 1 2", "EXPAND BY is not supported."),
    ("WITH w AS (SELECT * FROM {T}) SELECT * FROM {T}", "WITH is not supported."),
    ("SELECT * FROM {T} FOR UPDATE", r"Locking clauses \(FOR UPDATE, FOR SHARE\) are not supported."),
]


@pytest.mark.parametrize("text,error", REFUSED, ids=[e.split(" ")[0] for _, e in REFUSED])
def test_clauses_the_engine_does_not_carry_out_are_refused(table, text, error):
    _, url = table
    with pytest.raises(Exception, match=error):
        query(url, text)
