"""Writers killed with SIGKILL at random moments: the dataset still opens,
every commit the writer saw return is there with exactly its rows and
values, no commit is visible in part, and the dataset takes new commits.

A child process appends and commits in a loop and, after each commit has
returned, writes the commit's number to a side file and syncs it. Every row
carries its commit number and its index within the commit, so the check
compares each row with the value the child wrote."""
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import _morvenic

SCHEMA = {"c": "int64", "i": "int64", "x": "float64", "label": "text"}

# The rows of commit `c` are fixed by `c` alone: the parent computes them
# again to check what a killed child left behind.
ROWS_OF = textwrap.dedent("""
    def rows_of(c):
        # Mostly small commits, now and then a large one spanning several
        # chunks.
        return 2000 + c % 7 if c % 9 == 4 else 1 + (c * 7919) % 37
""")

WRITER = ROWS_OF + textwrap.dedent("""
    import os, sys
    import numpy as np
    import _morvenic

    url, first, acked, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ds = _morvenic.open(url)
    if mode == "wal":
        ds.wal_read_enabled = True
    out = os.open(acked, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    c = first
    while True:
        n = rows_of(c)
        i = np.arange(n, dtype=np.int64)
        rows = {"c": np.full(n, c, dtype=np.int64), "i": i, "x": c + i / 4096.0,
                "label": [f"{c}:{k}" for k in range(n)]}
        if mode == "wal":
            ds.publish_wal_insert(rows)
        else:
            if mode == "update" and c > first:
                # The same commit turns the first value of the one before.
                ds["x"][len(ds) - rows_of(c - 1)] = -float(c - 1)
            ds.append(rows)
            ds.commit(f"commit {c}")
        os.write(out, f"{c}\\n".encode())
        os.fsync(out)
        if mode == "compact" and c % 5 == 2:
            ds.compact()
        if mode == "heavy" and c % 4 == 1:
            try:
                ds._heavy_compact()
            except RuntimeError as e:
                # A writer killed during its compaction leaves its lock
                # until it has gone 120 s without renewal.
                if "another vacuum is in progress" not in str(e):
                    raise
        if mode == "index" and c % 4 == 1:
            try:
                ds.build_indexes()
            except RuntimeError as e:
                if "another index build is in progress" not in str(e):
                    raise
        if mode == "gc" and c % 5 == 3:
            ds._gc_collect(dry_run=False, min_compaction_level=0, grace_seconds=0)
        if mode == "wal" and c % 6 == 5:
            ds.fold_now()
        c += 1
""")

namespace = {}
exec(ROWS_OF, namespace)
rows_of = namespace["rows_of"]


def read_acked(path):
    if not os.path.exists(path):
        return []
    return [int(line) for line in open(path).read().split("\n") if line]


# An idle machine's writer: its first commit returns this long after it was
# started, and the next ones at about this rate.
STARTUP_SECONDS = 0.25
COMMITS_PER_SECOND = 80


def kill_after(child, acked_file, delay):
    """Waits until the child is as far into its work as it is `delay` seconds
    after its start on an idle machine: a delay within its start-up is waited
    for in time; a longer one as the commits an idle child would have seen
    return by then, and a part of the next commit's time, so that a loaded
    machine kills as far into the loop as an idle one. Fails when the child
    ends first or the commits take more than five minutes."""
    if delay <= STARTUP_SECONDS:
        time.sleep(delay)
        return
    commits = (delay - STARTUP_SECONDS) * COMMITS_PER_SECOND
    count = len(read_acked(acked_file)) + int(commits)
    deadline = time.monotonic() + 300
    while len(read_acked(acked_file)) < count:
        if child.poll() is not None:
            _, err = child.communicate()
            raise AssertionError(f"the writer ended early ({child.returncode}): {err.decode()}")
        assert time.monotonic() < deadline, f"fewer than {count} commits acknowledged in five minutes"
        time.sleep(0.002)
    time.sleep((commits % 1) / COMMITS_PER_SECOND)


