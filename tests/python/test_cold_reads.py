"""Reads of datafiles that are not in the page cache: whole columns, ranges
and training loops give the values written, whether all, some or none of
the files' pages are cached, also while another thread commits."""

import os
import shutil
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _morvenic

WIDTH = 32
ROWS_PER_COMMIT = 12_000  # 1.5 MB of rows: one datafile each, read as one large read
COMMITS = 6


def drop_cached(root):
    """Writes the dataset's files back and drops them from the page cache."""
    os.sync()
    for folder, _, names in os.walk(root):
        for name in names:
            try:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            except FileNotFoundError:
                # A writer's temporary file, renamed or removed since the walk.
                continue
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)


def write(path, commits=COMMITS):
    rng = np.random.default_rng(5)
    values = rng.random((commits * ROWS_PER_COMMIT, WIDTH), dtype=np.float32)
    ds = _morvenic.create(str(path), schema={"v": _morvenic.types.Array("float32", shape=[WIDTH]),
                                             "id": np.int64})
    for k in range(commits):
        rows = slice(k * ROWS_PER_COMMIT, (k + 1) * ROWS_PER_COMMIT)
        ds.append({"v": values[rows], "id": np.arange(rows.start, rows.stop, dtype=np.int64)})
        ds.commit(f"part {k}")
    return ds, values


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    path = tmp_path_factory.mktemp("cold") / "ds"
    ds, values = write(path)
    del ds
    return str(path), values


