"""Rows, ranges, columns and versions of datasets as Python sees them."""

import csv
import datetime
import io
import pathlib
import re
import uuid

import numpy as np
import pytest

import _morvenic
from plain_values import plain

ROWS = 10
IDS = list(range(100, 100 + ROWS))
NAMES = [f"name-{i}" for i in range(ROWS)]
METAS = [{"k": i, "tag": f"t{i}"} for i in range(ROWS)]
VECS = [np.arange(4, dtype=np.float32) + i for i in range(ROWS)]
BLOBS = [bytes([i, i + 1, i + 2]) for i in range(ROWS)]


def out_of_range(index, length):
    return re.escape(f"Index {index} is out of range. Allowed range is from {-length} to {length - 1}.")


def new_url():
    return f"mem://views-{uuid.uuid4().hex}"


def make_dataset():
    ds = _morvenic.create(new_url(), schema={
        "id": "int64", "name": "text", "meta": "dict", "vec": list[np.float32], "blob": "bytes",
    })
    ds.append({"id": IDS, "name": NAMES, "meta": METAS, "vec": VECS, "blob": BLOBS})
    ds.commit("ten rows")
    return ds


@pytest.fixture
def ds():
    return make_dataset()


# ---- single rows


def test_cells_read_back_what_was_written(ds):
    for i in (0, 3, ROWS - 1):
        row = ds[i]
        assert isinstance(row, _morvenic.Row)
        assert row["id"] == IDS[i]
        assert row["name"] == NAMES[i]
        assert plain(row["meta"]) == METAS[i]
        np.testing.assert_array_equal(row["vec"], VECS[i])
        assert row.get_bytes("blob") == BLOBS[i]


def test_numeric_cells_are_read_only_numpy_arrays(ds):
    value = ds[2]["vec"]
    assert isinstance(value, np.ndarray)
    assert not value.flags.writeable


def test_async_reads_give_the_same_values(ds):
    row = ds[4]
    assert row.get_async("id").result() == IDS[4]
    assert row.get_async("name").result() == NAMES[4]
    assert row.get_bytes_async("blob").result() == BLOBS[4]


def test_negative_positions_count_from_the_end(ds):
    assert ds[-1].row_id == ROWS - 1
    assert ds[-ROWS].row_id == 0
    assert ds[-1]["id"] == IDS[-1]


@pytest.mark.parametrize("position", [ROWS, -ROWS - 1, 2**40])
def test_positions_outside_the_rows_raise_index_error(ds, position):
    with pytest.raises(IndexError, match=out_of_range(position, ROWS)):
        ds[position]


def test_row_text_and_dict(ds):
    assert str(ds[7]) == "Row(7)"
    assert str(ds[0]) == "Row(0)"
    values = ds[3].to_dict()
    view_text = _morvenic.DatasetView.__str__(ds)
    assert list(values) == view_text[len("Dataset(columns=("):view_text.index(")")].split(",")
    assert set(values) == {"id", "name", "meta", "vec", "blob"}
    assert values["id"] == IDS[3]
    assert values["name"] == NAMES[3]
    assert plain(values["meta"]) == METAS[3]
    np.testing.assert_array_equal(values["vec"], VECS[3])


def test_missing_column_of_a_row(ds):
    row = ds[0]
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'ID' does not exist"):
        row["ID"]
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'nope' does not exist"):
        row.get_async("nope")
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'nope' does not exist"):
        row.get_bytes("nope")
    future = row.get_bytes_async("nope")
    with pytest.raises(Exception, match="Column 'nope' does not exist"):
        future.result()


def test_range_bytes_of_a_numeric_column_are_read_like_single_rows(ds):
    # Committed rows have stored bytes: the little-endian values.
    assert ds[0:2].get_bytes("id") == [ds[0].get_bytes("id"), ds[1].get_bytes("id")]
    assert ds[[3]].get_bytes("id") == [IDS[3].to_bytes(8, "little")]
    # Rows not yet committed have none, in either form.
    ds.append({"id": [1], "name": ["x"], "meta": [{}], "vec": [VECS[0]], "blob": [b""]})
    for read in (lambda: ds[ROWS].get_bytes("id"), lambda: ds[ROWS:ROWS + 1].get_bytes("id")):
        with pytest.raises(RuntimeError, match="The array is not a bytes array"):
            read()


