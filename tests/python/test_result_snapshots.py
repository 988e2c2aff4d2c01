"""A query result is a snapshot: a tag made from it, and a pickle of it, give
back exactly its rows and values, whatever is committed to its sources
afterwards. Expectations come from a plain model of the rows written."""
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _morvenic

CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
UNCOMMITTED = "9999999999vzzzzzzzz"


def ten_rows(url):
    """ids 0..9 with x = 3 id; the model is the list of (id, x) pairs."""
    ds = _morvenic.create(url, schema={"id": np.int64, "x": np.int64})
    ds.append({"id": np.arange(10), "x": 3 * np.arange(10)})
    ds.commit("ten rows")
    return [(i, 3 * i) for i in range(10)]


def rows_of(view, *names):
    if len(view) == 0:
        return []
    columns = [[None if v is None else int(v) for v in view[name][:]] for name in names]
    return list(zip(*columns))


def delete_id(ds, wanted):
    ds.delete([int(i) for i in ds["id"][:]].index(wanted))


def set_x(ds, wanted, value):
    ds["x"][[int(i) for i in ds["id"][:]].index(wanted)] = value


# Changes committed after the query, each one that a tag or pickle read at
# the head would show.
CHANGES = {
    "delete id 2": lambda ds: delete_id(ds, 2),
    "delete id 7": lambda ds: delete_id(ds, 7),
    "update x of id 7": lambda ds: set_x(ds, 7, -1),
    "append id 10": lambda ds: ds.append({"id": [10], "x": [30]}),
}

QUERIES = {
    # A tag of rows with the query text, and a tag of the query alone.
    "rows": "SELECT * WHERE id >= 5",
    "columns": "SELECT id, x WHERE id >= 5",
    "ordered rows": "SELECT * WHERE id >= 5 ORDER BY x DESC",
}


def expected(model, query):
    chosen = [(i, x) for i, x in model if i >= 5]
    return sorted(chosen, key=lambda r: -r[1]) if "DESC" in query else chosen


def source(url, kind):
    return _morvenic.open(url) if kind == "writable" else _morvenic.open_read_only(url)


def change_and_commit(url, change, view_source):
    writer = view_source if isinstance(view_source, _morvenic.Dataset) else _morvenic.open(url)
    CHANGES[change](writer)
    writer.commit("later")
    if isinstance(view_source, _morvenic.ReadOnlyDataset):
        view_source.refresh()


@pytest.mark.parametrize("kind", ["writable", "read-only"])
@pytest.mark.parametrize("query", list(QUERIES))
@pytest.mark.parametrize("change", list(CHANGES))
def test_a_tag_of_a_result_opens_the_rows_and_values_of_its_snapshot(tmp_path, kind, query, change):
    url = str(tmp_path / "ds")
    model = ten_rows(url)
    ds = source(url, kind)
    version = ds.version
    result = ds.query(QUERIES[query])
    change_and_commit(url, change, ds)
    assert rows_of(result, "id", "x") == expected(model, QUERIES[query])
    tag = result.tag("sel")
    assert tag.version == version
    assert rows_of(tag.open(), "id", "x") == expected(model, QUERIES[query])
    assert rows_of(_morvenic.open_read_only(url).tags["sel"].open(), "id", "x") == expected(model, QUERIES[query])


def test_a_tag_of_a_result_whose_snapshot_held_uncommitted_rows_is_refused(tmp_path):
    url = str(tmp_path / "ds")
    ten_rows(url)
    ds = _morvenic.open(url)
    ds.append({"id": [10], "x": [30]})
    result = ds.query("SELECT * WHERE id >= 5")
    # Committed since, but the snapshot was not.
    ds.commit("the pending row")
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {UNCOMMITTED} does not exist$"):
        result.tag("pending")
    assert "pending" not in _morvenic.open_read_only(url).tags.names()
    # The next tag of a committed snapshot works.
    assert rows_of(ds.query("SELECT * WHERE id >= 9").tag("next").open(), "id") == [(9,), (10,)]


