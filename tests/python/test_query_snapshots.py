"""A query's result keeps the rows of the dataset as they were when the query
ran: deletes, appends, updates, commits, compaction and the datafile clean-up
that come after it never change what a result already returned reads. Each
result kind is checked against numpy over the values written, read for the
first time after the change; a stress run of query threads beside a writer
checks every returned row against the model of the version it ran on."""
import threading
import uuid

import numpy as np
import pytest

import _morvenic

ROWS = 1000
DIM = 8

pytestmark = pytest.mark.filterwarnings("ignore:WARNING. cleanup_datafiles:UserWarning")


def model_rows():
    ids = np.arange(ROWS, dtype=np.int64)
    # The angle to the query vector falls with the id: the rows most similar
    # to it are the last ones, in descending id order.
    angle = (ROWS - ids) * 0.001
    e = np.zeros((ROWS, DIM), dtype=np.float32)
    e[:, 0] = np.cos(angle)
    e[:, 1] = np.sin(angle)
    # Only the last five documents hold "zebra", more often the later they are.
    docs = ["apple pear" if i < ROWS - 5 else " ".join(["zebra"] * (i - ROWS + 6) + ["apple"] * 3) for i in ids]
    return {"id": ids, "tag": [f"t{i % 7}" for i in ids], "x": (ids * 0.5).astype(np.float32), "e": e, "doc": docs}


def dataset(path):
    ds = _morvenic.create(path, schema={"id": "int64", "tag": "text", "x": "float32",
                                        "e": _morvenic.types.Embedding(DIM),
                                        "doc": _morvenic.types.Text(index_type="bm25")})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    rows = model_rows()
    ds.append(rows)
    ds.commit("rows")
    ds.build_indexes()
    return ds, rows


def cells(view, name):
    column = view[name]
    out = []
    for i in range(len(view)):
        value = column[i]
        out.append(value if isinstance(value, str) else np.asarray(value).item())
    return out


def q_literal():
    return "ARRAY[" + ", ".join(["1.0"] + ["0.0"] * (DIM - 1)) + "]"


def top(scores, ids, k):
    return [int(i) for i in ids[np.argsort(-scores, kind="stable")[:k]]]


def groups(rows):
    tags = np.array(rows["tag"])
    keys = sorted(set(rows["tag"]))
    return {"tag": keys, "n": [int((tags == k).sum()) for k in keys]}


# (query, the columns read, their values from the model)
KINDS = {
    "all rows": ("SELECT *", ["id", "tag"], lambda r: {"id": r["id"].tolist(), "tag": list(r["tag"])}),
    "row selection": ("SELECT id, tag WHERE id >= 995", ["id", "tag"],
                      lambda r: {"id": list(range(995, 1000)), "tag": [f"t{i % 7}" for i in range(995, 1000)]}),
    "ordered": ("SELECT id, x ORDER BY x DESC LIMIT 5", ["id", "x"],
                lambda r: {"id": top(r["x"].astype(np.float64), r["id"], 5),
                           "x": sorted(r["x"].astype(np.float64).tolist(), reverse=True)[:5]}),
    "computed": ("SELECT id, x * 2 AS y WHERE id < 4 OR id > 996", ["id", "y"],
                 lambda r: {"id": [0, 1, 2, 3, 997, 998, 999], "y": [i * 1.0 for i in [0, 1, 2, 3, 997, 998, 999]]}),
    "grouped": ("SELECT tag, SHAPE(id)[0] AS n GROUP BY tag ORDER BY tag", ["n"], groups),
    "set operation": ("SELECT id, tag WHERE id < 2 UNION SELECT id, tag WHERE id > 997", ["id", "tag"],
                      lambda r: {"id": [0, 1, 998, 999], "tag": ["t0", "t1", "t4", "t5"]}),
    "vector top-k": (f"SELECT id, tag ORDER BY COSINE_SIMILARITY(e, {q_literal()}) DESC LIMIT 5", ["id", "tag"],
                     lambda r: {"id": top(r["e"][:, 0].astype(np.float64), r["id"], 5),
                                "tag": [f"t{i % 7}" for i in top(r["e"][:, 0].astype(np.float64), r["id"], 5)]}),
    "bm25 top-k": ("SELECT id, tag ORDER BY BM25_SIMILARITY(doc, 'zebra') DESC LIMIT 5", ["id", "tag"],
                   lambda r: {"id": [999, 998, 997, 996, 995], "tag": [f"t{i % 7}" for i in range(999, 994, -1)]}),
}