@pytest.mark.parametrize("read", [
    lambda ds: ds["blob"].get_bytes(slice(5, 5)),
    lambda ds: ds["blob"].get_bytes(slice(5, 2)),
    lambda ds: ds["blob"].get_bytes(slice(None, -ROWS - 3)),
    lambda ds: ds["blob"].get_bytes([]),
    lambda ds: ds["id"].get_bytes(slice(3, 3)),
    lambda ds: ds["blob"].get_bytes_async(slice(2, 2)).result(),
    lambda ds: ds[4:4].get_bytes("blob"),
    lambda ds: ds[[]].get_bytes("id"),
    lambda ds: ds[8:2:2].get_bytes_async("blob").result(),
], ids=["empty slice", "reversed bounds", "slice before the rows", "empty list", "numeric column",
        "async", "empty range", "empty row list", "empty stepped range"])
def test_bytes_of_an_empty_selection_are_an_empty_list(ds, read):
    assert read(ds) == []
    # A stored empty value is still bytes, not an empty list.
    ds.append({"id": [1], "name": ["x"], "meta": [{}], "vec": [VECS[0]], "blob": [b""]})
    ds.commit("an empty blob")
    assert ds["blob"].get_bytes(ROWS) == b""
    assert ds["blob"].get_bytes(slice(ROWS, ROWS + 1)) == [b""]


PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("select", [
    lambda v: v[0:3], lambda v: v[[2, 0]], lambda v: v[1:4:2], lambda v: v[:],
], ids=["unit slice", "list", "stepped slice", "all rows"])
def test_range_bytes_are_the_stored_bytes_of_each_row(select):
    images = _morvenic.create(new_url(), schema={"img": _morvenic.types.Image(sample_compression="png")})
    images.append({"img": [np.full((4, 5, 3), 10 * i, np.uint8) for i in range(4)]})
    images.commit("four images")
    selection = select(images)
    expected = [row.get_bytes("img") for row in selection]
    assert expected and all(b.startswith(PNG_SIGNATURE) for b in expected)
    assert selection.get_bytes("img") == expected
    assert selection.get_bytes_async("img").result() == expected


def test_row_writes(ds):
    ds[1]["id"] = 7
    assert ds[1]["id"] == 7
    ds[2].set_async("name", "changed").wait()
    assert ds[2]["name"] == "changed"
    assert ds[3]["id"] == IDS[3]


def test_row_write_of_an_unconvertible_value_changes_nothing(ds):
    with pytest.raises(Exception):
        ds[0]["id"] = object()
    assert ds[0]["id"] == IDS[0]


def test_a_written_numpy_array_is_not_shared_with_the_caller(ds):
    value = np.full(4, 9, dtype=np.float32)
    ds[0]["vec"] = value
    value[:] = -1
    np.testing.assert_array_equal(ds[0]["vec"], np.full(4, 9, dtype=np.float32))


# ---- row selections


@pytest.mark.parametrize("key", [
    slice(2, 10, 3), slice(None, None, -1), slice(5, 2), slice(-3, None), slice(None, None, 2), slice(1, 1),
])
def test_slices_follow_python_rules(ds, key):
    expected = list(range(ROWS))[key]
    selection = ds[key]
    assert isinstance(selection, _morvenic.RowRange)
    assert len(selection) == len(expected)
    assert [row.row_id for row in selection] == expected


def test_slice_of_a_short_view_is_clipped():
    short = _morvenic.create(new_url(), schema={"id": "int64"})
    short.append({"id": [1, 2, 3, 4, 5]})
    assert [row.row_id for row in short[2:10:3]] == [2]


def test_lists_and_tuples_select_rows_in_order(ds):
    assert [row.row_id for row in ds[[3, 1, 3]]] == [3, 1, 3]
    assert [row.row_id for row in ds[(0, 2)]] == [0, 2]
    assert [row.row_id for row in ds[[-1, -ROWS]]] == [ROWS - 1, 0]
    assert list(ds[[]]) == []
    assert list(ds[()]) == []


