"""Committed datafiles are read by copying out of a read-only mapping of each
file. The copies give the values written, in order, whatever way the rows are
asked for, and a datafile shortened under its mapping raises the error a
positioned read of a short file raises, without taking the process down.
"""
import os
import subprocess
import sys
import threading
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types
ROWS = 1000

COLUMNS = {
    "f32x16": (t.Array("float32", [16]), np.arange(ROWS * 16, dtype=np.float32).reshape(ROWS, 16) / 7),
    "u8x2x3": (t.Array("uint8", [2, 3]), (np.arange(ROWS * 6) % 251).astype(np.uint8).reshape(ROWS, 2, 3)),
    "i64": ("int64", np.arange(ROWS, dtype=np.int64) * -3),
    "f64": ("float64", np.linspace(-5, 5, ROWS)),
    "mask": (t.SegmentMask(dtype="uint8", chunk_compression="lz4"),
             np.stack([np.full((2, 3), i % 200, dtype=np.uint8) for i in range(ROWS)])),
}


def make(location):
    ds = _morvenic.create(location, schema={name: kind for name, (kind, _) in COLUMNS.items()})
    for first in range(0, ROWS, 300):
        ds.append({name: values[first:first + 300] for name, (_, values) in COLUMNS.items()})
        ds.commit("part")
    return ds


@pytest.fixture(scope="module", params=["local", "mem"])
def location(request, tmp_path_factory):
    if request.param == "local":
        path = str(tmp_path_factory.mktemp("mapped") / "ds")
    else:
        path = f"mem://mapped-{uuid.uuid4().hex}"
    # The in-memory store lives as long as a dataset holds it.
    request.node.keep = make(path)
    return path


@pytest.mark.parametrize("name", COLUMNS)
def test_batches_in_order_give_the_rows_written(location, name):
    expected = COLUMNS[name][1]
    batches = [batch[name] for batch in _morvenic.open_read_only(location).batches(256)]
    assert [len(b) for b in batches] == [256, 256, 256, 232]
    got = np.concatenate(batches)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


RANDOM = np.random.default_rng(5).integers(0, ROWS, 64).tolist()


STRETCHES = [*range(290, 320), 0, 1, 2, *range(595, 605), *range(595, 605), *range(ROWS - 5, ROWS)]


@pytest.mark.parametrize("name", COLUMNS)
@pytest.mark.parametrize("index", [0, 299, 300, ROWS - 1, -1, RANDOM, [999, 0, 999], slice(290, 610),
                                   slice(0, ROWS), STRETCHES, [-3, -2, -1, 0]], ids=repr)
def test_rows_give_the_values_written(location, name, index):
    expected = COLUMNS[name][1][index]
    ds = _morvenic.open(location)
    got = ds[name][index]
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)
    if isinstance(index, int):
        assert np.array_equal(ds[index][name], expected)


@pytest.mark.parametrize("name", ["f32x16", "i64"])
def test_rows_updated_or_deleted_after_commit_read_as_changed(tmp_path, name):
    path = str(tmp_path / "ds")
    make(path)
    ds = _morvenic.open(path)
    expected = COLUMNS[name][1].copy()
    ds[name][:3]  # the files are mapped before the changes
    ds[name][[5, 600]]
    ds[name][10] = np.full_like(expected[10], -1)
    ds.commit("update")
    expected[10] = -1
    ds.delete(20)
    ds.commit("delete")
    expected = np.delete(expected, 20, axis=0)
    for reader in (ds, _morvenic.open(path)):
        assert np.array_equal(reader[name][[10, 20, 21, 998]], expected[[10, 20, 21, 998]])
        assert np.array_equal(reader[name][10], expected[10])
        assert np.array_equal(reader[20][name], expected[20])
        got = np.concatenate([b[name] for b in _morvenic.open_read_only(path).batches(256)])
        assert np.array_equal(got, expected)
    # Rows appended and not yet committed read from memory beside the stored ones.
    ds.append({column: values[:2] for column, (_, values) in COLUMNS.items()})
    appended = COLUMNS[name][1][:2]
    got = ds[name][[len(expected) + 1, 10, len(expected), 21]]
    assert np.array_equal(got, [appended[1], expected[10], appended[0], expected[21]])


