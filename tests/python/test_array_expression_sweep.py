"""Random array, vector and JSON expressions of the query language over random
tables, each answered by the query language and by numpy or a small Python
model of our rule, and compared. Each seed makes one table and its queries,
so a failure reproduces from the seed and the query printed.

Our rules that numpy or Python do not share, spelled out in the model:

- L1_NORM, L2_NORM and LINF_NORM cast the row to float32 and add one element
  after another in float32 (numpy's sum adds pairwise); LINF_NORM passes over
  a NaN element. SUM and PROD add and multiply in flat order in the row's
  dtype (an integer sum, product or dot product past the dtype fails the
  query, so the sweep takes them only over rows whose results fit); AVG adds in float64, and the mean of an empty row
  is 0. AMIN and AMAX keep the first of equal candidates: a NaN never
  replaces the current one, so only a NaN first element gives NaN. Every
  reduction of an empty row is 0 (PROD: 1).
- DOT and COSINE_SIMILARITY of float32 rows add the products in an order of
  their own and are compared within float32 rounding; COSINE_SIMILARITY with
  a zero norm is the float32 0 whatever the operands' dtype.
- Arithmetic of two rows is elementwise in the promoted dtype (float32 with
  an integer literal meets in float64); a row of one element against a
  scalar gives a scalar, where numpy keeps the row's shape.
- ORDER BY a number key orders by value with NaN keys last in both
  directions; equal keys keep row order ascending and come out in reverse
  row order descending.
- A missing row of a nullable array column stays missing under subscripts,
  arithmetic and reductions; every comparison of
  it is missing, and so is NOT of one, while AND and OR follow three-valued
  logic; ALL, ANY and ALL_STRICT of it are false (so NOT selects it); IS
  NULL holds for it and for a row of one dimension of extent 0; as an ORDER
  BY float key it orders as NaN.
- JSON values order by kind (null, false, true, object, array, string,
  number), objects by member count and then their members sorted by name,
  arrays by length and then element by element, texts by their bytes,
  numbers by exact value; at the top level a boolean is the number 0 or 1
  (equal to it, and sorting where numbers do against other kinds). A
  missing key fails every comparison with it (also <>), is in no IN list
  and in no BETWEEN range, and reads as JSON null (IS NULL holds, ORDER BY
  takes it as null). IS NULL also holds for an empty object; a text at a
  path is read as a text, which has no JSON form, so even an empty one is
  not null.
- ORDER BY a JSON key sorts ascending by that order, equal values keeping
  row order, and descending is the ascending order reversed.
"""
import functools
import json
import math
import random
import re
import uuid
from fractions import Fraction

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

DIM = 8


def grid_values(rng, shape, specials):
    """Quarters in [-4, 4] (exact in float32, sums of few of them too), with
    an occasional special value."""
    values = rng.integers(-16, 17, size=shape).astype(np.float32) / np.float32(4)
    flat = values.reshape(len(values), -1)
    for r in range(len(flat)):
        pick = rng.random()
        if pick < 0.04:
            flat[r] = 0
        elif specials and pick < 0.12:
            flat[r, rng.integers(0, flat.shape[1])] = rng.choice([np.nan, np.inf, -np.inf, -0.0])
    return values


# Keys of the JSON column: 'n' numbers, booleans and null; 's' texts
# (always present, not always a text); 'arr' short arrays; 'o' a nested
# object.
WORDS = ["a", "ab", "abc", "b", "ba", "", "A", "é", "a_b"]


def json_number(rng):
    pick = rng.random()
    if pick < 0.5:
        return int(rng.integers(-5, 6))
    if pick < 0.8:
        return float(rng.integers(-20, 21)) / 4
    return int(rng.integers(-5, 6)) * 1.0


def json_row(rng):
    row = {}
    pick = rng.random()
    if pick < 0.7:
        row["n"] = json_number(rng)
    elif pick < 0.8:
        row["n"] = bool(rng.random() < 0.5)
    elif pick < 0.88:
        row["n"] = None
    # Otherwise 'n' is missing.
    pick = rng.random()
    row["s"] = str(rng.choice(WORDS)) if pick < 0.85 else json_number(rng)
    if rng.random() < 0.8:
        row["arr"] = [json_number(rng) if rng.random() < 0.7 else str(rng.choice(WORDS))
                      for _ in range(rng.integers(0, 4))]
    if rng.random() < 0.75:
        inner = {}
        if rng.random() < 0.8:
            inner["x"] = json_number(rng) if rng.random() < 0.6 else str(rng.choice(WORDS))
        row["o"] = inner
    return row


class Table:
    def __init__(self, seed, rows):
        rng = np.random.default_rng(seed)
        self.rows = rows
        self.id = np.arange(rows, dtype=np.int64)
        self.v = grid_values(rng, (rows, DIM), specials=True)
        self.w = grid_values(rng, (rows, DIM), specials=False)
        self.iv = rng.integers(-20, 21, size=(rows, DIM)).astype(np.int32)
        # Some rows with large values, whose products and sums do not fit.
        big = rng.random(rows) < 0.1
        self.iv[big] = rng.integers(-(2**31), 2**31, size=(int(big.sum()), DIM)).astype(np.int32)
        self.m = grid_values(rng, (rows, 3, 4), specials=False)
        self.vl = [grid_values(rng, (1, int(rng.integers(0, 7))), specials=False)[0] for _ in range(rows)]
        self.meta = [json_row(rng) for _ in range(rows)]
        # A nullable array column, a quarter of its rows missing.
        nv = grid_values(rng, (rows, 4), specials=False)
        self.nv = [None if rng.random() < 0.25 else nv[r] for r in range(rows)]
        # An embedding column, which carries a vector index.
        self.e = grid_values(rng, (rows, DIM), specials=False)
        # Positions into the rows of v, for x[ix].
        self.ix = rng.integers(0, DIM, size=(rows, 3)).astype(np.int32)

    def write(self):
        url = f"mem://array-sweep-{uuid.uuid4().hex}"
        schema = {"id": np.int64, "v": mt.Array("float32", shape=[DIM]), "w": mt.Array("float32", shape=[DIM]),
                  "iv": mt.Array("int32", shape=[DIM]), "m": mt.Array("float32", shape=[3, 4]),
                  "vl": list[np.float32], "meta": "dict", "nv": mt.Nullable(mt.Array("float32", shape=[4])),
                  "ix": mt.Array("int32", shape=[3]), "e": mt.Embedding(DIM)}
        ds = _morvenic.create(url, schema=schema)
        half = self.rows // 2
        # Two commits, so the rows lie in more than one stored piece.
        for part in (slice(0, half), slice(half, self.rows)):
            ds.append({"id": self.id[part], "v": self.v[part], "w": self.w[part], "iv": self.iv[part],
                       "m": self.m[part], "vl": self.vl[part], "meta": [json.dumps(r) for r in self.meta[part]],
                       "nv": self.nv[part], "ix": self.ix[part], "e": self.e[part]})
            ds.commit("rows")
        return url


