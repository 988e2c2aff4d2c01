"""Batches, slices and rows read by index of nullable number columns,
compared with the values written: a missing row reads as None, any other
as a number of the column's dtype with no dimensions; rows of which none is
missing read as one numpy array of that dtype. Stored datafiles whose flags
or numbers are cut short or changed raise or read, never end the process;
readers loop over a column while another thread commits."""

import math
import threading

import numpy as np
import pytest

import _morvenic

t = _morvenic.types

DTYPES = ["int64", "int32", "float32", "float64", "bool", "uint8"]


def numbers(dtype, n):
    # Values that differ row by row and reach the ends of the dtype (and for
    # floats NaN, infinities and negative zero), so that a value read from
    # the wrong row or with the wrong width shows.
    if dtype == "bool":
        return [k % 3 == 1 for k in range(n)]
    if dtype.startswith("float"):
        special = [math.nan, math.inf, -math.inf, -0.0, float(np.finfo(dtype).max), float(np.finfo(dtype).tiny)]
        return [special[k % 6] if k % 7 == 3 else float(np.array(k * 1.25 - 300, dtype)) for k in range(n)]
    info = np.iinfo(dtype)
    ends = [int(info.min), int(info.max), int(info.max) - 1, 0]
    return [ends[k % 4] if k % 5 == 2 else int(info.min) + (k * 7919) % int(info.max - info.min) for k in range(n)]


def with_nulls(values, size):
    # Missing rows at the first row of some batches, at the last row of
    # others, in runs inside batches, and whole batches of missing rows.
    rows = []
    for k, v in enumerate(values):
        b, j = divmod(k, size)
        missing = ((b % 3 == 0 and j == 0) or (b % 3 == 1 and j == size - 1) or b % 5 == 4
                   or j % 11 in (3, 4, 5))
        rows.append(None if missing else v)
    return rows


def assert_rows(got, expected, dtype):
    # The rows as the values written: one numpy array when no row is
    # missing, else a list of None and numbers of no dimensions.
    if all(v is not None for v in expected):
        assert isinstance(got, np.ndarray) and got.dtype == np.dtype(dtype) and got.shape == (len(expected),)
        assert np.array_equal(got, np.array(expected, dtype), equal_nan=dtype.startswith("float"))
        if dtype.startswith("float"):
            assert list(np.signbit(got)) == list(np.signbit(np.array(expected, dtype)))
        return
    assert isinstance(got, list) and len(got) == len(expected)
    for k, (g, e) in enumerate(zip(got, expected)):
        if e is None:
            assert g is None, k
            continue
        assert isinstance(g, np.ndarray) and g.dtype == np.dtype(dtype) and g.shape == (), (k, g)
        want = np.array(e, dtype)
        assert g.tobytes() == want.tobytes(), (k, g, want)


@pytest.mark.parametrize("size", [7, 256])
@pytest.mark.parametrize("dtype", DTYPES)
def test_batches_slices_and_listed_rows_of_nullable_numbers_equal_the_values_written(tmp_path, dtype, size):
    # Three commits, the middle one of missing rows only, then rows not yet
    # committed; read from the dataset, a reopened view and a filtered view.
    n = 1000
    rows = with_nulls(numbers(dtype, n), size)
    rows[600:700] = [None] * 100
    plain = numbers(dtype, n)
    path = str(tmp_path / "nulls")
    ds = _morvenic.create(path, schema={"c": t.Nullable(dtype), "full": t.Nullable(dtype), "k": np.int64})
    for first, end in ((0, 600), (600, 700), (700, 900), (900, n)):
        ds.append({"c": rows[first:end], "full": plain[first:end], "k": np.arange(first, end, dtype=np.int64)})
        if end < n:
            ds.commit("part")

    def check(view, kept):
        batches = list(view.batches(size))
        assert [len(b["k"]) for b in batches] == [min(size, len(kept) - k) for k in range(0, len(kept), size)]
        for k, batch in zip(range(0, len(kept), size), batches):
            assert np.array_equal(batch["k"], kept[k:k + size])
            assert_rows(batch["c"], [rows[r] for r in kept[k:k + size]], dtype)
            assert_rows(batch["full"], [plain[r] for r in kept[k:k + size]], dtype)
        picked = [0, size - 1, size, 650, 3, 4, 5, 3, 999, 1, 640, 41, 930, 22, 601, -1]
        picked = [p for p in picked if p < len(kept)]
        assert_rows(view["c"][picked], [rows[kept[p]] for p in picked], dtype)
        assert_rows(view["c"][list(range(0, len(kept), 3))], [rows[r] for r in kept[::3]], dtype)
        assert_rows(view["full"][list(range(len(kept) - 1, -1, -3))], [plain[r] for r in kept[::-3]], dtype)
        # Rows of no missing value among committed ones.
        assert_rows(view["c"][[1, 2, 1]], [rows[kept[r]] for r in (1, 2, 1)], dtype)

    check(ds, np.arange(n))
    for a, b in ((0, n), (size - 1, size + 1), (599, 701), (1, 3), (600, 700), (899, 950)):
        assert_rows(ds["c"][a:b], rows[a:b], dtype)
        assert_rows(ds["full"][a:b], plain[a:b], dtype)
    ds.commit("rest")
    del ds
    view = _morvenic.open_read_only(path)
    check(view, np.arange(n))
    check(view.query("SELECT * WHERE k % 3 <> 1"), np.array([k for k in range(n) if k % 3 != 1]))
    for a, b in ((0, n), (size - 1, size + 1), (599, 701), (1, 3), (600, 700), (999, 1000)):
        assert_rows(view["c"][a:b], rows[a:b], dtype)
        assert_rows(view["full"][a:b], plain[a:b], dtype)
    assert view["c"][600] is None
    one = view["c"][1]
    assert isinstance(one, np.ndarray) and one.shape == () and one.tobytes() == np.array(rows[1], dtype).tobytes()