def check_rows(url, acked, attempted_below, wal=False, ordered=True, updated=False):
    """Opens `url` and checks its rows against the commits acknowledged so
    far; returns the dataset and the commit numbers present. Unordered, the
    commits may come in any order but each at most once. Updated, a commit's
    first value is negated when the child's next commit is there."""
    ds = _morvenic.open(url)
    if wal:
        ds.wal_read_enabled = True
        ds.refresh()
    count = len(ds)
    c = np.asarray(ds["c"][:], dtype=np.int64)
    i = np.asarray(ds["i"][:], dtype=np.int64)
    x = np.array(ds["x"][:], dtype=np.float64)
    labels = [str(v) for v in ds["label"][:]]
    assert len(c) == len(i) == len(x) == len(labels) == count
    if updated:
        firsts = {}
        for position in range(count):
            firsts.setdefault(int(c[position]), position)
        for number, position in firsts.items():
            # A child's commits are numbered on from a multiple of 1000; the
            # parent's one after it ends in 999 and updates nothing.
            turned = number + 1 in firsts and (number + 1) % 1000 not in (0, 999)
            assert x[position] == (-float(number) if turned else float(number)), number
            x[position] = float(number)
    present = []
    start = 0
    while start < count:
        number = int(c[start])
        n = rows_of(number)
        assert number < attempted_below, number
        if not ordered:
            assert number not in present, number
        else:
            assert not present or number > present[-1], (present[-5:], number)
        # All the rows of a commit or none of them, each with its values.
        np.testing.assert_array_equal(c[start:start + n], np.full(n, number))
        np.testing.assert_array_equal(i[start:start + n], np.arange(n))
        np.testing.assert_array_equal(x[start:start + n], number + np.arange(n) / 4096.0)
        assert labels[start:start + n] == [f"{number}:{k}" for k in range(n)]
        present.append(number)
        start += n
    missing = sorted(set(acked) - set(present))
    assert missing == [], f"acknowledged commits lost: {missing}"
    return ds, present


def commit_in_parent(ds, number, wal=False):
    n = rows_of(number)
    idx = np.arange(n, dtype=np.int64)
    rows = {"c": np.full(n, number, dtype=np.int64), "i": idx, "x": number + idx / 4096.0,
            "label": [f"{number}:{k}" for k in range(n)]}
    if wal:
        ds.publish_wal_insert(rows)
    else:
        ds.append(rows)
        ds.commit(f"parent {number}")


