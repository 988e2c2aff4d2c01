"""A build renews its index lock while it runs: a build killed with SIGKILL
at any point keeps the builds of other processes out for one stale window
at most, and a live build keeps its lock however long it runs.

Builders and contenders are child processes. Most run with
MORVENIC_TEST_WORK_LOCK_LEASE, which shortens the stale window and the
renewal interval; one test checks the standard window of 120 s by ageing
the lock object that a killed builder left."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

import _morvenic
import s3_loopback
from azurite import ACCOUNT, BINARY, Azurite

DIM = 64

BUILDER = textwrap.dedent("""
    import json, sys, time, _morvenic
    ds = _morvenic.open(sys.argv[1], creds=json.loads(sys.argv[2]) if len(sys.argv) > 2 else None)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.indexing_config.build_multiplier = 60
    start = time.time()
    ds.build_indexes()
    print(start, time.time(), flush=True)
""")

# Tries a build every 50 ms until one succeeds or the stop file appears;
# prints "refused <time>" for each refusal and "built <time> <end>" at the
# end. Each time is taken before the try: a contender kept off the processor
# between its look at the lock and its line does not move the try later.
CONTENDER = textwrap.dedent("""
    import json, os, sys, time, _morvenic
    ds = _morvenic.open(sys.argv[1], creds=json.loads(sys.argv[3]) if len(sys.argv) > 3 else None)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    while not os.path.exists(sys.argv[2]):
        tried = time.time()
        try:
            ds.build_indexes()
        except RuntimeError as e:
            if "another index build is in progress" not in str(e):
                raise
            print("refused", tried, flush=True)
            time.sleep(0.05)
            continue
        print("built", tried, time.time(), flush=True)
        break
