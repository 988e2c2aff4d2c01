"""Rows whose values an update replaced after their index block was built are
answered by their new values: a query through an index gives the rows (and
order, and scores) of the same query without it, and the rows Python finds
in the values written, while the update is pending, once committed, after
more blocks are built, after a compaction and after a reopen. A unique index
checks new values against the rows' current values."""
import math

import numpy as np
import pytest

import _morvenic
from _morvenic import types as t
from index_answers import bm25, combined, exact, found_ids, make_pair, predicates, written_values

HALF, TAIL = 1500, 400


def fresh_value(dtype):
    """A value no written row holds: 99 (integers) or 1000.5 (floats)."""
    return 99 if np.dtype(dtype).kind in "iu" else 1000.5


@pytest.mark.parametrize("dtype", ["int8", "uint32", "int64", "float16", "float64"])
def test_numeric_lookups_answer_updated_rows_by_their_new_values(tmp_path, dtype):
    values = written_values(dtype, 2 * HALF + TAIL, 5)
    as_python = float if np.dtype(dtype).kind == "f" else int
    # Row order of (id, value) as the datasets hold them.
    live = [(i, as_python(v)) for i, v in enumerate(values)]
    pair = make_pair(str(tmp_path), dtype)
    fresh = fresh_value(dtype)
    table = predicates(dtype) + [
        (f"x = {fresh}", lambda v: v == fresh),
        (f"x >= {fresh}", lambda v: v >= fresh),
        (f"x IN (2, {fresh})", lambda v: v in (2, fresh)),
    ]

    def check(stage):
        for where, test in table:
            if test is None:
                expected = sorted(i for i, v in live if not math.isnan(v) and combined(where, v, i))
            else:
                expected = sorted(i for i, v in live if test(v) and (where.startswith("x !=") or not math.isnan(v)))
            plain, indexed = (found_ids(pair[name], where) for name in ("plain", "indexed"))
            assert indexed == plain, (stage, where)
            if not isinstance(plain, str):
                assert indexed == expected, (stage, where)

    def update(position, new):
        new = np.asarray(new, dtype=dtype)
        for ds in pair.values():
            if new.ndim == 0:
                ds["x"][position] = new
            else:
                ds["x"][position:position + len(new)] = new
        for k, v in enumerate(np.atleast_1d(new)):
            live[position + k] = (live[position + k][0], as_python(v))

    # Two blocks, then rows no block covers.
    for ds in pair.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        for first in (0, HALF):
            ds.append({"id": np.arange(first, first + HALF), "x": values[first:first + HALF]})
            ds.commit("rows")
            ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(2 * HALF, 2 * HALF + TAIL), "x": values[2 * HALF:]})
        ds.commit("tail")
    check("built")
    # One row of each block, a run inside the second block and a row after
    # the blocks.
    update(5, fresh)
    update(HALF + 17, values[0])
    update(2000, np.full(10, 2, dtype=dtype))
    update(2 * HALF + 3, fresh)
    check("pending")
    for ds in pair.values():
        ds.commit("updates")
    check("committed")
    for ds in pair.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
    check("built again")
    # A row back to the value its block holds, and one more in the first block.
    update(5, values[5])
    update(1200, fresh)
    for ds in pair.values():
        ds.commit("more updates")
    check("updated again")
    for position in (2500, 40):
        for ds in pair.values():
            ds.delete(position)
        del live[position]
    for ds in pair.values():
        ds.commit("deletes")
    check("deletes")
    for ds in pair.values():
        ds.compact()
    check("compacted")
    for name in pair:
        pair[name] = _morvenic.open(str(tmp_path / name))
    check("reopened")
    update(7, fresh)
    check("pending after reopen")


WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu"]
LABELS = ["a", "b", "ab", "b a", "zz", "A"]
ROWS = 3000

