"""The answers the index tests compare the datasets with, computed here from
the values written, and the queries that ask a dataset for its own: BM25
with numpy, the rows each predicate of a literal selects by exact
comparison, and the columns pairs of datasets (one with an index, one
without) are written to."""
import math
import os
import re

import numpy as np

import _morvenic

INTEGER_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOAT_DTYPES = ["float16", "float32", "float64"]


def bm25(documents, query, allowed=None, average=None):
    """BM25 of every document (0 where no query token occurs), in float32 in
    the order of operations the index uses: idf over the documents allowed
    (all by default) against N of all, a token repeated in the query counted
    once, token scores added in ascending token order."""
    f32 = np.float32
    words = [d.split() for d in documents]
    lengths = np.array([len(w) for w in words], dtype=np.float32)
    if average is None:
        average = f32(lengths.sum(dtype=np.float64) / len(words))
    allowed = np.ones(len(words), dtype=bool) if allowed is None else allowed
    total = np.zeros(len(words), dtype=np.float32)
    for token in sorted(set(query.split())):
        tf = np.array([w.count(token) for w in words], dtype=np.float32)
        n = int(((tf > 0) & allowed).sum())
        idf = f32(np.log(f32((f32(len(words) - n) + f32(0.5)) / (f32(n) + f32(0.5)) + f32(1))))
        assert idf > 0, "the queries are chosen so that no idf needs the negative-idf rule"
        denominator = ((lengths / f32(average)) * f32(0.75) + f32(0.25)) * f32(1.5) + tf
        scores = ((f32(2.5) * tf) / denominator) * idf
        total = (total + np.where(tf > 0, scores, f32(0))).astype(np.float32)
    return total


def written_values(dtype, n, seed):
    """Small values with many duplicates, and at fixed rows the type's
    extremes, zero and (for floats) NaN, the infinities and values that no
    short decimal names exactly."""
    rng = np.random.default_rng(seed)
    if dtype in INTEGER_DTYPES:
        info = np.iinfo(dtype)
        special = [info.min, info.max, 0, 1, 2, 3, info.max - 1, info.min + 1]
        if info.min < 0:
            special += [-1, -2, -3]
        values = [int(v) for v in rng.integers(max(info.min, -20), min(info.max, 20) + 1, n)]
    else:
        info = np.finfo(dtype)
        special = [math.nan, math.inf, -math.inf, -0.0, 0.0, 0.5, -1.5, 2.0, 3.0, float(info.max), -float(info.max),
                   float(info.tiny), 0.1, 0.3, 1e-8]
        values = (np.round(rng.normal(0, 8, n) * 4) / 4).tolist()
    for j, row in enumerate(rng.integers(0, n, n // 5)):
        values[row] = special[j % len(special)]
    return np.array(values, dtype=dtype)


def literals(dtype):
    """Literals as the query text spells them."""
    if dtype in INTEGER_DTYPES:
        info = np.iinfo(dtype)
        # The grammar takes integers of int64's range only.
        edges = [str(min(v, 2**63 - 1)) for v in (info.max, info.min, info.max + 1, info.min - 1) if v >= -2**63]
        return ["0", "2", "-1", "2.5", "-2.5", "2.9", "3.0"] + edges + ["1e30", "-1e30"]
    info = np.finfo(dtype)
    return ["0", "2.5", "-1.5", "0.1", "0.3", "1e-8", repr(float(info.max)), "65505", "16777217", "1e300", "-1e300"]


def exact(text):
    """A literal's exact value: an int, or the double the text names."""
    return float(text) if re.search(r"[.e]", text) else int(text)


OPS = {"=": lambda v, a: v == a, "<": lambda v, a: v < a, "<=": lambda v, a: v <= a, ">": lambda v, a: v > a,
       ">=": lambda v, a: v >= a}


def predicates(dtype):
    """(where, test of one written value) pairs. The values are Python ints
    or floats, so every comparison with a literal is exact."""
    lits = literals(dtype)
    out = [(f"x {op} {a}", (lambda f, a: lambda v: f(v, exact(a)))(f, a)) for a in lits for op, f in OPS.items()]
    for a, b in [(lits[0], lits[1]), (lits[2], lits[3]), (lits[8], lits[7]), (lits[-1], lits[-2]),
                 (lits[3], lits[4])]:
        out.append((f"x BETWEEN {a} AND {b}", (lambda a, b: lambda v: exact(a) <= v <= exact(b))(a, b)))
    for listed in [lits[:4], lits[5:9]]:
        out.append((f"x IN ({', '.join(listed)})",
                    (lambda listed: lambda v: any(v == exact(a) for a in listed))(listed)))
    # NaN differs from every number: the scan's own rule, with or without
    # an index (the comparison is not answered from it).
    out.append((f"x != {lits[1]}", lambda v: not v == exact(lits[1])))
    # An indexed predicate with one on another column.
    out.append((f"x >= {lits[1]} AND id < 1500", None))
    out.append((f"x < {lits[2]} OR id < 40", None))
    out.append((f"(x BETWEEN {lits[0]} AND {lits[1]}) AND id % 3 = 1", None))
    return out


def combined(where, v, row):
    """The test of the predicates that also read the id."""
    lits_part = where.split(" ")
    if " AND id < 1500" in where:
        return OPS[">="](v, exact(lits_part[2])) and row < 1500
    if " OR id < 40" in where:
        return OPS["<"](v, exact(lits_part[2])) or row < 40
    low, high = exact(lits_part[2]), exact(lits_part[4].rstrip(")"))
    return low <= v <= high and row % 3 == 1


def found_ids(ds, where):
    try:
        result = ds.query(f"SELECT id WHERE {where}")
    except RuntimeError as e:
        return str(e)
    n = len(result)
    return sorted(int(v) for v in np.asarray(result["id"][0:n]).ravel()) if n else []


def make_pair(root, dtype):
    out = {}
    for name in ("plain", "indexed"):
        ds = _morvenic.create(os.path.join(root, name), schema={"id": np.int64, "x": dtype})
        if name == "indexed":
            ds["x"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Off
        out[name] = ds
    return out


def bm25_results(ds, query):
    result = ds.query(f"SELECT id, BM25_SIMILARITY(t, '{query}') AS s "
                      f"ORDER BY BM25_SIMILARITY(t, '{query}') DESC LIMIT 10")
    return [int(i) for i in result["id"][0:len(result)]], [float(s) for s in result["s"][0:len(result)]]