""")


def child_env(lease=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("MORVENIC_TEST_WORK_LOCK_LEASE", None)
    if lease:
        env["MORVENIC_TEST_WORK_LOCK_LEASE"] = lease
    return env


def add_rows(ds, rows, seed):
    rng = np.random.default_rng(seed)
    first = len(ds)
    vectors = rng.standard_normal((rows, DIM)).astype(np.float32)
    ds.append({"id": np.arange(first, first + rows, dtype=np.int64), "e": vectors})
    ds.commit(f"rows from {first}")
    return vectors


def make_dataset(url, rows, creds=None):
    """Rows whose clustered index is not built yet: this handle never builds."""
    ds = _morvenic.create(url, schema={"id": "int64", "e": _morvenic.types.Embedding(DIM)}, creds=creds)
    ds.indexing_mode = _morvenic.IndexingMode.Off
    add_rows(ds, rows, 0)
    return ds


def index_lock(url):
    log = os.path.join(url, "_morvenic_log")
    (branch,) = [entry for entry in os.listdir(log) if entry != "_meta"]
    return os.path.join(log, branch, "index.lock")


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.002)


@pytest.fixture(scope="module")
def azurite():
    if not os.path.exists(BINARY):
        pytest.fail("the blob emulator (third_party/azurite) is not installed")
    server = Azurite()
    yield server
    server.stop()


def cloud_lock_check(url, creds):
    reader = _morvenic.storage.Reader(url, creds=creds)

    def held():
        return any(entry.path.endswith("/index.lock") for entry in reader.list("_morvenic_log"))

    return held


def local_store(tmp_path, _request):
    url = str(tmp_path / "ds")
    return url, None, lambda: os.path.exists(index_lock(url))


def s3_store(tmp_path, request):
    server = request.getfixturevalue("moto")
    bucket = "t-" + uuid.uuid4().hex[:20]
    server.make_bucket(bucket)
    url = f"s3://{bucket}/ds"
    creds = s3_loopback.settings(server.url)
    return url, creds, cloud_lock_check(url, creds)


def azure_store(_tmp_path, request):
    server = request.getfixturevalue("azurite")
    container = "ds" + uuid.uuid4().hex[:12]
    server.create_container(container)
    url = f"azure://{ACCOUNT}/{container}/data/ds"
    return url, server.settings(), cloud_lock_check(url, server.settings())


# The cloud stores give modification times in whole seconds: their window is
# longer than the second that a time can lag behind. A renewal written
# through storage workers busy with the build's own reads can land a second
# late on a loaded machine, so the local store's window is as long.
# The build must outlast the stale window on a fast machine too: a longer
# window takes a build over more rows.
@pytest.mark.parametrize("store, stale", [(local_store, 3), (s3_store, 3), (azure_store, 3)],
                         ids=["local", "s3", "azure"])
def test_a_build_longer_than_the_stale_window_keeps_its_lock_and_keeps_a_second_builder_out(tmp_path, request, store,
                                                                                             stale):
    url, creds, lock_held = store(tmp_path, request)
    env = child_env(f"{stale},200")
    if store is s3_store:
        env = s3_loopback.loopback_environment(env)
    make_dataset(url, 200_000 * stale, creds)
    extra = [json.dumps(creds)] if creds else []
    stop = str(tmp_path / "stop")
    builder = subprocess.Popen([sys.executable, "-c", BUILDER, url] + extra, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    wait_for(lambda: lock_held() or builder.poll() is not None, 120, "the builder took no lock")
    contender = subprocess.Popen([sys.executable, "-c", CONTENDER, url, stop] + extra, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # When each look that found the lock object missing had ended.
    gaps = []
    while builder.poll() is None:
        if not lock_held():
            gaps.append(time.time())
        time.sleep(0.01)
    out, err = builder.communicate()
    assert builder.returncode == 0, err.decode()
    # What the builder logged: a lock taken over shows here (its warnings go
    # to stderr through logging's last-resort handler).
    logged = err.decode()
    assert "was taken over" not in logged, logged[-2000:]
    logged = logged[-2000:]
    started, ended = (float(t) for t in out.split())
    with open(stop, "w"):
        pass
    out, err = contender.communicate(timeout=120)
    assert contender.returncode == 0, err.decode()
    tries = [line.split() for line in out.decode().splitlines()]
    refused = [float(t) for kind, t, *_ in tries if kind == "refused"]
    built = [float(end) for kind, _, end in (t for t in tries if t[0] == "built")]
    # Refusals went on after several stale windows had passed since the
    # build took its lock, and no second build ran beside it.
    assert refused and max(refused) - started > 1.5 * stale, (started, ended, refused[:3], refused[-3:], built, logged)
    # A renewal replaces the object by a rename: it is there throughout the
    # build, and goes with the build's end. A refusal means the builder's
    # lock was there when the contender looked (only the builder holds one
    # while the contender is refused), so a look that found it missing and
    # ended before a refused try began is a gap in the middle of the build.
    # (No bound in time: however long a loaded machine keeps the builder
    # from noting its end, the order of these moments stays.)
    assert [t for t in gaps if t < max(refused)] == [], (gaps[:5], max(refused), logged)
    assert not lock_held()


def test_builders_killed_at_random_points_keep_other_builds_out_for_one_stale_window_at_most(tmp_path):
    stale = 3
    env = child_env(f"{stale},500")
    url = str(tmp_path / "ds")
    ds = make_dataset(url, 30_000)
    lock = index_lock(url)
    rng = random.Random(11)
    left = 0
    for round_ in range(6):
        scope = f"round {round_}"
        builder = subprocess.Popen([sys.executable, "-c", BUILDER, url], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        # Killed at a random point of its build, or of its start-up.
        if round_ % 3 == 2:
            time.sleep(rng.uniform(0.0, 1.0))
        else:
            # Soon after it took its lock, so that a fast machine still
            # kills most builds before they end.
            wait_for(lambda: os.path.exists(lock) or builder.poll() is not None, 120, scope)
            time.sleep(rng.uniform(0.0, 0.3))
        builder.send_signal(signal.SIGKILL)
        _, err = builder.communicate(timeout=60)
        assert builder.returncode in (0, -signal.SIGKILL), err.decode()
        killed_at = time.time()
        left += os.path.exists(lock)
        stop = str(tmp_path / f"stop{round_}")
        contender = subprocess.Popen([sys.executable, "-c", CONTENDER, url, stop], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        try:
            out, err = contender.communicate(timeout=stale + 60)
        finally:
            with open(stop, "w"):
                pass
        assert contender.returncode == 0, (scope, err.decode())
        tries = [line.split() for line in out.decode().splitlines()]
        assert tries and tries[-1][0] == "built", (scope, tries[-3:])
        # The lock left behind was renewed before the kill: it is swept one
        # stale window after that, so no try begun later is refused, however
        # long the tries before the build took.
        assert all(float(t) - killed_at <= stale + 1.0 for kind, t, *_ in tries if kind == "refused"), scope
        assert not os.path.exists(lock), scope
        # Rows for the next round's build.
        add_rows(ds, 10_000, round_ + 1)
    assert left >= 2, left
    assert len(_morvenic.open_read_only(url)) == 30_000 + 6 * 10_000


def test_a_killed_builders_lock_is_swept_after_120_seconds_without_renewal(tmp_path):
    url = str(tmp_path / "ds")
    make_dataset(url, 30_000)
    lock = index_lock(url)
    for attempt in range(10):
        builder = subprocess.Popen([sys.executable, "-c", BUILDER, url], env=child_env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        wait_for(lambda: os.path.exists(lock) or builder.poll() is not None, 120, "the builder took no lock")
        builder.send_signal(signal.SIGKILL)
        _, err = builder.communicate(timeout=60)
        assert builder.returncode in (0, -signal.SIGKILL), err.decode()
        if os.path.exists(lock):
            break
    assert os.path.exists(lock), attempt
    ds = _morvenic.open(url)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    refused = "another index build is in progress"
    for age, swept in [(0, False), (119, False), (121, True)]:
        if age:
            then = time.time() - age
            os.utime(lock, (then, then))
        if swept:
            ds.build_indexes()
        else:
            with pytest.raises(RuntimeError, match=refused):
                ds.build_indexes()
    assert not os.path.exists(lock)


# One try at a build: "refused" or "built".
ONE_TRY = textwrap.dedent("""
    import sys, _morvenic
    ds = _morvenic.open(sys.argv[1])
    ds.indexing_mode = _morvenic.IndexingMode.Always
    try:
        ds.build_indexes()
    except RuntimeError as e:
        if "another index build is in progress" not in str(e):
            raise
        print("refused")
    else:
        print("built")
""")


# The lock objects that a live builder with the standard lease, a killed one
# with a 2 s lease and an older writer (an empty object) leave, each aged
# to seconds at which a contender started with a 1 s lease of its own
# answers as written: only the lease written in the object counts.
@pytest.mark.parametrize("text, answers", [
    (b"stale_after_seconds=120\n", [(5, "refused"), (119, "refused"), (121, "built")]),
    (b"stale_after_seconds=2\n", [(1, "refused"), (3, "built")]),
    (b"", [(5, "refused"), (119, "refused"), (121, "built")]),
], ids=["standard", "short", "empty"])
def test_a_contender_with_a_short_lease_judges_the_lock_by_the_lease_written_in_it(tmp_path, text, answers):
    url = str(tmp_path / "ds")
    make_dataset(url, 2_000)
    lock = index_lock(url)
    with open(lock, "wb") as f:
        f.write(text)
    for age, answer in answers:
        then = time.time() - age
        os.utime(lock, (then, then))
        done = subprocess.run([sys.executable, "-c", ONE_TRY, url], env=child_env("1,200"), capture_output=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        assert done.stdout.decode().split() == [answer], age
    assert not os.path.exists(lock)
