import os
import socket
import subprocess
import sys
import textwrap
import uuid

import pytest

import _morvenic


@pytest.fixture(params=["local", "memory"])
def url(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "ds")
    return "mem://module-functions-" + uuid.uuid4().hex


def test_create_exists_open_delete(url):
    assert _morvenic.exists(url) is False
    ds = _morvenic.create(url)
    assert type(ds).__name__ == "Dataset"
    del ds
    assert _morvenic.exists(url) is True
    assert _morvenic.exists_async(url).result() is True

    opened = _morvenic.open(url)
    assert type(opened).__name__ == "Dataset"
    del opened
    on_branch = _morvenic.open(url + "@main")
    assert type(on_branch).__name__ == "Dataset"
    del on_branch

    read_only = _morvenic.open_read_only(url)
    assert type(read_only) is _morvenic.ReadOnlyDataset
    assert type(_morvenic.open_read_only(url + "@main")) is _morvenic.ReadOnlyDataset
    del read_only

    _morvenic.delete(url)
    assert _morvenic.exists(url) is False
    with pytest.raises(Exception):
        _morvenic.open(url)


def test_async_twins(url):
    future = _morvenic.create_async(url)
    assert type(future).__name__ == "Future"
    assert type(future.result()).__name__ == "Dataset"
    assert type(_morvenic.open_async(url).result()).__name__ == "Dataset"
    assert type(_morvenic.open_read_only_async(url).result()) is _morvenic.ReadOnlyDataset
    done = _morvenic.delete_async(url)
    assert type(done).__name__ == "FutureVoid"
    assert done.wait() is None
    assert _morvenic.exists_async(url).result() is False


def test_open_of_missing_dataset_fails_through_the_future(url):
    future = _morvenic.open_async(url)  # returns before the open has failed
    with pytest.raises(Exception):
        future.result()
    with pytest.raises(Exception):
        _morvenic.open_read_only_async(url).result()


def test_open_of_missing_branch_is_refused(url):
    _morvenic.create(url)
    with pytest.raises(Exception):
        _morvenic.open(url + "@no-such-branch")


def test_delete_leaves_no_stored_object(tmp_path):
    url = str(tmp_path / "ds")
    _morvenic.create(url)
    assert any(os.scandir(url))
    _morvenic.delete(url)
    assert not os.path.exists(url) or not any(os.scandir(url))


def test_delete_of_empty_location_succeeds_and_leaves_it_usable(tmp_path):
    location = tmp_path / "never-created"
    _morvenic.delete(str(location))
    # Nothing was there and the delete made nothing.
    assert _morvenic.exists(str(location)) is False
    assert not location.exists() or not any(location.iterdir())
    # The location then takes a dataset like any other, and a second
    # delete removes that one.
    ds = _morvenic.create(str(location), schema={"id": "int64"})
    ds.append({"id": [4, 5]})
    ds.commit()
    reopened = _morvenic.open_read_only(str(location))
    assert [int(reopened[i]["id"]) for i in range(len(reopened))] == [4, 5]
    del reopened
    del ds
    _morvenic.delete(str(location))
    assert _morvenic.exists(str(location)) is False
    assert not location.exists() or not any(location.iterdir())


def test_schema_argument_errors(url):
    with pytest.raises(TypeError, match="Expecting Pydantic model class object"):
        _morvenic.create(url, schema=42)
    with pytest.raises(TypeError, match="Expecting Pydantic model class object"):
        _morvenic.create(url, schema={1: "int64"})
    assert _morvenic.exists(url) is False


def test_schema_of_a_model_like_class(url):
    class BaseModel:
        pass

    class Row(BaseModel):
        model_fields = {}

    # A model without fields gives an empty schema: a dataset without columns.
    ds = _morvenic.create(url, schema=Row)
    assert type(ds).__name__ == "Dataset"
    with pytest.raises(TypeError, match="Expecting Pydantic model class object"):
        _morvenic.create(url + "-2", schema=Row())


def test_global_cache_needs_a_size():
    with pytest.raises(TypeError):
        _morvenic._create_global_cache()
    _morvenic._create_global_cache(1 << 20)
    _morvenic._create_global_cache(0)


