import gc
import json
import pickle
import warnings

import pytest

import _morvenic

UNCOMMITTED = "9999999999vzzzzzzzz"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "ds")


@pytest.fixture
def ds(path):
    return _morvenic.create(path, schema={"a": "int64", "b": "int64"})


def test_commit_and_version(ds):
    start = ds.version
    assert start != UNCOMMITTED
    ds.append({"a": [1, 2], "b": [3, 4]})
    assert ds.version == UNCOMMITTED
    ds.commit("c1")
    assert ds.version not in (start, UNCOMMITTED)
    assert len(ds) == 2


def test_history_counts_commits_and_the_uncommitted_entry(ds):
    before = len(ds.history)
    ds.append({"a": [1], "b": [1]})
    assert len(ds.history) == before + 1
    ds.commit("c1")
    history = ds.history
    assert len(history) == before + 1
    assert history[len(history) - 1].message == "c1"
    assert history[len(history) - 1].id == ds.version
    ds.append({"a": [2], "b": [2]})
    ds.commit()
    assert len(ds.history) == before + 2


def test_commit_async_returns_a_future(ds):
    ds.append({"a": [1], "b": [1]})
    future = ds.commit_async("async")
    assert isinstance(future, _morvenic.FutureVoid)
    future.wait()
    assert ds.version != UNCOMMITTED


def test_rollback_drops_uncommitted_rows(ds):
    ds.append({"a": [1], "b": [1]})
    ds.commit("c1")
    committed = ds.version
    ds.append({"a": [2, 3], "b": [2, 3]})
    ds.rollback()
    assert len(ds) == 1
    assert ds.version == committed
    ds.rollback()  # nothing pending: a no-op
    ds.rollback_async().wait()
    assert len(ds) == 1


def test_a_query_result_taken_before_a_rollback_on_another_thread_keeps_its_rows(ds):
    # A rollback gives the handle a fresh container; a result taken before it
    # reads the snapshot of its query, and a query run after it reads the
    # committed rows again.
    import threading

    ds.append({"a": list(range(50)), "b": list(range(100, 150))})
    ds.commit("committed rows")
    before = ds.query("SELECT a, b WHERE a < 10")
    assert [int(x) for x in before["b"][0:len(before)]] == list(range(100, 110))

    def stage_and_roll_back():
        ds.add_column("staged", "int64")
        ds.append({"a": [1000], "b": [1000], "staged": [1]})
        ds.rollback()

    thread = threading.Thread(target=stage_and_roll_back)
    thread.start()
    thread.join()
    assert [int(x) for x in before["a"][0:len(before)]] == list(range(10))
    assert [int(x) for x in before["b"][0:len(before)]] == list(range(100, 110))
    after = ds.query("SELECT a, b WHERE a < 10")
    assert [int(x) for x in after["a"][0:len(after)]] == list(range(10))
    assert [int(x) for x in after["b"][0:len(after)]] == list(range(100, 110))
    assert [c.name for c in ds.schema.columns] == ["a", "b"]


@pytest.mark.parametrize("field", ["name", "description"])
def test_rollback_restores_a_staged_name_or_description(path, ds, field):
    setattr(ds, field, "kept")
    ds.commit("kept")
    setattr(ds, field, "changed")
    assert getattr(ds, field) == "changed"
    ds.rollback()
    assert getattr(ds, field) == "kept"
    ds.commit("nothing staged")
    assert getattr(_morvenic.open(path), field) == "kept"
    assert getattr(ds, field) == "kept"


def bound_result(call, class_name):
    """The call's result; while the class of its result is not registered
    yet, the operation still runs and only the conversion of the result fails."""
    if hasattr(_morvenic, class_name):
        result = call()
        assert type(result).__name__ == class_name
        return result
    with pytest.raises(TypeError, match="Unable to convert function return value"):
        call()
    return None


def test_branch_from_current_and_given_version(path, ds):
    ds.append({"a": [1], "b": [1]})
    ds.commit("c1")
    first = ds.version
    ds.append({"a": [2], "b": [2]})
    ds.commit("c2")
    bound_result(lambda: ds.branch("dev"), "Branch")
    bound_result(lambda: ds.branch("old", first), "Branch")
    assert len(_morvenic.open(path + "@dev")) == 2
    assert len(_morvenic.open(path + "@old")) == 1
    with pytest.raises(Exception):
        ds.branch("dev")


def test_branch_from_uncommitted_state_commits_first(path, ds):
    ds.append({"a": [1], "b": [1]})
    bound_result(lambda: ds.branch("work"), "Branch")
    assert ds.version != UNCOMMITTED
    assert len(_morvenic.open(path + "@work")) == 1


def test_branch_table(ds):
    bound_result(lambda: ds.branch("dev"), "Branch")
    branches = bound_result(lambda: ds.branches, "Branches")
    if branches is not None:
        assert sorted(branches.names()) == ["dev", "main"]


def test_tag_current_and_given_version(path, ds):
    ds.append({"a": [1], "b": [1]})
    ds.commit("c1")
    first = ds.version
    ds.append({"a": [2], "b": [2]})
    bound_result(lambda: ds.tag("head"), "Tag")
    bound_result(lambda: ds.tag("first", "the first", first), "Tag")
    assert ds.version != UNCOMMITTED
    assert len(_morvenic.open_read_only(path + "@head")) == 2
    assert len(_morvenic.open_read_only(path + "@first")) == 1
    tags = bound_result(lambda: ds.tags, "Tags")
    if tags is not None:
        assert sorted(tags.names()) == ["first", "head"]


