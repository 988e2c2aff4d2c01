"""Queries from Python: the `sqx` submodule over datasets named in the query
text, the query methods of a dataset view over the view itself, prepared
executors and their batch runs, explains, and Python functions called from
inside queries. Every dataset here is created, appended to and committed
through the dataset API first."""
import asyncio
import functools
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import numpy as np
import pytest

import _morvenic
from plain_values import plain
from platform_stand_ins import PlatformStandIn, platform_fixture

LABELS = [f"l{i % 3}" for i in range(10)]


def committed(url):
    ds = _morvenic.create(url, schema={"id": np.int64, "label": str, "score": np.float32})
    ds.append({"id": np.arange(10), "label": LABELS, "score": np.arange(10, dtype=np.float32) / 2})
    ds.commit("ten rows")
    return ds


@pytest.fixture(scope="module")
def url(tmp_path_factory):
    location = str(tmp_path_factory.mktemp("queries") / "ds")
    committed(location)
    return location


@pytest.fixture(scope="module")
def ds(url):
    return _morvenic.open(url)


def ids(view):
    return [int(v) for v in view["id"][0:len(view)]]


def unique_name(stem):
    return f"{stem}_{uuid.uuid4().hex[:8]}"


def named(function, name):
    function.__name__ = name
    return function


# Each query reads the same rows over the dataset itself (no FROM) and over
# the dataset named in the text: (select list, the clauses after FROM, ids).
QUERIES = [
    ("SELECT *", "WHERE id > 6", [7, 8, 9]),
    ("SELECT *", "WHERE id < 6 ORDER BY score DESC LIMIT 3", [5, 4, 3]),
    ("SELECT id, label", "WHERE label = 'l1' ORDER BY id DESC", [7, 4, 1]),
    ("SELECT *", "ORDER BY id DESC LIMIT 2 OFFSET 1", [8, 7]),
    ("SELECT *", "WHERE id >= 2 AND id <= 4", [2, 3, 4]),
]


@pytest.mark.parametrize("select, clauses, expected", QUERIES)
def test_view_and_module_queries_read_the_selected_rows(ds, url, select, clauses, expected):
    over_view = ds.query(f"{select} {clauses}")
    assert isinstance(over_view, _morvenic.DatasetView)
    assert ids(over_view) == expected
    assert ids(_morvenic.sqx.query(f'{select} FROM "{url}" {clauses}')) == expected


def test_selected_columns_and_groups_reach_python(ds):
    picked = ds.query("SELECT label, id WHERE id < 3")
    assert [c.name for c in picked.schema.columns] == ["label", "id"]
    assert picked["label"][0:3] == ["l0", "l1", "l2"]
    grouped = ds.query("SELECT label GROUP BY label")
    assert len(grouped) == 3
    assert grouped["label"][0:3] == [["l0"] * 4, ["l1"] * 3, ["l2"] * 3]


def test_a_query_over_a_query_result_and_a_sub_query(ds, url):
    first = ds.query("SELECT * WHERE id > 3")
    assert ids(first.query("SELECT * WHERE id < 6")) == [4, 5]
    nested = _morvenic.sqx.query(f'SELECT * FROM (SELECT * FROM "{url}" WHERE id > 3) WHERE id < 6')
    assert ids(nested) == [4, 5]


def test_async_queries_are_awaited_and_waited_for(ds, url):
    async def both():
        return (await ds.query_async("SELECT * WHERE id < 2"),
                await _morvenic.sqx.query_async(f'SELECT * FROM "{url}" WHERE id > 8'))

    over_view, over_module = asyncio.run(both())
    assert ids(over_view) == [0, 1]
    assert ids(over_module) == [9]
    assert ids(ds.query_async("SELECT * WHERE id = 4").result()) == [4]
    failed = _morvenic.sqx.query_async("SELEC * FROM x")
    with pytest.raises(RuntimeError, match="^Pos 0 - syntax error"):
        failed.result()


@pytest.mark.parametrize("dialect", ["PG", "Postgres", "SQX", " sqx", "", "sql", "pg "])
def test_an_unknown_dialect_is_refused_before_any_work(ds, dialect):
    message = "^dialect must be 'sqx' or 'postgres'$"
    calls = [lambda: ds.query("SELECT *", dialect), lambda: ds.query_async("SELECT *", dialect),
             lambda: _morvenic.sqx.query("SELEC nonsense", dialect=dialect),
             lambda: _morvenic.sqx.query_async("SELEC nonsense", dialect=dialect)]
    for call in calls:
        with pytest.raises(ValueError, match=message):
            call()


