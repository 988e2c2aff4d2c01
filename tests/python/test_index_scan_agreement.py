"""Queries answered through an index give exactly the rows of the same query
on the same rows without the index, and the rows Python finds comparing the
written values with each literal by its exact value: a fraction never equals
an integer, a bound between two values of the column's type moves to the one
inside the range, a literal beyond the type's range clamps, NaN matches no
comparison. Checked before any block is built, over built blocks, with rows
after them, after deletes, after a compaction and after a reopen."""
import math
import re

import numpy as np
import pytest

import _morvenic
from _morvenic import types as t
from index_answers import (FLOAT_DTYPES, INTEGER_DTYPES, OPS, combined, found_ids, make_pair, predicates,
                           written_values)

ROWS, TAIL = 3000, 600


@pytest.mark.parametrize("dtype", INTEGER_DTYPES + FLOAT_DTYPES)
def test_numeric_lookups_give_the_scans_rows_and_the_exact_comparisons(tmp_path, dtype):
    values = written_values(dtype, ROWS + TAIL, INTEGER_DTYPES.index(dtype) if dtype in INTEGER_DTYPES else 40)
    written = {row: float(v) if dtype in FLOAT_DTYPES else int(v) for row, v in enumerate(values)}
    live = dict(list(written.items())[:ROWS])
    pair = make_pair(str(tmp_path), dtype)
    table = predicates(dtype)

    def check(stage):
        for where, test in table:
            if test is None:
                expected = sorted(r for r, v in live.items() if not math.isnan(v) and combined(where, v, r))
            else:
                expected = sorted(r for r, v in live.items() if test(v) and (where.startswith("x !=")
                                                                            or not math.isnan(v)))
            plain, indexed = (found_ids(pair[name], where) for name in ("plain", "indexed"))
            assert indexed == plain, (stage, where)
            # The same refusal both ways (a minus on an unsigned column),
            # otherwise the exact comparisons' rows.
            if isinstance(plain, str):
                assert dtype.startswith("uint") and "unary minus" in plain, (stage, where, plain)
            else:
                assert indexed == expected, (stage, where)

    for ds in pair.values():
        ds.append({"id": np.arange(ROWS), "x": values[:ROWS]})
        ds.commit("rows")
    check("no block")
    for ds in pair.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
    check("built")
    for ds in pair.values():
        # Automatic waits for a full block: the new rows stay unindexed.
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(ROWS, ROWS + TAIL), "x": values[ROWS:]})
        ds.commit("tail")
    live.update(list(written.items())[ROWS:])
    check("tail")
    # Rows no block covers are compared with their new values.
    for position, source in ((ROWS + 5, 0), (ROWS + TAIL - 1, 1), (ROWS + 77, ROWS + 6)):
        for ds in pair.values():
            ds["x"][position] = values[source]
        live[position] = written[source]
    for ds in pair.values():
        ds.commit("tail updates")
    check("tail updates")
    for position in (3400, 2999, 1234, 17, 0):
        for ds in pair.values():
            ds.delete(position)
        del live[sorted(live)[position]]
    for ds in pair.values():
        ds.commit("deletes")
    check("deletes")
    for ds in pair.values():
        ds.compact()
    check("compacted")
    for name in pair:
        pair[name] = _morvenic.open(str(tmp_path / name))
    check("reopened")