TEXT_QUERIES = [
    ("CONTAINS(t, 'plum')", lambda t, e: "plum" in t.split()),
    ("CONTAINS(t, 'quince')", lambda t, e: "quince" in t.split()),
    ("CONTAINS(t, 'yuzu') OR e = 'q'", lambda t, e: "yuzu" in t.split() or e == "q"),
    ("e = 'ab'", lambda t, e: e == "ab"),
    ("e = 'q'", lambda t, e: e == "q"),
    ("e IN ('a', 'q', 'zz')", lambda t, e: e in ("a", "q", "zz")),
]
# (column, row position, new text); positions inside the built block and
# after it.
TEXT_UPDATES = [("t", 5, "quince quince plum"), ("t", 900, "kiwi"), ("t", 2999, "quince yuzu"),
                ("t", ROWS + 3, "quince"), ("e", 7, "q"), ("e", 1500, "zz"), ("e", 2998, "A"), ("e", 11, "q")]


def ordered_ids(ds, query):
    result = ds.query(query)
    n = len(result)
    return np.asarray(result["id"][0:n]).ravel().tolist() if n else []


def test_text_lookups_orders_and_scores_answer_updated_rows_by_their_new_texts(tmp_path):
    rng = np.random.default_rng(11)
    n = ROWS + 200
    texts = [" ".join(rng.choice(WORDS, rng.integers(1, 5))) for _ in range(n)]
    labels = [str(v) for v in rng.choice(LABELS, n)]
    datasets = {}
    for name, kind in (("plain", None), ("inverted", "inverted_index"), ("bm25", "bm25")):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "t": "text", "e": "text"})
        if kind:
            ds["t"].create_index(kind)
            ds["e"].create_index("exact_text")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(ROWS), "t": texts[:ROWS], "e": labels[:ROWS]})
        ds.commit("rows")
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(ROWS, n), "t": texts[ROWS:], "e": labels[ROWS:]})
        ds.commit("tail")
        datasets[name] = ds

    def check(stage):
        for where, keep in TEXT_QUERIES:
            expected = [i for i in range(n) if keep(texts[i], labels[i])]
            for name, ds in datasets.items():
                assert found_ids(ds, where) == expected, (stage, name, where)
        for descending in (False, True):
            for limit in (1, 40, 700):
                query = f"SELECT id ORDER BY e{' DESC' if descending else ''} LIMIT {limit}"
                plain = ordered_ids(datasets["plain"], query)
                # Byte order of the labels, ties in row order either way.
                expected = sorted(range(n), key=lambda i: labels[i].encode(), reverse=descending)[:limit]
                assert [labels[i] for i in plain] == [labels[i] for i in expected], (stage, query)
                for name in ("inverted", "bm25"):
                    assert ordered_ids(datasets[name], query) == plain, (stage, name, query)
        for query in ("quince", "plum kiwi", "yuzu"):
            reference = bm25(texts, query)
            result = datasets["bm25"].query(f"SELECT id, BM25_SIMILARITY(t, '{query}') AS s "
                                            f"ORDER BY BM25_SIMILARITY(t, '{query}') DESC LIMIT 10")
            ids = [int(i) for i in result["id"][0:len(result)]]
            scores = [float(s) for s in result["s"][0:len(result)]]
            best = np.sort(reference[reference > 0])[::-1][:10]
            assert len(ids) == len(best), (stage, query)
            np.testing.assert_allclose(scores, best, rtol=2e-6, err_msg=f"{stage} {query}")
            np.testing.assert_allclose(scores, reference[ids], rtol=2e-6, err_msg=f"{stage} {query}")

    check("built")
    for column, position, text in TEXT_UPDATES:
        for ds in datasets.values():
            ds[column][position] = text
        (texts if column == "t" else labels)[position] = text
    check("pending")
    for ds in datasets.values():
        ds.commit("updates")
    check("committed")
    for ds in datasets.values():
        ds.compact()
    check("compacted")
    for name in datasets:
        datasets[name] = _morvenic.open(str(tmp_path / name))
    check("reopened")


DUPLICATE = "Uniqueness constraint violated for column 'id': duplicate value '{}'"


def free_by_update(ds, settle):
    ds["id"][2] = 43
    ds = settle(ds, "42 to 43")
    ds.append({"id": [42]})
    return ds


def take_a_value_an_update_freed(ds, settle):
    ds["id"][0] = 5
    ds = settle(ds, "1 to 5")
    ds["id"][3] = 1
    return ds


def update_to_a_value_an_update_wrote(ds, settle):
    ds["id"][2] = 43
    ds = settle(ds, "42 to 43")
    ds["id"][0] = 43
    return ds


