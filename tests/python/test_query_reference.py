"""Random queries over random tables, answered by the query language and by
DuckDB over the same values and compared. Each seed makes one table and its
queries, so a failure reproduces from the seed and the query printed.

Where our rules differ from SQL, the DuckDB side spells our rule out:

- Arithmetic and comparisons compute in the dtype the promotion table gives
  for the two operands (an integer literal is an int64, a fractional one a
  float64): uint64 with a signed integer meets in float64, float32 with a
  32- or 64-bit integer in float64. DuckDB computes the exact value (as
  HUGEINT or DOUBLE); the test casts it to our dtype. An integer sum,
  difference or product that leaves its dtype fails the query naming the
  operation. True division is floating: both operands are converted to
  float16 for 8- and 16-bit integers, float32 for 32-bit types, float64 for
  64-bit ones (so every column divided by an integer literal is float64),
  and numpy divides the values DuckDB reads in that type. The remainder
  takes the dividend's sign in both engines; a zero divisor fails the
  query, integer or float.
- Negation and ABS keep the dtype of a signed column; negation of an
  unsigned column gives the signed type of its width. A negation or ABS
  whose value does not fit that dtype (of the minimum, of an unsigned value
  above 2^(bits - 1)) fails the query, as + - * past their dtype do.
- Comparisons follow IEEE: any ordering or equality with a NaN is false, <>
  with a NaN is true; DuckDB ranks NaN above every number and equal to
  itself, so its side tests isnan() explicitly.
- BETWEEN and IN compare a column with literals as real numbers: a
  fractional bound of an integer column rounds inwards and a literal outside
  the column's range matches nothing.
- A missing value of a nullable column fails every comparison, and NOT of
  such a comparison too, as SQL's NULL does; but it is in no IN list and
  within no BETWEEN range, so NOT IN and NOT BETWEEN select it (the
  membership and range tests answer true or false for every row).
- An integer converted to a float (to meet a float operand) is rounded once,
  correctly: the DuckDB side converts from BIGINT or UBIGINT, never from
  HUGEINT, whose conversion can round twice.
- The text column, declared without Nullable, holds no missing value: an
  empty text is a value like any other (= '' selects it, IS NULL never). LIKE writes any run of characters as '%' and one character as '?';
  '_' is literal; ILIKE lower-cases ASCII letters. BETWEEN orders texts by
  their bytes.
- ORDER BY of one key orders by its exact value (no narrowing of
  64-bit keys); equal keys keep row order ascending and come out in reverse
  row order descending; NaN keys come last in both directions; -0.0 and 0.0
  are one key; a missing key of the nullable int32 column orders after
  every value in both directions, as NaN does. Texts order by their bytes,
  a missing text as the empty one.
  Without ORDER BY, LIMIT and OFFSET cut the rows in row order.
- GROUP BY makes one group per key, in the order of each group's first row;
  all NaN keys are one group, -0.0 and 0.0 one key, and missing keys one
  group apart from NaN and from every value.
"""
import math
import random
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt
from duckdb_reference import DuckDB
from text_rows import sql_text

# name: (numpy dtype, DuckDB type)
INTEGERS = {
    "i8": (np.int8, "TINYINT"),
    "i16": (np.int16, "SMALLINT"),
    "i32": (np.int32, "INTEGER"),
    "i64": (np.int64, "BIGINT"),
    "u8": (np.uint8, "UTINYINT"),
    "u16": (np.uint16, "USMALLINT"),
    "u32": (np.uint32, "UINTEGER"),
    "u64": (np.uint64, "UBIGINT"),
}
FLOATS = {"f32": (np.float32, "FLOAT"), "f64": (np.float64, "DOUBLE")}
NUMBERS = {**INTEGERS, **FLOATS}
# A nullable int32 column: a third of its rows missing.
NULLABLE = "n32"

# The promotion of two numeric dtypes, by the rules the table is made of.
SIGNED = {"int8": 8, "int16": 16, "int32": 32, "int64": 64}
UNSIGNED = {"uint8": 8, "uint16": 16, "uint32": 32, "uint64": 64}


def promote(a, b):
    if a == b:
        return a
    if a in ("float64",) or b in ("float64",):
        return "float64"
    if "float32" in (a, b):
        other = b if a == "float32" else a
        small = ("uint8", "uint16", "int8", "int16")
        return "float32" if other in small else "float64"
    if a in SIGNED and b in SIGNED:
        return a if SIGNED[a] > SIGNED[b] else b
    if a in UNSIGNED and b in UNSIGNED:
        return a if UNSIGNED[a] > UNSIGNED[b] else b
    s, u = (a, b) if a in SIGNED else (b, a)
    if u == "uint64":
        return "float64"
    if SIGNED[s] > UNSIGNED[u]:
        return s
    return f"int{2 * UNSIGNED[u]}"


def integer_range(dtype):
    info = np.iinfo(np.dtype(dtype))
    return int(info.min), int(info.max)


def division_dtype(promoted):
    if promoted in ("uint8", "uint16", "int8", "int16"):
        return "float16"
    if promoted in ("uint32", "int32", "float32"):
        return "float32"
    return "float64"


DUCK_TYPE = {np.dtype(t).name: d for t, d in NUMBERS.values()}


def edge_integers(dtype):
    lo, hi = integer_range(dtype)
    return [lo, lo + 1, -1 if lo < 0 else 1, 0, 1, 2, hi - 1, hi]