# Which rows are read before the cache is dropped, to leave some datafiles
# (or parts of them) cached and others not.
WARMED = [None, slice(0, ROWS_PER_COMMIT // 2), slice(ROWS_PER_COMMIT, 3 * ROWS_PER_COMMIT + 77)]


@pytest.mark.parametrize("warmed", WARMED)
@pytest.mark.parametrize("read", ["whole", "range", "loop"])
def test_reads_after_the_cache_is_dropped_give_the_values_written(stored, warmed, read):
    path, values = stored
    drop_cached(path)
    view = _morvenic.open_read_only(path)
    if warmed is not None:
        np.testing.assert_array_equal(view["v"][warmed], values[warmed])
    if read == "whole":
        np.testing.assert_array_equal(view["v"][:], values)
    elif read == "range":
        rows = slice(ROWS_PER_COMMIT // 3, len(values) - 1234)
        np.testing.assert_array_equal(view["v"][rows], values[rows])
    else:
        first = 0
        for batch in view.batches(256):
            n = len(batch["id"])
            np.testing.assert_array_equal(batch["v"], values[first:first + n])
            np.testing.assert_array_equal(batch["id"], np.arange(first, first + n))
            first += n
        assert first == len(values)


def test_a_second_loop_after_the_cache_is_dropped_again_gives_the_values_written(stored):
    path, values = stored
    view = _morvenic.open_read_only(path)
    for _ in range(2):
        drop_cached(path)
        got = np.concatenate([batch["v"] for batch in view.batches(512)])
        np.testing.assert_array_equal(got, values)


def write_with_one_datafile_apart(path):
    """The dataset `write` makes, and the largest datafile of its fourth
    commit (its rows of "v")."""
    rng = np.random.default_rng(9)
    values = rng.random((COMMITS * ROWS_PER_COMMIT, WIDTH), dtype=np.float32)
    ds = _morvenic.create(str(path), schema={"v": _morvenic.types.Array("float32", shape=[WIDTH]),
                                             "id": np.int64})

    def files():
        return {os.path.join(d, f) for d, _, names in os.walk(path) for f in names}

    apart = None
    for k in range(COMMITS):
        before = files()
        rows = slice(k * ROWS_PER_COMMIT, (k + 1) * ROWS_PER_COMMIT)
        ds.append({"v": values[rows], "id": np.arange(rows.start, rows.stop, dtype=np.int64)})
        ds.commit(f"part {k}")
        if k == 3:
            apart = max(files() - before, key=os.path.getsize)
    del ds
    assert os.path.getsize(apart) >= ROWS_PER_COMMIT * WIDTH * 4
    return values, apart


@pytest.mark.parametrize("keep", [4096, ROWS_PER_COMMIT * WIDTH * 2])
@pytest.mark.parametrize("read", ["whole", "range", "loop"])
def test_a_datafile_cut_before_a_cold_read_raises_the_short_read_error(tmp_path, read, keep):
    path = tmp_path / "ds"
    values, apart = write_with_one_datafile_apart(path)
    os.truncate(apart, keep)
    drop_cached(path)
    view = _morvenic.open_read_only(str(path))
    expected = (f"Storage reader error: resource: {os.path.relpath(apart, path)} message: requested range exceeds "
                "the object's size ")
    with pytest.raises(RuntimeError) as error:
        if read == "whole":
            view["v"][:]
        elif read == "range":
            view["v"][ROWS_PER_COMMIT:5 * ROWS_PER_COMMIT]
        else:
            for _ in view.batches(256):
                pass
    assert str(error.value) == expected
    # The other datafiles, read cold again, give the values written.
    drop_cached(path)
    np.testing.assert_array_equal(view["v"][:3 * ROWS_PER_COMMIT], values[:3 * ROWS_PER_COMMIT])
    np.testing.assert_array_equal(view["v"][4 * ROWS_PER_COMMIT:], values[4 * ROWS_PER_COMMIT:])


def test_cold_reads_while_another_thread_commits_give_the_values_written(tmp_path):
    ds, values = write(tmp_path / "ds", commits=3)
    rng = np.random.default_rng(9)
    more = rng.random((4 * ROWS_PER_COMMIT, WIDTH), dtype=np.float32)
    failures = []
    committed = threading.Event()

    def commit_more():
        try:
            for k in range(4):
                rows = slice(k * ROWS_PER_COMMIT, (k + 1) * ROWS_PER_COMMIT)
                ds.append({"v": more[rows], "id": np.arange(rows.start, rows.stop, dtype=np.int64)})
                ds.commit(f"more {k}")
        except Exception as error:  # surfaced by the main thread
            failures.append(error)
        finally:
            committed.set()

    writer = threading.Thread(target=commit_more)
    writer.start()
    reader = _morvenic.open_read_only(str(tmp_path / "ds"))
    passes = 0
    while not committed.is_set() or passes < 2:
        drop_cached(str(tmp_path / "ds"))
        np.testing.assert_array_equal(reader["v"][:], values)
        got = np.concatenate([batch["v"] for batch in reader.batches(256)])
        np.testing.assert_array_equal(got, values)
        passes += 1
    writer.join()
    assert not failures
    drop_cached(str(tmp_path / "ds"))
    np.testing.assert_array_equal(ds["v"][:], np.concatenate([values, more]))


def test_a_loop_left_midway_and_its_dataset_removed_leave_later_loops_whole(tmp_path):
    # The loop's first batches have the bytes of the datafiles after them
    # read ahead in the background; the loop is let go and its files removed
    # while that may still run.
    ds, _ = write(tmp_path / "gone")
    del ds
    drop_cached(str(tmp_path / "gone"))
    view = _morvenic.open_read_only(str(tmp_path / "gone"))
    loop = iter(view.batches(256))
    for _ in range(3):
        next(loop)
    del loop, view
    shutil.rmtree(tmp_path / "gone")
    ds, values = write(tmp_path / "kept", commits=4)
    del ds
    drop_cached(str(tmp_path / "kept"))
    got = np.concatenate([batch["v"] for batch in _morvenic.open_read_only(str(tmp_path / "kept")).batches(256)])
    np.testing.assert_array_equal(got, values)


def write_sized(path, sizes, seed):
    """One commit (so one datafile of "v") per entry of `sizes` rows."""
    rng = np.random.default_rng(seed)
    values = rng.random((sum(sizes), WIDTH), dtype=np.float32)
    ds = _morvenic.create(str(path), schema={"v": _morvenic.types.Array("float32", shape=[WIDTH])})
    first = 0
    for k, n in enumerate(sizes):
        ds.append({"v": values[first:first + n]})
        ds.commit(f"part {k}")
        first += n
    return ds, values


# Rows per datafile, 128 bytes a row: the 1 MB above which a cold read waits
# its turn for the disk falls between 8191 and 8193 rows; the others end off
# every page and every 128 KiB step the kernel is told of, and a one-row file
# sits between large ones.
SIZED = [
    [8191, 8193, 8192],
    [12_345, 1, 20_011, 9_999],
    [33_333, 8_193, 17, 30_001, 8_191],
]


@pytest.mark.parametrize("sizes", SIZED, ids=["around-1MB", "odd", "mixed"])
@pytest.mark.parametrize("warmed", [None, "boundary", "every-other"])
def test_whole_column_reads_over_datafiles_of_many_sizes_give_the_values_written(tmp_path, sizes, warmed):
    ds, values = write_sized(tmp_path / "ds", sizes, seed=len(sizes))
    del ds
    path = str(tmp_path / "ds")
    ends = np.cumsum(sizes)
    for attempt in range(2):
        drop_cached(path)
        view = _morvenic.open_read_only(path)
        if warmed == "boundary":
            # The end of the first datafile and the start of the second in
            # the cache, the rest not.
            rows = slice(int(ends[0]) - 1000, int(ends[0]) + 3000)
            np.testing.assert_array_equal(view["v"][rows], values[rows])
        elif warmed == "every-other":
            for k in range(0, len(sizes), 2):
                rows = slice(int(ends[k]) - sizes[k], int(ends[k]))
                np.testing.assert_array_equal(view["v"][rows], values[rows])
        np.testing.assert_array_equal(view["v"][:], values, err_msg=f"attempt {attempt}")
        # A range starting and ending inside datafiles, read cold.
        drop_cached(path)
        rows = slice(77, len(values) - 5)
        np.testing.assert_array_equal(view["v"][rows], values[rows])


def test_whole_column_reads_on_many_threads_at_once_give_the_values_written(tmp_path):
    ds, values = write_sized(tmp_path / "ds", [12_345, 20_011, 9_999, 8_193, 30_001], seed=3)
    del ds
    path = str(tmp_path / "ds")
    failures = []
    start = threading.Barrier(4)

    def read():
        try:
            view = _morvenic.open_read_only(path)
            start.wait()
            for _ in range(3):
                np.testing.assert_array_equal(view["v"][:], values)
                np.testing.assert_array_equal(view["v"][100:-100], values[100:-100])
        except Exception as error:  # surfaced by the main thread
            failures.append(error)

    for _ in range(3):
        drop_cached(path)
        readers = [threading.Thread(target=read) for _ in range(4)]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
    assert not failures, failures[0]


def test_a_datafile_cut_under_a_reader_raises_and_the_next_read_after_a_refresh_answers(tmp_path):
    path = tmp_path / "ds"
    values, apart = write_with_one_datafile_apart(path)
    view = _morvenic.open_read_only(str(path))
    # The reader has read the column once, so its datafiles are open and
    # known before the cut.
    np.testing.assert_array_equal(view["v"][:], values)
    with open(apart, "rb") as f:
        whole = f.read()
    os.truncate(apart, len(whole) // 3)
    drop_cached(str(path))
    expected = (f"Storage reader error: resource: {os.path.relpath(apart, path)} message: requested range exceeds "
                "the object's size ")
    with pytest.raises(RuntimeError) as error:
        view["v"][:]
    assert str(error.value) == expected
    # The file put back whole and a commit made by another handle: after a
    # refresh the reader answers with every row, read cold.
    with open(apart, "r+b") as f:
        f.write(whole)
    writer = _morvenic.open(str(path))
    more = np.random.default_rng(11).random((ROWS_PER_COMMIT + 5, WIDTH), dtype=np.float32)
    writer.append({"v": more, "id": np.arange(len(values), len(values) + len(more), dtype=np.int64)})
    writer.commit("more")
    del writer
    view.refresh()
    drop_cached(str(path))
    np.testing.assert_array_equal(view["v"][:], np.concatenate([values, more]))


FORK_DURING_A_COLD_LOOP = textwrap.dedent(r"""
    import faulthandler, os, sys, threading
    import numpy as np
    import _morvenic
    sys.path.insert(0, sys.argv[2])
    from test_cold_reads import drop_cached, write

    faulthandler.dump_traceback_later(60, exit=True)
    ds, values = write(sys.argv[1])
    del ds
    path = sys.argv[1]
    drop_cached(path)

    def loop():
        got = np.concatenate([b["v"] for b in _morvenic.open_read_only(path).batches(256)])
        return bool(np.array_equal(got, values))

    started = threading.Event()
    results = []

    def parent_loop():
        view = _morvenic.open_read_only(path)
        parts = []
        for batch in view.batches(256):
            parts.append(batch["v"])
            started.set()
        results.append(bool(np.array_equal(np.concatenate(parts), values)))

    reader = threading.Thread(target=parent_loop)
    reader.start()
    started.wait()
    pid = os.fork()
    if pid == 0:
        # The child reads the files cold again, twice, with read ahead of
        # its own.
        ok = True
        for _ in range(2):
            drop_cached(path)
            ok = loop() and ok
        os._exit(0 if ok else 3)
    reader.join()
    _, status = os.waitpid(pid, 0)
    print("parent", results, "child", os.waitstatus_to_exitcode(status))
    sys.exit(0 if results == [True] and os.waitstatus_to_exitcode(status) == 0 else 1)
""")


def test_a_child_forked_during_a_cold_loop_reads_cold_files_as_written_and_so_does_the_parent(tmp_path):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ)
    run = subprocess.run([sys.executable, "-c", FORK_DURING_A_COLD_LOOP, str(tmp_path / "ds"), here],
                         capture_output=True, text=True, timeout=120, env=env)
    assert run.returncode == 0, run.stdout + run.stderr


FORK_DURING_COLD_WHOLE_READS = textwrap.dedent(r"""
    import os, signal, sys, threading, time
    import numpy as np
    import _morvenic
    sys.path.insert(0, sys.argv[2])
    from test_cold_reads import drop_cached, write

    path = sys.argv[1]
    ds, values = write(path)
    del ds
    stop = threading.Event()
    results = []

    def dropper():
        while not stop.is_set():
            drop_cached(path)

    def reads():
        view = _morvenic.open_read_only(path)
        ok = True
        while not stop.is_set():
            ok = bool(np.array_equal(view["v"][:], values)) and ok
        results.append(ok)

    threads = [threading.Thread(target=dropper)] + [threading.Thread(target=reads) for _ in range(3)]
    for t in threads:
        t.start()
    children = []
    for k in range(12):
        time.sleep(0.01 * (k % 4))
        pid = os.fork()
        if pid == 0:
            # A child that hangs on a read is ended by the alarm.
            signal.alarm(30)
            ok = True
            for _ in range(2):
                drop_cached(path)
                ok = bool(np.array_equal(_morvenic.open_read_only(path)["v"][:], values)) and ok
            os._exit(0 if ok else 3)
        children.append(pid)
    codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
    stop.set()
    for t in threads:
        t.join()
    print("parent", results, "children", codes)
    sys.exit(0 if results == [True] * 3 and codes == [0] * len(codes) else 1)
""")


def test_children_forked_while_whole_columns_are_read_cold_read_them_as_written_and_so_does_the_parent(tmp_path):
    # The parent's reads have turns for the disk running on its threads at
    # the forks; each child's reads take turns of their own.
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", FORK_DURING_COLD_WHOLE_READS, str(tmp_path / "ds"), here],
                         capture_output=True, text=True, timeout=180, env=dict(os.environ))
    assert run.returncode == 0, run.stdout + run.stderr


# Rows per datafile and batch sizes of cold in-order loops: batches that
# divide no datafile's rows, a batch larger than a datafile, and a last
# batch cut short.
LOOPS = [
    ([12_345, 1, 20_011, 9_999], 256),
    ([12_345, 1, 20_011, 9_999], 4_097),
    ([33_333, 8_193, 17, 30_001, 8_191], 1_000),
    ([8_191, 8_193, 8_192], 9_000),
]


@pytest.mark.parametrize("sizes,batch_size", LOOPS)
def test_cold_in_order_loops_give_the_values_written_in_batches_of_the_size_asked(tmp_path, sizes, batch_size):
    ds, values = write_sized(tmp_path / "ds", sizes, seed=batch_size)
    del ds
    path = str(tmp_path / "ds")
    for attempt in range(2):
        drop_cached(path)
        first = 0
        for batch in _morvenic.open_read_only(path).batches(batch_size):
            n = len(batch["v"])
            assert n == min(batch_size, len(values) - first), f"attempt {attempt}, batch at row {first}"
            np.testing.assert_array_equal(batch["v"], values[first:first + n], err_msg=f"attempt {attempt}")
            first += n
        assert first == len(values)


def test_a_datafile_cut_under_a_running_loop_raises_and_a_loop_after_a_refresh_reads_every_row(tmp_path):
    path = tmp_path / "ds"
    values, apart = write_with_one_datafile_apart(path)
    with open(apart, "rb") as f:
        whole = f.read()
    drop_cached(str(path))
    view = _morvenic.open_read_only(str(path))
    expected = (f"Storage reader error: resource: {os.path.relpath(apart, path)} message: requested range exceeds "
                "the object's size ")
    loop = iter(view.batches(256))
    # The first batches are read (and the files after them read ahead)
    # before the cut; the rows of the cut datafile come long after.
    for k in range(3):
        np.testing.assert_array_equal(next(loop)["v"], values[256 * k:256 * (k + 1)])
    os.truncate(apart, len(whole) // 3)
    first = 3 * 256
    with pytest.raises(RuntimeError) as error:
        for batch in loop:
            n = len(batch["v"])
            np.testing.assert_array_equal(batch["v"], values[first:first + n])
            first += n
    assert str(error.value) == expected
    # Every row before the cut datafile's was delivered as written.
    assert 3 * ROWS_PER_COMMIT <= first < 4 * ROWS_PER_COMMIT
    del loop
    # The file put back whole and rows committed by another handle: after
    # a refresh a cold loop reads every row.
    with open(apart, "r+b") as f:
        f.write(whole)
    writer = _morvenic.open(str(path))
    more = np.random.default_rng(12).random((ROWS_PER_COMMIT + 7, WIDTH), dtype=np.float32)
    writer.append({"v": more, "id": np.arange(len(values), len(values) + len(more), dtype=np.int64)})
    writer.commit("more")
    del writer
    view.refresh()
    drop_cached(str(path))
    got = np.concatenate([batch["v"] for batch in view.batches(1000)])
    np.testing.assert_array_equal(got, np.concatenate([values, more]))


def test_stress_cold_loops_on_several_threads_while_another_thread_commits(tmp_path):
    ds, values = write(tmp_path / "ds", commits=3)
    more = np.random.default_rng(13).random((6 * ROWS_PER_COMMIT, WIDTH), dtype=np.float32)
    every = np.concatenate([values, more])
    path = str(tmp_path / "ds")
    failures = []
    committed = threading.Event()

    def commit_more():
        try:
            for k in range(6):
                rows = slice(k * ROWS_PER_COMMIT, (k + 1) * ROWS_PER_COMMIT)
                ds.append({"v": more[rows], "id": np.arange(len(values) + rows.start, len(values) + rows.stop,
                                                            dtype=np.int64)})
                ds.commit(f"more {k}")
        except Exception as error:  # surfaced by the main thread
            failures.append(error)
        finally:
            committed.set()

    def loops(batch_size, over_writer):
        try:
            passes = 0
            while not committed.is_set() or passes < 2:
                drop_cached(path)
                view = ds if over_writer else _morvenic.open_read_only(path)
                first = 0
                for batch in view.batches(batch_size):
                    n = len(batch["v"])
                    np.testing.assert_array_equal(batch["v"], every[first:first + n])
                    np.testing.assert_array_equal(batch["id"], np.arange(first, first + n))
                    first += n
                # A loop reads the rows of one committed state, whole.
                assert first >= len(values) and first % ROWS_PER_COMMIT == 0, first
                passes += 1
        except Exception as error:  # surfaced by the main thread
            failures.append(error)

    readers = [threading.Thread(target=loops, args=args) for args in ((256, False), (999, False), (4096, True))]
    writer = threading.Thread(target=commit_more)
    for t in readers + [writer]:
        t.start()
    for t in readers + [writer]:
        t.join()
    assert not failures, failures[0]


def test_loops_stopped_early_leave_later_cold_loops_whole(tmp_path):
    ds, values = write(tmp_path / "ds")
    del ds
    path = str(tmp_path / "ds")
    view = _morvenic.open_read_only(path)
    for taken in (1, 5, 47):
        drop_cached(path)
        loop = iter(view.batches(256))
        for k in range(taken):
            np.testing.assert_array_equal(next(loop)["v"], values[256 * k:256 * (k + 1)])
        # Let go midway: the rows it read ahead and never took are not read
        # for it any more, and the next loop reads everything cold again.
        del loop
        drop_cached(path)
        got = np.concatenate([batch["v"] for batch in view.batches(333)])
        np.testing.assert_array_equal(got, values)
