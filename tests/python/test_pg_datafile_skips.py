"""Integer comparisons pushed to a PostgreSQL-dialect scan skip the datafiles
whose stored minimum and maximum rule every row out. The rows a query
returns are those a plain Python model of the values written keeps, over
many commits (one datafile each), NULLs, negative numbers, the ends of the
64-bit range and the bounds of every datafile; and still so once rows are
rewritten or appended without a commit, when the records no longer vouch
for every value."""
import numpy as np
import pytest

import _morvenic

INT64_MIN = -2**63
INT64_MAX = 2**63 - 1


def batches():
    """Per commit, (v, nv, w) lists: v int64 without NULLs, nv a nullable
    int64, w int32. Each commit's values lie in a range of their own, so
    that most comparisons rule most datafiles out."""
    rng = np.random.default_rng(54)
    out = []
    for k in range(24):
        n = int(rng.integers(1, 3000))
        low = (k - 12) * 1_000_000
        v = [int(x) for x in rng.integers(low, low + 999_999, n)]
        nv = [None if rng.integers(0, 5) == 0 else int(x) for x in rng.integers(-low - 500, -low + 500, n)]
        w = [int(x) for x in rng.integers(k * 100, k * 100 + 50, n)]
        out.append((v, nv, w))
    # The ends of the range, a datafile of NULLs only and one row alone.
    out.append(([INT64_MIN, INT64_MIN + 1, -1, 0], [None, None, None, None], [0, 1, 2, 3]))
    out.append(([INT64_MAX, INT64_MAX - 1, 2**53 + 1, 2**62], [INT64_MAX, INT64_MIN, 2**53 + 1, None],
                [-2**31, 2**31 - 1, 7, 7]))
    out.append(([5], [5], [5]))
    return out


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    location = str(tmp_path_factory.mktemp("skips") / "ds")
    ds = _morvenic.create(location, schema={"id": "int64", "v": "int64", "nv": _morvenic.types.Nullable("int64"),
                                            "w": "int32"})
    rows = []
    for v, nv, w in batches():
        first = len(rows)
        ds.append({"id": np.arange(first, first + len(v), dtype=np.int64), "v": np.array(v, dtype=np.int64),
                   "nv": nv, "w": np.array(w, dtype=np.int32)})
        ds.commit("batch")
        rows.extend({"id": first + i, "v": v[i], "nv": nv[i], "w": w[i]} for i in range(len(v)))
    return location, rows


def predicates(rows):
    """(SQL, Python test) pairs: every comparison at the bounds of several
    datafiles, one below and one above them, and at the ends of the range."""
    ops = {"=": lambda a, b: a == b, "<": lambda a, b: a < b, "<=": lambda a, b: a <= b,
           ">": lambda a, b: a > b, ">=": lambda a, b: a >= b}
    values = sorted({r["v"] for r in rows})
    constants = {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1, 0, -1, 5, 2**53, 2**53 + 1, 2**53 + 2,
                 values[1], values[len(values) // 2], values[-3], -12_000_000, -11_000_001, 11_999_999}
    nv_constants = {INT64_MIN, INT64_MAX, 0, 5, 500, -499, 11_999_500, 2**53 + 1, 2**53}
    out = []
    for op, test in ops.items():
        for c in sorted(constants):
            out.append((f"v {op} {c}", lambda r, t=test, c=c: t(r["v"], c)))
            out.append((f"v {op} ({c})::BIGINT", lambda r, t=test, c=c: t(r["v"], c)))
        for c in sorted(nv_constants):
            out.append((f"nv {op} {c}", lambda r, t=test, c=c: r["nv"] is not None and t(r["nv"], c)))
        for c in (-2**31, 0, 700, 2349, 2350, 2**31 - 1):
            out.append((f"w {op} {c}", lambda r, t=test, c=c: t(r["w"], c)))
    for a, b in ((-3_000_000, -1_500_000), (0, 5), (values[10], values[10]), (INT64_MIN, INT64_MIN + 1),
                 (INT64_MAX - 1, INT64_MAX), (7, 3)):
        out.append((f"v BETWEEN {a} AND {b}", lambda r, a=a, b=b: a <= r["v"] <= b))
    out.append(("v > -5000000 AND nv < 3000000", lambda r: r["v"] > -5_000_000 and r["nv"] is not None
                and r["nv"] < 3_000_000))
    out.append(("v >= 0 AND w < 1500", lambda r: r["v"] >= 0 and r["w"] < 1500))
    out.append(("nv IS NULL AND v < 0", lambda r: r["nv"] is None and r["v"] < 0))
    out.append(("v = 5 OR nv = 5", lambda r: r["v"] == 5 or r["nv"] == 5))
    return out


def ids_of(ds, where):
    result = ds.query(f"SELECT id FROM morvenic WHERE {where} ORDER BY id", dialect="postgres")
    return [int(x) for x in np.asarray(result["id"][0:len(result)]).reshape(len(result))]


def check_all(ds, rows):
    failures = []
    for sql, test in predicates(rows):
        expected = [r["id"] for r in rows if test(r)]
        got = ids_of(ds, sql)
        if got != expected:
            failures.append(f"{sql}: {len(got)} rows, the model keeps {len(expected)}")
    assert not failures, "\n".join(failures)


def test_pushed_integer_comparisons_keep_the_rows_the_model_keeps(stored):
    location, rows = stored
    check_all(_morvenic.open(location), rows)


def test_rewritten_and_uncommitted_rows_are_still_found(stored, tmp_path):
    location, rows = stored
    rows = [dict(r) for r in rows]
    ds = _morvenic.open(location)
    # Rewritten values outside their datafile's stored bounds.
    for position, v, nv in ((3, INT64_MAX, INT64_MIN), (len(rows) - 2, -7_777_777, None), (100, 5, 5)):
        ds[position]["v"] = v
        ds[position]["nv"] = nv
        rows[position]["v"] = v
        rows[position]["nv"] = nv
    ds.commit("rewrites")
    check_all(ds, rows)
    # Rows appended and not committed.
    first = len(rows)
    ds.append({"id": np.array([first, first + 1], dtype=np.int64), "v": np.array([5, INT64_MIN], dtype=np.int64),
               "nv": [None, 2**53 + 1], "w": np.array([5, 2350], dtype=np.int32)})
    rows.append({"id": first, "v": 5, "nv": None, "w": 5})
    rows.append({"id": first + 1, "v": INT64_MIN, "nv": 2**53 + 1, "w": 2350})
    check_all(ds, rows)
