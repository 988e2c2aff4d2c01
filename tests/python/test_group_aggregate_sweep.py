"""Random GROUP BY queries with their aggregates, grouped joins and set
operations over small tables written in several commits (one datafile each),
answered by the query language and by DuckDB over the same values and
compared. Each seed makes its tables and its queries, so a failure
reproduces from the seed and the query printed.

The aggregates of the language are the reductions applied to a group's
values: SHAPE(x)[0] counts a group's rows (SQL's COUNT(*)), SUM, AVG, AMIN
(MIN), AMAX (MAX), PROD and the norms L1_NORM, L2_NORM and LINF_NORM; COUNT
is no function of the language. Where our
rules differ from SQL, the DuckDB side (or a small Python model of the
rule) spells ours out:

- Groups come in the order of their first row, rows in row order within a
  group; with several keys, by the first key's first row, then the next
  key's first row within it. NaN keys are one group, -0.0 and 0.0 one key,
  missing keys one group apart (an empty text is a value: in a join it
  stays apart from the missing side's rows).
- SUM keeps the column's dtype: an integer sum that does not fit it is
  refused ("Integer overflow in SUM of ..."); a boolean sum is true when
  any value is. PROD multiplies in the dtype, one value after another; an
  integer product that does not fit it is refused likewise ("Integer
  overflow in PROD of ..."). AVG adds in float64 and divides by the count.
- The aggregates skip missing values (of a nullable column, or of the
  missing side of an outer join), as SQL's skip NULL, and the aggregate of
  a group of missing values only is missing; SHAPE(x)[0] counts every row.
- AMIN and AMAX start from a group's first value and only an ordered
  comparison replaces it: a NaN first value stays the result, a later NaN
  never is. DuckDB ranks NaN above every number, so its side spells that
  out.
- HAVING keeps the groups its condition holds for, as a WHERE over the
  grouped rows; DISTINCT keeps the first row of each distinct tuple of the
  select list (here every group: its ids are its own).
- A LIMIT counts the rows grouped, not the groups.
- Set operations fold left to right whatever their kinds (SQL binds
  INTERSECT first) and compare rows by their identity in the one source, as
  SQL compares the rows' ids, and the merged rows come in row order. A
  statement holds each row once, so UNION ALL keeps a row once per
  statement that selects it and the ALL forms count those repeats as
  DuckDB's do. A SELECT list of the source's own columns (`SELECT id`)
  combines as `SELECT *` does; two results whose lists compute their
  columns are independent: concatenated by UNION, left rows first, and
  refused by INTERSECT and EXCEPT.
"""
import math
import random
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt
from duckdb_reference import DuckDB

# name: (our dtype, DuckDB type); n32 is a nullable int32 whose rows are
# mostly missing.
COLUMNS = {
    "id": ("int64", "BIGINT"),
    "k": ("int32", "INTEGER"),
    "g": ("int64", "BIGINT"),
    "i16": ("int16", "SMALLINT"),
    "u8": ("uint8", "UTINYINT"),
    "w": ("int64", "BIGINT"),
    "f32": ("float32", "FLOAT"),
    "f64": ("float64", "DOUBLE"),
    "b": ("bool", "BOOLEAN"),
    "t": ("str", "VARCHAR"),
    "n32": ("int32", "INTEGER"),
}
FLOAT_SPECIALS = [math.nan, math.inf, -math.inf, -0.0, 0.0]
WORDS = ["a", "b", "ab", "ba", "é", "日本", "abc"]


def make_table(rng, rows):
    """Rows as Python values. Floats are eighths of small integers (sums stay
    exact in float32) or specials; w holds the 64-bit edges so that its sums
    pass the dtype."""
    table = {name: [] for name in COLUMNS}
    for r in range(rows):
        table["id"].append(r)
        table["k"].append(rng.randint(0, 5))
        table["g"].append(rng.choice([-3, -2, -1, 0, 1, 2, 3, 2**40]))
        table["i16"].append(rng.choice([-32768, 32767]) if rng.random() < 0.2 else rng.randint(-20, 20))
        table["u8"].append(rng.choice([0, 255]) if rng.random() < 0.2 else rng.randint(0, 20))
        table["w"].append(rng.choice([-2**63, 2**63 - 1, 2**62]) if rng.random() < 0.2 else rng.randint(-9, 9))
        for name in ("f32", "f64"):
            table[name].append(rng.choice(FLOAT_SPECIALS) if rng.random() < 0.1 else rng.randint(-40, 40) / 8)
        table["b"].append(rng.random() < 0.4)
        table["t"].append("" if rng.random() < 0.2 else rng.choice(WORDS))
        table["n32"].append(None if rng.random() < 0.6 else rng.randint(-3, 3))
    return table


