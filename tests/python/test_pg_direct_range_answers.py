"""PostgreSQL-dialect queries over one integer or text column compared with
literals by ranges (`<`, `<=`, `>`, `>=` joined by AND, BETWEEN) and short
IN lists, which the scan answers without the engine's planning when they
read few rows: their rows equal SQLite's answer over the same rows, in row
order, over a table of predicates with the dtypes' extremes, edges of the
2048-row blocks and of the datafiles, NULLs (of numbers and of texts), empty
texts, deleted rows, rows appended but not committed and texts updated in
place. Threads querying while another appends, deletes and
commits each get the rows of their moment."""
import sqlite3
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

STEP = 2_500
ROWS = 7_000
PENDING = 300
DELETED = [5, 2048, STEP, STEP + 1, 6000]


def id_of(position):
    return int(position) * 3 + 7


def values_at(positions):
    ids = [id_of(p) for p in positions]
    info = np.iinfo(np.int8)
    small = [int(info.min) + (i * 37) % 256 for i in ids]
    for k, p in enumerate(positions):
        if p == 0:
            small[k] = int(info.min)
        elif p == 1:
            small[k] = int(info.max)
    return {"id": np.array(ids, dtype=np.int64), "s": np.array(small, dtype=np.int8),
            "k": [None if i % 7 == 3 else i % 50 for i in ids], "t": [f"w{i % 97:02d}" for i in ids],
            "x": np.array([i / 4 for i in ids], dtype=np.float32),
            "n": [None if i % 5 == 1 else ("" if i % 11 == 0 else f"n{i}") for i in ids]}


SCHEMA = {"id": "int64", "s": "int8", "k": _morvenic.types.Nullable("int64"), "t": "text", "x": "float32",
          "n": _morvenic.types.Nullable("text")}


def make(location, pending, deleted):
    ds = _morvenic.create(location, schema=SCHEMA)
    for first in range(0, ROWS, STEP):
        ds.append(values_at(range(first, min(first + STEP, ROWS))))
        ds.commit(f"rows from {first}")
    positions = list(range(ROWS))
    if deleted:
        for p in sorted(DELETED, reverse=True):
            ds.delete(p)
            positions.remove(p)
        ds.commit("deleted")
    if pending:
        ds.append(values_at(range(ROWS, ROWS + PENDING)))
        positions += list(range(ROWS, ROWS + PENDING))
    return ds, positions


def reference(positions):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE morvenic (id INTEGER, s INTEGER, k INTEGER, t TEXT, x REAL, n TEXT)")
    rows = values_at(positions)
    db.executemany("INSERT INTO morvenic VALUES (?, ?, ?, ?, ?, ?)",
                   zip(rows["id"].tolist(), rows["s"].tolist(), rows["k"], rows["t"], rows["x"].tolist(), rows["n"]))
    return db


@pytest.fixture(scope="module", params=[(0, False), (PENDING, False), (0, True), (PENDING, True)],
                ids=["committed", "pending", "deleted", "deleted-pending"])
def stored(request, tmp_path_factory):
    pending, deleted = request.param
    ds, positions = make(str(tmp_path_factory.mktemp("pg_ranges") / "ds"), pending, deleted)
    return ds, reference(positions)


def read(result, name):
    n = len(result)
    rows = list(result[name][0:n]) if n else []
    return [None if v is None else (str(v) if isinstance(v, str) else np.asarray(v).item()) for v in rows]


