"""A postgres-dialect result is committed into a store of its own as it is
made; every later use of it gives the rows the query selected. Expectations
come from a numpy model of the rows written."""
import csv
import io

import numpy as np
import pytest

import _morvenic

ROWS = 500


@pytest.fixture(scope="module")
def source():
    ids = np.arange(ROWS, dtype=np.int64)
    xs = ids * 0.5
    names = [f"n{i % 7}" for i in range(ROWS)]
    ds = _morvenic.create("mem://pg_result_after_commit", schema={"id": np.int64, "x": np.float64, "name": str})
    ds.append({"id": ids, "x": xs, "name": names})
    ds.commit("rows")
    return ds, ids, xs, names


# (query, the ids it selects)
QUERIES = {
    "range": ("SELECT * FROM morvenic WHERE id >= 100 AND id < 200", np.arange(100, 200)),
    "point": ("SELECT id, x, name FROM morvenic WHERE id = 321", np.array([321])),
    "no rows": ("SELECT * FROM morvenic WHERE id < 0", np.array([], dtype=np.int64)),
    "every row": ("SELECT * FROM morvenic", np.arange(ROWS)),
}


def check_columns(result, model):
    ids, xs, names = model
    assert np.array_equal(np.asarray(result["id"][:]), ids)
    assert np.array_equal(np.asarray(result["x"][:]), xs)
    assert [str(v) for v in result["name"][:]] == names


def check_slice(result, model):
    ids, xs, _ = model
    assert np.array_equal(np.asarray(result["id"][1:4]), ids[1:4])
    if len(ids):
        last = len(ids) - 1
        assert np.array_equal(np.asarray(result["x"][[last, 0]]), xs[[last, 0]])


def check_query_language(result, model):
    ids, xs, _ = model
    inner = result.query("SELECT * WHERE x >= 60")
    kept = ids[xs >= 60]
    assert np.array_equal(np.asarray(inner["id"][:]) if len(inner) else np.array([], dtype=np.int64), kept)


def check_postgres_again(result, model):
    ids, _, names = model
    inner = result.query("SELECT id, name FROM morvenic WHERE id % 3 = 0", dialect="postgres")
    kept = [i for i in ids.tolist() if i % 3 == 0]
    got = np.asarray(inner["id"][:]).tolist() if len(inner) else []
    assert got == kept
    assert ([str(v) for v in inner["name"][:]] if len(inner) else []) == [names[ids.tolist().index(i)] for i in kept]


def check_batches(result, model):
    ids, xs, _ = model
    got_ids, got_xs = [], []
    for batch in result.batches(7):
        got_ids.extend(np.asarray(batch["id"]).tolist())
        got_xs.extend(np.asarray(batch["x"]).tolist())
    assert got_ids == ids.tolist()
    assert got_xs == xs.tolist()


def check_csv(result, model):
    ids, xs, names = model
    out = io.StringIO()
    result.to_csv(out)
    rows = list(csv.DictReader(io.StringIO(out.getvalue())))
    assert [(int(r["id"]), float(r["x"]), r["name"]) for r in rows] == list(zip(ids.tolist(), xs.tolist(), names))


def check_statistics(result, model):
    ids, xs, _ = model
    stats = result["x"].statistics
    assert stats.total_rows == len(ids)
    if len(ids):
        assert stats.min_value == xs.min()
        assert stats.max_value == xs.max()


USES = {
    "columns": check_columns,
    "slices and gathers": check_slice,
    "query language": check_query_language,
    "postgres dialect": check_postgres_again,
    "batches": check_batches,
    "csv": check_csv,
    "statistics": check_statistics,
}


@pytest.mark.parametrize("query", list(QUERIES))
@pytest.mark.parametrize("use", list(USES))
def test_a_committed_result_serves_every_later_use_with_the_rows_selected(source, query, use):
    ds, ids, xs, names = source
    text, chosen = QUERIES[query]
    model = (ids[chosen], xs[chosen], [names[i] for i in chosen])
    result = ds.query(text, dialect="postgres")
    assert len(result) == len(chosen)
    USES[use](result, model)


def test_many_results_in_a_row_each_hold_their_own_rows(source):
    ds, ids, xs, _ = source
    kept = []
    for k in range(0, ROWS, 25):
        kept.append((k, ds.query(f"SELECT id, x FROM morvenic WHERE id >= {k} AND id < {k + 10}", dialect="postgres")))
    for k, result in kept:
        assert np.array_equal(np.asarray(result["id"][:]), ids[k : k + 10])
        assert np.array_equal(np.asarray(result["x"][:]), xs[k : k + 10])