@pytest.mark.parametrize("dialect", ["pg", "postgres"])
def test_the_postgres_dialect_runs_through_the_sql_bridge(ds, url, dialect):
    assert ids(ds.query("SELECT id FROM morvenic WHERE id > 6 ORDER BY id", dialect)) == [7, 8, 9]
    assert ids(_morvenic.sqx.query(f'SELECT id FROM "{url}" WHERE id < 2 ORDER BY id', dialect=dialect)) == [0, 1]
    assert ids(ds.query_async("SELECT id FROM morvenic ORDER BY id DESC LIMIT 1", dialect).result()) == [9]
    with pytest.raises(RuntimeError, match="morvenic pg dialect query failed: .*mem://absent"):
        _morvenic.sqx.query('SELECT * FROM "mem://absent"', dialect=dialect)


def test_explain_gives_the_plan_as_text_and_as_a_dict(ds, url):
    last = "\u2514\u2500\u2500 "
    plans = [ds.explain_query("SELECT * WHERE id > 3"),
             _morvenic.sqx.explain_query(f'SELECT * FROM "{url}" WHERE id > 3')]
    for plan in plans:
        assert isinstance(plan, _morvenic.core.ExplainQueryResult)
        assert str(plan) == "Seq Scan on dataset\n" + last + "Filter: (id > 3)"
        assert plan.to_dict() == {"Plan": "Seq Scan on dataset", "children": [{"Plan": "Filter: (id > 3)"}]}
    two = ds.explain_query("SELECT * WHERE id > 3 UNION SELECT * WHERE id < 2")
    assert [p["Plan"] for p in two.to_dict()] == ["Seq Scan on dataset", "Seq Scan on dataset"]


def test_explain_runs_a_sub_query_that_calls_python_without_holding_the_lock(ds, url):
    # The sub-query is executed to get the outer statement's table; its
    # Python function needs the interpreter lock on a worker thread while the
    # caller waits for the plan.
    seen = []

    def counted(x):
        seen.append(1)
        return x

    counted = named(counted, unique_name("counted"))
    _morvenic.sqx.register_function(counted)
    function = counted.__name__
    plans = [ds.explain_query(f"SELECT * FROM (SELECT * WHERE {function}(id) > 3) WHERE id < 8"),
             _morvenic.sqx.explain_query(f'SELECT * FROM (SELECT * FROM "{url}" WHERE {function}(id) > 3) WHERE id < 8')]
    for plan in plans:
        assert plan.to_dict() == {"Plan": "Seq Scan on dataset", "children": [{"Plan": "Filter: (id < 8)"}]}
    assert seen


def test_explain_and_prepare_refuse_a_parameter_in_a_nested_query(ds, url):
    query = f'SELECT * FROM (SELECT ? FROM "{url}")'
    for call in (ds.explain_query, ds.prepare_query, _morvenic.sqx.explain_query, _morvenic.sqx.prepare_query):
        with pytest.raises(RuntimeError, match="^Nested query with parameter not allowed.$"):
            call(query)


def test_a_prepared_query_runs_singly_and_once_per_parameter_row(ds, url):
    text = "  SELECT * WHERE id > ?  "
    over_view = ds.prepare_query(text)
    assert isinstance(over_view, _morvenic.Executor)
    assert over_view.get_query_string() == text
    assert [ids(v) for v in over_view.run_batch([[7], [8], [20]])] == [[8, 9], [9], []]

    named_source = _morvenic.sqx.prepare_query(f'SELECT * FROM "{url}" WHERE id < 3')
    first, second = named_source.run_single(), named_source.run_single()
    assert first is not second
    assert ids(first) == ids(second) == [0, 1, 2]
    assert ids(named_source.run_single_async().result()) == [0, 1, 2]

    async def batch():
        return await over_view.run_batch_async([[5], [6]])

    assert [ids(v) for v in asyncio.run(batch())] == [[6, 7, 8, 9], [7, 8, 9]]


