"""A Future or FutureVoid delivers its outcome once: by result()/wait() or by await."""

import asyncio
import threading
import uuid

import numpy as np
import pytest

import _morvenic

TAKEN = "^Future callback already set$"
TAKEN_VOID = "^Callback already set$"


@pytest.fixture
def ds():
    ds = _morvenic.create(f"mem://delivery-{uuid.uuid4().hex}", schema={"id": "int64", "name": "text"})
    ds.append({"id": [10, 20, 30], "name": ["a", "b", "c"]})
    ds.commit("three rows")
    return ds


def awaited(future):
    async def body():
        return await future
    return asyncio.run(body())


def by_result(future):
    return future.result()


def by_wait(future):
    return future.wait()


# Each way of starting a value future, with the value it delivers.
VALUE_FUTURES = [
    ("row cell", lambda ds: ds[1].get_async("id"), 20),
    ("row bytes", lambda ds: ds[2].get_bytes_async("name"), b"c"),
    ("range", lambda ds: ds[0:2].get_async("name"), ["a", "b"]),
    ("column rows", lambda ds: ds["id"].get_async([2, 0]), [30, 10]),
    ("query", lambda ds: ds.query_async("SELECT * WHERE id > 15"), 2),
]


def plain(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, _morvenic.DatasetView):
        return len(value)
    return value


@pytest.mark.parametrize("what, start, expected", VALUE_FUTURES, ids=[c[0] for c in VALUE_FUTURES])
@pytest.mark.parametrize("first", [by_result, awaited], ids=["result", "await"])
@pytest.mark.parametrize("second", [by_result, awaited], ids=["then result", "then await"])
def test_a_future_delivers_once(ds, what, start, expected, first, second):
    future = start(ds)
    assert plain(first(future)) == expected
    assert future.is_completed()
    with pytest.raises(RuntimeError, match=TAKEN):
        second(future)


@pytest.mark.parametrize("first", [by_wait, awaited], ids=["wait", "await"])
@pytest.mark.parametrize("second", [by_wait, awaited], ids=["then wait", "then await"])
def test_a_void_future_delivers_once(ds, first, second):
    future = ds[0].set_async("id", 11)
    assert first(future) is None
    assert ds[0]["id"] == 11
    with pytest.raises(RuntimeError, match=TAKEN_VOID):
        second(future)


def test_a_failure_is_delivered_once_too(ds):
    future = ds[0].get_bytes_async("missing")
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'missing' does not exist"):
        future.result()
    with pytest.raises(RuntimeError, match=TAKEN):
        future.result()


@pytest.mark.parametrize("start, take", [
    (lambda ds: ds[0].get_bytes_async("missing"), by_result),
    (lambda ds: ds[0].set_async("missing", 1), by_wait),
], ids=["Future", "FutureVoid"])
def test_a_failure_keeps_its_type_on_result_and_is_a_runtime_error_on_await(ds, start, take):
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'missing' does not exist"):
        take(start(ds))
    with pytest.raises(RuntimeError, match="^Column 'missing' does not exist$") as raised:
        awaited(start(ds))
    assert not isinstance(raised.value, _morvenic.ColumnDoesNotExistError)


@pytest.mark.parametrize("start, take, expected, name_after", [
    (lambda ds: ds[2].get_async("name"), by_result, "c", "c"),
    (lambda ds: ds[2].set_async("name", "z"), by_wait, None, "z"),
], ids=["Future", "FutureVoid"])
def test_an_await_without_an_event_loop_leaves_the_future_unclaimed(ds, start, take, expected, name_after):
    # A thread that is not the main thread has no event loop to give, so the
    # await fails before the future is claimed; result()/wait() still work.
    future = start(ds)
    failures = []

    def await_without_loop():
        try:
            future.__await__()
        except RuntimeError as error:
            failures.append(str(error))

    worker = threading.Thread(target=await_without_loop)
    worker.start()
    worker.join()
    assert len(failures) == 1 and "event loop" in failures[0]
    assert take(future) == expected
    assert ds[2]["name"] == name_after
