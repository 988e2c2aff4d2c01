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
  operation. True division of integers is floating (float64 for every
  column divided by an integer literal); the remainder takes the dividend's
  sign in both engines.
- Negation and ABS keep the dtype of a signed column (the minimum stays
  itself); negation of an unsigned column gives the signed type of its width
  with the bits of 0 - x.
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
- An empty text reads back as a missing value: every test of it is false
  (= '', <> 'x', LIKE '%'); texts compare for equality only. LIKE writes any
  run of characters as '%' and one character as '?'; '_' is literal.
- ORDER BY orders by its first key only; equal keys keep row order
  ascending and come out in reverse row order descending; NaN keys come
  last in both directions; -0.0 and 0.0 are one key.
"""
import itertools
import math
import random
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt
from duckdb_reference import DuckDB

# name: (numpy dtype, DuckDB type, our dtype code of the promotion table)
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
        return f"CAST({v!r} AS {duck_type})"
    return f"CAST({int(v)} AS {duck_type})"


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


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
    our result dtype, `nan` whether it can be a NaN, `wraps` the integer
    operations whose overflow must fail the query."""

    def __init__(self, ours, exact, dtype, nan=False, checked=None, nullable=False):
        self.ours = ours
        self.exact = exact
        self.dtype = dtype
        self.nan = nan
        # An SQL expression that is the exact integer result of an operation
        # that must fit `dtype`, or None.
        self.checked = checked
        self.nullable = nullable

    def typed(self):
        """DuckDB's value in our dtype, for comparisons and results."""
        if self.dtype in ("float32", "float64"):
            return f"CAST({self.exact} AS {DUCK_TYPE[self.dtype]})"
        return self.exact

    def as_float(self, duck_type):
        """The value converted to FLOAT or DOUBLE with one rounding."""
        if self.dtype.startswith("float"):
            return f"CAST({self.exact} AS {duck_type})"
        narrow = "UBIGINT" if self.dtype == "uint64" else "BIGINT"
        return f"CAST(CAST({self.exact} AS {narrow}) AS {duck_type})"


