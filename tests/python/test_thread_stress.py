"""One dataset used from several Python threads at once while the operation
recorder is on: readers of the settings, the rows, the length and the history
while one thread appends and commits and another updates a row and switches
the compaction mode. Each run is bounded in time."""

import threading
import time

import pytest

import _morvenic

PERIOD_SECONDS = 3.0


def run_together(bodies, min_rounds=5):
    """Runs each body in a loop on its own thread until the period is over and
    every body has run `min_rounds` times; returns the errors they raised."""
    errors = []
    start = threading.Barrier(len(bodies))
    deadline = time.monotonic() + PERIOD_SECONDS

    def loop(body):
        start.wait()
        try:
            round_ = 0
            while round_ < min_rounds or time.monotonic() < deadline:
                body(round_)
                round_ += 1
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=loop, args=(body,)) for body in bodies]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=PERIOD_SECONDS + 120)
        assert not thread.is_alive(), "a thread did not finish"
    return errors


class committing_dataset:
    """A dataset whose rows `rows(first, count)` makes: `initial` of them
    committed up front (in commits of `part` rows, or in one), and a writer
    body for run_together that appends `step` rows a round and commits them.
    `committed` is the number of rows committed so far, set once the commit
    is in, so that a reader checks the rows below it, which later commits
    only extend. `prepare(ds)` runs before the first rows are appended,
    `before_commit(round_, first)` between a round's append and its commit,
    `after_commit(round_)` after it."""

    def __init__(self, path, schema, rows, initial, step, part=None, prepare=None, before_commit=None,
                 after_commit=None):
        self.path = path
        self.ds = _morvenic.create(path, schema=schema)
        self.rows = rows
        self.step = step
        self.before_commit = before_commit
        self.after_commit = after_commit
        if prepare is not None:
            prepare(self.ds)
        if part is None:
            self.ds.append(rows(0, initial))
            self.ds.commit("first")
        else:
            for first in range(0, initial, part):
                self.ds.append(rows(first, part))
                self.ds.commit("part")
        self.committed = initial

    def writer(self, round_):
        first = len(self.ds)
        self.ds.append(self.rows(first, self.step))
        if self.before_commit is not None:
            self.before_commit(round_, first)
        self.ds.commit(f"round {round_}")
        if self.after_commit is not None:
            self.after_commit(round_)
        self.committed = first + self.step


@pytest.fixture
def committing(tmp_path):
    """Makes a committing_dataset at tmp_path / "ds"."""
    def make(schema, rows, initial, step, **options):
        return committing_dataset(str(tmp_path / "ds"), schema, rows, initial, step, **options)
    return make


def test_readers_see_whole_settings_rows_and_history_while_another_thread_commits(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"a": "int64"})
    ds.name = "stress"
    ds.description = "threads"
    ds.append({"a": [0, 1, 2]})
    ds.commit("first")
    ds.start_logging()
    dataset_id = ds.id
    assert len(dataset_id) == 32
    committed = [3]
    torn = []

    def writer(round_):
        ds.append({"a": [100 + round_]})
        ds.commit(f"round {round_}")
        committed[0] += 1

    def updater(round_):
        ds[0]["a"] = round_
        ds.compaction_mode = (_morvenic.CompactionMode.Off if round_ % 2 == 0
                              else _morvenic.CompactionMode.Automatic)
        ds.indexing_mode = _morvenic.IndexingMode.Automatic
        ds.indexing_config.build_multiplier = 2 + round_ % 6

    def settings_reader(_):
        seen = (ds.id, ds.name, ds.description)
        if seen != (dataset_id, "stress", "threads"):
            torn.append(seen)
        ds.indexing_mode
        ds.compaction_mode
        ds.logging_enabled
        ds.created_time

    def rows_reader(_):
        floor = committed[0]
        rows = len(ds)
        if rows < floor:
            torn.append(("len", rows, floor))
        value = ds[rows - 1]["a"]
        int(value)

    seen_history = [0]

    def history_reader(_):
        history = ds.history
        # Folding small commits into a range file keeps every version in
        # the history, so the committed part never shrinks.
        committed_versions = sum(1 for v in history if v.id != "9999999999vzzzzzzzz")
        if len(history) < 2 or committed_versions < seen_history[0] or not ds.version:
            torn.append(("history", committed_versions, seen_history[0]))
        seen_history[0] = committed_versions

    errors = run_together([writer, updater, settings_reader, settings_reader, rows_reader, history_reader])
    ds.stop_logging()

    assert errors == []
    assert torn == []
    assert committed[0] > 3
    assert len(ds) == committed[0]
    assert ds.id == dataset_id
    assert int(ds[0]["a"]) >= 0


def test_read_only_readers_see_whole_settings_while_it_refreshes(tmp_path):
    path = str(tmp_path / "ds")
    ds = _morvenic.create(path, schema={"a": "int64"})
    ds.name = "stress"
    ds.append({"a": [0]})
    ds.commit("first")
    ro = _morvenic.open_read_only(path)
    dataset_id = ro.id
    torn = []

    def writer(round_):
        ds.append({"a": [round_]})
        ds.commit(f"round {round_}")

    def refresher(_):
        ro.refresh()

    def reader(_):
        seen = (ro.id, ro.name, ro.description)
        if seen != (dataset_id, "stress", ""):
            torn.append(seen)
        len(ro.history)

    errors = run_together([writer, refresher, reader, reader])
    assert errors == []
    assert torn == []


def test_rows_read_through_a_read_only_handle_while_it_refreshes_and_another_thread_commits(committing):
    # Row r holds r in every element. Readers of the read-only handle read
    # rows below the length they saw, copied out of the mappings of the
    # committed datafiles, while one thread refreshes the handle onto the
    # versions another thread commits: a refresh only adds rows, so every
    # row read keeps its value.
    import numpy as np

    def rows(first, count):
        return {"v": np.repeat(np.arange(first, first + count, dtype=np.int32)[:, None], 3, axis=1)}

    stress = committing({"v": _morvenic.types.Array("int32", [3])}, rows, initial=16, step=4)
    ds = stress.ds
    ro = _morvenic.open_read_only(stress.path)
    wrong = []
    seen_lengths = []

    def refresher(_):
        ro.refresh()
        seen_lengths.append(len(ro))

    def reader(seed):
        rng = np.random.default_rng(seed)

        def read(_):
            n = len(ro)
            listed = rng.integers(0, n, 6).tolist() + [n - 1]
            one = listed[0]
            start = int(rng.integers(0, n - 4))
            # Stretches of rows that run over the ends of datafiles.
            stretches = list(range(start, start + 4)) + list(range(max(0, n - 9), n))
            checks = [
                (ro["v"][listed][:, 2], listed),
                (ro["v"][stretches][:, 0], stretches),
                (ro[one]["v"], [one] * 3),
                (ro["v"][start:start + 4][:, 1], list(range(start, start + 4))),
            ]
            for got, expected in checks:
                if not np.array_equal(got, expected):
                    wrong.append((got.tolist(), expected))
        return read

    errors = run_together([stress.writer, refresher, reader(1), reader(2), reader(3)])
    assert errors == []
    assert wrong == []
    assert seen_lengths == sorted(seen_lengths) and seen_lengths[-1] > 16
    ro.refresh()
    assert len(ro) == len(ds)
    assert np.array_equal(ro["v"][[len(ds) - 1, 3]][:, 0], [len(ds) - 1, 3])