def write_ours(table, commits):
    url = f"mem://group-sweep-{uuid.uuid4().hex}"
    schema = {name: (mt.Nullable("int32") if name == "n32" else "text" if dtype == "str" else dtype)
              for name, (dtype, _) in COLUMNS.items()}
    ds = _morvenic.create(url, schema=schema)
    rows = len(table["id"])
    cuts = sorted({0, rows, *[round(rows * (i + 1) / commits) for i in range(commits - 1)]})
    for start, end in zip(cuts, cuts[1:]):
        part = {}
        for name, (dtype, _) in COLUMNS.items():
            values = table[name][start:end]
            part[name] = values if name in ("t", "n32") else np.array(values, dtype=dtype)
        ds.append(part)
        ds.commit(f"rows {start} to {end}")
    return url


def sql_value(v, duck_type):
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, float):
        # From text: a literal -0.0 would lose its sign.
        return f"CAST('{v!r}' AS {duck_type})"
    return f"CAST({v} AS {duck_type})"


def write_duck(duck, table, name):
    duck.run(f"CREATE TABLE {name} ({', '.join(f'{c} {d}' for c, (_, d) in COLUMNS.items())})")
    rows = len(table["id"])
    tuples = ["(" + ", ".join(sql_value(table[c][r], d) for c, (_, d) in COLUMNS.items()) + ")" for r in range(rows)]
    duck.run(f"INSERT INTO {name} VALUES " + ", ".join(tuples))


def query(text):
    return _morvenic.sqx.query(text)


def column_values(view, name):
    values = view[name][0:len(view)]
    if isinstance(values, list):
        return [None if v is None else np.asarray(v) for v in values]
    return list(np.asarray(values))


def group_ids(view):
    return [[int(v) for v in np.asarray(g).reshape(-1)] for g in column_values(view, "id")]


def same_number(got, want, dtype):
    if want is None or got is None:
        return got is None and want is None
    got = np.asarray(got).reshape(-1)
    if got.size != 1:
        return False
    got = got[0].item()
    if dtype in ("float32", "float64"):
        if math.isnan(want):
            return math.isnan(got)
        want = float(np.float32(want)) if dtype == "float32" else want
        return float(got) == want
    if dtype == "bool":
        return bool(got) == bool(want)
    return int(got) == int(want)


class Refused:
    """A sum (or product) past its dtype: the read of the group fails with
    this text."""

    def __init__(self, dtype, function="SUM"):
        self.text = f"Integer overflow in {function} of {dtype}"

    def __repr__(self):
        return f"refused ({self.text})"


def refused(value, dtype, function="SUM"):
    info = np.iinfo(np.dtype(dtype))
    return Refused(dtype, function) if not int(info.min) <= int(value) <= int(info.max) else int(value)