def test_a_prepared_filter_and_order_take_each_runs_own_parameters(ds):
    # The filter and the ordering key are converted once per run and
    # compiled for every parameter row: each row orders by its own values,
    # and a second run does not see the first one's.
    executor = ds.prepare_query("SELECT * WHERE id >= ? ORDER BY id * ? LIMIT 3")
    for _ in range(2):
        assert [ids(v) for v in executor.run_batch([[2, 1], [5, -1], [0, -1]])] == [[2, 3, 4], [9, 8, 7], [9, 8, 7]]
    assert [ids(v) for v in executor.run_batch([[6, 1], [1, 1]])] == [[6, 7, 8], [1, 2, 3]]
    with pytest.raises(RuntimeError, match=r"^Please specify correct parameter value\.$"):
        executor.run_single()
    # The ordering of a set operation, after each row's own filter.
    union = ds.prepare_query("SELECT * WHERE id < 2 UNION SELECT * WHERE id > ? ORDER BY id * -1")
    for _ in range(2):
        assert [ids(v) for v in union.run_batch([[7], [8]])] == [[9, 8, 1, 0], [9, 1, 0]]


# Compound queries whose ORDER BY takes parameters: the `?` are numbered in
# text order over the whole query, so the final ORDER BY reads the values
# after those of every member's WHERE. Each case: query, the rows of the
# members for a parameter row (a function of it), the ORDER BY key and its
# direction, and two parameter rows with different values.
ALL_IDS = set(range(10))
SET_ORDER_CASES = [
    ("SELECT * WHERE id < 2 UNION SELECT * WHERE id > ? ORDER BY id * ?",
     lambda p: {i for i in ALL_IDS if i < 2} | {i for i in ALL_IDS if i > p[0]}, lambda i, p: i * p[1], False,
     [[7, -1], [5, 2]]),
    ("SELECT * WHERE id < ? UNION SELECT * WHERE id > ? ORDER BY id * ?",
     lambda p: {i for i in ALL_IDS if i < p[0]} | {i for i in ALL_IDS if i > p[1]}, lambda i, p: i * p[2], False,
     [[3, 7, -1], [1, 4, 1]]),
    ("SELECT * WHERE id > ? INTERSECT SELECT * WHERE id < ? ORDER BY id * ? DESC",
     lambda p: {i for i in ALL_IDS if i > p[0]} & {i for i in ALL_IDS if i < p[1]}, lambda i, p: i * p[2], True,
     [[1, 6, 1], [3, 9, -1]]),
    ("SELECT * WHERE id > ? EXCEPT SELECT * WHERE id > ? ORDER BY id * ?",
     lambda p: {i for i in ALL_IDS if i > p[0]} - {i for i in ALL_IDS if i > p[1]}, lambda i, p: i * p[2], False,
     [[1, 6, -1], [3, 8, 1]]),
    # Only the ORDER BY takes a parameter, here a float one.
    ("SELECT * WHERE id < 2 UNION SELECT * WHERE id > 7 ORDER BY id * ?",
     lambda p: {0, 1, 8, 9}, lambda i, p: i * p[0], False, [[-0.5], [2.5]]),
    # Longer chains fold left to right; their ORDER BY orders the whole
    # chain's result once.
    ("SELECT * WHERE id < ? UNION SELECT * WHERE id = ? UNION SELECT * WHERE id > ? ORDER BY id * ?",
     lambda p: ({i for i in ALL_IDS if i < p[0]} | {i for i in ALL_IDS if i == p[1]}) | {i for i in ALL_IDS if i > p[2]},
     lambda i, p: i * p[3], False, [[2, 5, 8, -1], [1, 4, 6, 3]]),
    ("SELECT * WHERE id > ? EXCEPT SELECT * WHERE id = ? UNION SELECT * WHERE id < ? INTERSECT SELECT * WHERE id < ? "
     "ORDER BY id * ? DESC",
     lambda p: (({i for i in ALL_IDS if i > p[0]} - {i for i in ALL_IDS if i == p[1]}) | {i for i in ALL_IDS if i < p[2]})
     & {i for i in ALL_IDS if i < p[3]},
     lambda i, p: i * p[4], True, [[5, 7, 2, 9, 1], [3, 4, 1, 7, -1]]),
]


@pytest.mark.parametrize("query, members, key, descending, rows", SET_ORDER_CASES)
def test_the_order_by_of_a_set_operation_reads_each_rows_parameters(ds, query, members, key, descending, rows):
    def expected(p):
        return sorted(members(p), key=lambda i: key(i, p), reverse=descending)

    executor = ds.prepare_query(query)
    for _ in range(2):
        assert [ids(v) for v in executor.run_batch(rows)] == [expected(p) for p in rows]
    # Each row alone gives its own ordering, whatever ran before.
    for p in reversed(rows):
        assert [ids(v) for v in executor.run_batch([p])] == [expected(p)]


