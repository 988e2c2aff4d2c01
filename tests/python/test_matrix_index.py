"""ORDER BY MAXSIM over a column of token-vector matrices with its
embedding-matrix index, against MAXSIM computed here with numpy over the rows
written."""
import numpy as np
import pytest

import _morvenic

DIM = 8


def maxsim(row, query):
    """Per query token the best cosine with any row token, never below 0,
    summed."""
    def unit(m):
        norms = np.linalg.norm(m, axis=1, keepdims=True)
        return np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)
    return float(np.maximum(unit(query) @ unit(row).T, 0).max(axis=1).sum())


def literal(matrix):
    return "ARRAY[" + ", ".join("ARRAY[" + ", ".join(repr(float(v)) for v in r) + "]" for r in matrix) + "]"


@pytest.fixture
def indexed(tmp_path):
    rng = np.random.default_rng(3)
    rows = [rng.standard_normal((2 * int(rng.integers(1, 21)), DIM)).astype(np.float32) for _ in range(80)]
    ds = _morvenic.create(str(tmp_path / "m"), schema={"id": np.int64, "m": list[list[np.float32]]})
    ds["m"].create_index("pooled_quantized")
    ds.append({"id": np.arange(len(rows)), "m": rows})
    ds.commit("rows")
    return ds, rows, str(tmp_path / "m")


@pytest.mark.parametrize("direction", ["DESC", "ASC"])
def test_order_by_maxsim_gives_the_exact_best_rows(indexed, direction):
    ds, rows, _ = indexed
    query = np.random.default_rng(9).standard_normal((3, DIM)).astype(np.float32)
    result = ds.query(f"SELECT id ORDER BY MAXSIM(m, {literal(query)}) {direction} LIMIT 5")
    scores = np.array([maxsim(r, query) for r in rows])
    order = np.argsort(-scores if direction == "DESC" else scores, kind="stable")[:5]
    assert list(result["id"][0:len(result)]) == list(order)


def test_the_index_answers_after_a_reopen(indexed):
    _, rows, path = indexed
    ds = _morvenic.open_read_only(path)
    query = rows[17][:4]
    result = ds.query(f"SELECT id ORDER BY MAXSIM(m, {literal(query)}) DESC LIMIT 3")
    scores = np.array([maxsim(r, query) for r in rows])
    assert list(result["id"][0:len(result)]) == list(np.argsort(-scores, kind="stable")[:3])
    assert result["id"][0] == 17