# The promotion of the dtypes met here (a subset of the promotion table).
PROMOTED = {
    ("float32", "float32"): "float32", ("int32", "int32"): "int32", ("int64", "int64"): "int64",
    ("float64", "float64"): "float64", ("float32", "int32"): "float64", ("float32", "int64"): "float64",
    ("float32", "float64"): "float64", ("int32", "int64"): "int64", ("int32", "float64"): "float64",
    ("int64", "float64"): "float64",
}


def promote(a, b):
    return PROMOTED.get((a, b)) or PROMOTED[(b, a)]


def sequential_sum(values, dtype):
    """The sum of the elements in flat order, one after another, in `dtype`
    (numpy's own sum adds pairwise)."""
    t = np.dtype(dtype).type
    total = t(0)
    with np.errstate(all="ignore"):
        for x in np.asarray(values, dtype=dtype).reshape(-1):
            total = t(total + x)
    return total


def exact_product(values):
    total = 1
    for x in values:
        total *= int(x)
    return total


def integer_rows_fit(rows, dtype, exact):
    """Whether `exact` (Python's integers) of every present row fits `dtype`."""
    info = np.iinfo(np.dtype(dtype))
    return all(int(info.min) <= exact(value) <= int(info.max) for value in rows if value is not None)


def sums_fit(a, rows):
    """Whether the integer sum of every row of `a` fits its dtype."""
    return integer_rows_fit((a.value(r) for r in range(rows)), a.dtype,
                            lambda v: sum(int(x) for x in np.asarray(v).reshape(-1)))


def products_fit(a, rows):
    """Whether the integer product of every row of `a` fits its dtype."""
    return integer_rows_fit((a.value(r) for r in range(rows)), a.dtype,
                            lambda v: exact_product(np.asarray(v).reshape(-1)))


def dots_fit(a, b, rows, dtype):
    """Whether the integer dot product of every pair of rows fits `dtype`."""
    return integer_rows_fit(((a.value(r), b.value(r)) for r in range(rows)), dtype,
                            lambda p: sum(int(x) * int(y) for x, y in zip(np.asarray(p[0]).reshape(-1),
                                                                          np.asarray(p[1]).reshape(-1))))


def sequential_product(values, dtype):
    values = np.asarray(values, dtype=dtype).reshape(-1)
    if np.dtype(dtype).kind in "iu":
        # Exact: the sweep takes an integer product only where it fits.
        return np.dtype(dtype).type(exact_product(values))
    t = np.dtype(dtype).type
    total = t(1)
    with np.errstate(all="ignore"):
        for x in values:
            total = t(total * x)
    return total


def extreme(values, better, dtype):
    """The smallest (largest) element in flat order; a NaN never replaces the
    current one, so only a NaN first element gives NaN (numpy's min and max
    give NaN for any NaN). An empty row gives 0."""
    values = np.asarray(values, dtype=dtype).reshape(-1)
    if len(values) == 0:
        return np.dtype(dtype).type(0)
    current = values[0]
    for x in values[1:]:
        if better(x, current):
            current = x
    return current


def l1(a):
    return sequential_sum(np.abs(np.asarray(a, dtype=np.float32)), "float32")


def l2(a):
    a = np.asarray(a, dtype=np.float32)
    with np.errstate(all="ignore"):
        return np.sqrt(sequential_sum(a * a, "float32"))


def linf(a):
    largest = np.float32(0)
    for x in np.abs(np.asarray(a, dtype=np.float32)).reshape(-1):
        # A NaN compares false and is passed over.
        largest = x if x > largest else largest
    return largest


def dot(a, b, dtype):
    a, b = np.asarray(a).astype(dtype), np.asarray(b).astype(dtype)
    if np.dtype(dtype).kind in "iu":
        # Exact: the sweep takes an integer dot product only where it fits.
        return np.dtype(dtype).type(sum(int(x) * int(y) for x, y in zip(a.reshape(-1), b.reshape(-1))))
    with np.errstate(all="ignore"):
        return sequential_sum(a * b, dtype)


def cosine(a, b, dtype):
    with np.errstate(all="ignore"):
        norms = np.float32(l2(a) * l2(b))
    if norms == 0:
        # A zero norm gives the float32 zero, whatever the operands' dtype.
        return np.float32(0)
    with np.errstate(all="ignore"):
        return np.dtype(promote(dtype, "float32")).type(dot(a, b, dtype) / norms)


class Vec:
    """An expression of the language with one value per row: `ours` its
    text, `value(r)` the model's value of row r (a numpy scalar or array),
    `dtype` the element dtype, `shape` the row's shape (None when rows
    differ), `near` whether the engine adds in an order of its own (compared
    within float32 rounding), `nan` whether the rows may hold a NaN."""

    def __init__(self, ours, value, dtype, shape, near=False, nan=False, compound=False, nullable=False,
                 loose=False):
        self.ours = ours
        # Whether the rows are scalars where the declared shape is (1,): a
        # read of many rows then shows them with that shape.
        self.loose = loose
        # Whether a row may be missing (its value None).
        self.nullable = nullable
        self.value = value
        self.dtype = dtype
        self.shape = shape
        self.near = near
        self.nan = nan
        self.compound = compound

    def operand(self):
        return f"({self.ours})" if self.compound else self.ours


def float_literal(x):
    text = repr(float(x))
    return f"({text})" if text.startswith("-") else text


def array_literal(values):
    return "ARRAY[" + ", ".join(repr(float(x)) for x in values) + "]"


# -- the JSON rules -------------------------------------------------------
MISSING = object()


def walk(value, path):
    """The value at `path`, or MISSING when a key or position is not there."""
    for step in path:
        if isinstance(step, str):
            if not isinstance(value, dict) or step not in value:
                return MISSING
        elif not isinstance(value, list) or not 0 <= step < len(value):
            return MISSING
        value = value[step]
    return value


