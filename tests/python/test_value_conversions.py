"""Python values into columns and back, for every kind of value a column holds.

Each round trip is checked while the rows are still pending, after a commit,
and after the dataset is opened again from its location (a memory location
and a local directory).
"""

import uuid

import numpy as np
import pytest

import _morvenic
from plain_values import plain

UNSUPPORTED_TAIL = ". Morvenic supports only python basic types, dict, list, tuple and numpy.array."
INT128_MAX = 2**127 - 1
INT128_MIN = -(2**127)


def int128_overflow_text(value):
    return f"Python int does not fit in int128 (max 2^127 - 1): {value}"


@pytest.fixture(params=["mem", "file"])
def location(request, tmp_path):
    if request.param == "mem":
        return f"mem://conversions-{uuid.uuid4().hex}"
    return str(tmp_path / "ds")


def each_stage(location, schema, fill):
    """Creates a dataset, fills it, and yields (stage, dataset) three times:
    with the rows pending, after a commit, and opened again."""
    ds = _morvenic.create(location, schema=schema)
    fill(ds)
    yield "pending", ds
    ds.commit("values")
    yield "committed", ds
    del ds
    yield "reopened", _morvenic.open(location)


def assert_read_only_view(view, dtype):
    assert isinstance(view, np.ndarray)
    assert view.dtype == np.dtype(dtype)
    assert not view.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        view[...] = view


# ---- numeric columns


