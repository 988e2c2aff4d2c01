"""Staged rows through the write-ahead log: publishing from one process,
reading them from another before any fold, folding them into committed
rows, and the fold settings of a handle."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvenic


def run_python(code):
    env = dict(os.environ)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


def wal_entry_files(url):
    folder = os.path.join(url, "_morvenic_wal", "main")
    if not os.path.isdir(folder):
        return []
    return sorted(name for name in os.listdir(folder) if name.endswith(".wal"))


@pytest.fixture
def url(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"n": "int64", "label": "text"})
    ds.append({"n": [100, 101], "label": ["c0", "c1"]})
    ds.commit("committed rows")
    return path


def column(ds, name):
    values = ds[name][:]
    values = values.tolist() if hasattr(values, "tolist") else list(values)
    return [v.item() if isinstance(v, np.generic) else v for v in values]


def test_rows_published_by_another_process_are_read_before_and_after_the_fold(url):
    run_python(f"""
        import _morvenic
        ds = _morvenic.open({url!r})
        ds.wal_read_enabled = True
        print(ds.publish_wal_insert({{"n": [1, 2, 3], "label": ["a", "b", "c"]}}))
        print(ds.publish_wal_insert({{"n": [4], "label": ["d"]}}))
    """)
    assert len(wal_entry_files(url)) == 2

    reader = _morvenic.open(url)
    assert len(reader) == 2
    reader.wal_read_enabled = True
    reader.refresh()
    assert len(reader) == 6
    assert column(reader, "n") == [100, 101, 1, 2, 3, 4]
    assert column(reader, "label") == ["c0", "c1", "a", "b", "c", "d"]
    assert reader[3]["label"] == "b"

    folder = _morvenic.open(url)
    folder.wal_read_enabled = True
    folder.fold_now()
    assert wal_entry_files(url) == []
    assert column(folder, "n") == [100, 101, 1, 2, 3, 4]

    reader.refresh()
    assert column(reader, "n") == [100, 101, 1, 2, 3, 4]
    plain = _morvenic.open(url)
    assert plain.wal_read_enabled is False
    assert column(plain, "n") == [100, 101, 1, 2, 3, 4]
    assert column(plain, "label") == ["c0", "c1", "a", "b", "c", "d"]


def test_the_publishing_handle_sees_its_rows_at_once_and_folds_them_when_due(url):
    ds = _morvenic.open(url)
    ds.wal_read_enabled = True
    assert ds.wal_fold_max_entries == 512
    ds.wal_fold_max_entries = 2
    # Sequence numbers count this process's publishes into the folder of
    # "main", whichever dataset earlier tests published into.
    first = ds.publish_wal_insert({"n": np.array([7, 8], dtype=np.int64), "label": ["x", "y"]})
    assert column(ds, "n") == [100, 101, 7, 8]
    assert ds.fold_if_due() is False
    assert ds.publish_wal_insert({b"n": [9], "label": ["z"]}) == first + 1
    assert ds.fold_if_due() is True
    assert wal_entry_files(url) == []
    assert column(_morvenic.open(url), "n") == [100, 101, 7, 8, 9]
    assert ds.fold_if_due() is False


def test_without_the_flag_nothing_is_staged_or_folded(url):
    ds = _morvenic.open(url)
    assert ds.fold_if_due() is False
    assert ds.fold_now() is None
    with pytest.raises(RuntimeError, match="publish_wal_insert requires the WAL flag; enable wal_read_enabled on "
                                           "this handle"):
        ds.publish_wal_insert({"n": [1]})
    assert wal_entry_files(url) == []


def test_uncommitted_appends_block_the_publish_and_the_folds(url):
    ds = _morvenic.open(url)
    ds.wal_read_enabled = True
    ds.append({"n": [5], "label": ["p"]})
    with pytest.raises(RuntimeError, match="cannot be mixed with uncommitted appended rows"):
        ds.publish_wal_insert({"n": [1], "label": ["q"]})
    for fold in (ds.fold_now, ds.fold_if_due):
        with pytest.raises(RuntimeError, match="Cannot fold WAL with uncommitted changes"):
            fold()
    assert wal_entry_files(url) == []


def test_bad_arguments_stage_nothing(url):
    ds = _morvenic.open(url)
    ds.wal_read_enabled = True
    with pytest.raises(TypeError):
        ds.publish_wal_insert({1: [1]})
    with pytest.raises(Exception):
        ds.publish_wal_insert({"a": [1], "b": [object()], "c": [2]})
    assert wal_entry_files(url) == []
    assert len(ds) == 2


def test_fold_settings_and_observed_rates(url):
    ds = _morvenic.open(url)
    ds.wal_read_enabled = True
    assert ds.wal_fold_adaptive is False
    ds.wal_fold_max_entries = -3
    assert ds.wal_effective_fold_max_entries == -3
    ds.wal_fold_adaptive = True
    assert ds.wal_fold_adaptive is True
    # No refresh observed: the upper bound.
    assert ds.wal_effective_fold_max_entries == 1024
    assert ds.wal_observed_refresh_rate == 0.0
    ds.refresh()
    ds.refresh()
    assert ds.wal_observed_refresh_rate > 0.0
    # Refreshes but fewer than two publishes: the lower bound.
    assert ds.wal_effective_fold_max_entries == 64
    for k in range(3):
        ds.publish_wal_insert({"n": [k], "label": ["r"]})
    assert ds.wal_observed_publish_rate > 0.0
    assert 64 <= ds.wal_effective_fold_max_entries <= 1024
    ds.set_wal_fold_calibration(60.0, 0.0)
    assert ds.wal_effective_fold_max_entries == 1024
    assert "h_per_read" in type(ds).set_wal_fold_calibration.__doc__


def test_a_handle_reading_while_another_thread_publishes(url):
    import threading
    writer = _morvenic.open(url)
    writer.wal_read_enabled = True
    reader = _morvenic.open(url)
    reader.wal_read_enabled = True
    stop = threading.Event()
    errors = []

    def read():
        try:
            while not stop.is_set():
                reader.refresh()
                assert len(column(reader, "n")) == len(reader)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    thread = threading.Thread(target=read)
    thread.start()
    for k in range(20):
        writer.publish_wal_insert({"n": [k], "label": ["t"]})
    stop.set()
    thread.join()
    assert errors == []
    reader.refresh()
    assert column(reader, "n") == [100, 101] + list(range(20))
    writer.fold_now()
    reader.refresh()
    assert column(reader, "n") == [100, 101] + list(range(20))


def test_a_forked_child_and_its_parent_publish_entries_of_their_own(url):
    # Both processes publish to one log right after the fork. A child that
    # kept its parent's writer id and sequences would name its entry as the
    # parent names its own, and one of the two would hide the other.
    ds = _morvenic.open(url)
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"n": [1], "label": ["before"]})
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            child = _morvenic.open(url)
            child.wal_read_enabled = True
            child.publish_wal_insert({"n": [2], "label": ["child"]})
            status = 0
        finally:
            os.write(write_end, bytes([status]))
            os._exit(status)
    os.close(write_end)
    ds.publish_wal_insert({"n": [3], "label": ["parent"]})
    assert os.read(read_end, 1) == b"\x00"
    os.close(read_end)
    assert os.waitpid(pid, 0)[1] == 0
    assert len(wal_entry_files(url)) == 3

    reader = _morvenic.open(url)
    reader.wal_read_enabled = True
    reader.refresh()
    assert sorted(zip(column(reader, "n"), column(reader, "label"))) == [
        (1, "before"), (2, "child"), (3, "parent"), (100, "c0"), (101, "c1")]
