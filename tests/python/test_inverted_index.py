"""WHERE over columns with an inverted index, text and numeric: the rows the
index gives are those numpy finds in the values written, after a reopen in a
new process, with rows no block covers yet, and after deletes."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import _morvenic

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


def test_large_results_read_from_storage_and_from_memory_give_the_rows_numpy_finds(tmp_path):
    # Enough rows that the big ranges are searched on the workers and the
    # small ones on the calling thread; each query runs twice, once over
    # postings read from storage and once over those kept in memory.
    rng = np.random.default_rng(34)
    years = rng.integers(1900, 2025, 450_000).astype(np.int32)
    ds = _morvenic.create(str(tmp_path / "big"), schema={"id": np.int64, "year": np.int32})
    ds["year"].create_index("inverted_index")
    ds.append({"id": np.arange(len(years)), "year": years})
    ds.commit("rows")
    ds.build_indexes()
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