@pytest.mark.parametrize("key", [[0, ROWS], (ROWS + 5,), [-ROWS - 1]])
def test_listed_rows_outside_the_view_raise_index_error(ds, key):
    with pytest.raises(IndexError, match="is out of range"):
        ds[key]


def test_listed_rows_must_be_integers(ds):
    with pytest.raises(RuntimeError):
        ds[["a"]]
    with pytest.raises(TypeError):
        ds[1.5]


def test_range_reads(ds):
    np.testing.assert_array_equal(ds[2:5]["id"], IDS[2:5])
    assert list(ds[[3, 0]]["name"]) == [NAMES[3], NAMES[0]]
    np.testing.assert_array_equal(ds[1:3].get_async("vec").result(), np.stack(VECS[1:3]))
    assert ds[0:2].get_bytes("blob") == BLOBS[0:2]
    assert ds[[4, 1]].get_bytes_async("blob").result() == [BLOBS[4], BLOBS[1]]


def test_range_reads_of_a_missing_column_raise_at_the_call(ds):
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'nope' does not exist"):
        ds[0:2]["nope"]
    with pytest.raises(_morvenic.ColumnDoesNotExistError):
        ds[0:2].get_async("nope")


def test_range_iteration_stops_and_stays_stopped(ds):
    rows = iter(ds[0:2])
    assert [row.row_id for row in rows] == [0, 1]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(rows)


def test_range_writes_need_contiguous_rows(ds):
    ds[2:4]["id"] = [52, 53]
    np.testing.assert_array_equal(ds["id"][0:5], [IDS[0], IDS[1], 52, 53, IDS[4]])
    for key in ([0, 1], slice(0, 4, 2)):
        with pytest.raises(RuntimeError, match="Updating non-contiguous rows is not supported."):
            ds[key]["id"] = [1, 2]
    np.testing.assert_array_equal(ds["id"][0:2], IDS[0:2])


def test_range_summary(ds, capsys):
    ds[0:3].summary()
    printed = capsys.readouterr().out
    lines = printed.split("\n")
    assert lines[0] == f"3 rows of {ROWS} size dataset"
    assert lines[1] == "Columns:"
    widths = {line.index(":") for line in lines[2:7]}
    assert len(widths) == 1  # names padded to one width
    assert any(line.startswith("  id  ") for line in lines[2:7])


# ---- columns


def test_whole_columns_equal_what_was_written(ds):
    np.testing.assert_array_equal(ds["id"][:], IDS)
    assert list(ds["name"][:]) == NAMES
    assert plain(ds["meta"][:]) == METAS
    np.testing.assert_array_equal(ds["vec"][:], np.stack(VECS))
    assert ds["blob"].get_bytes(slice(None)) == BLOBS


@pytest.mark.parametrize("key", [
    slice(2, 5), slice(None, None, -1), slice(0, 10, 3), slice(3, 0, -1), slice(0, 3, -1), slice(5, 1), slice(2, 2),
])
def test_column_slices_follow_python_rules(ds, key):
    np.testing.assert_array_equal(np.asarray(ds["id"][key], dtype=np.int64).reshape(-1),
                                  np.asarray(IDS[key], dtype=np.int64))


def test_column_lists_and_tuples(ds):
    column = ds["id"]
    np.testing.assert_array_equal(column[[4, 4, 0]], [IDS[4], IDS[4], IDS[0]])
    np.testing.assert_array_equal(column[(1, -1)], [IDS[1], IDS[-1]])
    assert list(ds["name"][[2, 0]]) == [NAMES[2], NAMES[0]]


def test_column_positions_and_iteration(ds):
    column = ds["id"]
    assert len(column) == ROWS
    assert column[-1] == IDS[-1]
    for position in (ROWS, -ROWS - 1):
        with pytest.raises(IndexError, match=out_of_range(position, ROWS)):
            column[position]
    with pytest.raises(IndexError, match=out_of_range(ROWS, ROWS)):
        column[[0, ROWS]]
    assert [int(v) for v in column] == IDS
    with pytest.raises(TypeError):
        column[1.5]
    with pytest.raises(RuntimeError):
        column[["a"]]