def make_table(seed, rows):
    """The columns of one table as numpy arrays (texts and the nullable
    column as lists); every column mixes the edges of its type with small
    values, so that equal values and ties are common."""
    rng = random.Random(seed)
    table = {"id": np.arange(rows, dtype=np.int64)}
    for name, (dtype, _) in INTEGERS.items():
        lo, hi = integer_range(dtype)
        edges = edge_integers(dtype)
        values = []
        for _ in range(rows):
            pick = rng.random()
            if pick < 0.15:
                values.append(rng.choice(edges))
            elif pick < 0.85:
                values.append(max(lo, min(hi, rng.randint(-20, 20))))
            else:
                values.append(rng.randint(lo, hi))
        table[name] = np.array(values, dtype=dtype)
    for name, (dtype, _) in FLOATS.items():
        specials = [math.nan, math.inf, -math.inf, -0.0, 0.0]
        values = []
        for _ in range(rows):
            pick = rng.random()
            if pick < 0.12:
                values.append(rng.choice(specials))
            elif pick < 0.8:
                values.append(rng.randint(-64, 64) / 8)
            else:
                values.append(rng.uniform(-1e6, 1e6))
        table[name] = np.array(values, dtype=dtype)
    words = ["a", "b", "ab", "ba", "a_b", "é", "日本", "x%y", "a?c", "abc", "ab", "Ab", "🙂", "aé", "b日"]
    texts = []
    for _ in range(rows):
        pick = rng.random()
        texts.append("" if pick < 0.15 else rng.choice(words))
    table["t"] = texts
    table[NULLABLE] = [None if rng.random() < 0.33 else rng.randint(-5, 5) for _ in range(rows)]
    return table


def write_ours(table):
    url = f"mem://query-reference-{uuid.uuid4().hex}"
    schema = {"id": np.int64, **{n: d for n, (d, _) in NUMBERS.items()}, "t": str, NULLABLE: mt.Nullable("int32")}
    ds = _morvenic.create(url, schema=schema)
    ds.append(table)
    ds.commit("random rows")
    return url


def sql_number(v, duck_type):
    if isinstance(v, float) or duck_type in ("FLOAT", "DOUBLE"):
        v = float(v)
        if math.isnan(v):
            return f"'nan'::{duck_type}"
        if math.isinf(v):
            return f"'{'-' if v < 0 else ''}inf'::{duck_type}"
        # From text: a literal -0.0 would lose its sign.
        return f"CAST('{v!r}' AS {duck_type})"
    return f"CAST({int(v)} AS {duck_type})"


def write_duck(duck, table):
    columns = ["id BIGINT"] + [f"{n} {d}" for n, (_, d) in NUMBERS.items()] + ["t VARCHAR", f"{NULLABLE} INTEGER"]
    duck.run(f"CREATE TABLE t ({', '.join(columns)})")
    rows = len(table["id"])
    for start in range(0, rows, 500):
        tuples = []
        for r in range(start, min(rows, start + 500)):
            items = [str(r)] + [sql_number(table[n][r].item(), d) for n, (_, d) in NUMBERS.items()]
            items.append(sql_text(table["t"][r]))
            items.append("NULL" if table[NULLABLE][r] is None else str(table[NULLABLE][r]))
            tuples.append("(" + ", ".join(items) + ")")
        duck.run("INSERT INTO t VALUES " + ", ".join(tuples))


class Expr:
    """A numeric expression in both dialects: `ours` in our language,
    `exact` in DuckDB computing the exact value (HUGEINT or DOUBLE), `dtype`
    our result dtype, `nan` whether it can be a NaN. `faults` lists the
    operations that fail the query on some rows: (DuckDB condition true on
    such a row, the text of our error)."""

    def __init__(self, ours, exact, dtype, nan=False, faults=(), nullable=False, compound=False):
        self.ours = ours
        self.exact = exact
        self.dtype = dtype
        self.nan = nan
        self.faults = list(faults)
        self.nullable = nullable
        # Whether `ours` needs parentheses as an operand.
        self.compound = compound

    def operand_text(self):
        return f"({self.ours})" if self.compound or self.ours.startswith("-") else self.ours

    def is_literal(self):
        return self.ours.lstrip("-").replace(".", "").isdigit()

    def typed(self):
        """DuckDB's value in our dtype, for comparisons and results."""
        if self.dtype in ("float32", "float64"):
            return f"CAST({self.exact} AS {DUCK_TYPE[self.dtype]})"
        return self.exact

    def as_float(self, duck_type):
        """The value converted to FLOAT or DOUBLE with one rounding. A value
        that left its dtype (a row whose overflow fails the query) is NULL
        here rather than a DuckDB error."""
        if self.dtype.startswith("float"):
            return f"CAST({self.exact} AS {duck_type})"
        narrow = "UBIGINT" if self.dtype == "uint64" else "BIGINT"
        return f"CAST(TRY_CAST({self.exact} AS {narrow}) AS {duck_type})"


OVERFLOW = "Integer overflow"
ZERO_DIVISOR = "Division by zero"


def column(name):
    if name == NULLABLE:
        return Expr(name, f"CAST({name} AS HUGEINT)", "int32", nullable=True)
    dtype = np.dtype(NUMBERS[name][0]).name
    if dtype.startswith("float"):
        return Expr(name, f"CAST({name} AS {DUCK_TYPE[dtype]})", dtype, nan=True)
    return Expr(name, f"CAST({name} AS HUGEINT)", dtype)


