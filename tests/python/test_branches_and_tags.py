import datetime
import gc
import itertools

import pytest

import _morvenic

_names = itertools.count()


@pytest.fixture
def url():
    return f"mem://branches-and-tags-{next(_names)}"


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2]})
    ds.commit("c")
    return ds


def rows(dataset):
    return [int(row["a"]) for row in dataset]


# --- Branch and Branches


def test_new_branch_knows_its_name_id_and_base(ds):
    main = ds.current_branch
    version = ds.version
    dev = ds.branch("dev")
    assert isinstance(dev, _morvenic.Branch)
    assert dev.name == "dev" == str(dev)
    assert dev.id and dev.id != main.id
    assert dev.base == (main.id, version)
    assert main.base is None
    assert isinstance(dev.timestamp, datetime.datetime)
    assert dev.timestamp.tzinfo is None
    assert dev.is_link is False
    assert dev.link_target is None


def test_branch_table_lists_and_finds_branches(ds):
    dev = ds.branch("dev")
    ds.branch("Zeta")
    table = ds.branches
    assert isinstance(table, _morvenic.Branches)
    assert len(table) == 3
    assert table.names() == ["Zeta", "dev", "main"]
    assert str(table) == "Branches: Zeta, dev, main"
    by_name = table["dev"]
    assert isinstance(by_name, _morvenic.Branch)
    assert by_name == dev
    assert table[dev.id] == dev
    assert table[b"dev"] == dev
    assert table["dev"] is not table["dev"]
    assert table["main"] != dev
    assert (dev == "dev") is False
    assert (dev == None) is False  # noqa: E711
    with pytest.raises(TypeError):
        hash(dev)


