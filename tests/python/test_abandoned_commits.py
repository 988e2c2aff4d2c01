"""Claimed commit ids that are never written: a failed commit, a writer that
dies after its claim, and a commit file lost from the middle of a branch."""
import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

import _morvenic
from _morvenic import types as t

# The warning of a commit that waited out the whole wait for a missing
# predecessor and gave up on it: counting these, not timing commits, tells a
# commit that waited from one a loaded machine made slow.
GAVE_UP = "predecessor commits did not materialize"


def give_ups(records):
    return sum(GAVE_UP in record.getMessage() for record in records if record.name == "morvenic")


def dataset_url(tmp_path, kind):
    return str(tmp_path / "ds") if kind == "local" else f"mem://abandoned-{uuid.uuid4().hex}"


def timed_commits(ds, values):
    took = []
    for value in values:
        start = time.monotonic()
        ds.append({"u": [value]})
        ds.commit(f"row {value}")
        took.append(time.monotonic() - start)
    return took


def markers(url):
    """The abandoned markers in the dataset's log: for each, whether a check
    refused its commit (written by its own committer) rather than its
    claimant dying (written by a successor that waited for it in vain)."""
    reader = _morvenic.storage.Reader(url)
    found = []
    for entry in reader.list("_morvenic_log"):
        if entry.path.endswith(".jsonl"):
            data = bytes(reader.get(entry.path))
            if b"Abandoned commit" in data:
                found.append(b'"abandoned":"refused"' in data)
    return found


def branch_log(url):
    root = os.path.join(url, "_morvenic_log")
    (branch,) = [name for name in os.listdir(root) if name != "_meta"]
    return os.path.join(root, branch)


@pytest.mark.parametrize("kind", ["local", "memory"])
@pytest.mark.parametrize("duplicate, marked", [
    # Found against the committed rows, after the claim: the claimed id is
    # marked as abandoned, and the marker is no version.
    ([1], True),
    # Found inside the commit itself, before anything is claimed.
    ([7, 7], False),
])
def test_a_failed_commit_does_not_slow_later_commits(tmp_path, kind, duplicate, marked):
    url = dataset_url(tmp_path, kind)
    ds = _morvenic.create(url, schema={"u": "int64"})
    ds["u"].create_index(t.UniqueIndex())
    timed_commits(ds, [1])
    ds.append({"u": duplicate})
    with pytest.raises(RuntimeError, match="Uniqueness constraint violated for column 'u'"):
        ds.commit("duplicate")
    ds.rollback()
    timed_commits(ds, [2, 3, 4, 5])
    # The refused commit marked its own id; a successor that waited for an
    # unmarked id would have left a marker of its own.
    assert markers(url) == ([True] if marked else [])
    reopened = _morvenic.open(url)
    messages = [entry.message for entry in reopened.history]
    expected = ["row 1", "row 2", "row 3", "row 4", "row 5"]
    assert messages[-len(expected):] == expected
    assert "Abandoned commit" not in messages
    assert list(reopened["u"][:]) == [1, 2, 3, 4, 5]
    assert reopened._integrity_report() == "No integrity issues found."


def history_of(ds):
    return [(entry.id, entry.message) for entry in ds.history]


HISTORY_IN_CHILD = textwrap.dedent("""
    import json, sys, _morvenic
    ds = _morvenic.open(sys.argv[1])
    print(json.dumps([[entry.id, entry.message] for entry in ds.history]))
""")


