"""PostgreSQL-dialect point queries the scan answers without the engine's
planning: plain columns (or *) of the dataset's view where one column
equals one literal of its kind (or an IN list of one), with an optional
LIMIT. Each shape of that
kind, over every integer dtype at its extremes and at datafile edges, texts,
NULLs, missing values, rows not yet committed and indexed columns, is answered by
the scan (the module's counter of such answers grows by one) with the rows
numpy finds in the values written, in order, under the names and types the
select list gives; every other shape is left to the engine (the counter
stays) and answers as numpy does. A failing read fails the query with its
message and the next query is answered again; threads querying while
another appends, deletes and commits each get the rows of their moment."""
import os
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

STEP = 2_500
ROWS = 9_000
PENDING = 300
INTS = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
# Positions at the 2048-row blocks' and the datafiles' edges, and the last.
EDGES = [0, 1, 2047, 2048, 2049, STEP - 1, STEP, STEP + 1, 2 * STEP, ROWS - 1]


def id_of(position):
    """Ids are not positions: an answer by position would be wrong."""
    return int(position) * 3 + 7


def values_at(positions):
    ids = [id_of(p) for p in positions]
    out = {"id": np.array(ids, dtype=np.int64)}
    for dtype in INTS:
        info = np.iinfo(dtype)
        span = int(info.max) - int(info.min) + 1
        column = [int(info.min) + (i * 2654435761) % span for i in ids]
        # The extremes of the dtype at positions 0 and 1.
        for k, p in enumerate(positions):
            if p == 0:
                column[k] = int(info.min)
            elif p == 1:
                column[k] = int(info.max)
        out[f"c_{dtype}"] = np.array(column, dtype=dtype)
    out["x"] = np.array([i % 1024 / 1024 for i in ids], dtype=np.float32)
    out["f"] = np.array([i / 8 for i in ids], dtype=np.float64)
    out["b"] = np.array([i % 3 == 0 for i in ids], dtype=bool)
    out["g"] = np.array([i % 10 for i in ids], dtype=np.int64)
    out["h"] = np.array([i % 2 for i in ids], dtype=np.int64)
    out["t"] = [f"w{i % 97}" for i in ids]
    out["n"] = [None if i % 5 == 2 else float(i % 100) / 4 for i in ids]
    return out


def schema():
    columns = {"id": "int64"}
    columns.update({f"c_{dtype}": dtype for dtype in INTS})
    columns.update({"x": "float32", "f": "float64", "b": "bool", "g": "int64", "h": "int64", "t": "text",
                    "n": _morvenic.types.Nullable("float32")})
    return columns


def make(location, pending, indexed=False):
    ds = _morvenic.create(location, schema=schema())
    if indexed:
        # Equalities on these columns are answered by their indexes.
        for name in ["id"] + [f"c_{d}" for d in INTS]:
            ds[name].create_index("inverted_index")
        ds["t"].create_index(_morvenic.types.TextIndex(_morvenic.types.Exact))
        ds.indexing_mode = _morvenic.IndexingMode.Always
    for first in range(0, ROWS, STEP):
        ds.append(values_at(range(first, min(first + STEP, ROWS))))
        ds.commit(f"rows from {first}")
    if pending:
        ds.append(values_at(range(ROWS, ROWS + PENDING)))
    return ds


@pytest.fixture(scope="module", params=[(0, False), (PENDING, False), (0, True), (PENDING, True)],
                ids=["committed", "pending", "indexed", "indexed-pending"])
def stored(request, tmp_path_factory):
    pending, indexed = request.param
    location = str(tmp_path_factory.mktemp("pg_direct") / "ds")
    ds = make(location, pending, indexed)
    return ds, values_at(range(ROWS + pending))


def read(result, name):
    n = len(result)
    rows = list(result[name][0:n]) if n else []
    return [None if v is None else (str(v) if isinstance(v, str) else np.asarray(v).item()) for v in rows]


def model(values, keep, shown, limit=None):
    """The rows numpy keeps, in stored order, as {name: list} for the names
    of the select list (a repeated name as the engine names it)."""
    positions = [k for k in range(len(values["id"])) if keep(values, k)]
    if limit is not None:
        positions = positions[:limit]
    out = {}
    for name in shown:
        key = name if name not in out else next(f"{name}_{j}" for j in range(1, 9) if f"{name}_{j}" not in out)
        column = values[name]
        out[key] = [None if column[k] is None else (column[k] if isinstance(column[k], str) else
                                                     np.asarray(column[k]).item()) for k in positions]
    return out


