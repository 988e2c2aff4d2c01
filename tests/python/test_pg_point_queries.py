"""PostgreSQL-dialect point queries `WHERE id = k`: ids at the edges of the
stored datafiles, a missing id, and ids of rows appended after the dataset
was opened, each against the values written; a result keeps its rows
whatever is appended, deleted or committed after it was made; and queries
from several threads while another appends, deletes and commits each answer
with the row of their moment."""
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

BLOCK = 50_000
BLOCKS = 3
ROWS = BLOCK * BLOCKS
SQL = "SELECT id, x, t FROM morvenic WHERE id = {}"


def id_of(position):
    """Ids are not positions: a query that answered by position would fail."""
    return np.asarray(position, dtype=np.int64) * 3 + 7


def x_of(ids):
    return (np.asarray(ids, dtype=np.int64) % 1024 / 1024).astype(np.float32)


def t_of(ids):
    return [f"w{int(i) % 97}" for i in ids]


def rows(positions):
    ids = id_of(positions)
    return {"id": ids, "x": x_of(ids), "t": t_of(ids)}


def make(path):
    ds = _morvenic.create(str(path), schema={"id": "int64", "x": "float32", "t": "text"})
    # One datafile per commit of a block.
    for b in range(BLOCKS):
        ds.append(rows(np.arange(b * BLOCK, (b + 1) * BLOCK)))
        ds.commit(f"block {b}")
    return ds


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    return make(tmp_path_factory.mktemp("pg_point") / "ds")


def answer(result):
    """The result's rows as (id, x, t) tuples, read through the columns."""
    n = len(result)
    ids = np.asarray(result["id"][0:n]).tolist()
    xs = np.asarray(result["x"][0:n]).tolist()
    ts = [str(v) for v in result["t"][0:n]] if n else []
    return list(zip(ids, xs, ts))


def written(position):
    ids = id_of([position])
    return [(int(ids[0]), float(x_of(ids)[0]), t_of(ids)[0])]


EDGES = [0, 1, BLOCK - 1, BLOCK, BLOCK + 1, 2 * BLOCK - 1, 2 * BLOCK, ROWS - 2, ROWS - 1]


@pytest.mark.parametrize("position", EDGES)
def test_a_point_query_at_a_datafile_edge_gives_the_row_written(ds, position):
    assert answer(ds.query(SQL.format(int(id_of(position))), dialect="postgres")) == written(position)


@pytest.mark.parametrize("missing", [int(id_of(0)) - 1, int(id_of(BLOCK)) + 1, int(id_of(ROWS - 1)) + 3, -5,
                                     2 ** 62])
def test_a_point_query_at_a_missing_id_gives_no_row(ds, missing):
    result = ds.query(SQL.format(missing), dialect="postgres")
    assert len(result) == 0
    assert answer(result) == []


def test_a_result_keeps_its_row_whatever_is_appended_deleted_and_committed_after(tmp_path):
    ds = make(tmp_path / "ds")
    new = ROWS + 5
    before = ds.query(SQL.format(int(id_of(new))), dialect="postgres")
    edge = ds.query(SQL.format(int(id_of(BLOCK))), dialect="postgres")
    assert answer(before) == []
    assert answer(edge) == written(BLOCK)

    # A row appended and not yet committed is read by a query made after.
    ds.append(rows(np.arange(ROWS, ROWS + 10)))
    appended = ds.query(SQL.format(int(id_of(new))), dialect="postgres")
    assert answer(appended) == written(new)
    ds.commit("appended")
    committed = ds.query(SQL.format(int(id_of(new))), dialect="postgres")
    assert answer(committed) == written(new)

    # Deleting the rows and committing leaves every earlier result as it was.
    ds.delete(ROWS + 5)
    ds.delete(BLOCK)
    ds.commit("deleted")
    ds.append(rows(np.arange(ROWS + 10, ROWS + 20)))
    ds.commit("more")
    assert answer(before) == []
    assert answer(edge) == written(BLOCK)
    assert answer(appended) == written(new)
    assert answer(committed) == written(new)
    assert answer(ds.query(SQL.format(int(id_of(new))), dialect="postgres")) == []
    assert answer(ds.query(SQL.format(int(id_of(BLOCK))), dialect="postgres")) == []
    later = ROWS + 15
    assert answer(ds.query(SQL.format(int(id_of(later))), dialect="postgres")) == written(later)


def test_point_queries_from_several_threads_beside_a_writer_answer_with_the_row_of_their_moment(tmp_path):
    ds = make(tmp_path / "ds")
    failures = []
    stop = threading.Event()
    answered = [0] * 4
    # Each round appends 100 rows and commits, then deletes the dataset's
    # first row and commits again: a query gives the row written or, for a
    # row deleted or not yet appended at its moment, none, never another.
    rounds = 6

    def query(k):
        rng = np.random.default_rng(k)
        try:
            while not stop.is_set():
                position = int(rng.integers(0, ROWS + rounds * 100))
                got = answer(ds.query(SQL.format(int(id_of(position))), dialect="postgres"))
                kept = rounds <= position < ROWS
                if got not in ([], written(position)) or (kept and got == []):
                    failures.append((position, got))
                answered[k] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
            stop.set()

    def write():
        try:
            for r in range(rounds):
                first = ROWS + r * 100
                ds.append(rows(np.arange(first, first + 100)))
                ds.commit(f"round {r}")
                ds.delete(0)
                ds.commit(f"deleted in round {r}")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
        finally:
            stop.set()

    threads = [threading.Thread(target=query, args=(k,)) for k in range(4)]
    threads.append(threading.Thread(target=write))
    run_to_end(threads, 300)
    assert failures == []
    assert all(count > 0 for count in answered)
    # Every row appended is there at the end, as written.
    last = ROWS + rounds * 100 - 1
    assert answer(ds.query(SQL.format(int(id_of(last))), dialect="postgres")) == written(last)
