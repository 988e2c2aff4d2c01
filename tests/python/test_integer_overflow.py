"""Integer sums, products, dot products, negations and absolute values whose
value does not fit their dtype are refused with the operation and the dtype named, on every
path that computes them (the grouped folds of a plain column over integer
and text keys, the general reduction, one list per row, and the row-wise
operators); values that fit are compared with Python's exact integers."""

import math
import uuid

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types

I64_MIN = -2**63
TWO_62 = 2**62


def dataset(columns, schema):
    url = f"mem://overflow-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema=schema)
    ds.append(columns)
    ds.commit("rows")
    return url


def read(url, text):
    """The values of column x of the query, or the error text of the read."""
    try:
        view = _morvenic.sqx.query(text.replace("{T}", f'"{url}"'))
        values = view["x"][0:len(view)]
        return [int(np.asarray(v).item()) for v in values]
    except Exception as error:  # noqa: BLE001 (the text is compared)
        return str(error)


@pytest.fixture(scope="module")
def sums():
    n = 3000
    rows = {
        "k": np.zeros(n, np.int32),
        "t": ["same"] * n,
        "big": np.full(n, 1_000_000, np.int32),
        "small": np.arange(n, dtype=np.int32),
        "w": np.array([TWO_62] * 5 + [0] * (n - 5), np.int64),
        "g": np.array([0] * 5 + [1] * (n - 5), np.int32),
    }
    return rows, dataset(rows, {"k": "int32", "t": "text", "big": "int32", "small": "int32", "w": "int64",
                                "g": "int32"})


# (query, expected values or error text); 3,000 x 1,000,000 is 3e9, past
# int32, and 5 x 2^62 is past int64.
SUM_CASES = [
    ("SELECT SUM(big) AS x FROM {T} GROUP BY k", "Integer overflow in SUM of int32: 3000000000"),
    ("SELECT SUM(big) AS x FROM {T} GROUP BY t", "Integer overflow in SUM of int32: 3000000000"),
    ("SELECT SUM(big + 0) AS x FROM {T} GROUP BY k", None),  # an int64 sum: 3e9 fits
    ("SELECT SUM(small) AS x FROM {T} GROUP BY k", None),
    ("SELECT SUM(w) AS x FROM {T} GROUP BY g", "Integer overflow in SUM of int64: 23058430092136939520"),
    ("SELECT SUM(w) AS x FROM {T} GROUP BY t", "Integer overflow in SUM of int64: 23058430092136939520"),
    ("SELECT SUM(w) AS x FROM {T} WHERE g = 1 GROUP BY g", None),
    # The grouping key's own sum: every row of a group holds its key.
    ("SELECT SUM(w) AS x FROM {T} GROUP BY w", "Integer overflow in SUM of int64: 23058430092136939520"),
]


@pytest.mark.parametrize("text,error", SUM_CASES, ids=[t for t, _ in SUM_CASES])
def test_grouped_sums_past_their_dtype_are_refused(sums, text, error):
    rows, url = sums
    got = read(url, text)
    if error is not None:
        assert isinstance(got, str) and error in got, got
        return
    # The exact sums, from Python's integers.
    if "big + 0" in text:
        assert got == [3000 * 1_000_000]
    elif "small" in text:
        assert got == [sum(range(3000))]
    else:
        assert got == [0]


def test_the_sum_of_each_rows_list_is_refused_past_its_dtype():
    url = dataset({"l": [np.array([TWO_62] * 5, np.int64), np.array([2**63 - 1, -1, 1], np.int64),
                         np.array([I64_MIN + 1, -1], np.int64)]},
                  {"l": mt.Array("int64", 1)})
    got = read(url, "SELECT SUM(l) AS x FROM {T}")
    assert isinstance(got, str) and "Integer overflow in SUM of int64: 23058430092136939520" in got, got
    # Sums that fit, the extremes included, whatever the partial sums.
    assert read(url, "SELECT SUM(l) AS x FROM {T} WHERE SHAPE(l)[0] < 5") == [2**63 - 1, I64_MIN]


