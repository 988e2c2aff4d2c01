"""UNION, INTERSECT and EXCEPT of SELECT lists of one dataset's own
columns, against Python's sqlite3 over the same rows.

Rows are compared by identity: two results showing the same list of the
dataset's columns combine row by row, whatever values the rows hold, and
the result keeps the list. The sqlite3 side carries each row's rowid
through the compound so that it, too, tells rows apart by identity, and
orders the merged rows by it (ours come in row order). A statement holds
each row once, so INTERSECT ALL and EXCEPT ALL of two statements are
sqlite3's INTERSECT and EXCEPT (which has no ALL forms of them); UNION ALL
keeps a row once per statement that selects it, as sqlite3's does.

Lists that differ, or that compute or rename a column, leave the results
independent: INTERSECT and EXCEPT refuse them."""
import sqlite3
import uuid

import numpy as np
import pytest

import _morvenic

ROWS = 400


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(11)
    rows = {
        "id": np.arange(ROWS, dtype=np.int64),
        "k": rng.integers(0, 6, ROWS).astype(np.int64),
        "v": rng.integers(-20, 21, ROWS).astype(np.int64),
        "t": [str(x) for x in rng.choice(["a", "b", "", "ab", "ba"], ROWS)],
    }
    url = f"mem://set-lists-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": "int64", "k": "int64", "v": "int64", "t": "text"})
    # Two commits: the rows lie in more than one stored piece.
    for part in (slice(0, ROWS // 2), slice(ROWS // 2, ROWS)):
        ds.append({name: values[part] for name, values in rows.items()})
        ds.commit("rows")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER, k INTEGER, v INTEGER, t TEXT)")
    lite.executemany("INSERT INTO t (rowid, id, k, v, t) VALUES (?, ?, ?, ?, ?)",
                     [(i, int(rows["id"][i]), int(rows["k"][i]), int(rows["v"][i]), rows["t"][i])
                      for i in range(ROWS)])
    yield url, lite, ds


FILTERS = ["k < 3", "v > 0", "id % 4 = 1", "t = 'a'", "k = 2 OR v < -10"]
LISTS = [["k"], ["id"], ["t", "v"], ["v", "k", "t"], ["id", "k", "v", "t"]]
OPERATIONS = ["UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"]


def lite_form(operation):
    return operation if operation == "UNION ALL" else operation.replace(" ALL", "")


def ours(url, names, chain, tail=""):
    """Our query: the first filter, then (operation, filter) pairs."""
    select = f'SELECT {", ".join(names)} FROM "{url}" WHERE '
    text = select + chain[0]
    for operation, condition in chain[1:]:
        text += f" {operation} {select}{condition}"
    view = _morvenic.sqx.query(text + tail)
    return [c.name for c in view.schema.columns], rows_of(view, names), text + tail


def rows_of(view, names):
    n = len(view)
    columns = []
    for name in names:
        values = view[name][0:n]
        columns.append([v if isinstance(v, str) else int(v) for v in (values.tolist() if isinstance(values, np.ndarray)
                                                                      else values)])
    return list(zip(*columns)) if columns else []


def reference(lite, names, chain, order="r", window=""):
    """sqlite3's rows of the chain, folded from the left, rows told apart
    by their rowid `r`; in row order unless `order` says otherwise."""
    listed = ", ".join(names)
    compound = f"SELECT rowid AS r, {listed} FROM t WHERE {chain[0]}"
    for operation, condition in chain[1:]:
        compound = f"SELECT * FROM ({compound}) {lite_form(operation)} SELECT rowid, {listed} FROM t WHERE {condition}"
    return [tuple(r) for r in lite.execute(f"SELECT {listed} FROM ({compound}) ORDER BY {order} {window}")]


CASES = [(names, operation) for names in LISTS for operation in OPERATIONS]


@pytest.mark.parametrize("names, operation", CASES, ids=[f"{','.join(n)}-{o}" for n, o in CASES])
def test_one_list_of_the_dataset_columns_combines_row_by_row(table, names, operation):
    url, lite, _ = table
    chain = [FILTERS[0], (operation, FILTERS[1])]
    shown, got, text = ours(url, names, chain)
    assert shown == names, text
    assert got == reference(lite, names, chain), text


# Chains of three, and trailing ORDER BY and LIMIT of the whole chain: the
# ordering comes first, then the cut; ties keep row order ascending and
# come in reverse row order descending.
TAILS = [
    (["k"], [FILTERS[0], ("UNION", FILTERS[1]), ("EXCEPT", FILTERS[2])], "", "r", ""),
    (["t", "id"], [FILTERS[3], ("UNION ALL", FILTERS[2]), ("INTERSECT", FILTERS[4])], "", "r", ""),
    (["v"], [FILTERS[0], ("UNION", FILTERS[1])], " ORDER BY v", "v, r", ""),
    (["v", "t"], [FILTERS[0], ("UNION", FILTERS[1])], " ORDER BY v DESC LIMIT 7 OFFSET 3", "v DESC, r DESC",
     "LIMIT 7 OFFSET 3"),
    (["k"], [FILTERS[1], ("INTERSECT", FILTERS[4])], " LIMIT 5 OFFSET 2", "r", "LIMIT 5 OFFSET 2"),
    (["t", "k"], [FILTERS[2], ("EXCEPT ALL", FILTERS[3])], " ORDER BY t LIMIT 10", "t, r", "LIMIT 10"),
    (["id", "k"], [FILTERS[1], ("UNION ALL", FILTERS[0])], " ORDER BY k DESC LIMIT 20", "k DESC, r DESC",
     "LIMIT 20"),
]


@pytest.mark.parametrize("names, chain, tail, order, window", TAILS, ids=[t[2] or str(len(t[1])) for t in TAILS])
def test_chains_orderings_and_windows_of_one_list(table, names, chain, tail, order, window):
    url, lite, _ = table
    shown, got, text = ours(url, names, chain, tail)
    # An ORDER BY of a set operation may add its score column.
    assert [name for name in shown if name != "_order_score_"] == names, text
    assert got == reference(lite, names, chain, order, window), text


def test_parenthesised_operands_of_one_list_give_each_row_once(table):
    url, lite, _ = table
    view = _morvenic.sqx.query(f'(SELECT k FROM "{url}" WHERE {FILTERS[0]}) UNION '
                               f'(SELECT k FROM "{url}" WHERE {FILTERS[1]})')
    want = reference(lite, ["k"], [FILTERS[0], ("UNION", FILTERS[1])])
    assert rows_of(view, ["k"]) == want
    assert len(want) == lite.execute(f"SELECT count(*) FROM t WHERE ({FILTERS[0]}) OR ({FILTERS[1]})").fetchone()[0]


INDEPENDENT = [
    ("SELECT k", "SELECT v"),
    ("SELECT k, v", "SELECT v, k"),
    ("SELECT v * 2 AS y", "SELECT v * 2 AS y"),
    ("SELECT v AS k", "SELECT v AS k"),
    ("SELECT k", "SELECT k, v"),
]


@pytest.mark.parametrize("left, right", INDEPENDENT, ids=[f"{a} | {b}" for a, b in INDEPENDENT])
@pytest.mark.parametrize("operation, word", [("INTERSECT", "intersection"), ("EXCEPT", "difference")])
def test_other_lists_leave_the_results_independent(table, left, right, operation, word):
    url, _, ds = table
    text = f'{left} FROM "{url}" WHERE {FILTERS[0]} {operation} {right} FROM "{url}" WHERE {FILTERS[1]}'
    with pytest.raises(Exception, match=f"^Can't compute {word} of two independent datasets.$"):
        _morvenic.sqx.query(text)
    # The next query works.
    assert len(ds.query(f"SELECT k WHERE {FILTERS[0]} {operation} SELECT k WHERE {FILTERS[1]}")) > 0


def test_a_union_of_computed_lists_concatenates_them(table):
    url, lite, _ = table
    view = _morvenic.sqx.query(f'SELECT v * 2 AS y FROM "{url}" WHERE {FILTERS[0]} UNION '
                               f'SELECT v * 2 AS y FROM "{url}" WHERE {FILTERS[1]}')
    want = [r[0] * 2 for r in lite.execute(f"SELECT v FROM t WHERE {FILTERS[0]} ORDER BY rowid")] + \
           [r[0] * 2 for r in lite.execute(f"SELECT v FROM t WHERE {FILTERS[1]} ORDER BY rowid")]
    assert [int(x) for x in np.asarray(view["y"][0:len(view)])] == want
