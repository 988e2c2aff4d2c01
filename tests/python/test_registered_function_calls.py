"""Python functions registered for queries are called exactly once for every
row a query needs, whatever the query does with their results, and the
results are the values Python computes over the written rows."""

import uuid
from collections import Counter

import numpy as np
import pytest

import _morvenic

ROWS = 3000
THRESHOLD = 1500


class Recorder:
    """A registered function that keeps the arguments of every call, as plain
    Python values, before it computes anything: a call over rows that hold no
    values is recorded too."""

    def __init__(self, stem, compute, parameters=1):
        self.arguments = []
        self.compute = compute
        if parameters == 1:
            def call(x):
                self.arguments.append(np.asarray(x).tolist())
                return compute(x)
        else:
            def call(x, y):
                self.arguments.append((np.asarray(x).tolist(), np.asarray(y).tolist()))
                return compute(x, y)
        call.__name__ = f"{stem}_{uuid.uuid4().hex[:8]}"
        _morvenic.sqx.register_function(call)
        self.name = call.__name__.upper()

    def take(self):
        taken, self.arguments = self.arguments, []
        return Counter(taken)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    """Three commits of distinct values a, values b and a group g, with the
    numpy arrays that were written."""
    rng = np.random.default_rng(7)
    a = rng.permutation(ROWS).astype(np.int64) * 3 + 1
    b = rng.integers(-50, 50, ROWS).astype(np.int64)
    g = a % 4
    ds = _morvenic.create(str(tmp_path_factory.mktemp("rows") / "ds"), schema={"a": "int64", "b": "int64", "g": "int64"})
    for part in np.array_split(np.arange(ROWS), 3):
        ds.append({"a": a[part], "b": b[part], "g": g[part]})
        ds.commit("part")
    return ds, a, b, g


@pytest.fixture(scope="module")
def functions():
    return {
        "PLUS1": Recorder("plus1", lambda x: x + 1),
        "COMBINE": Recorder("combine", lambda x, y: x * 1000 + y, parameters=2),
        "QUARTER": Recorder("quarter", lambda x: float(x) / 4),
        "LABEL": Recorder("label", lambda x: f"r{int(x)}"),
        "PAIR": Recorder("pair", lambda x: [int(x), -int(x)]),
    }


def plain(values):
    if isinstance(values, np.ndarray):
        return values.tolist()
    return [v.tolist() if isinstance(v, np.ndarray) else v for v in values]


def group_sums(result):
    return sorted((int(keys[0]), int(total)) for keys, total in zip(result["g"][:], result["s"][:]))


# (query, reader of the result, values Python computes over (a, b, g), the
# arguments one evaluation passes, whether each read of the column calls
# the function again). The function's name is filled in for {F}.
CASES = [
    ("SELECT {PLUS1}(a) AS p", lambda r: plain(r["p"][:]), lambda a, b, g: (a + 1).tolist(),
     lambda a, b, g: a.tolist(), True),
    ("SELECT {PLUS1}(a) AS p", lambda r: plain(r["p"][100:110]), lambda a, b, g: (a[100:110] + 1).tolist(),
     lambda a, b, g: a[100:110].tolist(), True),
    ("SELECT {PLUS1}(a) + 1 AS p", lambda r: plain(r["p"][:]), lambda a, b, g: (a + 2).tolist(),
     lambda a, b, g: a.tolist(), True),
    ("SELECT a WHERE {PLUS1}(a) > " + str(THRESHOLD), lambda r: plain(r["a"][:]),
     lambda a, b, g: a[a + 1 > THRESHOLD].tolist(), lambda a, b, g: a.tolist(), False),
    ("SELECT a ORDER BY {PLUS1}(a) DESC", lambda r: plain(r["a"][:]), lambda a, b, g: sorted(a.tolist(), reverse=True),
     lambda a, b, g: a.tolist(), False),
    ("SELECT a WHERE {PLUS1}(a) % 3 = 0 ORDER BY {PLUS1}(a)", lambda r: plain(r["a"][:]),
     lambda a, b, g: sorted(a[(a + 1) % 3 == 0].tolist()),
     lambda a, b, g: a.tolist() + a[(a + 1) % 3 == 0].tolist(), False),
    ("SELECT g, SUM(a) AS s GROUP BY {PLUS1}(g)", group_sums,
     lambda a, b, g: sorted((k, int(a[g == k].sum())) for k in set(g.tolist())), lambda a, b, g: g.tolist(), False),
    ("SELECT {COMBINE}(a, b) AS p", lambda r: plain(r["p"][:]), lambda a, b, g: (a * 1000 + b).tolist(),
     lambda a, b, g: list(zip(a.tolist(), b.tolist())), True),
    ("SELECT a WHERE {COMBINE}(a, b) < 0", lambda r: plain(r["a"][:]), lambda a, b, g: a[a * 1000 + b < 0].tolist(),
     lambda a, b, g: list(zip(a.tolist(), b.tolist())), False),
    ("SELECT {QUARTER}(a) AS p", lambda r: plain(r["p"][:]), lambda a, b, g: (a / 4).tolist(),
     lambda a, b, g: a.tolist(), True),
    ("SELECT {LABEL}(a) AS p", lambda r: plain(r["p"][:]), lambda a, b, g: [f"r{v}" for v in a.tolist()],
     lambda a, b, g: a.tolist(), True),
    ("SELECT a WHERE {LABEL}(a) = 'r10'", lambda r: plain(r["a"][:]), lambda a, b, g: [10] if 10 in a else [],
     lambda a, b, g: a.tolist(), False),
    ("SELECT {PAIR}(a) AS p", lambda r: plain(r["p"][:]), lambda a, b, g: [[v, -v] for v in a.tolist()],
     lambda a, b, g: a.tolist(), True),
]