def test_column_async_and_bytes(ds):
    np.testing.assert_array_equal(ds["id"].get_async(slice(0, 3)).result(), IDS[0:3])
    assert ds["name"].get_async(1).result() == NAMES[1]
    assert ds["blob"].get_bytes(0) == BLOBS[0]
    assert ds["blob"].get_bytes([0, 1]) == BLOBS[0:2]
    assert ds["blob"].get_bytes_async([2]).result() == [BLOBS[2]]


def test_column_lookup_is_exact(ds):
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'ID' does not exist"):
        ds["ID"]
    assert ds["id"].name == "id"


@pytest.mark.parametrize("key, missing", [
    ("name", "nope"), (b"name", b"nope"), (bytearray(b"name"), bytearray(b"nope")),
])
@pytest.mark.parametrize("view_of", [lambda ds: ds, lambda ds: ds.query("SELECT * WHERE id >= 0")],
                         ids=["dataset", "query result"])
def test_column_names_are_taken_as_str_bytes_or_bytearray(ds, view_of, key, missing):
    view = view_of(ds)
    assert view[key].name == "name"
    assert view[key][0:2] == NAMES[0:2]
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match="Column 'nope' does not exist"):
        view[missing]


def test_column_texts(ds):
    column = ds["id"]
    assert str(column) == f"Column(name=id, length={ROWS})"
    assert re.fullmatch(rf"Column\(name='id', dtype=int64, length={ROWS}\) at 0x[0-9a-f]+", repr(column))
    assert repr(ds["name"]).startswith("Column(name='name', dtype=str,")


def test_column_writes(ds):
    column = ds["id"]
    column[1] = 7
    column[-1] = 9
    column[5:2] = []  # an empty slice writes nothing
    column[3:5] = [33, 34]
    column.set_async(0, 1).wait()
    np.testing.assert_array_equal(column[:], [1, 7, IDS[2], 33, 34] + IDS[5:-1] + [9])
    with pytest.raises(RuntimeError, match=re.escape("The operation does not support slicing with step > 1.")):
        column[0:10:2] = [0] * 5
    with pytest.raises(IndexError, match=out_of_range(ROWS, ROWS)):
        column[ROWS] = 0


@pytest.mark.parametrize("key, value", [
    (slice(5, 2), [1, 2, 3]),
    (slice(5, 5), [1]),
    (slice(ROWS + 3, ROWS + 8), [1, 2]),
], ids=["reversed bounds", "equal bounds", "past the end"])
def test_write_slices_that_select_no_rows_write_nothing(ds, key, value):
    column = ds["id"]
    column[key] = value
    column.set_async(key, value).wait()
    np.testing.assert_array_equal(column[:], IDS)


@pytest.mark.parametrize("key", [slice(None, None, -1), slice(8, 3, -1), slice(5, 2, -1)])
def test_write_slices_with_a_negative_step_are_refused(ds, key):
    column = ds["id"]
    with pytest.raises(RuntimeError, match="does not support slicing with a negative step"):
        column[key] = [0] * len(range(ROWS)[key])
    np.testing.assert_array_equal(column[:], IDS)


def test_index_names_are_case_insensitive_and_created_once():
    view = _morvenic.create(new_url(), schema={"name": "text"})
    view.append({"name": ["a b", "b c"]})
    column = view["name"]
    column.create_index("BM25")
    with pytest.raises(_morvenic.IndexAlreadyExistsError, match="Index 'bm25' already exists for column 'name'"):
        column.create_index("bm25")
    column.drop_index("Bm25")
    column.create_index("bm25")


@pytest.mark.parametrize("schema, message", [
    ("int64", "pooled_quantized index requires array type"),
    (list[list[float]], "pooled_quantized index requires float32 or float16 dtype"),
    (list[np.float32], "pooled_quantized index requires 2D array"),
])
def test_pooled_quantized_needs_a_two_dimensional_float_array(schema, message):
    view = _morvenic.create(new_url(), schema={"x": schema})
    with pytest.raises(RuntimeError, match=re.escape(message)):
        view["x"].create_index("pooled_quantized")