def test_row_and_list_reads_on_the_calling_threads_while_another_thread_appends_updates_and_commits(committing):
    # Row r holds r in every element of both columns, and updates write the
    # same value again, so every value read must match its row: the fixed
    # column is copied out of the mappings of the committed datafiles on the
    # calling thread, the compressed one read from its readers in the reader
    # cache or through the queues.
    import numpy as np

    t = _morvenic.types

    def rows(first, count):
        values = np.arange(first, first + count)
        return {"v": np.repeat(values.astype(np.float32)[:, None], 4, axis=1),
                "m": [np.full((2, 2), r % 256, dtype=np.uint8) for r in values]}

    def update(round_, first):
        updated = (round_ * 13) % first
        ds[updated]["v"] = np.full(4, updated, dtype=np.float32)
        ds["m"][updated] = np.full((2, 2), updated % 256, dtype=np.uint8)

    stress = committing({"v": t.Array("float32", [4]), "m": t.SegmentMask(dtype="uint8", chunk_compression="lz4")},
                        rows, initial=64, step=8, before_commit=update)
    ds = stress.ds
    wrong = []

    def reader(seed):
        rng = np.random.default_rng(seed)

        def read(_):
            n = stress.committed
            listed = rng.integers(0, n, 8).tolist() + [0, 0]
            one = listed[0]
            start = int(rng.integers(0, n - 8))
            stretches = list(range(start, start + 8)) + list(range(n - 12, n)) + list(range(start, start + 3))
            checks = [
                (ds["v"][listed][:, 0], listed),
                (ds["v"][stretches][:, 0], stretches),
                (ds[one]["v"], [one] * 4),
                (ds["v"][start:start + 8][:, 0], list(range(start, start + 8))),
                (ds["m"][listed][:, 0, 0], [r % 256 for r in listed]),
                (ds[one]["m"].ravel(), [one % 256] * 4),
            ]
            for got, expected in checks:
                if not np.array_equal(got, expected):
                    wrong.append((got, expected))
        return read

    errors = run_together([stress.writer, reader(1), reader(2), reader(3)])
    assert errors == []
    assert wrong == []
    assert np.array_equal(ds["v"][[len(ds) - 1, 5]][:, 0], [len(ds) - 1, 5])


def test_batches_range_bytes_csv_and_history_read_while_another_thread_commits(committing):
    # Row r holds id r and the bytes of r; every reader checks what it got
    # against the rows committed when it started, which later commits only
    # extend.
    import io

    def rows(first, count):
        return {"id": list(range(first, first + count)),
                "blob": [str(r).encode() for r in range(first, first + count)]}

    stress = committing({"id": "int64", "blob": "bytes"}, rows, initial=32, step=4)
    ds = stress.ds
    wrong = []

    def batch_reader(_):
        n = stress.committed
        seen = []
        for batch in ds.batches(7):
            seen.extend(int(v) for v in batch["id"])
            if len(seen) >= n:
                break
        if seen[:n] != list(range(n)):
            wrong.append(("batches", seen[:n]))

    def bytes_reader(round_):
        n = stress.committed
        listed = [(round_ * 7 + k) % n for k in range(5)]
        if ds[listed].get_bytes("blob") != [str(r).encode() for r in listed]:
            wrong.append(("bytes", listed))

    def history_reader(_):
        versions = list(ds.history)
        texts = [str(v) for v in versions]
        if len(texts) < 2 or any(not t for t in texts):
            wrong.append(("history", texts))
        stream = io.StringIO()
        _morvenic.DatasetView.to_csv(ds, stream, drop_unsupported_columns=True)
        lines = stream.getvalue().split("\n")
        if lines[0] != "id" or lines[1:4] != ["0", "1", "2"]:
            wrong.append(("csv", lines[:4]))

    errors = run_together([stress.writer, batch_reader, bytes_reader, history_reader])
    assert errors == []
    assert wrong == []


def test_queries_and_registered_functions_while_another_thread_commits(committing):
    # Row r holds id r. Each query reader checks its result against the rows
    # committed when it started: later commits only add rows above them. One
    # query calls a Python function on the query's worker threads, another
    # thread registers further functions while queries compile.
    import uuid

    stress = committing({"id": "int64"}, lambda first, count: {"id": list(range(first, first + count))},
                        initial=40, step=4)
    ds = stress.ds
    wrong = []

    def halve(x):
        return x // 2

    halve.__name__ = f"halve_{uuid.uuid4().hex[:8]}"
    _morvenic.sqx.register_function(halve)

    def view_reader(_):
        n = stress.committed
        got = [int(v) for v in ds.query("SELECT * WHERE id < 20 ORDER BY id DESC")["id"][0:20]]
        if got != list(range(19, -1, -1)) or n < 40:
            wrong.append(("view", got))

    def function_reader(_):
        result = ds.query(f"SELECT * WHERE {halve.__name__}(id) = 3")
        got = [int(v) for v in result["id"][0:len(result)]]
        if got != [6, 7]:
            wrong.append(("function", got))

    def prepared_reader(_):
        executor = ds.prepare_query("SELECT * WHERE id = ?")
        got = [len(v) for v in executor.run_batch([[1], [2], [10 ** 6]])]
        if got != [1, 1, 0]:
            wrong.append(("batch", got))
        str(ds.explain_query("SELECT * WHERE id > 3"))

    def registrar(round_):
        def extra(x):
            return x

        extra.__name__ = f"extra_{uuid.uuid4().hex[:8]}_{round_}"
        _morvenic.sqx.register_function(extra)

    errors = run_together([stress.writer, view_reader, function_reader, prepared_reader, registrar])
    assert errors == []
    assert wrong == []


def test_one_prefetcher_shared_by_threads_hands_out_whole_batches(tmp_path):
    # Several threads take batches from one _Prefetcher (by __next__ and by
    # the future of __anext__) while another resets it. A batch may end a
    # pass, or be cancelled by a reset, but every batch handed out is one
    # whole run of consecutive rows starting at a multiple of the size.
    size, count = 5, 100
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64"})
    ds.append({"id": list(range(count))})
    ds.commit("rows")
    prefetcher = _morvenic._Prefetcher(ds, batch_size=size)
    expected_ends = {"stop", "The async operation was cancelled."}
    wrong = []
    delivered = [0]

    def check(batch):
        ids = [int(v) for v in batch["id"]]
        if len(ids) != size or ids[0] % size or ids != list(range(ids[0], ids[0] + size)):
            wrong.append(ids)
        delivered[0] += 1

    def next_taker(_):
        try:
            check(prefetcher.__next__())
        except StopIteration:
            pass
        except RuntimeError as error:
            if str(error) not in expected_ends:
                raise

    def future_taker(_):
        try:
            check(prefetcher.__anext__().result())
        except RuntimeError as error:
            if str(error) not in expected_ends:
                raise

    def resetter(round_):
        if round_ % 4 == 0:
            prefetcher.reset()
        assert len(prefetcher) == count // size
        time.sleep(0.001)

    errors = run_together([next_taker, next_taker, future_taker, resetter], min_rounds=50)
    assert errors == []
    assert wrong == []
    assert delivered[0] > 0
    # Left alone again, a fresh pass delivers every row once, in order.
    prefetcher.reset()
    assert [int(v) for batch in prefetcher for v in batch["id"]] == list(range(count))


def test_unpickling_views_and_opening_query_tags_while_another_thread_commits(tmp_path):
    # A pickled query result and the tags of query views name one version:
    # whatever the writer commits meanwhile, they show that version's rows.
    # The head-tracking tag sees a prefix of the commits. One pickled query
    # calls a registered Python function while the unpickling thread waits.
    import pickle
    import uuid

    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64"})
    ds.append({"id": list(range(20))})
    ds.commit("first")

    def third(x):
        return x // 3

    third.__name__ = f"third_{uuid.uuid4().hex[:8]}"
    _morvenic.sqx.register_function(third)
    source = _morvenic.open_read_only(url)
    pickled = pickle.dumps(source.query("SELECT * WHERE id < 5 ORDER BY id DESC"))
    with_function = pickle.dumps(source.query(f"SELECT * WHERE {third.__name__}(id) = 2"))
    rows_tag = source.query("SELECT * WHERE id >= 15").tag("rows")
    query_tag = source.query("SELECT id WHERE id < 3").tag("query")
    head_tag = source.query("SELECT * WHERE id >= 18").tag("head", fixed_version=False)
    wrong = []

    def ids(view):
        return [int(v) for v in view["id"][0:len(view)]]

    def writer(round_):
        first = len(ds)
        ds.append({"id": list(range(first, first + 3))})
        ds.commit(f"round {round_}")

    def unpickler(_):
        for data, expected in ((pickled, [4, 3, 2, 1, 0]), (with_function, [6, 7, 8])):
            got = ids(pickle.loads(data))
            if got != expected:
                wrong.append(("pickle", got))

    def tag_opener(_):
        for tag, expected in ((rows_tag, [15, 16, 17, 18, 19]), (query_tag, [0, 1, 2])):
            got = ids(tag.open())
            if got != expected:
                wrong.append((tag.name, got))
        head = ids(head_tag.open_async().result())
        if head[:2] != [18, 19] or head != list(range(18, 18 + len(head))):
            wrong.append(("head", head))

    errors = run_together([writer, unpickler, tag_opener, unpickler])
    assert errors == []
    assert wrong == []


