"""Datafiles of numbers appended in pieces are written from the pieces where
they lie: the stored bytes are those the chunk layout gives (version, the
shape runs, the byte-position runs, then every row's bytes in row order),
and a commit whose datafile write is cut short fails, leaves the last
version readable and no partial file, and the next commit stores every
row."""
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvenic

VERSION = b"\x054.7.4"


def column_files(url, before):
    """The files below the folder the dataset made for its column."""
    (folder,) = set(os.listdir(url)) - before
    found = []
    for root, _, names in os.walk(os.path.join(url, folder)):
        found.extend(os.path.join(root, name) for name in names)
    return found


def layout_bytes(values):
    """A chunk of scalar rows: one shape run of no extents over every row,
    one byte run of the value's size over every row, then the values."""
    rows = values.size
    shapes = struct.pack("<III", 1, 1, rows - 1)
    lengths = struct.pack("<IIII", 1, values.dtype.itemsize, 0, rows - 1)
    return VERSION + shapes + lengths + values.tobytes()


@pytest.mark.parametrize(
    "dtype, pieces",
    [
        ("int64", [250_000, 250_000, 250_000, 250_000]),
        ("float32", [1, 99_999, 3]),
        ("uint8", [7, 0, 70_000]),
        ("float64", [5_000, 1, 20_000]),
    ],
)
def test_numbers_appended_in_pieces_are_stored_as_the_layout_gives_them(tmp_path, dtype, pieces):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"x": dtype})
    before = set(os.listdir(url))
    rng = np.random.default_rng(len(pieces))
    values = (rng.random(sum(pieces)) * 250).astype(dtype)
    first = 0
    for rows in pieces:
        ds.append({"x": values[first:first + rows]})
        first += rows
    ds.commit("pieces")
    (datafile,) = column_files(url, before)
    with open(datafile, "rb") as stored:
        assert stored.read() == layout_bytes(values)
    np.testing.assert_array_equal(np.asarray(_morvenic.open(url)["x"][:]), values)


# Run in a process of its own: the file-size limit is the whole process's.
CUT_SHORT = textwrap.dedent(
    """
    import os, resource, signal, sys
    import numpy as np
    import _morvenic

    url = sys.argv[1]
    ds = _morvenic.create(url, schema={"x": "int64"})
    first = np.arange(1000, dtype=np.int64) * 3
    ds.append({"x": first})
    ds.commit("first")
    version = ds.version
    rng = np.random.default_rng(3)
    more = rng.permutation(1_000_000).astype(np.int64)
    for at in range(0, more.size, 250_000):
        ds.append({"x": more[at:at + 250_000]})
    # A datafile of 8 MB written past 2 MB: the write that reaches the limit
    # is short, the next one fails.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (2_000_000, hard))
    try:
        ds.commit("cut short")
        print("committed")
    except Exception as e:
        print("failed:", str(e))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    reopened = _morvenic.open(url)
    assert reopened.version == version
    np.testing.assert_array_equal(np.asarray(reopened["x"][:]), first)
    for root, _, names in os.walk(url):
        for name in names:
            assert ".tmp." not in name, name
            assert os.path.getsize(os.path.join(root, name)) < 2_000_000, name
    ds.commit("second")
    reopened = _morvenic.open(url)
    messages = [entry.message for entry in reopened.history]
    # A compaction of the small commits may come between them.
    assert "cut short" not in messages and messages[-1] == "second" and "first" in messages, messages
    np.testing.assert_array_equal(np.asarray(reopened["x"][:]), np.concatenate([first, more]))
    print("done")
    """
)


def test_a_commit_whose_datafile_write_is_cut_short_fails_and_the_next_commit_stores_every_row(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    run = subprocess.run([sys.executable, "-c", CUT_SHORT, str(tmp_path / "ds")], env=env, capture_output=True,
                         text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].startswith("failed: ") and "File too large" in lines[0], run.stdout
    assert lines[-1] == "done", run.stdout
