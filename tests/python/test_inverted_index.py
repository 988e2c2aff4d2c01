"""WHERE over columns with an inverted index, text and numeric: the rows the
index gives are those numpy finds in the values written, after a reopen in a
new process, with rows no block covers yet, and after deletes."""
import json
import os
import re
import subprocess
import threading
import sys

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

ROWS = 3000
WORDS = [f"word{k}" for k in range(40)]


def written_rows(n, seed):
    rng = np.random.default_rng(seed)
    years = rng.integers(1990, 2011, n).astype(np.int32)
    texts = [" ".join(WORDS[j] if rng.random() < 0.8 else WORDS[j].upper()
                      for j in rng.integers(0, len(WORDS), 3)) for _ in range(n)]
    return years, texts


def make_dataset(path):
    ds = _morvenic.create(path, schema={"id": np.int64, "year": np.int32, "text": "text"})
    ds["text"].create_index("inverted_index")
    ds["year"].create_index("inverted_index")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    return ds


def append(ds, state, n, seed):
    years, texts = written_rows(n, seed)
    first = len(state["year"])
    ds.append({"id": np.arange(first, first + n), "year": years, "text": texts})
    state["year"] = np.concatenate([state["year"], years])
    state["text"] += texts
    state["live"] = np.concatenate([state["live"], np.ones(n, bool)])


def words_of(text):
    return set(re.findall(r"[a-z0-9]+", text.lower()))


def expected_ids(state, predicate):
    keep = np.array([state["live"][i] and predicate(i) for i in range(len(state["year"]))], bool)
    return sorted(np.nonzero(keep)[0].tolist())


QUERIES = [
    ("year > 2000", lambda s: lambda i: s["year"][i] > 2000),
    ("year = 2001", lambda s: lambda i: s["year"][i] == 2001),
    ("year >= 1995 AND year < 1998", lambda s: lambda i: 1995 <= s["year"][i] < 1998),
    ("year BETWEEN 2003 AND 2005", lambda s: lambda i: 2003 <= s["year"][i] <= 2005),
    ("year <= 1991", lambda s: lambda i: s["year"][i] <= 1991),
    ("year IN (1990, 2010, 1999)", lambda s: lambda i: s["year"][i] in (1990, 2010, 1999)),
    ("year = 2001.5", lambda s: lambda i: False),
    ("CONTAINS(text, 'word7')", lambda s: lambda i: "word7" in words_of(s["text"][i])),
    ("CONTAINS(text, 'word13')", lambda s: lambda i: "word13" in words_of(s["text"][i])),
]


def query_ids(ds, where):
    result = ds.query(f"SELECT id WHERE {where}")
    return sorted(int(v) for v in result["id"][0:len(result)]) if len(result) else []


@pytest.fixture
def indexed(tmp_path):
    path = str(tmp_path / "inv")
    ds = make_dataset(path)
    state = {"year": np.zeros(0, np.int32), "text": [], "live": np.zeros(0, bool)}
    append(ds, state, ROWS, 1)
    ds.commit("rows")
    ds.build_indexes()
    return ds, state, path


@pytest.mark.parametrize("where, predicate", QUERIES, ids=[q[0] for q in QUERIES])
def test_an_indexed_column_gives_the_rows_numpy_finds(indexed, where, predicate):
    ds, state, _ = indexed
    found = query_ids(ds, where)
    assert found == expected_ids(state, predicate(state))
    # Only the fraction selects nothing: an int column never equals it.
    assert bool(found) != (where == "year = 2001.5")


READER = """
import json, sys
import _morvenic
ds = _morvenic.open_read_only(sys.argv[1])
out = {}
for where in json.loads(sys.argv[2]):
    r = ds.query(f"SELECT id WHERE {where}")
    out[where] = sorted(int(v) for v in r["id"][0:len(r)]) if len(r) else []
print(json.dumps(out))
"""


def test_a_new_process_reads_the_same_rows_through_the_stored_blocks(indexed):
    ds, state, path = indexed
    wheres = [q[0] for q in QUERIES]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", READER, path, json.dumps(wheres)], capture_output=True,
                          text=True, timeout=120, env=env, check=True)
    found = json.loads(done.stdout.strip().splitlines()[-1])
    for where, predicate in QUERIES:
        assert found[where] == expected_ids(state, predicate(state)), where