def product(values, dtype):
    """PROD: one value after another in the column's dtype, skipping missing
    values; a group of missing values only has a missing product, and an
    integer product past the dtype is refused."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    if dtype == "bool":
        return all(values)
    if dtype in ("float32", "float64"):
        total = np.dtype(dtype).type(1)
        with np.errstate(all="ignore"):
            for v in values:
                total = np.dtype(dtype).type(total * np.dtype(dtype).type(v))
        return float(total)
    total = 1
    for v in values:
        total *= int(v)
    return refused(total, dtype, "PROD")


def nan_first(column, pick):
    """AMIN or AMAX in DuckDB: NaN when the group's first value is NaN,
    otherwise the smallest or largest value that is not NaN."""
    return (f"CASE WHEN isnan(first({column} ORDER BY id)) THEN 'nan'::DOUBLE "
            f"ELSE {pick}({column}) FILTER (WHERE NOT isnan({column})) END")


class Aggregate:
    """One SELECT item over the groups: `ours` in our language, `duck` the
    DuckDB aggregate giving the same value (None when `model` computes it
    from the group's values in row order), `dtype` the result's dtype, and
    `post` turning DuckDB's value into ours."""

    def __init__(self, ours, duck, dtype, post=None, model=None, values=None):
        self.ours = ours
        self.duck = duck
        self.dtype = dtype
        self.post = post
        self.model = model
        self.values = values


INTEGER_COLUMNS = ["k", "g", "i16", "u8", "w"]
FLOAT_COLUMNS = ["f32", "f64"]


def aggregate(rng, prefix=""):
    """A random aggregate of a plain column (folded per group in one pass)
    or of a computed value (reduced over each group's rows)."""
    fn = rng.choice(["SUM", "AVG", "AMIN", "AMAX", "PROD", "COUNT", "NORM"])
    name = rng.choice(INTEGER_COLUMNS + FLOAT_COLUMNS + ["b", "n32"])
    column = f"{prefix}{name}"
    dtype = COLUMNS[name][0]
    if fn == "COUNT":
        return Aggregate(f"SHAPE({column})[0]", "count(*)", "int64")
    if fn == "NORM":
        return norm(rng, name, column) or aggregate(rng, prefix)
    if rng.random() < 0.25 and name in ("k", "i16", "n32", "f32", "f64"):
        # A computed value: its dtype is that of the column meeting an
        # int64 (or float64) literal.
        literal = rng.choice([1, 2, 3]) if name in ("k", "i16", "n32") else rng.choice([1.5, -2.0])
        op = rng.choice(["+", "*"])
        ours = f"{column} {op} {literal!r}"
        dtype = "int64" if name in ("k", "i16", "n32") else "float64"
        duck_type = "BIGINT" if dtype == "int64" else "DOUBLE"
        value = f"(CAST({column} AS {duck_type}) {op} {literal!r})"
    else:
        ours = column
        value = column
    if fn == "SUM":
        if dtype == "bool":
            return Aggregate(f"SUM({ours})", f"bool_or({value})", "bool")
        if dtype.startswith("float"):
            return Aggregate(f"SUM({ours})", f"sum({value})", dtype)
        return Aggregate(f"SUM({ours})", f"sum(CAST({value} AS HUGEINT))", dtype, post=lambda v, d=dtype: refused(v, d))
    if fn == "AVG":
        if name == "w":
            # Its values are far past 2^53: the float64 sum rounds, so the
            # model adds them one after another as AVG does.
            return Aggregate(f"AVG({ours})", None, "float64", model=average, values=value)
        return Aggregate(f"AVG({ours})", f"avg(CAST({value} AS DOUBLE))", "float64")
    if fn == "PROD":
        if name == "w":
            return aggregate(rng, prefix)
        return Aggregate(f"PROD({ours})", None, dtype, model=lambda vs, d=dtype: product(vs, d), values=value)
    pick = "min" if fn == "AMIN" else "max"
    if dtype == "bool":
        return Aggregate(f"{fn}({ours})", f"bool_{'and' if pick == 'min' else 'or'}({value})", "bool")
    if dtype.startswith("float"):
        return Aggregate(f"{fn}({ours})", nan_first(value, pick), dtype)
    return Aggregate(f"{fn}({ours})", f"{pick}({value})", dtype)


def norm(rng, name, column):
    """L1_NORM, L2_NORM or LINF_NORM: float32 results over the values cast
    to float32. The columns and their sums stay exact in float32 (i16's
    squares would not), so DuckDB's double sums give the same values. A NaN
    never replaces the largest absolute value, so LINF_NORM takes no float
    column."""
    double = f"CAST({column} AS DOUBLE)"
    kind = rng.choice(["L1_NORM", "L2_NORM", "LINF_NORM"])
    if kind == "L1_NORM" and name in ("k", "i16", "u8", "n32", "f32", "f64"):
        return Aggregate(f"L1_NORM({column})", f"CAST(sum(abs({double})) AS FLOAT)", "float32")
    if kind == "L2_NORM" and name in ("k", "u8", "n32", "f32", "f64"):
        return Aggregate(f"L2_NORM({column})", f"CAST(sqrt(sum({double} * {double})) AS FLOAT)", "float32")
    if kind == "LINF_NORM" and name in ("k", "i16", "u8", "n32"):
        return Aggregate(f"LINF_NORM({column})", f"CAST(max(abs({double})) AS FLOAT)", "float32")
    return None


def average(values):
    total = 0.0
    for v in values:
        total += float(v)
    return total / len(values)


# Group keys: (ours, DuckDB's). Float keys put every NaN in one group and
# -0.0 with 0.0; a missing text or a missing value is a group of its own.
PLAIN_KEYS = [
    ("k", "k"), ("g", "g"), ("b", "b"), ("u8", "u8"), ("t", "NULLIF(t, '')"), ("n32", "n32"),
    ("f32", "(CASE WHEN isnan(f32) THEN 'nan'::DOUBLE ELSE f32 + 0.0 END)"),
]
COMPUTED_KEYS = [
    ("k % 3", "k % 3"), ("g * 2 + k", "(g * 2 + k)"), ("u8 % 4", "u8 % 4"), ("n32 + k", "(n32 + k)"),
    ("n32 % 2", "(n32 % 2)"), ("k * 1.5", "(k * 1.5)"), ("-k", "(-k)"),
    ("f32 * 2", "(CASE WHEN isnan(f32) THEN 'nan'::DOUBLE ELSE CAST(f32 AS DOUBLE) * 2 + 0.0 END)"),
]

# Filters: (ours, DuckDB's, true on the rows kept). An ordering comparison
# with a NaN is false in both; DuckDB's NaN is larger than every number.
FILTERS = [
    ("k <> 2", "k <> 2"), ("i16 > 0", "i16 > 0"), ("u8 < 10", "u8 < 10"), ("f32 >= 0", "f32 >= 0 AND NOT isnan(f32)"),
    ("f64 < 1.5", "f64 < 1.5"), ("b", "b"), ("NOT b", "NOT b"), ("t LIKE 'a%'", "t LIKE 'a%'"),
    ("n32 IS NOT NULL", "n32 IS NOT NULL"), ("n32 IS NULL", "n32 IS NULL"), ("g IN (0, 1, 2)", "g IN (0, 1, 2)"),
    ("w BETWEEN -5 AND 5", "w BETWEEN -5 AND 5"), ("id % 3 = 1", "id % 3 = 1"),
]


def random_filter(rng):
    if rng.random() < 0.2:
        return None
    if rng.random() < 0.3:
        (a, da), (b, db) = rng.sample(FILTERS, 2)
        op = rng.choice(["AND", "OR"])
        return f"({a}) {op} ({b})", f"(({da}) IS TRUE {op} ({db}) IS TRUE)"
    ours, duck = rng.choice(FILTERS)
    return ours, f"(({duck}) IS TRUE)"


class Sweep:
    """Two tables in both engines and the checks of their queries."""

    def __init__(self, seed, rows, other_rows):
        self.seed = seed
        self.rng = random.Random(seed)
        self.table = make_table(self.rng, rows)
        self.other = make_table(self.rng, other_rows)
        self.url = write_ours(self.table, 4)
        self.other_url = write_ours(self.other, 3)
        self.duck = DuckDB()
        write_duck(self.duck, self.table, "t1")
        write_duck(self.duck, self.other, "t2")
        self.failures = []
        self.queries = 0

    def close(self):
        self.duck.close()

    def fail(self, text, message):
        self.failures.append(f"seed {self.seed}: {text}\n    {message}")

    def run(self, text):
        self.queries += 1
        try:
            return query(text), None
        except Exception as error:  # noqa: BLE001 (reported with the query)
            return None, error

    # GROUP BY over one table.

    def grouped(self):
        rng = self.rng
        count = rng.choice([1, 1, 1, 2, 2, 3])
        keys = []
        while len(keys) < count:
            key = rng.choice(COMPUTED_KEYS) if rng.random() < 0.4 else rng.choice(PLAIN_KEYS)
            if key not in keys:
                keys.append(key)
        aggs = [aggregate(rng) for _ in range(rng.randint(1, 4))]
        where = random_filter(rng)
        source, duck_source = f'"{self.url}"', "t1"
        duck_where = "TRUE" if where is None else where[1]
        if rng.random() < 0.15:
            # The groups of a set operation's rows, in row order.
            (a, da), (b, db) = rng.sample(FILTERS, 2)
            op = rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT", "INTERSECT ALL", "EXCEPT ALL"])
            source = f'(SELECT * FROM "{self.url}" WHERE {a} {op} SELECT * FROM "{self.url}" WHERE {b})'
            duck_source = (f"((SELECT * FROM t1 WHERE ({da}) IS TRUE) {plain_form(op)} "
                           f"(SELECT * FROM t1 WHERE ({db}) IS TRUE))")
        limit = rng.choice([None] * 6 + [0, 7, 100])
        having = rng.random() < 0.15
        distinct = rng.random() < 0.1
        items = ", ".join(["id"] + [f"{a.ours} AS v{i}" for i, a in enumerate(aggs)])
        text = f"SELECT {'DISTINCT ' if distinct else ''}{items} FROM {source}"
        if where is not None:
            text += f" WHERE {where[0]}"
        text += f" GROUP BY {', '.join(k for k, _ in keys)}"
        if having:
            text += " HAVING SHAPE(id)[0] > 2"
        if limit is not None:
            text += f" LIMIT {limit}"
            # The rows grouped are the first LIMIT rows kept by the filter.
            duck_source = f"(SELECT * FROM {duck_source} WHERE {duck_where} ORDER BY id LIMIT {limit})"
            duck_where = "TRUE"
        self.check_groups(text, duck_source, duck_where, keys, aggs, having)

    def check_groups(self, text, table, duck_where, keys, aggs, having=False):
        duck_keys = [d for _, d in keys]
        order = [f"min(min(id)) OVER (PARTITION BY {', '.join(duck_keys[:i + 1])})" for i in range(len(keys) - 1)]
        selects = ["list(id ORDER BY id)::VARCHAR"]
        for a in aggs:
            selects.append(a.duck if a.duck is not None else f"list({a.values} ORDER BY id)::VARCHAR")
        # The groups are ordered as if none were dropped: HAVING filters
        # them after their order keys were computed over every group.
        ords = order + ["min(id)"]
        inner = (f"SELECT {', '.join(f'{x} AS __s{i}' for i, x in enumerate(selects))}, count(*) AS __n, "
                 f"{', '.join(f'{o} AS __o{i}' for i, o in enumerate(ords))} FROM {table} WHERE {duck_where} "
                 f"GROUP BY {', '.join(duck_keys)}")
        sql = (f"SELECT {', '.join(f'__s{i}' for i in range(len(selects)))} FROM ({inner}) "
               f"WHERE {'__n > 2' if having else 'TRUE'} ORDER BY {', '.join(f'__o{i}' for i in range(len(ords)))}")
        want = self.duck.rows(sql)
        view, error = self.run(text)
        if error is not None:
            # DISTINCT reads every item: a sum or product past its dtype
            # fails the query.
            def expected(a, w):
                if a.model is not None:
                    return a.model(parse_list(w, float if a.dtype.startswith("float") else int))
                return a.post(w) if a.post is not None and w is not None else w

            refusals = {w.text for i, a in enumerate(aggs) for row in want
                        if isinstance(w := expected(a, row[i + 1]), Refused)}
            if not any(r in str(error) for r in refusals):
                self.fail(text, f"failed: {error!r}")
            return
        try:
            got_ids = group_ids(view)
            want_ids = [parse_list(r[0]) for r in want]
            if got_ids != want_ids:
                first = next((i for i, (x, y) in enumerate(zip(got_ids, want_ids)) if x != y),
                             min(len(got_ids), len(want_ids)))
                self.fail(text, f"{len(got_ids)} groups, duckdb {len(want_ids)}; first difference at group "
                                f"{first}: {got_ids[first:first + 1]} vs {want_ids[first:first + 1]}")
                return
            for i, a in enumerate(aggs):
                wants = []
                for row in want:
                    w = row[i + 1]
                    if a.model is not None:
                        w = a.model(parse_list(w, float if a.dtype.startswith("float") else int))
                    elif a.post is not None and w is not None:
                        w = a.post(w)
                    wants.append(w)
                refusal = next((w for w in wants if isinstance(w, Refused)), None)
                if refusal is not None:
                    # A group's sum past the dtype fails the read of the column.
                    try:
                        column_values(view, f"v{i}")
                    except Exception as error:  # noqa: BLE001
                        if refusal.text not in str(error):
                            self.fail(text, f"{a.ours}: expected {refusal!r}, got {error!r}")
                        continue
                    self.fail(text, f"{a.ours}: expected {refusal!r}, the read succeeded")
                    continue
                got = column_values(view, f"v{i}")
                for g, w in enumerate(wants):
                    if not same_number(got[g], w, a.dtype):
                        self.fail(text, f"{a.ours}, group {g} (ids {want_ids[g][:6]}...): ours {got[g]!r}, "
                                        f"reference {w!r}")
                        return
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"reading failed: {error!r}")

    # Joins of the two tables, grouped.

    def grouped_join(self):
        rng = self.rng
        kind = rng.choice(["JOIN", "INNER JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"])
        left_key, right_key = rng.choice([("k", "k"), ("g", "g"), ("k", "u8"), ("u8", "k")])
        group = rng.choice(["a.k", "a.b", "a.g", "b.k", "b.t"])
        side = group[0]
        # Aggregates of either side: the missing rows of an outer join's
        # side are skipped.
        aggs = [aggregate(rng, prefix=rng.choice(["a.", "b."])) for _ in range(rng.randint(1, 3))]
        aggs = [a for a in aggs if a.duck is not None and "first(" not in a.duck]
        items = [f"{side}.id AS gid", f"SHAPE({side}.id)[0] AS n"] + [f"{a.ours} AS v{i}" for i, a in enumerate(aggs)]
        text = (f'SELECT {", ".join(items)} FROM "{self.url}" AS a {kind} "{self.other_url}" AS b '
                f"ON a.{left_key} = b.{right_key} GROUP BY {group}")
        duck_kind = "FULL JOIN" if kind == "FULL JOIN" else kind
        sql = (f"SELECT list({side}.id ORDER BY {side}.id)::VARCHAR, count(*), "
               f"{', '.join([a.duck for a in aggs] or ['NULL'])} FROM t1 AS a {duck_kind} t2 AS b "
               f"ON a.{left_key} = b.{right_key} GROUP BY {group}")
        want = self.duck.rows(sql)
        view, error = self.run(text)
        if error is not None:
            self.fail(text, f"failed: {error!r}")
            return
        try:
            # The joined rows come in key order: groups and their rows are
            # compared as sets.
            got = []
            ids = column_values(view, "gid")
            sizes = column_values(view, "n")
            values = []
            for i, a in enumerate(aggs):
                # A group's sum past the dtype fails the read of its column:
                # that column must expect a refusal.
                try:
                    values.append(column_values(view, f"v{i}"))
                except Exception as error:  # noqa: BLE001
                    refusals = [a.post(r[2 + i]) for r in want if a.post is not None and r[2 + i] is not None]
                    refusal = next((w for w in refusals if isinstance(w, Refused)), None)
                    if refusal is None or refusal.text not in str(error):
                        raise
                    values.append([Refused(a.dtype)] * len(view))
            # The missing side's rows read as missing ids.
            def ordered(ids):
                return sorted(ids, key=lambda v: (v is None, v or 0))

            for g in range(len(view)):
                rows = [None if v is None else int(np.asarray(v).item()) for v in list(ids[g])]
                got.append((ordered(rows), int(sizes[g]), [values[i][g] for i in range(len(aggs))]))
            def group_key(group):
                return [(v is None, v or 0) for v in group[0]], group[1]

            got.sort(key=group_key)
            expected = sorted(((ordered(parse_list(r[0])), r[1], list(r[2:2 + len(aggs)])) for r in want),
                              key=group_key)
            if [(x[0], x[1]) for x in got] != [(x[0], x[1]) for x in expected]:
                self.fail(text, f"groups differ: ours {[(x[0][:4], x[1]) for x in got[:4]]}, duckdb "
                                f"{[(x[0][:4], x[1]) for x in expected[:4]]}")
                return
            for (_, _, gv), (_, _, wv) in zip(got, expected):
                for a, g, w in zip(aggs, gv, wv):
                    w = a.post(w) if a.post is not None and w is not None else w
                    if isinstance(w, Refused) or isinstance(g, Refused):
                        if not isinstance(g, Refused):
                            self.fail(text, f"{a.ours}: ours {g!r}, expected {w!r}")
                            return
                        continue
                    if not same_number(g, w, a.dtype):
                        self.fail(text, f"{a.ours}: ours {g!r}, duckdb {w!r}")
                        return
        except Exception as error:  # noqa: BLE001
            self.fail(text, f"reading failed: {error!r}")

    # Set operations over one source.

    def set_operation(self):
        rng = self.rng
        parts = rng.sample(FILTERS, rng.randint(2, 3))
        computed = rng.random() < 0.25
        select = "SELECT id * 1 AS id" if computed else rng.choice(["SELECT *", "SELECT id"])
        text = f'{select} FROM "{self.url}" WHERE {parts[0][0]}'
        # Folded from the left, as the parentheses make SQL fold.
        chain = f"(SELECT id FROM t1 WHERE ({parts[0][1]}) IS TRUE)"
        concatenated = self.duck_ids(parts[0][1])
        ops = []
        for ours, duck in parts[1:]:
            op = rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT", "INTERSECT ALL", "EXCEPT ALL"])
            ops.append(op)
            text += f' {op} {select} FROM "{self.url}" WHERE {ours}'
            chain = f"({chain} {plain_form(op)} (SELECT id FROM t1 WHERE ({duck}) IS TRUE))"
            concatenated += self.duck_ids(duck)
        window = rng.choice([None, None, (3, None), (5, 2), (None, 10)])
        if window is not None:
            limit, offset = window
            text += (f" LIMIT {limit}" if limit is not None else " LIMIT 100000") + \
                    (f" OFFSET {offset}" if offset is not None else "")
        view, error = self.run(text)
        if computed:
            # Computed columns are independent of their source: UNION
            # concatenates them, INTERSECT and EXCEPT refuse them.
            refused = next((op for op in ops if not op.startswith("UNION")), None)
            if refused is not None:
                word = "intersection" if refused.startswith("INTERSECT") else "difference"
                if error is None or f"Can't compute {word} of two independent datasets." not in str(error):
                    self.fail(text, f"expected the refusal of independent datasets, got {error!r}")
                return
            expected = concatenated
        else:
            expected = [r[0] for r in self.duck.rows(f"SELECT id FROM {chain} ORDER BY id")]
            if window is not None:
                limit, offset = window
                start = offset or 0
                expected = expected[start:] if limit is None else expected[start:start + limit]
        if error is not None:
            self.fail(text, f"failed: {error!r}")
            return
        got = [int(v) for v in np.asarray(view["id"][0:len(view)]).reshape(-1)]
        if got != expected:
            self.fail(text, f"ours {got[:12]} ({len(got)} rows), expected {expected[:12]} ({len(expected)} rows)")

    def duck_ids(self, condition):
        return [r[0] for r in self.duck.rows(f"SELECT id FROM t1 WHERE ({condition}) IS TRUE ORDER BY id")]


