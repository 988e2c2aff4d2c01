"""The exact top k by COSINE_SIMILARITY over float32 vectors of any length,
against numpy scores computed in the query's own order of additions.

The vectors hold random floats, so scores round: the reference adds each
row's squares one term after another and its products with the query in
the lane order of the vector kernels (four lanes over the blocks of four,
reduced ((l0 + l1) + l2) + l3, then the tail one by one), and so gives the
query's scores bit for bit. Rows include zero vectors (cosine 0), NaN and
infinite components, exact copies (ties, which descending orders give by
descending row) and, in one case, a query of zeros, under which every row
ties. The rows lie in stored pieces of 251 rows, so that row counts around
eight, sixteen and a piece cross the ways the scores are computed."""
import uuid

import numpy as np
import pytest

import _morvenic


def literal(values):
    return "ARRAY[" + ", ".join(repr(float(v)) for v in values) + "]"


def vector_end(n):
    # The part of a row the four lanes cover, by the kernels' rule.
    if n % 4 == 0:
        return n
    if n > 16:
        return n & ~15
    if n > 4:
        return n & ~3
    return 0


def sequential(terms):
    """Each row's terms added one after another in float32."""
    if terms.shape[1] == 0:
        return np.zeros(terms.shape[0], np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        return np.add.accumulate(terms, axis=1, dtype=np.float32)[:, -1]


def inner_products(v, q):
    with np.errstate(invalid="ignore"):
        products = (v * q).astype(np.float32)
    end = vector_end(v.shape[1])
    total = np.zeros(len(v), np.float32)
    if end:
        blocks = products[:, :end].reshape(len(v), end // 4, 4)
        lanes = np.add.accumulate(blocks, axis=1, dtype=np.float32)[:, -1, :]
        total = ((lanes[:, 0] + lanes[:, 1]) + lanes[:, 2]) + lanes[:, 3]
    if end < v.shape[1]:
        total = (total + sequential(products[:, end:])).astype(np.float32)
    return total


def cosine_scores(v, q):
    dots = inner_products(v, q)
    q_norm = np.sqrt(sequential((q * q)[None, :])[0])
    with np.errstate(invalid="ignore", over="ignore"):
        squares = sequential(v * v)
        norms = (np.sqrt(squares) * q_norm).astype(np.float32)
        scores = np.where(norms == 0, np.float32(0), dots / norms).astype(np.float32)
    return scores


def descending_order(scores):
    # Larger first, ties by descending row, NaN after every number (also by
    # descending row).
    positions = np.arange(len(scores))
    nan = np.isnan(scores)
    return np.lexsort((-positions, -np.where(nan, 0, scores), nan))


def ascending_order(scores):
    return np.argsort(scores, kind="stable")


def make(tmp_path, rows, dim, seed, special):
    rng = np.random.default_rng(seed)
    v = rng.standard_normal((rows, dim)).astype(np.float32)
    if special and rows > 12:
        v[3] = 0                  # a zero norm: cosine 0
        v[5] = v[9]               # ties
        v[11] = v[9]
        v[7, dim // 2] = np.nan   # a NaN score
        v[12, 0] = np.inf         # an infinite norm
    path = str(tmp_path / f"v_{uuid.uuid4().hex[:8]}")
    ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[dim])})
    for start in range(0, rows, 251):
        ds.append({"id": np.arange(start, min(rows, start + 251), dtype=np.int64), "v": v[start:start + 251]})
    ds.commit("vectors")
    return _morvenic.open(path), v, rng.standard_normal(dim).astype(np.float32)


def ids(result):
    return np.asarray(result["id"][0:len(result)], dtype=np.int64).ravel()


DIMS = [1, 3, 4, 6, 12, 17, 20, 127, 128, 130]
ROWS = [7, 8, 9, 16, 17, 23, 251, 252, 600]


@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("rows", ROWS)
def test_descending_cosine_top_k_is_the_reference_order(tmp_path, dim, rows):
    ds, v, q = make(tmp_path, rows, dim, seed=rows * 131 + dim, special=True)
    scores = cosine_scores(v, q)
    order = descending_order(scores)
    for limit in (1, 10, rows + 5):
        got = ids(ds.query(f"SELECT id ORDER BY COSINE_SIMILARITY(v, {literal(q)}) DESC LIMIT {limit}"))
        np.testing.assert_array_equal(got, order[:limit], err_msg=f"limit {limit}")
    # The scores the query gives for its rows are the reference's.
    result = ds.query(f"SELECT id, COSINE_SIMILARITY(v, {literal(q)}) AS s "
                      f"ORDER BY COSINE_SIMILARITY(v, {literal(q)}) DESC LIMIT 10")
    got_scores = np.asarray(result["s"][0:len(result)], dtype=np.float32).ravel()
    np.testing.assert_array_equal(got_scores, scores[order[:10]])


@pytest.mark.parametrize("dim", [3, 12, 128, 130])
@pytest.mark.parametrize("rows", [9, 17, 600])
def test_ascending_cosine_top_k_is_the_reference_order(tmp_path, dim, rows):
    ds, v, q = make(tmp_path, rows, dim, seed=rows * 7 + dim, special=False)
    v_order = ascending_order(cosine_scores(v, q))
    for limit in (1, 10, rows + 5):
        got = ids(ds.query(f"SELECT id ORDER BY COSINE_SIMILARITY(v, {literal(q)}) LIMIT {limit}"))
        np.testing.assert_array_equal(got, v_order[:limit], err_msg=f"limit {limit}")


@pytest.mark.parametrize("dim", [12, 128, 130])
def test_a_query_of_zeros_ties_every_number_row(tmp_path, dim):
    ds, v, _ = make(tmp_path, 600, dim, seed=dim, special=True)
    q = np.zeros(dim, np.float32)
    scores = cosine_scores(v, q)
    # Every row scores 0 but those with a NaN or an infinite component.
    assert np.flatnonzero(np.isnan(scores)).tolist() == [7, 12] and np.all(scores[~np.isnan(scores)] == 0)
    for limit in (10, 605):
        got = ids(ds.query(f"SELECT id ORDER BY COSINE_SIMILARITY(v, {literal(q)}) DESC LIMIT {limit}"))
        np.testing.assert_array_equal(got, descending_order(scores)[:limit])


def test_missing_rows_come_after_every_score(tmp_path):
    rng = np.random.default_rng(5)
    dim, rows = 128, 300
    v = rng.standard_normal((rows, dim)).astype(np.float32)
    missing = set(int(r) for r in rng.choice(rows, size=40, replace=False))
    path = str(tmp_path / "nullable")
    ds = _morvenic.create(path, schema={"id": "int64",
                                        "v": _morvenic.types.Nullable(_morvenic.types.Array("float32", shape=[dim]))})
    column = [None if r in missing else v[r] for r in range(rows)]
    for start in range(0, rows, 97):
        ds.append({"id": np.arange(start, min(rows, start + 97), dtype=np.int64), "v": column[start:start + 97]})
    ds.commit("vectors")
    q = rng.standard_normal(dim).astype(np.float32)
    present = np.array([r for r in range(rows) if r not in missing])
    order = present[descending_order(cosine_scores(v[present], q))]
    got = ids(_morvenic.open(path).query(f"SELECT id ORDER BY COSINE_SIMILARITY(v, {literal(q)}) DESC LIMIT {rows}"))
    np.testing.assert_array_equal(got[:len(present)], order)
    assert set(got[len(present):].tolist()) == missing
