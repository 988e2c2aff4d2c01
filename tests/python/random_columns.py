"""Random column values of each fixed-width dtype, for tests that compare
what they read back with what they wrote."""

import numpy as np


def random_values(rng, dtype, count):
    """`count` values of `dtype`: integers over the dtype's whole range,
    floats as eighths in [-500, 500) (exact in every float dtype), bools
    both ways."""
    if dtype == "bool":
        return rng.integers(0, 2, count).astype(bool)
    if dtype.startswith("float"):
        return (rng.integers(-4000, 4000, count) / 8).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(int(info.min), int(info.max), count, dtype=dtype, endpoint=True)