def plain_form(operation):
    """DuckDB's form of one of our set operations: the same, since each
    statement holds a row once (rows are told apart by their id)."""
    return operation


def parse_list(text, kind=int):
    inner = text.strip("[]").strip()
    if not inner:
        return []
    out = []
    for item in inner.split(","):
        item = item.strip()
        if item == "NULL":
            out.append(None)
        elif kind is float:
            out.append(float(item.replace("inf", "inf")))
        elif item in ("true", "false"):
            out.append(item == "true")
        else:
            out.append(int(item))
    return out


# (seed, rows of the first table, rows of the second).
SEEDS = [(11, 300, 40), (12, 257, 65), (13, 400, 17), (14, 64, 64), (15, 500, 30)]


@pytest.mark.parametrize("seed, rows, other_rows", SEEDS)
def test_random_group_queries_read_what_duckdb_reads(seed, rows, other_rows):
    sweep = Sweep(seed, rows, other_rows)
    try:
        for _ in range(50):
            sweep.grouped()
        for _ in range(12):
            sweep.grouped_join()
        for _ in range(25):
            sweep.set_operation()
    finally:
        sweep.close()
    assert sweep.queries > 60
    assert not sweep.failures, f"{len(sweep.failures)} failures:\n" + "\n".join(sweep.failures[:12])


