"""PostgreSQL-dialect results read chunk after chunk from the engine, compared
with a plain DuckDB answering the same SQL over tables of the same numpy
rows: every result type (NULLs among them), empty results, results of many
engine chunks and larger than one result block, a query whose engine fails
on a late row (its error text is the engine's, the next query answers),
results kept alive while later queries run, and threads querying while
another thread appends and commits."""
import datetime
import json
import threading

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB

ROWS = 70_000  # 35 engine chunks; an int64 column of them fills more than one result block
WORDS = ["able", "acid", "", "ünïcödé ✓", "long text " * 5, "x'y"]

def t_of(i):
    return WORDS[((i * 13 + 5) % 101) % len(WORDS)]


def write_table(db, path, rows):
    """Loads `rows` (columns as `values` makes them) into the reference table morvenic."""
    with open(path, "w", encoding="utf-8") as out:
        for i, xv, gv, tv in zip(rows["id"].tolist(), rows["x"].tolist(), rows["g"].tolist(), rows["t"]):
            # repr of the float32's double: the FLOAT DuckDB reads is the same value.
            out.write(json.dumps({"id": i, "x": xv, "g": gv, "t": tv}) + "\n")
    db.run(f"INSERT INTO morvenic SELECT * FROM read_json('{path}', columns = "
           "{'id': 'BIGINT', 'x': 'FLOAT', 'g': 'INTEGER', 't': 'VARCHAR'})")


def values(first, count):
    r = np.arange(first, first + count, dtype=np.int64)
    return {"id": r, "x": ((r * 7919) % 10007 / 10007).astype(np.float32), "g": ((r * 31) % 97).astype(np.int32),
            "t": [t_of(int(i)) for i in r]}


@pytest.fixture(scope="module")
def both(tmp_path_factory):
    root = tmp_path_factory.mktemp("streamed")
    ds = _morvenic.create(str(root / "ds"), schema={"id": "int64", "x": "float32", "g": "int32", "t": "str"})
    for start in range(0, ROWS, 25_000):
        ds.append(values(start, min(25_000, ROWS - start)))
    ds.commit("rows")
    db = DuckDB()
    db.run("CREATE TABLE morvenic (id BIGINT, x FLOAT, g INTEGER, t VARCHAR)")
    write_table(db, str(root / "rows.json"), values(0, ROWS))
    yield ds, db
    db.close()


EPOCH_DATE = datetime.date(1970, 1, 1)
EPOCH = datetime.datetime(1970, 1, 1)


# How the reference's text of a value reads as the value our column holds.
def reference_value(kind, v):
    if v is None:
        return None
    if kind == "date":
        return (datetime.date.fromisoformat(v) - EPOCH_DATE).days
    if kind == "timestamp":
        delta = datetime.datetime.fromisoformat(v) - EPOCH
        return (delta.days * 86400 + delta.seconds) * 1_000_000 + delta.microseconds
    if kind == "time":
        tm = datetime.time.fromisoformat(v)
        return ((tm.hour * 60 + tm.minute) * 60 + tm.second) * 1_000_000 + tm.microsecond
    if kind == "decimal":
        return float(v)
    if kind == "blob":
        return v.encode()
    if kind == "list":
        return tuple(json.loads(v))
    if kind == "text":
        return v if v else None
    if kind == "float":
        return float(np.float32(v))
    return v


def our_value(v):
    if v is None or isinstance(v, (str, bytes)):
        return v
    a = np.asarray(v)
    if a.ndim == 0:
        item = a.item()
        return int(item) if isinstance(item, bool) else item
    return tuple(a.tolist())


def our_rows(result, names, kinds):
    n = len(result)
    columns = []
    for name in names:
        whole = result[name][0:n]
        if isinstance(whole, np.ndarray) and whole.ndim == 1:
            columns.append([int(v) if isinstance(v, bool) else v for v in whole.tolist()])
        elif kinds[name] == "text":
            # A result's empty text reads as a missing one: the two compare as one value.
            columns.append([v if v else None for v in whole])
        else:
            columns.append([our_value(v) for v in whole])
    return list(zip(*columns)) if names else []


TEXT_KINDS = {"date", "timestamp", "time", "decimal", "blob", "list"}


