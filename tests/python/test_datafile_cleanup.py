import os
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import _morvenic

DAY = 86400


def stored(root):
    out = set()
    for folder, _, names in os.walk(root):
        for name in names:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


def plant(root, path, age_seconds, size=10):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(b"x" * size)
    then = time.time() - age_seconds
    os.utime(full, (then, then))


def rows(ds, column="a"):
    return [int(r[column]) for r in ds]


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "ds")


@pytest.fixture
def ds(root):
    ds = _morvenic.create(f"file://{root}", schema={"a": "int64", "b": "int64"})
    ds.append({"a": [1, 2, 3], "b": [4, 5, 6]})
    ds.commit("first")
    return ds


def age_everything(root, seconds):
    then = time.time() - seconds
    for path in stored(root):
        os.utime(os.path.join(root, path), (then, then))


def test_default_run_reports_orphans_and_deletes_nothing(ds, root):
    plant(root, "old_orphan/x.bin", 2 * DAY, size=7)
    plant(root, "new_orphan/y.bin", 10, size=5)
    before = stored(root)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report = ds._cleanup_datafiles()
    assert isinstance(report, _morvenic._CleanupReport)
    assert report.was_dry_run is True
    assert (report.orphan_count, report.orphan_bytes) == (1, 7)
    assert (report.skipped_recent_count, report.skipped_recent_bytes) == (1, 5)
    assert report.sample_orphans == ["old_orphan/x.bin"]
    assert (report.deleted_count, report.deleted_bytes, report.delete_failures) == (0, 0, 0)
    assert report.total_objects == len(before)
    assert report.live_datafiles == len({p for p, _ in ds._datafiles}) > 0
    assert report.live_log_dirs >= 1
    assert stored(root) == before
    assert "CleanupReport(dry_run=True" in str(report)


def test_deletion_removes_orphans_and_keeps_what_every_version_reads(ds, root):
    first = ds.version
    ds.append({"a": [7], "b": [8]})
    ds.commit("second")
    ds.remove_column("b")
    ds.commit("dropped b")
    # The head no longer has "b"; the first two versions still read its files.
    plant(root, "stray/one.bin", 2 * DAY, size=3)
    plant(root, "_morvenic_log/gone-branch/0000000001c00000000.jsonl", 2 * DAY, size=4)
    plant(root, "_morvenic_log/_meta/keep.bin", 2 * DAY)
    plant(root, "_morvenic_wal/keep.bin", 2 * DAY)
    age_everything(root, 2 * DAY)
    with pytest.warns(UserWarning, match="^WARNING: cleanup_datafiles is a dangerous internal operation"):
        report = ds._cleanup_datafiles(dry_run=False, min_age_seconds=60)
    assert report.was_dry_run is False
    assert sorted(report.sample_orphans) == ["_morvenic_log/gone-branch/0000000001c00000000.jsonl",
                                             "stray/one.bin"]
    assert (report.orphan_count, report.orphan_bytes) == (2, 7)
    assert (report.deleted_count, report.deleted_bytes, report.delete_failures) == (2, 7, 0)
    left = stored(root)
    assert "stray/one.bin" not in left
    assert "_morvenic_log/_meta/keep.bin" in left and "_morvenic_wal/keep.bin" in left
    url = f"file://{root}"
    assert rows(_morvenic.open_read_only(url)) == [1, 2, 3, 7]
    old = _morvenic.open_read_only(url).history[first].open()
    assert rows(old, "b") == [4, 5, 6]
    with pytest.warns(UserWarning):
        again = ds._cleanup_datafiles(dry_run=False, min_age_seconds=0)
    assert again.orphan_count == 0, again.sample_orphans


def test_sample_limit_bounds_the_listed_paths_not_the_counts(ds, root):
    for i in range(130):
        plant(root, f"junk/{i:03}.bin", 2 * DAY, size=1)
    report = ds._cleanup_datafiles(sample_limit=0)
    assert (report.orphan_count, report.sample_orphans) == (130, [])
    assert len(ds._cleanup_datafiles(sample_limit=5).sample_orphans) == 5
    with pytest.warns(UserWarning):
        report = ds._cleanup_datafiles(dry_run=False)
    assert (report.deleted_count, report.delete_failures) == (130, 0)
    # Only the lock files the store keeps beside removed objects are left.
    assert {p for p in stored(root) if p.startswith("junk/") and not p.endswith(".lock")} == set()


