"""Query bounds through every query entry point of the module: arithmetic
that leaves int64, chains of 10,000 terms, an empty row, the missing side of
a join and sample and ungroup counts past what can be held. Each answers the
values written or one exact error."""

import os
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest

import _morvenic


def committed(stem, schema, rows):
    url = f"mem://{stem}-{uuid.uuid4().hex[:8]}"
    ds = _morvenic.create(url, schema=schema)
    ds.append(rows)
    ds.commit("rows")
    return url


@pytest.fixture(scope="module")
def sources():
    return {
        "IDS": committed("bounds-ids", {"id": np.int64}, {"id": np.arange(200)}),
        "LEFTDS": committed("bounds-left", {"k": np.int64, "l": np.int64}, {"k": np.arange(4), "l": np.arange(4)}),
        "RIGHTDS": committed("bounds-right", {"k": np.int64, "w": np.int64},
                           {"k": np.array([1, 2]), "w": np.array([5, 7])}),
        "LISTS": committed("bounds-lists", {"id": np.int64, "v": list[np.float32]},
                           {"id": np.arange(4), "v": [[1.0], [], [0.0], [2.0, 0.0]]}),
        "TEN": committed("bounds-ten", {"id": np.int64, "g": np.int64},
                         {"id": np.arange(10), "g": np.array([0, 0, 0, 1, 1, 1, 1, 2, 2, 2])}),
    }


def chain(term, glue, count):
    return glue.join([term] * count)


TOO_DEEP = "The expression nests more than 1000 levels deep; a long AND or OR chain can be written as IN (...)."

# (name, query with its sources named by key, column read, values or the exact error)
BOUNDS = [
    ("folded sum", "SELECT id FROM IDS WHERE id < 9223372036854775807 + 1", "id",
     "Integer overflow in addition of int64: 9223372036854775807 + 1"),
    ("difference per row", "SELECT id FROM IDS WHERE id - 9223372036854775807 - 10 > 0", "id",
     "Integer overflow in subtraction of int64: -9223372036854775807 - 10"),
    ("product per row", "SELECT id FROM IDS WHERE id * 46348603200275256 > 0", "id",
     "Integer overflow in multiplication of int64: 199 * 46348603200275256"),
    ("the last difference that fits", "SELECT id FROM IDS WHERE id - 9223372036854775807 < -9223372036854775610 "
     "AND id > 193", "id", [194, 195, 196]),
    ("10,000 AND terms", "SELECT id FROM IDS WHERE " + chain("id >= 0", " AND ", 10000), "id", TOO_DEEP),
    ("10,000 OR terms", "SELECT id FROM IDS WHERE " + chain("id = 5", " OR ", 10000), "id", TOO_DEEP),
    ("10,000 + terms", "SELECT id FROM IDS WHERE " + chain("id", " + ", 10000) + " = 0", "id", TOO_DEEP),
    ("999 AND terms", "SELECT id FROM IDS WHERE " + chain("id > 196", " AND ", 999), "id", [197, 198, 199]),
    ("998 + terms", "SELECT id FROM IDS WHERE " + chain("id", " + ", 998) + " = 2994", "id", [3]),
    ("SUM_WEIGHT over an empty row", "SELECT id FROM LISTS ORDER BY SUM_WEIGHT(v: 2, id > 1: 1) DESC", "id",
     [3, 0, 2, 1]),
    ("MAX_WEIGHT over an empty row", "SELECT id FROM LISTS ORDER BY MAX_WEIGHT(v: 2, id = 1: 1, id = 3: 3) DESC", "id",
     [3, 0, 1, 2]),
    ("a sample past 2^31 - 1 rows", "SELECT id FROM TEN SAMPLE BY 1 REPLACE TRUE LIMIT 1000000000000 PERCENT", "id",
     "Sample count 100000000000 is more than 2147483647 rows."),
    ("UNGROUP BY 2^63 - 1", "SELECT * FROM (SELECT id, g FROM TEN GROUP BY g) UNGROUP BY 9223372036854775807", "id",
     "UNGROUP BY count 9223372036854775807 is more than 2147483647 rows."),
    ("LIMIT ?", "SELECT id FROM TEN LIMIT ?", "id",
     "A parameter can't stand for a constant number; write the number itself."),
    ("an integer past int64", "SELECT 9223372036854775808 FROM TEN", "id",
     "Pos 7 - syntax error, unexpected invalid token (Integer cannot be parsed - is it out of range?)"),
    ("a character past ASCII", "SELECT café FROM TEN", "id",
     "Pos 10 - syntax error, unexpected invalid token, expecting end of file "
     "(Unknown Character: é (U+00E9) at line 0, column 10)"),
]