def test_branch_table_lookup_errors(ds):
    with pytest.raises(_morvenic.BranchNotFoundError, match="^The branch nope does not exist$"):
        ds.branches["nope"]
    with pytest.raises(TypeError):
        ds.branches[0]
    with pytest.raises(TypeError):
        "main" in ds.branches


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda b: b.rename("other"), _morvenic.CannotRenameMainBranchError, "Cannot rename the main branch"),
        (lambda b: b.delete(), _morvenic.CannotDeleteMainBranchError, "Cannot delete the main branch"),
    ],
)
def test_main_branch_cannot_be_renamed_or_deleted(ds, change, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        change(ds.branches["main"])
    assert ds.branches.names() == ["main"]


def test_rename_and_delete_a_branch(ds):
    dev = ds.branch("dev")
    dev.rename("feature")
    assert dev.name == "feature"
    assert ds.branches.names() == ["feature", "main"]
    assert ds.branches["feature"] == dev
    dev.delete()
    assert ds.branches.names() == ["main"]
    with pytest.raises(_morvenic.BranchNotFoundError):
        ds.branches["feature"]


def test_opened_branch_is_a_dataset_on_that_branch(ds):
    dev = ds.branch("dev")
    opened = dev.open()
    assert isinstance(opened, _morvenic.Dataset)
    assert opened.current_branch == ds.branches["dev"]
    assert rows(opened) == [1, 2]
    opened.append({"a": [3]})
    opened.commit("on dev")
    assert rows(opened) == [1, 2, 3]
    assert rows(ds) == [1, 2]


def test_open_async_gives_a_future_of_the_dataset(ds):
    future = ds.branch("dev").open_async()
    assert isinstance(future, _morvenic.Future)
    opened = future.result()
    assert isinstance(opened, _morvenic.Dataset)
    assert opened.current_branch.name == "dev"


def test_deleted_branch_cannot_be_opened(ds):
    dev = ds.branch("dev")
    dev.delete()
    with pytest.raises(Exception, match="Branch not found"):
        dev.open()


def test_branch_table_of_a_released_dataset_is_unavailable(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    table = ds.branches
    del ds
    gc.collect()
    with pytest.raises(_morvenic.DatasetUnavailableError):
        len(table)


@pytest.mark.parametrize(
    "cls", [_morvenic.Branch, _morvenic.BranchView, _morvenic.Branches, _morvenic.BranchesView,
            _morvenic.Tag, _morvenic.TagView, _morvenic.Tags, _morvenic.TagsView]
)
def test_classes_are_not_constructible(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


# --- Tag and Tags


def test_tag_records_the_version_and_opens_its_rows(ds):
    version = ds.version
    tag = ds.tag("t1", "first")
    assert isinstance(tag, _morvenic.Tag)
    assert tag.name == "t1" == str(tag)
    assert tag.id
    assert tag.version == version
    assert tag.message == "first"
    assert tag.query is None
    assert isinstance(tag.timestamp, datetime.datetime)
    assert tag.timestamp.microsecond == 0
    ds.append({"a": [3]})
    ds.commit("later")
    opened = tag.open()
    assert isinstance(opened, _morvenic.ReadOnlyDataset)
    assert rows(opened) == [1, 2]
    assert rows(tag.open_async().result()) == [1, 2]


def test_tag_without_message_has_empty_message(ds):
    assert ds.tag("t1").message == ""


def test_tag_table_lists_and_finds_tags(ds):
    first = ds.tag("t1")
    ds.tag("T0")
    table = ds.tags
    assert isinstance(table, _morvenic.Tags)
    assert len(table) == 2
    assert table.names() == ["T0", "t1"]
    assert table["t1"].id == first.id
    assert table[first.id].name == "t1"
    with pytest.raises(_morvenic.TagNotFoundError, match="^The tag nope does not exist$"):
        table["nope"]


def test_tag_table_text_lists_tags_per_branch_by_version_then_name(ds, url):
    assert str(ds.tags) == "(No tags)"
    ds.branch("untagged")
    first = ds.version
    beta = ds.tag("beta")
    ds.append({"a": [3]})
    ds.commit("second")
    release = ds.tag("release")
    alpha = ds.tag("alpha")
    on_dev = ds.branch("dev").open()
    on_dev.append({"a": [4]})
    on_dev.commit("on dev")
    dev_tag = on_dev.tag("d1")
    assert beta.version == first and release.version == alpha.version != first

    lines = {"main": [f"{first} beta", f"{alpha.version} alpha", f"{release.version} release"],
             "dev": [f"{dev_tag.version} d1"]}
    branch_ids = {name: ds.branches[name].id for name in lines}
    expected = "".join(f"Branch: {name}\n" + "".join(line + "\n" for line in lines[name])
                       for name in sorted(lines, key=branch_ids.get))
    ds.refresh()
    assert str(ds.tags) == expected
    assert str(_morvenic.open_read_only(url).tags) == expected


# --- the read-only tables


def test_read_only_dataset_sees_branches_and_tags(ds, url):
    on_dev = ds.branch("dev").open()
    on_dev.append({"a": [3]})
    on_dev.commit("on dev")
    ds.tag("t1")
    ro = _morvenic.open_read_only(url)
    assert isinstance(ro.branches, _morvenic.BranchesView)
    assert ro.branches.names() == ["dev", "main"]
    view = ro.branches["dev"]
    assert isinstance(view, _morvenic.BranchView)
    assert view == ro.branches["dev"]
    assert view.base[0] == ro.branches["main"].id
    opened = view.open()
    assert isinstance(opened, _morvenic.ReadOnlyDataset)
    assert rows(opened) == [1, 2, 3]
    assert rows(ro) == [1, 2]
    assert isinstance(view.open_async().result(), _morvenic.ReadOnlyDataset)
    assert not hasattr(view, "rename") and not hasattr(view, "delete")

    assert isinstance(ro.tags, _morvenic.TagsView)
    assert ro.tags.names() == ["t1"]
    tag = ro.tags["t1"]
    assert isinstance(tag, _morvenic.TagView)
    assert rows(tag.open()) == [1, 2]
    assert not hasattr(tag, "rename") and not hasattr(tag, "delete")


def test_read_only_view_of_a_deleted_branch_cannot_be_opened(ds, url):
    ds.branch("dev")
    ro = _morvenic.open_read_only(url)
    view = ro.branches["dev"]
    ds.branches["dev"].delete()
    ro.refresh()
    for open_it in (view.open, lambda: view.open_async().result()):
        with pytest.raises(RuntimeError, match="Branch not found"):
            open_it()
    # A newer branch of the same name does not stand in for it.
    ds.branch("dev")
    ro.refresh()
    with pytest.raises(RuntimeError, match="Branch not found"):
        view.open()
    assert rows(ro.branches["dev"].open()) == [1, 2]


# --- History entries of branches opened by version


def _rows_by_message(dataset):
    history = dataset.history
    return {history[i].message: rows(history[i].open()) for i in range(len(history))}


@pytest.fixture
def family(ds):
    """main: c [1, 2], c2 [3], then m1 [4] after dev was made from c2;
    dev: d1 [9]; grand (made from dev at d1): g1 [7]."""
    ds.append({"a": [3]})
    ds.commit("c2")
    dev = ds.branch("dev").open()
    ds.append({"a": [4]})
    ds.commit("m1")
    dev.append({"a": [9]})
    dev.commit("d1")
    grand = dev.branch("grand").open()
    grand.append({"a": [7]})
    grand.commit("g1")
    return {"main": ds, "dev": dev, "grand": grand}


@pytest.mark.parametrize(
    "name, expected",
    [
        ("dev", {"c": [1, 2], "c2": [1, 2, 3], "d1": [1, 2, 3, 9]}),
        ("grand", {"c": [1, 2], "c2": [1, 2, 3], "d1": [1, 2, 3, 9], "g1": [1, 2, 3, 9, 7]}),
    ],
)
def test_versions_from_before_the_branch_point_open_from_the_child_history(family, name, expected):
    opened = _rows_by_message(family[name])
    assert {m: r for m, r in opened.items() if m in expected} == expected
    # The parent's later commit is not part of the child's history.
    assert "m1" not in opened


def test_versions_of_a_merged_branch_open_from_the_merging_history(family):
    main = family["main"]
    main.merge("dev", message="with dev")
    opened = _rows_by_message(main)
    assert opened["d1"] == [1, 2, 3, 9]
    assert opened["m1"] == [1, 2, 3, 4]
    assert sorted(opened["with dev"]) == [1, 2, 3, 4, 9]


def test_a_refresh_after_another_handle_deleted_the_branch_fails_every_time(ds, url):
    ds.branch("dev")
    holder = _morvenic.open(f"{url}@dev")
    deleter = _morvenic.open(url)
    deleter.branches["dev"].delete()
    for _ in range(2):
        with pytest.raises(Exception, match="Branch 'dev' has been deleted"):
            holder.refresh()
