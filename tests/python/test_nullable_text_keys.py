"""Empty texts and missing rows of nullable text columns as keys of joins,
GROUP BY and DISTINCT, in both dialects, against Python's sqlite3 over the
same rows (None as NULL): an empty text is a value like any other, so it
pairs with the other side's empty texts and makes a group of its own; a
missing row pairs with nothing, not even another missing row, and the
missing rows make one group. A text column that is not nullable holds no
missing row: its empty texts pair with the empty texts of a nullable one.

The rows lie in several commits, so that the keys are read from several
datafiles."""
import sqlite3
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

POOL = ["", None, "x", "y", " ", "caf\u00e9", "xy"]


def write(path, texts, nullable):
    ds = _morvenic.create(path, schema={"id": "int64", "t": mt.Nullable("str") if nullable else "str"})
    for start in range(0, len(texts), 70):
        part = texts[start:start + 70]
        ds.append({"id": np.arange(start, start + len(part), dtype=np.int64), "t": part})
        ds.commit(f"rows from {start}")
    return ds


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    """Two nullable tables and one that is not, ours and sqlite3's."""
    root = tmp_path_factory.mktemp("keys")
    rng = np.random.default_rng(606)
    rows = {"A": 300, "B": 160, "C": 120}
    db = sqlite3.connect(":memory:")
    paths = {}
    for name, n in rows.items():
        nullable = name != "C"
        texts = [POOL[p] for p in rng.integers(0, len(POOL), n)]
        if not nullable:
            texts = ["" if t is None else t for t in texts]
        paths[name] = str(root / f"{name}_{uuid.uuid4().hex[:6]}")
        write(paths[name], texts, nullable)
        db.execute(f"CREATE TABLE {name} (id INTEGER, t TEXT)")
        db.executemany(f"INSERT INTO {name} VALUES (?, ?)", list(enumerate(texts)))
    yield paths, db
    db.close()


def ids(view, name):
    return [None if v is None else int(np.asarray(v).item()) for v in view[name][0:len(view)]]


def query(text, dialect):
    return _morvenic.sqx.query(text) if dialect == "sqx" else _morvenic.sqx.query(text, dialect="postgres")


def unordered(rows):
    return sorted(rows, key=repr)


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
@pytest.mark.parametrize("kind", ["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"])
@pytest.mark.parametrize("sides", [("A", "B"), ("A", "C"), ("C", "A"), ("A", "A")], ids="-".join)
def test_joins_pair_empty_texts_and_never_missing_rows(tables, dialect, kind, sides):
    paths, db = tables
    left, right = sides
    view = query(f'SELECT a.id AS i, b.id AS j FROM "{paths[left]}" AS a {kind} "{paths[right]}" AS b '
                 f"ON a.t = b.t", dialect)
    got = unordered(zip(ids(view, "i"), ids(view, "j")))
    sql_kind = {"FULL JOIN": "FULL OUTER JOIN"}.get(kind, kind)
    want = unordered(db.execute(f"SELECT a.id, b.id FROM {left} AS a {sql_kind} {right} AS b ON a.t = b.t"))
    assert got == want
    # The model holds the cases this test is about.
    texts = dict(db.execute(f"SELECT id, t FROM {left}"))
    assert any(texts[i] == "" for i, j in want if i is not None and j is not None)
    if left != "C":
        assert all(j is None for i, j in want if i is not None and texts[i] is None)


def sqlite_groups(db, table):
    groups = {}
    for i, t in db.execute(f"SELECT id, t FROM {table} ORDER BY id"):
        groups.setdefault(t, []).append(i)
    return groups


@pytest.mark.parametrize("where", ["", "WHERE id % 3 <> 1"], ids=["all rows", "filtered"])
@pytest.mark.parametrize("table", ["A", "C"])
def test_query_language_groups_missing_rows_apart_from_empty_texts(tables, table, where):
    paths, db = tables
    ds = _morvenic.open_read_only(paths[table])
    result = ds.query(f"SELECT t, id {where} GROUP BY t")
    got = {}
    for keys, rows in zip(result["t"][0:len(result)], result["id"][0:len(result)]):
        assert len(set(keys)) == 1
        got[keys[0]] = [int(i) for i in np.asarray(rows).reshape(-1)]
    sql_where = where.replace("<>", "!=")
    want = {}
    for i, t in db.execute(f"SELECT id, t FROM {table} {sql_where} ORDER BY id"):
        want.setdefault(t, []).append(i)
    assert got == want
    assert "" in want and (table == "C" or None in want)