def test_image_and_link_rows_read_decoded_while_another_thread_appends_and_commits(tmp_path):
    # Row r holds the image of r, and links to the file of r % 3: every read
    # decodes stored png files (in the column, and behind the links through
    # the link provider's readers) on the queues while the rows grow.
    import numpy as np

    from media_samples import png_file

    def image_of(r):
        return np.full((3 + r % 4, 5, 3), r % 251, np.uint8)

    files = []
    for k in range(3):
        path = tmp_path / f"linked{k}.png"
        path.write_bytes(png_file(image_of(1000 + k)))
        files.append(str(path) if k % 2 == 0 else path.as_uri())
    t = _morvenic.types
    ds = _morvenic.create(str(tmp_path / "ds"), schema={
        "im": t.Image(sample_compression="png"), "ln": t.Link(t.Image(sample_compression="png"))})
    ds.append({"im": [image_of(r) for r in range(6)], "ln": [files[r % 3] for r in range(6)]})
    ds.commit("first")
    committed = [6]
    wrong = []

    def writer(round_):
        first = committed[0]
        ds.append({"im": [image_of(first), image_of(first + 1)], "ln": [files[first % 3], files[(first + 1) % 3]]})
        ds.commit(f"round {round_}")
        committed[0] += 2

    def check(r, got, linked):
        expected = image_of(1000 + r % 3) if linked else image_of(r)
        if not (isinstance(got, np.ndarray) and got.shape == expected.shape and np.array_equal(got, expected)):
            wrong.append((r, linked, type(got).__name__))

    def image_reader(round_):
        rows = committed[0]
        r = round_ % rows
        check(r, ds["im"][r], False)
        for k, got in enumerate(ds["im"][max(0, rows - 4):rows]):
            check(max(0, rows - 4) + k, got, False)

    def link_reader(round_):
        rows = committed[0]
        picked = [round_ % rows, rows - 1]
        for r, got in zip(picked, ds["ln"][picked]):
            check(r, got, True)

    errors = run_together([writer, image_reader, image_reader, link_reader, link_reader])
    assert errors == []
    assert wrong == []
    assert len(ds) == committed[0] > 6


def test_group_aggregates_read_from_several_threads_while_another_thread_commits(tmp_path):
    # Every x is 1.0, so each group's sum is its size and its mean 1.0,
    # whichever commit the query saw. The readers share one result at a
    # time, so their first reads of its aggregates race on the folds they
    # share; another thread keeps replacing the result while rows commit.
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"g": "int64", "x": "float32"})
    ds.append({"g": [i % 4 for i in range(400)], "x": [1.0] * 400})
    ds.commit("first")
    query = "SELECT AMIN(g) AS k, SUM(x) AS s, AVG(x) AS a, AMAX(x) AS hi, SHAPE(x)[0] AS n GROUP BY g"
    current = [ds.query(query)]
    wrong = []

    def writer(round_):
        ds.append({"g": [round_ % 4] * 8, "x": [1.0] * 8})
        ds.commit(f"round {round_}")

    # A filtered result shared by the readers too: its column is read
    # straight from the selection on whichever thread reads it first.
    filtered = [ds.query("SELECT * WHERE g < 2")]

    def querier(_):
        opened = _morvenic.open(str(tmp_path / "ds"))
        current[0] = opened.query(query)
        filtered[0] = opened.query("SELECT * WHERE g < 2")

    def reader(_):
        picked = filtered[0]
        keys = picked["g"][0:len(picked)]
        if len(keys) < 200 or not all(int(k) < 2 for k in keys):
            wrong.append(("filtered", len(keys)))
        result = current[0]
        groups = len(result)
        sums = [float(v) for v in result["s"][0:groups]]
        sizes = [int(v) for v in result["n"][0:groups]]
        means = [float(v) for v in result["a"][0:groups]]
        highs = [float(result["hi"][i]) for i in range(groups)]
        if groups != 4 or sums != [float(n) for n in sizes] or means != [1.0] * 4 or highs != [1.0] * 4:
            wrong.append((sums, sizes, means, highs))

    errors = run_together([writer, querier, reader, reader, reader])
    assert errors == []
    assert wrong == []


def test_result_columns_read_on_the_calling_threads_while_another_thread_commits(tmp_path):
    # The rows below BASE never change, so every result over them has one
    # answer whichever commit it saw: the groups of g (and of t) in the order
    # of their first row, each holding its rows in row order. Readers share
    # a grouped result and a filtered one (replaced by another thread) and
    # read their key columns whole, one group's ids, a slice and a list of
    # rows on their own threads, while another thread appends and commits.
    import numpy as np

    base = 4000
    ids = np.arange(base, dtype=np.int64)
    g = (ids * 7919) % 13
    words = np.array([f"k{k}" for k in range(13)], dtype=object)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "g": "int64", "t": str})
    for first in range(0, base, 1000):
        ds.append({"id": ids[first:first + 1000], "g": g[first:first + 1000],
                   "t": words[g[first:first + 1000]].tolist()})
        ds.commit("part")
    _, first_rows = np.unique(g, return_index=True)
    order = g[np.sort(first_rows)]
    group_ids = [ids[g == k] for k in order]
    kept = ids[g % 2 == 0]
    grouped = [ds.query(f"SELECT * WHERE id < {base} GROUP BY g")]
    by_text = [ds.query(f"SELECT * WHERE id < {base} GROUP BY t")]
    filtered = [ds.query(f"SELECT * WHERE id < {base} AND g % 2 = 0")]
    wrong = []

    def writer(round_):
        first = len(ds)
        more = np.arange(first, first + 50, dtype=np.int64)
        ds.append({"id": more, "g": more % 13, "t": words[more % 13].tolist()})
        ds.commit(f"round {round_}")

    def querier(_):
        grouped[0] = ds.query(f"SELECT * WHERE id < {base} GROUP BY g")
        by_text[0] = ds.query(f"SELECT * WHERE id < {base} GROUP BY t")
        filtered[0] = ds.query(f"SELECT * WHERE id < {base} AND g % 2 = 0")

    def reader(round_):
        result = grouped[0]
        keys = result["g"][:]
        if len(keys) != len(order) or any(not np.array_equal(k, np.full(len(i), v)) or not k.flags.c_contiguous
                                          for k, i, v in zip(keys, group_ids, order)):
            wrong.append(("keys", round_))
        texts = by_text[0]["t"][:]
        if [list(k) for k in texts] != [[words[v]] * len(i) for v, i in zip(order, group_ids)]:
            wrong.append(("texts", round_))
        which = round_ % len(order)
        if not np.array_equal(result["id"][which], group_ids[which]):
            wrong.append(("group", which))
        picked = filtered[0]
        if not (np.array_equal(picked["id"][10:300], kept[10:300])
                and np.array_equal(picked["g"][[5, 0, 5, -1]], g[kept[[5, 0, 5, -1]]])
                and int(picked["id"][-1]) == kept[-1]):
            wrong.append(("filtered", round_))

    errors = run_together([writer, querier, reader, reader, reader])
    assert errors == []
    assert wrong == []


