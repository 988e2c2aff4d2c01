"""Index searches over blocks that hold rows an update replaced since: each
case applies updates (in a block, after the blocks, before a build, pending
or committed, with deletes, compactions and reopens around them), and every
lookup, ordering, BM25 score and uniqueness check through the indexes gives
what the values written give, while the plans show the blocks still in use."""
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _morvenic
from _morvenic import types
from index_answers import bm25, bm25_results, found_ids

BLOCK, BLOCKS, TAIL = 1000, 3, 300
ROWS = BLOCK * BLOCKS + TAIL
WORDS = ["red", "green", "blue", "grey"]

WHERE = [
    ("x = 2001", lambda x, e, t: x == 2001),
    ("x = 5000", lambda x, e, t: x == 5000),
    ("x IN (1950, 5000, 1900)", lambda x, e, t: np.isin(x, [1950, 5000, 1900])),
    ("x BETWEEN 1990 AND 2001", lambda x, e, t: (x >= 1990) & (x <= 2001)),
    ("x < 1905", lambda x, e, t: x < 1905),
    ("x >= 2020", lambda x, e, t: x >= 2020),
    ("e = 'q'", lambda x, e, t: e == "q"),
    ("e IN ('b', 'q')", lambda x, e, t: np.isin(e, ["b", "q"])),
    ("CONTAINS(t, 'quince')", lambda x, e, t: np.array(["quince" in s.split() for s in t], dtype=bool)),
    ("CONTAINS(t, 'red')", lambda x, e, t: np.array(["red" in s.split() for s in t], dtype=bool)),
]
ORDERS = ["x", "x DESC", "e", "e DESC"]


class Pair:
    """The same rows in a dataset with indexes on x, e and t and in one
    without, and the values written, in row order."""

    def __init__(self, root, build_first=True):
        rng = np.random.default_rng(7)
        self.root = root
        self.x = rng.integers(1900, 2025, ROWS).astype(np.int64)
        self.e = np.array(["a", "b", "c"])[rng.integers(0, 3, ROWS)].astype(object)
        self.t = np.array([" ".join(rng.choice(WORDS, 2)) for _ in range(ROWS)], dtype=object)
        self.ids = np.arange(ROWS)
        self.ds = {}
        for name in ("plain", "indexed"):
            ds = _morvenic.create(os.path.join(root, name), schema={"id": np.int64, "x": np.int64, "e": "text",
                                                                  "t": "text"})
            if name == "indexed":
                ds["x"].create_index("inverted_index")
                ds["e"].create_index("exact_text")
                ds["t"].create_index("inverted_index")
            ds.indexing_mode = _morvenic.IndexingMode.Off
            for first in range(0, BLOCK * BLOCKS, BLOCK):
                self.append(ds, first, first + BLOCK)
            self.ds[name] = ds
        if build_first:
            self.build()
        for ds in self.ds.values():
            self.append(ds, BLOCK * BLOCKS, ROWS)

    def append(self, ds, first, end):
        ds.append({"id": self.ids[first:end], "x": self.x[first:end], "e": self.e[first:end].tolist(),
                   "t": self.t[first:end].tolist()})
        ds.commit("rows")

    def build(self):
        for ds in self.ds.values():
            ds.indexing_mode = _morvenic.IndexingMode.Always
            ds.build_indexes()
            ds.indexing_mode = _morvenic.IndexingMode.Off

    def update(self, position, x, e="q", t="quince"):
        count = np.size(x)
        for ds in self.ds.values():
            if count == 1:
                ds["x"][position] = x
                ds["e"][position] = e
                ds["t"][position] = t
            else:
                ds["x"][position:position + count] = np.asarray(x, dtype=np.int64)
                ds["e"][position:position + count] = [e] * count
                ds["t"][position:position + count] = [t] * count
        self.x[position:position + count] = x
        self.e[position:position + count] = e
        self.t[position:position + count] = t

    def delete(self, position):
        for ds in self.ds.values():
            ds.delete(position)
        self.x, self.e, self.t, self.ids = (np.delete(a, position) for a in (self.x, self.e, self.t, self.ids))

    def each(self, action):
        for ds in self.ds.values():
            getattr(ds, action)()

    def reopen(self):
        for name in self.ds:
            self.ds[name] = _morvenic.open(os.path.join(self.root, name))

    def check(self, stage):
        for where, keep in WHERE:
            expected = self.ids[keep(self.x, self.e, self.t)].tolist()
            plain, indexed = (found_ids(self.ds[name], where) for name in ("plain", "indexed"))
            assert plain == expected, (stage, where)
            assert indexed == expected, (stage, where)
        for order in ORDERS:
            column, descending = order.split()[0], order.endswith("DESC")
            values = self.x if column == "x" else np.array([v.encode() for v in self.e], dtype=object)
            position = {int(i): p for p, i in enumerate(self.ids)}
            for limit in (1, 25, 400):
                query = f"SELECT id ORDER BY {order} LIMIT {limit}"
                # Distinct rows holding the best values written, in order;
                # ties may come in any order.
                best = sorted(values.tolist(), reverse=descending)[:limit]
                for name in ("plain", "indexed"):
                    found = ordered_ids(self.ds[name], query)
                    assert len(set(found)) == len(found), (stage, name, query)
                    assert [values[position[i]] for i in found] == best, (stage, name, query)


