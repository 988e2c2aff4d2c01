"""PostgreSQL-dialect point, IN and range queries showing list, sequence,
embedding and JSON columns, answered by the scan without the engine's
planning (the module's counter of such answers grows by one), against the
values appended: every kind of column, at the first and last row, inside a
2048-row block, at both sides of a datafile edge, rows not yet committed,
NULL and empty rows, and ids no row holds; the result columns take the
types the engine gives them. Lists of every number dtype keep their items'
extremes and dtype, whether the scan or the engine answers."""

import numpy as np
import pytest

import _morvenic

T = _morvenic.types
# Appends of this many rows each, committed one by one: each its own
# datafile, every edge inside a 2048-row block.
STEP = 3001
ROWS = 3 * STEP
PENDING = 40


def id_of(position):
    """Ids are not positions: an answer by position would be wrong."""
    return position * 2 + 5


# name: (column type, value of the row at a position, result type of a
# result without NULL, of one with a NULL row)
KINDS = {
    "t": (T.Text(), lambda p: f"w{p}", "text (compression=null)", None),
    "v": (T.Array("float32", shape=[16]), lambda p: np.arange(16, dtype=np.float32) + p,
          "array(dtype=float32, shape=(unknown))", None),
    "e": (T.Embedding(8), lambda p: np.full(8, p / 4, dtype=np.float32), "array(dtype=float32, shape=(unknown))",
          None),
    "l": (list[np.int32], lambda p: np.arange(p % 3, dtype=np.int32) + p, "array(dtype=int32, shape=(unknown))",
          None),
    "sq": (T.Sequence("int32"), lambda p: np.arange(p % 4 + 1, dtype=np.int32) - p,
           "array(dtype=int32, shape=(unknown))", None),
    "ss": (T.Sequence(T.Text()), lambda p: [f"a{p}", "b" * (p % 3)], "array(dtype=text, shape=(unknown))", None),
    "sa": (T.Sequence(T.Array("float32", [3])), lambda p: np.full((p % 3 + 1, 3), p, dtype=np.float32),
           "array(dtype=float32, shape=(unknown))", None),
    "j": (T.Dict(), lambda p: {} if p % 7 == 3 else {"a": p, "b": [p % 5, "x"], "c": {"d": f"t{p}"}}, "dict", None),
    "nx": (T.Nullable("float32"), lambda p: None if p % 4 == 1 else np.float32(p / 2), "float32", "nullable[float32]"),
    "na": (T.Nullable(T.Array("uint8", shape=[2])), lambda p: None if p % 4 == 1 else np.array(
        [p % 256, 255 - p % 256], dtype=np.uint8), "array(dtype=uint8, shape=(unknown))",
           "nullable[array(dtype=uint8, shape=(unknown))]"),
}
NAMES = list(KINDS)


def values_at(positions):
    out = {"id": np.array([id_of(p) for p in positions], dtype=np.int64)}
    for name, (_, value, _, _) in KINDS.items():
        rows = [value(p) for p in positions]
        if name in ("v", "e"):
            rows = np.stack(rows)
        out[name] = rows
    return out


@pytest.fixture(scope="module", params=[0, PENDING], ids=["committed", "pending"])
def stored(request, tmp_path_factory):
    schema = {"id": "int64"}
    schema.update({name: kind for name, (kind, _, _, _) in KINDS.items()})
    ds = _morvenic.create(str(tmp_path_factory.mktemp("pg_point_lists") / "ds"), schema=schema)
    for start in range(0, ROWS, STEP):
        ds.append(values_at(range(start, start + STEP)))
        ds.commit(f"rows from {start}")
    if request.param:
        ds.append(values_at(range(ROWS, ROWS + request.param)))
    return ds, ROWS + request.param


def plain(value):
    """A value read or written as plain Python: lists of numbers and texts,
    dicts, None."""
    if value is None:
        return None
    if hasattr(value, "to_dict"):
        value = value.to_dict()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, str):
        return value
    return np.asarray(value).tolist()


def dtype_of(value):
    """The dtype kind and size of a numeric row, None for every other."""
    if value is None or isinstance(value, (str, dict, list)) or hasattr(value, "to_dict"):
        return None
    d = np.asarray(value).dtype
    return None if d.kind in "UO" else d.str


def run(ds, sql):
    before = _morvenic._direct_point_answers()
    result = ds.query(sql, dialect="postgres")
    return result, _morvenic._direct_point_answers() - before


def check(result, names, positions, sql):
    assert [c.name for c in result.schema.columns] == names, sql
    assert len(result) == len(positions), sql
    for name in names:
        got = [result[name][k] for k in range(len(result))]
        if name == "id":
            assert plain(got) == [id_of(p) for p in positions], sql
            continue
        written = [KINDS[name][1](p) for p in positions]
        assert [plain(g) for g in got] == [plain(w) for w in written], (sql, name)
        assert [dtype_of(g) for g in got] == [dtype_of(w) for w in written], (sql, name)


def positions_of(rows):
    # The first rows, inside a block, a block's edge, both sides of each
    # datafile edge, the last committed and the last of all.
    return [0, 1, 1234, 2047, 2048, STEP - 1, STEP, 2 * STEP - 1, 2 * STEP, ROWS - 1, rows - 1]