def stored_datafile(path, marker):
    # The one datafile (outside the log) holding `marker`.
    found = [f for f in path.rglob("*")
             if f.is_file() and "_morvenic_log" not in f.parts and marker in f.read_bytes()]
    assert len(found) == 1
    return found[0]


def as_rows(read):
    # The rows of a read, each None or a number.
    return list(read) if isinstance(read, np.ndarray) else read


def reads_of(view, n):
    return [lambda: [r for b in view.batches(64) for r in as_rows(b["c"])], lambda: as_rows(view["c"][0:n]),
            lambda: as_rows(view["c"][list(range(0, n, 3))]), lambda: as_rows(view["c"][[n - 1, 0, 5]])]


def assert_batches(view, size, expected, dtype):
    seen = 0
    for batch in view.batches(size):
        assert_rows(batch["c"], expected[seen:seen + size], dtype)
        seen += size
    assert seen >= len(expected) > seen - size


MARK = 0x5A5A5A5A00000000


def changed_dataset(tmp_path):
    n = 600
    rows = [None if k % 3 == 0 else MARK + k for k in range(n)]
    path = tmp_path / "changed"
    ds = _morvenic.create(str(path), schema={"c": t.Nullable("int64")})
    ds.append({"c": rows})
    ds.commit("rows")
    del ds
    return path, rows


@pytest.mark.parametrize("cut", ["flags", "values", "middle", "header", "last byte"])
def test_a_datafile_cut_short_raises_and_never_ends_the_process(tmp_path, cut):
    # The datafile is cut inside its header, its flags, its numbers or by its
    # last byte: every read raises one of our errors, and reads of a dataset
    # left whole still equal the values written.
    path, rows = changed_dataset(tmp_path)
    f = stored_datafile(path, (MARK + 1).to_bytes(8, "little"))
    data = f.read_bytes()
    first_value = data.find((MARK + 1).to_bytes(8, "little"))
    at = {"flags": first_value - 40, "values": first_value + 8 * 100, "middle": len(data) // 2,
          "header": 24, "last byte": len(data) - 1}[cut]
    f.write_bytes(data[:at])
    view = _morvenic.open_read_only(str(path))
    for read in reads_of(view, len(rows)):
        with pytest.raises(Exception):
            read()
    f.write_bytes(data)
    assert_rows(_morvenic.open_read_only(str(path))["c"][0:len(rows)], rows, "int64")


