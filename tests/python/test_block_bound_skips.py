"""A WHERE of integer comparisons skips the blocks of rows whose value
bounds rule it out; the rows it selects are those of a plain scan, compared
here with numpy over the values written, for many predicates and layouts:
several datafiles, ids out of order, deleted rows, rows updated after the
bounds were computed, uncommitted rows, a narrow integer column."""

import numpy as np
import pytest

import _morvenic

ROWS = 60_000


def predicates(rng, low, high):
    """(query text, the numpy mask of the rows it selects from c and y)."""
    k = int(rng.integers(low, high))
    span = int(rng.integers(0, 300))
    values = sorted(int(v) for v in rng.integers(low, high, 4))
    return [
        (f"c = {k}", lambda c, y: c == k),
        (f"c >= {k} AND c < {k + span}", lambda c, y: (c >= k) & (c < k + span)),
        (f"c > {k}", lambda c, y: c > k),
        (f"c <= {k}", lambda c, y: c <= k),
        (f"{k} < c", lambda c, y: c > k),
        (f"c BETWEEN {k} AND {k + span}", lambda c, y: (c >= k) & (c <= k + span)),
        (f"c IN ({', '.join(map(str, values))})", lambda c, y: np.isin(c, values)),
        (f"c = {high + 5}", lambda c, y: c == high + 5),
        (f"c < {low - 5}", lambda c, y: c < low - 5),
        (f"c >= -{abs(k)} AND c < {k} AND c != {k - 1}", lambda c, y: (c >= -abs(k)) & (c < k) & (c != k - 1)),
        (f"c = {k} OR c = {k + 1}", lambda c, y: (c == k) | (c == k + 1)),
        (f"c >= {k} AND y < 0.5", lambda c, y: (c >= k) & (y < 0.5)),
    ]


def layouts():
    return ["sorted ids", "shuffled", "several datafiles", "deletes", "updates after bounds", "uncommitted rows",
            "int32 column"]


def make(layout, rng, directory):
    # Files on disk: the bounds are those of the stored datafiles.
    url = str(directory / "ds")
    dtype = "int32" if layout == "int32 column" else "int64"
    ds = _morvenic.create(url, schema={"c": dtype, "y": "float32"})
    c = np.arange(ROWS, dtype=np.int64) - 3_000
    if layout in ("shuffled", "int32 column"):
        c = rng.permutation(c)
    y = rng.random(ROWS).astype(np.float32)
    step = 7_500 if layout == "several datafiles" else ROWS
    for lo in range(0, ROWS, step):
        ds.append({"c": c[lo:lo + step].astype(dtype), "y": y[lo:lo + step]})
        ds.commit("rows")
    c, y = list(c), list(y)
    if layout == "deletes":
        for row in sorted(rng.choice(ROWS, 300, replace=False).tolist(), reverse=True):
            ds.delete(int(row))
            del c[row], y[row]
        ds.commit("deletes")
    if layout == "updates after bounds":
        # The bounds are computed by a first query, then rows change under
        # them, committed and not.
        ds.query("SELECT * WHERE c = 0")
        for i, row in enumerate(rng.choice(ROWS, 200, replace=False).tolist()):
            value = int(rng.integers(-50_000, 50_000))
            ds["c"][int(row)] = value
            c[row] = value
            if i == 100:
                ds.commit("updates")
    if layout == "uncommitted rows":
        ds.query("SELECT * WHERE c = 0")
        extra = rng.integers(-10_000, 30_000, 500)
        ds.append({"c": extra.astype(dtype), "y": np.zeros(500, dtype=np.float32)})
        c += extra.tolist()
        y += [0.0] * 500
    return ds, np.array(c, dtype=np.int64), np.array(y, dtype=np.float32)


@pytest.mark.parametrize("layout", layouts())
def test_skipped_blocks_never_change_the_rows(layout, tmp_path):
    rng = np.random.default_rng(layouts().index(layout))
    ds, c, y = make(layout, rng, tmp_path)
    for _ in range(3):
        for text, mask in predicates(rng, int(c.min()), int(c.max())):
            want = np.flatnonzero(mask(c, y))
            result = ds.query(f"SELECT * WHERE {text}")
            got = np.asarray(result["c"][0:len(result)]).reshape(-1)
            assert got.tolist() == c[want].tolist(), text