def test_index_arguments_of_other_types_are_refused(ds):
    with pytest.raises(TypeError):
        ds["id"].create_index(5)


# ---- dataset views


def test_view_texts_and_length(ds):
    assert len(ds) == ROWS
    assert re.fullmatch(rf"Dataset\(columns=\([a-z,]+\), length={ROWS}\)", _morvenic.DatasetView.__str__(ds))


def test_view_iteration(ds):
    rows = list(ds)
    assert [row.row_id for row in rows] == list(range(ROWS))
    assert [row["id"] for row in rows] == IDS


def test_empty_view():
    empty = _morvenic.create(new_url(), schema={"id": "int64"})
    assert len(empty) == 0
    assert list(empty) == []
    with pytest.raises(IndexError, match=out_of_range(0, 0)):
        empty[0]


def test_view_summary(ds, capsys):
    ds.summary()
    lines = capsys.readouterr().out.split("\n")
    assert lines[0] == f"Dataset length: {ROWS}"
    assert lines[1] == "Columns:"


def csv_of(view, **options):
    stream = io.StringIO()
    _morvenic.DatasetView.to_csv(view, stream, **options)
    return stream.getvalue()


def test_csv_fields_by_dtype():
    view = _morvenic.create(new_url(), schema={"a_id": "int64", "b_name": "text", "c_f": "float32",
                                               "d_big": "float64", "e_flag": "bool", "f_small": "int8",
                                               "g_byte": "uint8"})
    view.append({"a_id": [1, -2], "b_name": ["a", 'say "hi", then\ngo'], "c_f": [0.1, 1.5], "d_big": [1e20, -0.25],
                 "e_flag": [True, False], "f_small": [-1, 3], "g_byte": [255, 0]})
    assert csv_of(view) == (
        "a_id,b_name,c_f,d_big,e_flag,f_small,g_byte\n"
        "1,a,0.1,1e+20,true,-1,255\n"
        '-2,"say ""hi"", then\ngo",1.5,-0.25,false,3,0\n')


# A float is written as the shortest text that reads back as the same value
# of its column's dtype; NaN and the infinities as nan, -nan, inf and -inf.
# The reference: Python's csv module reads the text back, numpy parses each
# field at the column's dtype.
FLOATS = [1e-9, 0.1 + 0.2, 0.1, -0.25, 3.4e38, 1e20, 5e-324, 2.0**-149, 65504.0, 6.1e-5, 1.0, 0.0, -0.0, 123456.789,
          float("inf"), float("-inf")]


@pytest.mark.parametrize("dtype", ["float64", "float32", "float16"])
def test_csv_floats_read_back_as_the_values_of_their_dtype(dtype):
    with np.errstate(over="ignore", under="ignore"):
        values = np.array(FLOATS, dtype=dtype)
    view = _morvenic.create(new_url(), schema={"f": dtype})
    view.append({"f": values})
    rows = list(csv.reader(io.StringIO(csv_of(view), newline="")))
    assert rows[0] == ["f"]
    texts = [row[0] for row in rows[1:]]
    assert len(texts) == len(values)
    for text, value in zip(texts, values):
        with np.errstate(over="ignore"):
            back = np.array(text).astype(dtype)
        assert back == value and np.signbit(back) == np.signbit(value), (text, value)
        # The shortest such text: one significant digit fewer reads back
        # as another value.
        digits = len(text.lstrip("-").split("e")[0].replace(".", "").strip("0"))
        if np.isfinite(value) and value != 0 and digits > 1:
            with np.errstate(over="ignore"):
                fewer = np.array(f"{float(value):.{digits - 2}e}").astype(dtype)
            assert fewer != value, (text, value)
    if dtype == "float64":
        assert texts[:2] == ["1e-09", "0.30000000000000004"]
    if dtype == "float32":
        assert texts[2] == "0.1" and texts[4] == "3.4e+38"