def scalars(view, name):
    return [None if v is None else np.asarray(v).item() for v in column_values(view, name)]


def small_dataset(columns):
    url = f"mem://group-sweep-{uuid.uuid4().hex}"
    schema = {name: dtype for name, (dtype, _) in columns.items()}
    ds = _morvenic.create(url, schema=schema)
    ds.append({name: values for name, (_, values) in columns.items()})
    ds.commit("rows")
    return url


def test_aggregates_of_groups_with_missing_values_skip_them():
    """Groups over a nullable column: one with a missing value, one of
    missing values only, one without; the aggregates of a plain column and
    of a computed one once failed to read such groups."""
    url = small_dataset({
        "k": ("int32", np.array([0, 0, 1, 1, 2, 2, 0], dtype=np.int32)),
        "n": (mt.Nullable("int32"), [None, 3, None, None, 4, 5, 6]),
    })
    view = query(f'SELECT SUM(n) AS s, AMIN(n) AS lo, AMAX(n) AS hi, AVG(n) AS a, PROD(n) AS p, '
                 f'SUM(n + 1) AS s1, SHAPE(n)[0] AS c FROM "{url}" GROUP BY k')
    assert scalars(view, "s") == [9, None, 9]
    assert scalars(view, "lo") == [3, None, 4]
    assert scalars(view, "hi") == [6, None, 5]
    assert scalars(view, "a") == [4.5, None, 4.5]
    assert scalars(view, "p") == [18, None, 20]
    assert scalars(view, "s1") == [11, None, 11]
    # SHAPE counts every row of a group, the missing ones too.
    assert scalars(view, "c") == [3, 2, 2]