def column(name):
    if name == NULLABLE:
        return Expr(name, f"CAST({name} AS HUGEINT)", "int32", nullable=True)
    dtype = np.dtype(NUMBERS[name][0]).name
    if dtype.startswith("float"):
        return Expr(name, f"CAST({name} AS {DUCK_TYPE[dtype]})", dtype, nan=True)
    return Expr(name, f"CAST({name} AS HUGEINT)", dtype)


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

    def arithmetic(self, allow_nullable=True):
        """One operation over a column and a column or a literal."""
        a = self.operand(allow_nullable)
        kind = self.rng.random()
        if kind < 0.15:
            return self.negation(a)
        if kind < 0.25:
            return self.absolute(a)
        if kind < 0.35:
            k = self.rng.choice([1, 2, 3, 7, 10, 1000])
            k = -k if self.rng.random() < 0.3 else k
            # True division by an int64 literal: every column meets it in
            # int64 or float64, whose quotient is float64.
            return Expr(f"{a.ours} / {k}", f"({a.as_float('DOUBLE')} / {k})", "float64", nan=True,
                        nullable=a.nullable)
        if kind < 0.45:
            return self.remainder(a)
        b = self.operand(allow_nullable) if self.rng.random() < 0.5 else self.literal()
        if self.rng.random() < 0.5:
            a, b = b, a
        if a.ours.lstrip("-").replace(".", "").isdigit() and b.ours.lstrip("-").replace(".", "").isdigit():
            a = self.operand(allow_nullable)
        op = self.rng.choice("+-*")
        dtype = promote(a.dtype, b.dtype)
        nullable = a.nullable or b.nullable
        # Our side writes a negative literal in parentheses, as SQL must
        # after a binary operator.
        ours = f"{paren(a.ours)} {op} {paren(b.ours)}"
        if dtype.startswith("float"):
            duck = DUCK_TYPE[dtype]
            exact = f"({a.as_float(duck)} {op} {b.as_float(duck)})"
            return Expr(ours, exact, dtype, nan=True, nullable=nullable)
        if op == "*" and "uint64" in (a.dtype, b.dtype) and not b.ours.lstrip("-").isdigit():
            # The product of two 64-bit columns can leave HUGEINT itself.
            return self.arithmetic(allow_nullable)
        exact = f"({a.exact} {op} {b.exact})"
        return Expr(ours, exact, dtype, checked=exact, nullable=nullable)

    def negation(self, a):
        if a.dtype.startswith("float"):
            return Expr(f"-{a.ours}", f"(-{a.exact})", a.dtype, nan=True, nullable=a.nullable)
        lo, hi = integer_range(a.dtype)
        if a.dtype in UNSIGNED:
            signed = f"int{UNSIGNED[a.dtype]}"
            bits = UNSIGNED[a.dtype]
            # The bits of 0 - x as the signed type of the width.
            wrapped = f"(CASE WHEN {a.exact} = 0 THEN 0 WHEN {a.exact} <= {2 ** (bits - 1)} THEN -{a.exact} " \
                      f"ELSE {2 ** bits} - {a.exact} END)"
            return Expr(f"-{a.ours}", wrapped, signed, nullable=a.nullable)
        wrapped = f"(CASE WHEN {a.exact} = {lo} THEN {lo} ELSE -{a.exact} END)"
        return Expr(f"-{a.ours}", wrapped, a.dtype, nullable=a.nullable)

    def absolute(self, a):
        if a.dtype.startswith("float"):
            return Expr(f"ABS({a.ours})", f"abs({a.exact})", a.dtype, nan=True, nullable=a.nullable)
        if a.dtype in UNSIGNED:
            return Expr(f"ABS({a.ours})", a.exact, a.dtype, nullable=a.nullable)
        lo, _ = integer_range(a.dtype)
        wrapped = f"(CASE WHEN {a.exact} = {lo} THEN {lo} ELSE abs({a.exact}) END)"
        return Expr(f"ABS({a.ours})", wrapped, a.dtype, nullable=a.nullable)

    def remainder(self, a):
        k = self.rng.choice([1, 2, 3, 7, 10, 256])
        k = -k if self.rng.random() < 0.3 else k
        dtype = promote(a.dtype, "int64")
        if dtype.startswith("float"):
            duck = DUCK_TYPE[dtype]
            # fmod: the sign of the dividend; DuckDB's % on doubles is fmod.
            exact = f"({a.as_float(duck)} % {float(k)!r})"
            return Expr(f"{a.ours} % {k}", exact, dtype, nan=True, nullable=a.nullable)
        return Expr(f"{a.ours} % {paren(str(k))}", f"({a.exact} % {k})", dtype, nullable=a.nullable)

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


class Query:
    def __init__(self, ours_where, duck_where, checks=(), items=()):
        self.ours = ours_where
        self.duck = duck_where
        # Exact integer results that must fit their dtype: (sql, dtype).
        self.checks = list(checks)
        # Computed select items: (name, Expr).
        self.items = list(items)


class Predicates(Generator):
    def comparison(self, depth_checks):
        l = self.number_expression()
        r = self.literal() if self.rng.random() < 0.5 else self.number_expression()
        if self.rng.random() < 0.3:
            l, r = r, l
        if l.ours.lstrip("-").replace(".", "").isdigit() and r.ours.lstrip("-").replace(".", "").isdigit():
            l = self.operand()
        op = self.rng.choice(["=", "<>", "<", "<=", ">", ">="])
        for e in (l, r):
            if e.checked is not None:
                depth_checks.append((e.checked, e.dtype))
        return f"{paren(l.ours)} {op} {paren(r.ours)}", ieee(l, op, r), l.nullable or r.nullable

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
        words = ["a", "ab", "é", "日本", "🙂", "a_b", "Ab", "zz"]
        r = self.rng.random()
        if r < 0.4:
            w = self.rng.choice(words + [""])
            op = self.rng.choice(["=", "<>"])
            return f"t {op} {sql_text(w)}", f"(NULLIF(t, '') {op} {sql_text(w)})", True
        if r < 0.85:
            pattern = self.rng.choice(["%", "a%", "%b", "%é%", "a?", "??", "a_b", "%_%", "日%", "?🙂", "%?", "A%", "x%y"])
            negate = self.rng.random() < 0.3
            like = "".join("\\_" if ch == "_" else "_" if ch == "?" else "\\%" if ch == "%" and False else ch
                           for ch in pattern)
            duck = f"(t <> '' AND t {'NOT ' if negate else ''}LIKE {sql_text(like)} ESCAPE '\\')"
            return f"t {'NOT ' if negate else ''}LIKE {sql_text(pattern)}", duck, False
        negate = self.rng.random() < 0.5
        return (f"t IS {'NOT ' if negate else ''}NULL", f"(t {'<>' if negate else '='} '')", False)

    def null_test(self):
        negate = self.rng.random() < 0.5
        name = self.rng.choice([NULLABLE, "i32", "f64"])
        return f"{name} IS {'NOT ' if negate else ''}NULL", f"({name} IS {'NOT ' if negate else ''}NULL)", False

    def predicate(self, depth, checks):
        r = self.rng.random()
        if depth > 0 and r < 0.35:
            l = self.predicate(depth - 1, checks)
            rr = self.predicate(depth - 1, checks)
            op = self.rng.choice(["AND", "OR"])
            return f"({l[0]}) {op} ({rr[0]})", f"({l[1]} {op} {rr[1]})", l[2] or rr[2]
        if depth > 0 and r < 0.45:
            inner = self.predicate(depth - 1, checks)
            return f"NOT ({inner[0]})", f"(NOT {inner[1]})", inner[2]
        r = self.rng.random()
        if r < 0.45:
            return self.comparison(checks)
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


