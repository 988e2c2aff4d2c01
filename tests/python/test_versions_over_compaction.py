"""Versions, tags, branch bases and merges once compaction has folded
commits into range files and a collection has removed the folded files."""

import uuid
import warnings

import numpy as np
import pytest

import _morvenic

FAST = dict(dry_run=False, min_compaction_level=0, grace_seconds=0)


@pytest.fixture(params=["mem", "local"])
def url(request, tmp_path):
    if request.param == "mem":
        return f"mem://over-compaction-{uuid.uuid4().hex}"
    return str(tmp_path / "ds")


@pytest.fixture
def collect(monkeypatch):
    monkeypatch.setenv("MORVENIC_GC", "collect")

    def run(ds):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ds._gc_arm()
        ds.refresh()
        return run.collect_only(ds)

    def collect_only(ds):
        report = ds._gc_collect(**FAST)
        assert report.deleted_count > 0 and report.delete_failures == 0
        return report

    run.collect_only = collect_only
    return run


def texts(ds):
    return [None if v is None else str(v) for v in ds["t"][:]]


def numbers(ds):
    return np.asarray(ds["n"][:]).tolist()


def merge_into_main(ds, url):
    ds[0]["t"] = "a"
    ds.commit()
    ds.branch("b1")
    ds.compact()
    ds[0]["t"] = "b"
    ds.commit()
    ds.merge("b1")
    return ds, url


def merge_into_dev(ds, url):
    ds[0]["t"] = "a"
    ds.commit()
    dev = ds.branch("dev").open()
    ds[1]["t"] = "m"
    ds.commit()
    ds.compact()
    dev[0]["t"] = "d"
    dev.commit()
    dev.merge("main")
    return dev, f"{url}@dev"


# A merge brings the source's commits that the destination has not applied;
# the commits both share are applied once, whether either side holds them
# plain or under a range file. Applied again after later changes, an old
# update would take the row back.
@pytest.mark.parametrize("merge, expected", [
    (merge_into_main, ["b", "r1"]),    # the destination folded what the source shares
    (merge_into_dev, ["d", "m"]),      # the source folded what the destination shares
])
def test_a_merge_over_compacted_commits_applies_the_shared_ones_once(url, merge, expected):
    ds = _morvenic.create(url, schema={"t": "text"})
    ds.append({"t": ["r0", "r1"]})
    ds.commit()
    merged, where = merge(ds, url)
    assert texts(merged) == expected
    assert texts(_morvenic.open(where)) == expected


def small_commits(url, count):
    ds = _morvenic.create(url, schema={"n": "int64"})
    for i in range(count):
        ds.append({"n": [i]})
        ds.commit()
    return ds


# Version ids chain through the names of every listed commit file, so the
# ones after a range file change once the collection removes the files the
# range stands for; what was named before still opens.
def test_a_tag_and_a_branch_made_before_a_collection_still_open(url, collect):
    ds = small_commits(url, 70)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds._gc_arm()
    ds.refresh()
    ds.append({"n": [70]})
    ds.commit()
    tag = ds.tag("kept")
    ds.branch("dev")
    collect.collect_only(ds)

    fresh = _morvenic.open(url)
    assert fresh.tags["kept"].version == tag.version
    assert numbers(fresh.tags["kept"].open()) == list(range(71))
    assert numbers(_morvenic.open(f"{url}@dev")) == list(range(71))
    # A made-up id of a listed commit is still no version.
    made_up = tag.version[:11] + "0"
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {made_up} does not exist$"):
        fresh.tag("made up", version=made_up).open()


def test_a_tag_made_by_the_collecting_handle_opens_after_a_reopen(url, collect):
    ds = small_commits(url, 1)
    collect(ds)
    ds.tag("after")
    ds.append({"n": [1]})
    ds.commit()
    assert numbers(ds.tags["after"].open()) == [0]
    assert numbers(_morvenic.open(url).tags["after"].open()) == [0]


# A handle refreshes by listing the ids past its last commit: a range file
# written since under an earlier id stays out of its chain.
def test_versions_named_by_a_handle_that_missed_a_range_file_open(url, monkeypatch):
    monkeypatch.setenv("MORVENIC_GC", "collect")
    writer = small_commits(url, 2)
    behind = _morvenic.open(url)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        writer._gc_arm()  # its commit folds the two small commits first
    behind.refresh()
    behind.tag("t")
    behind.branch("dev")
    assert numbers(_morvenic.open(url).tags["t"].open()) == [0, 1]
    assert numbers(_morvenic.open(f"{url}@dev")) == [0, 1]