def combined(a, b, ours, exact, dtype, extra=()):
    return Expr(ours, exact, dtype, nan=dtype.startswith("float"), faults=a.faults + b.faults + list(extra),
                nullable=a.nullable or b.nullable, compound=True)


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed * 7919 + 1)

    def integer_literal(self):
        return self.rng.choice([0, 1, 2, 3, 5, 7, 100, 127, 128, 255, 256, 1000, 40000, 2**31, 2**40])

    def literal(self):
        r = self.rng.random()
        if r < 0.6:
            v = self.integer_literal()
            v = -v if self.rng.random() < 0.3 else v
            return Expr(str(v), f"CAST({v} AS HUGEINT)", "int64")
        v = self.rng.randint(-80, 80) / 8
        return Expr(repr(v), f"CAST({v!r} AS DOUBLE)", "float64")

    def operand(self, allow_nullable=True):
        names = list(NUMBERS) + ([NULLABLE] if allow_nullable else [])
        return column(self.rng.choice(names))

    def term(self, depth, allow_nullable):
        if depth > 0 and self.rng.random() < 0.35:
            return self.arithmetic(allow_nullable, depth - 1)
        return self.operand(allow_nullable)

    def arithmetic(self, allow_nullable=True, depth=1):
        """One operation over terms: columns, literals and, `depth` levels
        down, operations of their own."""
        a = self.term(depth, allow_nullable)
        kind = self.rng.random()
        if kind < 0.12:
            return self.negation(a)
        if kind < 0.2:
            return self.absolute(a)
        if kind < 0.3:
            k = self.rng.choice([1, 2, 3, 7, 10, 1000])
            k = -k if self.rng.random() < 0.3 else k
            # True division by an int64 literal: every dtype meets it in
            # int64 or float64, whose quotient is float64.
            return Expr(f"{a.operand_text()} / {paren(str(k))}", f"({a.as_float('DOUBLE')} / {k})", "float64",
                        nan=True, faults=a.faults, nullable=a.nullable, compound=True)
        if kind < 0.4:
            divisor = self.literal_divisor() if self.rng.random() < 0.5 else self.term(depth, allow_nullable)
            return self.remainder(a, divisor)
        b = self.term(depth, allow_nullable) if self.rng.random() < 0.5 else self.literal()
        if self.rng.random() < 0.5:
            a, b = b, a
        if a.is_literal() and b.is_literal():
            a = self.operand(allow_nullable)
        op = self.rng.choice("+-*")
        dtype = promote(a.dtype, b.dtype)
        ours = f"{a.operand_text()} {op} {b.operand_text()}"
        if dtype.startswith("float"):
            duck = DUCK_TYPE[dtype]
            return combined(a, b, ours, f"({a.as_float(duck)} {op} {b.as_float(duck)})", dtype)
        wide = ("uint64", "int64")
        if op == "*" and (a.dtype in wide or a.compound) and (b.dtype in wide or b.compound):
            # A product of two 64-bit values can leave HUGEINT itself.
            return self.arithmetic(allow_nullable, depth)
        exact = f"({a.exact} {op} {b.exact})"
        lo, hi = integer_range(dtype)
        return combined(a, b, ours, exact, dtype, [(f"({exact} < {lo} OR {exact} > {hi})", OVERFLOW)])

    def literal_divisor(self):
        k = self.rng.choice([1, 2, 3, 7, 10, 256])
        k = -k if self.rng.random() < 0.3 else k
        return Expr(str(k), f"CAST({k} AS HUGEINT)", "int64")

    def negation(self, a):
        ours = f"-{a.operand_text()}"
        if a.dtype.startswith("float"):
            return Expr(ours, f"(-{a.exact})", a.dtype, nan=True, faults=a.faults, nullable=a.nullable)
        lo, hi = integer_range(a.dtype)
        if a.dtype in UNSIGNED:
            signed = f"int{UNSIGNED[a.dtype]}"
            bits = UNSIGNED[a.dtype]
            # The signed type of the width holds -x down to -2^(bits - 1).
            return Expr(ours, f"(-{a.exact})", signed, nullable=a.nullable,
                        faults=a.faults + [(f"({a.exact} > {2 ** (bits - 1)})", OVERFLOW)])
        return Expr(ours, f"(-{a.exact})", a.dtype, nullable=a.nullable,
                    faults=a.faults + [(f"({a.exact} = {lo})", OVERFLOW)])

    def absolute(self, a):
        ours = f"ABS({a.ours})"
        if a.dtype.startswith("float"):
            return Expr(ours, f"abs({a.exact})", a.dtype, nan=True, faults=a.faults, nullable=a.nullable)
        if a.dtype in UNSIGNED:
            return Expr(ours, a.exact, a.dtype, faults=a.faults, nullable=a.nullable)
        lo, _ = integer_range(a.dtype)
        return Expr(ours, f"abs({a.exact})", a.dtype, nullable=a.nullable,
                    faults=a.faults + [(f"({a.exact} = {lo})", OVERFLOW)])

    def remainder(self, a, b):
        """a % b: the remainder truncated toward zero, with the dividend's
        sign (fmod for floats); a zero divisor of any dtype fails."""
        if a.is_literal():
            a = self.operand()
        dtype = promote(a.dtype, b.dtype)
        ours = f"{a.operand_text()} % {b.operand_text()}"
        # A missing dividend makes the remainder missing before the divisor
        # is looked at.
        zero = [(f"({b.exact} = 0 AND {a.exact} IS NOT NULL)", ZERO_DIVISOR)]
        if dtype.startswith("float"):
            duck = DUCK_TYPE[dtype]
            # DuckDB's % of two doubles is fmod; its zero divisor is ours to fail.
            exact = f"(CASE WHEN {b.exact} = 0 THEN NULL ELSE {a.as_float(duck)} % {b.as_float(duck)} END)"
            return combined(a, b, ours, exact, dtype, zero)
        exact = f"(CASE WHEN {b.exact} = 0 THEN NULL ELSE {a.exact} % {b.exact} END)"
        return combined(a, b, ours, exact, dtype, zero)

    def number_expression(self, allow_nullable=True):
        return self.arithmetic(allow_nullable) if self.rng.random() < 0.5 else self.operand(allow_nullable)


