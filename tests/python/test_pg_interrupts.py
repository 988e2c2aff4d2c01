"""PostgreSQL-dialect queries stopped part way: Ctrl-C during a blocking
query, a future cancelled before or while the engine runs, and cancellations
while other threads query. Each stop raises at once, while the engine may
still finish the stopped query on its own thread; the queries after it give
the values written."""
import signal
import threading
import time

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

ROWS = 50_000
CANCELLED = "The async operation was cancelled."
# Every pair of rows is compared and none matches: 2.5e9 comparisons, some
# seconds of the engine's single thread.
LONG = "SELECT count(*) FROM morvenic a, morvenic b WHERE a.id + b.id = -1"
# A fifth of the pairs: well under a second, so that the stopped queries of
# the stress test do not pile up on the engine's workers.
SHORTER = "SELECT count(*) FROM morvenic a, morvenic b WHERE a.id < 10000 AND a.id + b.id = -1"


@pytest.fixture(scope="module")
def data():
    ids = np.arange(ROWS, dtype=np.int64)
    return {"id": ids, "x": ((ids * 7919) % 10007).astype(np.float32) / 10007}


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


def test_ctrl_c_stops_a_blocking_query_within_half_a_second_and_the_next_ones_answer(ds, data):
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            ds.query(LONG, dialect="postgres")
        elapsed = time.monotonic() - started
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The interrupt lands at 0.3 s and the wait looks at it at most half a
    # second later, long before the engine is through the pairs.
    assert elapsed < 1.5
    check_answers(ds, data, 12345)


# Seconds between starting the query and cancelling its future: before its
# worker starts it (or just as it does), and while the engine runs.
@pytest.mark.parametrize("delay", [0.0, 0.3])
def test_a_cancelled_future_raises_the_cancellation_and_the_next_queries_answer(ds, data, delay):
    future = ds.query_async(LONG, dialect="postgres")
    time.sleep(delay)
    started = time.monotonic()
    future.cancel()
    with pytest.raises(Exception, match=CANCELLED):
        future.result()
    assert time.monotonic() - started < 1.0
    assert not future.is_completed()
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
            for delay in [0.0, 0.01, 0.05, 0.1] * 3:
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
