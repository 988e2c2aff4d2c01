"""Futures of operations that are cancelled before they end: taking the
result, waiting and awaiting end with the cancellation, never hang."""

import asyncio
import socket
import threading

import pytest

import _morvenic
from _morvenic import storage

CANCELLED = "The async operation was cancelled."


@pytest.fixture
def silent_server():
    """A loopback HTTP server that accepts connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []
    done = threading.Event()

    def serve():
        listener.settimeout(0.1)
        while not done.is_set():
            try:
                connection, _ = listener.accept()
                held.append(connection)
            except OSError:
                continue

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/data"
    done.set()
    thread.join()
    for connection in held:
        connection.close()
    listener.close()


def pending_read(url):
    future = storage.Reader(url).get_async("object")
    assert not future.is_completed()
    return future


def test_result_of_a_cancelled_future_raises_the_cancellation(silent_server):
    future = pending_read(silent_server)
    future.cancel()
    with pytest.raises(Exception, match=CANCELLED):
        future.result()
    assert not future.is_completed()


def test_result_already_waiting_ends_when_another_thread_cancels(silent_server):
    future = pending_read(silent_server)
    outcome = []

    def wait():
        try:
            future.result()
        except Exception as error:  # noqa: BLE001 - checked below
            outcome.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    future.cancel()
    waiter.join(timeout=30)
    assert not waiter.is_alive()
    assert outcome == [CANCELLED]


def test_an_awaited_future_cancelled_ends_the_await(silent_server):
    async def body():
        future = pending_read(silent_server)
        waiting = asyncio.ensure_future(future_awaiting(future))
        await asyncio.sleep(0.05)
        future.cancel()
        return await asyncio.wait_for(waiting, timeout=30)

    async def future_awaiting(future):
        return await future

    with pytest.raises(asyncio.CancelledError):
        asyncio.run(body())


def test_cancelling_the_awaiting_task_cancels_the_operation(silent_server):
    future = pending_read(silent_server)

    async def body():
        task = asyncio.ensure_future(future_awaiting(future))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    async def future_awaiting(f):
        return await f

    asyncio.run(asyncio.wait_for(body(), timeout=30))
    # The read was stopped, not completed behind the cancelled await.
    assert not future.is_completed()


def test_a_completed_future_keeps_its_value_after_cancel(tmp_path):
    writer = storage.Writer(str(tmp_path))
    writer.set("k", b"value")
    future = storage.Reader(str(tmp_path)).get_async("k")
    while not future.is_completed():
        pass
    future.cancel()
    assert bytes(future.result()) == b"value"


def test_a_converter_error_completes_the_await_with_the_error():
    # A pending number is no bytes array: the result converter refuses it.
    ds = _morvenic.create("mem://cancel-converter", schema={"name": "int64"})
    ds.append({"name": [1]})

    async def body():
        return await ds[0].get_bytes_async("name")

    with pytest.raises(RuntimeError, match="The array is not a bytes array"):
        asyncio.run(asyncio.wait_for(body(), timeout=30))


def test_ctrl_c_stops_a_blocking_read_of_a_silent_store(silent_server):
    import signal
    import time

    reader = storage.Reader(silent_server)
    previous = signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            reader.get("object")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # The read has no time limit and the server never answers: only a wait
    # that saw the signal ends. How soon it saw it depends on the machine;
    # the bound lies far past any machine's.
    assert time.monotonic() - started < 30