def equals(column, value):
    return lambda values, k: values[column][k] == value


def run(ds, sql):
    before = _morvenic._direct_point_answers()
    result = ds.query(sql, dialect="postgres")
    return result, _morvenic._direct_point_answers() - before


def answered(result):
    return {c.name: read(result, c.name) for c in result.schema.columns}


# The dataset's columns, which `*` shows, in the dataset's order: by name.
ALL = sorted(schema())


def fast_cases(values):
    """(sql, keep, shown, limit) of every shape the scan answers alone."""
    cases = []
    for p in EDGES:
        i = id_of(p)
        cases.append((f"SELECT id, x, t FROM morvenic WHERE id = {i}", equals("id", i), ["id", "x", "t"], None))
    for missing in [id_of(0) - 1, id_of(STEP) + 1, id_of(len(values["id"])) + 3, -5, 2 ** 62]:
        cases.append((f"SELECT id, n FROM morvenic WHERE id = {missing}", equals("id", missing), ["id", "n"], None))
    for dtype in INTS:
        column = f"c_{dtype}"
        for p in [0, 1, STEP, ROWS - 1]:
            v = int(values[column][p])
            cases.append((f"SELECT id, {column} FROM morvenic WHERE {column} = {v}", equals(column, v),
                          ["id", column], None))
    i = id_of(STEP + 1)
    null_id = next(int(v) for v in values["id"] if int(v) % 5 == 2)
    cases += [
        (f"SELECT * FROM morvenic WHERE id = {i}", equals("id", i), ALL, None),
        (f"SELECT x, x, id FROM morvenic WHERE {i} = id", equals("id", i), ["x", "x", "id"], None),
        (f"SELECT id FROM morvenic WHERE id IN ({i})", equals("id", i), ["id"], None),
        ("SELECT * FROM morvenic WHERE t = 'w5'", equals("t", "w5"), ALL, None),
        ("SELECT id FROM morvenic WHERE t = 'nowhere'", equals("t", "nowhere"), ["id"], None),
        ("SELECT n, id FROM morvenic WHERE g = 3", equals("g", 3), ["n", "id"], None),
        (f"SELECT n FROM morvenic WHERE id = {null_id}", equals("id", null_id), ["n"], None),
        ("SELECT id, b, f FROM morvenic WHERE g = 5 LIMIT 5", equals("g", 5), ["id", "b", "f"], 5),
        ("SELECT id FROM morvenic WHERE t = 'w3' LIMIT 20", equals("t", "w3"), ["id"], 20),
        ("SELECT id, t FROM morvenic WHERE h = 1", equals("h", 1), ["id", "t"], None),
        ("SELECT id FROM morvenic WHERE h = 0 LIMIT 2049", equals("h", 0), ["id"], 2049),
        ("SELECT id FROM morvenic WHERE g = 3 LIMIT 0", equals("g", 3), ["id"], 0),
        # The plainest texts in other cases and spacing, which are read
        # without the engine's parser.
        (f"select id,t from morvenic where id={i};", equals("id", i), ["id", "t"], None),
        ("\n  SELECT\tid\nFROM morvenic\nWHERE t = 'w5'\nlimit 3 ;  ", equals("t", "w5"), ["id"], 3),
        (f"SELECT id, t FROM morvenic WHERE id = {id_of(len(values['id']) - 1)}",
         equals("id", id_of(len(values["id"]) - 1)), ["id", "t"], None),
    ]
    return cases


def test_every_plain_point_query_is_answered_by_the_scan_with_the_rows_written(stored):
    ds, values = stored
    for sql, keep, shown, limit in fast_cases(values):
        result, taken = run(ds, sql)
        expected = model(values, keep, shown, limit)
        assert taken == 1, sql
        assert [c.name for c in result.schema.columns] == list(expected), sql
        assert len(result) == len(next(iter(expected.values()))), sql
        assert answered(result) == expected, sql


def test_a_point_result_column_takes_the_nullable_type_only_when_it_holds_a_null(stored):
    ds, values = stored
    with_null = next(int(v) for v in values["id"] if int(v) % 5 == 2)
    without = next(int(v) for v in values["id"] if int(v) % 5 == 3)
    cases = [(with_null, "n: nullable[float32]"), (without, "n: float32"), (-1, "n: float32")]
    for i, kind in cases:
        result, taken = run(ds, f"SELECT n, id FROM morvenic WHERE id = {i}")
        assert taken == 1
        assert [str(c) for c in result.schema.columns] == [kind, "id: int64"], i