def paren(text):
    return f"({text})" if text.startswith("-") else text


def ieee(l, op, r):
    """`l op r` in DuckDB under IEEE rules for NaN operands, both sides
    already in the dtype they meet in."""
    nans = [f"isnan({e.typed()})" for e in (l, r) if e.nan]
    lt, rt = l.typed(), r.typed()
    if l.dtype != r.dtype:
        meet = promote(l.dtype, r.dtype)
        if meet.startswith("float"):
            duck = DUCK_TYPE[meet]
            lt, rt = l.as_float(duck), r.as_float(duck)
    base = f"({lt} {op} {rt})"
    if not nans:
        return base
    nan = " OR ".join(nans)
    ieee_test = f"({base} OR {nan})" if op == "<>" else f"({base} AND NOT ({nan}))"
    # A missing operand makes the comparison missing, NaN or not (SQL's
    # NULL AND FALSE would be FALSE, and NOT over it would select the row).
    return f"(CASE WHEN {lt} IS NULL OR {rt} IS NULL THEN NULL ELSE {ieee_test} END)"


class Predicates(Generator):
    def comparison(self, faults):
        l = self.number_expression()
        r = self.literal() if self.rng.random() < 0.5 else self.number_expression()
        if self.rng.random() < 0.3:
            l, r = r, l
        if l.is_literal() and r.is_literal():
            l = self.operand()
        op = self.rng.choice(["=", "<>", "<", "<=", ">", ">="])
        faults.extend(l.faults + r.faults)
        return f"{l.operand_text()} {op} {r.operand_text()}", ieee(l, op, r), l.nullable or r.nullable

    def between(self):
        name = self.rng.choice(list(NUMBERS) + [NULLABLE])
        c = column(name)
        bounds = []
        for _ in range(2):
            if self.rng.random() < 0.7:
                bounds.append(self.rng.randint(-30, 30))
            elif self.rng.random() < 0.5:
                bounds.append(self.rng.randint(-240, 240) / 8)
            else:
                bounds.append(self.rng.choice([-300, 300, 70000, -(2**40), 2**40]))
        if c.dtype in UNSIGNED:
            # A minus sign before a literal converted to an unsigned column
            # is refused ("Can't apply unary minus on unsigned number.").
            bounds = [abs(b) for b in bounds]
        lo, hi = sorted(bounds) if self.rng.random() < 0.8 else bounds
        ours = f"{name} BETWEEN {lo!r} AND {hi!r}"
        value = f"CAST({name} AS DOUBLE)" if c.dtype.startswith("float") else c.exact
        duck = f"COALESCE({value} BETWEEN {lo!r} AND {hi!r}, FALSE)"
        if c.nan:
            duck = f"({duck} AND NOT isnan({name}))"
        return ours, duck, c.nullable

    def membership(self):
        name = self.rng.choice(list(NUMBERS) + [NULLABLE])
        c = column(name)
        items = []
        for _ in range(self.rng.randint(1, 5)):
            r = self.rng.random()
            if r < 0.6:
                items.append(str(self.rng.randint(-20, 20)))
            elif r < 0.8 and c.dtype.startswith("float"):
                items.append(repr(self.rng.randint(-64, 64) / 8))
            else:
                items.append(str(self.rng.choice([127, 128, 255, 256, -129, 65535, 65536, 2**31, 2**32 - 1])))
        if c.dtype in UNSIGNED:
            items = [i.lstrip("-") for i in items]
        listed = ", ".join(items)
        negate = self.rng.random() < 0.3
        value = f"CAST({name} AS DOUBLE)" if c.dtype.startswith("float") else c.exact
        duck = f"COALESCE({value} IN ({listed}), FALSE)"
        if c.nan:
            duck = f"({duck} AND NOT isnan({name}))"
        if negate:
            return f"NOT ({name} IN ({listed}))", f"(NOT {duck})", c.nullable
        return f"{name} IN ({listed})", duck, c.nullable

    def text(self):
        words = ["a", "ab", "é", "日本", "🙂", "a_b", "Ab", "zz", "b日", "x%y"]
        r = self.rng.random()
        if r < 0.3:
            w = self.rng.choice(words + [""])
            op = self.rng.choice(["=", "<>"])
            return f"t {op} {sql_text(w)}", f"(t {op} {sql_text(w)})", False
        if r < 0.45:
            if self.rng.random() < 0.5:
                listed = ", ".join(sql_text(w) for w in self.rng.sample(words, self.rng.randint(1, 4)))
                ours, duck = f"t IN ({listed})", f"(t IN ({listed}))"
            else:
                lo, hi = sorted(self.rng.sample(words, 2))
                ours = f"t BETWEEN {sql_text(lo)} AND {sql_text(hi)}"
                duck = f"(t BETWEEN {sql_text(lo)} AND {sql_text(hi)})"
            if self.rng.random() < 0.3:
                return f"NOT ({ours})", f"(NOT {duck})", False
            return ours, duck, False
        if r < 0.85:
            pattern = self.rng.choice(
                ["%", "a%", "%b", "%é%", "a?", "??", "a_b", "%_%", "日%", "?🙂", "%?", "A%", "x%y"])
            negate = self.rng.random() < 0.3
            like = "".join("\\_" if ch == "_" else "_" if ch == "?" else ch for ch in pattern)
            if self.rng.random() < 0.25 and not negate:
                # ILIKE lower-cases ASCII letters; the texts hold no other
                # capitals.
                return (f"t ILIKE {sql_text(pattern)}", f"(t ILIKE {sql_text(like)} ESCAPE '\\')",
                        False)
            duck = f"(t {'NOT ' if negate else ''}LIKE {sql_text(like)} ESCAPE '\\')"
            return f"t {'NOT ' if negate else ''}LIKE {sql_text(pattern)}", duck, False
        negate = self.rng.random() < 0.5
        return (f"t IS {'NOT ' if negate else ''}NULL", f"(t IS {'NOT ' if negate else ''}NULL)", False)

    def null_test(self):
        negate = self.rng.random() < 0.5
        name = self.rng.choice([NULLABLE, "i32", "f64"])
        return f"{name} IS {'NOT ' if negate else ''}NULL", f"({name} IS {'NOT ' if negate else ''}NULL)", False

    def predicate(self, depth, faults):
        r = self.rng.random()
        if depth > 0 and r < 0.35:
            l = self.predicate(depth - 1, faults)
            rr = self.predicate(depth - 1, faults)
            op = self.rng.choice(["AND", "OR"])
            return f"({l[0]}) {op} ({rr[0]})", f"({l[1]} {op} {rr[1]})", l[2] or rr[2]
        if depth > 0 and r < 0.45:
            inner = self.predicate(depth - 1, faults)
            return f"NOT ({inner[0]})", f"(NOT {inner[1]})", inner[2]
        r = self.rng.random()
        if r < 0.45:
            return self.comparison(faults)
        if r < 0.6:
            return self.between()
        if r < 0.75:
            return self.membership()
        if r < 0.93:
            return self.text()
        return self.null_test()