@pytest.mark.parametrize("query, read, values, arguments, per_read", CASES, ids=[c[0] for c in CASES])
def test_each_needed_row_reaches_the_function_once(written, functions, query, read, values, arguments, per_read):
    ds, a, b, g = written
    text = query.format(**{key: f.name for key, f in functions.items()})
    used = [f for key, f in functions.items() if "{" + key + "}" in query]
    assert len(used) == 1
    function = used[0]
    function.take()

    result = ds.query(text)
    assert read(result) == values(a, b, g)
    expected = Counter(arguments(a, b, g))
    assert function.take() == expected

    # A computed column is computed again on each read, each row once; the
    # rows of a filtered or ordered result are what the query chose.
    assert read(result) == values(a, b, g)
    assert function.take() == (expected if per_read else Counter())


def test_a_function_raising_fails_the_query_with_its_own_error(written):
    ds, a, _, _ = written
    refused = int(a[ROWS // 2])

    def strict(x):
        if int(x) == refused:
            raise ValueError(f"row {int(x)} is refused")
        return x

    strict.__name__ = f"strict_{uuid.uuid4().hex[:8]}"
    _morvenic.sqx.register_function(strict)
    message = f"^row {refused} is refused$"
    name = strict.__name__
    # A filter, an order and a grouping fail the query; a computed column
    # fails where it is computed, when it is read.
    for query, column in ((f"SELECT a WHERE {name}(a) > 0", "a"), (f"SELECT a ORDER BY {name}(a)", "a"),
                          (f"SELECT a GROUP BY {name}(a)", "a"), (f"SELECT {name}(a) AS p", "p")):
        with pytest.raises(ValueError, match=message):
            ds.query(query)[column][:]


def test_a_result_that_is_no_array_fails_the_query(written):
    ds, _, _, _ = written

    def shapeless(x):
        return object()

    shapeless.__name__ = f"shapeless_{uuid.uuid4().hex[:8]}"
    _morvenic.sqx.register_function(shapeless)
    with pytest.raises(_morvenic.UnsupportedPythonType, match="^Unsupported Python type: <object object"):
        ds.query(f"SELECT a WHERE {shapeless.__name__}(a) > 0")
    result = ds.query(f"SELECT {shapeless.__name__}(a) AS p")
    with pytest.raises(_morvenic.UnsupportedPythonType, match="^Unsupported Python type: <object object"):
        result["p"][:]


def test_the_second_argument_is_evaluated_before_the_first(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"a": "int64", "b": "int64"})
    ds.append({"a": [1, 2, 3, 4], "b": [40, 30, 20, 10]})
    ds.commit("rows")
    log = []

    def register(stem, function):
        function.__name__ = f"{stem}_{uuid.uuid4().hex[:8]}"
        _morvenic.sqx.register_function(function)
        return function.__name__

    left = register("left", lambda x: log.append(("left", int(x))) or x)
    right = register("right", lambda x: log.append(("right", int(x))) or x)
    both = register("both", lambda x, y: log.append(("both", int(x), int(y))) or x * 100 + y)
    result = ds.query(f"SELECT {both}({left}(a), {right}(b)) AS p")
    assert plain(result["p"][:]) == [140, 230, 320, 410]
    # One batch of four rows: the second argument's rows, then the first's,
    # then the pairs in row order.
    assert log == ([("right", v) for v in (40, 30, 20, 10)] + [("left", v) for v in (1, 2, 3, 4)] +
                   [("both", 1, 40), ("both", 2, 30), ("both", 3, 20), ("both", 4, 10)])
