"""A copy killed part-way: its destination never answers as a dataset until
the copy is whole, and running the copy again completes it. The copies run
in child processes that kill themselves with SIGKILL right after their N-th
copied object (MORVENIC_TEST_KILL_AFTER_COPIED)."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _morvenic

COPIER = textwrap.dedent("""
    import sys, _morvenic
    _morvenic.copy(sys.argv[1], sys.argv[2])
""")

ROWS = [list(range(c * 100, c * 100 + 40)) for c in range(4)]


def is_log_lock(path):
    """A lock of the commit log (a writer's lock object, or the lock file a
    store keeps beside a log object): neither copies nor pushes carry it."""
    return path.startswith("_morvenic_log/") and path.endswith(".lock")


def copied_objects(url):
    """The objects of `url` a copy carries over."""
    return [os.path.relpath(os.path.join(folder, name), url)
            for folder, _, names in os.walk(url) for name in names
            if not is_log_lock(os.path.relpath(os.path.join(folder, name), url))]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    url = str(tmp_path_factory.mktemp("copy") / "source")
    ds = _morvenic.create(url, schema={"n": "int64", "label": str})
    for block in ROWS:
        ds.append({"n": block, "label": [f"row {n}" for n in block]})
        ds.commit(f"rows from {block[0]}")
    ds.tag("v1")
    # The tag's "meta_ops" lock object is deleted in the background after the
    # tag returns; counted while still there, it would shift every kill point
    # below by one (the copy, listing later, never sees it).
    deadline = time.monotonic() + 30
    while any(name == "meta_ops.lock" for _, _, files in os.walk(url) for name in files):
        assert time.monotonic() < deadline, "the tag's meta_ops lock was never released"
        time.sleep(0.01)
    stored = len(copied_objects(url))
    return url, ds.id, stored


def run_copy(src, dst, kill_after=None):
    env = dict(os.environ)
    env.pop("MORVENIC_TEST_KILL_AFTER_COPIED", None)
    if kill_after is not None:
        env["MORVENIC_TEST_KILL_AFTER_COPIED"] = str(kill_after)
    return subprocess.run([sys.executable, "-c", COPIER, src, dst], env=env, capture_output=True, timeout=120)


def assert_not_a_dataset(url):
    assert not _morvenic.exists(url)
    with pytest.raises(_morvenic.LogNotexistsError) as raised:
        _morvenic.open_read_only(url)
    assert str(raised.value) == f"Dataset does not exist at path '{url}/'"


def assert_whole_copy(url, dataset_id):
    assert _morvenic.exists(url)
    copied = _morvenic.open_read_only(url)
    assert copied.id == dataset_id
    expected = [n for block in ROWS for n in block]
    assert [int(v) for v in copied["n"][:]] == expected
    assert [str(v) for v in copied["label"][:]] == [f"row {n}" for n in expected]
    assert [entry.message for entry in copied.history][-len(ROWS):] == [f"rows from {b[0]}" for b in ROWS]
    assert len(_morvenic.open_read_only(url + "@v1")) == len(expected)
    assert _morvenic.open(url)._integrity_report() == "No integrity issues found."


@pytest.mark.parametrize("point", ["first object", "half way", "all but the last object"])
def test_a_killed_copy_is_no_dataset_until_a_second_run_completes_it(source, tmp_path, point):
    src, dataset_id, stored = source
    kill_after = {"first object": 1, "half way": stored // 2, "all but the last object": stored - 1}[point]
    dst = str(tmp_path / "destination")

    killed = run_copy(src, dst, kill_after)
    assert killed.returncode == -signal.SIGKILL, killed.stderr.decode()
    assert os.path.isdir(dst)
    assert_not_a_dataset(dst)

    # A second run killed early leaves it no dataset either.
    again = run_copy(src, dst, 1)
    assert again.returncode == -signal.SIGKILL, again.stderr.decode()
    assert_not_a_dataset(dst)

    finished = run_copy(src, dst)
    assert finished.returncode == 0, finished.stderr.decode()
    assert_whole_copy(dst, dataset_id)


def test_a_copy_killed_after_its_last_object_is_whole(source, tmp_path):
    src, dataset_id, stored = source
    dst = str(tmp_path / "destination")
    killed = run_copy(src, dst, stored)
    assert killed.returncode == -signal.SIGKILL, killed.stderr.decode()
    assert_whole_copy(dst, dataset_id)
    refused = run_copy(src, dst)
    assert refused.returncode != 0
    assert "location is not empty" in refused.stderr.decode()


def test_a_location_with_foreign_objects_is_still_refused(source, tmp_path):
    src, _, _ = source
    dst = tmp_path / "destination"
    dst.mkdir()
    (dst / "notes.txt").write_text("mine")
    with pytest.raises(Exception, match="cannot copy .*, location is not empty"):
        _morvenic.copy(src, str(dst))
    assert sorted(os.listdir(dst)) == ["notes.txt"]


PUSHER = textwrap.dedent("""
    import sys, _morvenic
    _morvenic.open_read_only(sys.argv[1]).push(sys.argv[2])