def test_point_query_rows_read_on_eight_threads_while_another_thread_commits(committing):
    # Row r holds id r and x = r / 2: point and short range queries in both
    # dialects over rows committed up front, whose few rows each reader
    # thread reads back as a slice, a row, a negative row and a list, while
    # another thread appends and commits; every result keeps its rows after
    # later commits.
    import numpy as np

    def rows(first, count):
        ids = np.arange(first, first + count, dtype=np.int64)
        return {"id": ids, "x": ids.astype(np.float32) / 2}

    stress = committing({"id": "int64", "x": "float32"}, rows, initial=6000, step=200, part=2000)
    ds = stress.ds
    wrong = []

    def reader(seed):
        rng = np.random.default_rng(seed)

        def read(_):
            k = int(rng.integers(0, 5990))
            for text, dialect in ((f"SELECT * WHERE id = {k}", "sqx"),
                                  (f"SELECT id, x FROM morvenic WHERE id = {k}", "postgres")):
                point = ds.query(text, dialect=dialect)
                if not (len(point) == 1 and np.array_equal(point["id"][0:1], [k]) and int(point["id"][0]) == k
                        and float(point["x"][-1]) == k / 2 and np.array_equal(point["x"][[0, 0]], [k / 2] * 2)):
                    wrong.append((dialect, "point", k))
            ranged = ds.query(f"SELECT * WHERE id >= {k} AND id < {k + 5}")
            first = ranged["id"][0:5]
            if not np.array_equal(first, np.arange(k, k + 5)) or not np.array_equal(ranged["x"][[4, 1]],
                                                                                    [(k + 4) / 2, (k + 1) / 2]):
                wrong.append(("range", k))
            ds.query(f"SELECT * WHERE id = {k + 1}")
            if not np.array_equal(ranged["id"][0:5], first):
                wrong.append(("changed", k))
        return read

    errors = run_together([stress.writer] + [reader(seed) for seed in range(8)])
    assert errors == []
    assert wrong == []


def test_point_results_dropped_on_many_threads_keep_their_rows_while_another_thread_commits(tmp_path):
    # Small results dropped by their callers are torn down later by a query's
    # worker, while other queries run, read their own results and drop them,
    # and another thread commits. Every answer is the row written; a result
    # kept across rounds, and one handed to another thread to be dropped
    # there, keeps its rows whatever the dataset does meanwhile.
    import numpy as np

    base = 20_000
    ids = np.arange(base, dtype=np.int64)
    xs = (ids * 0.25).astype(np.float32)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "x": "float32", "t": str})
    for first in range(0, base, 5000):
        ds.append({"id": ids[first:first + 5000], "x": xs[first:first + 5000],
                   "t": [f"w{i}" for i in range(first, first + 5000)]})
        ds.commit("part")
    kept = {"result": ds.query("SELECT id, x, t FROM morvenic WHERE id = 77", dialect="postgres")}
    handed = []
    handed_lock = threading.Lock()
    wrong = []

    def writer(round_):
        first = len(ds)
        more = np.arange(first, first + 20, dtype=np.int64) + base
        ds.append({"id": more, "x": (more * 0.25).astype(np.float32), "t": [f"w{i}" for i in more]})
        ds.commit(f"round {round_}")

    def querier(round_):
        for k in range(20):
            i = (round_ * 37 + k * 101) % base
            result = ds.query(f"SELECT id, x, t FROM morvenic WHERE id = {i}", dialect="postgres")
            if (result["id"][0:len(result)].tolist() != [i] or result["x"][0:len(result)].tolist() != [xs[i]]
                    or list(result["t"][0:len(result)]) != [f"w{i}"]):
                wrong.append(("answer", i))
            if k % 5 == 0:
                with handed_lock:
                    handed.append((i, result))
            del result

    def keeper(round_):
        result = kept["result"]
        if result["id"][0:1].tolist() != [77] or list(result["t"][0:1]) != ["w77"] or len(result) != 1:
            wrong.append(("kept", round_))
        if round_ % 3 == 0:
            kept["result"] = ds.query("SELECT id, x, t FROM morvenic WHERE id = 77", dialect="postgres")
        with handed_lock:
            taken = handed[:]
            handed.clear()
        for i, result in taken:
            if result["id"][0:1].tolist() != [i] or result["x"][0:1].tolist() != [xs[i]]:
                wrong.append(("handed", i))
        del taken

    errors = run_together([writer, querier, querier, querier, keeper])
    assert errors == []
    assert wrong == []
    handed.clear()
    kept.clear()
    answer = ds.query("SELECT id, x FROM morvenic WHERE id = 12345", dialect="postgres")
    assert answer["id"][0:len(answer)].tolist() == [12345]
    assert answer["x"][0:len(answer)].tolist() == [xs[12345]]


def test_groupings_split_between_the_workers_from_several_threads_while_another_thread_commits(tmp_path):
    # Enough rows that each grouping is numbered by the workers in stretches
    # side by side; several threads group at once, so the pool runs the
    # stretches of different groupings together. Every x is 1.0: each
    # group's sum is its size, whichever commit the query saw.
    import numpy as np

    rows = 200_000
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"g": "int64", "x": "float32"})
    ds.append({"g": np.arange(rows, dtype=np.int64) % 5, "x": np.ones(rows, dtype=np.float32)})
    ds.commit("first")
    query = "SELECT AMIN(g) AS k, SUM(x) AS s, SHAPE(x)[0] AS n GROUP BY g"
    wrong = []

    def writer(round_):
        ds.append({"g": [round_ % 5] * 8, "x": [1.0] * 8})
        ds.commit(f"round {round_}")

    def grouper(_):
        opened = _morvenic.open(str(tmp_path / "ds"))
        result = opened.query(query)
        groups = len(result)
        keys = [int(v) for v in result["k"][0:groups]]
        sums = [float(v) for v in result["s"][0:groups]]
        sizes = [int(v) for v in result["n"][0:groups]]
        if keys != [0, 1, 2, 3, 4] or sums != [float(n) for n in sizes] or sum(sizes) < rows:
            wrong.append((keys, sums, sizes))
        top = opened.query("SELECT * ORDER BY g DESC LIMIT 3")
        if [int(v) for v in top["g"][0:len(top)]] != [4, 4, 4]:
            wrong.append("ORDER BY g DESC LIMIT 3")

    errors = run_together([writer, grouper, grouper, grouper])
    assert errors == []
    assert wrong == []


def test_whole_list_columns_gathers_and_held_batches_while_another_thread_commits(committing):
    # Row r holds r in every element. Readers take the whole list column
    # (read into one preallocated array), gathers over its many datafiles,
    # and batches they hold on to while later ones reuse buffers.
    import numpy as np

    width = 160

    def rows(first, count):
        values = np.arange(first, first + count)
        return {"l": np.repeat(values.astype(np.float32)[:, None], width, axis=1), "id": values}

    stress = committing({"l": list[np.float32], "id": "int64"}, rows, initial=2048, step=16, part=256)
    ds = stress.ds
    wrong = []

    def whole_reader(_):
        got = ds["l"][:]
        if not (isinstance(got, np.ndarray) and got.shape[1] == width and len(got) >= 2048
                and np.array_equal(got[:, 0], np.arange(len(got))) and np.array_equal(got[:, -1], got[:, 0])):
            wrong.append(("whole", type(got)))

    def gatherer(seed):
        rng = np.random.default_rng(seed)

        def read(_):
            listed = rng.integers(0, stress.committed, 64).tolist()
            got = ds["l"][listed]
            if not np.array_equal(got[:, 0], listed):
                wrong.append(("gather", listed))
        return read

    def batch_holder(_):
        held = list(_morvenic._Prefetcher(ds, batch_size=200))
        for batch in held:
            if not np.array_equal(batch["l"][:, 0], batch["id"]):
                wrong.append(("batch", batch["id"][:3]))

    errors = run_together([stress.writer, whole_reader, gatherer(1), gatherer(2), batch_holder])
    assert errors == []
    assert wrong == []