def test_rows_after_the_blocks_and_deleted_rows(indexed):
    ds, state, _ = indexed
    # Rows appended after the build stay outside the blocks until the next
    # full block: Automatic waits for one.
    ds.indexing_mode = _morvenic.IndexingMode.Automatic
    append(ds, state, 500, 2)
    ds.commit("more rows")
    for where, predicate in QUERIES:
        assert query_ids(ds, where) == expected_ids(state, predicate(state)), where
    # Deletes inside the blocks and among the later rows.
    for offset in sorted([5, 17, 400, 2999, 3100, 3499], reverse=True):
        ds.delete(offset)
        state["live"][np.nonzero(state["live"])[0][offset]] = False
    ds.commit("deletes")
    for where, predicate in QUERIES:
        assert query_ids(ds, where) == expected_ids(state, predicate(state)), where
    # Row 2999, the last the blocks cover, is gone: a block over the later
    # rows still continues them.
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.build_indexes()
    for where, predicate in QUERIES:
        assert query_ids(ds, where) == expected_ids(state, predicate(state)), where


@pytest.mark.parametrize("where, expected", [
    ("e = 'Hello'", [0, 4]),
    ("e IN ('hello', 'Hello World')", [1, 2]),
    # The scan's substring test: the exact-text index holds whole texts only.
    ("CONTAINS(e, 'Hello')", [0, 2, 4]),
])
def test_an_exact_text_index_matches_whole_texts_and_leaves_contains_to_the_scan(tmp_path, where, expected):
    ds = _morvenic.create(str(tmp_path / "e"), schema={"id": np.int64, "e": "text"})
    ds["e"].create_index("exact_text")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(5), "e": ["Hello", "hello", "Hello World", "Help", "Hello"]})
    ds.commit("rows")
    ds.build_indexes()
    assert query_ids(ds, where) == expected


def indexed_years(path, seed, rows):
    """Years uniform over 1900-2024 in `rows` rows, committed with an inverted
    index on `year` whose blocks are built."""
    years = np.random.default_rng(seed).integers(1900, 2025, rows).astype(np.int32)
    ds = _morvenic.create(str(path), schema={"id": np.int64, "year": np.int32})
    ds["year"].create_index("inverted_index")
    ds.append({"id": np.arange(len(years)), "year": years})
    ds.commit("rows")
    ds.build_indexes()
    return years, ds


def test_large_results_read_from_storage_and_from_memory_give_the_rows_numpy_finds(tmp_path):
    # Enough rows that the big ranges are searched on the workers and the
    # small ones on the calling thread; each query runs twice, once over
    # postings read from storage and once over those kept in memory.
    years, ds = indexed_years(tmp_path / "big", 34, 450_000)
    ds.delete(123_456)
    ds.commit("delete")
    live = np.ones(len(years), bool)
    live[123_456] = False
    cases = [("year > 2000", years > 2000), ("year = 2001", years == 2001), ("year < 1901", years < 1901),
             ("year BETWEEN 1950 AND 1999", (years >= 1950) & (years <= 1999)), ("year = 3000", years == 3000)]
    for where, keep in cases:
        expected = np.nonzero(keep & live)[0]
        for _ in range(2):
            result = ds.query(f"SELECT id WHERE {where}")
            found = np.sort(np.asarray(result["id"][0:len(result)]).ravel()) if len(result) else np.zeros(0)
            assert np.array_equal(found, expected), where


@pytest.fixture(scope="module")
def indexed_and_plain(tmp_path_factory):
    """The same rows with and without an index on `year`: two blocks and a
    part of a third, border rows of the blocks holding years no other row
    holds, rows after the blocks, and deleted rows on both sides."""
    root = tmp_path_factory.mktemp("bordered")
    rng = np.random.default_rng(8)
    years = rng.integers(1900, 2025, 430_000).astype(np.int32)
    # The blocks cover 200,000 rows each.
    for row, year in ((0, 1890), (199_999, 1890), (200_000, 1891), (399_999, 1891), (400_000, 1892),
                      (429_999, 1892)):
        years[row] = year
    tail = rng.integers(1900, 2030, 9_000).astype(np.int32)
    tail[-1] = 1890
    values = np.concatenate([years, tail])
    live = np.ones(len(values), bool)
    out = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(root / name), schema={"id": np.int64, "year": np.int32})
        if name == "indexed":
            ds["year"].create_index("inverted_index")
        ds.append({"id": np.arange(len(years)), "year": years})
        ds.commit("rows")
        ds.build_indexes()
        # Left to the query: a block waits for a full block of rows.
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.append({"id": np.arange(len(years), len(values)), "year": tail})
        ds.commit("tail")
        out[name] = ds
    for row in (432_000, 399_999, 200_000, 17):
        for ds in out.values():
            ds.delete(row)
            ds.commit("delete")
    # Deleted from the last row down, so each position is the id.
    live[[17, 200_000, 399_999, 432_000]] = False
    return out["plain"], out["indexed"], values, live