def duck_ids(duck, where, order="id"):
    return [r[0] for r in duck.rows(f"SELECT id FROM t WHERE {where} ORDER BY {order}")]


def our_view(url, text):
    return _morvenic.sqx.query(text.replace("{T}", f'"{url}"'))


def our_ids(view):
    return [int(v) for v in np.asarray(view["id"][0:len(view)])]


def faults_met(duck, faults, where="TRUE"):
    """The errors that the rows selected by `where` raise: the texts of the
    faults whose condition holds on one of those rows."""
    met = set()
    for condition, error in faults:
        if duck.rows(f"SELECT count(*) FROM t WHERE ({where}) IS TRUE AND ({condition}) IS TRUE")[0][0]:
            met.add(error)
    return met


def expect_error(sweep, text, errors, read=None):
    """Runs `text` (and reads column `read` of its result) expecting one of
    `errors`."""
    try:
        view = our_view(sweep.url, text)
        if read is not None:
            read_column(view, read)
    except RuntimeError as e:
        if not any(error in str(e) for error in errors):
            sweep.fail(text, f"failed with {e}, not with {sorted(errors)}")
        return
    sweep.fail(text, f"no error, expected {sorted(errors)}")


def same_value(got, want, dtype):
    if want is None:
        return got is None
    if got is None:
        return False
    if dtype.startswith("float"):
        g, w = float(got), float(want)
        if math.isnan(w):
            return math.isnan(g)
        if dtype == "float32":
            w = float(np.float32(w))
        return g == w
    return int(got) == int(want)


def read_column(view, name):
    values = view[name][0:len(view)]
    if isinstance(values, list):
        return [None if v is None else np.asarray(v).item() for v in values]
    return [v.item() for v in np.asarray(values)]