def folded_history(root):
    """Five commits, ids 0..4, folded by a compaction into a range file."""
    ds = _morvenic.create(str(root), schema={"id": np.int64, "x": np.int64})
    for i in range(5):
        ds.append({"id": [i], "x": [3 * i]})
        ds.commit(f"message {i}")
    ds.compact()
    return ds


def test_a_tag_or_pickle_of_a_result_whose_version_is_gone_names_the_version(tmp_path):
    root = tmp_path / "ds"
    ds = folded_history(root)
    folded = sorted(p for p in (root / "_morvenic_log" / ds.current_branch.id).iterdir() if p.name[10:11] == "m")
    gone = folded[2].name[:10]
    gone_id, message = next((v.id, v.message) for v in _morvenic.open_read_only(str(root)).history
                            if v.id.startswith(gone))
    # The commit "message k" added id k.
    last = int(message.split()[-1])
    at_gone = _morvenic.open_read_only(str(root)).history[gone_id].open()
    result = at_gone.query("SELECT * WHERE id >= 1")
    assert rows_of(result, "id", "x") == [(i, 3 * i) for i in range(1, last + 1)]
    data = pickle.dumps(result)
    folded[2].unlink()
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {gone_id} does not exist$"):
        result.tag("gone")
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {gone_id} does not exist$"):
        pickle.loads(data)
    # A result of the head is tagged and pickled as ever.
    head = _morvenic.open(str(root)).query("SELECT * WHERE id >= 3")
    assert rows_of(head.tag("after").open(), "id", "x") == [(3, 9), (4, 12)]
    assert rows_of(pickle.loads(pickle.dumps(head)), "id", "x") == [(3, 9), (4, 12)]


def two_sources(tmp_path):
    a, b = str(tmp_path / "a"), str(tmp_path / "b")
    model_a = ten_rows(a)
    other = _morvenic.create(b, schema={"bid": np.int64, "y": np.int64})
    other.append({"bid": np.arange(0, 10, 2), "y": 100 + np.arange(0, 10, 2)})
    other.commit("five rows")
    model_b = [(i, 100 + i) for i in range(0, 10, 2)]
    return a, b, model_a, model_b


def joined(model_a, model_b, at_least):
    return sorted((i, x, bid, y) for i, x in model_a for bid, y in model_b if i == bid and i >= at_least)


def change_both(a, b):
    first = _morvenic.open(a)
    delete_id(first, 4)
    set_x(first, 6, -1)
    first.commit("a changed")
    second = _morvenic.open(b)
    second.delete(0)
    second.append({"bid": [8], "y": [-8]})
    second.commit("b changed")


def commit_changes(url, *changes):
    writer = _morvenic.open(url)
    for change in changes:
        CHANGES[change](writer)
    writer.commit("later")


# What each result is made of: the view, its columns, the rows the models
# give, and the changes committed after it.
def one_source(tmp_path, kind):
    url = str(tmp_path / "ds")
    model = ten_rows(url)
    view = source(url, kind).query("SELECT * WHERE id >= 3 ORDER BY x DESC")
    want = sorted([r for r in model if r[0] >= 3], key=lambda r: -r[1])
    return view, ["id", "x"], want, lambda: commit_changes(url, "update x of id 7", "delete id 2", "append id 10")


def named_source(tmp_path):
    url = str(tmp_path / "ds")
    model = ten_rows(url)
    view = _morvenic.sqx.query(f'SELECT id, x FROM "{url}" WHERE id >= 6')
    return view, ["id", "x"], [r for r in model if r[0] >= 6], lambda: commit_changes(url, "delete id 7")


def join_of_two(tmp_path):
    a, b, model_a, model_b = two_sources(tmp_path)
    view = _morvenic.sqx.query(f'SELECT * FROM "{a}" AS l JOIN "{b}" AS r ON l.id = r.bid WHERE l.id >= 2')
    return view, ["id", "x", "bid", "y"], joined(model_a, model_b, 2), lambda: change_both(a, b)