def ordered_ids(ds, query):
    result = ds.query(query)
    n = len(result)
    return np.asarray(result["id"][0:n]).ravel().tolist() if n else []


def in_first_block(p):
    p.update(5, 5000)
    p.update(6, 1900)
    p.each("commit")


def in_last_block(p):
    p.update(BLOCK * BLOCKS - 1, 5000)
    p.update(2 * BLOCK + 3, 2001)
    p.each("commit")


def in_the_tail(p):
    p.update(BLOCK * BLOCKS + 2, 5000)
    p.each("commit")


def a_run_across_two_blocks(p):
    p.update(BLOCK - 50, np.full(100, 1950))
    p.each("commit")


def before_the_build(p):
    p.update(10, 5000)
    p.update(BLOCK + 10, 1900)
    p.each("commit")
    p.build()


def pending(p):
    p.update(7, 5000)
    p.update(BLOCK + 7, 2001)


def pending_over_committed(p):
    p.update(7, 5000)
    p.each("commit")
    # Back to a value its block holds for another row, still pending.
    p.update(7, int(p.x[8]), "b", "blue")
    p.update(BLOCK + 9, 5000)


def back_to_the_blocks_value(p):
    old = int(p.x[12]), p.e[12], p.t[12]
    p.update(12, 5000)
    p.each("commit")
    p.update(12, *old)
    p.each("commit")


def with_deletes(p):
    p.update(20, 5000)
    p.update(BLOCK + 20, 5000)
    p.update(2 * BLOCK + 20, 5000)
    p.each("commit")
    # A row before the updated ones, and an updated row itself.
    p.delete(3)
    p.delete(BLOCK + 19)
    p.each("commit")


def update_then_delete_pending(p):
    p.update(30, 5000)
    p.delete(30)
    p.update(BLOCK + 30, 5000)


def light_compaction(p):
    p.update(40, 5000)
    p.update(BLOCK * BLOCKS + 40, 1900)
    p.each("commit")
    p.each("compact")


def reopened(p):
    p.update(50, 5000)
    p.update(2 * BLOCK + 50, 1900)
    p.each("commit")
    p.reopen()
    p.update(51, 2001)


CASES = [in_first_block, in_last_block, in_the_tail, a_run_across_two_blocks, before_the_build, pending,
         pending_over_committed, back_to_the_blocks_value, with_deletes, update_then_delete_pending,
         light_compaction, reopened]


@pytest.mark.parametrize("change", CASES, ids=[c.__name__ for c in CASES])
def test_searches_after_updates_give_the_rows_of_the_values_written(tmp_path, change):
    pair = Pair(str(tmp_path), build_first=change is not before_the_build)
    if change is before_the_build:
        change(pair)
    else:
        pair.check("built")
        change(pair)
    pair.check(change.__name__)


CHILD = """
import json, sys
import _morvenic
from _morvenic import types
from index_answers import bm25, found_ids
ds = _morvenic.open(sys.argv[1])
print(json.dumps({w: found_ids(ds, w) for w in json.loads(sys.argv[2])}))
"""


def test_a_new_process_answers_committed_updates_by_their_new_values(tmp_path):
    pair = Pair(str(tmp_path))
    pair.update(60, 5000)
    pair.update(BLOCK + 60, np.full(30, 2001))
    pair.each("commit")
    wheres = [where for where, _ in WHERE]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""),
                                                        os.path.dirname(__file__)]))
    out = subprocess.run([sys.executable, "-c", CHILD, os.path.join(str(tmp_path), "indexed"), json.dumps(wheres)],
                         env=env, check=True, capture_output=True, text=True).stdout
    found = json.loads(out)
    for where, keep in WHERE:
        assert found[where] == pair.ids[keep(pair.x, pair.e, pair.t)].tolist(), where