# One number per row in every dtype, over three datafiles; the nullable
# column holds nulls in its second datafile only.
SCALAR_ROWS = 900
SCALARS = {
    "i8": ("int8", (np.arange(SCALAR_ROWS) % 255 - 127).astype(np.int8)),
    "u16": ("uint16", (np.arange(SCALAR_ROWS) * 71 % 65536).astype(np.uint16)),
    "i32": ("int32", np.arange(SCALAR_ROWS, dtype=np.int32) * -1001),
    "u64": ("uint64", np.arange(SCALAR_ROWS, dtype=np.uint64) * np.uint64(2**40 + 3)),
    "f16": ("float16", (np.arange(SCALAR_ROWS) / 8).astype(np.float16)),
    "f32": ("float32", np.where(np.arange(SCALAR_ROWS) % 97 == 0, np.nan, np.arange(SCALAR_ROWS) / 3).astype(np.float32)),
    "flag": ("bool", np.arange(SCALAR_ROWS) % 3 == 1),
    "label": (t.ClassLabel("uint32"), (np.arange(SCALAR_ROWS) % 7).astype(np.uint32)),
}
NULLABLE = [None if 300 <= i < 600 and i % 5 == 0 else np.int32(i) for i in range(SCALAR_ROWS)]


@pytest.fixture(scope="module")
def scalars(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("scalars") / "ds")
    ds = _morvenic.create(path, schema={**{name: kind for name, (kind, _) in SCALARS.items()},
                                        "nullable": t.Nullable("int32")})
    for first in range(0, SCALAR_ROWS, 300):
        part = slice(first, first + 300)
        ds.append({**{name: values[part] for name, (_, values) in SCALARS.items()}, "nullable": NULLABLE[part]})
        ds.commit("part")
    return _morvenic.open(path)


SCALAR_INDICES = [0, 299, 300, SCALAR_ROWS - 1, -1, [5], [899, 0, 899, 450, 299, 300],
                  np.random.default_rng(8).integers(0, SCALAR_ROWS, 64).tolist(), list(range(290, 620)),
                  slice(0, SCALAR_ROWS), slice(250, 350)]


@pytest.mark.parametrize("name", SCALARS)
@pytest.mark.parametrize("index", SCALAR_INDICES, ids=repr)
def test_scalar_rows_of_every_dtype_give_the_values_written(scalars, name, index):
    expected = SCALARS[name][1][index]
    got = scalars[name][index]
    assert isinstance(got, np.ndarray) and got.dtype == expected.dtype and got.shape == np.shape(expected)
    assert np.array_equal(got, expected, equal_nan=True)
    if isinstance(index, int):
        row = scalars[index][name]
        assert row.dtype == expected.dtype and row.shape == () and np.array_equal(row, expected, equal_nan=True)


@pytest.mark.parametrize("index", [[0, 1, 2], [300, 305, 301], [899, 300, 0], 305, 306, [650, 651]], ids=repr)
def test_scalar_rows_beside_nulls_give_the_values_written(scalars, index):
    got = scalars["nullable"][index]
    expected = [NULLABLE[i] for i in index] if isinstance(index, list) else NULLABLE[index]
    if isinstance(expected, list) and None in expected:
        assert isinstance(got, list) and len(got) == len(expected)
        for value, want in zip(got, expected):
            assert (value is None) if want is None else (value.dtype == np.int32 and value == want)
    elif expected is None:
        assert got is None
    else:
        assert got.dtype == np.int32 and np.array_equal(got, expected)


def test_threads_read_scalar_rows_while_others_append_and_commit(tmp_path):
    # Row r always holds r: any value read must match its row.
    import threading
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"r": "int64"})
    ds.append({"r": np.arange(256, dtype=np.int64)})
    ds.commit("first")
    stop = threading.Event()
    errors = []

    def read(seed):
        rng = np.random.default_rng(seed)
        column = ds["r"]
        while not stop.is_set():
            try:
                rows = rng.integers(0, 256, 16).tolist()
                assert column[rows].tolist() == rows
                assert int(column[rows[0]]) == rows[0]
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
                return

    readers = [threading.Thread(target=read, args=(i,)) for i in range(4)]
    for reader in readers:
        reader.start()
    try:
        for round in range(10):
            first = 256 + round * 32
            ds.append({"r": np.arange(first, first + 32, dtype=np.int64)})
            ds.commit(f"round {round}")
    finally:
        stop.set()
        for reader in readers:
            reader.join(timeout=60)
    assert errors == []
    assert ds["r"][[575, 3, 300]].tolist() == [575, 3, 300]


