"""The interpreter ends while daemon threads wait in native operations: the
process ends with its own exit code, never an abort at the interpreter's
exit, whichever kind of wait the threads are in."""
import os
import subprocess
import sys
import textwrap

import pytest

# Each body loops forever on a daemon thread; `ds` is a committed dataset at
# `location` and `started` is set once the loop has run once.
WAITS = {
    "append and commit": """
        ds.append({"id": np.arange(64)})
        ds.commit("more")
    """,
    "open": """
        _morvenic.open(location)
    """,
    "open read-only and refresh": """
        _morvenic.open_read_only(location).refresh()
    """,
    "storage read": """
        reader.get("data")
    """,
    "exists": """
        _morvenic.exists(location)
    """,
    "batches": """
        for batch in ds.batches(100):
            pass
    """,
    "row read": """
        ds[3]["id"]
    """,
}


@pytest.mark.parametrize("wait", sorted(WAITS))
def test_interpreter_exit_while_daemon_threads_wait(tmp_path, wait):
    location = str(tmp_path / "ds")
    blobs = tmp_path / "blobs"
    blobs.mkdir()
    (blobs / "data").write_bytes(os.urandom(1 << 20))
    body = textwrap.indent(textwrap.dedent(WAITS[wait]), " " * 16)
    code = f"""
import sys, threading
import numpy as np
import _morvenic
location = {location!r}
ds = _morvenic.create(location, schema={{"id": np.int64}})
ds.append({{"id": np.arange(1000)}})
ds.commit("rows")
reader = _morvenic.storage.Reader({str(blobs)!r})
started = threading.Event()
def run():
    while True:
        try:
{body}
        except Exception:
            pass
        started.set()
for _ in range(4):
    threading.Thread(target=run, daemon=True).start()
assert started.wait(60)
print("leaving", flush=True)
sys.exit(7)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert (done.returncode, done.stdout.split()) == (7, ["leaving"]), done.stderr
    assert "terminate called" not in done.stderr