# Bounds and literals where a float type's nearest value lies on the wrong
# side of the literal, or beyond its finite range: (dtype, written, where,
# rows). The literal is compared by its exact value.
FLOAT_EDGES = [
    ("float32", [0.1, 0.0999], "x = 0.1", []),
    ("float32", [0.1, 0.0999], "x IN (0.1)", []),
    ("float32", [0.1, 0.0999], "x <= 0.1", [1]),
    ("float32", [0.1, 0.0999], "x > 0.1", [0]),
    ("float32", [0.1, 0.0999], "x BETWEEN 0 AND 0.1", [1]),
    ("float16", [0.1, 0.5], "x BETWEEN 0.1 AND 0.5", [1]),
    ("float16", [0.1, 0.5], "x >= 0.1", [1]),
    ("float16", [0.1, 0.5], "x < 0.1", [0]),
    ("float16", [65504, math.inf, -math.inf], "x < 65505", [0, 2]),
    ("float16", [65504, math.inf, -math.inf], "x <= 1e30", [0, 2]),
    ("float16", [65504, math.inf, -math.inf], "x > 1e30", [1]),
    ("float16", [65504, math.inf, -math.inf], "x BETWEEN -1e300 AND 1e300", [0]),
    ("float16", [65504, math.inf, -math.inf], "x BETWEEN 1e30 AND 1e31", []),
    ("float32", [3.0e38, math.inf, -math.inf], "x >= -1e300", [0, 1]),
    ("float32", [3.0e38, math.inf, -math.inf], "x < -1e300", [2]),
    ("float32", [16777216, 16777218], "x = 16777217", []),
    ("float32", [16777216, 16777218], "x < 16777217", [0]),
    ("float64", [0.1, 0.3, math.nan], "x BETWEEN 0.1 AND 0.3", [0, 1]),
]


@pytest.mark.parametrize("dtype, written, where, rows", FLOAT_EDGES, ids=[f"{c[0]}: {c[2]}" for c in FLOAT_EDGES])
def test_float_literals_compare_by_their_exact_value(tmp_path, dtype, written, where, rows):
    pair = make_pair(str(tmp_path), dtype)
    for ds in pair.values():
        ds.append({"id": np.arange(len(written)), "x": np.array(written, dtype=dtype)})
        ds.commit("rows")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
    assert found_ids(pair["plain"], where) == rows
    assert found_ids(pair["indexed"], where) == rows


WORDS = ["apple", "pear", "plum", "fig", "kiwi", "lime", "date", "yuzu"]
LABELS = ["a", "b", "ab", "b a", "zz", "A"]


@pytest.fixture(scope="module")
def text_datasets(tmp_path_factory):
    """The same rows with no index, and with inverted or BM25 indexes on
    `t`, an exact-text index on `e` and a numeric index on `n`: a built block,
    rows after it and deletes on both sides."""
    root = tmp_path_factory.mktemp("texts")
    rng = np.random.default_rng(3)
    n = 3500
    texts = [" ".join(rng.choice(WORDS, rng.integers(1, 4))) for _ in range(n)]
    labels = [str(v) for v in rng.choice(LABELS, n)]
    numbers = (np.arange(n) % 7).astype(np.int32)
    out = {}
    for name, kind in (("plain", None), ("inverted", "inverted_index"), ("bm25", "bm25")):
        ds = _morvenic.create(str(root / name), schema={"id": np.int64, "t": "text", "e": "text", "n": np.int32})
        if kind:
            ds["t"].create_index(kind)
            ds["e"].create_index("exact_text")
            ds["n"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(3000), "t": texts[:3000], "e": labels[:3000], "n": numbers[:3000]})
        ds.commit("rows")
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(3000, n), "t": texts[3000:], "e": labels[3000:], "n": numbers[3000:]})
        ds.commit("tail")
        ds.delete(3200)
        ds.delete(10)
        ds.commit("deletes")
        out[name] = ds
    live = [i for i in range(n) if i not in (10, 3200)]
    return out, texts, labels, live


TEXT_QUERIES = [
    ("CONTAINS(t, 'plum')", lambda t, e, i: "plum" in t.split()),
    ("CONTAINS(t, 'yuzu') AND n < 3", lambda t, e, i: "yuzu" in t.split() and i % 7 < 3),
    ("CONTAINS(t, 'fig') OR n = 2", lambda t, e, i: "fig" in t.split() or i % 7 == 2),
    ("e = 'ab'", lambda t, e, i: e == "ab"),
    ("e = 'AB'", lambda t, e, i: False),
    ("e IN ('a', 'b a', 'q')", lambda t, e, i: e in ("a", "b a")),
    ("n IN (1, 2.5, 3) AND e = 'a'", lambda t, e, i: i % 7 in (1, 3) and e == "a"),
    ("n BETWEEN 1.5 AND 3 OR e = 'zz'", lambda t, e, i: 2 <= i % 7 <= 3 or e == "zz"),
    ("n > 2.5 AND id < 100", lambda t, e, i: i % 7 > 2 and i < 100),
]