# Chains of three and four members. A chain folds strictly left to right,
# with no precedence between the operators: a UNION b INTERSECT c is
# (a UNION b) INTERSECT c, and a EXCEPT b UNION c is (a EXCEPT b) UNION c.
# The LIMIT and ORDER BY written at the end belong to the whole chain and
# apply once, to its final result, as to one statement: the ORDER BY orders
# the combined rows, then the LIMIT cuts them (without ORDER BY it cuts them
# in ascending row order). Each case:
# the first member's WHERE, the (operator, WHERE) of the next members, the
# clauses after the chain, the ordering key and direction (None: the rows
# stay in row order) and the window (offset, limit) or None.
SET_OPERATORS = {"UNION": set.union, "INTERSECT": set.intersection, "EXCEPT": set.difference}
COMPARISONS = {"<": lambda a, b: a < b, ">": lambda a, b: a > b, "=": lambda a, b: a == b}
CHAIN_CASES = [
    ("id < 2", [("UNION", "id = 5"), ("UNION", "id > 8")], "ORDER BY id * -1", lambda i: -i, False, None),
    ("id < 4", [("UNION", "id > 7"), ("INTERSECT", "id > 2")], "ORDER BY id DESC", lambda i: i, True, None),
    ("id < 6", [("EXCEPT", "id > 2"), ("UNION", "id = 4")], "ORDER BY (id * 7) % 10", lambda i: i * 7 % 10, False,
     None),
    ("id > 2", [("INTERSECT", "id < 8"), ("EXCEPT", "id = 5")], "", None, False, None),
    ("id < 2", [("UNION", "id = 5"), ("UNION", "id > 7")], "LIMIT 3 OFFSET 1", None, False, (1, 3)),
    ("id < 2", [("UNION", "id = 5"), ("UNION", "id > 7")], "ORDER BY id DESC LIMIT 2 OFFSET 1", lambda i: i, True,
     (1, 2)),
    ("id < 3", [("EXCEPT", "id = 1"), ("UNION", "id > 7"), ("INTERSECT", "id > 1")], "ORDER BY id DESC", lambda i: i,
     True, None),
    ("id = 0", [("UNION", "id = 3"), ("UNION", "id = 6"), ("UNION", "id = 9")], "ORDER BY (id * 7) % 10 DESC",
     lambda i: i * 7 % 10, True, None),
    ("id > 1", [("EXCEPT", "id > 7"), ("EXCEPT", "id = 4"), ("UNION", "id = 9")], "ORDER BY score ASC LIMIT 4",
     lambda i: i / 2, False, (0, 4)),
    ("id < 5", [("INTERSECT", "id > 0"), ("UNION", "id > 7"), ("EXCEPT", "id = 2")], "LIMIT 3", None, False, (0, 3)),
]


def chain_rows(first, rest, key, descending, window):
    def rows_where(condition):
        name, op, value = condition.split()
        return {i for i in ALL_IDS if COMPARISONS[op](i, int(value))}

    combined = functools.reduce(lambda acc, step: SET_OPERATORS[step[0]](acc, rows_where(step[1])), rest,
                                rows_where(first))
    listed = sorted(combined)
    if key is not None:
        listed = sorted(listed, key=key, reverse=descending)
    if window is not None:
        offset, limit = window
        listed = listed[offset:offset + limit]
    return listed


@pytest.mark.parametrize("first, rest, clauses, key, descending, window", CHAIN_CASES)
def test_a_chain_of_set_operations_folds_left_to_right_and_orders_its_result_once(
        ds, url, first, rest, clauses, key, descending, window):
    expected = chain_rows(first, rest, key, descending, window)
    assert expected  # every case keeps some rows, so the order shows

    def text(source):
        members = [f"SELECT *{source} WHERE {first}"] + [f"{op} SELECT *{source} WHERE {c}" for op, c in rest]
        return " ".join(members + [clauses]).strip()

    assert ids(ds.query(text(""))) == expected
    assert ids(_morvenic.sqx.query(text(f' FROM "{url}"'))) == expected
    executor = ds.prepare_query(text(""))
    assert ids(executor.run_single()) == expected
    assert [ids(v) for v in executor.run_batch([[], []])] == [expected, expected]
    # Each member in parentheses: the same chain.
    parenthesised = " ".join([f"(SELECT * WHERE {first})"] + [f"{op} (SELECT * WHERE {c})" for op, c in rest] +
                             [clauses])
    assert ids(ds.query(parenthesised)) == expected