def largest_file(path):
    files = [os.path.join(d, f) for d, _, names in os.walk(path) if "_morvenic_log" not in d for f in names]
    return max(files, key=os.path.getsize)


@pytest.mark.parametrize("kind", ["array", "scalar"])
def test_a_datafile_shortened_under_its_mapping_raises_the_short_read_error(tmp_path, kind):
    path = str(tmp_path / "ds")
    if kind == "array":
        schema = {"v": t.Array("float32", [128])}
        values = np.arange(4000 * 128, dtype=np.float32).reshape(4000, 128)
    else:
        schema = {"v": "int64"}
        values = np.arange(0, 4000 * 3, 3, dtype=np.int64)
    ds = _morvenic.create(path, schema=schema)
    ds.append({"v": values})
    ds.commit("one datafile")
    assert np.array_equal(ds["v"][[1, 3000]], values[[1, 3000]])  # mapped now
    datafile = largest_file(path)
    key = os.path.relpath(datafile, path)
    os.truncate(datafile, 8192)
    expected = f"Storage reader error: resource: {key} message: requested range exceeds the object's size "
    with pytest.raises(RuntimeError) as error:
        ds["v"][3000]
    assert str(error.value) == expected
    # Listed rows over the lost part, scattered or in a stretch, and the same
    # row again once the mapping is given up, report the short file as the
    # single row's read did.
    for index in ([5, 3000], list(range(10, 3010)), [3000], 3000):
        with pytest.raises(RuntimeError) as listed:
            ds["v"][index]
        assert str(listed.value) == expected, index
    # Rows still in the file read as written; another dataset reads on.
    assert np.array_equal(ds["v"][2], values[2])
    other = _morvenic.create(str(tmp_path / "other"), schema=schema)
    other.append({"v": values[:10]})
    other.commit("other")
    assert np.array_equal(other["v"][[9, 0]], values[[9, 0]])


@pytest.mark.parametrize("handle", ["writable", "read_only"])
def test_a_batch_loop_over_a_datafile_shortened_under_its_mapping_raises_the_short_read_error(tmp_path, handle):
    # A loop's fixed-shape rows are copied out of the mapping after the
    # container's lock is let go; the fault of that copy raises the error the
    # row reads give, not a batch of rows never copied.
    path = str(tmp_path / "ds")
    schema = {"v": t.Array("float32", [128])}
    values = np.arange(4000 * 128, dtype=np.float32).reshape(4000, 128)
    ds = _morvenic.create(path, schema=schema)
    ds.append({"v": values})
    ds.commit("one datafile")
    view = ds if handle == "writable" else _morvenic.open_read_only(path)
    batches = [batch["v"] for batch in view.batches(1000)]  # mapped now
    assert np.array_equal(np.concatenate(batches), values)
    datafile = largest_file(path)
    key = os.path.relpath(datafile, path)
    os.truncate(datafile, 8192)
    expected = f"Storage reader error: resource: {key} message: requested range exceeds the object's size "
    with pytest.raises(RuntimeError) as error:
        for _ in view.batches(256):
            pass
    assert str(error.value) == expected
    with pytest.raises(RuntimeError) as row:
        view["v"][3000]
    assert str(row.value) == expected
    # The loop kept no batch that was not fully copied: the rows still in
    # the file read as written.
    assert np.array_equal(view["v"][0:8], values[0:8])