@pytest.mark.parametrize("where, keep", TEXT_QUERIES, ids=[q[0] for q in TEXT_QUERIES])
def test_text_lookups_give_the_scans_rows_and_the_words_written(text_datasets, where, keep):
    datasets, texts, labels, live = text_datasets
    expected = [i for i in live if keep(texts[i], labels[i], i)]
    assert expected or where == "e = 'AB'"
    for name, ds in datasets.items():
        assert found_ids(ds, where) == expected, name


def ordered(ds, query):
    result = ds.query(query)
    n = len(result)
    return np.asarray(result["id"][0:n]).ravel().tolist() if n else []


@pytest.mark.parametrize("descending", [False, True])
@pytest.mark.parametrize("limit", [1, 40, 700])
def test_order_by_an_exact_text_index_gives_the_scans_rows(text_datasets, descending, limit):
    datasets, _, labels, live = text_datasets
    query = f"SELECT id ORDER BY e{' DESC' if descending else ''} LIMIT {limit}"
    plain = ordered(datasets["plain"], query)
    # Byte order of the labels written, ties in row order either way.
    expected = sorted(live, key=lambda i: labels[i].encode(), reverse=descending)[:limit]
    assert [labels[i] for i in plain] == [labels[i] for i in expected]
    for name in ("inverted", "bm25"):
        assert ordered(datasets[name], query) == plain, name


@pytest.mark.parametrize("query", ["SELECT id ORDER BY x LIMIT 500", "SELECT id ORDER BY x DESC LIMIT 500",
                                   "SELECT id ORDER BY x LIMIT 3090", "SELECT id ORDER BY x DESC LIMIT 3090",
                                   "SELECT id WHERE x >= 0 ORDER BY x DESC LIMIT 20"])
def test_order_by_a_float_index_with_ties_and_nans_gives_the_scans_rows(tmp_path, query):
    rng = np.random.default_rng(1)
    x = rng.choice(np.array([np.nan, -np.inf, np.inf, -0.0, 0.0, 1.0, 2.0, -3.0], np.float32), 3000)
    values = np.concatenate([x, np.full(100, np.nan, np.float32)])
    pair = make_pair(str(tmp_path), "float32")
    for ds in pair.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(3000), "x": x})
        ds.commit("rows")
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(3000, 3100), "x": values[3000:]})
        ds.commit("tail")
    plain, indexed = ordered(pair["plain"], query), ordered(pair["indexed"], query)
    assert indexed == plain
    # NaN orders last both ways; the values are numpy's stable sort's.
    keep = values >= 0 if "WHERE" in query else np.ones(len(values), bool)
    rows = np.nonzero(keep)[0]
    key = values[rows]
    finite_first = np.isnan(key)
    order = np.lexsort((-key if "DESC" in query else key, finite_first))
    limit = int(query.rsplit(" ", 1)[1])
    assert np.array_equal(values[indexed], values[rows[order[:limit]]], equal_nan=True)


def test_a_json_index_over_ints_and_floats_under_one_path_gives_the_scans_rows(tmp_path):
    rng = np.random.default_rng(9)
    picks = [-7, -2.5, 0, 0.0, 1, 1.5, 2, 2.0, 3, 2.9, 100]
    docs = [{"a": {"b": picks[int(k)]}, "k": i} for i, k in enumerate(rng.integers(0, len(picks), 600))]
    docs[5] = {"a": {"c": 1}, "k": 5}
    datasets = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"meta": "dict"})
        if name == "indexed":
            ds["meta"].create_index(t.JsonIndex(t.Inverted))
        ds.append({"meta": docs})
        ds.commit("documents")
        datasets[name] = ds
    cases = [("= 2", lambda v: v == 2), ("= -2.5", lambda v: v == -2.5), ("< 1.5", lambda v: v < 1.5),
             (">= 2.9", lambda v: v >= 2.9), ("BETWEEN 0 AND 2", lambda v: 0 <= v <= 2),
             ("> 100", lambda v: v > 100)]
    for condition, keep in cases:
        expected = sorted(d["k"] for d in docs if "b" in d["a"] and keep(d["a"]["b"]))
        assert expected or condition == "> 100"
        for name, ds in datasets.items():
            result = ds.query(f"SELECT * WHERE meta['a']['b'] {condition}")
            assert sorted(int(result["meta"][i]["k"]) for i in range(len(result))) == expected, (name, condition)


