"""GROUP BY over a text column against a plain-Python groupby model: the
groups are the distinct texts in the order of their first row, each listing
its rows in row order. In a nullable column the missing rows (None) make one
group of their own, apart from the empty texts, as SQL groups NULL apart
from ''; a column that is not nullable holds no missing row (a None appended
to it is the empty text).

The rows lie in several appended pieces and commits, with rows changed and
deleted after a commit and rows appended but not committed; the texts cover
empty texts, None rows, non-ASCII characters, texts that are prefixes of one
another and long texts."""
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

POOL = ["word", "wor", "words", "WORD", "caf\u00e9", "\u65e5\u672c", "a" * 300, "line\nbreak", " ", "x", ""]


def build(path, nullable, uncommitted, rng):
    rows = 9000
    pool = POOL + ([None] if nullable else [])
    texts = [pool[p] for p in rng.integers(0, len(pool), rows)]
    ds = _morvenic.create(path, schema={"id": "int64", "t": mt.Nullable("str") if nullable else "str"})
    ids = np.arange(rows, dtype=np.int64)
    for start in range(0, rows, 2000):
        ds.append({"id": ids[start:start + 2000], "t": texts[start:start + 2000]})
        ds.commit(f"rows from {start}")
    for row, text in ((0, "new first"), (4500, "word"), (8999, "x")):
        ds["t"][row] = text
        texts[row] = text
    # Deleting a row moves the later ones up: the last first.
    for row in (6000, 2001, 3):
        ds.delete(row)
    ds.commit("three changed, three deleted")
    model = [(i, texts[i]) for i in range(rows) if i not in (3, 2001, 6000)]
    ds = _morvenic.open(path)
    if uncommitted:
        more = [pool[p] for p in rng.integers(0, len(pool), 700)]
        ds.append({"id": np.arange(rows, rows + 700, dtype=np.int64), "t": more})
        model += [(rows + i, t) for i, t in enumerate(more)]
    if not nullable:
        model = [(i, "" if t is None else t) for i, t in model]
    return ds, model


def groups_model(model):
    """(key, [ids]) per group in first-occurrence order; None is the key of
    the missing rows."""
    order = {}
    for i, t in model:
        order.setdefault(t, []).append(i)
    return list(order.items())


@pytest.mark.parametrize("nullable", [False, True], ids=["str", "nullable str"])
@pytest.mark.parametrize("uncommitted", [False, True], ids=["committed", "with uncommitted rows"])
def test_groups_match_the_model(tmp_path, nullable, uncommitted):
    ds, model = build(str(tmp_path / f"ds_{uuid.uuid4().hex[:8]}"), nullable, uncommitted,
                      np.random.default_rng(54 + 2 * nullable + uncommitted))
    want = groups_model(model)
    result = ds.query("SELECT t, id, SHAPE(id)[0] AS n GROUP BY t")
    assert len(result) == len(want)
    ids = [sorted(int(i) for i in np.asarray(g).reshape(-1)) for g in result["id"][0:len(result)]]
    assert ids == [rows for _, rows in want]
    assert [int(n) for n in np.asarray(result["n"][0:len(result)]).reshape(-1)] == [len(r) for _, r in want]
    keys = result["t"][0:len(result)]
    for (key, rows), values in zip(want, keys):
        assert values == [key] * len(rows)


def test_filtered_grouping_matches_the_model(tmp_path):
    """A filter with the grouping takes the general path: the same groups of
    the selected rows."""
    ds, model = build(str(tmp_path / "ds"), False, False, np.random.default_rng(7))
    want = groups_model([(i, t) for i, t in model if i % 3 == 0])
    result = ds.query("SELECT id WHERE id % 3 == 0 GROUP BY t")
    ids = [sorted(int(i) for i in np.asarray(g).reshape(-1)) for g in result["id"][0:len(result)]]
    assert ids == [rows for _, rows in want]


