"""Views that leave the process and come back: pickled dataset views
(datasets, versions, row selections, query results and queries over them)
reopen their source and re-run their queries; tags made from views store
the query or the rows and give them back when opened, also in a new
process."""
import json
import os
import pickle
import subprocess
import sys
import textwrap
import threading
import uuid

import numpy as np
import pytest

import _morvenic

CHILD_ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
LABELS = ["a", "b", 'q"u\'ö✓', "a"]


def committed(url):
    ds = _morvenic.create(url, schema={"id": np.int64, "score": np.int64, "label": str})
    ds.append({"id": [1, 2, 3, 4], "score": [40, 10, 30, 20], "label": LABELS})
    ds.commit("four rows")
    return ds


@pytest.fixture
def url(tmp_path):
    location = str(tmp_path / "ds")
    committed(location)
    return location


def where_and_what(view):
    """The stored chain without the storage endpoints: a copy reopened
    read-only has no writer, but the same branch, version and queries."""
    chain = json.loads(view.__getstate__()[0])
    elements = chain if isinstance(chain, list) else [chain]
    return [{k: v for k, v in e.items() if k not in ("writer", "reader", "type")} for e in elements]


def ids(view):
    return [int(i) for i in view["id"][:]] if len(view) else []


def rows_tagged(url, name):
    """A read-only view of the rows of a query tag: the open of its tag."""
    view = _morvenic.open_read_only(url).query("SELECT * WHERE score > 15 ORDER BY score DESC")
    return view.tag(name).open()


def _version(url):
    ds = _morvenic.open(url)
    ds.append({"id": [5], "score": [50], "label": ["e"]})
    ds.commit("fifth row")
    history = _morvenic.open_read_only(url).history
    (four,) = [history[i] for i in range(len(history)) if history[i].message == "four rows"]
    return four.open()


MAKERS = {
    "dataset": lambda url: _morvenic.open_read_only(url),
    "version": _version,
    "row selection": lambda url: rows_tagged(url, "sel-" + uuid.uuid4().hex[:6]),
    "query result": lambda url: _morvenic.open_read_only(url).query("SELECT id, label WHERE score > 15 ORDER BY id"),
    "query over a query result": lambda url: _morvenic.open_read_only(url)
    .query("SELECT * WHERE score > 15")
    .query("SELECT * ORDER BY score LIMIT 2"),
}

EXPECTED_IDS = {
    "dataset": [1, 2, 3, 4],
    "version": [1, 2, 3, 4],
    "row selection": [1, 3, 4],
    "query result": [1, 3, 4],
    "query over a query result": [4, 3],
}


@pytest.mark.parametrize("kind", list(MAKERS))
def test_a_pickled_view_reopens_with_equal_values(url, kind):
    view = MAKERS[kind](url)
    assert ids(view) == EXPECTED_IDS[kind]
    data = pickle.dumps(view)
    # Later commits do not change what the pickle shows: it names its version.
    ds = _morvenic.open(url)
    ds.append({"id": [9], "score": [90], "label": ["z"]})
    ds.commit("after pickling")
    again = pickle.loads(data)
    assert type(again) is type(view)
    assert again is not view
    assert ids(again) == EXPECTED_IDS[kind]
    assert [str(v) for v in again["label"][:]] == [str(v) for v in view["label"][:]]
    assert where_and_what(again) == where_and_what(view)