def test_searches_while_another_thread_updates_and_commits_see_only_current_values(tmp_path):
    # The updated rows always hold a generation of at least 10000, every other
    # row a year: whatever is pending or committed when a search runs, the
    # updated rows and only they are at or above 10000.
    pair = Pair(str(tmp_path))
    ds = pair.ds["indexed"]
    slices = [(3, 40), (BLOCK - 10, 25), (2 * BLOCK + 500, 60), (BLOCK * BLOCKS + 5, 10)]
    updated = sorted(i for first, count in slices for i in range(first, first + count))
    others = [i for i in range(ROWS) if i not in set(updated)]
    for first, count in slices:
        ds["x"][first:first + count] = np.full(count, 10000, dtype=np.int64)
        ds["t"][first:first + count] = ["quince"] * count
    ds.commit("generation 0")
    year = int(pair.x[others[0]])
    with_year = [i for i in others if pair.x[i] == year]
    stop = threading.Event()
    errors = []

    def writer():
        try:
            for generation in range(1, 40):
                for first, count in slices:
                    ds["x"][first:first + count] = np.full(count, 10000 + generation, dtype=np.int64)
                    ds["t"][first:first + count] = [f"quince g{generation}"] * count
                if generation % 3 != 0:
                    ds.commit(f"generation {generation}")
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
        finally:
            stop.set()

    def reader():
        try:
            while not stop.is_set():
                assert found_ids(ds, "x >= 10000") == updated
                assert found_ids(ds, f"x = {year}") == with_year
                assert found_ids(ds, "CONTAINS(t, 'quince')") == updated
                assert sorted(ordered_ids(ds, f"SELECT id ORDER BY x DESC LIMIT {len(updated)}")) == updated
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert found_ids(ds, "x >= 10039") == updated


def test_plans_keep_the_index_after_an_early_update_of_a_long_column(tmp_path):
    # One row of the first block updated: were its block left to the scan,
    # more than half of the rows and more than 50,000 would be read from
    # the column, and the plans of the orders would scan instead. (A plan
    # shows no index for a filter, whose lookups go through it all the same.)
    n = 120000
    rng = np.random.default_rng(5)
    x = rng.integers(0, 1000, n)
    e = np.array(["a", "b", "c"])[rng.integers(0, 3, n)].astype(object)
    t = np.array(WORDS)[rng.integers(0, len(WORDS), n)].astype(object)
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": np.int64, "x": np.int64, "e": "text", "t": "text"})
    ds["x"].create_index("inverted_index")
    ds["e"].create_index("exact_text")
    ds["t"].create_index("inverted_index")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(n), "x": x, "e": e.tolist(), "t": t.tolist()})
    ds.commit("rows")
    ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Off
    for row in (3, n - 2):
        ds["x"][row] = 5000
        ds["e"][row] = "q"
        ds["t"][row] = "quince"
        x[row], e[row], t[row] = 5000, "q", "quince"
    ds["x"][10] = 1
    x[10] = 1
    wheres = [("x = 5000", x == 5000), ("x IN (5000, 7)", np.isin(x, [5000, 7])), ("x < 3", x < 3),
              ("e = 'q'", e == "q"), ("e IN ('q', 'c')", np.isin(e, ["q", "c"])),
              ("CONTAINS(t, 'quince')", t == "quince"), ("CONTAINS(t, 'red')", t == "red")]
    orders = [("x", x, False), ("x DESC", x, True), ("e", e, False), ("e DESC", e, True)]

    def check(ds, stage):
        for where, keep in wheres:
            assert found_ids(ds, where) == np.nonzero(keep)[0].tolist(), (stage, where)
        for order, values, descending in orders:
            query = f"SELECT id ORDER BY {order} LIMIT 10"
            assert str(ds.explain_query(query)).startswith(f"Index Scan on column '{order[0]}'"), (stage, query)
            found = ordered_ids(ds, query)
            assert len(set(found)) == len(found), (stage, query)
            assert values[found].tolist() == sorted(values.tolist(), reverse=descending)[:10], (stage, query)

    check(ds, "pending")
    ds.commit("updates")
    check(ds, "committed")
    check(_morvenic.open(url), "reopened")


