"""The exact top k by L2_NORM(v - ARRAY[...]) and COSINE_SIMILARITY over
float32 vectors, against a numpy brute force over the values written.

The vectors hold small integers, so every sum is exact in float32 and numpy's
float32 scores are the query's bit for bit, whatever order the additions run
in: rows that tie (copies, and copies scaled by a power of two for the
cosine) must come in the query's tie order, and a LIMIT above the row count
gives every row. The rows lie in several stored pieces of sizes that are no
multiple of eight, and a dimension of 128 and one of 12 take the two ways the
scores are computed."""
import uuid

import numpy as np
import pytest

import _morvenic


def literal(values):
    return "ARRAY[" + ", ".join(repr(float(v)) for v in values) + "]"


def make(tmp_path, rows, dim, seed):
    rng = np.random.default_rng(seed)
    v = rng.integers(-3, 4, (rows, dim)).astype(np.float32)
    if rows > 40:
        v[17] = v[3]              # equal scores in every order
        v[30] = v[3]
        v[25] = 2 * v[11]         # the same cosine, another distance
        v[38] = 0                 # cosine 0
    path = str(tmp_path / f"v_{uuid.uuid4().hex[:8]}")
    ds = _morvenic.create(path, schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[dim])})
    for start in range(0, rows, 251):
        ds.append({"id": np.arange(start, min(rows, start + 251), dtype=np.int64), "v": v[start:start + 251]})
    ds.commit("vectors")
    q = rng.integers(-3, 4, dim).astype(np.float32)
    return _morvenic.open(path), v, q


def l2_reference(v, q, limit):
    # Integer squares: exact, then the float32 root the query takes.
    scores = np.sqrt(((v - q) ** 2).sum(axis=1, dtype=np.float32))
    return np.argsort(scores, kind="stable")[:limit]


def cosine_reference(v, q, limit):
    dots = (v * q).sum(axis=1, dtype=np.float32)
    norms = np.sqrt((v * v).sum(axis=1, dtype=np.float32)) * np.sqrt((q * q).sum(dtype=np.float32))
    with np.errstate(invalid="ignore", divide="ignore"):
        scores = np.where(norms == 0, np.float32(0), dots / norms).astype(np.float32)
    # Larger first; ties by descending row, as descending orders give them.
    positions = np.arange(len(v))
    return np.lexsort((-positions, -scores))[:limit]


@pytest.mark.parametrize("dim", [128, 12])
@pytest.mark.parametrize("rows,limit", [(1003, 10), (1003, 1), (1003, 2000), (5, 10)])
def test_exact_top_k_is_the_brute_force_top_k(tmp_path, dim, rows, limit):
    ds, v, q = make(tmp_path, rows, dim, seed=rows + dim)
    a = literal(q)
    for order, reference in ((f"L2_NORM(v - {a})", l2_reference),
                             (f"COSINE_SIMILARITY(v, {a}) DESC", cosine_reference)):
        result = ds.query(f"SELECT id ORDER BY {order} LIMIT {limit}")
        got = np.asarray(result["id"][0:len(result)], dtype=np.int64).ravel()
        expected = reference(v, q, limit)
        assert len(got) == min(limit, rows)
        np.testing.assert_array_equal(got, expected, err_msg=order[:12])
