"""PostgreSQL-dialect queries over a dataset view through the SQL bridge:
counts, groups, orders, self-joins, similarity orderings with and without the
index, NULLs, errors and the sandbox, each compared with numpy over the values
written. One test runs queries from several threads while another thread
appends and commits; the last one forks and exits while spare databases are
being made."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

ROWS = 5000
DIM = 8
LABELS = np.array([f"l{i % 5}" for i in range(ROWS)])


def literal(values):
    return "[" + ", ".join(repr(float(v)) for v in values) + "]"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(11)
    return {
        "id": np.arange(ROWS, dtype=np.int64),
        "label": LABELS,
        # Distinct scores, so that every ORDER BY has one answer.
        "score": rng.permutation(ROWS).astype(np.float32) / 4,
        "emb": rng.normal(size=(ROWS, DIM)).astype(np.float32),
    }


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pg") / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "label": "text", "score": "float32",
                                        "emb": _morvenic.types.Embedding(DIM)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append(data)
    ds.commit("rows")
    return ds


def column(view, name):
    return list(view[name][0:len(view)])


@pytest.mark.parametrize("dialect", ["postgres", "pg"])
def test_count_over_the_whole_dataset(ds, dialect):
    result = ds.query("SELECT count(*) AS n FROM morvenic", dialect=dialect)
    assert len(result) == 1
    assert int(result["n"][0]) == ROWS


def test_the_dialect_name_is_checked_before_anything_runs(ds):
    for name in ["Postgres", "PG", "postgresql", ""]:
        with pytest.raises(ValueError, match="dialect must be 'sqx' or 'postgres'"):
            ds.query("SELECT 1", dialect=name)


def test_groups_agree_with_numpy(ds, data):
    result = ds.query("SELECT label, count(*) AS n, sum(score) AS total FROM morvenic GROUP BY label ORDER BY label",
                      dialect="postgres")
    labels = sorted(set(data["label"]))
    assert column(result, "label") == labels
    for i, label in enumerate(labels):
        rows = data["label"] == label
        assert int(result["n"][i]) == rows.sum()
        assert float(result["total"][i]) == pytest.approx(float(data["score"][rows].astype(np.float64).sum()))


def test_order_by_limit_gives_the_best_rows(ds, data):
    result = ds.query("SELECT id, score FROM morvenic ORDER BY score DESC LIMIT 7 OFFSET 2", dialect="postgres")
    expected = np.argsort(-data["score"], kind="stable")[2:9]
    assert [int(v) for v in column(result, "id")] == expected.tolist()


def test_a_dataset_joined_with_itself(ds, data):
    result = ds.query("SELECT a.id AS left_id, b.id AS right_id, a.label = b.label AS same FROM morvenic a "
                      "JOIN morvenic b ON a.id = b.id + 5 WHERE a.id < 12 ORDER BY a.id", dialect="postgres")
    assert [int(v) for v in column(result, "left_id")] == list(range(5, 12))
    assert [int(v) for v in column(result, "right_id")] == list(range(0, 7))
    # Labels repeat every 5 rows.
    assert all(bool(v) for v in column(result, "same"))


def cosine_best(data, query, count, skip=0):
    emb = data["emb"].astype(np.float64)
    q = np.asarray(query, dtype=np.float64)
    scores = emb @ q / (np.linalg.norm(emb, axis=1) * np.linalg.norm(q))
    return np.argsort(-scores, kind="stable")[skip:skip + count].tolist()


def test_similarity_order_with_a_residual_filter_returns_every_limit_row(ds, data):
    query = data["emb"][17] + 0.05
    # The filter keeps every row but one in five; the index cannot answer for
    # those rows alone, so the whole LIMIT comes from the plain plan.
    result = ds.query(f"SELECT id FROM morvenic WHERE label <> 'l3' "
                      f"ORDER BY cosine_similarity(emb, {literal(query)}) DESC LIMIT 10", dialect="postgres")
    emb = data["emb"].astype(np.float64)
    scores = emb @ query / (np.linalg.norm(emb, axis=1) * np.linalg.norm(query))
    scores[data["label"] == "l3"] = -np.inf
    expected = np.argsort(-scores, kind="stable")[:10].tolist()
    assert [int(v) for v in column(result, "id")] == expected


def test_similarity_order_over_the_index_finds_the_nearest_rows(ds, data):
    query = data["emb"][42]
    result = ds.query(f"SELECT id FROM morvenic ORDER BY cosine_similarity(emb, {literal(query)}) DESC "
                      f"LIMIT 10 OFFSET 5", dialect="postgres")
    got = [int(v) for v in column(result, "id")]
    assert len(got) == 10
    # The index may be approximate; the rows must be among the nearest.
    expected = cosine_best(data, query, 30)
    assert len(set(got) & set(expected)) >= 8


def test_nulls_stay_null(ds):
    result = ds.query("SELECT id, CASE WHEN id % 2 = 0 THEN id * 10 END AS even FROM morvenic "
                      "ORDER BY id LIMIT 4", dialect="postgres")
    values = column(result, "even")
    assert [None if v is None else int(v) for v in values] == [0, None, 20, None]


def test_errors_carry_the_bridge_prefix(ds):
    with pytest.raises(RuntimeError, match="morvenic pg dialect query failed: .*nowhere"):
        ds.query("SELECT * FROM nowhere", dialect="postgres")
    with pytest.raises(RuntimeError, match="Unsupported DuckDB type: INTERVAL"):
        ds.query("SELECT INTERVAL 1 DAY AS i", dialect="postgres")


def test_statements_reaching_outside_are_refused_and_write_nothing(ds, tmp_path):
    target = tmp_path / "out.csv"
    for sql in [f"COPY (SELECT id FROM morvenic) TO '{target}'", "SELECT * FROM read_csv('/etc/passwd')",
                "INSTALL httpfs", f"ATTACH '{tmp_path / 'x.db'}' AS x"]:
        with pytest.raises(RuntimeError, match="morvenic pg dialect query failed"):
            ds.query(sql, dialect="postgres")
    assert os.listdir(tmp_path) == []


def test_the_bridges_own_errors_reach_python_with_their_own_text(ds):
    for sql, text in [
        ("SELECT INTERVAL 1 DAY AS i", "Unsupported DuckDB type: INTERVAL"),
        ("SELECT {'a': 1} AS s", "Unsupported DuckDB type: STRUCT"),
        ("SELECT [INTERVAL 1 DAY] AS l", "Unsupported DuckDB type: INTERVAL"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            ds.query(sql, dialect="postgres")
        assert str(raised.value) == text
    # A HUGEINT past 64 bits fails with the engine's conversion text, not
    # its error record.
    with pytest.raises(RuntimeError) as raised:
        ds.query("SELECT CAST(9223372036854775807 AS HUGEINT) + 1 AS h", dialect="postgres")
    message = str(raised.value)
    assert "9223372036854775808" in message and "INT64" in message, message
    assert not message.lstrip().startswith("{") and "exception_type" not in message, message
    # In range, the same type converts.
    result = ds.query("SELECT CAST(9223372036854775807 AS HUGEINT) AS h", dialect="postgres")
    assert int(result["h"][0]) == 9223372036854775807


# Statements and table functions that would change the session itself: its
# settings, logging, secrets, extensions or attached databases, or run SQL
# text of their own. `{logs}` is a directory the logging ones would write to.
SESSION_CHANGES = [
    "CALL enable_logging(level := 'trace', storage := 'file', storage_path := '{logs}'); "
    "SELECT count(*) FROM morvenic",
    "SELECT * FROM enable_logging(level := 'trace', storage := 'file', storage_path := '{logs}')",
    "SELECT count(*) FROM morvenic, enable_logging(level := 'trace', storage := 'file', storage_path := '{logs}')",
    "SELECT * FROM (SELECT 1) t, LATERAL (SELECT * FROM enable_logging(level := 'trace'))",
    "CREATE MACRO m() AS TABLE SELECT * FROM enable_logging(level := 'trace'); SELECT * FROM m()",
    "CALL enable_logging()",
    "CALL disable_logging()",
    "CALL truncate_duckdb_logs()",
    "SELECT * FROM query('SET threads = 4')",
    "SELECT * FROM query_table('morvenic')",
    "CALL checkpoint()",
    "CALL force_checkpoint()",
    "SELECT * FROM duckdb_secrets()",
    "SELECT * FROM which_secret('s3://x/y', 's3')",
    "SELECT * FROM duckdb_extensions()",
    "SELECT * FROM glob('/etc/*')",
    "SET threads = 4",
    "SET search_path = 'memory'",
    "RESET threads",
    "SET VARIABLE v = 1",
    "USE memory",
    "PRAGMA enable_profiling",
    "PRAGMA threads = 4",
    "PRAGMA enable_logging",
    "CREATE SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v')",
    "CREATE TEMPORARY SECRET s (TYPE s3, KEY_ID 'k', SECRET 'v')",
    "DROP SECRET s",
    "ATTACH ':memory:' AS other",
    "DETACH memory",
    "INSTALL httpfs",
    "LOAD json",
    "FORCE INSTALL json",
    "UPDATE EXTENSIONS",
    "EXPLAIN SELECT * FROM enable_logging()",
    "PREPARE p AS SELECT * FROM enable_logging(); EXECUTE p",
]


def usable_cpus():
    """The CPUs this process may run on, fewer when the control group's
    quota allows fewer."""
    cpus = len(os.sched_getaffinity(0))
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()
        if quota != "max":
            cpus = min(cpus, max(1, -(-int(quota) // int(period))))
    except (OSError, ValueError):
        pass
    return cpus


def test_a_query_cannot_change_the_session_nor_end_the_process(tmp_path):
    logs = tmp_path / "logs"
    logs.mkdir()
    statements = [sql.format(logs=logs) for sql in SESSION_CHANGES]
    # One process: after each refusal a plain query answers, and the spent
    # databases are torn down on the helper threads while later queries run;
    # the process then exits normally.
    code = textwrap.dedent(f"""
        import sys, numpy as np, _morvenic
        ds = _morvenic.create("mem://pg-session-changes", schema={{"id": "int64"}})
        ds.append({{"id": np.arange(1000, dtype=np.int64)}})
        ds.commit("rows")
        def count():
            return int(ds.query("SELECT count(*) AS n FROM morvenic", dialect="postgres")["n"][0])
        for sql in {statements!r}:
            try:
                ds.query(sql, dialect="postgres")
                print("ran", sql)
            except RuntimeError as e:
                print("refused", str(e).startswith("morvenic pg dialect query failed: "), count())
            sys.stdout.flush()
        print("settings", ds.query("SELECT current_setting('threads') AS t", dialect="postgres")["t"][0])
        print("done", all(count() == 1000 for _ in range(30)))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, (done.returncode, done.stdout[-2000:], done.stderr[-2000:])
    lines = done.stdout.splitlines()
    assert lines[:len(statements)] == ["refused True 1000"] * len(statements), list(zip(statements, lines))
    # The engine's threads are the usable CPUs, whatever a query asked for.
    assert lines[len(statements):] == [f"settings {usable_cpus()}", "done True"]
    assert list(logs.iterdir()) == []