""")


def stored_paths(url):
    return {os.path.relpath(os.path.join(folder, name), url)
            for folder, _, names in os.walk(url) for name in names if ".tmp." not in name}


def is_commit_file(path):
    name = os.path.basename(path)
    return path.startswith("_morvenic_log/") and (len(name) == 25 and name.endswith(".jsonl")
                                                   or len(name) == 29 and name.endswith(".jsonl.lz4"))


@pytest.mark.parametrize("pushed_commits", [1, 3])
def test_a_killed_push_shows_a_prefix_of_the_history_and_a_second_push_completes_it(tmp_path, pushed_commits):
    src, dst = str(tmp_path / "source"), str(tmp_path / "target")
    ds = _morvenic.create(src, schema={"n": "int64"})
    ds.append({"n": ROWS[0]})
    ds.commit("first block")
    _morvenic.copy(src, dst)
    for block in ROWS[1:]:
        ds.append({"n": block})
        ds.commit(f"rows from {block[0]}")
    missing = stored_paths(src) - stored_paths(dst)
    data = [p for p in missing if not p.startswith("_morvenic_log/")]
    other_log = [p for p in missing if p.startswith("_morvenic_log/") and not is_commit_file(p)
                 and not p.endswith("/next_base") and not is_log_lock(p)]
    commits = sorted(p for p in missing if is_commit_file(p))
    assert len(commits) == len(ROWS) - 1, commits

    killed = subprocess.run([sys.executable, "-c", PUSHER, src, dst], capture_output=True, timeout=120,
                            env=dict(os.environ, MORVENIC_TEST_KILL_AFTER_COPIED=str(
                                len(data) + len(other_log) + pushed_commits)))
    assert killed.returncode == -signal.SIGKILL, killed.stderr.decode()

    # The commits pushed so far, in order, and no hole: their counter has not
    # come over yet, which the report names.
    expected = [n for block in ROWS[:1 + pushed_commits] for n in block]
    assert [int(v) for v in _morvenic.open_read_only(dst)["n"][:]] == expected
    report = _morvenic.open(dst)._integrity_report()
    assert f"Summary: {pushed_commits} error(s), 0 warning(s)" in report
    for path in commits[:pushed_commits]:
        assert f"[commit_above_counter] Commit file {path} of branch main lies above its commit counter" in report

    pushed = subprocess.run([sys.executable, "-c", PUSHER, src, dst], capture_output=True, timeout=120)
    assert pushed.returncode == 0, pushed.stderr.decode()
    target = _morvenic.open(dst)
    assert [int(v) for v in target["n"][:]] == [n for block in ROWS for n in block]
    assert target._integrity_report() == "No integrity issues found."
    target.append({"n": [7]})
    target.commit("after the push")
    assert [int(v) for v in _morvenic.open_read_only(dst)["n"][:]][-1] == 7