# A float literal meets a 64-bit integer column as the comparison kernels,
# numpy and DuckDB compare them: the column's values read as doubles, so a
# literal of magnitude 2^53 or more equals every value rounding to it.
WIDE_INTEGER_LITERALS = ["9.223372036854776e18", "9007199254740992.0", "9007199254740994.0", "1.8446744073709552e19",
                         "-9.223372036854776e18", "9.2233720368547748e18", "1e30"]


def wide_predicates():
    lits = WIDE_INTEGER_LITERALS
    out = [(f"x {op} {a}", (lambda f, a: lambda v: f(v, float(a)))(f, a)) for a in lits for op, f in OPS.items()]
    for a, b in [(lits[1], lits[2]), (lits[5], lits[0]), (lits[4], lits[1]), ("0", lits[3]), (lits[1], "9007199254740993")]:
        out.append((f"x BETWEEN {a} AND {b}", (lambda a, b: lambda v: float(a) <= v <= float(b))(a, b)))
    out.append((f"x IN ({lits[0]}, {lits[1]}, 5)", lambda v: v in (float(lits[0]), float(lits[1]), 5.0)))
    return out


@pytest.mark.parametrize("dtype", ["int64", "uint64"])
def test_float_literals_on_64_bit_integers_compare_as_doubles(tmp_path, dtype):
    info = np.iinfo(dtype)
    edge = [info.max, info.max - 1, info.max - 511, info.max - 512, info.max - 513, info.max - 1500, 2**53 - 1,
            2**53, 2**53 + 1, 2**53 + 2, 2**53 + 3, 5, 0, info.min, info.min + 1, 2**62 + 512, 2**62 + 513]
    rng = np.random.default_rng(5)
    values = np.array([edge[i] for i in rng.integers(0, len(edge), 4000)], dtype=dtype)
    as_double = values.astype(np.float64).tolist()
    pair = make_pair(str(tmp_path), dtype)
    for ds in pair.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(3000), "x": values[:3000]})
        ds.commit("rows")
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(3000, 4000), "x": values[3000:]})
        ds.commit("tail")
    for where, test in wide_predicates():
        plain, indexed = (found_ids(pair[name], where) for name in ("plain", "indexed"))
        if isinstance(plain, str):
            assert dtype == "uint64" and "unary minus" in plain and indexed == plain, where
            continue
        assert plain == sorted(i for i, v in enumerate(as_double) if test(v)), where
        assert indexed == plain, where


def batch_ids(ds, query, sets):
    return [np.asarray(r["id"][0:len(r)]).ravel().tolist() if len(r) else [] for r in
            ds.prepare_query(query).run_batch(sets)]


# IN with a parameter: each set's values compared by their exact value, as
# the listed literals are. (dtype, written, parameter sets, rows per set)
PARAMETER_IN = [
    ("float32", [0.1, 0.0999, 0.5], [[[0.1, 0.5]], [[0.0999]], [[np.float32(0.1)]]], [[2], [], [0]]),
    ("int32", [2, 3, 7], [[[2.5, 7]], [[3.0]], [[2, 3]]], [[2], [1], [0, 1]]),
    ("uint8", [0, 255, 44], [[[300, 255]], [[-212, 44]]], [[1], [2]]),
    ("int64", [2**63 - 1, 5, 2**53 + 1, 2**53 + 2],
     [[[9.223372036854776e18]], [[9007199254740992.0, 5]], [[2**53 + 1]]], [[0], [1, 2], [2]]),
]


@pytest.mark.parametrize("dtype, written, sets, rows", PARAMETER_IN, ids=[c[0] for c in PARAMETER_IN])
def test_in_with_a_parameter_compares_by_exact_value(tmp_path, dtype, written, sets, rows):
    pair = make_pair(str(tmp_path), dtype)
    for ds in pair.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(len(written)), "x": np.array(written, dtype=dtype)})
        ds.commit("rows")
        ds.build_indexes()
    for name, ds in pair.items():
        assert batch_ids(ds, "SELECT id WHERE x IN (?)", sets) == rows, name