class Sweep:
    """One table in both engines and the checks of its queries."""

    def __init__(self, seed, rows, table=None):
        self.seed = seed
        self.table = make_table(seed, rows) if table is None else table
        self.url = write_ours(self.table)
        self.duck = DuckDB()
        write_duck(self.duck, self.table)
        self.gen = Predicates(seed)
        self.failures = []

    def close(self):
        self.duck.close()

    def fail(self, query, message):
        self.failures.append(f"seed {self.seed}: {query}\n    {message}")

    def filter(self):
        faults = []
        ours, duck, _ = self.gen.predicate(2, faults)
        text = f"SELECT * FROM {{T}} WHERE {ours}"
        met = faults_met(self.duck, faults)
        if met:
            # A failing row may be skipped by AND/OR: only a filter without
            # them is sure to meet it.
            if " AND " not in ours and " OR " not in ours:
                expect_error(self, text, met)
            return
        want = duck_ids(self.duck, f"({duck}) IS TRUE")
        try:
            got = our_ids(our_view(self.url, text))
        except Exception as e:  # noqa: BLE001 (reported with the query)
            self.fail(text, f"failed: {e!r}")
            return
        if got != want:
            self.fail(text, f"ours {diff(got, want)}\n    duckdb: {duck}")

    def computed(self):
        e = self.gen.arithmetic(depth=2)
        faults = []
        ours_where, duck_where, _ = self.gen.predicate(1, faults)
        if faults_met(self.duck, faults):
            return
        text = f"SELECT id, {e.ours} AS v FROM {{T}} WHERE {ours_where}"
        selected = f"({duck_where}) IS TRUE"
        met = faults_met(self.duck, e.faults, selected)
        if met:
            # The item is computed for the selected rows only.
            expect_error(self, text, met, read="v")
            return
        want = self.duck.rows(f"SELECT id, {e.typed()} FROM t WHERE {selected} ORDER BY id")
        try:
            view = our_view(self.url, text)
            got = list(zip(read_column(view, "id"), read_column(view, "v")))
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"failed: {error!r}")
            return
        if [g[0] for g in got] != [w[0] for w in want]:
            self.fail(text, f"rows {diff([g[0] for g in got], [w[0] for w in want])}")
            return
        for (i, g), (_, w) in zip(got, want):
            if not same_value(g, w, e.dtype):
                self.fail(text, f"row {i}: ours {g!r}, duckdb {w!r} ({e.dtype}; {e.typed()})")
                return

    def grouped(self):
        """GROUP BY a number key: one group per key, groups in the order of
        their first row, each holding its rows in row order. NaN keys make
        one group, -0.0 and 0.0 one key, missing keys one group."""
        r = self.gen.rng.random()
        key = self.gen.arithmetic() if r < 0.4 else column(self.gen.rng.choice(list(NUMBERS) + [NULLABLE]))
        if faults_met(self.duck, key.faults):
            return
        faults = []
        ours_where, duck_where, _ = self.gen.predicate(1, faults)
        if faults_met(self.duck, faults):
            return
        text = f"SELECT id FROM {{T}} WHERE {ours_where} GROUP BY {key.ours}"
        typed = key.typed()
        # One group for every NaN, whatever its sign or payload.
        duck_key = f"(CASE WHEN isnan({typed}) THEN 'nan'::DOUBLE ELSE {typed} + 0.0 END)" if key.nan else typed
        rows = self.duck.rows(f"SELECT list(id ORDER BY id)::VARCHAR FROM t WHERE ({duck_where}) IS TRUE "
                              f"GROUP BY {duck_key} ORDER BY min(id)")
        want = [[int(v) for v in r[0].strip("[]").split(",")] for r in rows]
        try:
            view = our_view(self.url, text)
            got = [[int(v) for v in np.asarray(g).reshape(-1)] for g in view["id"][0:len(view)]]
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"failed: {error!r}")
            return
        if got != want:
            first = next((k for k, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            self.fail(text, f"{len(got)} groups, duckdb {len(want)}; first difference at group {first}: "
                            f"{got[first:first + 1]} vs {want[first:first + 1]}")

    def quotient(self):
        """a / b of two columns: both are converted to the division dtype of
        their promoted dtype (float16 for the 8- and 16-bit integers,
        float32 for the 32-bit types) and divided there; numpy divides the
        values DuckDB reads the same way."""
        names = list(NUMBERS) + [NULLABLE]
        a, b = column(self.gen.rng.choice(names)), column(self.gen.rng.choice(names))
        promoted = promote(a.dtype, b.dtype)
        quotient = division_dtype(promoted)
        faults = []
        ours_where, duck_where, _ = self.gen.predicate(1, faults)
        if faults_met(self.duck, faults):
            return
        text = f"SELECT id, {a.ours} / {b.ours} AS v FROM {{T}} WHERE {ours_where}"
        rows = self.duck.rows(f"SELECT id, {a.ours}, {b.ours} FROM t WHERE ({duck_where}) IS TRUE ORDER BY id")
        want = []
        with np.errstate(all="ignore"):
            for i, x, y in rows:
                if x is None or y is None:
                    want.append((i, None))
                    continue
                q = np.float32(np.float16(x)) / np.float32(np.float16(y)) if quotient == "float16" else \
                    np.dtype(quotient).type(x) / np.dtype(quotient).type(y)
                want.append((i, np.dtype(quotient).type(q)))
        try:
            view = our_view(self.url, text)
            got = list(zip(read_column(view, "id"), read_column(view, "v")))
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"failed: {error!r}")
            return
        if [g[0] for g in got] != [w[0] for w in want]:
            self.fail(text, f"rows {diff([g[0] for g in got], [w[0] for w in want])}")
            return
        for (i, g), (_, w) in zip(got, want):
            if not same_value(g, None if w is None else float(w), "float64"):
                self.fail(text, f"row {i}: ours {g!r}, numpy {w!r} ({quotient})")
                return

    def ordered(self):
        r = self.gen.rng.random()
        if r < 0.25:
            # A computed key; one that can overflow is left to filter().
            key = self.gen.arithmetic(allow_nullable=False)
            if faults_met(self.duck, key.faults):
                return
        elif r < 0.35:
            key = None
        else:
            key = column(self.gen.rng.choice(list(NUMBERS) + [NULLABLE]))
        key_name = "t" if key is None else key.ours
        desc = self.gen.rng.random() < 0.5
        faults = []
        ours_where, duck_where, _ = self.gen.predicate(1, faults)
        if faults_met(self.duck, faults):
            return
        limit = self.gen.rng.choice([None, 0, 1, 5, 50, 3000])
        offset = self.gen.rng.choice([None, None, 0, 3, 100])
        window = ""
        if limit is not None:
            window += f" LIMIT {limit}"
        if offset is not None:
            window += f" OFFSET {offset}"
        direction = " DESC" if desc else ""
        text = f"SELECT * FROM {{T}} WHERE {ours_where} ORDER BY {key_name}{direction}{window}"
        if self.gen.rng.random() < 0.1:
            # No ORDER BY: the window cuts the rows in row order.
            text = f"SELECT * FROM {{T}} WHERE {ours_where}{window}"
            order = "id"
        elif key is None:
            # Texts order by their bytes (DuckDB's default collation); a
            # missing text is the empty one.
            order = f"t{direction}, id{direction}"
        else:
            typed = key.typed()
            value = f"({typed} + 0.0)" if key.nan else typed
            nan_first = f"isnan({typed}) ASC, " if key.nan else ""
            # A missing key orders after every value in both directions.
            nulls = " NULLS LAST"
            order = f"{nan_first}{value}{direction}{nulls}, id{direction}"
        want = duck_ids(self.duck, f"({duck_where}) IS TRUE", order)
        start = offset or 0
        want = want[start:] if limit is None else want[start:start + limit]
        try:
            got = our_ids(our_view(self.url, text))
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"failed: {error!r}")
            return
        if got != want:
            self.fail(text, f"ours {diff(got, want)}")

    def set_operation(self):
        """Two or three filters joined by UNION, INTERSECT and EXCEPT, folded
        from left to right whatever their kinds (SQL binds INTERSECT
        first); the merged rows come in row order."""
        parts = []
        for _ in range(self.gen.rng.randint(2, 3)):
            faults = []
            ours, duck, _ = self.gen.predicate(1, faults)
            if faults_met(self.duck, faults):
                return
            parts.append((ours, set(duck_ids(self.duck, f"({duck}) IS TRUE"))))
        text = f"SELECT * FROM {{T}} WHERE {parts[0][0]}"
        want = parts[0][1]
        for ours, rows in parts[1:]:
            op = self.gen.rng.choice(["UNION", "INTERSECT", "EXCEPT"])
            text += f" {op} SELECT * FROM {{T}} WHERE {ours}"
            want = want | rows if op == "UNION" else want & rows if op == "INTERSECT" else want - rows
        want = sorted(want)
        try:
            got = our_ids(our_view(self.url, text))
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"failed: {error!r}")
            return
        if got != want:
            self.fail(text, f"ours {diff(got, want)}")


