"""SAMPLE BY orders against a model of the weighted sampler written here from
its definition: the 32-bit Mersenne Twister with its standard seeding (numpy's
MT19937 under its legacy seeding gives the same outputs), uniform values from
two outputs each, keys u^(1/w) sorted largest first without replacement, and a
search of the cumulative shares with replacement. A seed must give exactly
these rows, not only the same rows twice."""
import numpy as np
import pytest

import _morvenic

ROWS = 60


def twister_outputs(seed, n):
    generator = np.random.MT19937(0)
    generator._legacy_seeding(seed)
    return generator.random_raw(n).astype(np.float64)


def uniforms(seed, n):
    o = twister_outputs(seed, 2 * n)
    u = (o[0::2] + o[1::2] * 2.0**32) * 2.0**-64
    return np.where(u >= 1.0, np.nextafter(1.0, 0.0), u)


def without_replacement(seed, weights, count):
    u = uniforms(seed, len(weights))
    with np.errstate(divide="ignore"):
        keys = u ** (1.0 / weights)
    return sorted(range(len(weights)), key=lambda i: -keys[i])[:count]


def with_replacement(seed, weights, count):
    if len(weights) < 2:
        return [0] * count
    shares = np.cumsum(weights / weights.sum())
    shares[-1] = 1.0
    return np.searchsorted(shares, uniforms(seed, count), side="left").tolist()


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("sample") / "ds"), schema={"id": "int64", "w": "float64"})
    ids = np.arange(ROWS, dtype=np.int64)
    # Weights of several sizes, with rows of weight 0 among them.
    ds.append({"id": ids, "w": ((ids * 7) % 11).astype(np.float64)})
    ds.commit("rows")
    yield ds
    _morvenic.random.seed = None


# (filter, SAMPLE BY tail, replace, count from the kept rows)
CASES = [
    ("id % 3 <> 0", "REPLACE FALSE LIMIT 10", False, lambda n: 10),
    ("id % 3 <> 0", "REPLACE TRUE LIMIT 10", True, lambda n: 10),
    ("id % 3 <> 0", "LIMIT 25", True, lambda n: 25),
    ("id > 4", "REPLACE FALSE LIMIT 50 PERCENT", False, lambda n: n * 50 // 100),
    ("id > 4", "REPLACE FALSE", False, lambda n: n),
    ("id > 4", "REPLACE FALSE LIMIT 500", False, lambda n: n),
    ("id < 30", "REPLACE TRUE LIMIT 200", True, lambda n: 200),
    ("id = 7", "REPLACE TRUE LIMIT 3", True, lambda n: 3),
]


@pytest.mark.parametrize("seed", [0, 1, 12345, 4294967295])
@pytest.mark.parametrize("where, tail, replace, count", CASES)
def test_a_seeded_sample_gives_the_rows_of_the_model(ds, seed, where, tail, replace, count):
    ids = np.arange(ROWS)
    mask = eval(where.replace("<>", "!=").replace(" = ", " == ").replace("id", "ids"))
    kept = ids[mask]
    weights = ((kept * 7) % 11).astype(np.float64)
    n = count(len(kept))
    model = with_replacement if replace else without_replacement
    expected = kept[model(seed, weights, n)].tolist()
    _morvenic.random.seed = seed
    result = ds.query(f"SELECT id WHERE {where} SAMPLE BY w {tail}")
    got = list(result["id"][0:len(result)])
    if replace:
        assert got == expected
        return
    # Rows of weight 0 all have the key 0: they come after every row of
    # positive weight, in an order of their own.
    positive = sum(1 for r in expected if (r * 7) % 11 > 0)
    assert got[:positive] == expected[:positive]
    assert sorted(got[positive:]) == sorted(expected[positive:])