def append_a_value_an_update_wrote(ds, settle):
    ds["id"][1] = 44
    ds = settle(ds, "2 to 44")
    ds.append({"id": [44]})
    return ds


# (change, ids after the last commit, or the value refused).
UNIQUE_CASES = [
    (free_by_update, [1, 2, 43, 7, 42], None),
    (take_a_value_an_update_freed, [5, 2, 42, 1], None),
    (update_to_a_value_an_update_wrote, None, 43),
    (append_a_value_an_update_wrote, None, 44),
]


@pytest.mark.parametrize("stage", ["committed", "compacted", "reopened"])
@pytest.mark.parametrize("change, committed, refused", UNIQUE_CASES, ids=[c[0].__name__ for c in UNIQUE_CASES])
def test_a_unique_index_checks_the_current_values_of_updated_rows(tmp_path, stage, change, committed, refused):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64"})
    ds["id"].create_index(t.UniqueIndex())
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": [1, 2, 42, 7]})
    ds.commit("rows")
    ds.build_indexes()

    def settle(ds, message):
        # The first update committed, then (by the stage) compacted with the
        # block it changes and read again from the log.
        ds.commit(message)
        if stage != "committed":
            ds.compact()
        return _morvenic.open(url) if stage == "reopened" else ds

    ds = change(ds, settle)
    if refused is None:
        ds.commit("change")
        assert list(ds["id"][:]) == committed
        assert list(_morvenic.open(url)["id"][:]) == committed
    else:
        with pytest.raises(RuntimeError) as error:
            ds.commit("change")
        assert str(error.value) == DUPLICATE.format(refused)
        ds.rollback()


def test_a_json_index_answers_updated_documents_by_their_new_values(tmp_path):
    rng = np.random.default_rng(21)
    picks = [-7, -2.5, 0, 1, 1.5, 2, 3, 100]
    docs = [{"a": {"b": picks[int(k)]}, "k": i} for i, k in enumerate(rng.integers(0, len(picks), 800))]
    datasets = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"meta": "dict"})
        if name == "indexed":
            ds["meta"].create_index(t.JsonIndex(t.Inverted))
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"meta": docs})
        ds.commit("documents")
        ds.build_indexes()
        datasets[name] = ds
    cases = [("= 2", lambda v: v == 2), ("= 777", lambda v: v == 777), ("< 1.5", lambda v: v < 1.5),
             (">= 100", lambda v: v >= 100), ("BETWEEN 0 AND 2", lambda v: 0 <= v <= 2)]

    def check(stage):
        for condition, keep in cases:
            expected = sorted(d["k"] for d in docs if "b" in d["a"] and keep(d["a"]["b"]))
            for name, ds in datasets.items():
                result = ds.query(f"SELECT * WHERE meta['a']['b'] {condition}")
                found = sorted(int(result["meta"][i]["k"]) for i in range(len(result)))
                assert found == expected, (stage, name, condition)

    check("built")
    for row, doc in ((5, {"a": {"b": 777}, "k": 5}), (400, {"a": {"b": 2}, "k": 400}),
                     (799, {"a": {"c": 1}, "k": 799})):
        for ds in datasets.values():
            ds["meta"][row] = doc
        docs[row] = doc
    check("pending")
    for ds in datasets.values():
        ds.commit("updates")
    check("committed")
    for ds in datasets.values():
        ds.compact()
    check("compacted")
    for name in datasets:
        datasets[name] = _morvenic.open(str(tmp_path / name))
    check("reopened")