E = id_of(STEP)
# (WHERE clause, whether few rows are read: the scan then answers alone)
PREDICATES = [
    ("id >= 1000 AND id < 1100", True),
    (f"id >= {E - 6} AND id <= {E + 6}", True),
    (f"id > {E - 1} AND id < {E + 1}", True),
    (f"id BETWEEN {id_of(2047)} AND {id_of(2049)}", True),
    (f"id BETWEEN {id_of(ROWS - 2)} AND {id_of(ROWS + 5)}", True),
    ("id >= 100 AND id < 100", True),
    ("id > 200 AND id < 100", True),
    ("id < 40", True),
    (f"id > {id_of(ROWS + PENDING - 3)}", True),
    ("id >= 10 AND id <= 50 AND id > 12 AND id <> 5", False),
    ("id >= 10 AND id <= 50 AND id > 12", True),
    ("id = 19 AND id = 19", True),
    ("id = 19 AND id = 22", True),
    (f"id IN ({id_of(5)}, {id_of(6)}, {id_of(2048)}, 4, {id_of(5)})", True),
    (f"id IN ({id_of(STEP)}, {id_of(STEP + 1)}, {id_of(ROWS)})", True),
    ("id IN (-3, 0, 1)", True),
    (f"{id_of(9)} > id", True),
    ("s <= -128", False),
    ("s >= 127", False),
    ("s BETWEEN -128 AND -127", False),
    ("s IN (-128, 127, 0)", False),
    ("k IN (3, 4)", False),
    ("k >= 48", False),
    ("k BETWEEN 10 AND 11", False),
    ("t IN ('w05', 'w96', 'nowhere')", False),
    ("t >= 'w95'", False),
    ("t BETWEEN 'w10' AND 'w11'", False),
    ("t > 'w9' AND t < 'w91'", False),
    ("t < 'w00'", False),
]


@pytest.mark.parametrize("where, few", PREDICATES, ids=[p for p, _ in PREDICATES])
def test_ranges_and_lists_give_sqlites_rows_in_row_order(stored, where, few):
    ds, db = stored
    sql = f"SELECT id, s, k, t, n FROM morvenic WHERE {where}"
    before = _morvenic._direct_point_answers()
    result = ds.query(sql, dialect="postgres")
    taken = _morvenic._direct_point_answers() - before
    got = list(zip(read(result, "id"), read(result, "s"), read(result, "k"), read(result, "t"), read(result, "n")))
    expected = db.execute(sql + " ORDER BY rowid").fetchall()
    assert got == expected
    if few:
        assert taken == 1
    # The plainest text and the parsed statement give the same rows.
    spaced = ds.query(f"SELECT id, s, k, t, n\nFROM morvenic\nWHERE ({where})\nLIMIT 100000;", dialect="postgres")
    assert list(zip(read(spaced, "id"), read(spaced, "s"), read(spaced, "k"), read(spaced, "t"),
                    read(spaced, "n"))) == expected


@pytest.mark.parametrize("commit_updates", [True, False], ids=["updates committed", "updates pending"])
def test_a_range_over_updated_texts_gives_their_new_values(tmp_path, commit_updates):
    """Texts of a few rows read by a range query are the newest values of
    rows rewritten in place, whether the update is committed or not, beside
    rows never updated of the same datafiles."""
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "t": "text", "n": _morvenic.types.Nullable("text")})
    written = [f"w{i}" for i in range(3000)]
    nullable = [None if i % 4 == 0 else f"n{i}" for i in range(3000)]
    for first in (0, 1000, 2000):
        ds.append({"id": np.arange(first, first + 1000, dtype=np.int64), "t": written[first:first + 1000],
                   "n": nullable[first:first + 1000]})
        ds.commit(f"rows from {first}")
    for i, text in ((998, "new998"), (1000, ""), (1003, "new1003"), (1500, "far")):
        ds["t"][i] = text
        written[i] = text
    ds["n"][1001] = None
    nullable[1001] = None
    if commit_updates:
        ds.commit("updated")
    for first, end in ((990, 1010), (1000, 1004), (1400, 1600), (2990, 3000)):
        result = ds.query(f"SELECT id, t, n FROM morvenic WHERE id >= {first} AND id < {end}", dialect="postgres")
        assert read(result, "id") == list(range(first, end))
        assert read(result, "t") == written[first:end]
        assert read(result, "n") == nullable[first:end]


