"""PostgreSQL-dialect queries stopped part way: Ctrl-C during a blocking
query, a future cancelled before or while the engine runs, and cancellations
while other threads query. Each stop raises while the query's read of its
rows is held at an S3 proxy, so that the query cannot have ended first,
however the machine schedules it; the engine may still finish the stopped
query on its own thread once the read is let go, and the queries after it
give the values written."""
import os
import signal
import threading
import time
import uuid

import numpy as np
import pytest

import _morvenic
import s3_loopback
from thread_runs import run_to_end

ROWS = 50_000
CANCELLED = "The async operation was cancelled."
# A fifth of the pairs: well under a second, so that the stopped queries of
# the stress test do not pile up on the engine's workers.
SHORTER = "SELECT count(*) FROM morvenic a, morvenic b WHERE a.id < 10000 AND a.id + b.id = -1"


@pytest.fixture(scope="module")
def data():
    ids = np.arange(ROWS, dtype=np.int64)
    return {"id": ids, "x": ((ids * 7919) % 10007).astype(np.float32) / 10007}


@pytest.fixture
def held(moto, data, aws_loopback_only):
    """A fresh handle of the rows stored on S3 behind a proxy whose next read
    is held until the test lets it go: the handle has read no datafile yet,
    so its first query's read is the one held."""
    proxy = s3_loopback.FaultProxy(moto.url)
    bucket = "interrupts-" + uuid.uuid4().hex[:16]
    moto.make_bucket(bucket)
    url = f"s3://{bucket}/ds"
    creds = s3_loopback.settings(proxy.url)
    stored = _morvenic.create(url, schema={"id": "int64", "x": "float32"}, creds=creds)
    stored.append(data)
    stored.commit("rows")
    handle = _morvenic.open_read_only(url, creds=creds)
    proxy.add(method="GET", action="hold", count=1)
    try:
        yield handle, proxy
    finally:
        proxy.stop()


def interrupt_once_held(proxy):
    """Raises KeyboardInterrupt in the main thread once the proxy holds a
    read; the thread that sends it."""
    def send():
        if proxy.held.wait(60):
            os.kill(os.getpid(), signal.SIGALRM)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


@pytest.fixture(scope="module")
def ds(data, tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("interrupts") / "ds"),
                          schema={"id": "int64", "x": "float32"})
    ds.append(data)
    ds.commit("rows")
    return ds


def column(result, name):
    return list(result[name][0:len(result)])


def check_answers(ds, data, point):
    """The count, a point query and an empty result, against the values
    written."""
    count = ds.query("SELECT count(*) AS n FROM morvenic", dialect="postgres")
    assert column(count, "n") == [ROWS]
    row = ds.query(f"SELECT id, x FROM morvenic WHERE id = {point}", dialect="postgres")
    assert column(row, "id") == [point]
    assert column(row, "x") == [data["x"][point]]
    empty = ds.query("SELECT id FROM morvenic WHERE id < 0", dialect="postgres")
    assert len(empty) == 0


def test_ctrl_c_stops_a_blocking_query_whose_read_is_held_and_the_next_ones_answer(held, data):
    ds, proxy = held

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        sender = interrupt_once_held(proxy)
        with pytest.raises(KeyboardInterrupt):
            ds.query("SELECT count(*) AS n, sum(x) AS s FROM morvenic", dialect="postgres")
        # Raised while the read was still held: a wait blind to the signal
        # would have returned only after it was let go.
        assert proxy.held.is_set() and not proxy.let_go.is_set()
    finally:
        proxy.release.set()
        sender.join()
        signal.signal(signal.SIGALRM, previous)
    check_answers(ds, data, 12345)


# Whether the future is cancelled at once (before its worker starts it, or
# just as it does) or once the engine's read of the rows is held.
@pytest.mark.parametrize("when", ["at once", "read held"])
def test_a_cancelled_future_raises_the_cancellation_and_the_next_queries_answer(held, data, when):
    ds, proxy = held
    try:
        future = ds.query_async("SELECT count(*) AS n, sum(x) AS s FROM morvenic", dialect="postgres")
        if when == "read held":
            assert proxy.held.wait(60), "the query read no rows"
        future.cancel()
        with pytest.raises(Exception, match=CANCELLED):
            future.result()
        # The cancellation did not wait for the held read.
        assert not proxy.let_go.is_set()
        assert not future.is_completed()
    finally:
        proxy.release.set()
    check_answers(ds, data, 777)


def test_threads_querying_while_another_cancels_long_queries_get_their_rows(ds, data):
    failures = []
    rounds = [0] * 6
    stop = threading.Event()

    def query(seed):
        rng = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                point = int(rng.integers(ROWS))
                check_answers(ds, data, point)
                rounds[seed] += 1
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(repr(error))
            stop.set()

    def cancel():
        try:
            # Twelve cancellations at least, and until every querying thread
            # has answered once while they go on.
            delays = [0.0, 0.01, 0.05, 0.1] * 3
            while (delays or min(rounds) == 0) and not stop.is_set():
                delay = delays.pop(0) if delays else 0.05
                future = ds.query_async(SHORTER, dialect="postgres")
                time.sleep(delay)
                future.cancel()
                try:
                    future.result()
                    failures.append("a cancelled query gave a result")
                except Exception as error:  # noqa: BLE001 - checked here
                    if str(error) != CANCELLED:
                        failures.append(repr(error))
                time.sleep(0.1)
        finally:
            stop.set()

    threads = [threading.Thread(target=query, args=(seed,)) for seed in range(6)]
    threads.append(threading.Thread(target=cancel))
    run_to_end(threads, 120)
    assert failures == []
    # Every querying thread overlapped the cancellations.
    assert min(rounds) > 0
