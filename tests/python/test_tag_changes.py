import itertools
import multiprocessing

import pytest

import _morvenic

_names = itertools.count()


@pytest.fixture(params=["mem", "file"])
def url(request, tmp_path):
    if request.param == "mem":
        return f"mem://tag-changes-{next(_names)}"
    return f"file://{tmp_path}/ds"


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2]})
    ds.commit("c")
    return ds


def test_renamed_tag_keeps_id_and_version_and_is_stored(ds, url):
    tag = ds.tag("t1", "msg")
    tag_id, version = tag.id, tag.version
    assert tag.rename("t2") is None
    assert tag.name == "t2" and tag.id == tag_id
    assert ds.tags.names() == ["t2"]
    assert ds.tags["t2"].id == tag_id
    assert ds.tags[tag_id].name == "t2"
    with pytest.raises(_morvenic.TagNotFoundError):
        ds.tags["t1"]
    reopened = _morvenic.open_read_only(url)
    assert reopened.tags.names() == ["t2"]
    stored = reopened.tags["t2"]
    assert (stored.id, stored.version, stored.message) == (tag_id, version, "msg")
    assert [int(r["a"]) for r in stored.open()] == [1, 2]


@pytest.mark.parametrize(
    "target, error, message",
    [
        ("other", _morvenic.TagExistsError, "The tag other already exists"),
        ("t1", _morvenic.TagExistsError, "The tag t1 already exists"),
        ("dev", _morvenic.BranchExistsError, "The branch dev already exists"),
        ("main", _morvenic.BranchExistsError, "The branch main already exists"),
        ("<other id>", _morvenic.TagExistsError, "The tag {} already exists"),
    ],
)
def test_rename_refuses_names_in_use(ds, url, target, error, message):
    ds.branch("dev")
    other = ds.tag("other")
    tag = ds.tag("t1")
    if target == "<other id>":
        target = other.id
        message = message.format(other.id)
    with pytest.raises(error, match=f"^{message}$"):
        tag.rename(target)
    assert tag.name == "t1"
    assert sorted(_morvenic.open_read_only(url).tags.names()) == ["other", "t1"]


def test_rename_of_a_deleted_tag_is_refused(ds):
    tag = ds.tag("t1")
    tag.delete()
    with pytest.raises(_morvenic.TagNotFoundError, match=f"^The tag {tag.id} does not exist$"):
        tag.rename("t2")
    assert ds.tags.names() == []


def test_deleted_tag_is_gone_for_every_reader_and_a_second_delete_is_quiet(ds, url):
    keep = ds.tag("keep")
    ds.append({"a": [3]})
    ds.commit("more")
    gone = ds.tag("gone")
    assert gone.delete() is None
    assert ds.tags.names() == ["keep"]
    with pytest.raises(_morvenic.TagNotFoundError):
        ds.tags["gone"]
    before = len(list(ds.history))
    gone.delete()
    assert len(list(ds.history)) == before
    reopened = _morvenic.open_read_only(url)
    assert reopened.tags.names() == ["keep"]
    assert reopened.tags["keep"].version == keep.version
    # The name is free again.
    assert ds.tag("gone").name == "gone"


def test_tag_on_another_branch_is_renamed_and_deleted_there(ds, url):
    dev = ds.branch("dev").open()
    dev.append({"a": [9]})
    dev.commit("on dev")
    tag = dev.tag("d1")
    tag.rename("d2")
    ds.refresh()
    assert str(ds.tags) == f"Branch: dev\n{tag.version} d2\n"
    tag.delete()
    assert str(_morvenic.open_read_only(url).tags) == "(No tags)"


def _rename_in_child(url, tag_id, new_name, queue):
    ds = _morvenic.open(url)
    try:
        ds.tags[tag_id].rename(new_name)
        queue.put("ok")
    except _morvenic.TagExistsError as e:
        queue.put(str(e))


def test_two_processes_renaming_to_one_name_one_wins(tmp_path):
    url = f"file://{tmp_path}/ds"
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1]})
    ds.commit("c")
    first, second = ds.tag("x"), ds.tag("y")
    ctx = multiprocessing.get_context("spawn")
    queue = ctx.Queue()
    children = [ctx.Process(target=_rename_in_child, args=(url, t.id, "same", queue)) for t in (first, second)]
    for child in children:
        child.start()
    for child in children:
        child.join(60)
        assert child.exitcode == 0
    answers = sorted(queue.get(timeout=5) for _ in children)
    assert answers == ["The tag same already exists", "ok"]
    assert sorted(_morvenic.open_read_only(url).tags.names()) in (["same", "y"], ["same", "x"])