# (join, GROUP BY key, the groups' sizes, SUM(b.x) and AMAX(b.x) of each
# group), groups in the order of their first joined row. Left keys 1, 2, 3,
# 4 (x 0 to 3), right keys 2, 2, 5 (x 10, 20, 30); joined rows come in key
# order, and a missing key is a group of its own.
OUTER_JOIN_GROUPS = [
    ("LEFT JOIN", "a.k", [1, 2, 1, 1], [None, 30, None, None], [None, 20, None, None]),
    ("RIGHT JOIN", "a.k", [2, 1], [30, 30], [20, 30]),
    ("FULL JOIN", "b.k", [3, 2, 1], [None, 30, 30], [None, 20, 30]),
    ("FULL JOIN", "a.k", [1, 2, 1, 1, 1], [None, 30, None, None, 30], [None, 20, None, None, 30]),
]


@pytest.mark.parametrize("join, key, sizes, sums, highs", OUTER_JOIN_GROUPS)
def test_groups_of_an_outer_join_aggregate_the_rows_present(join, key, sizes, sums, highs):
    """Groups holding rows of an outer join's missing side once failed to
    read ("Can't eval dynamic shape array.")."""
    left = small_dataset({"k": ("int32", np.array([1, 2, 3, 4], dtype=np.int32)),
                          "x": ("int16", np.arange(4, dtype=np.int16))})
    right = small_dataset({"k": ("int32", np.array([2, 2, 5], dtype=np.int32)),
                           "x": ("int16", np.array([10, 20, 30], dtype=np.int16))})
    view = query(f'SELECT SHAPE(a.k)[0] AS n, SUM(b.x) AS s, AMAX(b.x) AS hi FROM "{left}" AS a {join} '
                 f'"{right}" AS b ON a.k = b.k GROUP BY {key}')
    assert scalars(view, "n") == sizes
    assert scalars(view, "s") == sums
    assert scalars(view, "hi") == highs