def diff(got, want):
    g, w = set(got), set(want)
    if g == w:
        first = next(k for k, (a, b) in enumerate(zip(got, want)) if a != b) if got != want else None
        return f"same rows in another order (first at {first}: {got[first:first + 5]} vs {want[first:first + 5]})"
    return f"{len(got)} rows, duckdb {len(want)}; only ours {sorted(g - w)[:8]}, only duckdb {sorted(w - g)[:8]}"


# (seed, rows): tables of one and of two filter words, one past them, a few
# thousand rows.
SEEDS = [(1, 100), (2, 257), (3, 2000), (4, 1000), (5, 64), (6, 65)]


@pytest.mark.parametrize("seed, rows", SEEDS)
def test_random_queries_read_the_rows_duckdb_reads(seed, rows):
    sweep = Sweep(seed, rows)
    try:
        for _ in range(60):
            sweep.filter()
        for _ in range(40):
            sweep.computed()
        for _ in range(20):
            sweep.quotient()
        for _ in range(15):
            sweep.grouped()
        for _ in range(30):
            sweep.ordered()
        for _ in range(20):
            sweep.set_operation()
    finally:
        sweep.close()
    assert not sweep.failures, "\n".join(sweep.failures[:10])


def pinned_table():
    """Four rows holding the values the pinned cases need; every other
    column is zero (and the texts empty)."""
    rows = 4
    table = make_table(0, rows)
    for name, (dtype, _) in NUMBERS.items():
        table[name] = np.zeros(rows, dtype=dtype)
    # Values whose negations fit the signed type of their width (2^63 gives
    # the int64 minimum).
    table["u64"] = np.array([0, 2**63, 4187194543836664991, 1], dtype=np.uint64)
    table["u8"] = np.array([0, 128, 1, 7], dtype=np.uint8)
    table[NULLABLE] = [None, -4, None, 9]
    table["t"] = [""] * rows
    return table


def third(name):
    """`name / 3` in both dialects."""
    c = column(name)
    return Expr(f"{name} / 3", f"({c.as_float('DOUBLE')} / 3)", "float64", nan=True, nullable=c.nullable,
                compound=True)


# Queries that once read wrong values: (the select item, its expression
# built by the generator's rules).
PINNED_VALUES = [
    # A missing row of a nullable column stays missing under negation and
    # ABS instead of failing the read.
    ("-n32", lambda g: g.negation(column(NULLABLE))),
    ("ABS(n32)", lambda g: g.absolute(column(NULLABLE))),
    # The first row is missing: the quotients stay float64 under the
    # negation instead of being read as int32.
    ("-(n32 / 3)", lambda g: g.negation(third(NULLABLE))),
    ("ABS(n32 / 3)", lambda g: g.absolute(third(NULLABLE))),
]

