"""The interpreter exits, at a random moment, while daemon threads append to,
commit, query and index their datasets: every exit is clean (its own exit
code, no crash, no abort) and every dataset opens afterwards with exactly
the rows of the commits that reached its log."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvenic

# Exits per kind of work. A crash at exit used to come about once in nine
# exits of these programs; the runs go 8 at a time to keep the test short.
RUNS = 100
PARALLEL = 8

# What each thread does in its loop, with the rows one append writes and the
# appends one commit takes (so a dataset's committed length is a multiple of
# their product, and its ids count up from 0).
WORK = {
    "small commits": ("", 64, 1),
    "large appends": ("", 1024, 8),
    "queries between commits": ("query", 64, 1),
    "index updated by every commit": ("index", 64, 1),
}

PROGRAM = """
import os, random, sys, threading, time
import numpy as np
import _morvenic
root, kind, rows, per_commit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
def run(k):
    ds = _morvenic.create(os.path.join(root, f"ds{k}"), schema={"id": np.int64, "x": np.float32})
    if kind == "index":
        ds["id"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always
    n = 0
    while True:
        for _ in range(per_commit):
            ds.append({"id": np.arange(n, n + rows), "x": np.ones(rows, np.float32)})
            n += rows
        ds.commit("more")
        if kind == "query":
            ds.query("SELECT * WHERE x > 0.5")
            ds.query("SELECT * GROUP BY id")
for k in range(4):
    threading.Thread(target=run, args=(k,), daemon=True).start()
time.sleep(random.random() * 0.05)
sys.exit(3)
"""


def run_once(root, kind, rows, per_commit):
    os.mkdir(root)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(PROGRAM), root, kind, str(rows), str(per_commit)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})


@pytest.mark.parametrize("work", sorted(WORK))
def test_exit_while_threads_work_on_datasets(tmp_path, work):
    kind, rows, per_commit = WORK[work]
    roots = [str(tmp_path / f"run{i}") for i in range(RUNS)]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        done = list(pool.map(lambda root: run_once(root, kind, rows, per_commit), roots))
    failed = [(d.returncode, d.stderr[-2000:]) for d in done if d.returncode != 3]
    assert failed == [], f"{len(failed)} of {RUNS} exits failed; first: {failed[:1]}"
    assert not [d.stderr for d in done if "terminate called" in d.stderr or "Fatal Python" in d.stderr]
    # A commit is in the log whole or not at all: the committed rows are the
    # first appends' ids, in order, and nothing more.
    for root in roots:
        for name in sorted(os.listdir(root)):
            ds = _morvenic.open(os.path.join(root, name))
            if not ds.schema.columns:
                # The exit came between the dataset's creation and the
                # commit that adds its schema's columns.
                assert len(ds) == 0
                continue
            ids = np.asarray(ds["id"][:]).reshape(-1)
            assert len(ids) % (rows * per_commit) == 0, (root, name, len(ids))
            np.testing.assert_array_equal(ids, np.arange(len(ids)), err_msg=f"{root}/{name}")
