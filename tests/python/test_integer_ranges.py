"""Values an integer column cannot hold are refused on every write path,
naming the value: out of range, NaN, infinities and floats with a fraction,
which the cast would silently change. Whole floats in range are stored."""

import math
import re
import uuid

import numpy as np
import pytest

import _morvenic

INTEGER_DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def wider_array(dtype, values):
    """`values` as a numpy array whose type holds values `dtype` does not, so
    the check has to read its elements."""
    return np.array(values, dtype=np.uint64 if dtype == np.int64 else np.int64)


def end_bound(info):
    """The first whole number above the range: a power of two."""
    return 2.0 ** (info.bits - 1 if info.min < 0 else info.bits)


def misfits(dtype):
    info = np.iinfo(dtype)
    name = np.dtype(dtype).name
    below = -1.0 if info.min == 0 else float(info.min) * 2
    scalars = [info.min - 1, info.max + 1, 2**70, -(2**70), math.nan, math.inf, -math.inf, below, end_bound(info),
               1.5, -0.5, float(info.max) - 0.5]
    cases = [pytest.param(dtype, v, v, id=f"{name}-{v!r}") for v in scalars]
    beyond = {np.uint64: -1, np.int64: 2**63}.get(dtype, info.max + 1)
    # Finite, and beyond the range: float16 holds it for the narrow types.
    beyond_float = -60000.0 if info.bits <= 16 else -(2.0**80)
    cases += [
        pytest.param(dtype, wider_array(dtype, [0, beyond]), beyond, id=f"{name}-wider-array"),
        pytest.param(dtype, np.array([1.0, np.nan, 2.0]), math.nan, id=f"{name}-float64-array-nan"),
        pytest.param(dtype, np.array([1.0, np.inf], dtype=np.float32), math.inf, id=f"{name}-float32-array-inf"),
        pytest.param(dtype, np.array([1.0, beyond_float], dtype=np.float16 if info.bits <= 16 else np.float64),
                     beyond_float, id=f"{name}-float-array-beyond"),
        pytest.param(dtype, np.array([2.0, 2.25]), 2.25, id=f"{name}-float64-array-fraction"),
        pytest.param(dtype, np.array([3.0, 0.5], dtype=np.float32), 0.5, id=f"{name}-float32-array-fraction"),
    ]
    return cases


MISFITS = [case for dtype in INTEGER_DTYPES for case in misfits(dtype)]


def named_value(message, dtype):
    """The value a refusal names, as a number."""
    found = re.search(rf"Value (\S+) does not fit in {np.dtype(dtype).name}\b", message)
    assert found, message
    text = found.group(1)
    return float(text) if re.search(r"[.eEna]", text) else int(text)


def same_number(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b


def filled(dtype):
    ds = _morvenic.create(f"mem://ranges-{uuid.uuid4().hex}", schema={"a": np.dtype(dtype).name})
    ds.append({"a": np.array([5, 6, 7], dtype=dtype)})
    return ds


def write_paths(value):
    """(name, write) for one value: a numpy array goes where a batch does, a
    scalar everywhere."""
    batch = value if isinstance(value, np.ndarray) else [0, value]
    paths = [
        ("append columns", lambda ds: ds.append({"a": batch})),
        ("row range update", lambda ds: ds[0:len(batch)].__setitem__("a", batch)),
        ("column range update", lambda ds: ds["a"].__setitem__(slice(0, len(batch)), batch)),
    ]
    if not isinstance(value, np.ndarray):
        paths += [
            ("append one row", lambda ds: ds.append([{"a": value}])),
            ("append rows", lambda ds: ds.append([{"a": 0}, {"a": value}])),
            ("row update", lambda ds: ds[1].__setitem__("a", value)),
            ("column cell update", lambda ds: ds["a"].__setitem__(1, value)),
        ]
    return paths


@pytest.mark.parametrize("dtype, value, shown", MISFITS)
def test_values_out_of_an_integer_range_are_refused_and_change_nothing(dtype, value, shown):
    for path, write in write_paths(value):
        ds = filled(dtype)
        before = ds["a"][:].tolist()
        with pytest.raises(Exception) as raised:
            write(ds)
        assert type(raised.value) is _morvenic.InvalidColumnValueError, path
        assert str(raised.value).startswith("Invalid value for column 'a'. Reason - 'Value "), path
        assert same_number(named_value(str(raised.value), dtype), shown), (path, str(raised.value))
        assert ds["a"][:].tolist() == before, path


def fits(dtype):
    info = np.iinfo(dtype)
    name = np.dtype(dtype).name
    ends = [int(info.min), int(info.max)]
    wide_ends = [0, 2**63 - 1] if info.bits == 64 else ends
    # The largest double below the end bound: whole for the 64-bit types.
    largest = float(np.nextafter(end_bound(info), 0))
    largest_whole = math.floor(largest)
    return [
        pytest.param(dtype, ends, ends, id=f"{name}-python-ends"),
        pytest.param(dtype, wider_array(dtype, wide_ends), wide_ends, id=f"{name}-wider-array-in-range"),
        # Whole floats are stored as the integers they are.
        pytest.param(dtype, [1.0, 0.0 if info.min == 0 else -1.0, float(largest_whole)],
                     [1, 0 if info.min == 0 else -1, largest_whole], id=f"{name}-whole-floats"),
    ]


FITS = [case for dtype in INTEGER_DTYPES for case in fits(dtype)]


@pytest.mark.parametrize("dtype, values, expected", FITS)
def test_values_within_an_integer_range_are_stored_unchanged(dtype, values, expected):
    ds = _morvenic.create(f"mem://ranges-{uuid.uuid4().hex}", schema={"a": np.dtype(dtype).name})
    ds.append({"a": values})
    ds.append([{"a": v} for v in values])
    ds[0]["a"] = values[1]
    ds["a"][1] = values[0]
    stored = ds["a"][:]
    assert stored.dtype == dtype
    assert stored.tolist() == [expected[1], expected[0]] + list(expected[2:]) + list(expected)


@pytest.mark.parametrize("dtype", INTEGER_DTYPES)
def test_a_default_value_out_of_range_is_refused_when_the_column_is_added(dtype):
    ds = _morvenic.create(f"mem://ranges-{uuid.uuid4().hex}", schema={"x": "int64"})
    with pytest.raises(_morvenic.InvalidColumnValueError, match="does not fit in " + np.dtype(dtype).name):
        ds.add_column("a", np.dtype(dtype).name, np.iinfo(dtype).max + 1)
    ds.add_column("a", np.dtype(dtype).name, int(np.iinfo(dtype).max))
    ds.append({"x": [1]})
    assert ds["a"][:].tolist() == [np.iinfo(dtype).max]


def test_int128_columns_refuse_floats_they_cannot_hold():
    ds = _morvenic.create(f"mem://ranges-{uuid.uuid4().hex}", schema={"a": "int128"})
    for value in (math.nan, math.inf, 1e39, 2.5):
        with pytest.raises(_morvenic.InvalidColumnValueError, match="does not fit in int128"):
            ds.append([{"a": value}])
    ds.append([{"a": 2.0}, {"a": 2**127 - 1}])
    assert ds["a"][:].tolist() == [2, 2**127 - 1]