@pytest.mark.parametrize("missing", ["v", "n"])
def test_a_batch_loop_over_a_missing_datafile_raises_the_row_read_error_and_reads_on_once_it_is_back(tmp_path,
                                                                                                    missing):
    # Each column's rows are copied after the container's lock is let go;
    # one column's file that cannot be opened then fails the batch with the
    # error its rows raise, whichever column's copy came first, and leaves
    # no batch half copied.
    path = str(tmp_path / "ds")
    values = {"v": np.arange(2000 * 16, dtype=np.float32).reshape(2000, 16) / 3,
              "n": np.arange(2000, dtype=np.int64) * 7}
    ds = _morvenic.create(path, schema={"v": t.Array("float32", [16]), "n": "int64"})
    ds.append(values)
    ds.commit("one datafile each")
    del ds
    files = [os.path.join(d, f) for d, _, names in os.walk(path) if "_morvenic_log" not in d for f in names]
    datafile = max(files, key=os.path.getsize) if missing == "v" else min(
        (f for f in files if os.path.getsize(f) >= 2000 * 8), key=os.path.getsize)
    aside = datafile + ".aside"
    os.rename(datafile, aside)
    view = _morvenic.open_read_only(path)
    with pytest.raises(_morvenic.StorageInternalError) as row:
        view[missing][1000]
    with pytest.raises(_morvenic.StorageInternalError) as loop:
        for _ in view.batches(256):
            pass
    assert str(loop.value) == str(row.value)
    assert str(loop.value).startswith(f"The datafile '{os.path.relpath(datafile, path)}' is gone: ")
    os.rename(aside, datafile)
    again = _morvenic.open_read_only(path)
    batches = list(again.batches(256))
    for name, expected in values.items():
        assert np.array_equal(np.concatenate([b[name] for b in batches]), expected), name


def test_shuffled_batches_give_each_row_drawn_once_with_its_values(tmp_path):
    path = str(tmp_path / "ds")
    values = np.random.default_rng(9).random((ROWS, 16), dtype=np.float32)
    ds = _morvenic.create(path, schema={"id": "int64", "v": t.Array("float32", [16])})
    for first in range(0, ROWS, 300):
        ds.append({"id": np.arange(first, min(first + 300, ROWS)), "v": values[first:first + 300]})
        ds.commit("part")
    shuffled = _morvenic.open_read_only(path).query("SELECT * SAMPLE BY 1 REPLACE FALSE")
    ids, rows = [], []
    for batch in shuffled.batches(256):
        ids.append(batch["id"])
        rows.append(batch["v"])
    ids, rows = np.concatenate(ids), np.concatenate(rows)
    assert sorted(ids.tolist()) == list(range(ROWS))
    assert ids.tolist() != list(range(ROWS))
    assert rows.dtype == np.float32 and np.array_equal(rows, values[ids])


PAGE = 4096


def rows_offset(datafile, values):
    # Where the stored rows begin in the datafile, found by their bytes.
    data = open(datafile, "rb").read()
    at = data.find(values[:8].tobytes())
    assert at >= 0, "the rows are stored as they are"
    return len(data), at


def equal_or_raises(read, expected):
    # A read gives the values written or fails; never other values (the
    # zeros the page holding a cut reads as past it).
    try:
        got = read()
    except RuntimeError:
        return False
    assert np.array_equal(got, expected)
    return True


@pytest.mark.parametrize("rows", [60, 2000])
@pytest.mark.parametrize("where", ["inside the last page", "at the last page", "inside the page before the last",
                                   "at a page boundary before", "to nothing"])
