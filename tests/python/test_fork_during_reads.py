"""Forking while other threads read and commit: every read and commit in
flight in the parent ends with the values written, and each child opens the
dataset afresh, reads it and exits with a status. The scenario runs in a
subprocess with a deadline, so a hang (in the parent or in a child) fails the
test with the stacks of every thread instead of blocking the run."""
import os
import subprocess
import sys
import textwrap

SCENARIO = r'''
import faulthandler
import os
import signal
import sys
import threading
import time
import uuid

import numpy as np

import _morvenic

ROWS = 20_000
COMMIT_ROWS = 50
FORKS = int(sys.argv[2])
# "opens": threads also open the datasets afresh, and each child opens the
# mem:// dataset too and creates, commits and reads datasets of its own.
OPENS = sys.argv[4] == "opens"
CHILD_SECONDS = 20
JOIN_SECONDS = 30

faulthandler.dump_traceback_later(int(sys.argv[3]), exit=True)
root = sys.argv[1]
values = np.arange(ROWS, dtype=np.int64) * 3
local_url = os.path.join(root, "local")
mem_url = f"mem://fork-reads-{uuid.uuid4().hex}"
datasets = []
for url in (local_url, mem_url):
    ds = _morvenic.create(url, schema={"v": np.int64})
    ds.append({"v": values})
    ds.commit("values")
    datasets.append(ds)
growing_url = os.path.join(root, "growing")
growing = _morvenic.create(growing_url, schema={"id": np.int64})

stop = threading.Event()
failures = []
rounds = {}


def read(name, ds, how):
    i = 0
    try:
        while not stop.is_set() or i == 0:
            if how == "whole":
                got, want = np.asarray(ds["v"][:]), values
            elif how == "range":
                start = (i * 997) % (ROWS - 100)
                got, want = np.asarray(ds["v"][start:start + 100]), values[start:start + 100]
            else:
                result = ds.query("SELECT * WHERE v < 300")
                got, want = np.asarray(result["v"][0:len(result)]), values[:100]
            if not np.array_equal(got, want):
                failures.append(f"{name}: round {i} read {got[:5]}... of {len(got)}")
                return
            i += 1
            rounds[name] = i
    except Exception as e:  # noqa: BLE001 - reported below
        failures.append(f"{name}: {e!r}")


def open_afresh():
    """Opens both datasets anew, local and mem://, and reads each."""
    i = 0
    try:
        while not stop.is_set() or i == 0:
            for url in (local_url, mem_url):
                start = (i * 389) % (ROWS - 50)
                got = np.asarray(_morvenic.open(url)["v"][start:start + 50])
                if not np.array_equal(got, values[start:start + 50]):
                    failures.append(f"open {url}: round {i} read {got[:5]}...")
                    return
            i += 1
            rounds["open"] = i
    except Exception as e:  # noqa: BLE001 - reported below
        failures.append(f"open: {e!r}")


def commit():
    k = 0
    try:
        while not stop.is_set() or k == 0:
            growing.append({"id": np.arange(k * COMMIT_ROWS, (k + 1) * COMMIT_ROWS, dtype=np.int64)})
            growing.commit(f"batch {k}")
            k += 1
            rounds["commit"] = k
    except Exception as e:  # noqa: BLE001 - reported below
        failures.append(f"commit: {e!r}")


def wait_for_child(pid):
    """The child's exit code, or "hung" when it did not end in time."""
    deadline = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.002)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def in_child(f):
    """Opens the local dataset afresh and reads a range and a query of it."""
    opened = _morvenic.open(local_url)
    start = (f * 131) % (ROWS - 10)
    if not np.array_equal(np.asarray(opened["v"][start:start + 10]), values[start:start + 10]):
        return 3
    result = opened.query("SELECT * WHERE v >= 59970")
    if not np.array_equal(np.asarray(result["v"][0:len(result)]), values[-10:]):
        return 4
    if OPENS:
        return in_child_opening(f)
    return 0


def in_child_opening(f):
    """Opens the parent's mem:// dataset afresh and reads it, then creates a
    local and a mem:// dataset of its own, commits rows and reads them back."""
    opened = _morvenic.open(mem_url)
    start = (f * 257) % (ROWS - 10)
    if not np.array_equal(np.asarray(opened["v"][start:start + 10]), values[start:start + 10]):
        return 6
    result = opened.query("SELECT * WHERE v < 30")
    if not np.array_equal(np.asarray(result["v"][0:len(result)]), values[:10]):
        return 7
    own_values = np.arange(f, f + 500, dtype=np.int64) * 7
    for url in (os.path.join(root, f"child-{f}"), f"mem://fork-child-{uuid.uuid4().hex}"):
        own = _morvenic.create(url, schema={"w": np.int64})
        own.append({"w": own_values})
        own.commit("child rows")
        if not np.array_equal(np.asarray(_morvenic.open(url)["w"][:]), own_values):
            return 8
    return 0


threads = [threading.Thread(target=read, args=(f"{how} {kind}", ds, how), name=f"{how} {kind}", daemon=True)
           for how in ("whole", "range", "query") for kind, ds in zip(("local", "mem"), datasets)]
threads.append(threading.Thread(target=commit, name="commit", daemon=True))
if OPENS:
    threads.append(threading.Thread(target=open_afresh, name="open", daemon=True))
for t in threads:
    t.start()

children = []
try:
    for f in range(FORKS):
        pid = os.fork()
        if pid == 0:
            code = 5
            try:
                signal.alarm(CHILD_SECONDS)
                code = in_child(f)
            finally:
                os._exit(code)
        children.append(wait_for_child(pid))
        time.sleep(0.003)
finally:
    stop.set()
    stuck = []
    for t in threads:
        t.join(JOIN_SECONDS)
        if t.is_alive():
            stuck.append(t.name)
    if stuck:
        faulthandler.dump_traceback(file=sys.stderr)
assert not stuck, f"threads still waiting after the forks: {stuck}, rounds {rounds}"
assert not failures, failures
assert children == [0] * FORKS, children
assert set(rounds) == {t.name for t in threads}, rounds

# Every commit the writer made is there, in order.
batches = rounds["commit"]
reopened = _morvenic.open(growing_url)
assert np.array_equal(np.asarray(reopened["id"][:]), np.arange(batches * COMMIT_ROWS))
print("forks", len(children), "commits", batches, "reads", min(v for k, v in rounds.items() if k != "commit"))
'''

FORKS = 120
DEADLINE_SECONDS = 240


def run_scenario(tmp_path, mode):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCENARIO), str(tmp_path), str(FORKS),
                           str(DEADLINE_SECONDS - 20), mode],
                          capture_output=True, text=True, timeout=DEADLINE_SECONDS,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-20000:]
    words = done.stdout.split()
    assert words[:2] == ["forks", str(FORKS)], done.stdout
    assert int(words[3]) > 0 and int(words[5]) > 0, done.stdout


def test_reads_and_commits_in_flight_across_forks_complete_in_parent_and_child(tmp_path):
    run_scenario(tmp_path, "reads")


def test_forks_beside_opens_of_new_datasets_leave_children_opening_reading_and_committing(tmp_path):
    """Forks beside opens of local and mem:// datasets, their reads and
    queries: each child opens the parent's datasets afresh, reads them, and
    creates and commits datasets of its own."""
    run_scenario(tmp_path, "opens")
