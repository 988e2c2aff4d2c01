"""PostgreSQL-dialect filters and GROUP BY over integer columns whose stored
statistics the scan hands the engine, and over float columns with NaN, each
compared with numpy over the values written: with rows deleted at block
(2048 rows) and window (32768 rows) borders, the extremes at those borders,
and after the values change (updated rows, committed or not, and
uncommitted rows) so that stale bounds would give wrong answers."""
import numpy as np
import pytest

import _morvenic

ROWS = 40_000
DELETED = [0, 2047, 2048, 32767, 32768, ROWS - 1]


def make_values():
    rng = np.random.default_rng(7)
    g = rng.integers(-50, 50, ROWS).astype(np.int64)
    # The extremes sit at block and window borders; some of them deleted.
    g[[2046, 2049, 32766, 32769]] = [-70, 80, -60, 75]
    g[[2047, 32768]] = [-1000, 1000]
    x = rng.random(ROWS).astype(np.float32) * 2 - 1
    x[[5, 2048 + 7, 32768 + 3, 39_000]] = np.nan
    return {"id": np.arange(ROWS, dtype=np.int64), "g": g, "small": (g % 7).astype(np.int32), "x": x}


def build(location):
    values = make_values()
    ds = _morvenic.create(location, schema={"id": "int64", "g": "int64", "small": "int32", "x": "float32"})
    for first in range(0, ROWS, 15_000):
        ds.append({name: column[first:first + 15_000] for name, column in values.items()})
        ds.commit(f"rows from {first}")
    for row in reversed(DELETED):
        ds.delete(row)
    ds.commit("deleted")
    kept = np.setdiff1d(np.arange(ROWS), DELETED)
    return ds, {name: column[kept].copy() for name, column in values.items()}


@pytest.fixture
def dataset(tmp_path):
    return build(str(tmp_path / "ds"))


def count(ds, where):
    result = ds.query(f"SELECT count(*) AS n FROM morvenic WHERE {where}", dialect="postgres")
    return int(result["n"][0])


def groups(ds, column):
    result = ds.query(f"SELECT {column} AS k, count(*) AS n, sum(id) AS s FROM morvenic GROUP BY {column} "
                      f"ORDER BY {column}", dialect="postgres")
    n = len(result)
    return ([int(v) for v in result["k"][0:n]], [int(v) for v in result["n"][0:n]],
            [int(v) for v in result["s"][0:n]])


def expected_groups(kept, column):
    keys, counts = np.unique(kept[column], return_counts=True)
    sums = [int(kept["id"][kept[column] == k].sum()) for k in keys]
    return [int(k) for k in keys], [int(c) for c in counts], sums


def check_integers(ds, kept):
    g = kept["g"]
    lo, hi = int(g.min()), int(g.max())
    result = ds.query("SELECT min(g) AS lo, max(g) AS hi, count(*) AS n FROM morvenic", dialect="postgres")
    assert (int(result["lo"][0]), int(result["hi"][0]), int(result["n"][0])) == (lo, hi, len(g))
    for where, mask in [
        (f"g > {hi - 1}", g > hi - 1), (f"g >= {hi}", g >= hi), (f"g > {hi}", g > hi),
        (f"g < {lo + 1}", g < lo + 1), (f"g <= {lo}", g <= lo), (f"g < {lo}", g < lo),
        (f"g = {lo}", g == lo), (f"g = {hi}", g == hi), (f"g <> {hi}", g != hi),
        ("g > -10 AND g <= 10", (g > -10) & (g <= 10)), ("g BETWEEN -3 AND 3", (g >= -3) & (g <= 3)),
        (f"g > {hi + 100}", g > hi + 100), (f"g < {lo - 100}", g < lo - 100),
    ]:
        assert count(ds, where) == int(mask.sum()), where
    assert groups(ds, "g") == expected_groups(kept, "g")
    assert groups(ds, "small") == expected_groups(kept, "small")