def test_rows_of_a_datafile_cut_under_its_mapping_read_as_written_or_raise(tmp_path, rows, where):
    # One datafile, mapped by a first read; then cut. The rows around the cut
    # and every way of asking for them give the values written or raise.
    path = str(tmp_path / "ds")
    values = np.arange(1, rows + 1, dtype=np.int64) * 1000003
    ds = _morvenic.create(path, schema={"v": "int64"})
    ds.append({"v": values})
    ds.commit("one datafile")
    assert np.array_equal(ds["v"][[1, rows - 1]], values[[1, rows - 1]])
    assert np.array_equal(ds["v"][0:rows], values)
    datafile = largest_file(path)
    size, first = rows_offset(datafile, values)
    last = (size - 1) // PAGE * PAGE
    cut = {"inside the last page": (last + size) // 2, "at the last page": last,
           "inside the page before the last": max(last - PAGE + 100, 0),
           "at a page boundary before": max(last - PAGE, 0), "to nothing": 0}[where]
    os.truncate(datafile, cut)
    at_cut = min(max((cut - first) // 8, 0), rows - 1)
    below = max(at_cut - 1, 0)
    for index in [at_cut, below, rows - 1, [below, at_cut], [0, at_cut, rows - 1], slice(below, rows),
                  slice(0, rows), list(range(rows))]:
        equal_or_raises(lambda: ds["v"][index], values[index])
    for view in (ds, _morvenic.open_read_only(path)):
        try:
            for k, batch in enumerate(view.batches(16)):
                assert np.array_equal(batch["v"], values[k * 16:(k + 1) * 16])
        except RuntimeError:
            pass
    # Rows the file still holds read as written once the reads have met the cut.
    if cut - first >= 8:
        kept = (cut - first) // 8
        assert np.array_equal(ds["v"][0:kept], values[:kept])
        assert np.array_equal(ds["v"][[kept - 1, 0]], values[[kept - 1, 0]])


@pytest.mark.parametrize("rows", [60, 2000])
def test_a_datafile_written_again_in_place_reads_as_it_is_in_a_reopened_view(tmp_path, rows):
    # A view reads the datafile (its bytes held for the mapping), the file is
    # written in place with other bytes and then back as it was: a view
    # opened after each rewrite reads the file as it is then.
    path = str(tmp_path / "ds")
    values = np.arange(1, rows + 1, dtype=np.int64) * 7
    ds = _morvenic.create(path, schema={"v": "int64"})
    ds.append({"v": values})
    ds.commit("one datafile")
    del ds
    view = _morvenic.open_read_only(path)
    assert np.array_equal(view["v"][[0, rows - 1]], values[[0, rows - 1]])
    datafile = largest_file(path)
    kept = open(datafile, "rb").read()
    _, first = rows_offset(datafile, values)
    other = values * 3
    with open(datafile, "wb") as f:
        f.write(kept[:first] + other.tobytes() + kept[first + 8 * rows:])
    changed = _morvenic.open_read_only(path)
    assert np.array_equal(changed["v"][[0, rows - 1]], other[[0, rows - 1]])
    assert np.array_equal(changed["v"][0:rows], other)
    with open(datafile, "wb") as f:
        f.write(kept)
    again = _morvenic.open_read_only(path)
    assert np.array_equal(again["v"][[rows - 1, 0]], values[[rows - 1, 0]])
    assert np.array_equal(again["v"][0:rows], values)
    assert np.array_equal(np.concatenate([b["v"] for b in again.batches(16)]), values)


def test_rows_read_straight_from_a_datafile_cut_at_a_page_give_the_rows_it_still_holds_on_the_first_read(tmp_path):
    # An updated row keeps the rows from the table of where they lie: they
    # are read straight from the datafiles. A first read after a cut gives
    # the rows wholly below the cut as written and reports the others.
    path = str(tmp_path / "ds")
    rows = 4000
    values = np.arange(1, rows + 1, dtype=np.int64) * 11
    ds = _morvenic.create(path, schema={"v": "int64"})
    ds.append({"v": values})
    ds.commit("one datafile")
    ds["v"][3999] = -1
    ds.commit("an update")
    values[3999] = -1
    assert np.array_equal(ds["v"][[2, 3000]], values[[2, 3000]])  # mapped now
    datafile = largest_file(path)
    size, first = rows_offset(datafile, values)
    cut = (first + 8 * 2000) // PAGE * PAGE
    os.truncate(datafile, cut)
    kept = (cut - first) // 8
    assert np.array_equal(ds["v"][[2, kept - 1, 0]], values[[2, kept - 1, 0]])
    key = os.path.relpath(datafile, path)
    with pytest.raises(RuntimeError) as error:
        ds["v"][[kept, 2]]
    assert str(error.value) == f"Storage reader error: resource: {key} message: requested range exceeds the object's size "


def replace_rows_in_another_process(datafile, old, new):
    # Another process writes the datafile anew beside it, the rows' bytes
    # changed, and renames it over the old one: the path names a new file.
    script = ("import os, sys\n"
              "path, old, new = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])\n"
              "data = open(path, 'rb').read()\n"
              "assert data.count(old) == 1\n"
              "with open(path + '.new', 'wb') as f:\n"
              "    f.write(data.replace(old, new))\n"
              "os.replace(path + '.new', path)\n")
    subprocess.run([sys.executable, "-c", script, datafile, old.hex(), new.hex()], check=True)


@pytest.mark.parametrize("kind", ["array", "scalar"])
@pytest.mark.parametrize("handle", ["writable", "read_only"])
def test_a_datafile_replaced_by_another_process_is_read_anew_by_a_handle_opened_afterwards(tmp_path, kind, handle):
    # The datafile is mapped and its descriptor cached by the first reads;
    # then another process puts a new file with other rows at its path. A
    # handle opened afterwards reads the new file's rows in its loops and
    # reads, never the bytes of the file the path named before.
    path = str(tmp_path / "ds")
    rows = 3000
    if kind == "array":
        schema = {"v": t.Array("float32", [16])}
        values = np.arange(rows * 16, dtype=np.float32).reshape(rows, 16)
    else:
        schema = {"v": "int64"}
        values = np.arange(rows, dtype=np.int64) * 5 + 1
    ds = _morvenic.create(path, schema=schema)
    ds.append({"v": values})
    ds.commit("one datafile")
    view = ds if handle == "writable" else _morvenic.open_read_only(path)
    assert np.array_equal(np.concatenate([b["v"] for b in view.batches(256)]), values)  # mapped now
    assert np.array_equal(view["v"][[0, rows - 1]], values[[0, rows - 1]])
    other = values.copy()
    other[1000:1010] = -7
    replace_rows_in_another_process(largest_file(path), values[1000:1010].tobytes(), other[1000:1010].tobytes())
    reopened = _morvenic.open(path) if handle == "writable" else _morvenic.open_read_only(path)
    assert np.array_equal(np.concatenate([b["v"] for b in reopened.batches(100)]), other)
    assert np.array_equal(reopened["v"][1000:1010], other[1000:1010])
    assert np.array_equal(reopened["v"][[1005, 0]], other[[1005, 0]])


def test_threads_loop_over_handles_opened_while_another_process_replaces_a_datafile_again_and_again(tmp_path):
    # Readers open handles and loop over them (each open and each loop
    # renews the checks of the cached files) while another process puts the
    # datafile back again and again with either of two contents: every row
    # a loop gives is the row of one of the two, whole, never anything else.
    path = str(tmp_path / "ds")
    rows = 3000
    values = np.arange(rows * 16, dtype=np.float32).reshape(rows, 16)
    ds = _morvenic.create(path, schema={"v": t.Array("float32", [16])})
    ds.append({"v": values})
    ds.commit("one datafile")
    datafile = largest_file(path)
    other = -values
    data = open(datafile, "rb").read()
    assert data.count(values.tobytes()) == 1
    swapped = data.replace(values.tobytes(), other.tobytes())
    with open(datafile + ".a", "wb") as f:
        f.write(data)
    with open(datafile + ".b", "wb") as f:
        f.write(swapped)
    script = ("import os, shutil, sys, time\n"
              "path, rounds = sys.argv[1], int(sys.argv[2])\n"
              "for k in range(rounds):\n"
              "    shutil.copyfile(path + ('.b' if k % 2 == 0 else '.a'), path + '.new')\n"
              "    os.replace(path + '.new', path)\n"
              "    time.sleep(0.002)\n")
    errors = []
    done = threading.Event()

    def read(k):
        try:
            while not done.is_set():
                view = _morvenic.open_read_only(path) if k % 2 == 0 else ds
                first = 0
                for batch in view.batches(100):
                    got = batch["v"]
                    mine = values[first:first + len(got)]
                    rows_ok = np.all(got == mine, axis=1) | np.all(got == -mine, axis=1)
                    assert rows_ok.all(), first
                    first += len(got)
                assert first == rows
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    readers = [threading.Thread(target=read, args=(k,)) for k in range(4)]
    for reader in readers:
        reader.start()
    try:
        subprocess.run([sys.executable, "-c", script, datafile, "60"], check=True)
    finally:
        done.set()
        for reader in readers:
            reader.join(timeout=120)
    assert errors == []
    os.replace(datafile + ".a", datafile)
    assert np.array_equal(np.concatenate([b["v"] for b in _morvenic.open_read_only(path).batches(256)]), values)