def run_kills(tmp_path, mode, kills, seed, setup=None, first_early=False):
    """With `first_early`, the first child is killed within 20 ms of its
    start, before its interpreter can have loaded the module, so that one
    kill lands before any commit however fast the machine is."""
    wal = mode == "wal"
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema=SCHEMA)
    if setup:
        setup(ds)
    ds.commit("created")
    del ds
    acked_file = str(tmp_path / "acked")
    rng = random.Random(seed)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MORVENIC_GC="collect" if mode == "gc" else "")
    acked = []
    first = 0
    outcomes = []
    for round_ in range(kills):
        # Some kills land while the module loads or during the first commit,
        # the rest at any point of the loop.
        delay = rng.choice([rng.uniform(0.0, 0.6), rng.uniform(0.3, 1.2), rng.uniform(0.5, 2.5)])
        if first_early and round_ == 0:
            delay = rng.uniform(0.0, 0.02)
        child = subprocess.Popen([sys.executable, "-c", WRITER, url, str(first), acked_file, mode], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        kill_after(child, acked_file, delay)
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate(timeout=60)
        assert child.returncode == -signal.SIGKILL, err.decode()
        acked = read_acked(acked_file)
        below = first + 1000
        # Staged rows come in the order of their writers' ids, each writer's
        # entries in its publishing order.
        ds, present = check_rows(url, acked, below, wal, ordered=not wal, updated=mode == "update")
        outcomes.append(len([n for n in present if n >= first]))
        # A new commit on the dataset after the crash, then all of it again.
        parent = below - 1
        commit_in_parent(ds, parent, wal)
        del ds
        with open(acked_file, "a") as out:
            out.write(f"{parent}\n")
        acked.append(parent)
        check_rows(url, acked, below, wal, ordered=not wal, updated=mode == "update")
        first = below
    return url, acked, outcomes


def test_killed_plain_writers_lose_no_acknowledged_commit(tmp_path):
    url, acked, outcomes = run_kills(tmp_path, "plain", 10, seed=1, first_early=True)
    # Both kinds of kill happened: before any commit returned and after some.
    assert 0 in outcomes and max(outcomes) > 2, outcomes
    ds = _morvenic.open(url)
    assert ds._integrity_report() == "No integrity issues found."


def branch_lock(url, name):
    log = os.path.join(url, "_morvenic_log")
    (branch,) = [entry for entry in os.listdir(log) if entry != "_meta"]
    return os.path.join(log, branch, f"{name}.lock")


def check_lock_left_by_a_kill(url, name, run, refused):
    """A writer killed while it held the branch lock `name` leaves the lock
    object behind: the run it guards is refused until the object has gone
    120 s without renewal, then the next run sweeps it and proceeds."""
    lock = branch_lock(url, name)
    if os.path.exists(lock):
        with pytest.raises(RuntimeError, match=refused):
            run()
        stale = time.time() - 121
        os.utime(lock, (stale, stale))
    run()


def arm_collection(ds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds._gc_arm()


def test_killed_updating_writers_show_each_update_with_its_commit(tmp_path):
    url, acked, outcomes = run_kills(tmp_path, "update", 5, seed=7)
    assert max(outcomes) > 2, outcomes
    check_rows(url, acked, 10 ** 9, updated=True)


def age_markers_left_by_kills(url):
    """A writer killed while it folds leaves the fold's marker behind, and
    every later fold of the branch waits for it until the marker is older
    than the locks' time to live of 1800 s. Ages such markers past it;
    yields their paths."""
    log = os.path.join(url, "_morvenic_log")
    aged = []
    for branch in os.listdir(log):
        for name in os.listdir(os.path.join(log, branch)):
            if re.fullmatch(r"[0-9]{10}[opqst]00000000\.jsonl(\.lz4)?", name):
                path = os.path.join(log, branch, name)
                stale = time.time() - 1801
                os.utime(path, (stale, stale))
                aged.append(path)
    return aged


def run_one_more_writer(tmp_path, url, mode, acked, commits):
    """One more child of `mode`, numbering its rows from the first round of a
    thousand above every commit in `acked`, killed once it has acknowledged
    `commits` more commits; yields every commit acknowledged."""
    first = (max(acked) // 1000 + 1) * 1000
    acked_file = str(tmp_path / "acked")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MORVENIC_GC="collect" if mode == "gc" else "")
    child = subprocess.Popen([sys.executable, "-c", WRITER, url, str(first), acked_file, mode], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    kill_after(child, acked_file, STARTUP_SECONDS + commits / COMMITS_PER_SECOND)
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate(timeout=60)
    assert child.returncode == -signal.SIGKILL, err.decode()
    return read_acked(acked_file)


@pytest.mark.parametrize("mode", ["compact", "heavy", "gc"])
def test_writers_killed_while_compacting_lose_no_acknowledged_commit(tmp_path, mode):
    # Small-commit compaction runs on its own after enough small commits;
    # "compact" also asks for it, "gc" moves the files it covers away.
    url, acked, outcomes = run_kills(tmp_path, mode, 4, seed={"compact": 2, "heavy": 3, "gc": 6}[mode],
                                     setup=arm_collection if mode == "gc" else None)
    # Some child went on committing after its compaction had returned.
    assert max(outcomes) > 5, outcomes
    log = os.path.join(url, "_morvenic_log")
    ranges = [name for branch in os.listdir(log) for name in os.listdir(os.path.join(log, branch))
              if name[:10].isdigit() and name[10] in "opqst"]
    assert mode == "heavy" or ranges
    if mode == "gc":
        aged = age_markers_left_by_kills(url)
        if aged:
            # The next writer's first fold removes the aged markers, and its
            # collections move what the folds cover. A marker left by a kill
            # held back every fold until now, and a fold runs on its own once
            # more than 63 small commits follow the last other one: the writer
            # goes on past that many of its own, then collects.
            acked = run_one_more_writer(tmp_path, url, mode, acked, 80)
            assert not [path for path in aged if os.path.exists(path)]
        assert [files for _, _, files in os.walk(os.path.join(url, "_morvenic_gc_trash")) if files]
    ds = _morvenic.open(url)
    ds.compact()
    if mode == "heavy":
        check_lock_left_by_a_kill(url, "vacuum", ds._heavy_compact, "another vacuum is in progress")
    check_rows(url, acked, 10 ** 9)


def test_writers_killed_while_building_an_index_lose_no_acknowledged_commit(tmp_path):
    def setup(ds):
        ds["label"].create_index("inverted_index")

    url, acked, outcomes = run_kills(tmp_path, "index", 5, seed=4, setup=setup)
    assert max(outcomes) > 2, outcomes
    ds, present = check_rows(url, acked, 10 ** 9)
    check_lock_left_by_a_kill(url, "index", ds.build_indexes, "another index build is in progress")
    # The index answers from the committed rows alone.
    number = present[-1]
    found = ds.query(f"SELECT c, i WHERE label = '{number}:0'")
    assert [(int(a), int(b)) for a, b in zip(found["c"][0:len(found)], found["i"][0:len(found)])] == [(number, 0)]


def test_writers_killed_while_publishing_and_folding_staged_rows_lose_none(tmp_path):
    # A published entry is acknowledged once the publish returns: it is read
    # exactly once afterwards, folded or still staged.
    url, acked, outcomes = run_kills(tmp_path, "wal", 5, seed=5)
    assert max(outcomes) > 6, outcomes
    # A writer killed mid-fold holds the fold lease until it lapses; then a
    # fold takes every staged row into committed rows, each once.
    deadline = time.monotonic() + 40
    while True:
        ds = _morvenic.open(url)
        ds.wal_read_enabled = True
        ds.fold_now()
        folder = os.path.join(url, "_morvenic_wal", "main")
        if not [name for name in os.listdir(folder) if name.endswith(".wal")]:
            break
        assert time.monotonic() < deadline, os.listdir(folder)
        time.sleep(1)
    check_rows(url, acked, 10 ** 9, ordered=False)


BUILDER = textwrap.dedent("""
    import sys, _morvenic
    _morvenic.open(sys.argv[1]).build_indexes()
""")


def test_a_builder_killed_holding_its_lock_blocks_only_index_builds_until_the_lock_lapses(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema=SCHEMA)
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds["label"].create_index("inverted_index")
    # Large commits: rows_of gives 2000 and more rows to these numbers.
    numbers = [9 * k + 4 for k in range(2000, 2040)]
    for number in numbers:
        commit_in_parent(ds, number)
    del ds
    lock = branch_lock(url, "index")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # The lock is held for a few milliseconds only: builders are killed the
    # moment it appears until one dies holding it.
    for attempt in range(30):
        child = subprocess.Popen([sys.executable, "-c", BUILDER, url], stderr=subprocess.PIPE, env=env)
        deadline = time.monotonic() + 60
        while not os.path.exists(lock) and child.poll() is None:
            assert time.monotonic() < deadline
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate(timeout=60)
        assert child.returncode in (0, -signal.SIGKILL), err.decode()
        if os.path.exists(lock):
            break
    assert child.returncode == -signal.SIGKILL and os.path.exists(lock), attempt

    # Commits go on, their own index build skipped while the lock stands.
    ds = _morvenic.open(url)
    commit_in_parent(ds, 1)
    numbers.append(1)
    assert os.path.exists(lock)
    check_lock_left_by_a_kill(url, "index", ds.build_indexes, "another index build is in progress")
    assert not os.path.exists(lock)
    ds, present = check_rows(url, [], 10 ** 9, ordered=False)
    assert present == numbers
    found = ds.query(f"SELECT c, i WHERE label = '{numbers[7]}:5'")
    assert [(int(a), int(b)) for a, b in zip(found["c"][0:len(found)], found["i"][0:len(found)])] == [(numbers[7], 5)]


CREATOR = textwrap.dedent("""
    import os, sys, _morvenic
    ds = _morvenic.create(sys.argv[1], schema={"n": "int64"})
    out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(out, b"created")
    os.fsync(out)
""")


# An idle machine's creator has made its dataset this long after its start.
CREATED_SECONDS = 0.3


def test_a_creator_killed_leaves_no_dataset_one_without_its_schema_or_the_whole_one(tmp_path):
    rng = random.Random(8)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    seen = set()
    for k in range(10):
        url, acked = str(tmp_path / f"ds{k}"), str(tmp_path / f"created{k}")
        child = subprocess.Popen([sys.executable, "-c", CREATOR, url, acked], env=env, stderr=subprocess.PIPE)
        # The first creator is killed within 10 ms of its start, before its
        # interpreter can have loaded the module, so that one kill lands
        # before anything is made however fast the machine is.
        delay = rng.uniform(0.0, 0.01) if k == 0 else rng.uniform(0.1, 0.5)
        if delay <= CREATED_SECONDS:
            # While the module loads, or about when the dataset is made.
            time.sleep(delay)
        else:
            # Past the time an idle machine takes to make the dataset: once
            # it is made, however long a loaded machine takes.
            deadline = time.monotonic() + 300
            while not os.path.exists(acked) and child.poll() is None:
                assert time.monotonic() < deadline, "the dataset was not made in five minutes"
                time.sleep(0.002)
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate(timeout=60)
        assert child.returncode in (0, -signal.SIGKILL), err.decode()
        if not _morvenic.exists(url):
            # Nothing of the dataset is visible: it is made again from scratch.
            assert not os.path.exists(acked)
            seen.add("none")
            ds = _morvenic.create(url, schema={"n": "int64"})
        else:
            ds = _morvenic.open(url)
            # The first commit makes the dataset; the schema is a second
            # commit, which the creator may not have reached.
            if "n" not in [column.name for column in ds.schema.columns]:
                assert not os.path.exists(acked)
                assert len(ds) == 0
                seen.add("no schema")
                ds.add_column("n", "int64")
            else:
                seen.add("whole")
            with pytest.raises(_morvenic.LogExistsError, match="Dataset already exists at path"):
                _morvenic.create(url, schema={"n": "int64"})
        ds.append({"n": [k, k + 1]})
        ds.commit("after the crash")
        assert [int(v) for v in _morvenic.open(url)["n"][:]] == [k, k + 1]
    assert {"none", "whole"} <= seen, seen