@pytest.mark.parametrize("query", ["SELECT id ORDER BY e LIMIT 40", "SELECT id ORDER BY e LIMIT 700",
                                   "SELECT id ORDER BY e DESC LIMIT 3400", "SELECT id ORDER BY e LIMIT 3400",
                                   "SELECT id WHERE id % 4 = 1 ORDER BY e LIMIT 30",
                                   "SELECT id WHERE id >= 3000 ORDER BY e LIMIT 10",
                                   "SELECT id ORDER BY e DESC LIMIT 40"])
def test_order_by_an_exact_text_index_places_rows_without_text_as_the_scan(tmp_path, query):
    # Empty texts read back as None and have no key: the scan orders them
    # as the empty text, first ascending and last descending.
    rng = np.random.default_rng(8)
    labels = [str(v) for v in rng.choice(["", "a", "b", "ab", ""], 3500)]
    pair = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "e": "text"})
        if name == "indexed":
            ds["e"].create_index("exact_text")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(3000), "e": labels[:3000]})
        ds.commit("rows")
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(3000, 3500), "e": labels[3000:]})
        ds.commit("tail")
        for position in (3100, 40, 3):
            ds.delete(position)
        ds.commit("deletes")
        pair[name] = ds
    live = [i for i in range(3500) if i not in (3, 40, 3100)]
    keep = live
    if "%" in query:
        keep = [i for i in live if i % 4 == 1]
    elif ">=" in query:
        keep = [i for i in live if i >= 3000]
    # Byte order of the labels written; the rows of tied labels are the
    # scan's, which the index path gives the same.
    limit = int(query.rsplit(" ", 1)[1])
    expected = sorted(keep, key=lambda i: labels[i].encode(), reverse="DESC" in query)[:limit]
    plain, indexed = ordered(pair["plain"], query), ordered(pair["indexed"], query)
    assert [labels[i] for i in plain] == [labels[i] for i in expected]
    assert indexed == plain


# Which of three index blocks hold rows without text, and the rows deleted.
KEYLESS_BLOCKS = [
    ((False, False, False), ()),
    ((False, False, False), (7, 1000)),
    ((False, True, False), ()),
    ((True, False, False), (5,)),
    ((False, False, True), (1700, 1511)),
    ((False, True, False), (911,)),
    ((False, True, False), (602, 911, 1199)),
]


@pytest.mark.parametrize("empties, deleted", KEYLESS_BLOCKS)
@pytest.mark.parametrize("limit", [25, 900])
def test_ascending_order_by_an_exact_text_index_over_blocks_with_and_without_rows_without_text(
        tmp_path, empties, deleted, limit):
    rng = np.random.default_rng(21)
    labels = []
    for with_empty in empties:
        block = [str(v) for v in rng.choice(["d", "a", "bc", "b", "zz"], 600)]
        if with_empty:
            for at in (2, 311, 599):
                block[at] = ""
        labels.extend(block)
    pair = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "e": "text"})
        if name == "indexed":
            ds["e"].create_index("exact_text")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        for first in range(0, len(labels), 600):
            ds.append({"id": np.arange(first, first + 600), "e": labels[first:first + 600]})
            ds.commit(f"rows from {first}")
            ds.build_indexes()
        for position in sorted(deleted, reverse=True):
            ds.delete(position)
        if deleted:
            ds.commit("deletes")
        pair[name] = ds
    live = [i for i in range(len(labels)) if i not in deleted]
    expected = sorted(live, key=lambda i: labels[i].encode())[:limit]
    query = f"SELECT id ORDER BY e LIMIT {limit}"
    for _ in range(2):
        plain, indexed = ordered(pair["plain"], query), ordered(pair["indexed"], query)
        assert [labels[i] for i in plain] == [labels[i] for i in expected]
        assert indexed == plain