def test_csv_writes_nan_with_its_sign():
    view = _morvenic.create(new_url(), schema={"a_f": "float32", "b_d": "float64"})
    nan = np.float32("nan")
    view.append({"a_f": np.array([nan, -nan], dtype=np.float32), "b_d": np.array([np.nan, -np.nan])})
    assert csv_of(view) == "a_f,b_d\nnan,nan\n-nan,-nan\n"


@pytest.mark.parametrize("binary", [io.BytesIO, lambda: io.BufferedWriter(io.BytesIO())], ids=["BytesIO", "buffered"])
def test_csv_to_a_binary_stream_says_it_writes_text(binary):
    view = _morvenic.create(new_url(), schema={"f": "float32"})
    view.append({"f": [1.5]})
    with pytest.raises(TypeError, match=r"^to_csv writes text: pass a stream that takes str"):
        _morvenic.DatasetView.to_csv(view, binary())


def test_csv_to_a_stream_refusing_text_says_it_writes_text():
    class BytesOnly:
        def write(self, data):
            if not isinstance(data, bytes):
                raise TypeError("a bytes-like object is required")

    view = _morvenic.create(new_url(), schema={"f": "float32"})
    with pytest.raises(TypeError, match=r"^to_csv writes text"):
        _morvenic.DatasetView.to_csv(view, BytesOnly())


def test_csv_refuses_or_drops_unsupported_columns(ds):
    with pytest.raises(ValueError, match=re.escape("Column 'blob' cannot be serialized to CSV (dtype=byte (BLOB))")):
        csv_of(ds)
    lines = csv_of(ds, drop_unsupported_columns=True).split("\n")
    assert lines[0].split(",") == ["id", "name"]
    assert lines[1] == f"{IDS[0]},{NAMES[0]}"
    assert len(lines) == ROWS + 2  # header, rows, and the empty text after the last line feed
    only_unsupported = _morvenic.create(new_url(), schema={"meta": "dict"})
    only_unsupported.append({"meta": [{"a": 1}]})
    assert csv_of(only_unsupported, drop_unsupported_columns=True) == "\n"
    with pytest.raises(ValueError, match=re.escape("(type=dict)")):
        csv_of(only_unsupported)


def test_csv_header_names_are_quoted_like_fields():
    view = _morvenic.create(new_url(), schema={"a,b": "int64", 'say "x"': "text", "plain": "float64"})
    view.append({"a,b": [1], 'say "x"': ["v"], "plain": [0.5]})
    assert csv_of(view) == '"a,b",plain,"say ""x"""\n1,0.5,v\n'


# Texts that need quoting, or look as if they might: each is written once in
# a one-column view (where the empty text is the whole line) and once beside
# an id, and reads back the same through Python's csv module and from_csv.
AWKWARD_TEXTS = ['say "hi"', "a,b", "cr\ronly", "lf\nonly", "crlf\r\nboth", "", " both ends ", "  ", "\r", "\n",
                 "caf\u00e9 \u65e5\u672c", '"', "plain"]


@pytest.mark.parametrize("with_id", [False, True], ids=["one column", "beside an id"])
def test_csv_texts_read_back_as_written(with_id):
    schema = {"id": "int64", "t": "text"} if with_id else {"t": "text"}
    view = _morvenic.create(new_url(), schema=schema)
    rows = {"t": AWKWARD_TEXTS}
    if with_id:
        rows["id"] = list(range(len(AWKWARD_TEXTS)))
    view.append(rows)
    text = csv_of(view)
    read = list(csv.reader(io.StringIO(text, newline="")))
    assert read[0] == list(schema)
    assert [row[-1] for row in read[1:]] == AWKWARD_TEXTS
    assert all(len(row) == len(schema) for row in read)
    back = _morvenic.from_csv(text.encode())
    assert len(back) == len(AWKWARD_TEXTS)
    assert [str(back["t"][k]) for k in range(len(back))] == AWKWARD_TEXTS
    if with_id:
        assert np.asarray(back["id"][:]).tolist() == list(range(len(AWKWARD_TEXTS)))