def test_a_clustered_index_scores_updated_embeddings_by_their_new_vectors(tmp_path):
    dim, rows = 32, 3000
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((30, dim)) * 3
    v = (centres[rng.integers(0, 30, rows)] + rng.standard_normal((rows, dim))).astype(np.float32)
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "e": _morvenic.types.Embedding(dim)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(rows, dtype=np.int64), "e": v})
    ds.commit("rows")
    ds.build_indexes()
    q = rng.standard_normal(dim).astype(np.float32)
    text = "ARRAY[" + ", ".join(repr(float(x)) for x in q) + "]"
    queries = {"cosine": (f"COSINE_SIMILARITY(e, {text}) DESC", True), "l2": (f"L2_NORM(e - {text})", False)}

    def check(stage, ds):
        # Every cluster probed: the exact best rows of the vectors written.
        ds.query_config.accuracy_factor = 1000
        ds.query_config.cluster_search_accuracy_factor = 1e6
        for name, (order, larger_first) in queries.items():
            result = ds.query(f"SELECT id ORDER BY {order} LIMIT 10")
            got = [int(i) for i in result["id"][0:len(result)]]
            wide = v.astype(np.float64)
            if name == "cosine":
                scores = (wide @ q) / (np.linalg.norm(wide, axis=1) * np.linalg.norm(q))
            else:
                scores = np.sqrt(((wide - q) ** 2).sum(axis=1))
            expected = np.argsort(-scores if larger_first else scores, kind="stable")[:10].tolist()
            assert got == expected, (stage, name)

    check("built", ds)
    # The best rows of the built block pushed away, and rows near the query.
    before = [int(i) for i in ds.query(f"SELECT id ORDER BY {queries['l2'][0]} LIMIT 3")["id"][0:3]]
    near = [(row, q + spread * rng.standard_normal(dim)) for row, spread in ((7, 0.1), (2999, 0.2), (1500, 0.3))]
    for row, new in [(r, -q * 50) for r in before] + near:
        ds["e"][row] = new.astype(np.float32)
        v[row] = new
    check("pending", ds)
    ds.commit("updates")
    check("committed", ds)
    ds.compact()
    check("compacted", ds)
    check("reopened", _morvenic.open(url))


def test_updates_of_an_indexed_column_compaction_could_fold_into_blocks(tmp_path):
    # One-element arrays are stored in the layout whose blocks a compaction
    # rewrites with their updated rows: the log must still name the rows.
    values = np.arange(600, dtype=np.int64) % 50
    datasets = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "x": t.Array("int64", [1])})
        if name == "indexed":
            ds["x"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(len(values)), "x": values.reshape(-1, 1)})
        ds.commit("rows")
        ds.build_indexes()
        datasets[name] = ds
    cases = [("x = 999", lambda v: v == 999), ("x = 5", lambda v: v == 5), ("x IN (7, 999)", lambda v: v in (7, 999)),
             ("x > 48", lambda v: v > 48), ("x BETWEEN 5 AND 7", lambda v: 5 <= v <= 7)]

    def check(stage):
        for where, keep in cases:
            expected = [i for i, v in enumerate(values) if keep(v)]
            for name, ds in datasets.items():
                assert found_ids(ds, where) == expected, (stage, name, where)

    for row, new in ((5, 999), (57, 7), (599, 999), (300, 5)):
        for ds in datasets.values():
            ds["x"][row] = np.array([new], dtype=np.int64)
        values[row] = new
    for ds in datasets.values():
        ds.commit("updates")
    check("committed")
    for ds in datasets.values():
        ds.compact()
    check("compacted")
    for name in datasets:
        datasets[name] = _morvenic.open(str(tmp_path / name))
    check("reopened")


def test_a_search_whose_blocks_an_early_update_leaves_unread_gives_the_written_rows(tmp_path):
    # Most rows lie in a block holding an updated row: the query is answered
    # from the rows' values, with the index or by the scan.
    n = 120000
    rng = np.random.default_rng(2)
    x = rng.integers(0, 1000, n)
    labels = np.array(["a", "b", "c"])[rng.integers(0, 3, n)]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": np.int64, "x": np.int64, "e": "text"})
    ds["x"].create_index("inverted_index")
    ds["e"].create_index("exact_text")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(n), "x": x, "e": labels.tolist()})
    ds.commit("rows")
    ds.build_indexes()
    for row in (3, n - 2):
        ds["x"][row] = 5000
        ds["e"][row] = "q"
        x[row], labels[row] = 5000, "q"
    for stage in ("pending", "committed"):
        if stage == "committed":
            ds.commit("updates")
        cases = [("x = 5000", x == 5000), ("x IN (5000, 7)", (x == 5000) | (x == 7)), ("x < 3", x < 3),
                 ("e = 'q'", labels == "q"), ("e IN ('q', 'c')", np.isin(labels, ["q", "c"]))]
        for where, keep in cases:
            assert found_ids(ds, where) == np.nonzero(keep)[0].tolist(), (stage, where)