def overflows(duck, checks, where="TRUE"):
    """Whether any row selected by `where` makes one of the checked integer
    operations leave its dtype."""
    for sql, dtype in checks:
        lo, hi = integer_range(dtype)
        bad = duck.rows(f"SELECT count(*) FROM t WHERE ({where}) IS TRUE AND ({sql} < {lo} OR {sql} > {hi})")
        if bad[0][0]:
            return True
    return False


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

    def __init__(self, seed, rows):
        self.seed = seed
        self.table = make_table(seed, rows)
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
        checks = []
        ours, duck, _ = self.gen.predicate(2, checks)
        text = f"SELECT * FROM {{T}} WHERE {ours}"
        if checks and overflows(self.duck, checks):
            # An overflow anywhere may be met by any road the filter takes,
            # unless AND/OR skips it: only a lone comparison is sure to fail.
            if " AND " in ours or " OR " in ours:
                return
            try:
                our_view(self.url, text)
            except RuntimeError as e:
                if "Integer overflow" not in str(e):
                    self.fail(text, f"failed with {e}, not with an overflow")
                return
            self.fail(text, "no overflow error")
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
        e = self.gen.arithmetic()
        checks = []
        ours_where, duck_where, _ = self.gen.predicate(1, checks)
        if checks and overflows(self.duck, checks):
            return
        text = f"SELECT id, {e.ours} AS v FROM {{T}} WHERE {ours_where}"
        selected = f"({duck_where}) IS TRUE"
        if e.checked is not None and overflows(self.duck, [(e.checked, e.dtype)], selected):
            try:
                view = our_view(self.url, text)
                read_column(view, "v")
            except RuntimeError as error:
                if "Integer overflow" not in str(error):
                    self.fail(text, f"failed with {error}, not with an overflow")
                return
            self.fail(text, "no overflow error")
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

    def ordered(self):
        key_name = self.gen.rng.choice(list(NUMBERS))
        key = column(key_name)
        desc = self.gen.rng.random() < 0.5
        checks = []
        ours_where, duck_where, _ = self.gen.predicate(1, checks)
        if checks and overflows(self.duck, checks):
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
        value = f"({key_name} + 0.0)" if key.nan else key_name
        nan_first = f"isnan({key_name}) ASC, " if key.nan else ""
        order = f"{nan_first}{value}{direction}, id{direction}"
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
            checks = []
            ours, duck, _ = self.gen.predicate(1, checks)
            if checks and overflows(self.duck, checks):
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


# (seed, rows): a table of a single filter word, one past it, a few thousand.
SEEDS = [(1, 100), (2, 257), (3, 2000), (4, 1000)]


@pytest.mark.parametrize("seed, rows", SEEDS)
def test_random_queries_read_the_rows_duckdb_reads(seed, rows):
    sweep = Sweep(seed, rows)
    try:
        for _ in range(60):
            sweep.filter()
        for _ in range(40):
            sweep.computed()
        for _ in range(30):
            sweep.ordered()
        for _ in range(20):
            sweep.set_operation()
    finally:
        sweep.close()
    assert not sweep.failures, "\n".join(sweep.failures[:10])