def test_in_order_batches_of_fixed_shape_rows_read_while_another_thread_commits(committing):
    # Row r holds r in every element. Loops over the writable dataset and
    # over read-only handles copy their batches out of the datafiles'
    # mappings into buffers that batches let go hand on to later ones; some
    # loops hold every batch, others let each go at once.
    import numpy as np

    width = 32

    def rows(first, count):
        return {"v": np.repeat(np.arange(first, first + count, dtype=np.float32)[:, None], width, axis=1)}

    stress = committing({"v": _morvenic.types.Array("float32", shape=[width])}, rows, initial=4096, step=40,
                        part=512)
    ds, path = stress.ds, stress.path
    wrong = []

    def check(batches, least):
        seen = 0
        for batch in batches:
            v = batch["v"]
            if not (np.array_equal(v[:, 0], np.arange(seen, seen + len(v))) and np.array_equal(v[:, -1], v[:, 0])):
                wrong.append(("batch", seen))
            seen += len(v)
        if seen < least:
            wrong.append(("rows", seen, least))

    def holder(_):
        least = stress.committed
        check(list(ds.batches(256)), least)

    def streamer(_):
        least = stress.committed
        check(_morvenic.open_read_only(path).batches(256), least)

    errors = run_together([stress.writer, holder, streamer, streamer])
    assert errors == []
    assert wrong == []


def test_batches_of_four_columns_with_text_read_while_another_thread_commits(committing):
    # Row r holds r in its vector, label and float, and a text spelled from
    # r (beyond ASCII for every third row). Loops over read-only handles,
    # over a filtered view of one and over the writable dataset read their
    # texts beside the main-queue thread, with the readers held by the
    # caches, while another thread appends and commits: every batch holds
    # exactly the rows of the state its loop started on.
    import numpy as np

    def text(r):
        return f"w{r}" + ("é" if int(r) % 3 == 0 else "")

    def rows(first, count):
        r = np.arange(first, first + count)
        return {"v": np.repeat(r.astype(np.float32)[:, None], 8, axis=1), "label": r.astype(np.int64),
                "x": r.astype(np.float32), "t": [text(k) for k in r]}

    stress = committing({"v": _morvenic.types.Array("float32", shape=[8]), "label": "int64", "x": "float32", "t": str},
                        rows, initial=3000, step=70, part=600)
    ds, path = stress.ds, stress.path
    wrong = []

    def check(batches, least, step=1):
        seen = 0
        for batch in batches:
            r = np.arange(seen, seen + len(batch["label"])) * step
            if not (np.array_equal(batch["label"], r) and np.array_equal(batch["x"], r.astype(np.float32))
                    and np.array_equal(batch["v"][:, 0], r) and np.array_equal(batch["v"][:, -1], r)
                    and list(batch["t"]) == [text(k) for k in r]):
                wrong.append(("batch", seen))
            seen += len(r)
        if seen * step < least - step:
            wrong.append(("rows", seen, least))

    def streamer(_):
        least = stress.committed
        check(_morvenic.open_read_only(path).batches(100), least)

    def filtered(_):
        least = stress.committed
        check(_morvenic.open_read_only(path).query("SELECT * WHERE label % 2 = 0").batches(64), least, 2)

    def holder(_):
        least = stress.committed
        check(list(ds.batches(256)), least)

    errors = run_together([stress.writer, streamer, streamer, filtered, holder])
    assert errors == []
    assert wrong == []


def test_two_loops_over_one_view_read_whole_batches_while_another_thread_commits(committing):
    # Two threads loop over the same read-only view, and two over the same
    # writable dataset, at once, sharing those handles' datafile readers and
    # loaded chunks, while another thread appends and commits. Row r holds r
    # in its vector, label and float and a text spelled from r (beyond ASCII
    # for every third row, missing for every seventh): every batch holds
    # exactly its rows, the view's loops every row it was opened on.
    import numpy as np

    def text(r):
        r = int(r)
        return None if r % 7 == 3 else f"r{r}" + ("ü€" if r % 3 == 0 else "")

    def rows(first, count):
        r = np.arange(first, first + count)
        return {"v": np.repeat(r.astype(np.float32)[:, None], 16, axis=1), "label": r.astype(np.int64),
                "x": r.astype(np.float32), "t": [text(k) for k in r]}

    stress = committing({"v": _morvenic.types.Array("float32", shape=[16]), "label": "int64", "x": "float32",
                         "t": _morvenic.types.Nullable(_morvenic.types.Text())},
                        rows, initial=2400, step=90, part=800)
    ds = stress.ds
    view = _morvenic.open_read_only(stress.path)
    wrong = []

    def check(batches, least, size):
        seen = 0
        for batch in batches:
            r = np.arange(seen, seen + len(batch["label"]))
            if not (batch["label"].dtype == np.int64 and np.array_equal(batch["label"], r)
                    and np.array_equal(batch["x"], r.astype(np.float32))
                    and batch["v"].shape == (len(r), 16) and np.array_equal(batch["v"][:, 0], r)
                    and np.array_equal(batch["v"][:, -1], r) and list(batch["t"]) == [text(k) for k in r]):
                wrong.append(("batch", seen))
            if len(r) > size:
                wrong.append(("size", seen, len(r)))
            seen += len(r)
        if seen < least:
            wrong.append(("rows", seen, least))
        return seen

    def over_view(size):
        def body(_):
            if check(view.batches(size), 2400, size) != 2400:
                wrong.append(("view rows changed",))
        return body

    def over_dataset(size):
        def body(_):
            # The rows committed before the loop is made: read first, since
            # a commit may land between making the loop and a later read.
            least = stress.committed
            check(ds.batches(size), least, size)
        return body

    errors = run_together([stress.writer, over_view(256), over_view(100), over_dataset(256), over_dataset(64)])
    assert errors == []
    assert wrong == []


def test_batches_a_loop_hands_to_other_threads_keep_their_rows_while_they_are_dropped_there(committing):
    # Row r holds r in every element. Loops prepare batches beside the
    # main-queue thread while they wait, into buffers that batches let go
    # hand on to later ones; here the batches are let go on other threads,
    # some at once and some after the loop has gone on, while another thread
    # commits more rows. A batch must keep its rows until it is dropped.
    import queue

    import numpy as np

    width = 64

    def rows(first, count):
        return {"v": np.repeat(np.arange(first, first + count, dtype=np.float32)[:, None], width, axis=1)}

    stress = committing({"v": _morvenic.types.Array("float32", shape=[width])}, rows, initial=6144, step=40,
                        part=1024)
    path = stress.path
    wrong = []
    handed = [queue.Queue() for _ in range(3)]

    def whole(v, first):
        return np.array_equal(v[:, 0], np.arange(first, first + len(v))) and np.array_equal(v[:, -1], v[:, 0])

    def loop(_):
        seen = 0
        for number, batch in enumerate(_morvenic.open_read_only(path).batches(128)):
            handed[number % len(handed)].put((batch, seen))
            seen += len(batch["v"])

    def dropper(keep):
        def body(_):
            kept = []
            deadline = time.monotonic() + 0.2
            while time.monotonic() < deadline:
                try:
                    batch, first = handed[keep].get(timeout=0.05)
                except queue.Empty:
                    continue
                kept.append((batch, first))
                if len(kept) > keep * 4:
                    old, old_first = kept.pop(0)
                    if not whole(old["v"], old_first):
                        wrong.append(("kept", old_first))
            for batch, first in kept:
                if not whole(batch["v"], first):
                    wrong.append(("dropped", first))
        return body

    errors = run_together([stress.writer, loop, dropper(0), dropper(1), dropper(2)])
    for q in handed:
        while not q.empty():
            batch, first = q.get()
            if not whole(batch["v"], first):
                wrong.append(("left", first))
    assert errors == []
    assert wrong == []