def test_ordering_by_an_exact_text_index_while_rows_without_text_are_committed(tmp_path):
    import threading
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": np.int64, "e": "text"})
    ds["e"].create_index("exact_text")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    first = ["b", "a", "c"] * 1000
    ds.append({"id": np.arange(3000), "e": first})
    ds.commit("rows")
    ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Automatic
    labels = dict(enumerate(first))
    failures = []
    done = threading.Event()

    def read():
        runs = 0
        while not done.is_set() or runs < 20:
            runs += 1
            try:
                result = ds.query("SELECT id, e ORDER BY e LIMIT 50")
                ids = np.asarray(result["id"][0:len(result)]).ravel().tolist()
                # Rows without text (ids from 3000 on, written empty) come
                # first, in row order; then the 'a' rows.
                assert len(ids) == 50
                empties = [i for i in ids if i >= 3000]
                assert ids[:len(empties)] == sorted(empties)
                assert all(labels.get(i) == "a" for i in ids[len(empties):])
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))
                return

    readers = [threading.Thread(target=read) for _ in range(2)]
    for r in readers:
        r.start()
    for batch in range(6):
        start = 3000 + batch * 7
        ds.append({"id": np.arange(start, start + 7), "e": [""] * 7})
        ds.commit(f"empty {batch}")
    done.set()
    for r in readers:
        r.join()
    assert not failures, failures[:3]
    ids = ordered(ds, "SELECT id ORDER BY e LIMIT 50")
    assert ids == list(range(3000, 3042)) + [1, 4, 7, 10, 13, 16, 19, 22]


# CONTAINS over a column with an inverted or BM25 index matches the rows
# holding every word of the query text, in any order and case, with or
# without blocks built; a plain text column keeps the substring test. The
# texts are ASCII words, so a word is a run of letters, lower-cased.
PHRASE_WORDS = ["free", "software", "Free", "GNU", "soft", "ware", "kernel", "linux", "open", "source"]
PHRASE_QUERIES = ["free software", "Software FREE", "software free free", "free software gnu", "soft",
                  "ware soft", "kernel", "linux kernel open", "", "!!", "  Free,  software!  ", "zzz free"]


def words_of(text):
    return set(re.findall(r"[a-z0-9]+", text.lower()))


def phrase_texts(n, seed):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(n):
        words = rng.choice(PHRASE_WORDS, rng.integers(1, 6))
        # Punctuation and glued pieces: "software" holds "soft" and "ware"
        # as substrings but not as words.
        out.append(" ".join(words).replace(" ", rng.choice([" ", ", ", "! ", "  "]), 1))
    return out


def contains_ids(ds, text, order=False):
    escaped = text.replace("'", "''")
    return found_ids(ds, f"CONTAINS(t, '{escaped}')" + (" ORDER BY id" if order else ""))


@pytest.mark.parametrize("kind", ["inverted_index", "bm25"])
def test_multi_word_contains_matches_every_word_with_and_without_blocks(tmp_path, kind):
    texts = phrase_texts(3600, 17)
    datasets = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "t": "text"})
        if name == "indexed":
            ds["t"].create_index(kind)
        ds.indexing_mode = _morvenic.IndexingMode.Off
        ds.append({"id": np.arange(3000), "t": texts[:3000]})
        ds.commit("rows")
        datasets[name] = ds
    # (id, text) of the rows, in row order.
    rows = list(enumerate(texts[:3000]))

    def check(stage):
        for query in PHRASE_QUERIES:
            wanted = words_of(query)
            expected = sorted(i for i, t in rows if wanted and wanted <= words_of(t))
            # The index's answer, and the scan's (an ORDER BY keeps the
            # index out), are the rows holding every word.
            assert contains_ids(datasets["indexed"], query) == expected, (stage, query)
            assert contains_ids(datasets["indexed"], query, order=True) == expected, (stage, query)
            assert contains_ids(datasets["plain"], query) == sorted(i for i, t in rows if query in t), (stage, query)
        phrase = sorted(i for i, t in rows if "free software" in t)
        assert contains_ids(datasets["indexed"], "free software") != phrase
        # Over the result of another query, the words are matched as well.
        even = datasets["indexed"].query("SELECT * WHERE id % 2 = 0")
        assert found_ids(even, "CONTAINS(t, 'Software FREE')") == sorted(
            i for i, t in rows if i % 2 == 0 and {"software", "free"} <= words_of(t)), stage
        # One query text per parameter set.
        sets = [[q] for q in PHRASE_QUERIES[:5]]
        for query in ("SELECT id WHERE CONTAINS(t, ?)", "SELECT id WHERE CONTAINS(t, ?) ORDER BY id"):
            batches = batch_ids(datasets["indexed"], query, sets)
            assert [sorted(b) for b in batches] == [
                sorted(i for i, t in rows if words_of(q) <= words_of(t)) for [q] in sets], (stage, query)

    check("no block")
    for ds in datasets.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
    check("built")
    for ds in datasets.values():
        ds.indexing_mode = _morvenic.IndexingMode.Off
        ds.append({"id": np.arange(3000, 3600), "t": texts[3000:]})
        ds.commit("tail")
    rows.extend(enumerate(texts[3000:], start=3000))
    check("tail")
    # Updates inside the block and in the tail, then deletes on both sides.
    for position, text in ((7, "free software"), (1500, "software"), (3100, "GNU free, software"),
                           (3599, "linux")):
        for ds in datasets.values():
            ds["t"][position] = text
        rows[position] = (rows[position][0], text)
    for ds in datasets.values():
        ds.commit("updates")
    check("updates")
    for position in (3300, 2999, 7, 0):
        for ds in datasets.values():
            ds.delete(position)
        del rows[position]
    for ds in datasets.values():
        ds.commit("deletes")
    check("deletes")
    for ds in datasets.values():
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.build_indexes()
    check("rebuilt")