def test_what_a_query_may_do_in_its_own_database_still_works(ds):
    result = ds.query("CREATE TABLE t AS SELECT id FROM morvenic WHERE id < 5; INSERT INTO t VALUES (100); "
                      "SELECT sum(id) AS s, count(*) AS n FROM t", dialect="postgres")
    assert (int(result["s"][0]), int(result["n"][0])) == (110, 6)
    result = ds.query("SELECT sum(range) AS s FROM range(4)", dialect="postgres")
    assert int(result["s"][0]) == 6
    result = ds.query("SELECT count(*) AS n FROM duckdb_views() WHERE view_name = 'morvenic'", dialect="postgres")
    assert int(result["n"][0]) == 1


def test_query_async_yields_the_result(ds):
    future = ds.query_async("SELECT max(id) AS top FROM morvenic", dialect="pg")
    result = future.result()
    assert int(result["top"][0]) == ROWS - 1


def test_queries_from_threads_while_rows_are_appended_and_committed(tmp_path):
    path = str(tmp_path / "growing")
    ds = _morvenic.create(path, schema={"id": "int64", "label": "text"})
    ds.append({"id": np.arange(100, dtype=np.int64), "label": ["a"] * 100})
    ds.commit("first")
    failures = []
    stop = threading.Event()

    def writer():
        try:
            for step in range(10):
                first = 100 + step * 50
                ds.append({"id": np.arange(first, first + 50, dtype=np.int64), "label": ["b"] * 50})
                ds.commit(f"step {step}")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
        finally:
            stop.set()

    def reader():
        try:
            while not stop.is_set():
                result = ds.query("SELECT count(*) AS n, min(id) AS lo FROM morvenic", dialect="postgres")
                n = int(result["n"][0])
                assert 100 <= n <= 600 and n % 50 == 0
                assert int(result["lo"][0]) == 0
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)] + [threading.Thread(target=writer)]
    run_to_end(threads, 120)
    assert failures == []
    assert int(ds.query("SELECT count(*) AS n FROM morvenic", dialect="pg")["n"][0]) == 600


