"""The blocking query call from Python: its failures raised as the query
language gives them, and queries from several threads at once, short ones
(ending while the caller still watches) and long ones (ending after it
sleeps), while another thread appends and commits. Every result is compared
with the values written or with numpy."""
import threading

import numpy as np
import pytest

import _morvenic
from thread_runs import run_to_end

BATCH = 100
BATCHES = 40
WAIT_SECONDS = 120


@pytest.fixture
def small(tmp_path):
    ds = _morvenic.create(str(tmp_path / "small"), schema={"id": np.int64})
    ds.append({"id": np.arange(10, dtype=np.int64)})
    ds.commit("ten rows")
    return ds


@pytest.mark.parametrize("query, dialect, error, message", [
    ("SELEC *", "sqx", RuntimeError, "^Pos 0 - syntax error"),
    ("SELECT * WHERE", "sqx", RuntimeError, "syntax error"),
    ("SELECT * WHERE missing > 1", "sqx", RuntimeError, "missing"),
    ("SELECT * LIMIT 1", "sql", ValueError, "^dialect must be 'sqx' or 'postgres'$"),
])
def test_a_blocking_query_raises_the_failure_of_its_start(small, query, dialect, error, message):
    with pytest.raises(error, match=message):
        small.query(query, dialect=dialect)
    # The failure leaves the dataset usable.
    result = small.query("SELECT * WHERE id > 6")
    assert result["id"][0:len(result)].tolist() == [7, 8, 9]


def test_queries_from_several_threads_while_another_commits(tmp_path):
    rng = np.random.default_rng(3)
    values = rng.random(200_000, dtype=np.float32)
    large = _morvenic.create(str(tmp_path / "large"), schema={"x": np.float32})
    large.append({"x": values})
    large.commit("values")
    expected_large = int((values > 0.5).sum())

    growing = _morvenic.create(str(tmp_path / "growing"), schema={"id": np.int64})
    growing.append({"id": np.arange(BATCH, dtype=np.int64)})
    growing.commit("first batch")

    failures = []
    done = threading.Event()

    def commits():
        try:
            for k in range(1, BATCHES):
                growing.append({"id": np.arange(k * BATCH, (k + 1) * BATCH, dtype=np.int64)})
                growing.commit(f"batch {k}")
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(f"commits: {e!r}")
        finally:
            done.set()

    def short_queries():
        seen = 0
        try:
            while not done.is_set() or seen == 0:
                result = growing.query("SELECT * WHERE id >= 0")
                ids = np.asarray(result["id"][0:len(result)])
                # Rows come in id order, a prefix of what was written, never
                # fewer than an earlier query saw.
                if not np.array_equal(ids, np.arange(len(ids))) or len(ids) < seen:
                    failures.append(f"short: {len(ids)} rows after {seen}")
                    return
                seen = len(ids)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(f"short: {e!r}")

    def long_queries():
        try:
            while not done.is_set():
                found = len(large.query("SELECT * WHERE x > 0.5"))
                if found != expected_large:
                    failures.append(f"long: {found} rows, numpy finds {expected_large}")
                    return
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(f"long: {e!r}")

    threads = [threading.Thread(target=commits)]
    threads += [threading.Thread(target=short_queries) for _ in range(3)]
    threads += [threading.Thread(target=long_queries) for _ in range(2)]
    run_to_end(threads, WAIT_SECONDS, "a query thread did not finish in time")
    assert failures == []
    final = growing.query("SELECT * WHERE id >= 0")
    assert np.array_equal(np.asarray(final["id"][0:len(final)]), np.arange(BATCH * BATCHES))