def test_a_tag_on_an_older_version_refuses_unless_forced(ds, root):
    ds.tag("old")
    ds.append({"a": [9], "b": [9]})
    ds.commit("moved on")
    plant(root, "stray/one.bin", 2 * DAY)
    message = (f"cleanup_datafiles refused: tag 'old' pins branch '{ds.current_branch.id}' at version "
               f"'{ds.tags['old'].version}', not the current head; its datafiles may not be in the live set. "
               "Re-run with force=true to override.")
    with pytest.raises(RuntimeError) as refused:
        ds._cleanup_datafiles()
    assert str(refused.value) == message
    with pytest.warns(UserWarning), pytest.raises(RuntimeError):
        ds._cleanup_datafiles(dry_run=False)
    assert "stray/one.bin" in stored(root)
    assert ds._cleanup_datafiles(force=True).orphan_count == 1


def test_a_tag_on_the_head_does_not_stop_the_cleanup(ds, root):
    ds.tag("here")
    plant(root, "stray/one.bin", 2 * DAY)
    assert ds._cleanup_datafiles().orphan_count == 1


def test_a_warning_turned_into_an_error_stops_the_deletion(ds, root):
    plant(root, "stray/one.bin", 2 * DAY)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            ds._cleanup_datafiles(dry_run=False)
    assert "stray/one.bin" in stored(root)


def test_branches_keep_their_own_and_their_parents_files(ds, root):
    dev = ds.branch("dev").open()
    dev.append({"a": [10], "b": [11]})
    dev.commit("on dev")
    age_everything(root, 2 * DAY)
    with pytest.warns(UserWarning):
        report = ds._cleanup_datafiles(dry_run=False, min_age_seconds=0)
    assert report.orphan_count == 0
    reopened = _morvenic.open(f"file://{root}")
    assert rows(reopened.branches["dev"].open()) == [1, 2, 3, 10]


@pytest.mark.parametrize("arguments", [{"min_age_seconds": 1.5}, {"sample_limit": "5"}])
def test_arguments_of_the_wrong_type_are_refused(ds, arguments):
    with pytest.raises(TypeError):
        ds._cleanup_datafiles(**arguments)


def test_reader_and_writer_are_the_containers_storage(ds, root):
    reader, writer = ds._reader, ds._writer
    assert isinstance(reader, _morvenic.storage.Reader)
    assert isinstance(writer, _morvenic.storage.Writer)
    assert reader.path.rstrip("/").endswith(root.rstrip("/").split("/")[-1])
    assert reader.length("_morvenic_log/_meta/0000000001c00000000.jsonl") > 0
    path = next(p for p, _ in ds._datafiles)
    assert reader.length(path) == os.path.getsize(os.path.join(root, path))


@pytest.mark.parametrize("compacted", [False, True], ids=["datafiles", "compacted into one object"])
def test_a_read_of_a_datafile_another_process_removed_names_it(root, compacted):
    """A result over a branch whose datafiles another process's cleanup
    removed (the branch deleted since): reading a column names the datafile
    that is gone, as a storage error, for a column of numbers and one of
    arrays, also when compaction packed the branch's datafiles into one
    object; the dataset's other reads go on."""
    ds = _morvenic.create(f"file://{root}", schema={"id": "int64", "a": "int64",
                                                    "v": _morvenic.types.Array("float32", shape=[3])})
    ds.append({"id": [0, 1], "a": [1, 2], "v": np.zeros((2, 3), dtype=np.float32)})
    ds.commit("main rows")
    dev = ds.branch("dev").open()
    for row in range(2, 14 if compacted else 4):
        dev.append({"id": [row], "a": [row + 1], "v": np.ones((1, 3), dtype=np.float32)})
        dev.commit(f"dev row {row}")
    if compacted:
        dev.compact()
        dev = ds.branches["dev"].open()
    # The filter reads only the ids: the other columns are read afterwards.
    result = dev.query("SELECT a, v WHERE id >= 1")
    before = stored(root)
    ds.branches["dev"].delete()
    cleanup = ("import warnings, _morvenic; warnings.simplefilter('ignore'); "
               f"_morvenic.open('file://{root}')._cleanup_datafiles(dry_run=False, min_age_seconds=0)")
    subprocess.run([sys.executable, "-c", cleanup], check=True, env=dict(os.environ))
    removed = before - stored(root)
    for column in ("a", "v"):
        with pytest.raises(_morvenic.StorageInternalError) as gone:
            result[column][:]
        text = str(gone.value)
        named = text.split("'")[1]
        assert any(path.endswith(named) for path in removed), (text, removed)
        assert text.startswith(f"The datafile '{named}' is gone: a datafile cleanup (_cleanup_datafiles) "
                               "removed it while it was still read."), text
    assert rows(_morvenic.open(f"file://{root}")) == [1, 2]
