"""ARRAY literals of numbers, the vectors a similarity search is given: the
values a query computes with are the ones written. A column of zeros plus the
literal gives the literal's float32 values back; the reference is Python's
own reading of each written number (a float through the double nearest to
it, an integer through its exact value, 0-prefixed integers in octal up to
the first digit octal lacks), then numpy's rounding to float32. Malformed literals give the parser's messages."""
import re
import uuid

import numpy as np
import pytest

import _morvenic


def expected_value(written):
    text = written.replace(" ", "").replace("\n", "")
    if text in ("TRUE", "FALSE"):
        return np.float32(text == "TRUE")
    negated = text.startswith("-")
    digits = text.lstrip("-")
    if any(c in digits for c in ".eE"):
        value = float(digits)
    else:
        # A leading 0 reads octal digits up to the first digit octal lacks.
        value = float(int(re.match("0[0-7]*", digits).group(), 8) if digits.startswith("0") else int(digits))
    return np.float32(-value if negated else value)


def zeros_dataset(width):
    ds = _morvenic.create(f"mem://vector_literals_{uuid.uuid4().hex[:8]}",
                          schema={"id": "int64", "v": _morvenic.types.Array("float32", shape=[width])})
    ds.append({"id": np.arange(2, dtype=np.int64), "v": np.zeros((2, width), dtype=np.float32)})
    ds.commit()
    return ds


def values_of(ds, elements, separator=","):
    result = ds.query(f"SELECT id, v + ARRAY[{separator.join(elements)}] AS d")
    return np.asarray(result["d"][0:len(result)], dtype=np.float32)


RNG = np.random.default_rng(128)
RANDOM_128 = [f"{x:.7g}" for x in RNG.standard_normal(128).astype(np.float32)]


@pytest.mark.parametrize("name,elements,separator", [
    ("one", ["3"], ","),
    ("one negative float", ["-2.5"], ","),
    ("128 as a search writes them", RANDOM_128, ","),
    ("ints mixed with floats", ["1", "-2", "3.5", "-4.25", "0", "7", "-0.5", "9007199254740993"] * 16, ","),
    ("exponents and bare points", ["1e5", "1E-5", "-2.5e+3", ".5", "1.", "-.25e2", "3e38", "1e-45"] * 16, ","),
    ("integers past float32's exact range", ["16777217", "-16777219", "2147483647", "-9223372036854775808",
                                             "9223372036854775807", "017", "0189"] * 4, ","),
    ("booleans among numbers", ["1", "TRUE", "-2", "FALSE", "-0.5"] * 8, ","),
    ("blanks and line ends around elements", ["1", " - 2", "\n3.5 ", "-\n4"] * 32, " ,\n "),
    ("100,000 elements", [f"{i % 97 - 48}.{i % 10}" if i % 3 else str(i % 1000 - 500) for i in range(100000)],
     ","),
])
def test_number_literals_carry_the_values_written(name, elements, separator):
    got = values_of(zeros_dataset(len(elements)), elements, separator)
    expected = np.array([expected_value(e) for e in elements], dtype=np.float32)
    assert got.shape == (2, len(elements))
    for row in got:
        np.testing.assert_array_equal(row.view(np.uint32), expected.view(np.uint32), err_msg=name)


def test_number_literals_inside_calls_and_operators_keep_their_values():
    ds = zeros_dataset(3)
    result = ds.query("SELECT id, (v + ARRAY[1, -2, 3.5]) * 2 - ARRAY[-1, 0.5, 1e1] AS d "
                      "ORDER BY L2_NORM(v - ARRAY[3, -4, 0]) LIMIT 1")
    np.testing.assert_array_equal(np.asarray(result["d"][0:1], dtype=np.float32),
                                  np.array([[3, -4.5, -3]], dtype=np.float32))


@pytest.mark.parametrize("elements,message", [
    ("", "^Pos 21 - syntax error, unexpected ']'$"),
    ("1,", "^Pos 23 - syntax error, unexpected ']'$"),
    ("1 2", "^Pos 23 - syntax error, unexpected INTVAL, expecting ']' or ','$"),
    ("1.5.5", "^Pos 24 - syntax error, unexpected FLOATVAL, expecting ']' or ','$"),
    ("1, 9223372036854775808",
     r"^Pos 24 - syntax error, unexpected invalid token \(Integer cannot be parsed - is it out of range\?\)$"),
    ("1, 2 #", r"^Pos 26 - syntax error, unexpected invalid token, expecting ']' or ',' \(Unknown Character: #\)$"),
    ("1, 'x'", "^ARRAY element should contain same type. Expected numeric type but got string: \"x\"$"),
    ("1, e", "^ARRAY element can't contain tensor name."),
])
def test_malformed_number_literals_give_the_parser_messages(elements, message):
    ds = zeros_dataset(2)
    with pytest.raises(RuntimeError, match=message):
        ds.query(f"SELECT id, v + ARRAY[{elements}] AS d")


TOO_DEEP = "The expression nests more than 1000 levels deep; a long AND or OR chain can be written as IN (...)."


# The literal first in a chain of 999 sums sits 999 levels down: its
# numbers at 1000, the deepest level taken, the number under a negation one
# level past it.
@pytest.mark.parametrize("terms,literal,expected", [
    (999, "ARRAY[1, 2]", [1, 2]),
    (999, "ARRAY[1, -2]", TOO_DEEP),
    (998, "ARRAY[1, -2]", [1, -2]),
    (1000, "ARRAY[1, 2]", TOO_DEEP),
])
def test_numbers_in_literals_count_toward_the_nesting_bound(terms, literal, expected):
    ds = zeros_dataset(2)
    text = "SELECT id, " + " + ".join([literal] + ["v"] * (terms - 1)) + " AS d"
    if expected == TOO_DEEP:
        with pytest.raises(RuntimeError) as refused:
            ds.query(text)
        assert str(refused.value) == TOO_DEEP
        return
    np.testing.assert_array_equal(np.asarray(ds.query(text)["d"][0:1], dtype=np.float32),
                                  np.array([expected], dtype=np.float32))