BORDERED = [
    ("year > 2000", lambda y: y > 2000),
    ("year = 2001", lambda y: y == 2001),
    ("year = 1890", lambda y: y == 1890),
    ("year BETWEEN 1891 AND 1892", lambda y: (y >= 1891) & (y <= 1892)),
    ("year < 1895", lambda y: y < 1895),
    ("year > 2024", lambda y: y > 2024),
    ("year >= 1000", lambda y: y >= 1000),
    ("year < 1000", lambda y: y < 1000),
    ("year IN (1892, 2029)", lambda y: (y == 1892) | (y == 2029)),
]


def read_result(ds, where):
    result = ds.query(f"SELECT id, year WHERE {where}")
    n = len(result)
    if n == 0:
        return n, np.zeros(0, np.int64), np.zeros(0, np.int32)
    return n, np.asarray(result["id"][0:n]).ravel(), np.asarray(result["year"][0:n]).ravel()


@pytest.mark.parametrize("where, keep", BORDERED, ids=[q[0] for q in BORDERED])
def test_indexed_rows_are_the_scans_and_numpys_at_block_borders_after_deletes_and_past_the_blocks(
        indexed_and_plain, where, keep):
    plain, indexed, values, live = indexed_and_plain
    # The id column holds each row's place in the written values.
    ids = np.nonzero(keep(values) & live)[0]
    n, found_ids, found_years = read_result(indexed, where)
    assert n == len(ids)
    assert np.array_equal(found_ids, ids)
    assert np.array_equal(found_years, values[ids])
    scan_n, scan_ids, scan_years = read_result(plain, where)
    assert (scan_n, scan_ids.tolist(), scan_years.tolist()) == (n, found_ids.tolist(), found_years.tolist())
    # A part of the rows, from the middle, and single rows from both ends.
    if n:
        result = indexed.query(f"SELECT id WHERE {where}")
        middle = slice(n // 3, n // 3 + min(n, 50))
        assert np.array_equal(np.asarray(result["id"][middle]).ravel(), ids[middle])
        assert int(np.asarray(result["id"][n - 1]).ravel()[0]) == ids[-1]
        assert int(np.asarray(result["id"][0]).ravel()[0]) == ids[0]


def test_threads_reading_one_indexed_result_first_all_read_its_rows(indexed_and_plain):
    _, indexed, values, live = indexed_and_plain
    ids = np.nonzero((values > 2000) & live)[0]
    for _ in range(5):
        result = indexed.query("SELECT id, year WHERE year > 2000")
        gate = threading.Barrier(6)
        found = [None] * 6

        def read(k):
            gate.wait(timeout=30)
            column = result["id"] if k % 2 == 0 else result["year"]
            found[k] = np.asarray(column[0:len(result)]).ravel()

        readers = [threading.Thread(target=read, args=(k,)) for k in range(6)]
        for r in readers:
            r.start()
        for r in readers:
            r.join(timeout=60)
        assert not any(r.is_alive() for r in readers)
        for k in range(6):
            assert np.array_equal(found[k], ids if k % 2 == 0 else values[ids]), k


FLOAT_TAIL = [
    ("x > 0.25", lambda x: x > 0.25),
    ("x = 0", lambda x: x == 0),
    ("x <= 0.5", lambda x: x <= 0.5),
    ("x BETWEEN -1 AND 0.5", lambda x: (x >= -1) & (x <= 0.5)),
    ("x >= 2", lambda x: x >= 2),
    ("x < -2", lambda x: x < -2),
    ("x IN (0.5, -1.5)", lambda x: (x == 0.5) | (x == -1.5)),
]


@pytest.mark.parametrize("where, keep", FLOAT_TAIL, ids=[q[0] for q in FLOAT_TAIL])
def test_rows_no_block_covers_give_the_scans_rows_with_nans_and_signed_zeros(tmp_path, where, keep):
    # Fewer rows than a block: every row is compared at query time.
    rng = np.random.default_rng(3)
    x = rng.choice(np.array([-1.5, -1.0, -0.0, 0.0, 0.25, 0.5, 1.0, np.nan, np.inf, -np.inf], np.float32), 5000)
    found = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "x": np.float32})
        if name == "indexed":
            ds["x"].create_index("inverted_index")
        ds.append({"id": np.arange(len(x)), "x": x})
        ds.commit("rows")
        ds.build_indexes()
        ds.delete(10)
        ds.commit("delete")
        result = ds.query(f"SELECT id, x WHERE {where}")
        n = len(result)
        found[name] = (np.asarray(result["id"][0:n]).ravel().tolist(),
                       np.asarray(result["x"][0:n]).ravel().tolist()) if n else ([], [])
    live = np.ones(len(x), bool)
    live[10] = False
    ids = np.nonzero(keep(x) & live)[0]
    assert found["indexed"][0] == ids.tolist()
    assert found["indexed"][1] == x[ids].tolist()
    assert found["indexed"] == found["plain"]