RESULTS = {
    "one writable source": lambda p: one_source(p, "writable"),
    "one read-only source": lambda p: one_source(p, "read-only"),
    "one source named in FROM": named_source,
    "a join of two": join_of_two,
}


def in_order(rows, names):
    """A join's rows compared as a set; the other results keep their order."""
    return sorted(rows) if "bid" in names else rows


@pytest.mark.parametrize("made", list(RESULTS))
def test_a_pickled_result_restores_its_rows_and_values_after_later_commits(tmp_path, made):
    view, names, want, change = RESULTS[made](tmp_path)
    assert in_order(rows_of(view, *names), names) == want
    data = pickle.dumps(view)
    change()
    assert in_order(rows_of(pickle.loads(data), *names), names) == want
    state = tmp_path / "view.pickle"
    state.write_bytes(data)
    script = textwrap.dedent(f"""
        import json, pickle, _morvenic
        view = pickle.loads(open({str(state)!r}, "rb").read())
        print(json.dumps(list(zip(*[[int(v) for v in view[n][:]] for n in {names!r}]))))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    assert in_order([tuple(r) for r in json.loads(done.stdout)], names) == want


def without_versions(chain):
    return [{k: v for k, v in e.items() if k not in ("version", "sources")} for e in chain]


def test_a_pickle_without_versions_restores_at_the_head(tmp_path):
    url = str(tmp_path / "ds")
    model = ten_rows(url)
    view = _morvenic.open(url).query("SELECT * WHERE id >= 5")
    chain = json.loads(view.__getstate__()[0])
    assert "version" in chain[0]
    commit_changes(url, "delete id 7")
    # The state as the module wrote it before pickles named versions.
    old = _morvenic.DatasetView.__new__(_morvenic.DatasetView)
    old.__setstate__((json.dumps(without_versions(chain)),))
    assert rows_of(old, "id", "x") == [r for r in model if r[0] >= 5 and r[0] != 7]


def test_a_result_with_uncommitted_rows_pickles_as_a_re_run_at_the_head(tmp_path):
    url = str(tmp_path / "ds")
    model = ten_rows(url)
    ds = _morvenic.open(url)
    ds.append({"id": [10], "x": [30]})
    view = ds.query("SELECT * WHERE id >= 5")
    assert "version" not in json.loads(view.__getstate__()[0])[0]
    data = pickle.dumps(view)
    ds.commit("the pending row")
    delete_id(ds, 5)
    ds.commit("id 5 gone")
    head = [r for r in model + [(10, 30)] if r[0] >= 6]
    assert rows_of(pickle.loads(data), "id", "x") == head


@pytest.mark.parametrize("made", ["one writable source", "a join of two"])
def test_a_pickle_naming_a_version_that_does_not_exist_names_it(tmp_path, made):
    view, _, _, _ = RESULTS[made](tmp_path)
    chain = json.loads(view.__getstate__()[0])
    made_up = "0000000099v0123abcd"
    for element in chain:
        if "version" in element:
            element["version"] = made_up
        for location in element.get("sources", {}).values():
            location["version"] = made_up
    blank = _morvenic.DatasetView.__new__(_morvenic.DatasetView)
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {made_up} does not exist$"):
        blank.__setstate__((json.dumps(chain),))


def test_results_of_many_threads_over_handles_of_one_dataset_each_name_their_own(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": np.int64})
    versions = []
    for i in range(8):
        ds.append({"id": [i]})
        ds.commit(f"row {i}")
        versions.append(ds.version)
    history = _morvenic.open_read_only(url).history
    handles = [history[v].open() for v in versions]
    start = threading.Barrier(len(handles))
    seen = [None] * len(handles)

    def run(k):
        start.wait()
        named = set()
        for _ in range(20):
            result = handles[k].query("SELECT * WHERE id >= 0")
            named.add((json.loads(result.__getstate__()[0])[0]["version"], len(result)))
        seen[k] = named

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(handles))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen == [{(versions[k], k + 1)} for k in range(len(handles))]
