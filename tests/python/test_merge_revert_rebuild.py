import itertools
import os
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import _morvenic

_names = itertools.count()


@pytest.fixture(params=["mem", "local"])
def url(request, tmp_path):
    if request.param == "mem":
        return f"mem://merge-revert-{next(_names)}"
    return str(tmp_path / "ds")


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2, 3]})
    ds.commit("three rows")
    return ds


def rows(dataset):
    return [int(row["a"]) for row in dataset]


def messages(dataset):
    history = dataset.history
    return [history[i].message for i in range(len(history))]


@pytest.mark.parametrize(
    "version, message, merged, commit_message",
    [
        (None, None, [1, 2, 3, 4, 5], "Merged branch dev"),
        (None, "with dev", [1, 2, 3, 4, 5], "with dev"),
        ("first", None, [1, 2, 3, 4], "Merged branch dev"),
    ],
)
def test_merge_brings_the_branch_rows_in(ds, url, version, message, merged, commit_message):
    dev = ds.branch("dev").open()
    dev.append({"a": [4]})
    dev.commit()
    other = _morvenic.open(url)
    first = other.branches["dev"].open().version
    dev.append({"a": [5]})
    dev.commit()

    assert ds.merge("dev", version=first if version else None, message=message) is None
    assert rows(ds) == merged
    assert commit_message in messages(ds)
    assert rows(_morvenic.open(url)) == merged


def test_merge_errors(ds):
    ds.branch("dev")
    with pytest.raises(Exception, match="Cannot merge the branch into itself"):
        ds.merge("main")
    with pytest.raises(Exception, match="The branch nope does not exist"):
        ds.merge("nope")


def test_revert_to_reads_the_earlier_version_and_commits_go_on(ds, url):
    kept = ds.version
    ds.append({"a": [4]})
    ds.commit()
    ds.delete(0)
    ds.commit()
    assert rows(ds) == [2, 3, 4]

    assert ds.revert_to(kept) is None
    assert rows(ds) == [1, 2, 3]
    assert rows(_morvenic.open(url)) == [1, 2, 3]

    ds.append({"a": [9]})
    ds.commit()
    assert rows(_morvenic.open(url)) == [1, 2, 3, 9]


def test_revert_to_async_on_a_named_branch_with_a_message(ds, url):
    dev = ds.branch("dev").open()
    kept = dev.version
    dev.append({"a": [4]})
    dev.commit()
    future = ds.revert_to_async(kept, branch="dev", message="undo dev")
    assert isinstance(future, _morvenic.FutureVoid)
    future.wait()
    other = _morvenic.open(url)
    assert rows(other.branches["dev"].open()) == [1, 2, 3]
    assert rows(ds) == [1, 2, 3]


def test_revert_to_the_head_is_refused(ds):
    with pytest.raises(Exception, match="nothing to revert above target base 2"):
        ds.revert_to(ds.version)


def test_the_version_a_revert_leaves_is_listed_opened_and_reverted_to(ds, url):
    kept = ds.version
    for value in (4, 5):
        ds.append({"a": [value]})
        ds.commit()
    ds.revert_to(kept)
    marker = ds.version
    assert marker != kept
    for handle in (ds, _morvenic.open(url), _morvenic.open_read_only(url)):
        ids = [v.id for v in handle.history]
        # Listed once, last: the two reverted commits are not.
        assert ids[-1] == marker and ids.count(marker) == 1, ids
        assert rows(handle.history[marker].open()) == [1, 2, 3]
    # Commits go on from the marker; reverting to it drops them again.
    ds.append({"a": [9]})
    ds.commit()
    assert [v.id for v in ds.history][-2:] == [marker, ds.version]
    ds.revert_to(marker)
    assert rows(ds) == [1, 2, 3]
    assert rows(_morvenic.open(url)) == [1, 2, 3]
    assert ds.version in [v.id for v in ds.history]
    # The marker itself is the head now: nothing lies above it.
    with pytest.raises(RuntimeError, match="nothing to revert above target base"):
        ds.revert_to(ds.version)