# (negated column, direction): ORDER BY -column [DESC].
PINNED_ORDERS = [
    # The negation of an unsigned column is signed: -u64 orders as the
    # int64 values it gives, not as their unsigned bit patterns.
    ("u64", ""),
    ("u64", " DESC"),
    ("u8", ""),
]


def test_pinned_queries_read_what_duckdb_reads():
    sweep = Sweep(0, 4, pinned_table())
    try:
        generator = Generator(0)
        for item, build in PINNED_VALUES:
            e = build(generator)
            assert e.ours == item
            want = sweep.duck.rows(f"SELECT id, {e.typed()} FROM t ORDER BY id")
            assert want[0][1] is None and any(w[1] is not None for w in want), item
            view = our_view(sweep.url, f"SELECT id, {item} AS v FROM {{T}}")
            got = list(zip(read_column(view, "id"), read_column(view, "v")))
            assert got == want, item
        for name, direction in PINNED_ORDERS:
            key = generator.negation(column(name)).typed()
            want = [r[0] for r in sweep.duck.rows(f"SELECT id FROM t ORDER BY {key}{direction}, id{direction}")]
            assert len(set(want)) == 4
            clause = f"ORDER BY -{name}{direction}"
            assert our_ids(our_view(sweep.url, f"SELECT * FROM {{T}} {clause}")) == want, clause
    finally:
        sweep.close()


def write_missing_keys():
    """Keys whose missing rows once joined another group: a nullable int64
    holding its largest value, a float64 holding NaN (met by a nullable
    factor), texts (an empty one is a value) and nullable booleans."""
    big = 2**63 - 1
    m = [None, big, 3, None, big, 3, 7, None, big]
    n = [1, None, 2, 1, None, None, 2, 1, 1]
    f = [math.nan, 1.0, math.nan, 2.0, 1.0, 2.0, -0.0, math.nan, 0.5]
    t = ["a", "", "b", "a", "", "b", "", "c", "a"]
    b = [True, None, False, None, True, False, None, True, None]
    rows = len(m)
    url = f"mem://query-reference-{uuid.uuid4().hex}"
    schema = {"id": np.int64, "m": mt.Nullable("int64"), "n": mt.Nullable("int32"), "f": np.float64, "t": str,
              "b": mt.Nullable("bool")}
    ds = _morvenic.create(url, schema=schema)
    ds.append({"id": np.arange(rows, dtype=np.int64), "m": m, "n": n, "f": np.array(f), "t": t, "b": b})
    ds.commit("missing keys")
    duck = DuckDB()
    duck.run("CREATE TABLE t (id BIGINT, m BIGINT, n INTEGER, f DOUBLE, t VARCHAR, b BOOLEAN)")

    def sql(v):
        if v is None:
            return "NULL"
        if isinstance(v, str):
            return sql_text(v)
        if isinstance(v, float):
            return sql_number(v, "DOUBLE")
        return str(v).upper() if isinstance(v, bool) else str(v)

    duck.run("INSERT INTO t VALUES " + ", ".join(
        f"({r}, {sql(m[r])}, {sql(n[r])}, {sql(f[r])}, {sql(t[r])}, {sql(b[r])})" for r in range(rows)))
    return url, duck


# (our keys, DuckDB's keys, the column that shows the first key or None).
# Several keys nest: groups by the first key's first row, then by the next
# key's first row within.
MISSING_KEY_CASES = [
    ("m", ["m"], "m"),
    ("n * f", ["n * f"], None),
    # A text column without Nullable holds no missing key: its empty text
    # is a key like any other.
    ("t", ["t"], "t"),
    ("b", ["b"], "b"),
    ("m, n", ["m", "n"], "m"),
    ("b, m", ["b", "m"], "b"),
]


def shown(value):
    return None if value is None else (value.item() if hasattr(value, "item") else value)


@pytest.mark.parametrize("ours, theirs, column", MISSING_KEY_CASES)
def test_missing_keys_group_apart_as_duckdb_groups_nulls(ours, theirs, column):
    url, duck = write_missing_keys()
    key = f"any_value({column})" if column else "NULL"
    want = duck.rows(f"SELECT list(id ORDER BY id)::VARCHAR, count(*), sum(id), {key} FROM t GROUP BY {', '.join(theirs)} "
                     f"ORDER BY min(min(id)) OVER (PARTITION BY {theirs[0]}), min(id)")
    want = [([int(v) for v in r[0].strip("[]").split(",")], r[1], r[2], r[3]) for r in want]
    # The fixture holds missing keys next to the values they were taken for.
    assert any(r[3] is None for r in want) or column in (None, "t")
    view = our_view(url, f"SELECT id{', ' + column if column else ''} FROM {{T}} GROUP BY {ours}")
    got = []
    for g in range(len(view)):
        ids = [int(v) for v in np.asarray(view["id"][g]).reshape(-1)]
        keys = [shown(v) for v in view[column][g]] if column else [None]
        # Every row of a group shows its one key.
        assert len(set(keys)) == 1, (ours, g, keys)
        got.append((ids, len(ids), sum(ids), keys[0]))
    if column is None:
        want = [w[:3] + (None,) for w in want]
    assert got == want, ours