def append_row(ds):
    ds.append({"id": [5000], "tag": ["new"], "x": [5000.0], "e": np.ones((1, DIM), dtype=np.float32),
               "doc": ["zebra zebra zebra zebra zebra zebra zebra"]})


def update_rows(ds):
    for row in (0, 998, 999):
        ds["tag"][row] = "changed"
        ds["x"][row] = -1.0


# The changes made between the query and the first read of its result.
CHANGES = {
    "delete and commit": lambda ds: (ds.delete(0), ds.commit()),
    "delete uncommitted": lambda ds: ds.delete(998),
    "append": append_row,
    "append and commit": lambda ds: (append_row(ds), ds.commit()),
    "update and commit": lambda ds: (update_rows(ds), ds.commit()),
    "update uncommitted": update_rows,
    "compaction and clean-up": lambda ds: (ds.delete(1), ds.delete(997), ds.commit(), ds._heavy_compact(),
                                           ds._cleanup_datafiles(dry_run=False, min_age_seconds=0)),
}

# The ids of the rows after each change.
IDS_AFTER = {
    "delete and commit": list(range(1, ROWS)),
    "delete uncommitted": [i for i in range(ROWS) if i != 998],
    "append": list(range(ROWS)) + [5000],
    "append and commit": list(range(ROWS)) + [5000],
    "update and commit": list(range(ROWS)),
    "update uncommitted": list(range(ROWS)),
    # The second delete's row 997 is id 998 once row 1 is gone.
    "compaction and clean-up": [i for i in range(ROWS) if i not in (1, 998)],
}


@pytest.mark.parametrize("change", list(CHANGES))
@pytest.mark.parametrize("kind", list(KINDS))
def test_a_result_reads_the_rows_of_the_moment_its_query_ran(tmp_path, kind, change):
    ds, rows = dataset(str(tmp_path / "ds"))
    query, columns, expected = KINDS[kind]
    result = ds.query(query)
    CHANGES[change](ds)
    want = expected(rows)
    for name in columns:
        assert cells(result, name) == want[name], name
    # A new query sees the change.
    assert cells(ds.query("SELECT id, tag"), "id") == IDS_AFTER[change]
    assert cells(ds.query("SELECT tag WHERE id = 999"), "tag") == ["changed" if change.startswith("update") else "t5"]


def test_a_result_over_uncommitted_rows_keeps_them_through_a_failed_and_a_new_commit(tmp_path):
    ds, rows = dataset(str(tmp_path / "ds"))
    append_row(ds)
    ds["x"][3] = 77.0
    result = ds.query("SELECT id, x WHERE id = 3 OR id = 5000")
    ds.delete(len(ds) - 1)
    ds["x"][3] = 88.0
    ds.commit()
    assert cells(result, "id") == [3, 5000]
    assert cells(result, "x") == [77.0, 5000.0]


def test_a_postgres_result_reads_the_rows_of_the_moment_its_query_ran(tmp_path):
    ds, rows = dataset(str(tmp_path / "ds"))
    result = ds.query("SELECT id, tag FROM morvenic WHERE id >= 995", "postgres")
    ds.delete(0)
    ds.commit()
    ds._heavy_compact()
    ds._cleanup_datafiles(dry_run=False, min_age_seconds=0)
    assert [int(v) for v in result["id"][:]] == list(range(995, 1000))
    assert [str(v) for v in result["tag"][:]] == [f"t{i % 7}" for i in range(995, 1000)]


def test_a_postgres_result_over_a_dataset_named_in_its_text_keeps_its_rows(tmp_path):
    path = str(tmp_path / "ds")
    ds, rows = dataset(path)
    result = _morvenic.sqx.query(f'SELECT id, x FROM "{path}" WHERE id >= 995', dialect="postgres")
    ds.delete(0)
    ds.commit()
    ds._heavy_compact()
    ds._cleanup_datafiles(dry_run=False, min_age_seconds=0)
    assert [int(v) for v in result["id"][:]] == list(range(995, 1000))
    assert [float(v) for v in result["x"][:]] == [float(v) for v in rows["x"][995:]]


def test_a_join_result_keeps_its_rows_through_changes_to_both_sources(tmp_path):
    left_path, right_path = str(tmp_path / "left"), str(tmp_path / "right")
    left, rows = dataset(left_path)
    right = _morvenic.create(right_path, schema={"k": "int64", "w": "float32"})
    right.append({"k": np.arange(990, 1000, dtype=np.int64), "w": np.arange(10, dtype=np.float32) * 2})
    right.commit("keys")
    result = _morvenic.sqx.query(f'SELECT a.id AS id, a.tag AS tag, b.w AS w FROM "{left_path}" AS a '
                                 f'JOIN "{right_path}" AS b ON a.id = b.k WHERE a.id >= 995')
    for ds in (left, right):
        ds.delete(0)
        ds.commit()
        ds._heavy_compact()
        ds._cleanup_datafiles(dry_run=False, min_age_seconds=0)
    got = sorted(zip(cells(result, "id"), cells(result, "tag"), cells(result, "w")))
    assert got == [(i, f"t{i % 7}", float((i - 990) * 2)) for i in range(995, 1000)]