def test_csv_refuses_int128_columns_before_writing_a_line():
    view = _morvenic.create(new_url(), schema={"id": "int64", "big": "int128"})
    view.append({"id": [1], "big": [2**100]})
    stream = io.StringIO()
    with pytest.raises(ValueError, match=re.escape("Column 'big' cannot be serialized to CSV (dtype=int128)")):
        _morvenic.DatasetView.to_csv(view, stream)
    assert stream.getvalue() == ""
    assert csv_of(view, drop_unsupported_columns=True) == "id\n1\n"


# ---- history and versions


def grown_dataset():
    """Three commits: the schema, five rows, then five more."""
    ds = _morvenic.create(new_url(), schema={"id": "int64", "name": "text"})
    ds.append({"id": IDS[:5], "name": NAMES[:5]})
    ds.commit("first five")
    ds.append({"id": IDS[5:], "name": NAMES[5:]})
    ds.commit()
    return ds


def test_history_iteration_and_versions():
    ds = grown_dataset()
    history = ds.history
    assert len(history) == 3
    versions = list(history)
    assert [v.id for v in versions] == [history[i].id for i in range(3)]
    assert len({v.id for v in versions}) == 3
    for version in versions:
        assert isinstance(version, _morvenic.Version)
        assert isinstance(version.timestamp, datetime.datetime)
        assert isinstance(version.client_timestamp, datetime.datetime)
        assert version.timestamp.microsecond == 0
        assert all(isinstance(text, str) for text in version.operations)
    assert versions[1].message == "first five"
    assert versions[2].message is None
    assert str(versions[2]).endswith("(no message)")
    # The line names the commit file's stem: a 10-digit id, a kind letter, 8 hex digits.
    assert re.match(r"\d{10}[a-z][0-9a-f]{8} \d{4}-\d\d-\d\d ", str(versions[2]))
    assert re.fullmatch(r"Version\(id='[0-9a-z]+', timestamp='[0-9: -]+', message='\(no message\)'\) at 0x[0-9a-f]+",
                        repr(versions[2]))


def test_version_text_begins_with_the_stem_of_its_commit_file(tmp_path):
    url = str(tmp_path / "stems")
    ds = _morvenic.create(url, schema={"id": "int64"})
    ds.append({"id": [1, 2]})
    ds.commit("two rows")
    log = pathlib.Path(url) / "_morvenic_log"
    stems = {f.name[:19] for branch in log.iterdir() if branch.name != "_meta" for f in branch.iterdir()
             if f.name.endswith((".jsonl", ".jsonl.lz4"))}
    last = _morvenic.open_read_only(url).history[-1]
    text = str(last)
    assert text[:19] in stems, (text, stems)
    assert text[:19] != last.id
    assert text.endswith(" two rows")


def test_history_indexing():
    history = grown_dataset().history
    assert history[-3].id == history[0].id
    assert history[-1].id == history[2].id
    for position in (3, -4):
        with pytest.raises(IndexError, match=out_of_range(position, 3)):
            history[position]
    assert history[history[1].id].message == "first five"
    with pytest.raises(_morvenic.VersionNotFoundError, match="The version nope does not exist"):
        history["nope"]
    for bad in (1.0, 2**40):
        with pytest.raises(TypeError):
            history[bad]
    assert str(history) == "".join(str(v) + "\n" for v in history)
    assert re.fullmatch(r"History\(length=3\) at 0x[0-9a-f]+", repr(history))


def test_versions_outlive_their_history():
    ds = grown_dataset()
    iterator = iter(ds.history)
    version = next(iterator)
    del iterator
    assert version.id == ds.history[0].id


def test_opening_an_earlier_version_shows_its_rows():
    ds = grown_dataset()
    history = ds.history
    earlier = history[1].open()
    assert isinstance(earlier, _morvenic.ReadOnlyDataset)
    assert isinstance(earlier, _morvenic.DatasetView)
    assert len(earlier) == 5
    np.testing.assert_array_equal(earlier["id"][:], IDS[:5])
    assert earlier[-1]["name"] == NAMES[4]
    assert [row.row_id for row in earlier[[4, 0]]] == [4, 0]
    assert isinstance(earlier[0], _morvenic.RowView)
    assert isinstance(earlier[0:2], _morvenic.RowRangeView)
    assert isinstance(earlier["id"], _morvenic.ColumnView)
    assert not isinstance(earlier["id"], _morvenic.Column)
    later = history[2].open_async().result()
    np.testing.assert_array_equal(later["id"][:], IDS)
    latest = history[2].open_async().result()
    assert len(latest) == ROWS
    assert list(latest["name"][:]) == NAMES
    assert len(history[0].open()) == 0