def fallback_cases(values):
    """(sql, keep, result names and the stored columns they show, limit) of
    shapes left to the engine."""
    i = id_of(STEP)
    x = float(values["x"][STEP])
    int32_value = int(values["c_int32"][7])
    return [
        (f"SELECT id FROM morvenic WHERE id = {i} ORDER BY id", equals("id", i), {"id": "id"}, None),
        (f"SELECT id AS k FROM morvenic WHERE id = {i}", equals("id", i), {"k": "id"}, None),
        (f"SELECT m.id FROM morvenic m WHERE m.id = {i}", equals("id", i), {"id": "id"}, None),
        (f"SELECT morvenic.id FROM morvenic WHERE id = {i}", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE ID = {i}", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = {i}.0", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = '{i}'", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = CAST({i} AS BIGINT)", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = {i}::bigint", equals("id", i), {"id": "id"}, None),
        ("SELECT id FROM morvenic WHERE id = NULL", lambda v, k: False, {"id": "id"}, None),
        ("SELECT id FROM morvenic WHERE t = 'W5' COLLATE nocase", equals("t", "w5"), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = {i} AND x >= 0", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = {i} OR id = {i + 3}",
         lambda v, k: v["id"][k] in (i, i + 3), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE abs(id) = {i}", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE x = {x!r}", equals("x", np.float32(x)), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE c_int32 = {int32_value} LIMIT 1 OFFSET 0",
         equals("c_int32", int32_value), {"id": "id"}, 1),
        ("SELECT id FROM morvenic WHERE c_int32 = 3000000000", lambda v, k: False, {"id": "id"}, None),
        ("SELECT id FROM morvenic WHERE c_uint8 = -1", lambda v, k: False, {"id": "id"}, None),
        ("SELECT id, b FROM morvenic WHERE b = true LIMIT 5", equals("b", True), {"id": "id", "b": "b"}, 5),
        ("SELECT DISTINCT g FROM morvenic WHERE g = 3", equals("g", 3), {"g": "g"}, 1),
        (f"SELECT id + 0 AS id FROM morvenic WHERE id = {i}", equals("id", i), {"id": "id"}, None),
        (f"WITH s AS (SELECT * FROM morvenic) SELECT id FROM s WHERE id = {i}", equals("id", i), {"id": "id"},
         None),
        (f"SELECT id FROM (SELECT * FROM morvenic) WHERE id = {i}", equals("id", i), {"id": "id"}, None),
        (f"SELECT id FROM morvenic WHERE id = {i} GROUP BY id", equals("id", i), {"id": "id"}, None),
    ]


def test_every_other_shape_is_left_to_the_engine_and_answers_as_numpy(stored):
    ds, values = stored
    for sql, keep, names, limit in fallback_cases(values):
        result, taken = run(ds, sql)
        expected = model(values, keep, list(names.values()), limit)
        assert taken == 0, sql
        assert {name: read(result, name) for name in names} == {n: expected[c] for n, c in names.items()}, sql


def test_count_star_over_one_value_is_left_to_the_engine(stored):
    ds, values = stored
    result, taken = run(ds, "SELECT count(*) AS c FROM morvenic WHERE g = 3")
    assert taken == 0
    assert read(result, "c") == [int(np.sum(np.asarray(values["g"]) == 3))]


def test_a_bytes_column_is_left_to_the_engine_and_the_list_ones_beside_it_are_not(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "bz": _morvenic.types.Bytes(),
                                                        "v": _morvenic.types.Array("float32", shape=[3])})
    v = np.arange(30, dtype=np.float32).reshape(10, 3)
    ds.append({"id": np.arange(10, dtype=np.int64), "bz": [bytes([i, 0, 255]) for i in range(10)], "v": v})
    ds.commit("rows")
    result, taken = run(ds, "SELECT bz FROM morvenic WHERE id = 4")
    assert taken == 0
    assert bytes(result["bz"][0]) == bytes([4, 0, 255])
    result, taken = run(ds, "SELECT * FROM morvenic WHERE id = 4")
    assert taken == 0
    result, taken = run(ds, "SELECT v FROM morvenic WHERE id = 4")
    assert taken == 1
    np.testing.assert_array_equal(np.asarray(result["v"][0]), v[4])
    result, taken = run(ds, "SELECT id FROM morvenic WHERE id = 4")
    assert taken == 1
    assert read(result, "id") == [4]