def numeric_values(dtype):
    """Values that reach the ends of the type's range, as a numpy array."""
    if dtype == np.bool_:
        return np.array([True, False, True, True])
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return np.array([info.min, info.max, 0, 1, info.max // 3], dtype=dtype)
    info = np.finfo(dtype)
    return np.array([info.min, info.max, info.tiny, -0.0, 0.1, -2.5], dtype=dtype)


NUMERIC_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
                  np.float16, np.float32, np.float64]


def schema_forms(dtype):
    """The ways a Python program can name the column type of `dtype`."""
    name = np.dtype(dtype).name
    forms = [name, name.upper()]
    # numpy's bool scalar class is named "bool_", which names no type: the
    # Python class `bool` stands for it.
    forms.append(bool if dtype == np.bool_ else dtype)
    return forms


NUMERIC_CASES = [pytest.param(dtype, form, id=f"{np.dtype(dtype).name}-{getattr(form, '__name__', form)}")
                 for dtype in NUMERIC_DTYPES for form in schema_forms(dtype)]


@pytest.mark.parametrize("dtype, schema_form", NUMERIC_CASES)
def test_numeric_columns_read_back_appended_arrays_lists_and_scalars(location, dtype, schema_form):
    values = numeric_values(dtype)
    python_values = values.tolist()

    def fill(ds):
        ds.append({"a": values})                              # a numpy array as a column
        ds.append({"a": python_values})                       # Python numbers as a column
        ds.append([{"a": v} for v in python_values])          # rows of Python scalars
        ds.append([{"a": v} for v in values])                 # rows of numpy scalars
        ds.append([{"a": values[1]}])                         # one row
        ds.append({"a": values[::2]})                         # a strided numpy array

    expected = np.concatenate([values, values, values, values, values[1:2], values[::2]])
    for stage, ds in each_stage(location, {"a": schema_form}, fill):
        whole = ds["a"][:]
        assert_read_only_view(whole, dtype)
        np.testing.assert_array_equal(whole, expected, err_msg=stage)
        # -0.0 keeps its sign.
        assert np.array_equal(np.signbit(whole), np.signbit(expected)), stage

        part = ds["a"][2:7]
        assert_read_only_view(part, dtype)
        np.testing.assert_array_equal(part, expected[2:7], err_msg=stage)

        cell = ds[1]["a"]
        assert_read_only_view(cell, dtype)
        assert cell.shape == () and cell.item() == expected[1], stage


def test_python_numbers_take_the_column_type(location):
    schema = {"i8": "int8", "u64": "uint64", "f16": "float16", "f32": "float32", "b": "bool", "i": int, "f": float}
    row = {"i8": -7, "u64": 2**64 - 1, "f16": 0.1, "f32": 1 / 3, "b": True, "i": 2**63 - 1, "f": 1e300}
    expected = {"i8": np.int8(-7), "u64": np.uint64(2**64 - 1), "f16": np.float16(0.1), "f32": np.float32(1 / 3),
                "b": np.bool_(True), "i": np.int64(2**63 - 1), "f": np.float64(1e300)}
    for stage, ds in each_stage(location, schema, lambda ds: ds.append([row, row])):
        for name, value in expected.items():
            column = ds[name][:]
            assert column.dtype == value.dtype, (stage, name)
            assert column.tolist() == [value.item(), value.item()], (stage, name)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_nan_and_infinities_read_back_while_pending(dtype):
    special = np.array([np.nan, np.inf, -np.inf, 1.0], dtype=dtype)
    ds = _morvenic.create(f"mem://specials-{uuid.uuid4().hex}", schema={"a": np.dtype(dtype).name})
    ds.append({"a": special})
    ds.append([{"a": float("nan")}, {"a": float("inf")}])
    back = ds["a"][:]
    assert back.dtype == dtype
    np.testing.assert_array_equal(back, np.array([np.nan, np.inf, -np.inf, 1.0, np.nan, np.inf], dtype=dtype))
    # Written over existing rows through a row, a row range and the column.
    ds[3]["a"] = float("nan")
    ds[0:2]["a"] = np.array([-np.inf, np.nan], dtype=dtype)
    ds["a"][4:6] = [float("inf"), float("-inf")]
    np.testing.assert_array_equal(ds["a"][:], np.array([-np.inf, np.nan, -np.inf, np.nan, np.inf, -np.inf], dtype=dtype))


# Infinities and NaN of every float width commit: the statistics written with
# the commit leave out values JSON cannot hold.
@pytest.mark.parametrize("dtype, special", [
    pytest.param(np.float32, np.nan, id="float32-nan"),
    pytest.param(np.float64, np.nan, id="float64-nan"),
    pytest.param(np.float16, np.nan, id="float16-nan"),
    pytest.param(np.float32, np.inf, id="float32-inf"),
    pytest.param(np.float64, -np.inf, id="float64-minus-inf"),
    pytest.param(np.float16, np.inf, id="float16-inf"),
])
def test_non_finite_floats_survive_commit_and_reopen(location, dtype, special):
    values = np.array([1.0, special, -3.0], dtype=dtype)
    for stage, ds in each_stage(location, {"a": np.dtype(dtype).name}, lambda ds: ds.append({"a": values})):
        np.testing.assert_array_equal(ds["a"][:], values, err_msg=stage)


def test_numpy_arrays_of_other_layouts_and_descriptors_convert_by_value(location):
    # Byte-swapped, long long and object arrays are not read in place but
    # element by element; long double narrows to float64.
    def fill(ds):
        ds.append({"i": np.array([1, -2], dtype=">i8"), "f": np.array([0.5, 2.0], dtype=">f4"),
                   "d": np.array([1.5, -0.25], dtype=np.longdouble)})
        ds.append({"i": np.array([3, 4], dtype=np.longlong), "f": np.array([1, 2], dtype=object),
                   "d": np.arange(6, dtype=np.float64).reshape(2, 3)[:, 0]})

    schema = {"i": "int64", "f": "float32", "d": "float64"}
    for stage, ds in each_stage(location, schema, fill):
        assert ds["i"][:].dtype == np.int64 and ds["i"][:].tolist() == [1, -2, 3, 4], stage
        assert ds["f"][:].dtype == np.float32 and ds["f"][:].tolist() == [0.5, 2.0, 1.0, 2.0], stage
        assert ds["d"][:].dtype == np.float64 and ds["d"][:].tolist() == [1.5, -0.25, 0.0, 3.0], stage


def test_a_numpy_array_changed_after_append_leaves_the_rows_as_appended():
    ds = _morvenic.create(f"mem://snapshot-{uuid.uuid4().hex}", schema={"a": "int32", "v": list[np.float32]})
    column = np.arange(4, dtype=np.int32)
    vectors = np.ones((4, 3), dtype=np.float32)
    ds.append({"a": column, "v": vectors})
    column[:] = -1
    vectors[:] = 7
    assert ds["a"][:].tolist() == [0, 1, 2, 3]
    assert ds["v"][:].tolist() == [[1.0] * 3] * 4


# ---- int128 and bfloat16


def test_int128_holds_python_ints_beyond_64_bits(location):
    values = [INT128_MAX, INT128_MIN, 2**100, -(2**64), 2**63, -5, 0]

    def fill(ds):
        ds.append({"a": values})                              # Python ints as a column
        ds.append({"a": np.array(values, dtype=object)})      # an object array of Python ints
        ds.append([{"a": v} for v in values])                 # rows of Python ints
        ds.append([{"a": 2**70}])                             # one row

    expected = values * 3 + [2**70]
    for stage, ds in each_stage(location, {"a": "int128"}, fill):
        whole = ds["a"][:]
        assert_read_only_view(whole, object)
        assert whole.tolist() == expected, stage
        assert all(type(v) is int for v in whole), stage
        assert ds["a"][1:4].tolist() == expected[1:4], stage
        # A single cell is a Python int.
        assert ds[0]["a"] == INT128_MAX and type(ds[0]["a"]) is int, stage
        assert ds[len(expected) - 1]["a"] == 2**70, stage


def test_bfloat16_stores_rounded_values_and_reads_back_their_raw_bits(location):
    # 1 + 2**-8 is a tie and rounds to even; 1 + 1.5 * 2**-8 rounds up.
    values = [1.0, -2.0, 3.140625, 1 + 2**-8, 1 + 1.5 * 2**-8]
    bits = [0x3F80, 0xC000, 0x4049, 0x3F80, 0x3F81]

    def fill(ds):
        ds.append({"a": values})
        ds.append({"a": np.array(values, dtype=np.float32)})

    for stage, ds in each_stage(location, {"a": "bfloat16"}, fill):
        whole = ds["a"][:]
        assert whole.dtype == np.dtype("V2") and not whole.flags.writeable, stage
        assert whole.view("<u2").tolist() == bits * 2, stage
        assert ds["a"][3:5].view("<u2").tolist() == bits[3:5], stage


# ---- text, bytes, JSON values and embeddings


TEXTS = ["plain", "héllo wörld", "日本語テキスト 🎉", "nul \x00 inside", "x" * 5000]


@pytest.mark.parametrize("schema_form", ["text", "TEXT", "str", str])
def test_text_reads_back_as_str(location, schema_form):
    def fill(ds):
        ds.append({"a": TEXTS})
        ds.append([{"a": np.str_("numpy str")}])
        ds.append({"a": np.array(["from", "numpy"])})

    expected = TEXTS + ["numpy str", "from", "numpy"]
    for stage, ds in each_stage(location, {"a": schema_form}, fill):
        assert ds["a"][:] == expected, stage
        assert ds["a"][1:3] == expected[1:3], stage
        for i, text in enumerate(expected):
            cell = ds[i]["a"]
            assert type(cell) is str and cell == text, (stage, i)


BLOBS = [b"\x00", b"\x00\xff\x80 tail", bytes(range(256)), b"z" * 10000]


@pytest.mark.parametrize("schema_form", ["bytes", bytes])
def test_bytes_read_back_as_bytes(location, schema_form):
    def fill(ds):
        ds.append({"a": BLOBS})
        ds.append([{"a": b"one row"}])
        ds.append({"a": (b"from", b"a tuple")})
        ds.append({"a": np.array([b"numpy", b"S"])})

    expected = BLOBS + [b"one row", b"from", b"a tuple", b"numpy", b"S"]
    for stage, ds in each_stage(location, {"a": schema_form}, fill):
        assert ds["a"][:] == expected, stage
        assert ds["a"][1:3] == expected[1:3], stage
        for i, blob in enumerate(expected):
            cell = ds[i]["a"]
            assert type(cell) is bytes and cell == blob, (stage, i)


def test_empty_text_reads_back_empty_and_empty_bytes_as_none_once_stored(location):
    # A stored sample without bytes is the null value, except in a text
    # column declared without Nullable: it holds no missing value, so there
    # the sample is the empty text it was written as.
    def fill(ds):
        ds.append({"t": ["", "x"], "b": [b"", b"y"]})

    for stage, ds in each_stage(location, {"t": "text", "b": "bytes"}, fill):
        empty_bytes = b"" if stage == "pending" else None
        assert ds["t"][:] == ["", "x"], stage
        assert ds["t"][0:1] == [""], stage
        assert ds["b"][:] == [empty_bytes, b"y"], stage
        assert ds[0]["t"] == "" and ds[0]["b"] == empty_bytes, stage
        assert [row["t"] for row in ds] == ["", "x"], stage


# Columns of texts declared without Nullable, the text kind and plain `str`
# values alike, hold no missing value: an empty text committed is a value in
# reads, filters and joins of both dialects. The plain model is the list
# written.
TEXTS = ["", "x", "", "y", "x"]


def query_rows(view):
    return [int(v) for v in np.asarray(view["k"][:]).tolist()] if len(view) else []


@pytest.mark.parametrize("kind", ["text", "str"])
def test_empty_texts_of_columns_without_nullable_are_values(location, kind):
    def fill(ds):
        ds.append({"t": TEXTS, "k": np.arange(len(TEXTS), dtype=np.int32)})

    for stage, ds in each_stage(location, {"t": kind, "k": "int32"}, fill):
        assert ds["t"][:] == TEXTS, stage
        assert [ds[i]["t"] for i in range(len(TEXTS))] == TEXTS, stage
        assert ds["t"][1:3] == TEXTS[1:3] and ds["t"][[2, 0]] == ["", ""], stage
        for where, keep in [("t = ''", lambda t: t == ""), ("t <> 'x'", lambda t: t != "x"),
                            ("t IS NULL", lambda t: False), ("t IN ('', 'y')", lambda t: t in ("", "y"))]:
            want = [k for k, t in enumerate(TEXTS) if keep(t)]
            assert query_rows(ds.query(f"SELECT * WHERE {where}")) == want, (stage, where)
            pg = ds.query(f"SELECT k FROM morvenic WHERE {where} ORDER BY k", dialect="postgres")
            assert query_rows(pg) == want, (stage, where, "postgres")
        pairs = sorted((a, b) for a, x in enumerate(TEXTS) for b, y in enumerate(TEXTS) if x == y)
        pg = ds.query("SELECT a.k AS k, b.k AS k2 FROM morvenic a JOIN morvenic b ON a.t = b.t", dialect="postgres")
        assert sorted(zip(query_rows(pg), [int(v) for v in np.asarray(pg["k2"][:]).tolist()])) == pairs, stage
        if stage != "pending":
            joined = _morvenic.sqx.query(f'SELECT a.k AS k, b.k AS k2 FROM "{location}" AS a JOIN "{location}" AS b '
                                     "ON a.t = b.t")
            got = sorted(zip(query_rows(joined), [int(v) for v in np.asarray(joined["k2"][:]).tolist()]))
            assert got == pairs, stage


def test_a_nullable_text_column_keeps_the_empty_text_apart_from_a_missing_one(location):
    # Its stored form records whether a row is missing beside its text.
    def fill(ds):
        ds.append({"t": ["", None, "x"]})

    for stage, ds in each_stage(location, {"t": _morvenic.types.Nullable("text")}, fill):
        assert ds["t"][:] == ["", None, "x"], stage
        assert [row["t"] for row in ds] == ["", None, "x"], stage


JSON_VALUES = [
    {"int": 1, "float": 1.5, "neg": -42, "bool": True, "none": None, "text": "ü"},
    {"nested": {"deeper": {"list": [1, 2.5, "three", None, {"k": [True, False]}]}}},
    {"empty_list": [], "empty_dict": {}, "tuple": (1, 2), "list_of_lists": [[1], [2, 3]]},
    {"int64_max": 2**63 - 1, "int64_min": -(2**63), "uint64_max": 2**64 - 1},
    {},
]


def json_expected(value):
    if isinstance(value, dict):
        return {k: json_expected(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_expected(v) for v in value]
    return value


@pytest.mark.parametrize("schema_form", ["dict", dict, dict[str, int]])
def test_json_values_read_back_as_dicts(location, schema_form):
    def fill(ds):
        ds.append({"a": JSON_VALUES})
        ds.append([{"a": {b"bytes key": "v"}}])

    expected = [json_expected(v) for v in JSON_VALUES] + [{"bytes key": "v"}]
    for stage, ds in each_stage(location, {"a": schema_form}, fill):
        assert [plain(v) for v in ds["a"][:]] == expected, stage
        assert [plain(v) for v in ds["a"][1:3]] == expected[1:3], stage
        for i, value in enumerate(expected):
            assert plain(ds[i]["a"]) == value, (stage, i)


# Nones of every inner kind, first, last and alone: a None is stored as the
# null value of the inner type, which the datafile encoding writes for text
# and dicts too.
@pytest.mark.parametrize("inner, values", [
    ("text", ["a", None, ""]),
    ("text", [None, None]),
    ("str", [None, "x"]),
    ("dict", [{"k": [1, 2]}, None]),
    ("int32", [None, 7]),
    ("float32", [1.5, None]),
])
def test_nullable_columns_keep_their_nones(location, inner, values):
    def fill(ds):
        ds.append({"a": values})

    for stage, ds in each_stage(location, {"a": _morvenic.types.Nullable(inner)}, fill):
        assert [plain(v) for v in ds["a"][:]] == values, stage


@pytest.mark.parametrize("value, digits", [
    ({"big": 2**64}, "18446744073709551616"),
    ({"small": -(2**63) - 1}, "-9223372036854775809"),
    ({"nested": [1, {"deep": -(2**100)}]}, "-1267650600228229401496703205376"),
])
def test_json_ints_beyond_64_bits_are_refused_on_every_write(value, digits):
    # No JSON number is wide enough, and kept as text it would read back as a
    # string: the write is refused and nothing changes.
    url = f"mem://json-wide-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"a": "dict"})
    ds.append([{"a": {"k": 1}}])
    ds.commit()
    writes = {
        "append columns": lambda: ds.append({"a": [value]}),
        "append rows": lambda: ds.append([{"a": value}]),
        "row write": lambda: ds[0].__setitem__("a", value),
        "column write": lambda: ds["a"].__setitem__(0, value),
    }
    reason = f"Can't convert int128 value {digits} to json: json numbers hold at most 64 bits"
    for form, write in writes.items():
        with pytest.raises(_morvenic.InvalidColumnValueError) as raised:
            write()
        assert str(raised.value) == f"Invalid value for column 'a'. Reason - '{reason}'", form
    ds.append([{"a": {"edge": 2**64 - 1, "low": -(2**63)}}])
    ds.commit()
    assert [plain(v) for v in _morvenic.open_read_only(url)["a"][:]] == [
        {"k": 1}, {"edge": 2**64 - 1, "low": -(2**63)}]


def test_bytes_inside_json_values_keep_their_bytes():
    ds = _morvenic.create(f"mem://json-bytes-{uuid.uuid4().hex}", schema={"a": "dict"})
    ds.append([{"a": {"blob": b"bytes value"}}])
    assert plain(ds[0]["a"]) == {"blob": "Ynl0ZXMgdmFsdWU="}


def test_embeddings_read_back_as_float32_matrices(location):
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((5, 16)).astype(np.float32)
    doubles = rng.standard_normal((2, 16))

    def fill(ds):
        ds.append({"v": vectors})                             # one 2-D array
        ds.append({"v": list(vectors)})                       # a list of 1-D arrays
        ds.append({"v": doubles.tolist()})                    # Python floats, narrowed
        ds.append([{"v": vectors[0]}])                        # one row

    expected = np.concatenate([vectors, vectors, doubles.astype(np.float32), vectors[:1]])
    for stage, ds in each_stage(location, {"v": list[np.float32]}, fill):
        whole = ds["v"][:]
        assert_read_only_view(whole, np.float32)
        assert whole.shape == expected.shape, stage
        np.testing.assert_array_equal(whole, expected, err_msg=stage)
        np.testing.assert_array_equal(ds["v"][3:9], expected[3:9], err_msg=stage)
        cell = ds[11]["v"]
        assert_read_only_view(cell, np.float32)
        np.testing.assert_array_equal(cell, expected[11], err_msg=stage)


def test_nested_lists_keep_their_shapes(location):
    grid = np.arange(6, dtype=np.int16).reshape(2, 3)

    def fill(ds):
        ds.append({"m": [grid, grid + 10]})
        ds.append([{"m": [[1, 2, 3], [4, 5, 6]]}])
        ds.append([{"m": [[1], [2, 3]]}])                     # ragged: one row of two lengths

    for stage, ds in each_stage(location, {"m": list[list[np.int16]]}, fill):
        regular = ds["m"][0:3]
        assert_read_only_view(regular, np.int16)
        assert regular.tolist() == [grid.tolist(), (grid + 10).tolist(), [[1, 2, 3], [4, 5, 6]]], stage
        ragged = ds[3]["m"]
        assert [r.tolist() for r in ragged] == [[1], [2, 3]], stage
        assert all(r.dtype == np.int16 for r in ragged), stage


# ---- values written into existing rows


def test_values_assigned_to_cells_convert_as_appended_ones(location):
    schema = {"i": "int128", "u": "uint8", "t": "text", "d": "dict", "b": "bytes", "v": list[np.float32]}

    def fill(ds):
        ds.append({"i": [1, 2], "u": [1, 2], "t": ["a", "b"], "d": [{}, {}], "b": [b"a", b"b"],
                   "v": np.zeros((2, 3), dtype=np.float32)})
        ds[1]["i"] = -(2**126)
        ds[1]["u"] = np.uint8(200)
        ds[1]["t"] = "ünïcode"
        ds[1]["d"] = {"k": [1, {"x": None}]}
        ds[1]["b"] = b"\xff\x00"
        ds[1]["v"] = np.array([1.5, 2.5, 3.5], dtype=np.float32)
        ds["u"][0:1] = np.array([9], dtype=np.uint8)

    for stage, ds in each_stage(location, schema, fill):
        assert ds["i"][:].tolist() == [1, -(2**126)], stage
        assert ds["u"][:].tolist() == [9, 200], stage
        assert ds[1]["t"] == "ünïcode" and ds[1]["b"] == b"\xff\x00", stage
        assert plain(ds[1]["d"]) == {"k": [1, {"x": None}]}, stage
        assert ds[1]["v"].tolist() == [1.5, 2.5, 3.5], stage


def test_futures_and_row_ranges_hand_back_the_same_values(location):
    schema = {"i": "int128", "f": "float16", "t": "text", "b": "bytes", "v": list[np.float32]}

    def fill(ds):
        ds.append({"i": [2**100, -3, 7], "f": np.array([0.5, -1.0, 2.0], dtype=np.float16), "t": ["x", "ÿ", "z"],
                   "b": [b"\x01", b"\x02\x03", b"\x04"], "v": np.arange(9, dtype=np.float32).reshape(3, 3)})
        ds["i"][0:2] = [5, 2**120]                            # Python ints assigned to a column range
        ds["t"][2] = "zz"

    for stage, ds in each_stage(location, schema, fill):
        assert ds["i"].get_async(slice(0, 3)).result().tolist() == [5, 2**120, 7], stage
        assert ds[0:3]["i"].tolist() == [5, 2**120, 7], stage
        halves = ds["f"].get_async(slice(1, 3)).result()
        assert_read_only_view(halves, np.float16)
        assert halves.tolist() == [-1.0, 2.0], stage
        assert ds[0:3].get_async("t").result() == ["x", "ÿ", "zz"], stage
        assert ds[1].get_async("b").result() == b"\x02\x03", stage
        vector = ds[2].get_async("v").result()
        assert_read_only_view(vector, np.float32)
        assert vector.tolist() == [6.0, 7.0, 8.0], stage


# ---- values and type descriptions that are refused


@pytest.mark.parametrize("value, text", [
    (set(), "set()"),
    ({1, 2}, "{1, 2}"),
    (frozenset(), "frozenset()"),
    (1 + 2j, "(1+2j)"),
    (bytearray(b"ba"), "bytearray(b'ba')"),
    (np.array([1 + 2j]), "(1+2j)"),
    (np.array(["2020-01-01"], dtype="datetime64[D]"), "2020-01-01"),
    ([1, set()], "set()"),
    ({"nested": {"deeper": set()}}, "set()"),
])
def test_values_of_no_supported_kind_raise_unsupported_python_type(value, text):
    column = "d" if isinstance(value, dict) else "a"
    ds = _morvenic.create(f"mem://refused-{uuid.uuid4().hex}", schema={column: "dict" if column == "d" else "int64"})
    for append in (lambda: ds.append([{column: value}]), lambda: ds.append({column: [value]}),
                   lambda: ds.append([{column: value}, {column: value}])):
        with pytest.raises(_morvenic.UnsupportedPythonType) as raised:
            append()
        assert str(raised.value) == "Unsupported Python type: " + text + UNSUPPORTED_TAIL
    assert len(ds) == 0
    ds.append({column: [{} if column == "d" else 1]})
    with pytest.raises(_morvenic.UnsupportedPythonType) as raised:
        ds[0][column] = value
    assert str(raised.value) == "Unsupported Python type: " + text + UNSUPPORTED_TAIL


def test_set_message_is_exact():
    ds = _morvenic.create(f"mem://set-{uuid.uuid4().hex}", schema={"a": "int64"})
    with pytest.raises(_morvenic.UnsupportedPythonType) as raised:
        ds.append([{"a": set()}])
    assert str(raised.value) == ("Unsupported Python type: set(). Morvenic supports only python basic types, "
                                 "dict, list, tuple and numpy.array.")


@pytest.mark.parametrize("value", [2**127, -(2**127) - 1, 2**200])
def test_ints_beyond_int128_raise_runtime_error_with_their_digits(value):
    ds = _morvenic.create(f"mem://overflow-{uuid.uuid4().hex}", schema={"a": "int128", "d": "dict"})
    attempts = [lambda: ds.append([{"a": value}]), lambda: ds.append({"a": [value]}),
                lambda: ds.append({"a": np.array([value], dtype=object)}),
                lambda: ds.append([{"d": {"k": [value]}}])]
    for attempt in attempts:
        with pytest.raises(RuntimeError) as raised:
            attempt()
        assert type(raised.value) is RuntimeError
        assert str(raised.value) == int128_overflow_text(value)
    assert len(ds) == 0
    ds.append([{"a": INT128_MAX, "d": {}}, {"a": INT128_MIN, "d": {}}])
    assert ds["a"][:].tolist() == [INT128_MAX, INT128_MIN]


def test_two_to_the_127_message_is_exact():
    ds = _morvenic.create(f"mem://overflow-{uuid.uuid4().hex}", schema={"a": "int128"})
    with pytest.raises(RuntimeError) as raised:
        ds.append([{"a": 2**127}])
    assert str(raised.value) == ("Python int does not fit in int128 (max 2^127 - 1): "
                                 "170141183460469231731687303715884105728")


def test_dictionary_keys_must_be_text():
    ds = _morvenic.create(f"mem://keys-{uuid.uuid4().hex}", schema={"d": "dict"})
    with pytest.raises(RuntimeError, match="dictionary key"):
        ds.append([{"d": {1: "one"}}])
    assert len(ds) == 0


def test_a_list_is_not_a_dict_column_value():
    ds = _morvenic.create(f"mem://json-list-{uuid.uuid4().hex}", schema={"d": "dict"})
    with pytest.raises(_morvenic.InvalidColumnValueError, match="cannot be converted to dict"):
        ds.append([{"d": [1, 2]}])


@pytest.mark.parametrize("description, error, text", [
    (np.dtype("int32"), _morvenic.UnsupportedPythonType, "Unsupported Python type: int32" + UNSUPPORTED_TAIL),
    (np.bool_, _morvenic.InvalidType, "Invalid type: 'bool_'"),
    ("object", _morvenic.InvalidType, "Invalid type: 'object'"),
    ("complex64", _morvenic.InvalidType, "Invalid type: 'complex64'"),
    (list[dict], _morvenic.InvalidType, "Invalid type: 'dict'"),
    (set, _morvenic.InvalidType, "Invalid type: 'set'"),
])
def test_type_descriptions_that_name_no_column_type_are_refused(description, error, text):
    with pytest.raises(error) as raised:
        _morvenic.create(f"mem://schema-{uuid.uuid4().hex}", schema={"a": description})
    assert type(raised.value) is error
    assert str(raised.value) == text