def test_each_kind_at_each_edge_is_answered_by_the_scan_with_the_row_written(stored):
    ds, rows = stored
    for p in positions_of(rows):
        for name in NAMES:
            sql = f"SELECT id, {name} FROM morvenic WHERE id = {id_of(p)}"
            result, taken = run(ds, sql)
            assert taken == 1, sql
            check(result, ["id", name], [p], sql)
        sql = f"SELECT * FROM morvenic WHERE id = {id_of(p)}"
        result, taken = run(ds, sql)
        assert taken == 1, sql
        check(result, sorted(["id"] + NAMES), [p], sql)


def test_ids_no_row_holds_give_no_rows(stored):
    ds, rows = stored
    for i in [id_of(0) - 1, id_of(STEP) + 1, id_of(rows), -3]:
        for name in NAMES:
            sql = f"SELECT {name}, id FROM morvenic WHERE id = {i}"
            result, taken = run(ds, sql)
            assert taken == 1, sql
            check(result, [name, "id"], [], sql)


def test_in_lists_and_ranges_across_datafiles_give_the_rows_written_in_order(stored):
    ds, rows = stored
    shown = "id, l, ss, sa, j, na"
    cases = [
        (f"id IN ({id_of(2 * STEP)}, {id_of(1)}, {id_of(STEP - 1)}, {id_of(rows - 1)}, {id_of(rows) + 2})",
         [1, STEP - 1, 2 * STEP, rows - 1]),
        (f"id BETWEEN {id_of(STEP - 3)} AND {id_of(STEP + 2)}", list(range(STEP - 3, STEP + 3))),
        (f"id >= {id_of(ROWS - 2)} AND id < {id_of(ROWS + 3)}", list(range(ROWS - 2, min(rows, ROWS + 3)))),
    ]
    for where, positions in cases:
        sql = f"SELECT {shown} FROM morvenic WHERE {where}"
        result, taken = run(ds, sql)
        assert taken == 1, sql
        check(result, shown.split(", "), positions, sql)


def test_result_columns_take_the_types_the_engine_gives(stored):
    ds, _ = stored
    with_null = next(p for p in range(100) if p % 4 == 1)
    without = next(p for p in range(100) if p % 4 == 2)
    for name, (_, _, kind, null_kind) in KINDS.items():
        for p, expected in [(without, kind), (with_null, null_kind or kind)]:
            for sql in [f"SELECT {name} FROM morvenic WHERE id = {id_of(p)}",
                        f"SELECT m.{name} FROM morvenic m WHERE m.id = {id_of(p)}"]:
                result, _ = run(ds, sql)
                assert [str(c) for c in result.schema.columns] == [f"{name}: {expected}"], sql


LIST_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64"]


def extremes(dtype, rows):
    """Rows of three items of `dtype`: its least and largest values and the
    row's position modulo 100."""
    info = np.finfo(dtype) if np.dtype(dtype).kind == "f" else np.iinfo(dtype)
    return np.array([[info.min, info.max, p % 100] for p in range(rows)], dtype=dtype)


@pytest.mark.parametrize("through", ["scan", "engine"])
def test_rows_of_lists_of_each_number_dtype_are_the_values_written(tmp_path, through):
    """Lists of every number dtype, read by a range query the scan answers
    and by one the engine runs, hold the items written, in their dtype."""
    rows = 300
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", **{
        f"a_{d}": T.Array(d, shape=[3]) for d in LIST_DTYPES}})
    written = {f"a_{d}": extremes(d, rows) for d in LIST_DTYPES}
    ds.append({"id": np.arange(rows, dtype=np.int64), **written})
    ds.commit("rows")
    names = ", ".join(written)
    tail = "" if through == "scan" else " ORDER BY id"
    sql = f"SELECT id, {names} FROM morvenic WHERE id >= 40 AND id < 240{tail}"
    result, taken = run(ds, sql)
    assert taken == (1 if through == "scan" else 0)
    assert plain([result["id"][k] for k in range(len(result))]) == list(range(40, 240))
    for name, values in written.items():
        got = [result[name][k] for k in range(len(result))]
        assert [np.asarray(g).dtype for g in got] == [values.dtype] * 200, name
        assert [plain(g) for g in got] == values[40:240].tolist(), name


def test_list_rows_with_null_items_beside_plain_ones_keep_their_nulls(tmp_path):
    """In one column, rows holding a NULL item, NULL rows and rows of plain
    numbers each read as the engine gives them."""
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64"})
    ds.append({"id": np.arange(3000, dtype=np.int64)})
    ds.commit("rows")
    result = ds.query("SELECT id, CASE WHEN id % 3 = 0 THEN [id, NULL, id + 1] WHEN id % 3 = 1 THEN NULL "
                      "ELSE [id * 2.5, id] END AS l FROM morvenic WHERE id < 2900 ORDER BY id", dialect="postgres")
    expected = [[float(i), None, float(i + 1)] if i % 3 == 0 else None if i % 3 == 1 else [i * 2.5, float(i)]
                for i in range(2900)]
    assert [plain(result["l"][k]) for k in range(len(result))] == expected
