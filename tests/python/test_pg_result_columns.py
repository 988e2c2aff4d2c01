"""Result columns of PostgreSQL-dialect queries over several of the engine's
2048-row vectors: every fixed-width type of the mapping, with and without
NULLs, computed values and constants, compared with the same values
computed by numpy from the rows written; empty results; and a query that
fails part way through its rows leaving the next query working."""
import numpy as np
import pytest

import _morvenic

ROWS = 5000  # three engine vectors, the last one partly filled


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("results") / "ds"), schema={"id": "int64", "x": "float64"})
    ids = np.arange(ROWS, dtype=np.int64)
    ds.append({"id": ids, "x": ids * 0.25 - 100.0})
    ds.commit("rows")
    return ds


ids = np.arange(ROWS, dtype=np.int64)
x = ids * 0.25 - 100.0

# (SQL expression over id and x, numpy dtype of the column, expected values).
CASES = [
    ("(id % 100 - 50)::TINYINT", np.int8, (ids % 100 - 50).astype(np.int8)),
    ("(id * 7 - 20000)::SMALLINT", np.int16, (ids * 7 - 20000).astype(np.int16)),
    ("(id * 100000 - 3)::INTEGER", np.int32, (ids * 100000 - 3).astype(np.int32)),
    ("id * 1000000007 - 5", np.int64, ids * 1000000007 - 5),
    ("(id % 256)::UTINYINT", np.uint8, (ids % 256).astype(np.uint8)),
    ("(id * 13)::USMALLINT", np.uint16, (ids * 13).astype(np.uint16)),
    ("(id * 800000)::UINTEGER", np.uint32, (ids * 800000).astype(np.uint32)),
    ("(id * 3000000000000)::UBIGINT", np.uint64, (ids * 3000000000000).astype(np.uint64)),
    ("x::FLOAT", np.float32, x.astype(np.float32)),
    ("x * 3", np.float64, x * 3),
    ("id % 3 = 1", np.bool_, ids % 3 == 1),
    ("DATE '1970-01-01' + (id - 2500)::INTEGER", np.int32, (ids - 2500).astype(np.int32)),
    ("make_timestamp(id * 1000 - 7)", np.int64, ids * 1000 - 7),
    ("make_time(0, 0, (id % 60)::DOUBLE)", np.int64, (ids % 60) * 1000000),
    ("17::SMALLINT", np.int16, np.full(ROWS, 17, dtype=np.int16)),
]


def values_of(result, name):
    return result[name][0:len(result)]


@pytest.mark.parametrize("expression,dtype,expected", CASES, ids=[c[0] for c in CASES])
def test_fixed_width_columns_hold_every_row(ds, expression, dtype, expected):
    result = ds.query(f"SELECT id, {expression} AS v FROM morvenic ORDER BY id", dialect="postgres")
    assert len(result) == ROWS
    got = np.asarray(values_of(result, "v"))
    assert got.dtype == dtype
    np.testing.assert_array_equal(got.reshape(ROWS), expected)
    np.testing.assert_array_equal(np.asarray(values_of(result, "id")).reshape(ROWS), ids)


@pytest.mark.parametrize("expression,dtype,expected", CASES, ids=[c[0] for c in CASES])
def test_nulls_stay_null_in_every_vector(ds, expression, dtype, expected):
    # NULLs in every vector, the first and last rows among them.
    null = (ids % 7 == 3) | (ids == 0) | (ids == ROWS - 1) | ((ids >= 2040) & (ids < 2056))
    result = ds.query(f"SELECT CASE WHEN id % 7 = 3 OR id = 0 OR id = {ROWS - 1} OR id BETWEEN 2040 AND 2055 "
                      f"THEN NULL ELSE {expression} END AS v FROM morvenic ORDER BY id", dialect="postgres")
    got = values_of(result, "v")
    assert len(got) == ROWS
    for row in range(ROWS):
        if null[row]:
            assert got[row] is None, row
        else:
            assert got[row] is not None and got[row].dtype == dtype, row
            assert got[row] == expected[row], row


def test_text_columns_with_and_without_nulls(ds):
    result = ds.query("SELECT 'r' || id::VARCHAR AS t, CASE WHEN id % 5 = 0 THEN NULL ELSE repeat('ab', "
                      "(id % 4)::INTEGER) END AS u FROM morvenic ORDER BY id", dialect="postgres")
    t = values_of(result, "t")
    u = values_of(result, "u")
    assert [str(v) for v in t] == [f"r{i}" for i in range(ROWS)]
    for i in range(ROWS):
        if i % 5 == 0:
            assert u[i] is None, i
        else:
            assert str(u[i]) == "ab" * (i % 4), i


def test_empty_results_keep_their_columns(ds):
    result = ds.query("SELECT id, x::FLOAT AS f, 'a' AS t FROM morvenic WHERE id < 0", dialect="postgres")
    assert len(result) == 0
    assert sorted(c.name for c in result.schema.columns) == ["f", "id", "t"]


def test_filtered_rows_over_several_vectors(ds):
    result = ds.query("SELECT id FROM morvenic WHERE x > 50 AND id % 3 <> 0", dialect="postgres")
    expected = ids[(x > 50) & (ids % 3 != 0)]
    got = np.sort(np.asarray(values_of(result, "id")).reshape(len(result)))
    np.testing.assert_array_equal(got, expected)