def is_number(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def json_rank(x):
    if x is None:
        return 0
    if x is False:
        return 1
    if x is True:
        return 2
    if isinstance(x, dict):
        return 3
    if isinstance(x, list):
        return 4
    if isinstance(x, str):
        return 5
    return 6


def three_way(a, b):
    return -1 if a < b else 1 if b < a else 0


def compare_values(a, b):
    """The order of two JSON values below the top level: by kind (null,
    false, true, object, array, string, number), then objects by member
    count and then by their members sorted by name and value, arrays by
    length and then element by element, texts by their bytes, numbers by
    exact value with a NaN after every other number."""
    ra, rb = json_rank(a), json_rank(b)
    if ra != rb:
        return three_way(ra, rb)
    if isinstance(a, dict):
        if len(a) != len(b):
            return three_way(len(a), len(b))
        key = functools.cmp_to_key(lambda x, y: compare_members(x, y))
        for x, y in zip(sorted(a.items(), key=key), sorted(b.items(), key=key)):
            c = compare_members(x, y)
            if c:
                return c
        return 0
    if isinstance(a, list):
        if len(a) != len(b):
            return three_way(len(a), len(b))
        for x, y in zip(a, b):
            c = compare_values(x, y)
            if c:
                return c
        return 0
    if isinstance(a, str):
        return three_way(a.encode(), b.encode())
    if is_number(a):
        if isinstance(a, float) and math.isnan(a) or isinstance(b, float) and math.isnan(b):
            return three_way(isinstance(a, float) and math.isnan(a), isinstance(b, float) and math.isnan(b))
        # Exact values: a float converts to a fraction without rounding.
        return three_way(Fraction(a), Fraction(b))
    return 0


def compare_members(x, y):
    c = three_way(x[0].encode(), y[0].encode())
    return c if c else compare_values(x[1], y[1])


def json_compare(a, b):
    """Our JSON order, a strict weak order: at the top level a boolean is the
    number 0 or 1, so it equals and orders with numbers by value and sorts
    where numbers do against every other kind; everything else as
    compare_values (where [true] and [1] differ)."""
    if isinstance(a, bool) == isinstance(b, bool):
        return compare_values(a, b)
    if isinstance(a, bool) and is_number(b):
        return compare_values(int(a), b)
    if isinstance(b, bool) and is_number(a):
        return compare_values(a, int(b))
    return three_way(6 if isinstance(a, bool) else json_rank(a), 6 if isinstance(b, bool) else json_rank(b))


def json_equal(a, b):
    return json_compare(a, b) == 0


def json_less(a, b):
    return json_compare(a, b) < 0


def json_comparison(v, op, x):
    """`json op x` for a literal x (int, float or text); a missing value
    fails every comparison, <> too."""
    if v is MISSING:
        return False
    if isinstance(x, str):
        if op == "=":
            return isinstance(v, str) and v.encode() == x.encode()
        if op == "<>":
            return not (isinstance(v, str) and v.encode() == x.encode())
    elif op in ("=", "<>"):
        return json_equal(v, x) == (op == "=")
    c = json_compare(v, x)
    return {"<": c < 0, "<=": c <= 0, ">": c > 0, ">=": c >= 0}[op]


def json_is_null(v):
    """IS NULL of a JSON value at a path: a missing key reads as JSON null;
    an empty object is null too. A text at a path is read as a text, which
    has no JSON form, so even an empty one is not null."""
    return v is MISSING or v is None or (isinstance(v, dict) and len(v) == 0)


def json_contains(v, needle):
    if v is MISSING:
        return False
    if json_equal(v, needle):
        return True
    if isinstance(v, str) and isinstance(needle, str):
        return needle == "" or (v != "" and needle.encode() in v.encode())
    if isinstance(v, list):
        return any(json_equal(e, needle) for e in v)
    return False


def like(text, pattern):
    """'%' any run of characters, '?' one character, every other character
    itself; the whole text must match."""
    regex = "".join(".*" if c == "%" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(regex, text, flags=re.DOTALL) is not None


# (the JSON operand as written, its path)
JSON_PATHS = [("meta['n']", ["n"]), ("meta['s']", ["s"]), ("meta['o']['x']", ["o", "x"]),
              ("meta['arr'][0]", ["arr", 0]), ("meta['arr'][2]", ["arr", 2]), ("meta['o']", ["o"])]


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


def json_literal_text(x):
    return sql_text(x) if isinstance(x, str) else repr(x) if x >= 0 else f"({x!r})"


class JsonPredicates:
    def json_literal(self, signed=True):
        pick = self.rng.random()
        if pick < 0.4:
            return self.rng.randint(-4 if signed else 0, 5)
        if pick < 0.7:
            return self.rng.randint(-16 if signed else 0, 20) / 4
        return self.rng.choice(WORDS)

    def json_predicate(self):
        text, path = self.rng.choice(JSON_PATHS)
        meta = self.t.meta
        pick = self.rng.random()
        if pick < 0.4:
            x = self.json_literal()
            op = self.rng.choice(["=", "<>", "<", "<=", ">", ">="])
            if self.rng.random() < 0.25:
                # The literal on the left: the same test with the converse
                # operator.
                converse = {"<": ">", "<=": ">=", ">": "<", ">=": "<="}.get(op, op)
                return (f"{json_literal_text(x)} {converse} {text}",
                        lambda r: json_comparison(walk(meta[r], path), op, x), lambda r: False)
            return (f"{text} {op} {json_literal_text(x)}", lambda r: json_comparison(walk(meta[r], path), op, x),
                    lambda r: False)
        if pick < 0.52:
            # An array at the path has no row form for the test and fails
            # the query ("Can't convert array to json."): no such path here.
            text, path = self.rng.choice([p for p in JSON_PATHS if p[1][0] != "arr"])
            negate = self.rng.random() < 0.5
            return (f"{text} IS {'NOT ' if negate else ''}NULL",
                    lambda r: json_is_null(walk(meta[r], path)) != negate, lambda r: False)
        if pick < 0.64:
            # A minus sign before an item is refused ("Can't apply minus on
            # string.").
            items = [self.json_literal(signed=False) for _ in range(self.rng.randint(1, 4))]
            listed = ", ".join(json_literal_text(x) for x in items)

            def member(r):
                v = walk(meta[r], path)
                return v is not MISSING and any(json_equal(x, v) for x in items)
            return f"{text} IN ({listed})", member, lambda r: False
        if pick < 0.74:
            lo, hi = sorted([self.rng.randint(0, 20) / 4 for _ in range(2)])
            if self.rng.random() < 0.5:
                lo, hi = int(math.floor(lo)), int(math.ceil(hi))

            def within(r):
                v = walk(meta[r], path)
                return v is not MISSING and (json_equal(v, lo) or not json_less(v, lo)) and json_compare(v, hi) <= 0
            return f"{text} BETWEEN {json_literal_text(lo)} AND {json_literal_text(hi)}", within, lambda r: False
        if pick < 0.86:
            # 's' is in every row: a missing key would fail the query.
            pattern = self.rng.choice(["a%", "%b", "%", "a?", "?", "%a%", "ab", "A%", "a_b", "é%"])
            negate = self.rng.random() < 0.3

            def matches(r):
                v = meta[r]["s"]
                return isinstance(v, str) and like(v, pattern) != negate
            return f"meta['s'] {'NOT ' if negate else ''}LIKE {sql_text(pattern)}", matches, lambda r: False
        needle = self.json_literal(signed=False) if self.rng.random() < 0.6 else self.rng.choice(["a", "b", "", "é"])
        target_text, target = self.rng.choice([("meta['arr']", ["arr"]), ("meta['s']", ["s"]),
                                               ("meta['n']", ["n"]), ("meta['o']['x']", ["o", "x"])])
        return (f"CONTAINS({target_text}, {json_literal_text(needle)})",
                lambda r: json_contains(walk(meta[r], target), needle), lambda r: False)


class Generator(JsonPredicates):
    def __init__(self, seed, table):
        self.rng = random.Random(seed * 7919 + 3)
        self.t = table

    # -- array operands, one row of shape (k,) or (3, 4) each ------------
    def column(self, names=("v", "w", "iv", "m", "nv", "e")):
        name = self.rng.choice(names)
        if name == "nv":
            return Vec("nv", lambda r: self.t.nv[r], "float32", (4,), nullable=True)
        data = getattr(self.t, name)
        dtype = data.dtype.name
        return Vec(name, lambda r, d=data: d[r], dtype, data.shape[1:], nan=name == "v")

    def slice_of(self, base):
        """A slice of the first dimension (and, for m, an index or slice of
        the second), as written in the language."""
        extent = base.shape[0]
        start = self.rng.randint(0, extent - 1)
        stop = self.rng.randint(start, extent + 2)
        step = self.rng.choice([1, 1, 1, 2, 3])
        pick = self.rng.random()
        if pick < 0.15:
            text, index = f":{stop}", slice(0, stop)
        elif pick < 0.3:
            text, index = f"{start}:", slice(start, None)
        else:
            text, index = f"{start}:{stop}", slice(start, stop)
        if step > 1 and not text.endswith(":"):
            text, index = f"{text}:{step}", slice(index.start, index.stop, step)
        length = len(range(*index.indices(extent)))

        def sliced(select):
            return lambda r: None if base.value(r) is None else base.value(r)[select]
        if len(base.shape) == 2 and self.rng.random() < 0.6:
            j = self.rng.randint(0, base.shape[1] - 1)
            if self.rng.random() < 0.5:
                return Vec(f"{base.ours}[{text}, {j}]", sliced((index, j)), base.dtype, (length,), nan=base.nan)
            b = self.rng.randint(0, base.shape[1])
            return Vec(f"{base.ours}[{text}, {b}:]", sliced((index, slice(b, None))), base.dtype,
                       (length, base.shape[1] - b), nan=base.nan)
        shape = (length,) + tuple(base.shape[1:])
        return Vec(f"{base.ours}[{text}]", sliced(index), base.dtype, shape, nan=base.nan, nullable=base.nullable)

    def vector(self, depth=1):
        """An array-valued expression: a column, a slice of one, a row of
        the matrix column, or an elementwise operation over such values."""
        pick = self.rng.random()
        if depth > 0 and pick < 0.35:
            return self.elementwise(depth - 1)
        base = self.column()
        if pick < 0.55:
            return base
        if base.ours == "m" and self.rng.random() < 0.5:
            i = self.rng.randint(0, 2)
            return Vec(f"m[{i}]", lambda r: self.t.m[r][i], "float32", (4,))
        if base.ours in ("v", "w", "iv") and self.rng.random() < 0.2:
            # Row r at the positions that row r of ix lists.
            return Vec(f"{base.ours}[ix]", lambda r: base.value(r)[self.t.ix[r]], base.dtype, (3,), nan=base.nan)
        return self.slice_of(base)

    def partner(self, a):
        """A second operand of a's shape: a column or an ARRAY literal of that
        shape, or a number literal."""
        pick = self.rng.random()
        if pick < 0.35:
            if self.rng.random() < 0.5:
                k = self.rng.choice([0, 1, 2, 3, 7])
                k = -k if self.rng.random() < 0.3 else k
                return Vec(str(k) if k >= 0 else f"({k})", lambda r: np.int64(k), "int64", ())
            x = self.rng.randint(-12, 12) / 4
            return Vec(float_literal(x), lambda r: np.float64(x), "float64", ())
        if len(a.shape) == 1 and self.rng.random() < 0.3:
            # A slice of a column of the same length.
            name = self.rng.choice(["v", "w", "iv"])
            data = getattr(self.t, name)
            start = self.rng.randint(0, DIM - a.shape[0])
            stop = start + a.shape[0]
            return Vec(f"{name}[{start}:{stop}]", lambda r: data[r][start:stop], data.dtype.name, a.shape,
                       nan=name == "v")
        if pick < 0.55 and len(a.shape) == 1 and a.shape[0] > 0:
            values = np.array([self.rng.randint(-8, 8) / 4 for _ in range(a.shape[0])], dtype=np.float32)
            return Vec(array_literal(values), lambda r: values, "float32", a.shape)
        same = [n for n in ("v", "w", "iv", "e") if a.shape == (DIM,)] + (["m"] if a.shape == (3, 4) else []) + \
            (["nv"] if a.shape == (4,) else [])
        if same:
            return self.column(tuple(same))
        values = np.array([self.rng.randint(-8, 8) / 4 for _ in range(int(np.prod(a.shape)))], dtype=np.float32)
        if len(a.shape) == 1 and a.shape[0] > 0:
            return Vec(array_literal(values), lambda r: values, "float32", a.shape)
        return Vec("1", lambda r: np.int64(1), "int64", ())

    def elementwise(self, depth):
        a = self.vector(depth)
        pick = self.rng.random()
        if pick < 0.15:
            return Vec(f"ABS({a.ours})", lambda r: None if a.value(r) is None else np.abs(a.value(r)), a.dtype,
                       a.shape, nan=a.nan, nullable=a.nullable, loose=a.loose)
        b = self.partner(a)
        op = self.rng.choice("+-*")
        dtype = promote(a.dtype, b.dtype)
        if dtype == "int32" and op != "-":
            # Two int32 rows meet in int32, where a sum or product of the
            # large rows leaves the dtype and fails the query.
            op = "-"
        if dtype == "int32":
            b = Vec("1", lambda r: np.int64(1), "int64", ())
            dtype = "int64"
        if self.rng.random() < 0.2 and b.shape == ():
            a, b = b, a
        numpy_op = {"+": np.add, "-": np.subtract, "*": np.multiply}[op]
        shape = a.shape if a.shape != () else b.shape
        loose = a.loose or b.loose
        if () in (a.shape, b.shape) and int(np.prod(shape)) == 1:
            # A row of one element against a scalar gives a scalar (numpy
            # would keep the row's shape).
            shape, loose = (), True

        def value(r):
            x, y = a.value(r), b.value(r)
            if x is None or y is None:
                # A missing operand gives a missing row.
                return None
            with np.errstate(all="ignore"):
                out = numpy_op(np.asarray(x).astype(dtype), np.asarray(y).astype(dtype))
            return out.reshape(shape)
        return Vec(f"{a.operand()} {op} {b.operand()}", value, dtype, shape, nan=a.nan or b.nan, compound=True,
                   nullable=a.nullable or b.nullable, loose=loose)

    # -- one number per row ----------------------------------------------
    def element(self):
        base = self.column()
        if base.ours == "m":
            i, j = self.rng.randint(0, 2), self.rng.randint(0, 3)
            text = f"m[{i}, {j}]" if self.rng.random() < 0.5 else f"m[{i}][{j}]"
            return Vec(text, lambda r: self.t.m[r][i, j], "float32", ())
        k = self.rng.randint(0, base.shape[0] - 1)
        return Vec(f"{base.ours}[{k}]", lambda r: None if base.value(r) is None else base.value(r)[k], base.dtype, (),
                   nan=base.nan, nullable=base.nullable)

    def reduced(self):
        if self.rng.random() < 0.2:
            a = Vec("vl", lambda r: self.t.vl[r], "float32", None)
        else:
            a = self.vector()
        name = self.rng.choice(["SUM", "PROD", "AVG", "AMIN", "AMAX", "L1_NORM", "L2_NORM", "LINF_NORM"])
        d = a.dtype
        if np.dtype(d).kind in "iu" and ((name == "SUM" and not sums_fit(a, self.t.rows)) or
                                         (name == "PROD" and not products_fit(a, self.t.rows))):
            # A sum or product past the dtype fails the query (tested on its
            # own): the sweep takes the largest element instead.
            name = "AMAX"
        text = f"{name}({a.ours})"
        if a.nullable:
            # A reduction of a missing row is missing.
            inner = a
            reduced = self.reduction_of(name, text, Vec(inner.ours, lambda r: inner.value(r), d, None, nan=inner.nan))
            return Vec(text, lambda r: None if inner.value(r) is None else reduced.value(r), reduced.dtype, (),
                       nan=reduced.nan, nullable=True)
        return self.reduction_of(name, text, a)

    def reduction_of(self, name, text, a):
        d = a.dtype
        if name == "SUM":
            return Vec(text, lambda r: sequential_sum(a.value(r), d), d, (), nan=a.nan)
        if name == "PROD":
            return Vec(text, lambda r: sequential_product(a.value(r), d), d, (), nan=a.nan)
        if name == "AVG":
            def mean(r):
                values = np.asarray(a.value(r), dtype=np.float64).reshape(-1)
                if len(values) == 0:
                    # The mean of an empty row is 0.
                    return np.float64(0)
                with np.errstate(all="ignore"):
                    return np.float64(sequential_sum(values, "float64") / np.float64(len(values)))
            return Vec(text, mean, "float64", (), nan=True)
        if name in ("AMIN", "AMAX"):
            better = np.less if name == "AMIN" else np.greater
            return Vec(text, lambda r: extreme(a.value(r), better, d), d, (), nan=a.nan)
        norm = {"L1_NORM": l1, "L2_NORM": l2, "LINF_NORM": linf}[name]
        return Vec(text, lambda r: norm(a.value(r)), "float32", (), nan=a.nan and name != "LINF_NORM")

    def similarity(self):
        a = self.vector()
        while len(a.shape) != 1 or a.nullable:
            a = self.vector()
        b = self.partner(a)
        while b.shape != a.shape or b.nullable:
            b = self.partner(a)
        if self.rng.random() < 0.3:
            a, b = b, a
        dtype = promote(a.dtype, b.dtype)
        nan = a.nan or b.nan
        if np.dtype(dtype).kind in "iu" and not dots_fit(a, b, self.t.rows, dtype):
            # An integer dot product past the dtype fails the query (tested on
            # its own), COSINE_SIMILARITY's too: the sweep takes a reduction.
            return self.reduced()
        if self.rng.random() < 0.5:
            return Vec(f"DOT({a.ours}, {b.ours})", lambda r: dot(a.value(r), b.value(r), dtype), dtype, (),
                       near=dtype == "float32", nan=nan)
        return Vec(f"COSINE_SIMILARITY({a.ours}, {b.ours})", lambda r: cosine(a.value(r), b.value(r), dtype),
                   promote(dtype, "float32"), (), near=True, nan=nan)

    def maxsim(self):
        """MAXSIM of the matrix column (the document) and a query matrix
        literal: per query row the best cosine with a document row, floored
        at 0, summed."""
        query = np.array([[self.rng.randint(-4, 4) / 2 for _ in range(4)] for _ in range(self.rng.randint(1, 3))],
                         dtype=np.float32)
        literal = "ARRAY[" + ", ".join(array_literal(q) for q in query) + "]"

        def score(r):
            def unit(rows):
                norms = np.sqrt((rows.astype(np.float64) ** 2).sum(axis=1, keepdims=True))
                return np.divide(rows, norms, out=np.zeros(rows.shape), where=norms != 0)
            best = (unit(query) @ unit(self.t.m[r]).T).max(axis=1)
            return np.float32(np.maximum(best, 0).sum())
        return Vec(f"MAXSIM(m, {literal})", score, "float32", (), near=True)

    def contains(self):
        """CONTAINS(x, k) of an array column: some element equals k."""
        name = self.rng.choice(["iv", "w", "ix"])
        data = getattr(self.t, name)
        k = self.rng.choice([0, 1, 2, 3, 5]) if name != "w" else self.rng.choice([0.0, 0.25, 1.5, -2.0])
        return (f"CONTAINS({name}, {k})", lambda r: bool(np.any(data[r] == k)), lambda r: False)

    def number(self):
        pick = self.rng.random()
        if pick < 0.35:
            e = self.element()
        elif pick < 0.7:
            e = self.reduced()
        elif pick < 0.75:
            e = self.maxsim()
        else:
            e = self.similarity()
        if self.rng.random() < 0.2 and not e.near:
            k = self.rng.choice([2, 3, -1])
            dtype = promote(e.dtype, "int64")
            return Vec(f"{e.operand()} * {k if k > 0 else f'({k})'}",
                       lambda r: None if e.value(r) is None else np.dtype(dtype).type(
                           np.asarray(e.value(r)).astype(dtype) * k), dtype, (),
                       nan=e.nan, compound=True, nullable=e.nullable)
        return e

    # -- predicates: (text, model test of row r, rows the model leaves open)
    def number_literal(self, e):
        if self.rng.random() < 0.6:
            k = self.rng.randint(-6, 6)
            return (str(k) if k >= 0 else f"({k})"), np.int64(k), "int64"
        x = self.rng.randint(-40, 40) / 8
        return float_literal(x), np.float64(x), "float64"

    def comparison(self):
        e = self.number()
        text, x, xdtype = self.number_literal(e)
        op = self.rng.choice(["=", "<>", "<", "<=", ">", ">="])
        meet = promote(e.dtype, xdtype)
        test = COMPARE[op]

        def holds(r):
            if e.value(r) is None:
                return None
            left = np.asarray(e.value(r)).astype(meet)
            return bool(test(left, np.asarray(x).astype(meet)))

        def open_row(r):
            # A score added in an order of its own may fall either side of a
            # bound it nearly equals.
            if e.value(r) is None:
                return False
            value = float(e.value(r))
            return e.near and math.isfinite(value) and abs(value - float(x)) <= 1e-5 * max(1.0, abs(value))
        return f"{e.ours} {op} {text}", holds, open_row

    def array_test(self):
        """ALL, ANY or ALL_STRICT of an elementwise comparison (or of the
        row itself: nonzero elements, a NaN counting as nonzero)."""
        a = self.vector()
        name = self.rng.choice(["ALL", "ANY", "ALL_STRICT"])
        if self.rng.random() < 0.25:
            inner_text, inner = a.ours, lambda r: None if a.value(r) is None else np.asarray(a.value(r)) != 0
        else:
            op = self.rng.choice(["=", "<>", "<", "<=", ">", ">="])
            if self.rng.random() < 0.5:
                b = self.partner(a)
            else:
                text, x, xdtype = self.number_literal(a)
                b = Vec(text, lambda r, x=x: x, xdtype, ())
            meet = promote(a.dtype, b.dtype)

            def inner(r):
                x, y = a.value(r), b.value(r)
                if x is None or y is None:
                    return None
                with np.errstate(all="ignore"):
                    return COMPARE[op](np.asarray(x).astype(meet), np.asarray(y).astype(meet))
            inner_text = f"{a.operand()} {op} {b.operand()}"
        test = {"ALL": lambda t: bool(np.all(t)), "ANY": lambda t: bool(np.any(t)),
                # ALL_STRICT: false for an empty row.
                "ALL_STRICT": lambda t: bool(np.size(t) and np.all(t))}[name]
        # A missing row is neither all nor any: false, and NOT selects it.
        return f"{name}({inner_text})", lambda r: False if inner(r) is None else test(inner(r)), lambda r: False

    def null_test(self):
        """IS NULL holds for a missing row and for a row of one dimension of
        extent 0."""
        a = self.vector() if self.rng.random() < 0.7 else self.element()
        negate = self.rng.random() < 0.4

        def null(r):
            x = a.value(r)
            return x is None or (np.ndim(x) == 1 and np.size(x) == 0)
        return f"{a.operand()} IS {'NOT ' if negate else ''}NULL", lambda r: null(r) != negate, lambda r: False

    def predicate(self, depth=1):
        pick = self.rng.random()
        if depth > 0 and pick < 0.25:
            (lt, lh, lo), (rt, rh, ro) = self.predicate(depth - 1), self.predicate(depth - 1)
            if self.rng.random() < 0.5:
                return f"({lt}) AND ({rt})", lambda r: both(lh(r), rh(r)), lambda r: lo(r) or ro(r)
            return f"({lt}) OR ({rt})", lambda r: either(lh(r), rh(r)), lambda r: lo(r) or ro(r)
        if depth > 0 and pick < 0.32:
            text, holds, open_row = self.predicate(depth - 1)
            # The negation of a missing test is missing.
            return f"NOT ({text})", lambda r: None if holds(r) is None else not holds(r), open_row
        pick = self.rng.random()
        if pick < 0.42:
            return self.comparison()
        if pick < 0.55:
            return self.array_test()
        if pick < 0.62:
            return self.null_test()
        if pick < 0.66:
            return self.contains()
        return self.json_predicate()


def both(a, b):
    """AND of three-valued tests (None: missing)."""
    if a is False or b is False:
        return False
    return None if a is None or b is None else True


def either(a, b):
    if a is True or b is True:
        return True
    return None if a is None or b is None else False


COMPARE = {"=": np.equal, "<>": np.not_equal, "<": np.less, "<=": np.less_equal, ">": np.greater,
           ">=": np.greater_equal}


# -- running the queries ----------------------------------------------------
def same_values(got, want, near):
    got, want = np.asarray(got), np.asarray(want)
    if got.shape != want.shape:
        return False
    g, w = got.astype(np.float64).reshape(-1), want.astype(np.float64).reshape(-1)
    nan = np.isnan(w)
    if not np.array_equal(nan, np.isnan(g)):
        return False
    g, w = g[~nan], w[~nan]
    if not near:
        return np.array_equal(g, w)
    finite = np.isfinite(w)
    return np.array_equal(g[~finite], w[~finite]) and np.allclose(g[finite], w[finite], rtol=1e-5, atol=1e-6)


def plain_json(value):
    """A JSON value read back, as plain Python values; the numpy scalar
    types tell integers, floats and booleans apart."""
    if value is None:
        return None
    if isinstance(value, _morvenic.core.Dict):
        return {k: plain_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain_json(v) for v in value]
    value = np.asarray(value)
    if value.dtype.kind in "US":
        return str(value)
    assert value.dtype in (np.int64, np.float64, np.bool_), value.dtype
    return value.item()


def typed_json(value):
    """The kinds of a JSON value, to tell 1 from 1.0 and true."""
    if isinstance(value, dict):
        return {k: typed_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [typed_json(v) for v in value]
    return type(value).__name__


def rows_of(view, name):
    """The rows of a result column, read one by one."""
    column = view[name]
    return [column[i] for i in range(len(view))]


def range_rows_of(view, name):
    """The rows of a result column, read by one range read."""
    if len(view) == 0:
        return []
    return list(view[name][0:len(view)])


def order_by_number(ids, keys, descending):
    """Rows by value, NaN keys last both ways; equal keys in row order
    ascending and in reverse row order descending."""
    numbered = [(k, i) for k, i in zip(keys, ids) if not math.isnan(k)]
    nans = [i for k, i in zip(keys, ids) if math.isnan(k)]
    if descending:
        return [i for _, i in sorted(numbered, key=lambda p: (-p[0], -p[1]))] + sorted(nans, reverse=True)
    return [i for _, i in sorted(numbered)] + nans


def row_difference(g, w, e):
    """How our row g differs from the model's w for expression e; empty when
    they agree."""
    if w is None or g is None:
        return "" if w is None and g is None else f"ours {g!r}, model {w!r}"
    if e.loose and np.size(g) == np.size(w) == 1:
        g, w = np.asarray(g).reshape(()), np.asarray(w).reshape(())
    if not same_values(g, w, e.near):
        return f"ours {np.asarray(g).tolist()!r}, model {np.asarray(w).tolist()!r}"
    if np.asarray(g).dtype != np.asarray(w).dtype:
        return f"ours dtype {np.asarray(g).dtype}, model {np.asarray(w).dtype}"
    return ""


class Sweep:
    def __init__(self, seed, rows):
        self.seed = seed
        self.t = Table(seed, rows)
        self.url = self.t.write()
        self.gen = Generator(seed, self.t)
        self.failures = []
        self.checked = 0

    def fail(self, query, message):
        self.failures.append(f"seed {self.seed}: {query}\n    {message}")

    def run(self, text):
        self.checked += 1
        return _morvenic.sqx.query(text.replace("{T}", f'"{self.url}"'))

    def where(self):
        """A random filter, or none."""
        if self.gen.rng.random() < 0.5:
            return "", lambda r: True, lambda r: False
        text, holds, open_row = self.gen.predicate(0)
        return f" WHERE {text}", holds, open_row

    def json_selected(self):
        """A JSON path in the SELECT list: numbers read as int64 or float64,
        booleans as bool, texts as str, objects as Dict, arrays as lists of
        such values, and a missing key or a JSON null as None."""
        text, path = self.gen.rng.choice(JSON_PATHS + [("meta['arr']", ["arr"])])
        query = f"SELECT id, {text} AS x FROM {{T}}"
        try:
            got = [plain_json(v) for v in rows_of(self.run(query), "x")]
            ranged = [plain_json(v) for v in range_rows_of(self.run(query), "x")]
        except Exception as error:  # noqa: BLE001
            self.fail(query, f"failed: {error!r}")
            return
        if len(ranged) != len(got):
            self.fail(query, f"range read: {len(ranged)} rows, {len(got)} read one by one")
            return
        for how, values in (("row", got), ("range read, row", ranged)):
            for r, g in enumerate(values):
                v = walk(self.t.meta[r], path)
                w = None if v is MISSING else v
                if g != w or typed_json(g) != typed_json(w):
                    self.fail(query, f"{how} {r}: ours {g!r}, model {w!r}")
                    return

    def selected(self):
        if self.gen.rng.random() < 0.12:
            self.json_selected()
            return
        e = self.gen.rng.choice([self.gen.number, self.gen.number, self.gen.vector])()
        clause, holds, open_row = self.where()
        text = f"SELECT id, {e.ours} AS x FROM {{T}}{clause}"
        want_ids = [r for r in range(self.t.rows) if holds(r) is True]
        try:
            view = self.run(text)
            got_ids = [int(i) for i in rows_of(view, "id")]
            got = rows_of(view, "x")
            # The first range read of the column, with the rows of no read
            # before it, and then the rows read one by one.
            ranged = range_rows_of(self.run(text), "x")
        except Exception as error:  # noqa: BLE001 (reported with the query)
            self.fail(text, f"failed: {error!r}")
            return
        left_open = {r for r in range(self.t.rows) if open_row(r)}
        if [r for r in got_ids if r not in left_open] != [r for r in want_ids if r not in left_open]:
            self.fail(text, f"rows: ours {got_ids[:10]}..., model {want_ids[:10]}...")
            return
        if len(ranged) != len(got_ids):
            self.fail(text, f"range read: {len(ranged)} rows, {len(got_ids)} read one by one")
            return
        for how, values in (("row", got), ("range read, row", ranged)):
            for r, g in zip(got_ids, values):
                problem = row_difference(g, e.value(r), e)
                if problem:
                    self.fail(text, f"{how} {r}: {problem}")
                    return

    def filtered(self):
        text, holds, open_row = self.gen.predicate(1)
        query = f"SELECT id FROM {{T}} WHERE {text}"
        try:
            got = [int(i) for i in rows_of(self.run(query), "id")]
        except Exception as error:  # noqa: BLE001
            self.fail(query, f"failed: {error!r}")
            return
        left_open = {r for r in range(self.t.rows) if open_row(r)}
        want = [r for r in range(self.t.rows) if holds(r) is True and r not in left_open]
        got_fixed = [r for r in got if r not in left_open]
        if got_fixed != want:
            only_ours = sorted(set(got_fixed) - set(want))[:8]
            only_model = sorted(set(want) - set(got_fixed))[:8]
            self.fail(query, f"only ours {only_ours}, only model {only_model}")

    def ordered(self):
        descending = self.gen.rng.random() < 0.5
        direction = " DESC" if descending else ""
        if self.gen.rng.random() < 0.4:
            text, path = self.gen.rng.choice([p for p in JSON_PATHS if p[1][0] in ("n", "s", "o")])
            clause, holds, open_row = self.where()
            query = f"SELECT id FROM {{T}}{clause} ORDER BY {text}{direction}"
            rows = [r for r in range(self.t.rows) if holds(r) is True]

            def cmp(a, b):
                # A missing key orders as JSON null.
                va, vb = (walk(self.t.meta[r], path) for r in (a, b))
                va, vb = (None if v is MISSING else v for v in (va, vb))
                return json_compare(va, vb)
            want = sorted(rows, key=functools.cmp_to_key(cmp))
            if descending:
                want.reverse()
        else:
            e = self.gen.number()
            # An ORDER BY over the embedding column with a LIMIT may be served
            # by its index, whose answers are near, not exact.
            while e.near or re.search(r"\be\b", e.ours):
                e = self.gen.number()
            clause, holds, open_row = self.where()
            query = f"SELECT id FROM {{T}}{clause} ORDER BY {e.ours}{direction}"
            rows = [r for r in range(self.t.rows) if holds(r) is True]
            # A missing float key orders as NaN: last both ways.
            want = order_by_number(rows, [math.nan if e.value(r) is None else float(e.value(r)) for r in rows],
                                   descending)
        limit = self.gen.rng.choice([None, None, 1, 7, 40])
        if limit is not None:
            query += f" LIMIT {limit}"
            want = want[:limit]
        if any(open_row(r) for r in range(self.t.rows)):
            return
        try:
            got = [int(i) for i in rows_of(self.run(query), "id")]
        except Exception as error:  # noqa: BLE001
            self.fail(query, f"failed: {error!r}")
            return
        if got != want:
            first = next((k for k, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            self.fail(query, f"first difference at {first}: ours {got[first:first + 5]}, model {want[first:first + 5]}")


# (seed, rows): tables within one batch and tables over several.
SEEDS = [(1, 40), (2, 300), (3, 1100), (4, 130)]


@pytest.mark.parametrize("seed, rows", SEEDS)
def test_random_array_and_json_expressions_read_what_the_model_computes(seed, rows):
    sweep = Sweep(seed, rows)
    for _ in range(80):
        sweep.selected()
    for _ in range(80):
        sweep.filtered()
    for _ in range(40):
        sweep.ordered()
    assert not sweep.failures, f"{len(sweep.failures)} of {sweep.checked} queries:\n" + "\n".join(sweep.failures[:12])


def pinned_table():
    """Three rows whose values the pinned cases name."""
    t = Table(0, 3)
    t.v = np.array([[1, 2, 0, 0, 0, 0, 0, 3], [0] * 8, [-1, 0.5, 0, 0, 0, 0, 0, 0]], dtype=np.float32)
    t.meta = [{"n": 1, "s": "", "arr": []}, {"n": -2.5, "s": "b", "arr": [1]}, {"s": "ab"}]
    return t


# Filters whose rows cannot be computed fail the query with the error of the
# row, as the same expression in the SELECT list does, instead of matching
# no row; and refusals of the language. (query, the text of the error)
PINNED_ERRORS = [
    ("SELECT id FROM {T} WHERE DOT(v[0:2], ARRAY[1.0]) > 0", "Can't compute dot product of different length arrays."),
    ("SELECT id, DOT(v[0:2], ARRAY[1.0]) AS x FROM {T}", "Can't compute dot product of different length arrays."),
    ("SELECT id FROM {T} WHERE COSINE_SIMILARITY(v[7:8] * 2, ARRAY[1.0]) >= -1",
     "Can't compute dot product of different length arrays."),
    ("SELECT id FROM {T} WHERE SUM(v[0:2] + ARRAY[1.0, 2.0, 3.0]) > 0",
     "Can't apply operation on arrays with different shapes."),
    ("SELECT id FROM {T} WHERE ANY(v[0:2] > ARRAY[1.0, 2.0, 3.0])",
     "Can't apply operation on arrays with different shapes."),
    ("SELECT id FROM {T} WHERE NOT (DOT(v[0:2], ARRAY[1.0]) > 0)",
     "Can't compute dot product of different length arrays."),
    # A minus sign before a JSON IN item or BETWEEN bound is refused.
    ("SELECT id FROM {T} WHERE meta['n'] IN (1, -2.5)", "Can't apply minus on string."),
    ("SELECT id FROM {T} WHERE meta['n'] BETWEEN -3 AND 3", "Can't apply minus on string."),
    # An array at the path has no row form for IS NULL.
    ("SELECT id FROM {T} WHERE meta['arr'] IS NULL", "Can't convert array to json."),
]


@pytest.mark.parametrize("query, error", PINNED_ERRORS)
def test_pinned_queries_fail_with_the_error_of_their_rows(query, error):
    t = pinned_table()
    url = t.write()
    with pytest.raises(RuntimeError) as raised:
        view = _morvenic.sqx.query(query.replace("{T}", f'"{url}"'))
        rows_of(view, view.schema.columns[-1].name)
    assert error in str(raised.value)


def fractional_keys_table():
    """Integer rows whose norms, means, cosines and roots differ only in
    their fractions."""
    t = Table(0, 4)
    t.iv = np.zeros((4, DIM), dtype=np.int32)
    t.iv[0, :3] = 2
    t.iv[1, :2] = [3, 1]
    t.iv[2, :7] = 1
    t.iv[3, 0] = 3
    return t


UNIT = np.eye(DIM, dtype=np.float32)[0]
# Keys computed from integer rows whose values are floats: (key, numpy's key
# of the rows). Taken in the integer dtype of their argument, they would
# order and group by their integer parts.
FRACTIONAL_KEYS = [
    ("L2_NORM(iv)", lambda iv: np.array([l2(r) for r in iv])),
    ("AVG(iv)", lambda iv: iv.astype(np.float64).mean(axis=1)),
    ("SQRT(iv)[0]", lambda iv: np.sqrt(iv[:, 0].astype(np.float32))),
    (f"COSINE_SIMILARITY(iv, {array_literal(UNIT)})", lambda iv: np.array([cosine(r, UNIT, "float64") for r in iv])),
]


@pytest.mark.parametrize("key, model", FRACTIONAL_KEYS, ids=[k for k, _ in FRACTIONAL_KEYS])
def test_float_keys_of_integer_rows_order_and_group_by_their_value(key, model):
    t = fractional_keys_table()
    url = t.write()
    keys = model(t.iv)
    ascending = np.argsort(keys, kind="stable").tolist()
    # The fixture tells the keys apart from their integer parts.
    assert ascending != np.argsort(np.trunc(keys), kind="stable").tolist()
    assert len(set(keys.tolist())) > len(set(np.trunc(keys).tolist()))
    view = _morvenic.sqx.query(f'SELECT id FROM "{url}" ORDER BY {key}')
    assert [int(i) for i in rows_of(view, "id")] == ascending
    view = _morvenic.sqx.query(f'SELECT id FROM "{url}" ORDER BY {key} DESC')
    assert [int(i) for i in rows_of(view, "id")] == ascending[::-1]
    groups = _morvenic.sqx.query(f'SELECT id FROM "{url}" GROUP BY {key}')
    want = [[r for r in range(4) if keys[r] == k] for k in dict.fromkeys(keys.tolist())]
    assert [np.asarray(g).reshape(-1).tolist() for g in rows_of(groups, "id")] == want


def test_missing_rows_stay_missing_under_subscripts():
    """A subscript of a missing row of a nullable array column is missing:
    the read shows None, every test of it is false (NOT too) and IS NULL
    holds, instead of the query failing on the row."""
    t = Table(0, 4)
    t.nv = [np.array([1, 2, 3, 4], np.float32), None, np.array([-1, -2, 5, 6], np.float32), None]
    url = t.write()

    def run(text):
        return _morvenic.sqx.query(text.replace("{T}", f'"{url}"'))
    view = run("SELECT id, nv[1] AS x, nv[1:3] AS y, nv[2] * 2 AS z FROM {T}")
    assert [None if x is None else float(x) for x in rows_of(view, "x")] == [2.0, None, -2.0, None]
    assert [None if y is None else np.asarray(y).tolist() for y in rows_of(view, "y")] == [[2, 3], None, [-2, 5], None]
    assert [None if z is None else float(z) for z in rows_of(view, "z")] == [6.0, None, 10.0, None]
    for where, ids in [("nv[1] > 0", [0]), ("NOT (nv[1] > 0)", [2]), ("nv[1] IS NULL", [1, 3]),
                       ("nv[0:2] IS NOT NULL", [0, 2]), ("ALL(nv[1:3] > 0)", [0]), ("nv[3] = 6 OR nv[0] = 1", [0, 2]),
                       # The norm of a missing row is missing too: every
                       # test of it, and NOT of one, leaves the row out.
                       ("(L2_NORM(nv) < 1) OR (nv[1] > 0)", [0]), ("(L2_NORM(nv) > 1) OR (nv[1] > 0)", [0, 2]),
                       ("(L2_NORM(nv) < 1) AND (nv[1] > 0)", []), ("NOT ((L2_NORM(nv) > 1) AND (nv[1] > 0))", [2]),
                       ("L2_NORM(nv) IS NULL", [1, 3]),
                       ("NOT ((L2_NORM(nv) < 1) AND (nv[1] > 0))", [0, 2])]:
        assert [int(i) for i in rows_of(run(f"SELECT id FROM {{T}} WHERE {where}"), "id")] == ids, where
