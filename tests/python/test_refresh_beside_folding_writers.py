"""A handle that refreshes while writers of their own commit small commits
at once, through the log's folds of them: after the writers stop, the handle
and every writer, refreshed, stand at the version a handle opened afresh
shows and read every row written, each writer's in the order it committed
them. A fold of others' commits lands below the last commit a refresh has
listed, and the refresh after must take it in."""

import threading

import numpy as np

import _morvenic

WRITERS = 3
COMMITS = 60  # each; the three together pass the fold threshold twice


def rows_of(writer, k):
    first = (writer * 1_000_000 + k) * 2
    return np.arange(first, first + 2, dtype=np.int64)


def written(handle):
    ids = np.asarray(handle["id"][:])
    np.testing.assert_array_equal(np.asarray(handle["x"][:]), (ids % 991).astype(np.float32))
    for w in range(WRITERS):
        mine = ids[ids // 2_000_000 == w]
        np.testing.assert_array_equal(mine, np.concatenate([rows_of(w, k) for k in range(COMMITS)]))
    return len(ids)


def test_a_refreshing_handle_ends_at_the_version_of_a_fresh_open(tmp_path):
    url = str(tmp_path / "ds")
    _morvenic.create(url, schema={"id": "int64", "x": "float32"}).commit("created")
    handles = [_morvenic.open(url) for _ in range(WRITERS)]
    reader = _morvenic.open(url)
    failures = []
    done = threading.Event()

    def write(w):
        try:
            for k in range(COMMITS):
                ids = rows_of(w, k)
                handles[w].append({"id": ids, "x": (ids % 991).astype(np.float32)})
                handles[w].commit()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    def refresh():
        try:
            while not done.is_set():
                reader.refresh()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=write, args=(w,)) for w in range(WRITERS)]
    refreshing = threading.Thread(target=refresh)
    refreshing.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    refreshing.join()
    assert failures == []

    fresh = _morvenic.open(url)
    assert written(fresh) == WRITERS * COMMITS * 2
    for handle in [reader] + handles:
        handle.refresh()
        assert handle.version == fresh.version
        assert written(handle) == WRITERS * COMMITS * 2
