"""Query results compared with a plain DuckDB over the values written: the
written rows as SQL literals and tables, a result's rows as comparable
values, and the comparisons (in any order or in order, exact or allowing
for the last bits of float sums). Not a fixture module; tests build their
own datasets and reference tables.

A value's comparable form holds NaN equal to NaN and -0.0 apart from 0.0
(unless told otherwise), booleans as integers, and a result's empty text
as NULL, as the stored empty text reads."""
import math
import struct
from collections import Counter

import numpy as np


def float_literal(v, sql_type):
    if math.isnan(v):
        return f"'nan'::{sql_type}"
    if math.isinf(v):
        return f"'{'-' if v < 0 else ''}inf'::{sql_type}"
    return f"'{v!r}'::{sql_type}"


def literal(value, sql_type):
    if value is None:
        return f"NULL::{sql_type}"
    if sql_type == "BOOLEAN":
        return "true" if value else "false"
    if sql_type in ("FLOAT", "DOUBLE"):
        return float_literal(value, sql_type)
    if sql_type == "VARCHAR":
        return "'" + value.replace("'", "''") + "'"
    if sql_type.endswith("[]"):
        inner = sql_type[:-2]
        return "[" + ", ".join(literal(v, inner) for v in value) + f"]::{sql_type}"
    return f"CAST({value} AS {sql_type})"


def load(db, table, model, types):
    names = list(types)
    db.run(f'CREATE OR REPLACE TABLE "{table}" (' + ", ".join(f"{n} {types[n]}" for n in names) + ")")
    for start in range(0, len(model), 500):
        values = ", ".join("(" + ", ".join(literal(r[n], types[n]) for n in names) + ")"
                           for r in model[start:start + 500])
        if values:
            db.run(f'INSERT INTO "{table}" VALUES {values}')


def canonical(value, strict_zero=True):
    """A hashable form of one value: NaN equal to NaN, -0.0 apart from 0.0
    unless told otherwise, booleans as integers."""
    if value is None or value == "":
        # A result's empty text reads as NULL, as the stored one does.
        return None
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (np.integer, int)):
        return int(value)
    if isinstance(value, (np.floating, float)):
        v = float(value)
        if math.isnan(v):
            return ("nan",)
        if v == 0 and not strict_zero:
            return 0.0
        return ("f", struct.pack("<d", v))
    if isinstance(value, np.ndarray):
        if value.ndim == 0:
            return canonical(value.item(), strict_zero)
        return tuple(canonical(v, strict_zero) for v in value.tolist())
    return value


def bridge_rows(result, names):
    n = len(result)
    columns = []
    for name in names:
        values = result[name][0:n] if n else []
        columns.append(list(values) if not isinstance(values, np.ndarray) or values.ndim == 1
                       else [values[i] for i in range(n)])
    return [tuple(column[i] for column in columns) for i in range(n)]


def approx_equal(a, b):
    if isinstance(a, tuple) and a and a[0] == "f" and isinstance(b, tuple) and b and b[0] == "f":
        x, y = struct.unpack("<d", a[1])[0], struct.unpack("<d", b[1])[0]
        return x == y or (math.isfinite(x) and math.isfinite(y) and abs(x - y) <= 1e-9 * max(1.0, abs(x), abs(y)))
    return a == b


def selected_names(sql):
    """The output names of `SELECT a AS x, b AS y, ... FROM ...`."""
    select = sql.split(" FROM ")[0][len("SELECT "):]
    return [part.split(" AS ")[-1].strip() for part in select.split(", ")]


def assert_same_rows_as_duckdb(result, want_rows, sql):
    """The rows of a bridge result are DuckDB's rows in any order. Sums of
    floats may differ in their last bits with the order they were added in;
    everything else is exact."""
    got = [tuple(canonical(v) for v in row) for row in bridge_rows(result, selected_names(sql))]
    want = [tuple(canonical(v) for v in row) for row in want_rows]
    assert len(got) == len(want), sql
    left = list(want)
    for row in sorted(got, key=repr):
        match = next((w for w in left if all(approx_equal(a, b) for a, b in zip(row, w))), None)
        assert match is not None, f"{sql}: {row} is not among DuckDB's rows"
        left.remove(match)


def compare(got_rows, want_rows, ordered, approx, sql):
    strict = not approx
    got = [tuple(canonical(v, strict) for v in r) for r in got_rows]
    want = [tuple(canonical(v, strict) for v in r) for r in want_rows]
    if approx:
        # Sums of floats depend on the order the threads add them in.
        assert len(got) == len(want), sql
        if not ordered:
            got, want = sorted(got, key=repr), sorted(want, key=repr)
        for g, w in zip(got, want):
            assert len(g) == len(w) and all(approx_equal(x, y) for x, y in zip(g, w)), (sql, g, w)
        return
    if ordered:
        assert got == want, sql
    else:
        missing = Counter(want) - Counter(got)
        extra = Counter(got) - Counter(want)
        assert not missing and not extra, (sql, list(missing.items())[:3], list(extra.items())[:3])