def named(query, sources):
    for key, url in sources.items():
        query = query.replace(f" {key}", f' "{url}"')
    return query


def outcome(run, column):
    try:
        view = run()
    except RuntimeError as e:
        return str(e)
    return [int(v) for v in view[column][0:len(view)]]


@pytest.mark.parametrize("name, query, column, expected", BOUNDS, ids=[b[0] for b in BOUNDS])
def test_query_bounds_through_query_and_prepare(sources, name, query, column, expected):
    text = named(query, sources)
    assert outcome(lambda: _morvenic.sqx.query(text), column) == expected
    assert outcome(lambda: _morvenic.sqx.prepare_query(text).run_single(), column) == expected


@pytest.mark.parametrize("query", [
    "SELECT id FROM IDS WHERE " + chain("id >= 0", " AND ", 10000),
    "SELECT id FROM IDS WHERE id - 9223372036854775807 - 10 > 0",
])
def test_explain_and_the_view_entry_point_report_the_same_errors(sources, query):
    text = named(query, sources)
    expected = outcome(lambda: _morvenic.sqx.query(text), "id")
    assert isinstance(expected, str)
    view = _morvenic.open(sources["IDS"])
    over_view = query.replace(" FROM IDS", "")
    assert outcome(lambda: view.query(over_view), "id") == expected
    if expected == TOO_DEEP:
        with pytest.raises(RuntimeError) as refused:
            _morvenic.sqx.explain_query(text)
        assert str(refused.value) == TOO_DEEP
        with pytest.raises(RuntimeError) as refused:
            view.explain_query(over_view)
        assert str(refused.value) == TOO_DEEP


def test_a_missing_join_side_reads_as_null_in_weights_order_group_and_sample(sources):
    join = named("FROM LEFTDS AS a LEFT JOIN RIGHTDS AS b ON a.k = b.k", sources)
    weights = _morvenic.sqx.query(f"SELECT a.l, SUM_WEIGHT(b.w > 6: 2, b.w > 0: 1) AS s {join}")
    assert [int(v) for v in weights["l"][0:4]] == [0, 1, 2, 3]
    assert [float(v) for v in weights["s"][0:4]] == [0.0, 1.0, 3.0, 0.0]
    ordered = _morvenic.sqx.query(f"SELECT a.l {join} ORDER BY b.w DESC")
    # Missing keys sort last in both directions.
    assert [int(v) for v in ordered["l"][0:4]][:2] == [2, 1]
    assert sorted(int(v) for v in ordered["l"][2:4]) == [0, 3]
    grouped = _morvenic.sqx.query(f"SELECT b.w {join} GROUP BY b.w")
    assert len(grouped) == 3
    sampled = _morvenic.sqx.query(f"SELECT a.l {join} SAMPLE BY b.w REPLACE TRUE LIMIT 50")
    assert set(int(v) for v in sampled["l"][0:len(sampled)]) <= {1, 2}


def test_a_sample_whose_list_does_not_fit_the_memory_left_is_refused():
    # The address space limit leaves about 1 GiB to the process: 100,000,000
    # draws need 1.6 GB of positions, 1,000 draws run.
    code = """
        import resource
        import numpy as np
        import _morvenic
        ds = _morvenic.create("mem://bounds-memory", schema={"id": np.int64})
        ds.append({"id": np.arange(10)})
        ds.commit("rows")
        query = 'SELECT id FROM "mem://bounds-memory" SAMPLE BY 1 REPLACE TRUE LIMIT '
        print(len(_morvenic.sqx.query(query + "1000")))
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
        try:
            _morvenic.sqx.query(query + "100000000")
        except RuntimeError as e:
            print(e)
        print(len(_morvenic.sqx.query(query + "1000")))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "1000", "Sample count 100000000 needs more memory than the process has left.", "1000"]


def test_an_integer_past_int64_is_reported_in_the_error_alone():
    code = """
        import _morvenic
        try:
            _morvenic.sqx.query("SELECT 99999999999999999999 FROM t")
        except RuntimeError as e:
            print(e)
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout == ("Pos 7 - syntax error, unexpected invalid token "
                           "(Integer cannot be parsed - is it out of range?)\n")