def test_a_refused_unique_commit_leaves_every_history_unchanged(tmp_path, caplog):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"u": "int64"})
    ds["u"].create_index(t.UniqueIndex())
    timed_commits(ds, [1, 2])
    other = _morvenic.open(url)
    before = history_of(ds)
    assert history_of(other) == before
    # Passes the check inside the commit and is refused against the stored
    # rows, after its id is claimed.
    ds.append({"u": [2]})
    with caplog.at_level("DEBUG", logger="morvenic"):
        with pytest.raises(RuntimeError, match="Uniqueness constraint violated for column 'u'"):
            ds.commit("duplicate")
        # Records reach Python from the logging bridge's thread.
        end = time.monotonic() + 20
        while time.monotonic() < end and not any("refused by a check" in r.getMessage() for r in caplog.records):
            time.sleep(0.01)
    ds.rollback()
    marked = [r for r in caplog.records if "marked as abandoned" in r.getMessage()]
    assert [r.levelname for r in marked] == ["DEBUG"], [(r.levelname, r.getMessage()) for r in caplog.records]
    # The claimed id keeps its marker in the log, so that no hole is left.
    markers = [name for name in os.listdir(branch_log(url))
               if "Abandoned commit" in open(os.path.join(branch_log(url), name), "rb").read().decode("latin-1")]
    assert len(markers) == 1, os.listdir(branch_log(url))
    assert history_of(ds) == before
    assert history_of(other) == before
    assert history_of(_morvenic.open(url)) == before
    # The marker holds an id, never a version: every handle stays at the
    # last version, which its history lists.
    assert ds.version == _morvenic.open(url).version == before[-1][0]
    child = subprocess.run([sys.executable, "-c", HISTORY_IN_CHILD, url], check=True, capture_output=True, text=True)
    assert [tuple(entry) for entry in json.loads(child.stdout)] == before
    # The next commit follows the marker and is listed after the versions
    # before it, on every handle.
    timed_commits(ds, [3])
    after = history_of(ds)
    assert after[:-1] == before and after[-1][1] == "row 3"
    assert history_of(_morvenic.open(url)) == after
    assert list(_morvenic.open(url)["u"][:]) == [1, 2, 3]


WRITER = textwrap.dedent("""
    import sys, _morvenic
    ds = _morvenic.open(sys.argv[1])
    ds.append({"u": [int(sys.argv[2])]})
    ds.commit("from the writer")
""")


def test_a_writer_killed_after_its_claim_delays_only_the_next_commit(tmp_path, caplog):
    caplog.set_level("WARNING", logger="morvenic")
    url = dataset_url(tmp_path, "local")
    ds = _morvenic.create(url, schema={"u": "int64"})
    timed_commits(ds, [1])
    env = dict(os.environ, MORVENIC_TEST_EXIT_AFTER_CLAIM="1")
    killed = subprocess.run([sys.executable, "-c", WRITER, url, "99"], env=env, capture_output=True, timeout=60)
    assert killed.returncode == 77, killed.stderr
    took = timed_commits(ds, [2, 3, 4, 5])
    # The first successor waits for the dead writer's id once, then marks it;
    # the commits after it find the marker and do not wait.
    assert took[0] > 1.0, took
    assert markers(url) == [False]
    # Records reach Python's logging from a thread of their own.
    deadline = time.monotonic() + 20
    while give_ups(caplog.records) == 0:
        assert time.monotonic() < deadline, caplog.records
        time.sleep(0.05)
    assert give_ups(caplog.records) == 1, caplog.records
    reopened = _morvenic.open(url)
    assert list(reopened["u"][:]) == [1, 2, 3, 4, 5]
    assert "Abandoned commit" in [entry.message for entry in reopened.history]
    assert reopened._integrity_report() == "No integrity issues found."


def test_a_lost_middle_commit_is_reported_and_the_rest_still_reads(tmp_path, caplog):
    url = dataset_url(tmp_path, "local")
    ds = _morvenic.create(url, schema={"u": "int64"})
    timed_commits(ds, [1, 2, 3, 4])
    del ds
    log = branch_log(url)
    names = sorted(name for name in os.listdir(log) if name[:10].isdigit())
    # The schema commit comes first: the third file holds the row 2.
    lost = names[2]
    lost_id = int(lost[:10])
    os.remove(os.path.join(log, lost))
    # Stored a minute ago: a hole this old is no commit still being written.
    stored = time.time() - 60
    for name in names:
        if name != lost:
            os.utime(os.path.join(log, name), (stored, stored))
    caplog.clear()
    reopened = _morvenic.open(url)
    assert list(reopened["u"][:]) == [1, 3, 4]
    report = reopened._integrity_report()
    assert report == (
        "Dataset Integrity Report\n========================\n\n"
        "Summary: 1 error(s), 0 warning(s)\n\n"
        "ERRORS:\n-------\n"
        f"  [missing_commit] Commit {lost_id} of branch main is missing\n"
        f"    Details: commit_id: {lost_id}\n\n")
    warning = ("morvenic", "WARNING", f"Commit {lost_id} of branch main is missing")
    deadline = time.monotonic() + 20
    while warning not in [(r.name, r.levelname, r.getMessage()) for r in caplog.records]:
        assert time.monotonic() < deadline, caplog.records
        time.sleep(0.05)