# (the chain after a UNION ALL of rows 0 to 3 and rows 2 to 5, the rows):
# the UNION ALL holds rows 2 and 3 twice.
REPEATED_ROW_CHAINS = [
    ("", [0, 1, 2, 2, 3, 3, 4, 5]),
    (" UNION SELECT * FROM {T} WHERE id = 7", [0, 1, 2, 3, 4, 5, 7]),
    (" UNION ALL SELECT * FROM {T} WHERE id = 3", [0, 1, 2, 2, 3, 3, 3, 4, 5]),
    (" EXCEPT SELECT * FROM {T} WHERE id = 4", [0, 1, 2, 3, 5]),
    (" EXCEPT SELECT * FROM {T} WHERE id = 3", [0, 1, 2, 4, 5]),
    (" EXCEPT ALL SELECT * FROM {T} WHERE id = 2", [0, 1, 2, 3, 3, 4, 5]),
    (" INTERSECT SELECT * FROM {T} WHERE id < 3", [0, 1, 2]),
    (" INTERSECT ALL SELECT * FROM {T} WHERE id < 3", [0, 1, 2]),
]


@pytest.mark.parametrize("chain, rows", REPEATED_ROW_CHAINS)
def test_set_operations_after_union_all_count_its_repeats_only_with_all(chain, rows):
    """A UNION ALL keeps a row once per statement that selects it; the ALL
    forms after it count those repeats as SQL's bags do, the plain forms give
    each row once."""
    url = small_dataset({"id": ("int64", np.arange(10, dtype=np.int64))})
    table = f'"{url}"'
    text = f"SELECT * FROM {{T}} WHERE id < 4 UNION ALL SELECT * FROM {{T}} WHERE id BETWEEN 2 AND 5{chain}"
    view = query(text.replace("{T}", table))
    assert [int(v) for v in np.asarray(view["id"][0:len(view)]).reshape(-1)] == rows