def test_a_query_failing_midway_leaves_the_next_one_working(ds):
    for _ in range(3):
        with pytest.raises(RuntimeError, match="boom"):
            ds.query("SELECT CASE WHEN id = 4000 THEN error('boom') ELSE id END AS v FROM morvenic ORDER BY id",
                     dialect="postgres")
        result = ds.query("SELECT id * 2 AS v FROM morvenic ORDER BY id", dialect="postgres")
        np.testing.assert_array_equal(np.asarray(values_of(result, "v")).reshape(ROWS), ids * 2)


def text_model(i):
    """The text the query below makes for row i, or None."""
    if i % 11 == 4:
        return None
    if i % 7 == 2:
        return ""
    if i % 13 == 5:
        return "é✓" * (i % 9) + "x" * 30
    return f"r{i}"


TEXT_SQL = ("CASE WHEN id % 11 = 4 THEN NULL WHEN id % 7 = 2 THEN '' WHEN id % 13 = 5 "
            "THEN repeat('é✓', (id % 9)::INTEGER) || repeat('x', 30) ELSE 'r' || id::VARCHAR END")

# (SQL over id, the text of row i, whether a NULL makes the column nullable).
TEXT_CASES = [
    (TEXT_SQL, text_model),
    (f"CASE WHEN id % 11 = 4 THEN 'n' ELSE {TEXT_SQL} END", lambda i: "n" if i % 11 == 4 else text_model(i)),
    ("'same'", lambda i: "same"),
    ("CASE WHEN id >= 2048 AND id < 4096 THEN NULL ELSE 't' || (id % 3)::VARCHAR END",
     lambda i: None if 2048 <= i < 4096 else f"t{i % 3}"),
]


@pytest.mark.parametrize("expression,model", TEXT_CASES, ids=range(len(TEXT_CASES)))
def test_text_columns_hold_every_row_over_several_vectors(ds, expression, model):
    result = ds.query(f"SELECT {expression} AS t FROM morvenic ORDER BY id", dialect="postgres")
    expected = [model(i) for i in range(ROWS)]
    got = values_of(result, "t")
    assert [None if v is None else str(v) for v in got] == expected
    assert [result["t"][i] for i in (0, 2, 4, 2047, 2048, 4095, 4096, ROWS - 1)] == \
        [expected[i] for i in (0, 2, 4, 2047, 2048, 4095, 4096, ROWS - 1)]


def test_json_text_with_nulls_keeps_its_documents(ds):
    result = ds.query("SELECT CASE WHEN id % 3 = 0 THEN NULL ELSE json_object('k', id) END AS j "
                      "FROM morvenic ORDER BY id", dialect="postgres")
    got = values_of(result, "j")
    for i in (0, 1, 2, 2047, 2048, 2049, ROWS - 1):
        if i % 3 == 0:
            assert got[i] is None, i
        else:
            assert got[i] == {"k": i}, i


# (SQL over id, the values of a plain model, whether min and max are kept).
STATISTICS_CASES = [
    ("(id % 50)::INTEGER", (ids % 50).tolist(), True),
    ("id * 3 - 7000", (ids * 3 - 7000).tolist(), True),
    ("x::FLOAT", x.astype(np.float32).tolist(), True),
    ("id % 3 = 0", (ids % 3 == 0).tolist(), True),
    ("'w' || (id % 40)::VARCHAR", [f"w{i % 40}" for i in ids], False),
    ("CASE WHEN id % 5 = 0 THEN '' ELSE 'e' || (id % 8)::VARCHAR END",
     ["" if i % 5 == 0 else f"e{i % 8}" for i in ids], False),
]


@pytest.mark.parametrize("expression,model,numeric", STATISTICS_CASES, ids=[c[0] for c in STATISTICS_CASES])
def test_result_statistics_follow_the_rows(ds, expression, model, numeric):
    result = ds.query(f"SELECT {expression} AS v FROM morvenic", dialect="postgres")
    s = result["v"].statistics
    assert s.has_statistics and s.total_rows == ROWS and s.null_frac == 0
    if numeric:
        assert s.min_value == pytest.approx(float(min(model)))
        assert s.max_value == pytest.approx(float(max(model)))
    counts = {}
    for v in model:
        counts[v] = counts.get(v, 0) + 1
    top = max(counts.values())
    assert s.most_common_freqs[0] == pytest.approx(top / ROWS)
    assert counts[s.most_common_vals[0]] == top
    # Read again: the same record.
    again = result["v"].statistics
    assert (again.total_rows, again.most_common_vals, again.most_common_freqs, again.n_distinct) == \
        (s.total_rows, s.most_common_vals, s.most_common_freqs, s.n_distinct)


def test_result_statistics_read_from_several_threads_agree(ds):
    import threading
    for _ in range(3):
        result = ds.query("SELECT (id % 70)::INTEGER AS g, 'w' || (id % 30)::VARCHAR AS t FROM morvenic",
                          dialect="postgres")
        seen = []
        barrier = threading.Barrier(6)

        def read(name):
            barrier.wait()
            s = result[name].statistics
            seen.append((name, s.total_rows, tuple(s.most_common_vals), tuple(s.most_common_freqs), s.n_distinct))

        threads = [threading.Thread(target=read, args=("g" if k % 2 else "t",)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name in ("g", "t"):
            assert len({v for v in seen if v[0] == name}) == 1