def check(ds, db, sql, kinds, ordered):
    result = ds.query(sql, dialect="postgres")
    names = list(kinds)
    got = our_rows(result, names, kinds)
    # The reference reads the temporal, decimal, blob and list values as their text.
    texts = ", ".join(f"{name}::VARCHAR AS {name}" if kinds[name] in TEXT_KINDS else name for name in names)
    want = [tuple(reference_value(kinds[name], v) for name, v in zip(names, row))
            for row in db.rows(f"SELECT {texts} FROM ({sql}) AS q")]
    assert len(got) == len(want), sql
    if not ordered:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    assert got == want, sql
    return result, want


ALL_TYPES = ("SELECT id, (id % 100 - 50)::TINYINT AS i8, (id % 7000 * 7 - 20000)::SMALLINT AS i16, "
             "g * 100000 - 3 AS i32, id * 1000000007 - 5 AS i64, (g % 256)::UTINYINT AS u8, "
             "(id % 60000)::USMALLINT AS u16, (id * 60000)::UINTEGER AS u32, (id * 3000000000000)::UBIGINT AS u64, "
             "x AS f32, x::DOUBLE * 3 AS f64, "
             "x > 0.5 AS b, DATE '1970-01-01' + (g - 50) AS d, make_timestamp(id * 1000003 - 7) AS ts, "
             "make_time(0, (g % 60)::BIGINT, (id % 60)::DOUBLE) AS tm, t, ('b' || g::VARCHAR)::BLOB AS bl, "
             "[id, g] AS l, (id * 4)::HUGEINT AS h, (g / 8)::DECIMAL(10, 3) AS dec")
ALL_KINDS = {"id": "int", "i8": "int", "i16": "int", "i32": "int", "i64": "int", "u8": "int", "u16": "int",
             "u32": "int", "u64": "int", "f32": "float", "f64": "double", "b": "int", "d": "date", "ts": "timestamp",
             "tm": "time", "t": "text", "bl": "blob", "l": "list", "h": "int", "dec": "decimal"}


# Every column but id NULL in the rows of g = 3 (some in every chunk), the first and the last.
NULLED = "id, " + ", ".join(f"CASE WHEN u8 = 3 OR id = 0 OR id = {ROWS - 1} THEN NULL ELSE {name} END AS {name}"
                            for name in ALL_KINDS if name != "id")

# (SQL, column kinds, whether the order is the SQL's).
CASES = [
    ("SELECT id FROM morvenic WHERE x > 0.5", {"id": "int"}, False),
    ("SELECT id, x, g FROM morvenic WHERE x > 0.25 ORDER BY x DESC, id", {"id": "int", "x": "float", "g": "int"},
     True),
    (ALL_TYPES + " FROM morvenic WHERE id < 7000 ORDER BY id", ALL_KINDS, True),
    (f"SELECT {NULLED} FROM ({ALL_TYPES} FROM morvenic WHERE id % 10 = 1 OR id = 0 OR id = {ROWS - 1}) ORDER BY id",
     ALL_KINDS, True),
    ("SELECT CASE WHEN g = 3 THEN NULL ELSE id END AS v, x FROM morvenic", {"v": "int", "x": "float"}, False),
    ("SELECT id, t FROM morvenic WHERE g < 40", {"id": "int", "t": "text"}, False),
    ("SELECT CASE WHEN g % 5 = 0 THEN NULL ELSE t END AS t FROM morvenic", {"t": "text"}, False),
    ("SELECT id, x, t FROM morvenic WHERE x > 2", {"id": "int", "x": "float", "t": "text"}, False),
    (f"SELECT id FROM morvenic WHERE id >= {ROWS - 3000} AND x < 0.5", {"id": "int"}, False),
    ("SELECT g, count(*) AS n, min(id) AS lo FROM morvenic GROUP BY g", {"g": "int", "n": "int", "lo": "int"}, False),
    ("SELECT 1 AS one", {"one": "int"}, True),
]


@pytest.mark.parametrize("sql,kinds,ordered", CASES, ids=range(len(CASES)))
def test_results_are_duckdbs(both, sql, kinds, ordered):
    ds, db = both
    check(ds, db, sql, kinds, ordered)


def test_an_empty_result_keeps_its_columns_and_types(both):
    ds, _ = both
    result = ds.query("SELECT id, x, t, [id] AS l FROM morvenic WHERE x > 2", dialect="postgres")
    assert len(result) == 0
    assert [c.name for c in result.schema.columns] == ["id", "x", "t", "l"]