@pytest.fixture(scope="module")
def small():
    ds = _morvenic.create("mem://pg-dialect-forms", schema={
        "id": "int64", "label": "text", "emb": _morvenic.types.Embedding(2), "doc": "dict",
        "tags": _morvenic.types.Array("str", shape=[2])})
    ds.append({"id": np.arange(6, dtype=np.int64),
               "label": ["cat dog", "dog", "cat cat", "bird", "cat", "fish"],
               "emb": np.array([[1, 0], [0, 1], [1, 1], [-1, 0], [0.9, 0.1], [0, -1]], dtype=np.float32),
               "doc": [{"a": i, "b": "x" * i} for i in range(6)],
               "tags": [["a", "b"], ["b", "c"], ["a", "c"], ["a", "b"], ["c", "d"], ["a", "a"]]})
    ds.commit("rows")
    return ds


# PostgreSQL forms the translation rewrites, each with the ids worked out by
# hand from the rows above.
DIALECT_FORMS = [
    # Inner product, cosine and L2 orderings of pgvector's operators.
    ("SELECT id FROM morvenic ORDER BY emb <#> ARRAY[1.0, 0.0] LIMIT 3", [0, 4, 2]),
    ("SELECT id FROM morvenic ORDER BY emb <-> ARRAY[1.0, 0.0] LIMIT 3", [0, 4, 2]),
    # Text similarity: "cat cat" holds the token twice.
    ("SELECT id FROM morvenic ORDER BY label <#> 'cat' LIMIT 2", [2, 0]),
    ("SELECT id FROM morvenic WHERE label IN ('dog', 'fish') ORDER BY id", [1, 5]),
    ("SELECT id FROM morvenic WHERE (doc->>'a')::int > 3 ORDER BY id", [4, 5]),
    ("SELECT id FROM morvenic WHERE length(doc->>'b') = 2 ORDER BY id", [2]),
    ("SELECT id FROM morvenic WHERE doc @> '{\"a\": 2}' ORDER BY id", [2]),
    ("SELECT id FROM morvenic WHERE tags @> '{a,b}' ORDER BY id", [0, 3]),
    ("SELECT id FROM morvenic WHERE label ~ '^c' ORDER BY id", [0, 2, 4]),
    ("SELECT id FROM morvenic WHERE id = EXTRACT(DOW FROM DATE '2024-01-01') ORDER BY id", [1]),
]