@pytest.mark.parametrize("table", ["A", "C"])
def test_postgres_groups_missing_rows_apart_from_empty_texts(tables, table):
    paths, db = tables
    ds = _morvenic.open_read_only(paths[table])
    result = ds.query("SELECT t, count(*) AS n, min(id) AS m FROM morvenic GROUP BY t", dialect="postgres")
    got = unordered(zip(result["t"][0:len(result)], ids(result, "n"), ids(result, "m")))
    assert got == unordered(db.execute(f"SELECT t, count(*), min(id) FROM {table} GROUP BY t"))


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
@pytest.mark.parametrize("table", ["A", "C"])
def test_distinct_keeps_an_empty_text_and_a_missing_row(tables, dialect, table):
    paths, db = tables
    ds = _morvenic.open_read_only(paths[table])
    text = "SELECT DISTINCT t" if dialect == "sqx" else "SELECT DISTINCT t FROM morvenic"
    result = ds.query(text) if dialect == "sqx" else ds.query(text, dialect="postgres")
    got = unordered(result["t"][0:len(result)])
    assert got == unordered(t for (t,) in db.execute(f"SELECT DISTINCT t FROM {table}"))


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
@pytest.mark.parametrize("where", ["t = ''", "t <> ''", "t IN ('', 'x')", "t = 'x'"])
def test_filters_take_the_empty_text_as_joins_do(tables, dialect, where):
    paths, db = tables
    ds = _morvenic.open_read_only(paths["A"])
    result = (ds.query(f"SELECT id WHERE {where}") if dialect == "sqx"
              else ds.query(f"SELECT id FROM morvenic WHERE {where}", dialect="postgres"))
    assert sorted(ids(result, "id")) == sorted(i for (i,) in db.execute(f"SELECT id FROM A WHERE {where}"))


def test_uncommitted_rows_group_as_committed_ones(tmp_path):
    """Rows appended after the last commit, a missing one and an empty text
    among them, and rows changed to and from missing."""
    texts = ["", None, "x", "", None, "y"] * 20
    ds = write(str(tmp_path / "ds"), texts, True)
    for row, text in ((2, None), (1, ""), (3, "z")):
        ds["t"][row] = text
        texts[row] = text
    more = [None, "", "x", None]
    ds.append({"id": np.arange(len(texts), len(texts) + len(more), dtype=np.int64), "t": more})
    texts += more
    want = {}
    for i, t in enumerate(texts):
        want.setdefault(t, []).append(i)
    result = ds.query("SELECT t, id GROUP BY t")
    got = {keys[0]: [int(i) for i in np.asarray(rows).reshape(-1)]
           for keys, rows in zip(result["t"][0:len(result)], result["id"][0:len(result)])}
    assert got == want
    ds.rollback()


@pytest.mark.parametrize("kind", ["JOIN", "FULL JOIN"])
def test_missing_numbers_pair_with_nothing_either(tmp_path, kind):
    """A missing 64-bit integer is keyed by the largest value, which a row
    may also hold: neither pairs with a missing row."""
    top = 2**63 - 1
    sides = {"L": [1, None, top, 3, None], "R": [None, top, 3, None, 1]}
    db = sqlite3.connect(":memory:")
    paths = {}
    for name, keys in sides.items():
        paths[name] = str(tmp_path / name)
        ds = _morvenic.create(paths[name], schema={"id": "int64", "k": mt.Nullable("int64")})
        ds.append({"id": np.arange(len(keys), dtype=np.int64), "k": keys})
        ds.commit("keys")
        db.execute(f"CREATE TABLE {name} (id INTEGER, k INTEGER)")
        db.executemany(f"INSERT INTO {name} VALUES (?, ?)", list(enumerate(keys)))
    view = _morvenic.sqx.query(f'SELECT a.id AS i, b.id AS j FROM "{paths["L"]}" AS a {kind} "{paths["R"]}" AS b '
                               "ON a.k = b.k")
    sql_kind = {"FULL JOIN": "FULL OUTER JOIN"}.get(kind, kind)
    want = unordered(db.execute(f"SELECT a.id, b.id FROM L AS a {sql_kind} R AS b ON a.k = b.k"))
    assert unordered(zip(ids(view, "i"), ids(view, "j"))) == want