# (the statement, its rows): a sample drawn with replacement where only
# row 3 weighs holds that row four times.
SAMPLED = "(SELECT * FROM {T} SAMPLE BY (id = 3) REPLACE TRUE LIMIT 4)"
SAMPLED_OPERAND_CHAINS = [
    (SAMPLED, [3, 3, 3, 3]),
    (SAMPLED + " UNION SELECT * FROM {T} WHERE id BETWEEN 2 AND 5", [2, 3, 4, 5]),
    (SAMPLED + " UNION ALL SELECT * FROM {T} WHERE id BETWEEN 2 AND 5", [2, 3, 3, 4, 5]),
    (SAMPLED + " EXCEPT ALL SELECT * FROM {T} WHERE id = 5", [3]),
    (SAMPLED + " INTERSECT ALL SELECT * FROM {T} WHERE id < 5", [3]),
    ("SELECT * FROM {T} WHERE id = 3 UNION ALL " + SAMPLED, [3, 3]),
    ("SELECT * FROM {T} WHERE id < 5 EXCEPT ALL " + SAMPLED, [0, 1, 2, 4]),
]


@pytest.mark.parametrize("text, rows", SAMPLED_OPERAND_CHAINS)
def test_set_operations_take_a_sampled_operand_as_a_set(text, rows):
    """A set operation counts a row that one statement (a sample) holds
    several times once, with or without ALL."""
    url = small_dataset({"id": ("int64", np.arange(10, dtype=np.int64))})
    view = query(text.replace("{T}", f'"{url}"'))
    assert [int(v) for v in np.asarray(view["id"][0:len(view)]).reshape(-1)] == rows


def test_a_computed_group_key_is_computed_once_per_row():
    """A GROUP BY key gives both the groups' keys and the flags of its
    missing rows; it once was computed for each of them. A function that
    counts its calls is called as often under GROUP BY as under ORDER BY,
    which computes its key once, and fewer than twice per row."""
    rows = 1000
    url = small_dataset({
        "k": ("int32", (np.arange(rows) % 7).astype(np.int32)),
        "n": (mt.Nullable("int32"), [None if i % 3 == 0 else i % 5 for i in range(rows)]),
    })
    calls = []

    def counted(x):
        calls.append(1)
        return x

    counted.__name__ = f"counted_{uuid.uuid4().hex[:8]}"
    _morvenic.sqx.register_function(counted)
    name = counted.__name__
    counts = {}
    for clause in (f"ORDER BY {name}(k)", f"GROUP BY {name}(k)", f"GROUP BY {name}(n)"):
        calls.clear()
        view = query(f'SELECT k FROM "{url}" {clause}')
        counts[clause] = len(calls)
        assert len(view) == {"O": rows, "G": 7 if clause.endswith("(k)") else 6}[clause[0]], clause
    assert counts[f"GROUP BY {name}(k)"] == counts[f"GROUP BY {name}(n)"] == counts[f"ORDER BY {name}(k)"]
    assert rows <= counts[f"ORDER BY {name}(k)"] < 2 * rows