def test_index_lookups_on_threads_while_another_thread_appends_commits_and_builds(committing):
    def index(ds):
        ds["year"].create_index("inverted_index")
        ds["text"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always

    def rows(first, n):
        ids = list(range(first, first + n))
        return {"id": ids, "year": [1900 + i % 125 for i in ids], "text": [f"w{i % 7} x{i % 3}" for i in ids]}

    def build_every_third(round_):
        if round_ % 3 == 0:
            ds.build_indexes()

    stress = committing({"id": "int64", "year": "int32", "text": "text"}, rows, initial=400, step=40,
                        prepare=index, after_commit=build_every_third)
    ds = stress.ds
    ds.build_indexes()
    wrong = []

    def ids_of(where):
        r = ds.query(f"SELECT id WHERE {where}")
        return [int(v) for v in r["id"][0:len(r)]] if len(r) else []

    def year_reader(_):
        seen = stress.committed
        got = ids_of("year = 1950")
        # Every committed row with the year is found, and nothing else.
        if [i for i in got if i < seen] != list(range(50, seen, 125)) or any(i % 125 != 50 for i in got):
            wrong.append(("year", seen, got[:5]))

    def text_reader(_):
        seen = stress.committed
        got = ids_of("CONTAINS(text, 'w3')")
        if [i for i in got if i < seen] != list(range(3, seen, 7)) or any(i % 7 != 3 for i in got):
            wrong.append(("text", seen, got[:5]))

    errors = run_together([stress.writer, year_reader, year_reader, text_reader])
    assert errors == []
    assert wrong == []


def test_rows_read_on_threads_while_another_thread_commits_under_a_unique_index(tmp_path):
    # The commit-time check reads earlier commits' datafiles through the
    # readers the reading threads use too.
    from _morvenic import types as t

    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64"})
    ds["id"].create_index(t.UniqueIndex())
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": list(range(0, 200, 2))})
    ds.commit("first")
    committed = [100]
    wrong = []
    text = "Uniqueness constraint violated for column 'id': duplicate value '{}'"

    def writer(_):
        n = committed[0]
        ds.append({"id": [2 * n]})
        ds.commit(f"row {n}")
        committed[0] = n + 1

    def reader(_):
        seen = committed[0]
        got = [int(v) for v in ds["id"][0:seen]]
        if got != list(range(0, 2 * seen, 2)):
            wrong.append(("rows", seen, got[-3:]))

    errors = run_together([writer, reader, reader])
    assert errors == []
    assert wrong == []
    n = committed[0]
    for duplicate in (0, 2 * (n // 2), 2 * (n - 1)):
        ds.append({"id": [duplicate]})
        try:
            ds.commit("duplicate")
            wrong.append(("committed", duplicate))
        except RuntimeError as error:
            assert str(error) == text.format(duplicate)
        ds.rollback()
    assert wrong == []
    assert [int(v) for v in ds["id"][:]] == list(range(0, 2 * n, 2))


def test_wide_index_ranges_on_threads_while_another_thread_appends_commits_and_builds(committing):
    # Wide ranges read the blocks' rank tables: the readers race to make
    # each new block's table while the writer adds blocks.
    def index(ds):
        ds["year"].create_index("inverted_index")
        ds.indexing_mode = _morvenic.IndexingMode.Always

    def rows(first, n):
        ids = list(range(first, first + n))
        return {"id": ids, "year": [1900 + i % 125 for i in ids]}

    def build_every_second(round_):
        if round_ % 2 == 0:
            ds.build_indexes()

    stress = committing({"id": "int64", "year": "int32"}, rows, initial=2000, step=300, prepare=index,
                        after_commit=build_every_second)
    ds = stress.ds
    ds.build_indexes()
    wrong = []

    def reader(where, keep):
        def body(_):
            seen = stress.committed
            r = ds.query(f"SELECT id WHERE {where}")
            got = [int(v) for v in r["id"][0:len(r)]] if len(r) else []
            # Every committed row in the range is found, and nothing else.
            if [i for i in got if i < seen] != [i for i in range(seen) if keep(i % 125)] or \
                    any(not keep(i % 125) for i in got):
                wrong.append((where, seen, got[:5]))
        return body

    errors = run_together([stress.writer, reader("year >= 2010", lambda k: k >= 110),
                           reader("year BETWEEN 1950 AND 2000", lambda k: 50 <= k <= 100),
                           reader("year < 1960", lambda k: k < 60)])
    assert errors == []
    assert wrong == []


def test_column_lookups_by_name_while_another_thread_rolls_back_a_staged_column(tmp_path):
    # Each rollback drops a column added since the last commit. A lookup
    # answers from the columns before or after the rollback: a column there
    # in both is always found, and a column object from before may report
    # its container gone; nothing else is allowed.
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "v": "int64"})
    ds.append({"id": list(range(50)), "v": list(range(100, 150))})
    ds.commit("first")
    expired = "Parent data container is expired"
    written = {"id": list(range(50)), "v": list(range(100, 150))}
    wrong = []
    rollbacks = [0]

    def roller(round_):
        ds.add_column("staged", "int64")
        ds.append({"id": [1000 + round_], "v": [round_], "staged": [round_]})
        ds.rollback()
        rollbacks[0] += 1

    def lookup(name):
        def body(_):
            try:
                column = ds[name]
            except _morvenic.ColumnDoesNotExistError as error:
                # Only a name missing from one of the two states.
                if name in written or str(error) != f"Column '{name}' does not exist":
                    wrong.append((name, repr(error)))
                return
            except RuntimeError as error:
                if str(error) != expired:
                    wrong.append((name, repr(error)))
                return
            try:
                got = [int(x) for x in column[0:50]] if name in written else column[0:50]
            except RuntimeError as error:
                if str(error) != expired:
                    wrong.append((name, "read", repr(error)))
                return
            if name in written and got != written[name]:
                wrong.append((name, got[:5]))
        return body

    def query(_):
        try:
            r = ds.query("SELECT id WHERE id < 10")
            got = [int(x) for x in r["id"][0:len(r)]]
        except RuntimeError as error:
            if str(error) != expired:
                wrong.append(("query", repr(error)))
            return
        if got != list(range(10)):
            wrong.append(("query", got))

    errors = run_together([roller, lookup("id"), lookup("v"), lookup("staged"), lookup("nope"), query])
    assert errors == []
    assert wrong == []
    assert rollbacks[0] >= 5
    assert [int(x) for x in ds["id"][:]] == written["id"]
    assert [c.name for c in ds.schema.columns] == ["id", "v"]


def test_whole_dataset_reads_while_another_thread_rolls_back_a_staged_column(tmp_path):
    # SELECT *, a batch loop, CSV export, a copy of the schema and UNGROUP walk
    # every column of the dataset.
    # Each rollback drops a column added (with one row) since the last commit.
    # A walk answers from the columns before or after the rollback, or reports
    # the container gone; nothing else is allowed.
    import io

    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "v": "int64"})
    written = {"id": list(range(50)), "v": list(range(100, 150))}
    ds.append(written)
    ds.commit("first")
    expired = "Parent data container is expired"
    wrong = []
    rollbacks = [0]

    def roller(round_):
        ds.add_column("staged", "int64")
        ds.append({"id": [1000 + round_], "v": [round_], "staged": [round_]})
        ds.rollback()
        rollbacks[0] += 1

    def check(kind, names, ids, vs):
        # The committed rows, then at most the one staged row, whose id is
        # 1000 more than its v.
        extra = list(zip(ids[50:], vs[50:]))
        if (names not in (["id", "v"], ["id", "v", "staged"]) or ids[:50] != written["id"]
                or vs[:50] != written["v"] or len(extra) > 1 or any(i != 1000 + v for i, v in extra)):
            wrong.append((kind, names, ids[-3:], vs[-3:]))

    def guarded(kind, read, refusal=expired):
        def body(_):
            try:
                read()
            except RuntimeError as error:
                if str(error) not in (expired, refusal):
                    wrong.append((kind, repr(error)))
        return body

    def select_star():
        r = ds.query("SELECT *")
        n = len(r)
        check("select", [c.name for c in r.schema.columns], [int(x) for x in r["id"][0:n]],
              [int(x) for x in r["v"][0:n]])

    def batch_loop():
        names, ids, vs = None, [], []
        for batch in ds.batches(16):
            names = names or list(batch.keys())
            ids.extend(int(x) for x in batch["id"])
            vs.extend(int(x) for x in batch["v"])
        check("batches", names, ids, vs)

    def csv_export():
        stream = io.StringIO()
        _morvenic.DatasetView.to_csv(ds, stream)
        lines = [line for line in stream.getvalue().split("\n") if line]
        rows = [[int(x) for x in line.split(",")] for line in lines[1:]]
        check("csv", lines[0].split(","), [row[0] for row in rows], [row[1] for row in rows])

    copies = [0]

    def like():
        copies[0] += 1
        copy = _morvenic.like(ds, str(tmp_path / f"like{copies[0]}"))
        names = [c.name for c in copy.schema.columns]
        if names not in (["id", "v"], ["id", "v", "staged"]):
            wrong.append(("like", names))

    def ungroup():
        # The dataset's columns hold no groups to cut.
        r = ds.query("SELECT * UNGROUP BY 2")
        wrong.append(("ungroup", len(r)))

    errors = run_together([roller, guarded("select", select_star), guarded("batches", batch_loop),
                           guarded("csv", csv_export), guarded("like", like),
                           guarded("ungroup", ungroup, refusal="The source dataset is not a group.")])
    assert errors == []
    assert wrong == []
    assert rollbacks[0] >= 5
    assert [c.name for c in ds.schema.columns] == ["id", "v"]