# Two blocks of one size (their plain mean of averages is then the mean of
# their rows) and rows after them; (position, new text) in the first block,
# the second and after the blocks.
BM25_BLOCK, BM25_TAIL = 1500, 200
BM25_UPDATES = [(5, "quince quince plum"), (900, "kiwi"), (BM25_BLOCK + 7, "quince yuzu kiwi kiwi kiwi kiwi"),
                (2 * BM25_BLOCK - 1, "plum"), (2 * BM25_BLOCK + 3, "quince")]
BM25_QUERIES = ["quince", "plum kiwi", "yuzu", "red grey"]


def bm25_texts(n, seed):
    rng = np.random.default_rng(seed)
    vocabulary = WORDS + ["quince", "plum", "kiwi", "yuzu"]
    weights = np.array([8, 8, 8, 8, 1, 1, 1, 1], dtype=float)
    return [" ".join(rng.choice(vocabulary, rng.integers(1, 8), p=weights / weights.sum())) for _ in range(n)]


def assert_bm25_matches(texts, query, ids, scores, stage):
    reference = bm25(texts, query)
    best = np.sort(reference[reference > 0])[::-1][:10]
    assert len(ids) == len(best), (stage, query)
    np.testing.assert_allclose(scores, best, rtol=2e-6, err_msg=f"{stage} {query}")
    np.testing.assert_allclose(scores, reference[ids], rtol=2e-6, err_msg=f"{stage} {query}")


BM25_CHILD = """
import json, sys
import _morvenic
from index_answers import bm25_results
ds = _morvenic.open_read_only(sys.argv[1])
print(json.dumps({q: bm25_results(ds, q) for q in json.loads(sys.argv[2])}))
"""


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([os.environ.get("PYTHONPATH", ""), os.path.dirname(__file__)]))


def test_bm25_scores_rows_updated_in_their_blocks_by_their_new_texts(tmp_path):
    n = 2 * BM25_BLOCK + BM25_TAIL
    texts = bm25_texts(n, 3)
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": np.int64, "t": "text"})
    ds["t"].create_index("bm25")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for first in (0, BM25_BLOCK):
        ds.append({"id": np.arange(first, first + BM25_BLOCK), "t": texts[first:first + BM25_BLOCK]})
        ds.commit("rows")
        ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(2 * BM25_BLOCK, n), "t": texts[2 * BM25_BLOCK:]})
    ds.commit("tail")

    def check(ds, stage):
        for query in BM25_QUERIES:
            statement = f"SELECT id ORDER BY BM25_SIMILARITY(t, '{query}') DESC LIMIT 10"
            assert "Index Scan" in str(ds.explain_query(statement)), (stage, query)
            assert_bm25_matches(texts, query, *bm25_results(ds, query), stage)
            # A filter leaves out rows, the updated ones among them.
            result = ds.query(f"SELECT id WHERE id % 2 = 1 ORDER BY BM25_SIMILARITY(t, '{query}') DESC LIMIT 10")
            ids = [int(i) for i in result["id"][0:len(result)]]
            reference = np.where(np.arange(n) % 2 == 1, bm25(texts, query, allowed=np.arange(n) % 2 == 1), 0)
            best = np.sort(reference[reference > 0])[::-1][:10]
            np.testing.assert_allclose(reference[ids], best, rtol=2e-6, err_msg=f"{stage} {query} filtered")

    check(ds, "built")
    for position, text in BM25_UPDATES:
        ds["t"][position] = text
        texts[position] = text
    check(ds, "pending")
    ds.commit("updates")
    check(ds, "committed")
    # Updated once more: the newest value counts.
    ds["t"][5] = "yuzu"
    texts[5] = "yuzu"
    ds.commit("again")
    check(ds, "updated again")
    check(_morvenic.open(url), "reopened")
    out = subprocess.run([sys.executable, "-c", BM25_CHILD, url, json.dumps(BM25_QUERIES)], env=child_env(),
                         check=True, capture_output=True, text=True).stdout
    for query, (ids, scores) in json.loads(out).items():
        assert_bm25_matches(texts, query, ids, scores, "new process")


DUPLICATE = "Uniqueness constraint violated for column '{}': duplicate value '{}'"