@pytest.mark.parametrize("kind", list(MAKERS))
def test_a_pickled_view_reopens_in_a_fresh_process(url, kind, tmp_path):
    view = MAKERS[kind](url)
    state = tmp_path / "view.pickle"
    state.write_bytes(pickle.dumps(view))
    script = textwrap.dedent(f"""
        import pickle, _morvenic
        view = pickle.loads(open({str(state)!r}, "rb").read())
        print(type(view).__name__, [int(i) for i in view["id"][:]])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=CHILD_ENV)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"{type(view).__name__} {EXPECTED_IDS[kind]}"


@pytest.mark.parametrize("chain", ["[]", "null", "{}", "[null, {}, []]"])
def test_a_chain_without_a_source_restores_no_view(chain):
    blank = _morvenic.DatasetView.__new__(_morvenic.DatasetView)
    with pytest.raises(TypeError, match=r"^pybind11::init\(\): factory function returned nullptr$"):
        blank.__setstate__((chain,))


def test_restore_refusals(url):
    view = _morvenic.open_read_only(url).query("SELECT * WHERE score > 15")
    (text,) = view.__getstate__()
    location = json.loads(text)[0]
    blank = lambda: _morvenic.DatasetView.__new__(_morvenic.DatasetView)  # noqa: E731
    with pytest.raises(TypeError):
        blank().__setstate__("not a tuple")
    for scheme in ("ftp://host/x/", "tmp://x/", "gopher://x/"):
        elsewhere = dict(location, reader={"url": scheme, "params": {}}, writer={"url": scheme, "params": {}})
        with pytest.raises(ValueError, match="cannot be opened from a location of the scheme"):
            blank().__setstate__((json.dumps([elsewhere]),))
    with pytest.raises(ValueError, match="^Invalid JSON for morvlog$"):
        blank().__setstate__((json.dumps([{"branch_id": "x"}]),))
    # A read-only dataset's own state is held to the same schemes.
    (own,) = _morvenic.open_read_only(url).__getstate__()
    moved = dict(json.loads(own), reader={"url": "ftp://host/x/", "params": {}})
    with pytest.raises(ValueError, match="cannot be opened from a location of the scheme 'ftp'"):
        _morvenic.ReadOnlyDataset.__new__(_morvenic.ReadOnlyDataset).__setstate__((json.dumps(moved),))
    with pytest.raises(RuntimeError, match="^Pos 12 - syntax error"):
        blank().__setstate__((json.dumps([location, {"query_string": "SELECT nope WHERE"}]),))


def test_pickled_states_carry_no_credentials(tmp_path):
    url = str(tmp_path / "secret")
    creds = {"aws_secret_access_key": "S3CR3T-KEY", "token": "T0K3N-A"}
    committed(url)
    view = _morvenic.open_read_only(url, creds=creds, token="T0K3N-B").query("SELECT * WHERE score > 15")
    (text,) = view.__getstate__()
    for secret in ("S3CR3T-KEY", "T0K3N-A", "T0K3N-B"):
        assert secret not in text
    assert ids(pickle.loads(pickle.dumps(view))) == [1, 3, 4]


def test_a_pickled_query_with_a_registered_function_re_runs_it(url, tmp_path):
    name = "plus_" + uuid.uuid4().hex[:8]

    def plus(x):
        return x + 100

    plus.__name__ = name
    _morvenic.sqx.register_function(plus)
    view = _morvenic.open_read_only(url).query(f"SELECT * WHERE {name}(score) > 125")
    assert ids(view) == [1, 3]
    data = pickle.dumps(view)
    # The re-run calls the Python function from the query's threads while
    # this thread waits: it must not hold the interpreter lock then.
    out = []
    worker = threading.Thread(target=lambda: out.append(ids(pickle.loads(data))))
    worker.start()
    worker.join(timeout=60)
    assert not worker.is_alive(), "unpickling dead-locked"
    assert out == [[1, 3]]
    state = tmp_path / "view.pickle"
    state.write_bytes(data)
    script = textwrap.dedent(f"""
        import pickle, sys, _morvenic
        if sys.argv[1] == "register":
            def {name}(x):
                return x + 100
            _morvenic.sqx.register_function({name})
        try:
            print([int(i) for i in pickle.loads(open({str(state)!r}, "rb").read())["id"][:]])
        except Exception as error:
            print(type(error).__name__, error)
    """)
    registered = subprocess.run([sys.executable, "-c", script, "register"], capture_output=True, text=True,
                                timeout=120, env=CHILD_ENV)
    assert registered.stdout.strip() == "[1, 3]", registered.stderr
    missing = subprocess.run([sys.executable, "-c", script, "no"], capture_output=True, text=True, timeout=120,
                             env=CHILD_ENV)
    assert name.upper() in missing.stdout.upper(), missing.stdout + missing.stderr


QUERIES = [
    # What the tag stores, and the rows its open gives.
    ("SELECT * WHERE score > 15", "rows", [1, 3, 4]),
    ("SELECT * ORDER BY score LIMIT 3", "rows", [2, 4, 3]),
    ("SELECT id, score WHERE score > 15", "query", [1, 3, 4]),
    ("SELECT * WHERE label = 'q\"u''ö✓'", "rows", [3]),
]


@pytest.mark.parametrize("query,stored,expected", QUERIES)
def test_a_tag_of_a_view_opens_the_same_rows(url, query, stored, expected):
    view = _morvenic.open_read_only(url).query(query)
    assert ids(view) == expected
    name = 'tag "ö✓" ' + uuid.uuid4().hex[:6]
    tag = view.tag(name, "made from a view")
    assert type(tag) is _morvenic.Tag
    assert (tag.name, tag.message, tag.query) == (name, "made from a view", query)
    assert tag.version == _morvenic.open_read_only(url).version
    opened = tag.open()
    assert type(opened) is _morvenic.DatasetView
    assert ids(opened) == expected
    # The same tag read back through a fresh read-only dataset.
    seen = _morvenic.open_read_only(url).tags[name]
    assert type(seen) is _morvenic.TagView
    assert (seen.name, seen.query) == (name, query)
    assert ids(seen.open()) == expected
    assert type(seen.open_async().result()) is _morvenic.DatasetView
    # Later rows do not enter a tag of a fixed version, whatever it stores.
    ds = _morvenic.open(url)
    ds.append({"id": [7], "score": [70], "label": ["q\"u'ö✓"]})
    ds.commit("later")
    assert ids(seen.open()) == expected
    assert ids(pickle.loads(pickle.dumps(seen.open()))) == expected


def test_a_head_tag_follows_the_branch(url):
    view = _morvenic.open_read_only(url).query("SELECT * WHERE score > 15")
    tag = view.tag("head", fixed_version=False)
    assert tag.version == ""
    ds = _morvenic.open(url)
    ds.append({"id": [5], "score": [50], "label": ["e"]})
    ds.commit("fifth")
    assert ids(tag.open()) == [1, 3, 4, 5]


def test_tags_of_views_are_renamed_deleted_and_reopened_in_a_new_process(url):
    _morvenic.open_read_only(url).query("SELECT * WHERE score < 35").tag("low")
    ds = _morvenic.open(url)
    tag = ds.tags["low"]
    tag.rename("lowest")
    assert ds.tags.names() == ["lowest"]
    script = textwrap.dedent(f"""
        import _morvenic
        tag = _morvenic.open_read_only({url!r}).tags["lowest"]
        print(tag.query, [int(i) for i in tag.open()["id"][:]])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=CHILD_ENV)
    assert done.stdout.strip() == "SELECT * WHERE score < 35 [2, 3, 4]", done.stderr
    ds.tags["lowest"].delete()
    with pytest.raises(_morvenic.TagNotFoundError, match="^The tag lowest does not exist$"):
        _morvenic.open(url).tags["lowest"]


