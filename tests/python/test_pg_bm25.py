"""ORDER BY bm25_similarity(...) DESC LIMIT k through the PostgreSQL dialect
over a column with a BM25 index whose blocks are built: the rows returned are
the best k by the very scores the query returns, highest first, with and
without a residual filter. The scores are checked against the dialect's
term-frequency score computed here in plain Python (float32, as the engine
computes it), over the texts written."""
import re

import numpy as np
import pytest

import _morvenic

ROWS = 6000
TOP = 10
WORDS = [a + b + c for a in "bdgklmnprstvz" for b in "aeiou" for c in "nrsx"]


def texts(count, seed):
    # Words repeated within a document and documents of very different
    # lengths: the two things that make a column-wide BM25 rank rows
    # differently from the pair score.
    rng = np.random.default_rng(seed)
    weights = 1.0 / np.arange(1, len(WORDS) + 1)
    weights /= weights.sum()
    out = []
    for length in rng.integers(2, 40, count):
        out.append(" ".join(np.array(WORDS)[rng.choice(len(WORDS), length, p=weights)]))
    return out


def pair_score(document, query):
    """The sum over the query's tokens, repeats included, of
    2.2 * tf / (tf + 1.2), tf the token's count in the document; 0 when
    either text has no token."""
    f32 = np.float32
    tokens = re.findall(r"[a-z0-9]+", document.lower())
    counts = {}
    for t in tokens:
        counts[t] = counts.get(t, 0) + 1
    total = f32(0)
    for t in re.findall(r"[a-z0-9]+", query.lower()):
        tf = counts.get(t, 0)
        if tf:
            total = f32(total + f32(f32(2.2) * f32(tf)) / f32(f32(tf) + f32(1.2)))
    return total


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pg_bm25") / "docs")
    documents = texts(ROWS, 5)
    ds = _morvenic.create(path, schema={"id": np.int64, "text": _morvenic.types.Text(index_type="bm25")})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for start in range(0, ROWS, 1500):
        ds.append({"id": np.arange(start, start + 1500, dtype=np.int64), "text": documents[start:start + 1500]})
        ds.commit(f"rows from {start}")
    ds.build_indexes()
    return _morvenic.open(path), documents


@pytest.mark.parametrize("where, keep", [
    ("", lambda i, d: True),
    ("WHERE id % 3 = 1", lambda i, d: i % 3 == 1),
    ("WHERE id >= 2000 AND length(text) > 60", lambda i, d: i >= 2000 and len(d) > 60),
], ids=["no filter", "filtered", "two filters"])
@pytest.mark.parametrize("query", ["kan dar", "lon lon mes", "ter zax vin", "bax"])
def test_the_best_rows_are_those_of_the_scores_returned(indexed, where, keep, query):
    ds, documents = indexed
    result = ds.query(f"SELECT id, bm25_similarity(text, '{query}') AS s FROM morvenic {where} "
                      f"ORDER BY bm25_similarity(text, '{query}') DESC LIMIT {TOP}", dialect="postgres")
    ids = [int(i) for i in result["id"][0:len(result)]]
    scores = [float(s) for s in result["s"][0:len(result)]]

    reference = {i: pair_score(d, query) for i, d in enumerate(documents) if keep(i, d)}
    best = sorted(reference.values(), reverse=True)[:TOP]
    assert len(ids) == TOP
    assert all(keep(i, documents[i]) for i in ids)
    # Each row with its own score, highest first, and no row left out that
    # scores higher than one returned.
    np.testing.assert_allclose(scores, [reference[i] for i in ids], rtol=1e-6)
    assert scores == sorted(scores, reverse=True)
    np.testing.assert_allclose(scores, best, rtol=1e-6)
    assert best[0] > 0
