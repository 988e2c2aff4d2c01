"""IN and BETWEEN over integer columns compare the literals as exact numbers:
a literal outside the column's dtype is not narrowed to it, so
`a IN (4294967296)` over an int32 column matches no row rather than the rows
where a = 0. The reference is Python's own exact comparison of the values
written."""
import numpy as np
import pytest

import _morvenic

VALUES = {
    "int32": [0, 1, -1, 2**31 - 1, -(2**31), 7],
    "uint8": [0, 1, 255, 128, 7, 0],
    "int16": [0, -1, 2**15 - 1, -(2**15), 7, 1],
}


@pytest.fixture(scope="module")
def ds():
    d = _morvenic.create("mem://in_between_literals")
    for name in VALUES:
        d.add_column(name, name)
    d.append({name: np.array(v, dtype=name) for name, v in VALUES.items()})
    d.commit()
    return d


def rows_of(view, column):
    return sorted(int(v) for v in np.asarray(view[column][:]).tolist()) if len(view) else []


@pytest.mark.parametrize("column", sorted(VALUES))
@pytest.mark.parametrize("literals", [
    [4294967296], [2**32 + 1, 1], [256], [65536 + 7], [-(2**31) - 1, 0], [2**63 - 1], [-(2**40), 7],
])
def test_in_takes_literals_outside_the_dtype_as_themselves(ds, column, literals):
    text = f"SELECT * WHERE {column} IN ({', '.join(str(v) for v in literals)})"
    if column.startswith("u") and min(literals) < 0:
        # A negative literal against an unsigned column is refused.
        with pytest.raises(RuntimeError, match="^Can't apply unary minus on unsigned number.$"):
            ds.query(text)
        return
    want = sorted(v for v in VALUES[column] if v in literals)
    assert rows_of(ds.query(text), column) == want, text


@pytest.mark.parametrize("column", sorted(VALUES))
@pytest.mark.parametrize("low, high", [
    (4294967296, 4294967296 + 10), (256, 2**40), (-(2**40), -(2**31) - 1), (-(2**40), 0), (1, 2**32 + 1),
])
def test_between_takes_bounds_outside_the_dtype_as_themselves(ds, column, low, high):
    text = f"SELECT * WHERE {column} BETWEEN {low} AND {high}"
    if column.startswith("u") and low < 0:
        with pytest.raises(RuntimeError, match="^Can't apply unary minus on unsigned number.$"):
            ds.query(text)
        return
    want = sorted(v for v in VALUES[column] if low <= v <= high)
    assert rows_of(ds.query(text), column) == want, text
