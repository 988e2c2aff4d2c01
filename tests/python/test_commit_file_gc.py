import uuid
import warnings

import numpy as np
import pytest

import _morvenic
from log_records import wait_for_record
from _morvenic import storage

TRASH = "_morvenic_gc_trash/"
FAST = dict(min_compaction_level=0, grace_seconds=0)


def location(kind, tmp_path):
    if kind == "mem":
        return f"mem://gc-{uuid.uuid4().hex}"
    return str(tmp_path / "ds")


def stored(loc, prefix):
    return sorted(m.path for m in storage.Reader(loc).list() if m.path.startswith(prefix))


def commit_files(loc, branch):
    return [p for p in stored(loc, f"_morvenic_log/{branch}/") if p.endswith((".jsonl", ".jsonl.lz4"))]


def branch_id(report):
    text = str(report)
    return text[len("GCReport(branch="):text.index(",")]


def arm(ds, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        ds._gc_arm(**options)
    assert [str(w.message).splitlines()[0] for w in caught] == [
        "WARNING: arming commit-file GC writes a gcArmed op into the branch log."]


@pytest.fixture(params=["local", "mem"])
def folded(request, tmp_path, monkeypatch):
    """A dataset of 70 one-row commits: enough for small-commit compaction to
    write a range file over the first of them."""
    monkeypatch.delenv("MORVENIC_GC", raising=False)
    loc = location(request.param, tmp_path)
    ds = _morvenic.create(loc, schema={"n": "int64"})
    for i in range(70):
        ds.append({"n": [i]})
        ds.commit()
    return loc, ds


def test_shadow_run_lists_candidates_and_removes_nothing(folded, monkeypatch):
    loc, ds = folded
    arm(ds)
    before = stored(loc, "")
    for mode in [None, "shadow", "collect"]:
        if mode:
            monkeypatch.setenv("MORVENIC_GC", mode)
        report = ds._gc_candidates(**FAST)
        assert report.was_dry_run is True
        assert report.candidate_files > 0
        assert report.candidate_bytes > 0
        assert report.deleted_count == 0
    assert stored(loc, "") == before
    text = str(report)
    assert text.startswith(f"GCReport(branch={branch_id(report)}, mode=collect, armed=False, ")
    assert text.endswith(f"candidates={report.candidate_files}, bytes={report.candidate_bytes}, roots=0, "
                         "refused=0, deleted=0, dry_run=True)")


@pytest.mark.parametrize("mode, dry_run, armed", [
    (None, False, True),
    ("shadow", False, True),
    ("collect", True, True),
    ("Collect", False, True),
    ("collect", False, False),
])
def test_collection_degrades_to_a_shadow_run_unless_everything_allows_it(folded, monkeypatch, mode, dry_run, armed):
    loc, ds = folded
    if armed:
        arm(ds)
    if mode:
        monkeypatch.setenv("MORVENIC_GC", mode)
    before = stored(loc, "")
    report = ds._gc_collect(dry_run=dry_run, **FAST)
    assert report.was_dry_run is True
    assert report.armed is False
    assert report.candidate_files > 0
    assert (report.soft_deleted, report.deleted_count, report.deleted_bytes) == (False, 0, 0)
    assert stored(loc, "") == before


def test_armed_collection_moves_the_candidates_to_the_trash(folded, monkeypatch):
    loc, ds = folded
    arm(ds)
    monkeypatch.setenv("MORVENIC_GC", "collect")
    shadow = ds._gc_candidates(**FAST)
    branch = branch_id(shadow)
    before = commit_files(loc, branch)
    contents = {p: bytes(storage.Reader(loc).get(p)) for p in before}

    report = ds._gc_collect(dry_run=False, **FAST)
    assert (report.armed, report.was_dry_run, report.soft_deleted) == (True, False, True)
    assert report.candidate_files == shadow.candidate_files
    assert report.deleted_count == report.candidate_files
    assert report.deleted_bytes == report.candidate_bytes > 0
    assert report.delete_failures == 0

    after = commit_files(loc, branch)
    removed = sorted(set(before) - set(after))
    assert len(removed) == report.deleted_count
    trash = stored(loc, TRASH)
    assert trash == sorted(p.replace("_morvenic_log/", TRASH, 1) for p in removed)
    for p in removed:
        assert bytes(storage.Reader(loc).get(p.replace("_morvenic_log/", TRASH, 1))) == contents[p]

    # Every row is still there, for this handle and for a fresh open.
    assert np.asarray(_morvenic.open(loc)["n"][:]).tolist() == list(range(70))
    ds.append({"n": [70]})
    ds.commit()
    assert np.asarray(_morvenic.open(loc)["n"][:]).tolist() == list(range(71))
    # A second collection finds nothing left to take.
    again = ds._gc_collect(dry_run=False, **FAST)
    assert again.deleted_count == 0


@pytest.mark.parametrize("options", [
    dict(min_compaction_level=0, grace_seconds=86400),
    dict(min_compaction_level=4, grace_seconds=0),
    dict(min_compaction_level=0, grace_seconds=0, retro_window=60),
])
def test_the_fence_keeps_files_the_options_protect(folded, monkeypatch, options):
    loc, ds = folded
    arm(ds)
    monkeypatch.setenv("MORVENIC_GC", "collect")
    before = stored(loc, "")
    report = ds._gc_collect(dry_run=False, **options)
    assert report.candidate_files == 0
    assert report.deleted_count == 0
    assert stored(loc, "") == before


def test_arming_is_idempotent(folded, caplog):
    loc, ds = folded
    branch = branch_id(ds._gc_candidates())
    with caplog.at_level("INFO", logger="morvenic"):
        arm(ds)
        files = commit_files(loc, branch)
        arm(ds)
        wait_for_record(caplog, "gc: ARMING branch")
    assert commit_files(loc, branch) == files
    arming = [r.getMessage() for r in caplog.records if r.getMessage().startswith("gc: ARMING branch")]
    assert arming == [f"gc: ARMING branch {branch} \u2014 binaries without the gcArmed operation will no longer open it"]


def test_an_unknown_branch_is_refused(folded):
    loc, ds = folded
    with pytest.raises(Exception, match="nope"):
        ds._gc_candidates(branch="nope")


def test_history_prints_one_line_per_version(tmp_path):
    ds = _morvenic.create(str(tmp_path / "h"), schema={"n": "int64"})
    ds.append({"n": [1]})
    ds.commit("first rows")
    ds.append({"n": [2]})
    ds.commit()
    text = str(ds.history)
    lines = text.split("\n")
    assert text.endswith("\n") and lines[-1] == ""
    assert len(lines) - 1 == len(ds.history) >= 2
    assert lines[-3].endswith(" first rows")
    assert lines[-2].endswith(" (no message)")
    # Each line begins with the stem of its commit's file, padded to 19.
    stems = {f.name[:19] for f in (tmp_path / "h" / "_morvenic_log").glob("*/*.jsonl*")}
    for line in lines[:-1]:
        assert line[:19] in stems and line[19] == " ", (line, stems)