@pytest.mark.parametrize("where", ["id >= 1000 AND id < 1100", f"id IN ({id_of(5)}, {id_of(9)}, {id_of(12)})",
                                   f"id BETWEEN {id_of(STEP - 3)} AND {id_of(STEP + 3)}"])
def test_a_limit_keeps_the_first_rows_in_row_order(stored, where):
    ds, db = stored
    for limit in [0, 1, 2]:
        sql = f"SELECT * FROM morvenic WHERE {where} LIMIT {limit}"
        got = read(ds.query(sql, dialect="postgres"), "id")
        assert got == [r[0] for r in db.execute(f"SELECT id FROM morvenic WHERE {where} ORDER BY rowid LIMIT {limit}")]


# Shapes the scan leaves to the engine: a second column, an OR, a negated
# list, a cast, a float column, an IN list or an AND too long.
ENGINE_SHAPES = [
    "id >= 10 AND s < 0 AND id < 100",
    "id < 10 OR id > 100 AND id < 120",
    "id NOT IN (1, 10)",
    "id < 10::BIGINT",
    "x < 20",
    "id IN (" + ", ".join(str(id_of(p)) for p in range(70)) + ")",
    "id >= 1 AND id >= 2 AND id >= 3 AND id >= 4 AND id < 60",
]


@pytest.mark.parametrize("where", ENGINE_SHAPES)
def test_other_shapes_are_left_to_the_engine_and_give_sqlites_rows(stored, where):
    ds, db = stored
    sql = f"SELECT id, t FROM morvenic WHERE {where}"
    before = _morvenic._direct_point_answers()
    result = ds.query(sql, dialect="postgres")
    assert _morvenic._direct_point_answers() == before
    expected = db.execute(sql.replace("::BIGINT", "") + " ORDER BY rowid").fetchall()
    assert sorted(zip(read(result, "id"), read(result, "t"))) == sorted(expected)


def test_ranges_from_several_threads_beside_a_writer_give_the_rows_of_their_moment(tmp_path):
    ds, _ = make(str(tmp_path / "ds"), 0, False)
    rounds = 5
    failures = []
    stop = threading.Event()

    def query(k):
        rng = np.random.default_rng(k)
        try:
            while not stop.is_set():
                first = int(rng.integers(0, ROWS + rounds * 50))
                span = int(rng.integers(1, 40))
                shape = int(rng.integers(0, 3))
                if shape == 0:
                    sql = f"SELECT id, t FROM morvenic WHERE id >= {id_of(first)} AND id < {id_of(first + span)}"
                elif shape == 1:
                    sql = f"SELECT id, t FROM morvenic WHERE id BETWEEN {id_of(first)} AND {id_of(first + span - 1)}"
                else:
                    sql = f"SELECT id, t FROM morvenic WHERE id IN ({id_of(first)}, {id_of(first + span - 1)})"
                result = ds.query(sql, dialect="postgres")
                got = list(zip(read(result, "id"), read(result, "t")))
                ids = [i for i, _ in got]
                # Rows below `rounds` may be deleted meanwhile, rows past
                # ROWS appended meanwhile; each row given is as written.
                if ids != sorted(ids) or any(t != f"w{i % 97:02d}" for i, t in got):
                    failures.append((sql, got))
                wanted = list(range(first, first + span)) if shape < 2 else sorted({first, first + span - 1})
                settled = [id_of(p) for p in wanted if rounds <= p < ROWS]
                if not set(settled) <= set(ids):
                    failures.append((sql, got))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
            stop.set()

    def write():
        try:
            for r in range(rounds):
                ds.delete(0)
                ds.append(values_at(range(ROWS + r * 50, ROWS + (r + 1) * 50)))
                ds.commit(f"round {r}")
        finally:
            stop.set()

    run_to_end([threading.Thread(target=query, args=(k,)) for k in range(4)] + [threading.Thread(target=write)], 600)
    assert failures == []