STRESS_WRITER = textwrap.dedent("""
    import json, logging, sys, time, _morvenic
    url, writer, count, progress, gave_up = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]

    class GiveUps(logging.Handler):
        seen = 0

        def emit(self, record):
            GiveUps.seen += gave_up in record.getMessage()

    logging.getLogger("morvenic").addHandler(GiveUps(logging.WARNING))
    ds = _morvenic.open(url)
    with open(progress, "a") as out:
        for i in range(count):
            value = writer * 1000 + i
            ds.append({"u": [value]})
            ds.commit()
            out.write(json.dumps(value) + "\\n")
            out.flush()
    # Records reach logging from a thread of their own: give the last ones a
    # moment (one that came later would only be missed, never counted twice).
    time.sleep(0.5)
    print(GiveUps.seen)
""")


def test_eight_writers_with_one_killed_mid_commit_lose_nothing(tmp_path):
    url = dataset_url(tmp_path, "local")
    _morvenic.create(url, schema={"u": "int64"}).commit("created")
    writers, commits, killed_at = 8, 25, 10
    processes = []
    for writer in range(writers):
        env = dict(os.environ)
        if writer == 0:
            # Dies right after the claim of its tenth commit.
            env["MORVENIC_TEST_EXIT_AFTER_CLAIM"] = str(killed_at)
        progress = tmp_path / f"writer-{writer}.jsonl"
        processes.append((subprocess.Popen([sys.executable, "-c", STRESS_WRITER, url, str(writer), str(commits),
                                            str(progress), GAVE_UP], env=env, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE), progress))
    committed = []
    waited = {}
    for writer, (process, progress) in enumerate(processes):
        out, err = process.communicate(timeout=120)
        assert process.returncode == (77 if writer == 0 else 0), err.decode()
        committed += [json.loads(line) for line in progress.read_text().splitlines()]
        if writer:
            waited[writer] = int(out.decode())
    assert len(committed) == (writers - 1) * commits + killed_at - 1
    rows = list(_morvenic.open(url)["u"][:])
    assert sorted(rows) == sorted(committed)
    # The dead writer's id is marked once, by a successor that waited for it.
    assert markers(url) == [False]
    # Each live writer waits it out at most once, before the id is marked;
    # unmarked, the dead id would cost every later commit its full wait.
    assert all(count <= 1 for count in waited.values()), waited


REPORTING_WRITER = textwrap.dedent("""
    import os, sys, time, _morvenic
    url, writer, count, go = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ds = _morvenic.open(url)
    # Every writer starts at once, so that their claims interleave.
    deadline = time.monotonic() + 30
    while not os.path.exists(go) and time.monotonic() < deadline:
        time.sleep(0.005)
    reports = set()
    for i in range(count):
        ds.append({"u": [writer * 1000 + i]})
        ds.commit()
        ds.refresh()
        reports.add(ds._integrity_report())
    ds.refresh()
    reports.add(ds._integrity_report())
    print("\\n----\\n".join(sorted(reports)))
""")


def test_writers_racing_for_commit_ids_report_no_missing_commits(tmp_path):
    url = dataset_url(tmp_path, "local")
    _morvenic.create(url, schema={"u": "int64"}).commit("created")
    writers, commits = 4, 30
    go = tmp_path / "go"
    processes = [subprocess.Popen([sys.executable, "-c", REPORTING_WRITER, url, str(writer), str(commits), str(go)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for writer in range(writers)]
    time.sleep(1.0)
    go.write_text("")
    for process in processes:
        out, err = process.communicate(timeout=120)
        assert process.returncode == 0, err.decode()
        # Ids claimed by the others and stored a moment later are not losses,
        # neither after any of the writer's commits nor at the end.
        assert out.decode().strip() == "No integrity issues found."
    reopened = _morvenic.open(url)
    assert sorted(reopened["u"][:]) == sorted(w * 1000 + i for w in range(writers) for i in range(commits))
    assert reopened._integrity_report() == "No integrity issues found."