def test_uncommitted_changes_cannot_be_opened():
    ds = grown_dataset()
    ds.append({"id": [1], "name": ["x"]})
    last = ds.history[-1]
    assert last.message == "UNCOMMITTED CHANGES"
    assert ds.history[last.id].id == last.id
    with pytest.raises(Exception, match="Cannot open an uncommitted version"):
        last.open()


def test_read_only_rows_have_no_writes():
    earlier = grown_dataset().history[1].open()
    with pytest.raises(TypeError):
        earlier[0]["id"] = 5
    assert not hasattr(earlier[0], "set_async")
    assert not hasattr(earlier[0:2], "set_async")



# The embedding-matrix index builds its blocks (rows of 8 values: whole
# bytes of sign bits); the others build nothing yet.
@pytest.mark.parametrize("index", ["pooled_quantized", "bm25", "inverted_index"])
def test_commits_go_on_after_an_index_is_created(index):
    schemas = {"pooled_quantized": _morvenic.types.Array("float32", [4, 2]), "bm25": "text",
               "inverted_index": "int64"}
    values = {"pooled_quantized": lambda i: np.full((4, 2), i, np.float32), "bm25": lambda i: f"w{i} x",
              "inverted_index": lambda i: i}
    shown = {"pooled_quantized": "EmbeddingsMatrixIndexType"}
    url = new_url()
    ds = _morvenic.create(url, schema={"x": schemas[index]})
    ds.append({"x": [values[index](i) for i in range(3)]})
    ds.commit()
    ds["x"].create_index(index)
    ds.commit("index")
    for rows in (range(3, 5), range(5, 2100)):
        ds.append({"x": [values[index](i) for i in rows]})
        ds.commit()
    reopened = _morvenic.open(url)
    assert shown.get(index, index) in [str(i) for i in reopened["x"].indexes]
    stored = reopened["x"][:]
    assert len(stored) == 2100
    assert plain(stored[2099]) == plain(values[index](2099))
    assert reopened.history[-1].message != "index"


# Every write form refuses a value the column cannot take with the same class
# as a row write, and changes nothing. A batch names its own dimensions.
@pytest.mark.parametrize("cell, reason, batch_reason", [
    ("x", "Cannot cast from type str to type uint8", "Cannot cast from type str to type uint8"),
    ([1], "Data must have 0 dimensions provided 1", "Data must have 1 dimensions provided 2"),
    (300, "Value 300 does not fit in uint8", "Value 300 does not fit in uint8"),
])
def test_refused_values_raise_the_same_class_on_every_write_form(cell, reason, batch_reason):
    url = new_url()
    ds = _morvenic.create(url, schema={"a": "uint8"})
    ds.append({"a": [1, 2, 3]})
    ds.commit()
    forms = [
        ("row", reason, lambda: ds[1].__setitem__("a", cell)),
        ("row range", batch_reason, lambda: ds[0:2].__setitem__("a", [cell, cell])),
        ("column cell", reason, lambda: ds["a"].__setitem__(1, cell)),
        ("column slice", batch_reason, lambda: ds["a"].__setitem__(slice(0, 2), [cell, cell])),
        ("column cell future", reason, lambda: ds["a"].set_async(1, cell).wait()),
        ("column slice future", batch_reason, lambda: ds["a"].set_async(slice(1, 3), [cell, cell]).wait()),
    ]
    for form, expected, write in forms:
        with pytest.raises(_morvenic.InvalidColumnValueError) as raised:
            write()
        assert str(raised.value) == f"Invalid value for column 'a'. Reason - '{expected}'", form
        assert ds["a"][:].tolist() == [1, 2, 3], form
    ds.commit()
    assert _morvenic.open_read_only(url)["a"][:].tolist() == [1, 2, 3]
