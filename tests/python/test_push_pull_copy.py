"""Moving a dataset's stored state between locations: push and pull of the
history into another copy of the same dataset, and copy of every stored
object into an empty location, between local files and "mem://"."""
import os
import uuid

import pytest

import _morvenic


def memory_url(label):
    return f"mem://{label}-{uuid.uuid4().hex}"


@pytest.fixture(params=["local", "memory"])
def target_url(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "target")
    return memory_url("target")


@pytest.fixture
def source(tmp_path):
    url = str(tmp_path / "source")
    ds = _morvenic.create(url, schema={"n": "int64", "label": str})
    ds.append({"n": [1, 2], "label": ["one", "two"]})
    ds.commit("first rows")
    return url, ds


def content(url):
    ro = _morvenic.open_read_only(url)
    return [(int(row["n"]), row["label"]) for row in ro]


def test_push_brings_new_commits_branches_and_tags_to_a_copy(source, target_url):
    url, ds = source
    _morvenic.copy(url, target_url)
    ds.append({"n": [3], "label": ["three"]})
    ds.commit("third row")
    ds.tag("v1")
    side = ds.branch("side")
    side_ds = _morvenic.open(url + "@side")
    side_ds.append({"n": [4], "label": ["four"]})
    side_ds.commit("on the side")

    ds.push_async(target_url).wait()

    assert content(target_url) == [(1, "one"), (2, "two"), (3, "three")]
    pushed = _morvenic.open_read_only(target_url)
    assert pushed.id == ds.id
    assert pushed.version == ds.version
    assert pushed.branches.names() == ["main", "side"]
    assert pushed.tags.names() == ["v1"]
    assert len(_morvenic.open_read_only(target_url + "@side")) == 4
    assert len(_morvenic.open_read_only(target_url + "@v1")) == 3
    assert side.name == "side"


def test_pull_brings_the_other_copy_history_here(source, target_url):
    url, ds = source
    _morvenic.copy(url, target_url)
    other = _morvenic.open(target_url)
    other.append({"n": [10], "label": ["ten"]})
    other.commit("made over there")

    future = ds.pull_async(target_url)
    assert isinstance(future, _morvenic.FutureVoid)
    future.wait()

    assert len(ds) == 3
    assert content(url) == [(1, "one"), (2, "two"), (10, "ten")]


def test_a_read_only_dataset_pushes_into_a_copy(source, target_url):
    url, ds = source
    _morvenic.copy(url, target_url)
    ds.append({"n": [5], "label": ["five"]})
    ds.commit("more")

    future = _morvenic.open_read_only(url).push_async(target_url)
    assert isinstance(future, _morvenic.FutureVoid)
    future.wait()

    assert content(target_url) == content(url)


@pytest.mark.parametrize("operation, message", [
    ("push", "Cannot push a dataset with uncommitted changes"),
    ("pull", "Cannot pull into a dataset with uncommitted changes"),
])
def test_uncommitted_changes_refuse_push_and_pull_until_committed(source, target_url, operation, message):
    url, ds = source
    _morvenic.copy(url, target_url)
    ds.append({"n": [7], "label": ["seven"]})
    before = content(target_url)

    with pytest.raises(Exception, match=f"^{message}$"):
        getattr(ds, operation)(target_url)
    with pytest.raises(Exception, match=f"^{message}$"):
        getattr(ds, operation + "_async")(target_url).wait()

    assert content(target_url) == before
    ds.commit("now committed")
    getattr(ds, operation)(target_url)


@pytest.mark.parametrize("prepare, message", [
    ("empty", "^Can only push to an existing dataset$"),
    ("other dataset", "^Cannot push to a unique dataset$"),
])
def test_push_refuses_a_target_that_is_not_a_copy(source, target_url, prepare, message):
    url, ds = source
    if prepare == "other dataset":
        _morvenic.create(target_url, schema={"n": "int64"})
        before = content_or_none(target_url)
    else:
        before = None
    with pytest.raises(Exception, match=message):
        ds.push(target_url)
    assert content_or_none(target_url) == before


def content_or_none(url):
    if not _morvenic.exists(url):
        return None
    return [int(row["n"]) for row in _morvenic.open_read_only(url)]


def test_a_destination_url_with_a_version_is_pushed_to_its_location(source):
    url, ds = source
    target = memory_url("versioned")
    _morvenic.copy(url, target)
    ds.append({"n": [8], "label": ["eight"]})
    ds.commit("eight")
    ds.push(target + "@main")
    assert len(_morvenic.open_read_only(target)) == 3


def test_copy_makes_an_equal_dataset_and_refuses_a_location_that_holds_anything(source, target_url, tmp_path):
    url, ds = source
    _morvenic.copy(url, target_url)
    copied = _morvenic.open_read_only(target_url)
    assert content(target_url) == content(url)
    assert copied.id == ds.id

    with pytest.raises(Exception, match="cannot copy .*, location is not empty"):
        _morvenic.copy(url, target_url)
    assert content(target_url) == content(url)


def test_copy_between_memory_locations_and_back_to_local_files(source, tmp_path):
    url, _ = source
    first = memory_url("first")
    second = str(tmp_path / "back")
    _morvenic.copy(url, first)
    _morvenic.copy(first + "@main", second)
    assert content(second) == content(url)


@pytest.mark.parametrize("read_only", [False, True])
def test_a_push_logs_two_nested_spans_and_the_target_it_opened(source, target_url, read_only):
    import logging
    import time

    url, ds = source
    _morvenic.copy(url, target_url)
    messages = []

    class Keep(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    logger = logging.getLogger("morvenic")
    handler = Keep()
    previous = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        (_morvenic.open_read_only(url) if read_only else ds).push(target_url)
        end = time.monotonic() + 20
        while sum("Pushing dataset" in m for m in messages) < 4 and time.monotonic() < end:
            time.sleep(0.01)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(previous)

    spans = [m.split("...")[1].split()[0] for m in messages if m.startswith("Pushing dataset")]
    assert spans == ["START", "START", "DONE", "DONE"]
    assert any(m.startswith("opened morvlog at ") for m in messages)


def test_locks_of_the_source_log_are_neither_copied_nor_pushed(source, tmp_path):
    # A writer of the source holds its lock objects for the length of a
    # change; carried over, one would be a lock nobody at the target holds.
    url, ds = source
    target = str(tmp_path / "target")
    log = os.path.join(url, "_morvenic_log")
    planted = [os.path.join("_morvenic_log", branch, "meta_ops.lock") for branch in sorted(os.listdir(log))]
    for path in planted:
        open(os.path.join(url, path), "wb").close()

    _morvenic.copy(url, target)
    assert [p for p in planted if os.path.exists(os.path.join(target, p))] == []
    assert content(target) == [(1, "one"), (2, "two")]

    ds.append({"n": [3], "label": ["three"]})
    ds.commit("third row")
    ds.push(target)
    assert [p for p in planted if os.path.exists(os.path.join(target, p))] == []
    assert content(target) == [(1, "one"), (2, "two"), (3, "three")]
    copy = _morvenic.open(target)
    copy.tag("at the target")
    assert _morvenic.open_read_only(target).tags.names() == ["at the target"]
