"""The process-wide settings objects `client` (platform endpoint) and
`telemetry_client` (telemetry endpoint and key)."""
import os
import socket
import subprocess
import sys
import textwrap

import pytest

import _morvenic


@pytest.fixture
def restored_settings():
    """Puts the process-wide settings back after a test changes them."""
    saved = (_morvenic.client.endpoint, _morvenic.telemetry_client.endpoint, _morvenic.telemetry_client.api_key)
    yield
    _morvenic.client.endpoint = saved[0]
    _morvenic.telemetry_client.endpoint = saved[1]
    _morvenic.telemetry_client.api_key = saved[2]


def closed_loopback_port():
    """A loopback port nothing listens on: telemetry's start-up check to it is
    refused at once, so setting an endpoint never reaches off the machine."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CLOSED = f"http://127.0.0.1:{closed_loopback_port()}"


def run_python(code, **env):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), **env})
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_attributes_are_the_same_objects_of_their_classes():
    assert isinstance(_morvenic.client, _morvenic.Client)
    assert isinstance(_morvenic.telemetry_client, _morvenic.TelemetryClient)
    assert _morvenic.client is _morvenic.client
    assert _morvenic.telemetry_client is _morvenic.telemetry_client


@pytest.mark.parametrize("cls", ["Client", "TelemetryClient"])
def test_settings_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"_morvenic.{cls}: No constructor defined!"):
        getattr(_morvenic, cls)()


@pytest.mark.parametrize("configured, expected", [
    (None, "https://app.tallowmere.ai"),
    ("https://platform.example/api", "https://platform.example/api"),
])
def test_client_starts_with_the_default_platform_endpoint(configured, expected):
    env = {} if configured is None else {"MORVENIC_PLATFORM_ENDPOINT": configured}
    base = {k: v for k, v in os.environ.items() if k != "MORVENIC_PLATFORM_ENDPOINT"}
    done = subprocess.run([sys.executable, "-c", "import _morvenic; print(_morvenic.client.endpoint)"],
                          capture_output=True, text=True, timeout=60,
                          env={**base, "PYTHONPATH": os.pathsep.join(sys.path), **env})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_client_endpoint_reads_back_what_was_assigned(restored_settings):
    _morvenic.client.endpoint = "https://platform.example/v2"
    assert _morvenic.client.endpoint == "https://platform.example/v2"
    with pytest.raises(TypeError):
        _morvenic.client.endpoint = 5
    assert _morvenic.client.endpoint == "https://platform.example/v2"


@pytest.mark.parametrize("assigned, stored", [
    (CLOSED, CLOSED + "/"),
    (CLOSED + "/", CLOSED + "/"),
    (CLOSED + "/v1/", CLOSED + "/v1/"),
    ("", ""),
])
def test_telemetry_endpoint_ends_in_one_slash(restored_settings, assigned, stored):
    _morvenic.telemetry_client.endpoint = assigned
    assert _morvenic.telemetry_client.endpoint == stored


@pytest.mark.parametrize("key", ["Bearer abc/", " spaced key ", ""])
def test_telemetry_key_is_stored_verbatim(restored_settings, key):
    _morvenic.telemetry_client.api_key = key
    assert _morvenic.telemetry_client.api_key == key
    with pytest.raises(TypeError):
        _morvenic.telemetry_client.api_key = None
    assert _morvenic.telemetry_client.api_key == key


def test_assigned_settings_survive_a_fork():
    out = run_python(f"""
        import os, _morvenic
        _morvenic.client.endpoint = "https://platform.example/forked"
        _morvenic.telemetry_client.endpoint = "{CLOSED}"
        _morvenic.telemetry_client.api_key = "k"
        pid = os.fork()
        if pid == 0:
            same = (_morvenic.client.endpoint, _morvenic.telemetry_client.endpoint,
                    _morvenic.telemetry_client.api_key)
            os._exit(0 if same == ("https://platform.example/forked", "{CLOSED}/", "k") else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        print(_morvenic.client.endpoint)
    """)
    assert out == ["0", "https://platform.example/forked"]


def test_settings_read_and_written_from_many_threads_stay_whole(restored_settings):
    import threading
    import time

    endpoints = [f"{CLOSED}/{i}/" for i in range(4)]
    platforms = [f"https://platform-{i}.example" for i in range(4)]
    seen, failures = set(), []
    start = threading.Barrier(8)
    # A reader may run its reads in one slice of the interpreter lock, before
    # any writer has run: the writers go on until every reader has read a
    # written value or given up, so that reads and writes overlap on any
    # machine.
    readers_left = [4]
    readers_lock = threading.Lock()
    readers_done = threading.Event()

    def writer(i):
        start.wait()
        n = 0
        while n < 300 or not readers_done.is_set():
            _morvenic.telemetry_client.endpoint = endpoints[(i + n) % 4].rstrip("/")
            _morvenic.client.endpoint = platforms[(i + n) % 4]
            n += 1

    def reader():
        start.wait()
        reads, written_seen = 0, False
        deadline = time.monotonic() + 20
        while (reads < 300 or not written_seen) and time.monotonic() < deadline:
            telemetry, platform = _morvenic.telemetry_client.endpoint, _morvenic.client.endpoint
            seen.add(telemetry)
            written_seen = written_seen or telemetry in endpoints
            if telemetry not in endpoints + [restored_value] or platform not in platforms + [restored_platform]:
                failures.append((telemetry, platform))
            reads += 1
        with readers_lock:
            readers_left[0] -= 1
            if readers_left[0] == 0:
                readers_done.set()

    restored_value, restored_platform = _morvenic.telemetry_client.endpoint, _morvenic.client.endpoint
    threads = [threading.Thread(target=writer, args=(i,)) for i in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert seen & set(endpoints)