def test_views_that_cannot_be_tagged(url):
    with pytest.raises(Exception, match=r"^Cannot tag the dataset view\. The given view is not a result of query\.$"):
        _morvenic.open_read_only(url).tag("plain")
    ds = _morvenic.open(url)
    ds.append({"id": [5], "score": [50], "label": ["e"]})
    pending = ds.query("SELECT * WHERE score > 15")
    with pytest.raises(_morvenic.VersionNotFoundError, match="^The version 9999999999vzzzzzzzz does not exist$"):
        pending.tag("pending")
    view = _morvenic.open_read_only(url).query("SELECT * WHERE score > 15")
    view.tag("once")
    with pytest.raises(Exception, match="^The tag once already exists$"):
        view.tag("once")


def test_a_tag_whose_query_fails_reports_the_query_error(url):
    ds = _morvenic.open(url)
    view = ds.query("SELECT * WHERE score > 15")
    view.tag("doomed", fixed_version=False)
    # The column goes away: the head tag's query cannot run any more.
    ds.remove_column("score") if hasattr(ds, "remove_column") else pytest.skip("no column removal")
    ds.commit("no score")
    with pytest.raises(Exception, match="score"):
        _morvenic.open_read_only(url).tags["doomed"].open()


@pytest.mark.parametrize("wait", ["tag open", "unpickle"])
def test_ctrl_c_cancels_a_long_re_run_it_interrupts(tmp_path, wait):
    import signal

    url = str(tmp_path / "slow")
    ds = _morvenic.create(url, schema={"id": np.int64})
    ds.append({"id": np.arange(200)})
    ds.commit("rows")
    # While the re-run is tested, every row is held until the test lets go,
    # so it cannot end on its own before the interrupt; the first row held
    # for two minutes lets the others through.
    slow_down = [False]
    released = threading.Event()

    def slow(x):
        if slow_down[0] and not released.wait(120):
            released.set()
        return x

    slow.__name__ = "slow_" + uuid.uuid4().hex[:8]
    _morvenic.sqx.register_function(slow)
    view = _morvenic.open_read_only(url).query(f"SELECT * WHERE {slow.__name__}(id) >= 0")
    tag = view.tag("slow", fixed_version=False)
    data = pickle.dumps(view)
    run = tag.open if wait == "tag open" else (lambda: pickle.loads(data))

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    slow_down[0] = True
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            run()
        assert not released.is_set()
    finally:
        slow_down[0] = False
        released.set()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("query, fixed, selected", [
    ("SELECT * WHERE score < 35", True, [2, 3, 4]),
    ("SELECT * WHERE score < 35", False, [2, 3, 4, 5]),
    ("SELECT * WHERE score > 15 ORDER BY score DESC", True, [1, 3, 4]),
])
def test_open_read_only_at_a_query_tag_opens_the_version_the_tag_rests_on(url, query, fixed, selected):
    _morvenic.open_read_only(url).query(query).tag("picked", fixed_version=fixed)
    ds = _morvenic.open(url)
    ds.append({"id": [5], "score": [5], "label": ["e"]})
    ds.commit("fifth")
    # A reference names the version the tag rests on, whole; the tag's own
    # open applies what it selects.
    opened = _morvenic.open_read_only(f"{url}@picked")
    expected = [1, 2, 3, 4] if fixed else [1, 2, 3, 4, 5]
    assert ids(opened) == expected
    assert [int(s) for s in opened["score"][:]] == [40, 10, 30, 20, 5][:len(expected)]
    assert sorted(ids(ds.tags["picked"].open())) == selected


def test_a_postgres_result_refuses_to_be_pickled_instead_of_failing_its_restore(url):
    view = _morvenic.open_read_only(url).query("SELECT id FROM morvenic WHERE score > 15", dialect="postgres")
    assert sorted(int(i) for i in view["id"][:]) == [1, 3, 4]
    with pytest.raises(RuntimeError, match="^This view cannot be pickled: its rows are held in memory only"):
        pickle.dumps(view)
    # The refusal leaves the result as it was.
    assert sorted(int(i) for i in view["id"][:]) == [1, 3, 4]
