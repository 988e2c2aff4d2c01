"""An index build that fails leaves nothing behind: its transaction leaves
the commit queue and its lock is released at once, so the next commit of the
handle returns and a build in another process gets the lock; the failure is
the build's own (naming the column), never the outcome of the data commit
that ran it; and a shape that no block could ever hold is refused when the
index is created or the rows are appended."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _morvenic
from _morvenic import types as t

BUILD_FAILED = "Building the index of column 'm' failed: Invalid Operation: Quantization requires arrays of size divisible by 8"


def within(seconds, call):
    """The call's result, failing the test when it has not returned in time
    (a commit stuck behind a transaction that never commits)."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except Exception as e:  # reported to the caller
            out["error"] = e

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "the call did not return"
    if "error" in out:
        raise out["error"]
    return out.get("value")


def matrices(n, values_per_row):
    rng = np.random.default_rng(values_per_row)
    return [rng.standard_normal((1, values_per_row)).astype(np.float32) for _ in range(n)]


def unindexable(path):
    """Matrix rows of 5 values each, committed before the index existed."""
    ds = _morvenic.create(path, schema={"id": "int64", "m": list[list[np.float32]]})
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(6), "m": matrices(6, 5)})
    ds.commit("rows")
    ds["m"].create_index("pooled_quantized")
    ds.commit("index")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    return ds


BUILD_IN_CHILD = textwrap.dedent("""
    import sys, _morvenic
    ds = _morvenic.open(sys.argv[1])
    ds.indexing_mode = _morvenic.IndexingMode.Always
    try:
        ds.build_indexes()
        print("built")
    except Exception as e:
        print(str(e))
""")


def build_in_child(url):
    done = subprocess.run([sys.executable, "-c", BUILD_IN_CHILD, url], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return done.stdout.strip().splitlines()[-1]


def test_a_failed_build_frees_the_queue_and_the_lock(tmp_path):
    url = str(tmp_path / "ds")
    ds = unindexable(url)
    with pytest.raises(Exception) as failed:
        within(60, ds.build_indexes)
    assert BUILD_FAILED in str(failed.value)
    # No index lock is left behind.
    assert not any(name == "index.lock" for _, _, files in os.walk(os.path.join(url, "_morvenic_log"))
                   for name in files)
    # The handle's next commit returns, with indexing off and on.
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": [6], "m": matrices(1, 8)})
    within(60, lambda: ds.commit("after the failed build"))
    # A build in another process gets the lock (and meets the same rows).
    assert build_in_child(url) == BUILD_FAILED
    # And this handle's build does too, again and again.
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for _ in range(2):
        with pytest.raises(Exception, match="Building the index of column 'm' failed"):
            within(60, ds.build_indexes)
    reopened = _morvenic.open(url)
    assert list(np.asarray(reopened["id"][:]).ravel()) == [0, 1, 2, 3, 4, 5, 6]
    assert [v.message for v in reopened.history][-1] == "after the failed build"


def test_the_build_after_a_commit_does_not_fail_the_durable_commit(tmp_path):
    url = str(tmp_path / "ds")
    ds = unindexable(url)
    ds.append({"id": [6], "m": matrices(1, 8)})
    # The data commit is stored; the build that follows it fails on the old
    # rows, which the commit does not report as its own failure.
    within(60, lambda: ds.commit("data"))
    assert [v.message for v in _morvenic.open(url).history][-1] == "data"
    ds.append({"id": [7], "m": matrices(1, 16)})
    within(60, lambda: ds.commit("more data"))
    reopened = _morvenic.open(url)
    assert list(np.asarray(reopened["id"][:]).ravel()) == list(range(8))
    assert build_in_child(url) == BUILD_FAILED


def test_rows_no_block_could_hold_are_refused_when_appended(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "m": list[list[np.float32]]})
    ds["m"].create_index("pooled_quantized")
    ds.commit("index")
    for values_per_row, token_rows in [(5, 1), (3, 2), (12, 1)]:
        with pytest.raises(Exception, match="Quantization requires arrays of size divisible by 8"):
            ds.append({"id": [0], "m": [np.ones((token_rows, values_per_row), np.float32)]})
        ds.rollback()
    # 2 x 4 and 3 x 8 values are taken, in one batch and row by row.
    ds.append({"id": [0, 1], "m": [np.ones((2, 4), np.float32), np.ones((3, 8), np.float32)]})
    ds.commit("taken")
    assert len(ds) == 2


@pytest.mark.parametrize("dims, refused", [(12, True), (5, True), (16, False)])
def test_a_quantized_embedding_of_vectors_it_cannot_hold_is_refused_when_created(tmp_path, dims, refused):
    quantized = t.Embedding(dims, index_type=t.QuantizationType.Binary)
    url = str(tmp_path / "ds")
    if refused:
        with pytest.raises(Exception, match="Invalid index creation for column 'e'"):
            _morvenic.create(url, schema={"e": quantized})
        return
    ds = _morvenic.create(url, schema={"e": quantized})
    ds.append({"e": np.ones((3, dims), np.float32)})
    ds.commit("taken")
    assert len(ds) == 3