# A commit number past the head, and a listed number with a made-up rest.
@pytest.mark.parametrize("unknown", ["0000000099v00000000", "0000000002v00000000"])
def test_reverting_to_an_unknown_version_names_it(ds, url, unknown):
    before = ds.version
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {unknown} does not exist$"):
        ds.revert_to(unknown)
    assert ds.version == before
    assert rows(_morvenic.open(url)) == [1, 2, 3]


@pytest.mark.parametrize("use_async", [False, True])
def test_rebuild_keeps_the_rows_under_a_new_branch_id(ds, url, use_async):
    old_id = ds.current_branch.id
    with pytest.warns(UserWarning, match="rebuild_branch is a dangerous internal operation"):
        if use_async:
            ds._rebuild_async().wait()
        else:
            ds._rebuild()
    reopened = _morvenic.open(url)
    assert reopened.current_branch.id != old_id
    assert len(reopened.current_branch.id) == 32
    assert rows(reopened) == [1, 2, 3]


def test_rebuild_copies_text_and_dict_columns(url):
    ds = _morvenic.create(url, schema={"t": "text", "d": _morvenic.types.Dict(), "n": "int64"})
    ds.append({"t": ["a", "bb", "ccc"], "d": [{"k": 1}, {"k": [2, 3]}, {}], "n": [1, 2, 3]})
    ds.commit("mixed")
    with pytest.warns(UserWarning):
        ds._rebuild()
    reopened = _morvenic.open(url)
    assert [str(v) for v in reopened["t"][:]] == ["a", "bb", "ccc"]
    assert [reopened["d"][i].to_dict() for i in range(3)] == [{"k": 1}, {"k": [2, 3]}, {}]
    assert [int(v) for v in reopened["n"][:]] == [1, 2, 3]


def test_rebuild_refusals(ds):
    ds.branch("dev")
    with pytest.warns(UserWarning), pytest.raises(Exception, match="Branch 'dev' has a parent and cannot be swapped"):
        ds._rebuild("dev")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            ds._rebuild()
    assert rows(ds) == [1, 2, 3]


def staged_rebuild(url, publisher):
    """A branch with two committed rows and three staged entries, rebuilt;
    gives the branch id before the rebuild."""
    ds = _morvenic.create(url, schema={"a": "int64"})
    old_id = ds.current_branch.id
    ds.append({"a": [0, 1]})
    ds.commit("committed")
    source = ds if publisher == "rebuilding handle" else _morvenic.open(url)
    source.wal_read_enabled = True
    for k in range(3):
        source.publish_wal_insert({"a": [10 + 2 * k, 11 + 2 * k]})
    with pytest.warns(UserWarning):
        ds._rebuild()
    return old_id


STAGED_AND_COMMITTED = [0, 1, 10, 11, 12, 13, 14, 15]


@pytest.mark.parametrize("publisher", ["rebuilding handle", "other handle"])
def test_rebuild_takes_every_staged_row_exactly_once(url, publisher):
    # Repeated: the fold that turns the staged rows into ordinary rows must
    # have committed before the copy reads the branch, every time.
    for round_ in range(6):
        where = f"{url}-{round_}"
        old_id = staged_rebuild(where, publisher)
        plain = _morvenic.open(where)
        assert plain.current_branch.id != old_id
        assert sorted(rows(plain)) == STAGED_AND_COMMITTED, round_
        # Nothing is left staged to show the rows a second time.
        staged = _morvenic.open(where)
        staged.wal_read_enabled = True
        staged.refresh()
        assert sorted(rows(staged)) == STAGED_AND_COMMITTED, round_


def test_rebuild_removes_its_marker_and_the_folded_entries(tmp_path):
    where = str(tmp_path / "ds")
    staged_rebuild(where, "rebuilding handle")
    folder = os.path.join(where, "_morvenic_wal", "main")
    assert sorted(os.listdir(folder)) == []
    assert sorted(rows(_morvenic.open(where))) == STAGED_AND_COMMITTED