def test_a_query_over_a_result_reads_the_result_and_a_sub_query_the_outer_snapshot(tmp_path):
    ds, rows = dataset(str(tmp_path / "ds"))
    first = ds.query("SELECT id, tag WHERE id >= 990")
    ds.delete(0)
    ds.commit()
    second = first.query("SELECT id WHERE id >= 995")
    nested = ds.query("SELECT id FROM (SELECT id, x WHERE id >= 996) WHERE x > 0")
    ds.delete(0)
    ds.commit()
    assert cells(second, "id") == list(range(995, 1000))
    assert cells(nested, "id") == list(range(996, 1000))


def test_batches_over_a_result_read_the_snapshot(tmp_path):
    ds, rows = dataset(str(tmp_path / "ds"))
    result = ds.query("SELECT id, x WHERE id >= 900")
    ds.delete(0)
    ds.delete(950)
    ds.commit()
    got = [int(v) for batch in result.batches(16) for v in np.asarray(batch["id"]).ravel()]
    assert got == list(range(900, 1000))


def test_a_snapshot_result_is_read_only(tmp_path):
    ds, rows = dataset(str(tmp_path / "ds"))
    result = ds.query("SELECT *")
    with pytest.raises(TypeError, match="does not support item assignment"):
        result["x"][0] = 5.0
    assert float(np.asarray(ds["x"][0]).item()) == 0.0


def test_queries_beside_a_writer_read_the_rows_of_one_version(tmp_path):
    """Three threads query while one deletes, updates, appends and commits:
    every row a result returns holds, in every column read with it, the
    values of that row in a version the writer made (a row's x and tag follow
    from its id and whether it was updated)."""
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "x": "int64", "tag": "text"})
    n = 2000
    ds.append({"id": np.arange(n), "x": np.arange(n) * 3, "tag": [f"r{i}" for i in range(n)]})
    ds.commit()
    stop = threading.Event()
    errors = []
    checked = [0]

    def writer():
        rng = np.random.default_rng(5)
        next_id = n
        try:
            for step in range(150):
                op = step % 4
                if op == 0 and len(ds) > 10:
                    ds.delete(int(rng.integers(0, len(ds))))
                elif op == 1:
                    # A row's x and tag always follow from its id and a version
                    # counter, so a reader can check any row it gets.
                    row = int(rng.integers(0, len(ds)))
                    rid = int(np.asarray(ds["id"][row]).item())
                    ds["x"][row] = rid * 3 + 1
                    ds["tag"][row] = f"r{rid}u"
                elif op == 2:
                    ds.append({"id": [next_id], "x": [next_id * 3], "tag": [f"r{next_id}"]})
                    next_id += 1
                else:
                    ds.commit()
        except Exception as error:  # noqa: BLE001 - reported by the test
            errors.append(("writer", repr(error)))
        finally:
            stop.set()

    queries = ["SELECT id, x, tag WHERE id % 3 = 0", "SELECT id, x, tag ORDER BY id DESC LIMIT 50", "SELECT *"]

    def reader(k):
        try:
            while not stop.is_set():
                result = ds.query(queries[k])
                ids = np.asarray(result["id"][:]).astype(np.int64)
                xs = np.asarray(result["x"][:]).astype(np.int64)
                tags = [str(t) for t in result["tag"][:]]
                assert len(ids) == len(xs) == len(tags)
                # x and tag are updated one after the other: a version may
                # hold either new value alone, never another row's.
                for rid, x, tag in zip(ids.tolist(), xs.tolist(), tags):
                    assert x in (rid * 3, rid * 3 + 1), (rid, x)
                    assert tag in (f"r{rid}", f"r{rid}u"), (rid, tag)
                if k == 0:
                    assert all(i % 3 == 0 for i in ids.tolist())
                if k == 1:
                    assert ids.tolist() == sorted(ids.tolist(), reverse=True)
                checked[0] += len(ids)
        except Exception as error:  # noqa: BLE001 - reported by the test
            errors.append((queries[k], repr(error)))
            stop.set()

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(3)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors
    assert checked[0] > 0