# Documents whose member names hold "." or are empty give the leaf paths of
# other nestings, and nulls, arrays and objects at a path are no leaves: a
# JSON index gives the scan's rows all the same.
JSON_DOCS = [
    {"a": {"b": 3}}, {"a.b": 3}, {"a.b": 5, "a": {"b": 7}}, {"a": {"b": None}}, {"a": {"b": [1, 2]}},
    {"a": {"b": {"c": 1}}}, {"a": {"b": "x"}}, {"a": {"b": 2.5}}, {"a": {"b": True}}, {"a": None}, {"a": 5},
    {"x": 1}, {"": {"a": {"b": 3}}}, {"a": {"b.c": 1}}, {"a": {"b": {"c": 2}}}, {"a": {"b": -1}},
    {"a": {"b": "3"}}, {"a": {"b": 3.0}}, {"a": {"b": []}}, {"a": {"b": {}}}, {"a": {"b": 0}}, {"a": {"b": False}},
]


def json_rank(v):
    """The scan's order of kinds: null, object, array, text, number (a bool
    at the compared place is the number 0 or 1)."""
    if v is None:
        return 0
    if isinstance(v, dict):
        return 3
    if isinstance(v, list):
        return 4
    if isinstance(v, str):
        return 5
    return 6


def json_cmp(v, q):
    rv, rq = json_rank(v), json_rank(q)
    if rv != rq:
        return (rv > rq) - (rv < rq)
    if isinstance(v, str):
        v, q = v.encode(), q.encode()
    return (v > q) - (v < q)


MISSING = object()


def json_at(doc, keys):
    for key in keys:
        if not isinstance(doc, dict) or key not in doc:
            return MISSING
        doc = doc[key]
    return doc


def json_equal_model(v, q):
    if isinstance(q, str) or isinstance(v, (str, dict, list)) or v is None:
        return type(v) is type(q) and v == q
    return float(v) == float(q)