def test_datafiles_with_a_byte_changed_read_or_raise_and_never_end_the_process(tmp_path):
    # Bytes of the header, the flags and the numbers are changed one at a
    # time: a read either raises or gives rows of the count asked for, None
    # or numbers of the column's dtype; a changed number is read as changed.
    path, rows = changed_dataset(tmp_path)
    f = stored_datafile(path, (MARK + 1).to_bytes(8, "little"))
    data = f.read_bytes()
    first_value = data.find((MARK + 1).to_bytes(8, "little"))
    places = sorted(set(list(range(0, min(len(data), 200), 3)) + list(range(first_value - 120, first_value + 16))
                        + list(range(len(data) - 48, len(data)))))
    for at in places:
        for byte in (0x00, 0xFF, data[at] ^ 0x01):
            if byte == data[at]:
                continue
            changed = bytearray(data)
            changed[at] = byte
            f.write_bytes(bytes(changed))
            view = _morvenic.open_read_only(str(path))
            for read, count in zip(reads_of(view, len(rows)), (len(rows), len(rows), 200, 3)):
                try:
                    got = read()
                except Exception:  # noqa: BLE001 - any of our errors; a crash would end the test run
                    continue
                assert len(got) == count, at
                assert all(g is None or np.asarray(g).shape == () for g in got), at
    f.write_bytes(data)
    assert_rows(_morvenic.open_read_only(str(path))["c"][0:len(rows)], rows, "int64")
    # One stored number changed in place reads as changed, at its row only.
    at = data.find((MARK + 301).to_bytes(8, "little"))
    f.write_bytes(data[:at] + (MARK + 7).to_bytes(8, "little") + data[at + 8:])
    expected = list(rows)
    expected[301] = MARK + 7
    view = _morvenic.open_read_only(str(path))
    assert_rows(view["c"][0:len(rows)], expected, "int64")
    assert_batches(view, 64, expected, "int64")
    assert_rows(view["c"][[301, 300, 302]], [expected[r] for r in (301, 300, 302)], "int64")


def test_loops_over_a_nullable_number_column_on_several_threads_while_another_commits(tmp_path):
    # Readers loop over one shared view and over views opened while a writer
    # appends and commits: every batch and listed read holds the numbers
    # written for its rows, whatever the rows committed when the view opened.
    size, part, parts = 64, 500, 8
    rows = with_nulls(numbers("int64", part * parts), size)
    path = str(tmp_path / "threads")
    ds = _morvenic.create(path, schema={"c": t.Nullable("int64")})
    ds.append({"c": rows[:part]})
    ds.commit("first")
    shared = _morvenic.open_read_only(path)
    errors = []
    done = threading.Event()

    def check(view):
        seen = 0
        for batch in view.batches(size):
            assert_rows(batch["c"], rows[seen:seen + len(batch["c"])], "int64")
            seen += len(batch["c"])
        assert seen % part == 0 and seen > 0
        assert_rows(view["c"][list(range(seen - 1, -1, -3))], rows[seen - 1::-3], "int64")
        assert_rows(view["c"][0:seen], rows[:seen], "int64")

    def read(fresh):
        try:
            while not done.is_set():
                check(_morvenic.open_read_only(path) if fresh else shared)
            check(_morvenic.open_read_only(path) if fresh else shared)
        except BaseException as e:  # noqa: BLE001 - handed to the main thread
            errors.append(e)

    readers = [threading.Thread(target=read, args=(k % 2 == 0,)) for k in range(4)]
    for r in readers:
        r.start()
    try:
        for p in range(1, parts):
            ds.append({"c": rows[p * part:(p + 1) * part]})
            ds.commit(f"part {p}")
    finally:
        done.set()
        for r in readers:
            r.join()
    assert errors == []
    assert_batches(_morvenic.open_read_only(path), size, rows, "int64")


@pytest.mark.parametrize("byte", [0x02, 0x80, 0xFF])
def test_stored_bool_bytes_other_than_one_read_as_true_beside_nulls(tmp_path, byte):
    # A damaged or foreign file's bool byte reads as a true held as 1, in
    # batches holding NULLs as in slices and listed rows.
    n = 600
    rows = [None if k % 3 == 0 else True for k in range(n)]
    path = tmp_path / "bools"
    ds = _morvenic.create(str(path), schema={"c": t.Nullable("bool")})
    ds.append({"c": rows})
    ds.commit("rows")
    del ds
    # The values of the rows not marked null are stored one byte each, in
    # one run of true bytes.
    ones = b"\x01" * 400
    f = stored_datafile(path, ones)
    data = f.read_bytes()
    assert data.count(ones) == 1 and b"\x01" * 401 not in data
    start = data.find(ones)
    f.write_bytes(data[:start] + bytes([byte]) * 400 + data[start + 400:])
    view = _morvenic.open_read_only(str(path))
    for read, count in zip(reads_of(view, n), (n, n, 200, 3)):
        got = read()
        assert len(got) == count
        for g in got:
            if g is not None:
                assert np.asarray(g).dtype == np.bool_ and np.asarray(g).view(np.uint8).tolist() in (1, [1])
    assert [None if g is None else bool(g) for b in view.batches(64) for g in as_rows(b["c"])] == rows