@pytest.mark.parametrize("rows", [
    [[7]],                 # the WHERE gets its value, the ORDER BY none
    [[7, -1], [6]],        # a later row too short for the ORDER BY
])
def test_a_set_operations_order_by_without_its_parameter_fails(ds, rows):
    executor = ds.prepare_query("SELECT * WHERE id < 2 UNION SELECT * WHERE id > ? ORDER BY id * ?")
    with pytest.raises(RuntimeError, match=r"^Please specify correct parameter value\.$"):
        executor.run_batch(rows)
    only_order = ds.prepare_query("SELECT * WHERE id < 2 UNION SELECT * WHERE id > 7 ORDER BY id * ?")
    with pytest.raises(RuntimeError, match=r"^Please specify correct parameter value\.$"):
        only_order.run_single()


@pytest.mark.parametrize("query, row, keep", [
    ("SELECT * WHERE id < ? UNION SELECT * WHERE id > ? ORDER BY id * ?",
     lambda t, j, sign: [1 + (t + j) % 4, 5 + j % 3, sign * (j + 1)], lambda i, p: i < p[0] or i > p[1]),
    # A longer chain, ordered once at its end.
    ("SELECT * WHERE id < ? UNION SELECT * WHERE id > ? EXCEPT SELECT * WHERE id = ? ORDER BY id * ?",
     lambda t, j, sign: [1 + (t + j) % 4, 5 + j % 3, (t + 2 * j) % 10, sign * (j + 1)],
     lambda i, p: (i < p[0] or i > p[1]) and i != p[2]),
])
def test_threads_batch_one_prepared_set_operation_each_with_its_own_parameters(ds, query, row, keep):
    # One executor shared by threads whose batches order by opposite signs:
    # a row must never see another batch's values.
    executor = ds.prepare_query(query)
    errors = []

    def work(t):
        sign = 1 if t % 2 else -1
        rows = [row(t, j, sign) for j in range(3)]
        want = [sorted({i for i in range(10) if keep(i, p)}, key=lambda i, p=p: i * p[-1]) for p in rows]
        try:
            for _ in range(15):
                got = [ids(v) for v in executor.run_batch(rows)]
                if got != want:
                    errors.append((t, got, want))
                    return
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []


@pytest.mark.parametrize("parameters, error, message", [
    ([1, 2], RuntimeError, "^Parameter dimension must be >= 2.$"),
    ([], RuntimeError, "^Parameter dimension must be >= 2.$"),
    (([1], [2]), TypeError, "incompatible function arguments"),
    (np.array([[1], [2]]), TypeError, "incompatible function arguments"),
    ([[object()]], _morvenic.UnsupportedPythonType, "^Unsupported Python type: <object object"),
])
def test_batch_runs_refuse_parameters_of_the_wrong_shape(ds, parameters, error, message):
    executor = ds.prepare_query("SELECT * WHERE id > ?")
    with pytest.raises(error, match=message):
        executor.run_batch(parameters)
    with pytest.raises(error, match=message):
        executor.run_batch_async(parameters).result()


# A scheme that no storage takes is refused by the first source asked (the
# former-format one) and ends the resolution; a location that holds no
# dataset is refused by every source.
@pytest.mark.parametrize("source, message", [
    ("nowhere://x", "The url schema 'nowhere' is not supported by morvenic."),
    ("/nonexistent-queries-source/ds", "is not found or not supported"),
])
def test_preparing_a_missing_source_succeeds_and_its_run_fails(source, message):
    executor = _morvenic.sqx.prepare_query(f'SELECT * FROM "{source}"')
    with pytest.raises(RuntimeError, match=message):
        executor.run_single()


platform = platform_fixture(PlatformStandIn)


@pytest.mark.parametrize("arguments, authorization", [
    ({"token": "argument-token"}, "Bearer argument-token"),
    ({"token": "argument-token", "creds": {"token": "creds-token"}}, "Bearer creds-token"),
    ({"creds": {"token": "creds-token"}}, "Bearer creds-token"),
])
def test_the_token_in_creds_wins_over_the_token_argument(platform, url, arguments, authorization):
    server = platform({"path": url, "repo_type": "file", "mode": "r"})
    for run in (lambda: _morvenic.sqx.query('SELECT * FROM "tw://org/ds" WHERE id > 7', **arguments),
                lambda: _morvenic.sqx.prepare_query('SELECT * FROM "tw://org/ds" WHERE id > 7',
                                                    **arguments).run_single()):
        assert ids(run()) == [8, 9]
        assert server.seen[-1][1]["Authorization"] == authorization