JSON_PREDICATES = [
    (["a", "b"], "= 3", lambda v: json_equal_model(v, 3)),
    (["a", "b"], "= 5", lambda v: json_equal_model(v, 5)),
    (["a", "b"], "= 7", lambda v: json_equal_model(v, 7)),
    (["a", "b"], "= 1", lambda v: json_equal_model(v, 1)),
    (["a", "b"], "= 'x'", lambda v: json_equal_model(v, "x")),
    (["a", "b"], "IN (3, 5, 'x')", lambda v: any(json_equal_model(v, q) for q in (3, 5, "x"))),
    (["a", "b"], "< 3", lambda v: json_cmp(v, 3) < 0),
    (["a", "b"], "<= 3", lambda v: json_cmp(v, 3) <= 0),
    (["a", "b"], "< 'y'", lambda v: json_cmp(v, "y") < 0),
    (["a", "b"], "<= -1", lambda v: json_cmp(v, -1) <= 0),
    (["a", "b"], "> 2", lambda v: json_cmp(v, 2) > 0),
    (["a", "b"], ">= 3", lambda v: json_cmp(v, 3) >= 0),
    (["a", "b"], "> 'a'", lambda v: json_cmp(v, "a") > 0),
    (["a", "b"], "BETWEEN 1 AND 5", lambda v: json_cmp(v, 1) >= 0 and json_cmp(v, 5) <= 0),
    (["a", "b"], "BETWEEN 'a' AND 'z'", lambda v: json_cmp(v, "a") >= 0 and json_cmp(v, "z") <= 0),
    (["a", "b", "c"], "= 1", lambda v: json_equal_model(v, 1)),
    (["a", "b", "c"], "> 0", lambda v: json_cmp(v, 0) > 0),
    (["a", "b", "c"], "< 5", lambda v: json_cmp(v, 5) < 0),
    (["a"], "= 5", lambda v: json_equal_model(v, 5)),
    (["a"], "< 10", lambda v: json_cmp(v, 10) < 0),
    (["a"], ">= 5", lambda v: json_cmp(v, 5) >= 0),
    (["a.b"], "= 3", lambda v: json_equal_model(v, 3)),
    (["", "a", "b"], "= 3", lambda v: json_equal_model(v, 3)),
    (["a.b"], "> 4", lambda v: json_cmp(v, 4) > 0),
]


@pytest.mark.parametrize("keys, condition, keep", JSON_PREDICATES,
                         ids=[f"{'.'.join(k)} {c}" for k, c, _ in JSON_PREDICATES])
def test_a_json_index_gives_the_scans_rows_for_dotted_names_and_non_leaf_values(tmp_path, keys, condition, keep):
    datasets = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "meta": "dict"})
        if name == "indexed":
            ds["meta"].create_index(t.JsonIndex(t.Inverted))
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(len(JSON_DOCS)), "meta": JSON_DOCS})
        ds.commit("documents")
        ds.build_indexes()
        datasets[name] = ds
    path = "".join(f"['{k}']" for k in keys)
    where = f"meta{path} {condition}"
    expected = sorted(i for i, d in enumerate(JSON_DOCS)
                      if (v := json_at(d, keys)) is not MISSING and keep(v))
    assert found_ids(datasets["plain"], where) == expected
    assert found_ids(datasets["indexed"], where) == expected


@pytest.mark.parametrize("query", ["SELECT id ORDER BY x LIMIT 30", "SELECT id ORDER BY x DESC LIMIT 30",
                                   "SELECT id ORDER BY x DESC LIMIT 1", "SELECT id ORDER BY x LIMIT 2500",
                                   "SELECT id WHERE id % 3 = 1 ORDER BY x DESC LIMIT 25"])
def test_order_by_an_int128_index_gives_the_scans_rows(tmp_path, query):
    # Values past 64 bits, with runs that one double holds (2^100 and
    # 2^100 + 1): the query orders int128 values by the doubles nearest
    # them, ties in row order (reversed, descending), and the index answers
    # alike.
    rng = np.random.default_rng(12)
    picks = [2**100, 2**100 + 1, 2**100 - 1, -(2**100), -(2**100) + 7, 2**127 - 1, -(2**127), 0, 5, -5,
             2**64, 2**64 + 1, 3 * 2**80]
    values = [picks[int(k)] if k < len(picks) else int(k) - 500 for k in rng.integers(0, 1000, 3200)]
    pair = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "x": "int128"})
        if name == "indexed":
            ds["x"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(3000), "x": values[:3000]})
        ds.commit("rows")
        ds.build_indexes()
        ds.indexing_mode = _morvenic.IndexingMode.Off
        ds.append({"id": np.arange(3000, 3200), "x": values[3000:]})
        ds.commit("tail")
        ds.delete(17)
        ds.commit("delete")
        pair[name] = ds
    assert "Index Scan" in str(pair["indexed"].explain_query(query))
    live = [i for i in range(3200) if i != 17]
    if "%" in query:
        live = [i for i in live if i % 3 == 1]
    limit = int(query.rsplit(" ", 1)[1])
    expected = sorted(live, key=lambda i: (float(values[i]), i), reverse="DESC" in query)[:limit]
    plain, indexed = ordered(pair["plain"], query), ordered(pair["indexed"], query)
    assert plain == expected
    assert indexed == plain