def test_rebuild_waits_for_another_writers_fold_lease(tmp_path):
    where = str(tmp_path / "ds")
    ds = _morvenic.create(where, schema={"a": "int64"})
    ds.append({"a": [0, 1]})
    ds.commit("committed")
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"a": [10, 11]})
    # Another writer folds the branch for two more seconds. The clock starts
    # before the lease's end is taken, so that a pause of this thread cannot
    # shorten the wait it measures.
    lease = os.path.join(where, "_morvenic_wal", "main", ".fold.lease")
    started = time.monotonic()
    with open(lease, "w") as f:
        f.write(f"12345:{int(time.time() * 1000) + 2000}")
    with pytest.warns(UserWarning):
        ds._rebuild()
    assert time.monotonic() - started >= 1.5
    assert sorted(rows(_morvenic.open(where))) == [0, 1, 10, 11]
    assert not os.path.exists(lease)


REBUILDER = textwrap.dedent("""
    import sys, warnings, _morvenic
    warnings.simplefilter("ignore")
    _morvenic.open(sys.argv[1])._rebuild()
""")


@pytest.mark.parametrize("rebuilt_by", ["same handle", "other handle", "other process"])
def test_every_row_committed_around_a_rebuild_is_visible(tmp_path, rebuilt_by):
    where = str(tmp_path / "ds")
    ds = _morvenic.create(where, schema={"a": "int64"})
    ds.append({"a": [1]})
    ds.commit("before")
    old_id = ds.current_branch.id
    if rebuilt_by == "same handle":
        with pytest.warns(UserWarning):
            ds._rebuild()
    elif rebuilt_by == "other handle":
        with pytest.warns(UserWarning):
            _morvenic.open(where)._rebuild()
    else:
        done = subprocess.run([sys.executable, "-c", REBUILDER, where], capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode()
    ds.refresh()
    new_id = ds.current_branch.id
    assert new_id != old_id
    for value in (2, 3):
        ds.append({"a": [value]})
        ds.commit(f"after {value}")
    reopened = _morvenic.open(where)
    assert reopened.current_branch.id == new_id
    assert rows(reopened) == [1, 2, 3]
    assert rows(ds) == [1, 2, 3]


def test_a_handle_that_commits_without_following_a_rebuild_is_refused_and_keeps_its_rows(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1]})
    ds.commit("before")
    stale = _morvenic.open(url)
    with pytest.warns(UserWarning):
        ds._rebuild()
    new_id = ds.current_branch.id
    stale.append({"a": [2]})
    with pytest.raises(Exception, match=f"Branch 'main' identity changed \\(now id '{new_id}'\\); handle must re-open"):
        stale.commit("onto the old id")
    assert rows(stale) == [1, 2]
    stale.rollback()
    assert stale.current_branch.id == new_id
    stale.append({"a": [3]})
    stale.commit("onto the new id")
    assert rows(_morvenic.open(url)) == [1, 3]


WRITER = textwrap.dedent("""
    import sys, time, _morvenic
    where, acknowledged, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    ds = _morvenic.open(where)
    end = time.monotonic() + seconds
    value = 1000
    with open(acknowledged, "w") as out:
        while time.monotonic() < end:
            value += 1
            ds.append({"a": [value]})
            try:
                ds.commit(f"row {value}")
            except Exception as e:
                # A commit refused while the branch moves to a new id: the
                # rollback follows the new id and drops the row.
                assert "identity changed" in str(e), e
                ds.rollback()
                continue
            out.write(f"{value}\\n")
            out.flush()
    print(value)
""")


def test_no_acknowledged_commit_is_lost_to_rebuilds_racing_a_writer_process(tmp_path):
    where = str(tmp_path / "ds")
    ds = _morvenic.create(where, schema={"a": "int64"})
    ds.append({"a": [1, 2, 3]})
    ds.commit("before")
    acknowledged = str(tmp_path / "acknowledged")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, where, acknowledged, "8"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ids = set()
    try:
        time.sleep(1.0)
        for _ in range(4):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                _morvenic.open(where)._rebuild()
            ids.add(_morvenic.open(where).current_branch.id)
            time.sleep(0.3)
    finally:
        out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err.decode()
    last_tried = int(out.decode().split()[-1])
    assert len(ids) == 4
    with open(acknowledged) as f:
        committed = [int(line) for line in f]
    assert len(committed) > 20
    stored = rows(_morvenic.open(where))
    # Every acknowledged row is there once, in commit order, and no other
    # row of the writer is.
    assert stored[:3] == [1, 2, 3]
    assert stored[3:] == committed
    assert max(committed) <= last_tried