def test_integer_filters_and_groups_agree_with_the_values(dataset):
    ds, kept = dataset
    # The extremes at the deleted border rows are gone.
    assert -1000 not in kept["g"] and 1000 not in kept["g"]
    check_integers(ds, kept)


@pytest.mark.parametrize("commit", [True, False], ids=["committed", "uncommitted"])
def test_an_update_outside_the_stored_range_is_seen(dataset, commit):
    ds, kept = dataset
    ds[10]["g"] = 5_000
    ds[20]["g"] = -5_000
    ds[30]["small"] = 100
    if commit:
        ds.commit("updated")
    kept["g"][10], kept["g"][20], kept["small"][30] = 5_000, -5_000, 100
    check_integers(ds, kept)
    assert count(ds, "g > 4999") == 1 and count(ds, "g = -5000") == 1 and count(ds, "small = 100") == 1


def test_uncommitted_rows_outside_the_stored_range_are_seen(dataset):
    ds, kept = dataset
    extra = {"id": np.array([ROWS, ROWS + 1], dtype=np.int64), "g": np.array([9_000, -9_000], dtype=np.int64),
             "small": np.array([-40, 40], dtype=np.int32), "x": np.array([np.nan, 0.5], dtype=np.float32)}
    ds.append(extra)
    kept = {name: np.concatenate([kept[name], extra[name]]) for name in kept}
    check_integers(ds, kept)


def test_deleting_the_extremes_keeps_the_answers_right(dataset):
    ds, kept = dataset
    at = int(np.argmax(kept["g"]))
    ds.delete(at)
    ds.commit("deleted the largest")
    kept = {name: np.delete(column, at) for name, column in kept.items()}
    check_integers(ds, kept)


def nan_above(x, c, op):
    """The engine's comparisons of floats: NaN equals NaN and is above
    every number."""
    nan = np.isnan(x)
    if np.isnan(c):
        return {"=": nan, "<>": ~nan, "<": ~nan, ">": np.zeros_like(nan), "<=": np.ones_like(nan), ">=": nan}[op]
    with np.errstate(invalid="ignore"):
        return {"=": x == c, "<>": ~(x == c), "<": x < c, ">": (x > c) | nan, "<=": x <= c,
                ">=": (x >= c) | nan}[op]


@pytest.mark.parametrize("op", ["=", "<>", "<", ">", "<=", ">="])
@pytest.mark.parametrize("constant", ["0.5", "-0.25", "0", "'NaN'::real", "'Infinity'::real"])
def test_float_comparisons_treat_nan_as_the_engine_does(dataset, op, constant):
    ds, kept = dataset
    c = {"'NaN'::real": np.nan, "'Infinity'::real": np.inf}.get(constant)
    c = np.float32(float(constant) if c is None else c)
    assert count(ds, f"x {op} {constant}") == int(nan_above(kept["x"], c, op).sum())


def plans_by_range(ds):
    """Whether the engine groups g in a fixed-range table, which it does only
    when the scan gave it the stored bounds of g."""
    result = ds.query("EXPLAIN SELECT g, count(*) FROM morvenic GROUP BY g", dialect="postgres")
    return "PERFECT_HASH_GROUP_BY" in "".join(str(result["explain_value"][i]) for i in range(len(result)))


@pytest.mark.parametrize("reopened", [False, True], ids=["written", "reopened"])
def test_the_stored_bounds_reach_the_plan_while_every_row_is_committed(dataset, tmp_path, reopened):
    ds, kept = dataset
    if reopened:
        ds = _morvenic.open(str(tmp_path / "ds"))
    assert plans_by_range(ds)
    extra = {"id": np.array([ROWS], dtype=np.int64), "g": np.array([7_000], dtype=np.int64),
             "small": np.array([3], dtype=np.int32), "x": np.array([0.5], dtype=np.float32)}
    ds.append(extra)
    assert not plans_by_range(ds)
    kept = {name: np.concatenate([kept[name], extra[name]]) for name in kept}
    assert groups(ds, "g") == expected_groups(kept, "g")
    ds.commit("one more row")
    assert groups(ds, "g") == expected_groups(kept, "g")