def test_lz4_mask_rows_and_their_bytes_read_while_another_thread_appends_and_commits(tmp_path):
    # Row r holds the mask of r, whose shape changes with r: committed rows
    # are read through their stored shape, pending ones from memory, while
    # the rows grow.
    import numpy as np

    def mask_of(r):
        return (np.arange((2 + r % 3) * 5 * 2).reshape(2 + r % 3, 5, 2) % (2 + r % 5)) == 0

    ds = _morvenic.create(str(tmp_path / "ds"), schema={"m": _morvenic.types.BinaryMask(sample_compression="lz4")})
    ds.append({"m": [mask_of(r) for r in range(6)]})
    ds.commit("first")
    committed = [6]
    wrong = []

    def writer(round_):
        first = committed[0]
        ds.append({"m": [mask_of(first), mask_of(first + 1)]})
        ds.commit(f"round {round_}")
        committed[0] += 2

    def check(r, got):
        expected = mask_of(r)
        if not (isinstance(got, np.ndarray) and got.shape == expected.shape and np.array_equal(got, expected)):
            wrong.append((r, type(got).__name__))

    def row_reader(round_):
        rows = committed[0]
        check(round_ % rows, ds["m"][round_ % rows])
        for k, got in enumerate(ds["m"][max(0, rows - 4):rows]):
            check(max(0, rows - 4) + k, got)

    def bytes_reader(round_):
        rows = committed[0]
        picked = [round_ % rows, rows - 1]
        for r, got in zip(picked, ds["m"].get_bytes(picked)):
            if not (isinstance(got, bytes) and int.from_bytes(got[:4], "little") == mask_of(r).nbytes):
                wrong.append((r, "bytes"))

    errors = run_together([writer, row_reader, row_reader, bytes_reader])
    assert errors == []
    assert wrong == []
    assert len(ds) == committed[0] > 6


def test_registered_functions_are_called_once_per_row_while_another_thread_commits(tmp_path):
    # Row r holds id r and every commit adds the next ids, so a result over
    # n rows holds ids 0 to n - 1. Each query thread has its own function,
    # which the query's worker threads call: the ids it is called with are
    # exactly the rows the query covers, once each, however the commits of
    # the writer interleave.
    import uuid
    from collections import Counter

    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64"})
    ds.append({"id": list(range(64))})
    ds.commit("first")
    wrong = []

    def make_function(stem):
        seen = []

        def function(x):
            seen.append(int(x))
            return x * 2

        function.__name__ = f"{stem}_{uuid.uuid4().hex[:8]}"
        _morvenic.sqx.register_function(function)
        return function.__name__, seen

    def writer(round_):
        first = len(ds)
        ds.append({"id": list(range(first, first + 8))})
        ds.commit(f"round {round_}")

    def filter_reader(name, seen):
        def body(_):
            seen.clear()
            ids = [int(v) for v in ds.query(f"SELECT id WHERE {name}(id) % 3 = 0")["id"][:]]
            rows = len(seen)
            if Counter(seen) != Counter(range(rows)) or ids != [i for i in range(rows) if (2 * i) % 3 == 0]:
                wrong.append(("filter", rows, ids[-3:]))
        return body

    def column_reader(name, seen):
        def body(_):
            result = ds.query(f"SELECT id, {name}(id) AS twice ORDER BY id")
            seen.clear()
            twice = [int(v) for v in result["twice"][:]]
            if Counter(seen) != Counter(range(len(twice))) or twice != [2 * i for i in range(len(twice))]:
                wrong.append(("column", len(seen), len(twice)))
        return body

    bodies = [writer]
    for k in range(2):
        bodies.append(filter_reader(*make_function(f"filtered_{k}")))
        bodies.append(column_reader(*make_function(f"column_{k}")))
    errors = run_together(bodies)
    assert errors == []
    assert wrong == []


@pytest.mark.parametrize("beside", [None, "commits", "folds"])
@pytest.mark.parametrize("refreshed_by", ["another handle", "the publishing handle"])
def test_reads_of_staged_rows_while_a_handle_refreshes_and_another_thread_publishes(tmp_path, refreshed_by, beside):
    # One thread publishes one staged row per round, another refreshes the
    # read handle in a loop and, so that refreshes load new snapshots, a
    # third handle commits one row per round or folds the staged rows into
    # committed ones (which keeps their values and order). Round k publishes
    # the value k and commits 2000 + k. A state of the read handle is the first
    # rows, the first c committed rows, then the first j published rows; c
    # and j never fall below what had been committed and published before
    # the last refresh that had ended when the read began (the publishing
    # handle shows its own rows at once), nor rise above what had been when
    # the read ended, with the one publish or commit then in flight. A slice
    # takes the length first and then reads that many rows, perhaps of the
    # next state: a read is the first rows of a state, at least as many as
    # the least state holds.
    url = str(tmp_path / "ds")
    first = list(range(1000, 1010))
    created = _morvenic.create(url, schema={"n": "int64"})
    created.append({"n": first})
    created.commit("committed rows")
    committer = _morvenic.open(url)
    folder = _morvenic.open(url)
    folder.wal_read_enabled = True
    publisher = _morvenic.open(url)
    publisher.wal_read_enabled = True
    if refreshed_by == "another handle":
        read = _morvenic.open(url)
        read.wal_read_enabled = True
    else:
        read = publisher
    published = []
    committed = []
    shown_by_refresh = {"published": 0, "committed": 0}
    wrong = []
    refreshes = [0]

    def publish(round_):
        if len(published) >= 300:
            time.sleep(0.01)
            return
        assert round_ == len(published)
        publisher.publish_wal_insert({"n": [round_]})
        published.append(round_)

    def commit(round_):
        committer.append({"n": [2000 + round_]})
        committer.commit(f"round {round_}")
        committed.append(2000 + round_)

    def fold(_):
        folder.refresh()
        folder.fold_now()
        time.sleep(0.05)

    def refresh(_):
        at_start = {"published": len(published), "committed": len(committed)}
        read.refresh()
        for key, seen in at_start.items():
            shown_by_refresh[key] = max(shown_by_refresh[key], seen)
        refreshes[0] += 1

    def reader(_):
        least_published = len(published) if read is publisher else shown_by_refresh["published"]
        least_committed = shown_by_refresh["committed"]
        got = [int(x) for x in read["n"][:]]
        most_published, most_committed = len(published) + 1, len(committed) + 1
        rest = got[len(first):]
        by_commits = [x for x in rest if x >= 2000]
        staged = rest[len(by_commits):]
        if (got[:len(first)] != first or by_commits != list(range(2000, 2000 + len(by_commits)))
                or staged != list(range(len(staged))) or len(staged) > most_published
                or not least_committed <= len(by_commits) <= most_committed
                or len(got) < len(first) + least_committed + least_published):
            wrong.append((least_published, len(staged), most_published, least_committed, len(by_commits)))

    bodies = [publish, refresh, reader, reader, reader] + {None: [], "commits": [commit], "folds": [fold]}[beside]
    errors = run_together(bodies)
    assert errors == []
    assert wrong[:5] == []
    assert refreshes[0] >= 5 and len(published) >= 5
    read.refresh()
    assert [int(x) for x in read["n"][:]] == first + committed + published


