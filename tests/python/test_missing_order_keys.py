"""Where rows with a missing key land under ORDER BY: after every value in
both directions, for every integer width, booleans and floats alike, with
and without LIMIT and OFFSET, and when the key is the first of several (the
next one, the id in either direction, orders the rows of one key, the
missing ones included). Each result is compared with a Python model of the
rows written. Inverted indexes are refused on nullable columns, so no
index-served ordering meets a missing key."""

import uuid

import numpy as np
import pytest

import _morvenic

mt = _morvenic.types

ROWS = 23

KEY_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "bool", "float32",
              "float64"]


def key_values(dtype, rng):
    """Random keys of the dtype with repeats, about a third of them missing;
    the extremes of the dtype are among the values (for int64 and uint64 the
    largest value is the key a missing row is given, told apart by its
    flag)."""
    if dtype == "bool":
        pool = [True, False]
    elif dtype.startswith("float"):
        pool = [-2.5, -1.0, 0.0, 0.5, 3.0, 7.25, -1e30, 1e30]
    else:
        info = np.iinfo(dtype)
        pool = [int(info.min), 0, 1, 3, 7, int(info.max)]
    values = [pool[int(rng.integers(0, len(pool)))] for _ in range(ROWS)]
    for r in rng.choice(ROWS, size=ROWS // 3, replace=False):
        values[int(r)] = None
    # The first and the last row are missing, so that both ends of every
    # stored piece hold one.
    values[0] = None
    values[-1] = None
    return values


def expected_order(values, descending):
    """Present keys by value (equal keys in row order ascending, in reverse
    row order descending), then the missing rows, in row order ascending and
    reverse row order descending."""
    present = [r for r, v in enumerate(values) if v is not None]
    missing = [r for r, v in enumerate(values) if v is None]
    if descending:
        present = sorted(present, key=lambda r: (values[r], r), reverse=True)
        return present + missing[::-1]
    return sorted(present, key=lambda r: (values[r], r)) + missing


def expected_order_by_id(values, descending, id_descending):
    """The same present and missing blocks, each ordered by its keys, then
    by the row (the id) in its own direction."""
    present = [r for r, v in enumerate(values) if v is not None]
    missing = [r for r, v in enumerate(values) if v is None]
    by_id = sorted(present, key=lambda r: -r if id_descending else r)
    # Two stable sorts: by id first, then by key.
    present = sorted(by_id, key=lambda r: values[r], reverse=descending)
    return present + sorted(missing, reverse=id_descending)


def write_rows(dtype, values):
    url = f"mem://missing-keys-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"id": np.int64, "k": mt.Nullable(dtype)})
    half = len(values) // 2
    # Two commits, so the rows lie in more than one stored piece.
    for part in (slice(0, half), slice(half, len(values))):
        ds.append({"id": np.arange(len(values), dtype=np.int64)[part], "k": values[part]})
        ds.commit("rows")
    return url


def ids_of(view):
    column = view["id"]
    return [int(column[i]) for i in range(len(view))]


@pytest.mark.parametrize("dtype", KEY_DTYPES)
def test_missing_keys_sort_last_in_both_directions(dtype):
    rng = np.random.default_rng(KEY_DTYPES.index(dtype))
    values = key_values(dtype, rng)
    url = write_rows(dtype, values)
    for direction in ("", " DESC"):
        order = expected_order(values, direction == " DESC")
        for tail, window in [("", order), (" LIMIT 3", order[:3]), (" LIMIT 20", order[:20]),
                             (" LIMIT 4 OFFSET 14", order[14:18]), (" LIMIT 100", order)]:
            query = f'SELECT id FROM "{url}" ORDER BY k{direction}{tail}'
            assert ids_of(_morvenic.sqx.query(query)) == window, query
            for id_descending in (False, True):
                by_id = expected_order_by_id(values, direction == " DESC", id_descending)
                start = int(tail.split("OFFSET ")[1]) if "OFFSET" in tail else 0
                count = int(tail.split("LIMIT ")[1].split()[0]) if "LIMIT" in tail else len(by_id)
                query = f'SELECT id FROM "{url}" ORDER BY k{direction}, id{" DESC" if id_descending else ""}{tail}'
                assert ids_of(_morvenic.sqx.query(query)) == by_id[start:start + count], query


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "int64", "uint16", "uint64", "float32"])
def test_missing_keys_of_computed_expressions_sort_last(dtype):
    """A key computed from a nullable column (a product of two rows stays in
    the column's dtype) is missing where the column is, and lands where a
    missing column key lands."""
    rng = np.random.default_rng(7)
    values = [None if v is None else v % 10 for v in key_values(dtype, rng)]
    url = write_rows(dtype, values)
    squares = [None if v is None else v * v for v in values]
    for direction in ("", " DESC"):
        order = expected_order(squares, direction == " DESC")
        for tail, window in [("", order), (" LIMIT 5", order[:5])]:
            query = f'SELECT id FROM "{url}" ORDER BY k * k{direction}{tail}'
            assert ids_of(_morvenic.sqx.query(query)) == window, query