def test_registered_functions_are_called_from_queries(ds):
    double = named(lambda x: x * 2, unique_name("double"))
    _morvenic.sqx.register_function(double)
    assert ids(ds.query(f"SELECT * WHERE {double.__name__.upper()}(id) > 14")) == [8, 9]

    def pair_sum(a, b=0):
        return a + b

    pair_sum = named(pair_sum, unique_name("pair_sum"))
    _morvenic.sqx.register_function(pair_sum)
    assert ids(ds.query(f"SELECT * WHERE {pair_sum.__name__}(id, id) = 6")) == [3]
    as_list = named(lambda x: [int(x) + 100], unique_name("as_list"))
    _morvenic.sqx.register_function(as_list)
    assert ids(ds.query(f"SELECT * WHERE {as_list.__name__}(id) = 101")) == [1]


def test_a_registered_functions_own_exception_reaches_the_caller(ds):
    def fails(x):
        raise ZeroDivisionError("raised inside the query")

    fails = named(fails, unique_name("fails"))
    _morvenic.sqx.register_function(fails)
    query = f"SELECT * WHERE {fails.__name__}(id) > 1"
    with pytest.raises(ZeroDivisionError, match="raised inside the query"):
        ds.query(query)
    with pytest.raises(ZeroDivisionError, match="raised inside the query"):
        ds.query_async(query).result()


def test_register_function_refuses_what_it_cannot_register():
    taken = unique_name("taken")
    _morvenic.sqx.register_function(named(lambda x: x, taken))
    cases = [
        (named(lambda x: x, "abs"), RuntimeError, "^The function 'ABS' is builtin function and can't be redefined.$"),
        (named(lambda a, b: a, "Contains"), RuntimeError, "^The function 'CONTAINS' is builtin function"),
        (named(lambda x: x, taken.upper()), RuntimeError,
         f"^The function with name '{taken.upper()}' already exists.$"),
        (named(lambda a, b, c: a, unique_name("three")), RuntimeError,
         "^SQX supports functions with up-to 2 parameters.$"),
        (functools.partial(lambda x: x), AttributeError, "__name__"),
        (len, AttributeError, "__code__"),
        (42, TypeError, "incompatible function arguments"),
    ]
    for function, error, message in cases:
        with pytest.raises(error, match=message):
            _morvenic.sqx.register_function(function)


def run_python(code, timeout=120):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()


def test_parallel_query_sizing_and_queries_from_eight_threads(url):
    lines = run_python(f"""
        import threading, _morvenic
        sqx = _morvenic.sqx
        print(sqx.get_max_num_parallel_queries())
        for bad in (0, -1):
            try:
                sqx.set_max_num_parallel_queries(bad)
            except RuntimeError as e:
                print(e)
        for bad in (2.5, 2 ** 40):
            try:
                sqx.set_max_num_parallel_queries(bad)
            except TypeError:
                print("TypeError")
        sqx.set_max_num_parallel_queries(4)
        print(sqx.get_max_num_parallel_queries())
        sqx.set_max_num_parallel_queries(2)
        print(sqx.get_max_num_parallel_queries())
        ds = _morvenic.open_read_only({url!r})
        results = [None] * 8
        def run(i):
            got = []
            for _ in range(5):
                got.append(len(sqx.query('SELECT * FROM "{url}" WHERE id >= ' + str(i))))
                got.append(len(ds.query("SELECT * WHERE id < " + str(i))))
            results[i] = got
        threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        print(results == [[10 - i, i] * 5 for i in range(8)])
    """)
    refused = "The number of parallel queries must be at least 1."
    assert lines == ["0", refused, refused, "TypeError", "TypeError", "4", "2", "True"]


