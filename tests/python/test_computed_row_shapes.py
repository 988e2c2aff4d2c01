"""A computed column declares the row shape its rows have, and a range read
of it gives the rows a read of each row gives, compared with numpy."""
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

ROWS = 300


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(7)
    iv = rng.integers(-20, 21, size=(ROWS, 8)).astype(np.int32)
    w = (rng.integers(-16, 17, size=(ROWS, 8)) / 4).astype(np.float32)
    m = (rng.integers(-16, 17, size=(ROWS, 3, 4)) / 4).astype(np.float32)
    url = f"mem://computed-row-shapes-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": np.int64, "iv": mt.Array("int32", shape=[8]),
                                       "w": mt.Array("float32", shape=[8]), "m": mt.Array("float32", shape=[3, 4])})
    half = ROWS // 2
    # Two commits, so that a range read spans more than one stored piece.
    for part in (slice(0, half), slice(half, ROWS)):
        ds.append({"id": np.arange(ROWS)[part], "iv": iv[part], "w": w[part], "m": m[part]})
        ds.commit("rows")
    return url, iv, w, m


def cosine(a, b):
    a, b = a.astype(np.float64), b.astype(np.float64)
    return a @ b / (np.linalg.norm(a) * np.linalg.norm(b))


# (expression, numpy's rows from iv, w and m, declared row shape, within float32
# rounding). Each row of these is one value although the first argument's
# rows are not.
CASES = [
    ("DOT(ARRAY[1.0, -0.5], iv[4:9:2])", lambda iv, w, m: iv[:, 4] * 1.0 - 0.5 * iv[:, 6], [], False),
    ("DOT(ARRAY[0.0, -0.5], 0 * iv[4:9:2])", lambda iv, w, m: np.zeros(len(iv)), [], False),
    # A matrix row times a vector: one value per row of the matrix.
    ("DOT(m, ARRAY[1.0, 0.0, 0.0, 2.0])", lambda iv, w, m: m[:, :, 0].astype(np.float64) + 2 * m[:, :, 3], [3], False),
    ("w[7:10] - 7", lambda iv, w, m: w[:, 7].astype(np.float64) - 7, [], False),
    ("w[2:3] * 2.5", lambda iv, w, m: w[:, 2].astype(np.float64) * 2.5, [], False),
    ("w[2:4] * 2", lambda iv, w, m: w[:, 2:4].astype(np.float64) * 2, [2], False),
    ("L2_NORM(w)", lambda iv, w, m: np.linalg.norm(w, axis=1), [], True),
    ("SUM(iv)", lambda iv, w, m: iv.sum(axis=1, dtype=np.int32), [], False),
    ("AMAX(w)", lambda iv, w, m: w.max(axis=1), [], False),
    ("COSINE_SIMILARITY(w, ARRAY[1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0])",
     lambda iv, w, m: np.array([0.0 if not (r[0] or r[1]) or not r.any() else cosine(r, np.eye(8)[0] + np.eye(8)[1])
                             for r in w]), [], True),
]


@pytest.mark.parametrize("where", ["", " WHERE id % 7 = 3"], ids=["all rows", "filtered"])
@pytest.mark.parametrize("expression, model, row_shape, near", CASES, ids=[c[0] for c in CASES])
def test_range_reads_of_computed_columns_give_rows_of_the_declared_shape(table, where, expression, model, row_shape,
                                                                          near):
    url, iv, w, m = table
    query = f'SELECT id, {expression} AS x FROM "{url}"{where}'
    ids = np.arange(ROWS) if not where else np.arange(3, ROWS, 7)
    want = np.asarray(model(iv[ids], w[ids], m[ids]))
    # The first read of a fresh result is the range read.
    view = _morvenic.sqx.query(query)
    ranged = np.asarray(view["x"][0:len(view)])
    assert list(getattr(view.schema.columns[-1].dtype, "shape", [])) == row_shape
    assert ranged.shape == (len(ids), *row_shape)
    assert ranged.shape == want.shape
    if near:
        np.testing.assert_allclose(ranged, want, rtol=1e-5, atol=1e-6)
    else:
        np.testing.assert_array_equal(ranged, want)
    rows = [np.asarray(view["x"][i]) for i in range(len(view))]
    assert all(r.shape == tuple(row_shape) for r in rows)