@pytest.mark.parametrize("where", ["", "WHERE id % 3 <> 1"], ids=["all rows", "filtered"])
def test_text_rows_of_groups_by_another_column_are_the_texts_written(tmp_path, where):
    """Groups by a number read a text column whose rows differ within a
    group, run after run of equal texts among them: each group lists the
    texts of its rows in the order of its ids."""
    rng = np.random.default_rng(99)
    rows = 7000
    texts = [POOL[p] for p in rng.integers(0, len(POOL) - 1, rows)]
    # Runs of one text, so that neighbours within a group are often equal.
    for start in range(0, rows, 50):
        if start % 200 == 0:
            texts[start:start + 50] = [texts[start]] * 50
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "g": "int64", "t": "str"})
    for start in range(0, rows, 2500):
        end = min(rows, start + 2500)
        ds.append({"id": np.arange(start, end, dtype=np.int64), "g": np.arange(start, end) // 3 % 17,
                   "t": texts[start:end]})
        ds.commit(f"rows from {start}")
    result = ds.query(f"SELECT t, id {where} GROUP BY g")
    n = len(result)
    assert n == 17
    keys = result["t"][0:n]
    ids = [[int(i) for i in np.asarray(group).reshape(-1)] for group in result["id"][0:n]]
    kept = [i for i in range(rows) if not where or i % 3 != 1]
    assert sorted(i for group in ids for i in group) == kept
    for group, values in zip(ids, keys):
        assert isinstance(values, list)
        assert values == [texts[i] for i in group]


def stretched_texts(rng, rows, nullable):
    """Rows enough for the grouping to number them in stretches side by
    side: a few frequent texts of the pool, tens of thousands of keys met a
    few times each, long and multi-byte ones among them, and keys that first
    occur only in the last rows."""
    pool = POOL + ([None] if nullable else [])
    frequent = rng.integers(0, len(pool), rows)
    rare = rng.integers(0, 30000, rows)
    texts = []
    for i in range(rows):
        if i >= rows - 50:
            texts.append(f"late {i % 9}")
        elif rare[i] % 3 == 0:
            key = int(rare[i])
            texts.append(f"\u00e9t\u00e9 {key}" if key % 7 == 0 else (f"{key:0>40}" if key % 5 == 0 else f"k{key}"))
        else:
            texts.append(pool[frequent[i]])
    return texts


@pytest.mark.parametrize("nullable", [False, True], ids=["str", "nullable str"])
@pytest.mark.parametrize("pending", [0, 30_000], ids=["committed", "with uncommitted rows"])
def test_groups_of_many_rows_in_several_datafiles_match_the_model(tmp_path, nullable, pending):
    """The groups of some 200,000 rows over several commits (and rows not
    yet committed), in every form the query takes: all rows with their
    counts, their ids, and a filtered grouping over the same rows."""
    rng = np.random.default_rng(5 + nullable)
    rows = 210_000 - pending
    texts = stretched_texts(rng, rows + pending, nullable)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "t": mt.Nullable("str") if nullable else "str"})
    ids = np.arange(rows + pending, dtype=np.int64)
    for start in range(0, rows, 60_000):
        end = min(rows, start + 60_000)
        ds.append({"id": ids[start:end], "t": texts[start:end]})
        ds.commit(f"rows from {start}")
    ds = _morvenic.open(str(tmp_path / "ds"))
    if pending:
        # The late keys come with the rows not yet committed.
        ds.append({"id": ids[rows:], "t": texts[rows:]})
    model = [(i, t if nullable or t is not None else "") for i, t in enumerate(texts)]
    want = groups_model(model)
    result = ds.query("SELECT t, SHAPE(id)[0] AS n GROUP BY t")
    n = len(result)
    assert n == len(want)
    assert [int(c) for c in np.asarray(result["n"][0:n]).reshape(-1)] == [len(r) for _, r in want]
    assert [group[0] for group in result["t"][0:n]] == [key for key, _ in want]
    result = ds.query("SELECT id GROUP BY t")
    assert [[int(i) for i in np.asarray(g).reshape(-1)] for g in result["id"][0:n]] == [r for _, r in want]

    want = groups_model([(i, t) for i, t in model if i % 4 != 1])
    result = ds.query("SELECT t, SHAPE(id)[0] AS n WHERE id % 4 <> 1 GROUP BY t")
    n = len(result)
    assert [int(c) for c in np.asarray(result["n"][0:n]).reshape(-1)] == [len(r) for _, r in want]
    assert [group[0] for group in result["t"][0:n]] == [key for key, _ in want]