LATE = ROWS - 500
WIDE = "repeat('w', 100 + (id % 7)::INTEGER) AS w"
# (SQL failing on a late row, today's error text). Each row carries a long
# text, so that the rows before the late one are many times what the engine
# buffers ahead of the reads: they are converted before the engine fails.
FAILURES = [
    (f"SELECT CAST(CASE WHEN id = {LATE} THEN 'late' ELSE id::VARCHAR END AS INTEGER) AS v, {WIDE} FROM morvenic",
     "morvenic pg dialect query failed: Conversion Error: Could not convert string 'late' to INT32\n\n"
     f"LINE 1: SELECT CAST(CASE WHEN id = {LATE} THEN 'late' ELSE CAST(id AS VARCHAR...\n               ^"),
    (f"SELECT CASE WHEN id = {LATE} THEN error('late boom') ELSE id END AS v, repeat('w', 100 + g) AS w FROM morvenic "
     "WHERE x > 0.1",
     "morvenic pg dialect query failed: Invalid Input Error: late boom"),
    (f"SELECT id::INTEGER + 2147413647 + (id >= {LATE})::INTEGER * 1000 AS v, {WIDE} FROM morvenic",
     "morvenic pg dialect query failed: Out of Range Error: Overflow in addition of INT32 (2147483147 + 1000)!"),
    # The engine answers the row; its conversion here refuses it.
    (f"SELECT CASE WHEN id = {LATE} THEN 170141183460469231731687303715884105727::HUGEINT ELSE id::HUGEINT END "
     f"AS v, {WIDE} FROM morvenic",
     "Type INT128 with value 170141183460469231731687303715884105727 can't be cast because the value is out of "
     "range for the destination type INT64"),
]


@pytest.mark.parametrize("sql,message", FAILURES, ids=range(len(FAILURES)))
def test_a_stream_failing_on_a_late_row_fails_the_query_and_the_next_one_answers(both, sql, message):
    ds, db = both
    for _ in range(2):
        with pytest.raises(RuntimeError) as failed:
            ds.query(sql, dialect="postgres")
        assert str(failed.value) == message
        check(ds, db, "SELECT id, x FROM morvenic WHERE x > 0.5", {"id": "int", "x": "float"}, False)


def test_results_kept_alive_keep_their_rows_while_later_queries_run(both):
    ds, db = both
    kept = [check(ds, db, sql, kinds, ordered) + (kinds, ordered) for sql, kinds, ordered in CASES]
    for sql, _ in FAILURES:
        with pytest.raises(RuntimeError):
            ds.query(sql, dialect="postgres")
    for sql, kinds, ordered in reversed(CASES):
        check(ds, db, sql, kinds, ordered)
    for result, want, kinds, ordered in kept:
        got = our_rows(result, list(kinds), kinds)
        if not ordered:
            got, want = sorted(got, key=repr), sorted(want, key=repr)
        assert got == want


def test_threads_querying_while_another_commits_see_whole_appends(tmp_path):
    first, step, appends = 30_000, 5_000, 6
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32", "g": "int32", "t": "str"})
    ds.append(values(0, first))
    ds.commit("first")
    every = values(0, first + step * appends)
    keep = every["x"] > 0.5
    errors = []
    done = threading.Event()

    def commit():
        try:
            for k in range(appends):
                ds.append(values(first + k * step, step))
                ds.commit(f"append {k}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"commit: {e!r}")
        finally:
            done.set()

    def query():
        try:
            rounds = 0
            while not done.is_set() or rounds < 3:
                rounds += 1
                result = ds.query("SELECT id, t FROM morvenic WHERE x > 0.5", dialect="postgres")
                got = np.asarray(result["id"][0:len(result)])
                texts = result["t"][0:len(result)]
                order = np.argsort(got)
                got = got[order]
                seen = int(got[-1]) + 1 if len(got) else 0
                rows = next(n for n in range(first, len(keep) + 1, step) if n >= seen)
                want = every["id"][:rows][keep[:rows]]
                if not np.array_equal(got, want):
                    errors.append(f"query: {len(got)} rows that are not those of {rows} rows")
                elif [texts[i] or "" for i in order[::97]] != [every["t"][i] for i in want[::97]]:
                    errors.append("query: texts not those of their rows")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"query: {e!r}")

    threads = [threading.Thread(target=commit)] + [threading.Thread(target=query) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