def test_deleted_and_appended_rows_are_answered_as_of_each_query(tmp_path):
    ds = make(str(tmp_path / "ds"), 0)
    sql = "SELECT id, t FROM morvenic WHERE id = {}"
    kept = ds.query(sql.format(id_of(STEP)), dialect="postgres")
    ds.delete(STEP)
    ds.commit("deleted")
    ds.append(values_at([ROWS]))
    for i, rows in [(id_of(STEP), []), (id_of(STEP + 1), [(id_of(STEP + 1), f"w{id_of(STEP + 1) % 97}")]),
                    (id_of(ROWS), [(id_of(ROWS), f"w{id_of(ROWS) % 97}")])]:
        result, taken = run(ds, sql.format(i))
        assert taken == 1
        assert list(zip(read(result, "id"), read(result, "t"))) == rows, i
    # The result made before the delete keeps its row.
    assert list(zip(read(kept, "id"), read(kept, "t"))) == [(id_of(STEP), f"w{id_of(STEP) % 97}")]


def test_a_failing_read_fails_the_point_query_with_its_message_and_the_next_one_is_answered(tmp_path):
    location = str(tmp_path / "ds")
    ds = _morvenic.create(location, schema={"id": "int64"})
    ds.append({"id": np.arange(20_000, dtype=np.int64)})
    ds.commit("rows")
    ds = _morvenic.open(location)
    sql = "SELECT id FROM morvenic WHERE id = 19999"
    assert read(ds.query(sql, dialect="postgres"), "id") == [19999]
    # The id datafile: the only file that holds 8 bytes a row.
    files = [os.path.join(d, f) for d, _, names in os.walk(location) if "_morvenic_log" not in d for f in names]
    (datafile,) = [f for f in files if 20_000 * 8 <= os.path.getsize(f) < 20_000 * 8 + 4096]
    with open(datafile, "rb") as f:
        stored_bytes = f.read()
    with open(datafile, "r+b") as f:
        f.truncate(len(stored_bytes) // 2)
    before = _morvenic._direct_point_answers()
    with pytest.raises(Exception) as failure:
        read(ds.query(sql, dialect="postgres"), "id")
    assert str(failure.value).startswith("morvenic pg dialect query failed: "), str(failure.value)
    assert len(str(failure.value)) > len("morvenic pg dialect query failed: ")
    assert _morvenic._direct_point_answers() == before
    with open(datafile, "wb") as f:
        f.write(stored_bytes)
    result, taken = run(ds, sql)
    assert taken == 1
    assert read(result, "id") == [19999]


def test_point_queries_of_every_shape_from_several_threads_beside_a_writer_give_the_rows_of_their_moment(tmp_path):
    ds = make(str(tmp_path / "ds"), 0)
    rounds = 5
    failures = []
    stop = threading.Event()
    counts = [0] * 4
    shapes = ["SELECT id, t, n FROM morvenic WHERE id = {}", "SELECT t, n, id FROM morvenic WHERE {} = id LIMIT 1",
              "SELECT id, t, n FROM morvenic WHERE id = {} ORDER BY id"]

    def query(k):
        rng = np.random.default_rng(k)
        try:
            while not stop.is_set():
                position = int(rng.integers(0, ROWS + rounds * 50))
                sql = shapes[int(rng.integers(0, len(shapes)))].format(id_of(position))
                result = ds.query(sql, dialect="postgres")
                got = list(zip(read(result, "id"), read(result, "t"), read(result, "n")))
                row = values_at([position])
                written = [(id_of(position), row["t"][0], row["n"][0])]
                # Positions below `rounds` may be deleted meanwhile, those
                # past ROWS appended meanwhile: either answer, never another.
                settled = rounds <= position < ROWS
                if got not in ([], written) or (settled and got != written):
                    failures.append((sql, got))
                counts[k] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
            stop.set()

    def write():
        try:
            for r in range(rounds):
                first = ROWS + r * 50
                ds.append(values_at(range(first, first + 50)))
                ds.commit(f"round {r}")
                ds.delete(0)
                ds.commit(f"deleted in round {r}")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
        finally:
            stop.set()

    before = _morvenic._direct_point_answers()
    threads = [threading.Thread(target=query, args=(k,)) for k in range(4)]
    threads.append(threading.Thread(target=write))
    run_to_end(threads, 300)
    assert failures == []
    assert all(count > 0 for count in counts)
    assert _morvenic._direct_point_answers() > before
