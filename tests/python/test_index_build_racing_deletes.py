"""A delete committed by another handle while an index is being built: the
build's blocks are read back, once the dataset is reopened, over exactly the
rows they indexed, for every index kind. The build is held in the middle (its
first index file written to storage waits at an S3 proxy) while the other
handle deletes a row inside the block and commits; a reopened dataset then
answers every indexed predicate as the values written, less the deleted row,
say (a Python filter, numpy similarity)."""
import threading
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as t

import s3_loopback

ROWS = 60
DELETED = 10
DIM = 8


@pytest.fixture(autouse=True)
def loopback_only(aws_loopback_only):
    """Every test of the file runs without the caller's AWS settings."""


@pytest.fixture
def proxy(moto):
    p = s3_loopback.FaultProxy(moto.url)
    yield p
    p.stop()


def vector_of(i):
    rng = np.random.default_rng(1000 + i)
    return rng.standard_normal(DIM).astype(np.float32)


def matrix_of(i):
    rng = np.random.default_rng(2000 + i)
    return rng.standard_normal((2, DIM)).astype(np.float32)


def literal(values):
    values = np.asarray(values)
    if values.ndim == 1:
        return "ARRAY[" + ", ".join(repr(float(v)) for v in values) + "]"
    return "ARRAY[" + ", ".join(literal(r) for r in values) + "]"


def unit(m):
    return m / np.linalg.norm(m, axis=-1, keepdims=True)


def maxsim(row, query):
    return float(np.maximum(unit(query) @ unit(row).T, 0).max(axis=1).sum())


# name: (schema of the indexed column, index to create (None: the type's
# own), value of row i, [(statement, expected ids over the live ids)]).
def where(text, keep):
    return (f"SELECT id WHERE {text}", lambda live: sorted(i for i in live if keep(i)))


def top(order, score, k=3, descending=True):
    def expected(live):
        ranked = sorted(live, key=lambda i: (-score(i) if descending else score(i), i))
        return ranked[:k]
    return (f"SELECT id ORDER BY {order} LIMIT {k}", expected)


KINDS = {
    "numeric": ("int64", "inverted_index", lambda i: i, [
        where("x = 10", lambda i: i == 10), where("x = 11", lambda i: i == 11), where("x = 59", lambda i: i == 59),
        where("x < 13", lambda i: i < 13), where("x BETWEEN 9 AND 12", lambda i: 9 <= i <= 12),
        where("x IN (10, 11, 40)", lambda i: i in (10, 11, 40))]),
    "text": ("text", "inverted_index", lambda i: f"w{i % 4} n{i}", [
        where("CONTAINS(x, 'n10')", lambda i: i == 10), where("CONTAINS(x, 'n11')", lambda i: i == 11),
        where("CONTAINS(x, 'n59')", lambda i: i == 59), where("CONTAINS(x, 'w2')", lambda i: i % 4 == 2)]),
    "exact_text": ("text", "exact_text", lambda i: f"v{i}", [
        where("x = 'v10'", lambda i: i == 10), where("x = 'v11'", lambda i: i == 11),
        where("x = 'v59'", lambda i: i == 59)]),
    "bm25": ("text", "bm25", lambda i: f"w{i % 4} n{i}", [
        ("SELECT id ORDER BY BM25_SIMILARITY(x, 'n11') DESC LIMIT 1", lambda live: [11]),
        ("SELECT id ORDER BY BM25_SIMILARITY(x, 'n12') DESC LIMIT 1", lambda live: [12]),
        ("SELECT id ORDER BY BM25_SIMILARITY(x, 'n59') DESC LIMIT 1", lambda live: [59])]),
    "unique": ("int64", t.UniqueIndex(), lambda i: 3 * i, [
        where("x = 30", lambda i: i == 10), where("x = 33", lambda i: i == 11),
        where("x > 170", lambda i: 3 * i > 170)]),
    "json": ("dict", t.JsonIndex(t.Inverted), lambda i: {"k": i, "s": f"s{i % 3}"}, [
        where("x['k'] = 10", lambda i: i == 10), where("x['k'] = 11", lambda i: i == 11),
        where("x['k'] < 13", lambda i: i < 13), where("x['s'] = 's1'", lambda i: i % 3 == 1)]),
    "matrix": (list[list[np.float32]], "pooled_quantized", matrix_of, [
        top(f"MAXSIM(x, {literal(matrix_of(q))}) DESC", lambda i, q=q: maxsim(matrix_of(i), matrix_of(q)))
        for q in (11, 12, 59)]),
    "clustered": (t.Embedding(DIM), None, vector_of, [
        top(f"COSINE_SIMILARITY(x, {literal(vector_of(q))}) DESC",
            lambda i, q=q: float(unit(vector_of(i)) @ unit(vector_of(q))))
        for q in (11, 12, 59)]),
}


def found(ds, statement):
    result = ds.query(statement)
    n = len(result)
    return [int(v) for v in np.asarray(result["id"][0:n]).ravel()] if n else []


def answers(ds, cases, live):
    out = {}
    for statement, expected in cases:
        got = found(ds, statement)
        if "ORDER BY" not in statement:
            got = sorted(got)
        out[statement] = (got, expected(live))
    return out


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_a_delete_committed_during_a_build_leaves_the_reopened_index_right(moto, proxy, kind):
    column_type, index, value, cases = KINDS[kind]
    bucket = "race-" + uuid.uuid4().hex[:16]
    moto.make_bucket(bucket)
    url = f"s3://{bucket}/ds"
    creds = s3_loopback.settings(proxy.url)
    ds = _morvenic.create(url, schema={"id": "int64", "x": column_type}, creds=creds)
    if index is not None:
        ds["x"].create_index(index)
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(ROWS), "x": [value(i) for i in range(ROWS)]})
    ds.commit("rows")
    other = _morvenic.open(url, creds=creds)

    # The build's first index file waits at the proxy until the other
    # handle's delete is committed.
    proxy.add(method="PUT", path_contains="/i/", action="hold", count=1)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    failures = []

    def build():
        try:
            ds.build_indexes()
        except Exception as e:  # reported below
            failures.append(e)

    builder = threading.Thread(target=build)
    builder.start()
    assert proxy.held.wait(60), "the build wrote no index file"
    other.delete(DELETED)
    other.commit("delete")
    proxy.release.set()
    builder.join(120)
    assert not builder.is_alive()
    assert failures == []

    live = [i for i in range(ROWS) if i != DELETED]
    reopened = _morvenic.open(url, creds=creds)
    # The delete landed before the build's commit, which kept the stale
    # blocks out; the build then indexed the rows left.
    assert [v.message for v in reopened.history][-3:] == ["delete", "Build indexes", "Build indexes"]
    for statement, _ in cases:
        if "ORDER BY" in statement:
            assert "Index Scan" in str(reopened.explain_query(statement)), statement
    assert list(np.asarray(reopened["id"][:]).ravel()) == live
    for statement, (got, expected) in answers(reopened, cases, live).items():
        assert got == expected, statement
    # The blocks the delete made stale were never stored: the rows were
    # indexed again over the rows left.
    assert reopened._integrity_report() == "No integrity issues found."
    ds.refresh()
    for statement, (got, expected) in answers(ds, cases, live).items():
        assert got == expected, ("builder", statement)