@pytest.mark.parametrize("rows_per_publish", [1, 3])
def test_reads_of_staged_rows_while_the_read_handle_publishes_and_folds(tmp_path, rows_per_publish):
    # One thread publishes through the read handle and folds its staged rows
    # into committed ones in a loop; readers read the same handle. Round k
    # publishes the values k * rows_per_publish onwards, so a state of the
    # handle is the first rows and then 0, 1, 2, ... whether a row is staged
    # or folded. The handle shows its own rows at once: a read holds at least
    # the rows published when it began and at most one publish more than when
    # it ended; a row that vanishes, or shows twice, breaks the run.
    url = str(tmp_path / "ds")
    first = list(range(1000, 1010))
    created = _morvenic.create(url, schema={"n": "int64"})
    created.append({"n": first})
    created.commit("committed rows")
    handle = _morvenic.open(url)
    handle.wal_read_enabled = True
    published = []
    folds = [0]
    wrong = []

    def publish_and_fold(round_):
        if len(published) >= 600:
            time.sleep(0.01)
            return
        values = list(range(len(published), len(published) + rows_per_publish))
        handle.publish_wal_insert({"n": values})
        published.extend(values)
        if round_ % 2 == 1:
            handle.fold_now()
            folds[0] += 1

    def reader(_):
        least = len(published)
        got = [int(x) for x in handle["n"][:]]
        most = len(published) + rows_per_publish
        rest = got[len(first):]
        if got[:len(first)] != first or rest != list(range(len(rest))) or not least <= len(rest) <= most:
            wrong.append((least, len(rest), most, rest[:5]))

    errors = run_together([publish_and_fold, reader, reader, reader])
    assert errors == []
    assert wrong[:5] == []
    assert folds[0] >= 3
    handle.refresh()
    assert [int(x) for x in handle["n"][:]] == first + published
    again = _morvenic.open(url)
    again.wal_read_enabled = True
    again.refresh()
    assert [int(x) for x in again["n"][:]] == first + published
    again.wal_read_enabled = False
    again.refresh()
    # What the folds committed, without the staged rows of the log.
    stored = [int(x) for x in again["n"][:]]
    assert stored == (first + published)[:len(stored)] and len(stored) > len(first)


def test_reads_of_staged_rows_while_a_handle_refreshes_and_another_publishes_and_folds(tmp_path):
    # One handle publishes a row and folds it at once, round after round, so
    # that the entry files it folded are deleted soon after each commit;
    # another handle refreshes in a loop and readers read it. Round k
    # publishes the value k: a read of the refreshing handle is the first
    # rows then 0, 1, 2, ..., holding at least the rows published before the
    # last refresh that had ended when the read began (staged or committed),
    # at most one more than published when the read ended.
    url = str(tmp_path / "ds")
    first = list(range(1000, 1010))
    created = _morvenic.create(url, schema={"n": "int64"})
    created.append({"n": first})
    created.commit("committed rows")
    folder = _morvenic.open(url)
    folder.wal_read_enabled = True
    read = _morvenic.open(url)
    read.wal_read_enabled = True
    published = []
    shown_by_refresh = [0]
    wrong = []

    def publish_and_fold(round_):
        if len(published) >= 300:
            time.sleep(0.01)
            return
        folder.publish_wal_insert({"n": [round_]})
        published.append(round_)
        folder.fold_now()

    def refresh(_):
        at_start = len(published)
        read.refresh()
        shown_by_refresh[0] = max(shown_by_refresh[0], at_start)

    def reader(_):
        least = shown_by_refresh[0]
        got = [int(x) for x in read["n"][:]]
        most = len(published) + 1
        rest = got[len(first):]
        if got[:len(first)] != first or rest != list(range(len(rest))) or not least <= len(rest) <= most:
            wrong.append((least, len(rest), most))

    errors = run_together([publish_and_fold, refresh, reader, reader])
    assert errors == []
    assert wrong[:5] == []
    assert len(published) >= 5
    read.refresh()
    assert [int(x) for x in read["n"][:]] == first + published


def test_every_batch_reads_all_its_columns_from_one_state_while_rows_are_appended_updated_and_committed(committing):
    # Row r holds r in its vector and label; its float holds how often the
    # row was updated and its text spells r and that count (beyond ASCII for
    # every third row). An update writes the float and the text of a range
    # of rows, each in its own change (either may land first), and the next
    # update waits for both, so that in any one state a row's two counts are
    # at most one apart; a wider gap means a batch took its columns from
    # different states. The writer keeps the counts (the model): no batch may
    # see a count the writer has not begun to write.
    import numpy as np

    def text(r, count):
        return f"w{r}:{count}" + ("é" if r % 3 == 0 else "")

    def rows(first, count):
        r = np.arange(first, first + count)
        return {"v": np.repeat(r.astype(np.float32)[:, None], 8, axis=1), "label": r.astype(np.int64),
                "x": np.zeros(count, dtype=np.float32), "t": [text(int(k), 0) for k in r]}

    counts = np.zeros(1 << 16, dtype=np.int64)

    def update(round_, first):
        # Many updates a round, each two changes made back to back.
        rng = np.random.default_rng(round_)
        for _ in range(16):
            begin = int(rng.integers(0, first - 64))
            end = begin + int(rng.integers(1, 64))
            new = counts[begin:end] + 1
            texts = [text(r, int(c)) for r, c in zip(range(begin, end), new)]
            # The model moves first: a reader compares with it after its read.
            counts[begin:end] = new
            floats = ds[begin:end].set_async("x", new.astype(np.float32))
            words = ds[begin:end].set_async("t", texts)
            floats.wait()
            words.wait()

    stress = committing({"v": _morvenic.types.Array("float32", shape=[8]), "label": "int64", "x": "float32", "t": str},
                        rows, initial=3000, step=40, part=1000, before_commit=update)
    ds, path = stress.ds, stress.path
    wrong = []

    def check(batches, least):
        seen = 0
        for batch in batches:
            label = np.asarray(batch["label"])
            r = np.arange(seen, seen + len(label))
            x = np.asarray(batch["x"]).astype(np.int64)
            if not (np.array_equal(label, r) and np.array_equal(batch["v"][:, 0], r)
                    and np.array_equal(batch["v"][:, -1], r) and len(batch["t"]) == len(r)):
                wrong.append(("rows", seen))
            for k, t, c in zip(r.tolist(), batch["t"], x.tolist()):
                written = int(counts[k])
                spelled = t in (text(k, c - 1), text(k, c), text(k, c + 1))
                if not spelled or max(c, int(t[len(f"w{k}:"):].rstrip("é"))) > written:
                    wrong.append(("one state", k, t, c, written))
                    break
            seen += len(r)
        if seen < least:
            wrong.append(("rows", seen, least))

    def writable(_):
        least = stress.committed
        check(ds.batches(64), least)

    def read_only(_):
        least = stress.committed
        check(_morvenic.open_read_only(path).batches(100), least)

    errors = run_together([stress.writer, writable, writable, read_only])
    assert errors == []
    assert wrong[:5] == []