@pytest.mark.parametrize("through", ["ds.query", "sqx.query"])
@pytest.mark.parametrize("run", range(3))
def test_interpreter_exit_while_daemon_threads_wait_in_queries_calling_python(tmp_path, through, run):
    # The main thread ends while daemon threads wait for queries that call a
    # Python function: the process must end with its own exit code, never
    # abort at the interpreter's exit.
    location = str(tmp_path / "ds")
    code = f"""
        import sys, threading, time
        import numpy as np
        import _morvenic
        ds = _morvenic.create({location!r}, schema={{"id": np.int64}})
        ds.append({{"id": np.arange(1000)}})
        ds.commit("rows")
        inside = threading.Event()
        def seen(x):
            inside.set()
            return x
        seen.__name__ = "seen_at_exit"
        _morvenic.sqx.register_function(seen)
        def run():
            # Queries go on after the interpreter stops running Python
            # functions, so one waits while the interpreter finalizes.
            while True:
                try:
                    if {through!r} == "ds.query":
                        ds.query("SELECT * WHERE seen_at_exit(id) >= 0")
                    else:
                        _morvenic.sqx.query('SELECT * FROM "{location}" WHERE seen_at_exit(id) >= 0')
                except RuntimeError:
                    pass
        for _ in range(4):
            threading.Thread(target=run, daemon=True).start()
        assert inside.wait(30)
        print("leaving", flush=True)
        sys.exit(7)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout.split()) == (7, ["leaving"]), done.stderr
    assert "terminate called" not in done.stderr


def test_ctrl_c_cancels_a_long_query_it_interrupts(tmp_path):
    ds = _morvenic.create(str(tmp_path / "slow"), schema={"id": np.int64})
    ds.append({"id": np.arange(200)})
    ds.commit("rows")
    # Every row is held until the test lets go, so the query cannot end on
    # its own before the interrupt; the first row held for two minutes lets
    # the others through, for a wait that never came to an end.
    released = threading.Event()

    def slow(x):
        if not released.wait(120):
            released.set()
        return x

    slow = named(slow, unique_name("slow"))
    _morvenic.sqx.register_function(slow)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            ds.query(f"SELECT * WHERE {slow.__name__}(id) >= 0")
        # Still held: the query raised before any row was let through.
        assert not released.is_set()
    finally:
        released.set()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def nested_filters(name, levels):
    """A query of `levels` nested sub-queries, each filtering through `name`:
    the levels run one after another, innermost first."""
    text = f"SELECT * WHERE {name}(id) >= 0"
    for _ in range(levels - 1):
        text = f"SELECT * FROM ({text}) WHERE {name}(id) >= 0"
    return text


# How each entry point starts (and waits for) the nested query.
ENTRY_POINTS = {
    "view query": lambda ds, text: ds.query(text),
    "prepared run": lambda ds, text: ds.prepare_query(text).run_single(),
    # The outermost filter, last in the text, takes the batch's parameter.
    "prepared batch": lambda ds, text: ds.prepare_query(text[:text.rindex("0")] + "?").run_batch([[0]]),
}


@pytest.mark.parametrize("entry", sorted(ENTRY_POINTS))
def test_ctrl_c_stops_the_calls_of_a_long_query(tmp_path, entry):
    ds = _morvenic.create(str(tmp_path / "rows"), schema={"id": np.int64})
    ds.append({"id": np.arange(4)})
    ds.commit("rows")
    calls = []
    running = [0]
    lock = threading.Lock()

    def crawl(x):
        with lock:
            calls.append(time.monotonic())
            running[0] += 1
        time.sleep(0.02)
        with lock:
            running[0] -= 1
        return x

    crawl = named(crawl, unique_name("crawl"))
    _morvenic.sqx.register_function(crawl)
    # Twenty levels of four calls of 20 ms: 1.6 s uncancelled.
    text = nested_filters(crawl.__name__, 20)

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            ENTRY_POINTS[entry](ds, text)
        interrupted = len(calls)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The level running at the interrupt ends, however slowly its calls run
    # on a busy machine: the calls settle once none runs and none has
    # started for a second. No later level starts, so far fewer than all
    # the calls ran.
    deadline = time.monotonic() + 20
    settled, quiet_since = len(calls), time.monotonic()
    while running[0] > 0 or len(calls) != settled or time.monotonic() - quiet_since < 1.0:
        assert time.monotonic() < deadline, f"the calls never settled: {len(calls)}"
        if running[0] > 0 or len(calls) != settled:
            settled, quiet_since = len(calls), time.monotonic()
        time.sleep(0.01)
    assert interrupted <= settled < 80


# A join with a side that is the queried dataset itself, named by a subquery:
# the rows that dataset gains after the query, pending or committed, never
# fill the result's missing rows nor change what its other rows show.
@pytest.mark.parametrize("query, column, expected", [
    ('SELECT a.l, b.w FROM "{left}" AS a LEFT JOIN (SELECT k, w) AS b ON a.k = b.k', "w", [None, 5, 7, None]),
    ('SELECT a.l, b.k FROM (SELECT *) AS b RIGHT JOIN "{left}" AS a ON a.k = b.k', "k", [None, 1, 2, None]),
    ('SELECT a.l, b.w FROM "{left}" AS a FULL JOIN (SELECT k, w) AS b ON a.k = b.k', "w", [None, 5, 7, None, 9]),
    ('SELECT a.l, b.w FROM "{left}" AS a LEFT JOIN (SELECT k, w) AS b ON a.k = b.k ORDER BY a.l DESC', "w",
     [None, 7, 5, None]),
    ('SELECT b.w FROM "{left}" AS a LEFT JOIN (SELECT k, w) AS b ON a.k = b.k GROUP BY a.l', "w",
     [[None], [5], [7], [None]]),
])
def test_a_join_keeps_its_missing_rows_while_the_joined_dataset_grows(tmp_path, query, column, expected):
    left = _morvenic.create(str(tmp_path / "left"), schema={"k": np.int64, "l": np.int64})
    left.append({"k": np.arange(4), "l": np.arange(4) * 10})
    left.commit("four rows")
    grown = _morvenic.create(str(tmp_path / "grown"), schema={"k": np.int64, "w": np.int64})
    grown.append({"k": np.array([1, 2, 5]), "w": np.array([5, 7, 9])})
    grown.commit("three rows")
    result = grown.query(query.format(left=str(tmp_path / "left")))
    # A query over the result made before the dataset grows sees the rows
    # the result shows, and so does one made after.
    again = result.query("SELECT *")

    def shown(view):
        return [plain(view[i][column]) for i in range(len(view))], plain(view[column][0:len(view)])

    assert shown(result) == (expected, expected)
    for stage in ("pending", "committed"):
        if stage == "pending":
            grown.append({"k": np.array([0, 3, 7]), "w": np.array([100, 300, 700])})
        else:
            grown.commit("three more")
        assert len(grown) == 6
        assert shown(result) == (expected, expected), stage
        assert shown(again) == (expected, expected), stage
        assert shown(result.query("SELECT *")) == (expected, expected), stage


# Joins run while another thread appends rows the join never matches: a
# missing row reads as None however far the dataset has grown between the
# join reading its keys and building its result.
@pytest.mark.parametrize("query, column, expected", [
    ('SELECT a.l, b.w FROM "{left}" AS a LEFT JOIN (SELECT k, w) AS b ON a.k = b.k', "w", [None, 5, 7, None]),
    ('SELECT a.l, b.k FROM (SELECT *) AS b RIGHT JOIN "{left}" AS a ON a.k = b.k', "k", [None, 1, 2, None]),
])
def test_joins_keep_their_missing_rows_while_another_thread_appends(tmp_path, query, column, expected):
    left = _morvenic.create(str(tmp_path / "left"), schema={"k": np.int64, "l": np.int64})
    left.append({"k": np.arange(4), "l": np.arange(4) * 10})
    left.commit("four rows")
    grown = _morvenic.create(str(tmp_path / "grown"), schema={"k": np.int64, "w": np.int64})
    grown.append({"k": np.array([1, 2, 5]), "w": np.array([5, 7, 9])})
    grown.commit("three rows")
    text = query.format(left=str(tmp_path / "left"))
    done = threading.Event()
    errors = []

    def append():
        try:
            i = 0
            while not done.is_set() and i < 3000:
                grown.append({"k": np.array([1000 + i]), "w": np.array([1000 + i])})
                i += 1
                if i % 200 == 0:
                    grown.commit(f"rows to {i}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(("append", repr(e)))

    def join(t):
        try:
            for _ in range(40):
                result = grown.query(text)
                got = [plain(result[i][column]) for i in range(len(result))]
                if got != expected:
                    errors.append((t, got))
                    return
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append((t, repr(e)))

    appender = threading.Thread(target=append)
    joiners = [threading.Thread(target=join, args=(t,)) for t in range(3)]
    appender.start()
    for thread in joiners:
        thread.start()
    for thread in joiners:
        thread.join()
    done.set()
    appender.join()
    grown.commit("the rest")
    assert errors == []
    assert len(grown) > 3