@pytest.mark.parametrize("column, values, fresh", [
    ("n", lambda k: np.arange(k, dtype=np.int64) * 10, [7, 17, 27]),
    ("s", lambda k: [f"v{i}" for i in range(k)], ["w0", "w1", "w2"]),
], ids=["int64", "text"])
def test_a_unique_index_counts_the_new_values_of_updated_rows_only(tmp_path, column, values, fresh):
    # Two blocks and rows after them; one row of each block updated: its old
    # value is free, its new value is taken, by every route a change takes.
    block, tail = 1000, 100
    written = list(values(2 * block + tail))
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={column: np.int64 if column == "n" else "text"})
    ds[column].create_index(types.UniqueIndex())
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for first in (0, block):
        ds.append({column: written[first:first + block]})
        ds.commit("rows")
        ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({column: written[2 * block:]})
    ds.commit("tail")
    freed = [written[5], written[block + 5]]
    for position, value in zip((5, block + 5), fresh[:2]):
        ds[column][position] = value
        written[position] = value
    ds.commit("updates")

    def refused(ds, change, value):
        change(ds)
        with pytest.raises(RuntimeError) as error:
            ds.commit("refused")
        assert str(error.value) == DUPLICATE.format(column, value)
        ds.rollback()

    for ds in (ds, _morvenic.open(url)):
        # The new values are taken: appended or written into another row.
        refused(ds, lambda d: d.append({column: [fresh[0]]}), fresh[0])
        refused(ds, lambda d: d[column].__setitem__(2 * block + 1, fresh[1]), fresh[1])
        # An updated row may keep its value.
        ds[column][5] = fresh[0]
        ds.commit("same value")
    ds = _morvenic.open(url)
    # The old values are free: appended, and written into another row.
    ds.append({column: [freed[0]]})
    ds[column][7] = freed[1]
    written += [freed[0]]
    written[7] = freed[1]
    ds.commit("freed values")
    # Two updated rows exchange their values.
    ds[column][5], ds[column][block + 5] = written[block + 5], written[5]
    written[5], written[block + 5] = written[block + 5], written[5]
    ds.commit("exchanged")
    stored = list(_morvenic.open(url)[column][:])
    assert [v if isinstance(v, str) else int(v) for v in stored] == written
    refused(ds, lambda d: d.append({column: [written[block + 5]]}), written[block + 5])


def test_bm25_searches_while_another_thread_updates_a_unique_column_and_commits(tmp_path):
    # Only the updated rows ever hold "quince", and each commit's unique
    # check reads the rows updated before it while the searches run.
    n = 2 * BM25_BLOCK + BM25_TAIL
    texts = [text.replace("quince", "pear") for text in bm25_texts(n, 9)]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": np.int64, "u": np.int64, "t": "text"})
    ds["t"].create_index("bm25")
    ds["u"].create_index(types.UniqueIndex())
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for first in (0, BM25_BLOCK):
        ds.append({"id": np.arange(first, first + BM25_BLOCK), "u": np.arange(first, first + BM25_BLOCK),
                   "t": texts[first:first + BM25_BLOCK]})
        ds.commit("rows")
        ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(2 * BM25_BLOCK, n), "u": np.arange(2 * BM25_BLOCK, n), "t": texts[2 * BM25_BLOCK:]})
    ds.commit("tail")
    slices = [(3, 20), (BM25_BLOCK - 5, 10), (2 * BM25_BLOCK + 10, 5)]
    updated = sorted(i for first, count in slices for i in range(first, first + count))
    stop = threading.Event()
    errors = []

    def write(generation):
        for first, count in slices:
            ds["t"][first:first + count] = [f"quince g{generation}"] * count
            ds["u"][first:first + count] = np.arange(first, first + count) + 10000 * generation
        ds.commit(f"generation {generation}")

    # The searches see the handle's own updates before their commit: with
    # the first generation written before they start, every updated row
    # holds "quince" at every moment, also between one slice's update and
    # the next.
    write(1)

    def writer():
        try:
            for generation in range(2, 30):
                write(generation)
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
        finally:
            stop.set()

    def reader():
        try:
            while not stop.is_set():
                ids, scores = bm25_results(ds, "quince")
                assert set(ids) <= set(updated) and len(ids) == 10
                result = ds.query(f"SELECT id ORDER BY BM25_SIMILARITY(t, 'quince') DESC LIMIT {len(updated) + 5}")
                assert sorted(int(i) for i in result["id"][0:len(result)]) == updated
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for first, count in slices:
        texts[first:first + count] = ["quince g29"] * count
    assert_bm25_matches(texts, "quince", *bm25_results(ds, "quince"), "after the writer")
    # The updated rows' new values are taken, and a value an unchanged row
    # holds is refused.
    for row, value in ((2 * BM25_BLOCK + 50, 290003), (3, 500)):
        ds["u"][row] = value
        with pytest.raises(RuntimeError) as error:
            ds.commit("duplicate")
        assert str(error.value) == DUPLICATE.format("u", value)
        ds.rollback()