WIDE = [
    ("year > {mid}", lambda y, lo, mid, hi: y > mid),
    ("year >= {lo}", lambda y, lo, mid, hi: y >= lo),
    ("year < {mid}", lambda y, lo, mid, hi: y < mid),
    ("year <= {hi}", lambda y, lo, mid, hi: y <= hi),
    ("year BETWEEN {lo} AND {mid}", lambda y, lo, mid, hi: (y >= lo) & (y <= mid)),
    ("year IN ({lo}, {hi})", lambda y, lo, mid, hi: (y == lo) | (y == hi)),
    ("year = {lo}", lambda y, lo, mid, hi: y == lo),
    ("year > {hi}", lambda y, lo, mid, hi: y > hi),
    ("year < {lo}", lambda y, lo, mid, hi: y < lo),
]


@pytest.mark.parametrize("distinct", [3, 255, 256, 3000])
def test_wide_ranges_give_the_scans_and_numpys_rows_on_first_and_later_searches(tmp_path, distinct):
    # Up to 255 keys a block's part answers wide ranges from its rank table,
    # made by the first such search; above, from its postings. Both must
    # give the rows the values hold, negative values, deletes inside the
    # blocks and rows not committed yet included.
    rng = np.random.default_rng(distinct)
    values = (rng.integers(0, distinct, 24_000) - distinct // 2).astype(np.int32)
    lo, hi = int(values.min()), int(values.max())
    mid = (lo + hi) // 2
    out = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(str(tmp_path / name), schema={"id": np.int64, "year": np.int32})
        if name == "indexed":
            ds["year"].create_index("inverted_index")
            ds.indexing_mode = _morvenic.IndexingMode.Always
        # Two blocks of 10,000 rows, then rows after them.
        for first in (0, 10_000):
            ds.append({"id": np.arange(first, first + 10_000), "year": values[first:first + 10_000]})
            ds.commit("rows")
            ds.build_indexes()
        out[name] = ds
    live = np.ones(len(values), bool)

    def check(n):
        for where, keep in WIDE:
            text = where.format(lo=lo, mid=mid, hi=hi)
            expected = np.nonzero(keep(values[:n], lo, mid, hi) & live[:n])[0].tolist()
            for name, ds in out.items():
                for _ in range(2):
                    assert query_ids(ds, text) == expected, (name, text)

    check(20_000)
    for row in (19_999, 12_345, 10_000, 9_999, 64, 0):
        for ds in out.values():
            ds.delete(row)
        live[row] = False
    for ds in out.values():
        ds.commit("deletes")
    check(20_000)
    # Rows not committed yet are the query's rows too.
    for ds in out.values():
        ds.append({"id": np.arange(20_000, 24_000), "year": values[20_000:]})
    check(24_000)


# Rows of several elements, as the scan reads them: a comparison and BETWEEN
# test a row's first element, IN wants a row of exactly one element, and
# CONTAINS finds a value in any element. The index keys a row under every
# element, so it must leave such columns to the scan, and the answers with
# and without it are equal.
def first(v, ok):
    return np.array([len(r) > 0 and bool(ok(r[0])) for r in v], bool)


MULTI_ELEMENT = [
    ("{c} = 40", lambda v: first(v, lambda x: x == 40)),
    ("{c} != 40", lambda v: first(v, lambda x: x != 40)),
    ("{c} < 40", lambda v: first(v, lambda x: x < 40)),
    ("{c} <= 40", lambda v: first(v, lambda x: x <= 40)),
    ("{c} > 40", lambda v: first(v, lambda x: x > 40)),
    ("{c} >= 40", lambda v: first(v, lambda x: x >= 40)),
    ("{c} BETWEEN 20 AND 60", lambda v: first(v, lambda x: 20 <= x <= 60)),
    ("{c} IN (10, 40, 41)", lambda v: np.array([len(r) == 1 and r[0] in (10, 40, 41) for r in v], bool)),
    ("CONTAINS({c}, 40)", lambda v: np.array([40 in r for r in v], bool)),
]


def multi_element_rows(n, seed):
    rng = np.random.default_rng(seed)
    pairs = rng.integers(0, 81, (n, 2)).astype(np.int32)
    lengths = rng.integers(1, 3, n)
    ragged = [rng.integers(0, 81, k).astype(np.int32) for k in lengths]
    return pairs, ragged


def multi_element_dataset(path, indexed, layout):
    ds = _morvenic.create(path, schema={"id": np.int64, "pair": _morvenic.types.Array("int32", shape=[2]),
                                        "ragged": _morvenic.types.Array("int32", 1)})
    if indexed:
        ds["pair"].create_index("inverted_index")
        ds["ragged"].create_index("inverted_index")
    pairs, ragged = multi_element_rows(4000, 11)
    live = np.ones(len(pairs), bool)
    stored = 4000 if layout == "fully indexed" else 3000
    ds.append({"id": np.arange(stored), "pair": pairs[:stored], "ragged": ragged[:stored]})
    ds.commit("rows")
    ds.build_indexes()
    if layout != "fully indexed":
        # Rows after the block are read from the column at query time.
        ds.append({"id": np.arange(stored, 4000), "pair": pairs[stored:], "ragged": ragged[stored:]})
        ds.commit("tail")
    if layout == "deletes":
        for row in (3999, 3500, 2999, 1234, 0):
            ds.delete(row)
            live[row] = False
        ds.commit("deletes")
    return ds, {"pair": list(pairs), "ragged": ragged}, live


@pytest.mark.parametrize("layout", ["fully indexed", "tail", "deletes"])
def test_multi_element_rows_give_the_scans_rows_with_and_without_the_index(tmp_path, layout):
    out = {name: multi_element_dataset(str(tmp_path / name), name == "indexed", layout)
           for name in ("plain", "indexed")}
    _, values, live = out["plain"]
    for column in ("pair", "ragged"):
        for where, keep in MULTI_ELEMENT:
            text = where.format(c=column)
            expected = np.nonzero(keep(values[column]) & live)[0].tolist()
            # No row of two elements is in an IN list.
            assert bool(expected) != (text == "pair IN (10, 40, 41)"), text
            for name, (ds, _, _) in out.items():
                assert query_ids(ds, text) == expected, (name, text)
    # ORDER BY refuses rows of several elements, with the index as without.
    ds = out["indexed"][0]
    assert "Index Scan" not in str(ds.explain_query("SELECT id ORDER BY pair LIMIT 5"))
    with pytest.raises(RuntimeError, match=r"Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions\."):
        ds.query("SELECT id ORDER BY pair LIMIT 5")


def test_rows_of_one_element_are_still_answered_by_the_index(tmp_path):
    # A fixed shape of one element keeps the index's lookups and orders.
    values = np.random.default_rng(5).integers(0, 81, (3000, 1)).astype(np.int32)
    ds = _morvenic.create(str(tmp_path / "one"), schema={"id": np.int64,
                                                          "v": _morvenic.types.Array("int32", shape=[1])})
    ds["v"].create_index("inverted_index")
    ds.append({"id": np.arange(len(values)), "v": values})
    ds.commit("rows")
    ds.build_indexes()
    assert "Index Scan" in str(ds.explain_query("SELECT id ORDER BY v LIMIT 5"))
    for where, keep in MULTI_ELEMENT[:-1]:
        text = where.format(c="v")
        assert query_ids(ds, text) == np.nonzero(keep(list(values)))[0].tolist(), text


def test_wide_ranges_read_by_several_threads_while_rows_are_appended_give_numpys_rows(tmp_path):
    # Wide ranges over blocks that do not start on a multiple of 2^16 rows,
    # queried from several threads at once while another appends and
    # commits rows that match none of them.
    years, ds = indexed_years(tmp_path / "stress", 47, 400_000)
    cases = [("year > 2000", years > 2000), ("year BETWEEN 1900 AND 1901", years <= 1901),
             ("year >= 1901", years >= 1901), ("year BETWEEN 1950 AND 2023", (years >= 1950) & (years <= 2023))]
    expected = {where: np.nonzero(keep)[0] for where, keep in cases}
    stop = threading.Event()
    failures = []

    def read(k):
        try:
            while not stop.is_set():
                where = cases[k % len(cases)][0]
                result = ds.query(f"SELECT id WHERE {where}")
                n = len(result)
                found = np.asarray(result["id"][0:n]).ravel() if n else np.zeros(0, np.int64)
                if not np.array_equal(found, expected[where]):
                    failures.append(where)
                    return
                k += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    readers = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    for r in readers:
        r.start()
    try:
        first = len(years)
        for _ in range(10):
            ds.append({"id": np.arange(first, first + 500), "year": np.full(500, 1000, np.int32)})
            ds.commit("more")
            first += 500
    finally:
        stop.set()
        for r in readers:
            r.join(timeout=120)
    assert not any(r.is_alive() for r in readers)
    assert not failures


# Value layouts a block's parts are built from: few keys (parts answered
# from rank tables), more keys than a rank table holds, and negative 64-bit
# values.
JUST_BUILT = [
    ("years", np.int32, lambda rng, n: rng.integers(1900, 2025, n)),
    ("many keys", np.int32, lambda rng, n: rng.integers(-5000, 5000, n)),
    ("int64", np.int64, lambda rng, n: rng.integers(-(2**40), 2**40, n) // 2**33),
]


@pytest.mark.parametrize("name, dtype, draw", JUST_BUILT, ids=[c[0] for c in JUST_BUILT])
def test_blocks_just_built_and_the_same_blocks_read_back_give_numpys_rows(tmp_path, name, dtype, draw):
    # The blocks a dataset has just built are searched from what the build
    # kept in memory; the same dataset opened again reads them from storage.
    # Both, first and later searches, must give the rows the values hold.
    rng = np.random.default_rng(len(name))
    values = draw(rng, 26_000).astype(dtype)
    lo, hi = int(values.min()), int(values.max())
    mid = (lo + hi) // 2
    path = str(tmp_path / "built")
    ds = _morvenic.create(path, schema={"id": np.int64, "year": dtype})
    ds["year"].create_index("inverted_index")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    # Two blocks of 12,000 rows, then rows after them.
    for first in (0, 12_000):
        ds.append({"id": np.arange(first, first + 12_000), "year": values[first:first + 12_000]})
        ds.commit("rows")
        ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Automatic
    ds.append({"id": np.arange(24_000, len(values)), "year": values[24_000:]})
    ds.commit("tail")

    def check(dataset):
        for where, keep in WIDE:
            text = where.format(lo=lo, mid=mid, hi=hi)
            expected = np.nonzero(keep(values, lo, mid, hi))[0].tolist()
            for _ in range(2):
                assert query_ids(dataset, text) == expected, text

    check(ds)
    check(_morvenic.open(path))


def test_first_searches_of_new_blocks_from_several_threads_while_blocks_are_built_give_numpys_rows(tmp_path):
    # Each round builds blocks and at once searches them from six threads,
    # which take what the build kept while another thread appends rows
    # (which no search selects) and builds blocks of them.
    wheres = [("year < 2000", lambda y: y < 2000), ("year = 2001", lambda y: y == 2001),
              ("year BETWEEN 1950 AND 1999", lambda y: (y >= 1950) & (y <= 1999)),
              ("year IN (1900, 2024)", lambda y: (y == 1900) | (y == 2024))]
    for round in range(3):
        years = np.random.default_rng(round).integers(1900, 2025, 60_000).astype(np.int32)
        ds = _morvenic.create(str(tmp_path / f"round{round}"), schema={"id": np.int64, "year": np.int32})
        ds["year"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always
        ds.append({"id": np.arange(len(years)), "year": years})
        ds.commit("rows")
        ds.build_indexes()
        gate = threading.Barrier(7)
        failures = []

        def search(k):
            try:
                gate.wait(timeout=30)
                for j in range(4):
                    where, keep = wheres[(k + j) % len(wheres)]
                    assert query_ids(ds, where) == np.nonzero(keep(years))[0].tolist(), where
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

        def grow():
            try:
                gate.wait(timeout=30)
                for j in range(3):
                    first = len(years) + 5_000 * j
                    ds.append({"id": np.arange(first, first + 5_000), "year": np.full(5_000, 3000, np.int32)})
                    ds.commit("more")
                    ds.build_indexes()
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(repr(e))

        threads = [threading.Thread(target=search, args=(k,)) for k in range(6)] + [threading.Thread(target=grow)]
        run_to_end(threads, 120)
        assert failures == []