# (column dtype, values, expression, the first value whose result does not
# fit, as the error names it)
SIGN_CASES = [
    ("int64", [5, I64_MIN], "ABS(a)", "Integer overflow in ABS of int64: ABS(-9223372036854775808)"),
    ("int64", [5, I64_MIN], "-a", "Integer overflow in negation of int64: -(-9223372036854775808)"),
    ("int8", [-128, 3], "ABS(a)", "Integer overflow in ABS of int8: ABS(-128)"),
    ("int32", [-2**31, 3], "-a", "Integer overflow in negation of int32: -(-2147483648)"),
    ("uint8", [200, 3], "-a", "Integer overflow in negation of uint8: -(200)"),
    ("uint64", [2**63 + 1], "-a", "Integer overflow in negation of uint64: -(9223372036854775809)"),
    ("int64", [I64_MIN + 1, -7, 0], "ABS(a)", None),
    ("int64", [I64_MIN + 1, -7, 0], "-a", None),
    ("uint8", [128, 0, 7], "-a", None),
]


@pytest.mark.parametrize("dtype,values,expression,error", SIGN_CASES,
                         ids=[f"{e} of {d} {v}" for d, v, e, _ in SIGN_CASES])
def test_signs_past_their_dtype_are_refused(dtype, values, expression, error):
    url = dataset({"a": np.array(values, dtype=dtype)}, {"a": dtype})
    got = read(url, f"SELECT {expression} AS x FROM {{T}}")
    if error is not None:
        assert isinstance(got, str) and error in got, got
        return
    exact = [abs(v) for v in values] if expression.startswith("ABS") else [-v for v in values]
    assert got == exact


# Rows of two int64 list columns; the products and dot products of the first
# rows fit (their partial results pass int64 and come back, or meet a 0),
# the last row's do not.
PRODUCT_ROWS = {
    "l": [[2**62, 2, -1], [2**40, 2**40, 0], [-(2**31), 2**32], [3, 2**62]],
    "r": [[2, -2, 0], [1, 1, 1], [2**31, 1], [2**62, 1]],
}
# (query, rows it reads, the error text once the last row is read)
PRODUCT_CASES = [
    ("SELECT PROD(l) AS x FROM {T}", "Integer overflow in PROD of int64: 13835058055282163712"),
    ("SELECT DOT(l, r) AS x FROM {T}", "Integer overflow in DOT of int64: 18446744073709551616"),
    ("SELECT COSINE_SIMILARITY(l, r) AS x FROM {T}",
     "Integer overflow in DOT of int64: 18446744073709551616"),
]


@pytest.mark.parametrize("text,error", PRODUCT_CASES, ids=[t for t, _ in PRODUCT_CASES])
def test_products_and_dot_products_past_their_dtype_are_refused(text, error):
    url = dataset({"l": [np.array(v, np.int64) for v in PRODUCT_ROWS["l"]],
                   "r": [np.array(v, np.int64) for v in PRODUCT_ROWS["r"]]},
                  {"l": mt.Array("int64", 1), "r": mt.Array("int64", 1)})
    got = read(url, text)
    assert isinstance(got, str) and error in got, got
    # The rows whose results fit, from Python's exact integers.
    fitting = text.replace("FROM {T}", "FROM {T} WHERE ROW_NUMBER() < 3")
    if text.startswith("SELECT PROD"):
        want = [math.prod(v) for v in PRODUCT_ROWS["l"][:3]]
    elif text.startswith("SELECT DOT"):
        want = [sum(x * y for x, y in zip(a, b)) for a, b in zip(PRODUCT_ROWS["l"][:3], PRODUCT_ROWS["r"][:3])]
    else:
        return
    assert read(url, fitting) == want


def test_a_groups_product_past_its_dtype_is_refused():
    url = dataset({"g": np.array([0] * 20 + [1] * 20, np.int32), "v": np.array([4] * 20 + [-1] * 20, np.int32)},
                  {"g": "int32", "v": "int32"})
    got = read(url, "SELECT PROD(v) AS x FROM {T} GROUP BY g")
    # 4^20 is 2^40, past int32.
    assert isinstance(got, str) and "Integer overflow in PROD of int32: 1099511627776" in got, got
    assert read(url, "SELECT PROD(v) AS x FROM {T} WHERE g = 1 GROUP BY g") == [1]
    assert read(url, "SELECT PROD(v + 0) AS x FROM {T} GROUP BY g") == [4**20, 1]