INTERRUPT_SCRIPT = textwrap.dedent(
    """
    import os, signal, socket, sys, threading, time
    import _morvenic

    # A parent started without job control (a background `make test`) hands
    # down SIGINT ignored, and Python then keeps it ignored: install the
    # handler that raises KeyboardInterrupt, or the signal below is lost.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    function, kind, where = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind == "fifo":
        # Every stored file becomes a FIFO: reading one blocks until a writer
        # comes, and none does.
        _morvenic.create(where)
        for root, _, files in os.walk(where):
            for name in files:
                path = os.path.join(root, name)
                os.remove(path)
                os.mkfifo(path)
        url = where
    else:
        # The storage pool shrunk to one worker, and that worker blocked in
        # the read of a FIFO: every later storage task waits behind it.
        os.makedirs(where)
        os.mkfifo(os.path.join(where, "blocker"))
        _morvenic.storage.set_concurrency(1)
        blocked = _morvenic.storage.Reader(where).get_async("blocker")
        time.sleep(0.2)
        url = where

    sent = []
    def interrupt():
        time.sleep(1.2)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        result = getattr(_morvenic, function)(url)
        print("RETURNED", result)
    except KeyboardInterrupt:
        print("INTERRUPTED %.3f" % (time.monotonic() - sent[0]))
    except Exception as e:
        print("FAILED", type(e).__name__, e)
    sys.stdout.flush()
    # Blocked storage threads would keep a normal exit waiting.
    os._exit(0)
    """
)


@pytest.mark.parametrize("function,kind", [("open", "fifo"), ("open_read_only", "fifo"),
                                           ("open_read_only", "busy"), ("exists", "busy")])
def test_keyboard_interrupt_during_a_slow_open(function, kind, tmp_path):
    done = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, function, kind, str(tmp_path / "ds")],
                          capture_output=True, text=True, timeout=60)
    lines = [line for line in done.stdout.splitlines() if line.strip()]
    assert lines, done.stderr
    words = lines[-1].split()
    assert words[0] == "INTERRUPTED", done.stdout + done.stderr
    # Handled at the end of the 500 ms slice that the signal fell into.
    assert float(words[1]) < 0.75


def test_delete_through_the_future(tmp_path):
    url = str(tmp_path / "ds")
    _morvenic.create(url)
    _morvenic.delete_async(url).wait()
    assert _morvenic.exists(url) is False
    # The location can hold a new dataset afterwards.
    _morvenic.create(url)
    assert _morvenic.exists(url) is True


def test_open_on_a_branch(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2]})
    ds.commit()
    try:
        ds.branch("dev")
    except TypeError:
        pass  # the branch exists even while its Python class is not bound
    on_dev = _morvenic.open(url + "@dev")
    on_dev.append({"a": [3]})
    on_dev.commit()
    del on_dev
    assert str(_morvenic.open_read_only(url + "@dev")) == "ReadOnlyDataset(columns=(a), length=3)"
    assert str(_morvenic.open_read_only(url)) == "ReadOnlyDataset(columns=(a), length=2)"
    # A pickled read-only dataset reopens on its own branch.
    import pickle
    restored = pickle.loads(pickle.dumps(_morvenic.open_read_only(url + "@dev")))
    assert str(restored) == "ReadOnlyDataset(columns=(a), length=3)"


def test_released_dataset_commits_its_changes(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2, 3]})
    del ds
    import gc
    gc.collect()
    assert str(_morvenic.open_read_only(url)) == "ReadOnlyDataset(columns=(a), length=3)"
    opened = _morvenic.open(url)
    opened.append({"a": [4]})
    del opened
    gc.collect()
    assert str(_morvenic.open_read_only(url)) == "ReadOnlyDataset(columns=(a), length=4)"


def test_a_waiting_open_does_not_hold_the_interpreter(tmp_path):
    import threading
    import time

    url = str(tmp_path / "ds")
    _morvenic.create(url)
    fifos = []
    for root, _, files in os.walk(url):
        for name in files:
            path = os.path.join(root, name)
            os.remove(path)
            os.mkfifo(path)
            fifos.append(path)
    outcome = []

    def slow_open():
        try:
            outcome.append(_morvenic.open_read_only(url))
        except Exception as e:  # the FIFOs hold no dataset
            outcome.append(e)

    waiter = threading.Thread(target=slow_open)
    waiter.start()
    time.sleep(0.3)
    # Python code and other bindings run while the open waits.
    assert waiter.is_alive() and not outcome
    other = "mem://while-waiting-" + uuid.uuid4().hex
    _morvenic.create(other)
    assert _morvenic.exists(other) is True
    # Unblock the reads: a writer that comes and goes gives them end of file.
    deadline = time.monotonic() + 20
    while waiter.is_alive() and time.monotonic() < deadline:
        for path in fifos:
            try:
                os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader on this one right now
        waiter.join(0.05)
    assert not waiter.is_alive()
    assert len(outcome) == 1
