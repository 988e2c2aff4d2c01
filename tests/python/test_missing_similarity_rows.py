"""Similarities, distances and norms of rows of nullable array columns: a
row missing on either side gives a missing value, which reads as None, is
selected by no test (NOT of one included) and orders after every value in
both directions, while the other rows keep their values. Each value is
compared with numpy over the rows written."""

import uuid

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types

ROWS = 18
QUERY = np.array([1.0, -2.0, 3.0, 0.5], np.float32)
QUERY_BYTES = np.array([1, 6, 255, 16], np.uint8)
QUERY_MATRIX = np.array([[1.0, 0.0, 2.0, -1.0], [0.0, 1.0, 1.0, 1.0]], np.float32)


def literal(values):
    values = np.asarray(values)
    if values.ndim == 1:
        return "ARRAY[" + ", ".join(repr(float(x)) if values.dtype.kind == "f" else str(int(x))
                                    for x in values) + "]"
    return "ARRAY[" + ", ".join(literal(row) for row in values) + "]"


class Rows:
    """The rows written: nullable vectors, bytes and matrices, about a third
    of each column missing, missing rows at both ends of the table."""

    def __init__(self, seed):
        rng = np.random.default_rng(seed)

        def nullable(make):
            rows = [make() for _ in range(ROWS)]
            for r in rng.choice(ROWS, size=ROWS // 3, replace=False):
                rows[int(r)] = None
            return rows
        self.nv = nullable(lambda: rng.integers(-4, 5, size=4).astype(np.float32))
        self.nw = nullable(lambda: rng.integers(-4, 5, size=4).astype(np.float32))
        self.nb = nullable(lambda: rng.integers(0, 256, size=4).astype(np.uint8))
        self.nm = nullable(lambda: rng.integers(-3, 4, size=(2, 4)).astype(np.float32))
        self.nv[0] = None
        self.nm[-1] = None

    def write(self):
        url = f"mem://missing-similarity-{uuid.uuid4().hex}"
        ds = _morvenic.create(url, schema={
            "id": np.int64, "nv": mt.Nullable(mt.Array("float32", shape=[4])),
            "nw": mt.Nullable(mt.Array("float32", shape=[4])), "nb": mt.Nullable(mt.Array("uint8", shape=[4])),
            "nm": mt.Nullable(mt.Array("float32", shape=[2, 4]))})
        half = ROWS // 2
        for part in (slice(0, half), slice(half, ROWS)):
            ds.append({"id": np.arange(ROWS, dtype=np.int64)[part], "nv": self.nv[part], "nw": self.nw[part],
                       "nb": self.nb[part], "nm": self.nm[part]})
            ds.commit("rows")
        return url


def cosine(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    norms = np.linalg.norm(a) * np.linalg.norm(b)
    return 0.0 if norms == 0 else float(a @ b / norms)


def hamming(a, b):
    return int(np.unpackbits(np.bitwise_xor(np.asarray(a, np.uint8), np.asarray(b, np.uint8))).sum())


def maxsim(document, query):
    def unit(rows):
        rows = np.asarray(rows, np.float64)
        norms = np.linalg.norm(rows, axis=1, keepdims=True)
        return np.divide(rows, norms, out=np.zeros(rows.shape), where=norms != 0)
    return float(np.maximum((unit(query) @ unit(document).T).max(axis=1), 0).sum())


def either_missing(f):
    return lambda a, b: None if a is None or b is None else f(a, b)


# (expression, reference over the written rows)
FUNCTIONS = [
    (f"DOT(nv, {literal(QUERY)})", lambda t: [either_missing(lambda a, b: float(np.dot(a, b)))(a, QUERY)
                                              for a in t.nv]),
    ("DOT(nv, nw)", lambda t: [either_missing(lambda a, b: float(np.dot(a, b)))(a, b) for a, b in zip(t.nv, t.nw)]),
    (f"COSINE_SIMILARITY(nv, {literal(QUERY)})", lambda t: [either_missing(cosine)(a, QUERY) for a in t.nv]),
    ("COSINE_SIMILARITY(nw, nv)", lambda t: [either_missing(cosine)(b, a) for a, b in zip(t.nv, t.nw)]),
    (f"HAMMING_DISTANCE(nb, {literal(QUERY_BYTES)})", lambda t: [either_missing(hamming)(a, QUERY_BYTES)
                                                                 for a in t.nb]),
    (f"MAXSIM(nm, {literal(QUERY_MATRIX)})", lambda t: [either_missing(maxsim)(m, QUERY_MATRIX) for m in t.nm]),
    # The norms of a missing row are missing too, not those of an empty row.
    ("L2_NORM(nv)", lambda t: [None if a is None else float(np.linalg.norm(a)) for a in t.nv]),
    ("L1_NORM(nw)", lambda t: [None if a is None else float(np.abs(a).sum()) for a in t.nw]),
    ("LINF_NORM(nm)", lambda t: [None if a is None else float(np.abs(a).max()) for a in t.nm]),
    ("L2_NORM(nv - nw)", lambda t: [either_missing(lambda a, b: float(np.linalg.norm(a - b)))(a, b)
                                    for a, b in zip(t.nv, t.nw)]),
]


def number(x):
    """A read value as a float, None for a missing one; a one-element row (a
    distance row) as its element."""
    if x is None:
        return None
    values = np.asarray(x).reshape(-1)
    assert values.size == 1, x
    return float(values[0])


def ids_of(view):
    column = view["id"]
    return [int(column[i]) for i in range(len(view))]


def close(a, b):
    return abs(a - b) <= 1e-4 * max(1.0, abs(b))


@pytest.fixture(scope="module")
def table():
    rows = Rows(11)
    return rows, rows.write()


@pytest.mark.parametrize("expression,reference", FUNCTIONS, ids=[e.split("(")[0] + str(i)
                                                                  for i, (e, _) in enumerate(FUNCTIONS)])
def test_missing_rows_give_missing_values(table, expression, reference):
    rows, url = table
    expected = reference(rows)
    assert any(v is None for v in expected) and any(v is not None for v in expected)

    def run(text):
        return _morvenic.sqx.query(text.replace("{T}", f'"{url}"'))

    view = run(f"SELECT id, {expression} AS x FROM {{T}}")
    assert ids_of(view) == list(range(ROWS))
    got = [number(view["x"][i]) for i in range(len(view))]
    for r, (g, e) in enumerate(zip(got, expected)):
        assert (g is None) == (e is None) and (e is None or close(g, e)), (expression, r, g, e)

    # A threshold between two present values: the test holds for the rows
    # above it, NOT of it for those at or below it, and neither for a missing
    # row.
    present = sorted({e for e in expected if e is not None})
    cut = (present[len(present) // 2 - 1] + present[len(present) // 2]) / 2 if len(present) > 1 else present[0]
    above = [r for r, e in enumerate(expected) if e is not None and e > cut]
    not_above = [r for r, e in enumerate(expected) if e is not None and e <= cut]
    assert ids_of(run(f"SELECT id FROM {{T}} WHERE {expression} > {cut!r}")) == above
    assert ids_of(run(f"SELECT id FROM {{T}} WHERE NOT ({expression} > {cut!r})")) == not_above
    assert ids_of(run(f"SELECT id FROM {{T}} WHERE {expression} IS NULL")) == \
        [r for r, e in enumerate(expected) if e is None]

    missing = [r for r, e in enumerate(expected) if e is None]
    for direction in ("", " DESC"):
        descending = direction == " DESC"
        ordered_values = sorted((e for e in expected if e is not None), reverse=descending)
        for limit in (None, 3, ROWS - 2):
            tail = "" if limit is None else f" LIMIT {limit}"
            query = f"SELECT id FROM {{T}} ORDER BY {expression}{direction}{tail}"
            ids = ids_of(run(query))
            want = len(ordered_values) + len(missing)
            assert len(ids) == (want if limit is None else min(limit, want)), query
            values = [expected[r] for r in ids]
            shown = [v for v in values if v is not None]
            # Present values first, in order; the missing rows after them,
            # in row order ascending and reverse row order descending.
            assert values[:len(shown)] == shown, query
            assert all(close(a, b) for a, b in zip(shown, ordered_values)), query
            missing_shown = ids[len(shown):]
            assert missing_shown == (missing[::-1] if descending else missing)[:len(missing_shown)], query