def test_auto_commit_switch(ds):
    assert ds.auto_commit_enabled is False
    ds.auto_commit_enabled = True
    assert ds.auto_commit_enabled is True
    ds.auto_commit_enabled = False
    assert ds.auto_commit_enabled is False


def test_refresh_commits_pending_changes(path, ds):
    ds.append({"a": [1], "b": [1]})
    ds.refresh()
    assert ds.version != UNCOMMITTED
    other = _morvenic.open(path)
    assert len(other) == 1
    ds.append({"a": [2], "b": [2]})
    ds.commit()
    other.refresh_async().wait()
    assert len(other) == 2


def test_releasing_the_last_reference_commits(path):
    ds = _morvenic.create(path, schema={"a": "int64", "b": "int64"})
    ds.append({"a": [1, 2, 3], "b": [4, 5, 6]})
    del ds
    gc.collect()
    reopened = _morvenic.open(path)
    assert len(reopened) == 3
    assert reopened.version != UNCOMMITTED


def test_releasing_without_changes_writes_no_commit(path):
    ds = _morvenic.create(path, schema={"a": "int64", "b": "int64"})
    ds.append({"a": [1], "b": [1]})
    ds.commit("c1")
    version = ds.version
    del ds
    gc.collect()
    assert _morvenic.open(path).version == version


def test_pickled_state_names_the_location_without_secrets(ds):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (text,) = ds.__getstate__()
    state = json.loads(text)
    assert state["type"] == "dataset"
    assert list(state) == ["writer", "reader", "branch_id", "type"]
    for side in ("writer", "reader"):
        assert set(state[side]) == {"url", "params"}
        for key in state[side]["params"]:
            assert "token" not in key.lower() and "secret" not in key.lower()


def test_pickled_state_warns_about_uncommitted_changes(ds):
    ds.append({"a": [1], "b": [1]})
    with pytest.warns(UserWarning, match="ongoing changes which cannot be pickled"):
        ds.__getstate__()


def test_pickled_state_of_opened_dataset_drops_the_token(path, ds):
    ds.commit()
    opened = _morvenic.open(path, creds={"aws_secret_access_key": "S3CR3T"}, token="T0K3N")
    (text,) = opened.__getstate__()
    assert "S3CR3T" not in text and "T0K3N" not in text


def test_failing_release_commit_is_logged_not_dropped(tmp_path, caplog):
    import logging
    import shutil
    import time

    path = tmp_path / "gone"
    ds = _morvenic.create(str(path), schema={"a": "int64"})
    ds.append({"a": [1, 2]})
    # The storage goes away under the dataset: its release commit must fail.
    shutil.rmtree(path)
    path.write_text("not a directory")
    with caplog.at_level(logging.DEBUG):
        del ds
        gc.collect()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if any("Auto commit of a released dataset failed" in r.getMessage() for r in caplog.records):
                break
            time.sleep(0.05)
    failures = [r for r in caplog.records if "Auto commit of a released dataset failed" in r.getMessage()]
    assert len(failures) == 1
    assert failures[0].levelno >= logging.ERROR


def test_pickle_round_trip_reopens_the_same_branch(path, ds):
    ds.append({"a": [1, 2], "b": [3, 4]})
    ds.commit("c1")
    bound_result(lambda: ds.branch("dev"), "Branch")
    dev = _morvenic.open(path + "@dev")
    dev.append({"a": [5], "b": [6]})
    dev.commit("on dev")
    copy = pickle.loads(pickle.dumps(dev))
    assert isinstance(copy, _morvenic.Dataset)
    assert copy is not dev
    assert len(copy) == 3
    assert copy.__getstate__() == dev.__getstate__()


def test_unpickled_dataset_does_not_commit_when_released(path, ds):
    ds.commit("c1")
    copy = pickle.loads(pickle.dumps(ds))
    copy.append({"a": [1], "b": [1]})
    del copy
    gc.collect()
    assert len(_morvenic.open(path)) == 0


@pytest.mark.parametrize("state", [(json.dumps({"type": "read_only_dataset"}),), ('{"type": "x"}',)])
def test_state_of_another_kind_is_refused(state):
    blank = _morvenic.Dataset.__new__(_morvenic.Dataset)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        blank.__setstate__(state)


def test_release_on_another_python_thread_commits(path):
    import threading

    holder = [_morvenic.create(path, schema={"a": "int64", "b": "int64"})]
    holder[0].append({"a": [1, 2], "b": [3, 4]})

    def drop():
        holder.pop()
        gc.collect()

    worker = threading.Thread(target=drop)
    worker.start()
    worker.join(30)
    assert not worker.is_alive()
    assert len(_morvenic.open(path)) == 2


def test_commit_without_message(ds):
    ds.append({"a": [1], "b": [1]})
    ds.commit()
    ds.append({"a": [2], "b": [2]})
    ds.commit(None)
    assert ds.version != UNCOMMITTED
    assert len(ds) == 2