@pytest.mark.parametrize("sql, expected", DIALECT_FORMS)
def test_postgres_forms_run_over_the_dataset(small, sql, expected):
    result = small.query(sql, dialect="postgres")
    assert [int(v) for v in column(result, "id")] == expected


@pytest.fixture(scope="module")
def text_lists():
    ds = _morvenic.create("mem://pg-dialect-text-lists", schema={
        "id": "int64", "tags": _morvenic.types.Array("str", shape=[2])})
    ds.append({"id": np.arange(3, dtype=np.int64), "tags": [["1", "2"], ["2", "x"], ["1", "1"]]})
    ds.commit("rows")
    return ds


@pytest.mark.parametrize("sql, expected", [
    # An array literal takes the list's element type: '{1}' asks for '1'.
    ("SELECT id FROM morvenic WHERE tags @> '{1}' ORDER BY id", [0, 2]),
    ("SELECT id FROM morvenic WHERE tags @> '{1,2}' ORDER BY id", [0]),
    ("SELECT id FROM morvenic WHERE tags @> '{x}' ORDER BY id", [1]),
    ("SELECT id FROM morvenic WHERE tags @> '{4}' ORDER BY id", []),
])
def test_an_array_literal_is_contained_in_a_text_list_by_its_text(text_lists, sql, expected):
    result = text_lists.query(sql, dialect="postgres")
    assert [int(v) for v in column(result, "id")] == expected


def test_fork_and_exit_while_spare_databases_are_being_made():
    # Back-to-back queries keep the helpers building; the fork waits for the
    # builds under way, both processes go on querying, and each exits while
    # replacements are still being made.
    code = textwrap.dedent("""
        import os, numpy as np, _morvenic
        ds = _morvenic.create("mem://pg-fork", schema={"id": "int64"})
        ds.append({"id": np.arange(3000, dtype=np.int64)})
        ds.commit("rows")
        def total():
            view = ds.query("SELECT sum(id) AS s FROM morvenic", dialect="postgres")
            return int(view["s"][0:1][0])
        for _ in range(6):
            assert total() == 4498500
        pid = os.fork()
        if pid == 0:
            os._exit(0 if all(total() == 4498500 for _ in range(6)) else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), total())
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "4498500"], done.stderr
