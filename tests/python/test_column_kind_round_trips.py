"""Every column type that takes values from Python, plain and wrapped in
`Nullable(...)`: rows appended, read while pending, after a commit and after
the dataset is opened again, by a row, a slice, a list of rows, the whole
column and a query result's column. Every read is compared with the values
written (numpy arrays exactly, None as None; a lossy jpeg by shape and dtype)."""
import threading

import numpy as np
import pytest

import _morvenic
from media_samples import dicom_file, dicom_layouts, png_file, wav_file
from plain_values import plain

t = _morvenic.types
RNG = np.random.default_rng(11)


def pixels(*shape, dtype=np.uint8):
    return RNG.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


def stl_file(shift):
    corners = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    facets = []
    for k in range(2):
        vertices = "".join(f"vertex {x + shift} {y} {z}\n" for x, y, z in corners[3 * k:3 * k + 3])
        facets.append(f"facet normal 0 0 1\nouter loop\n{vertices}endloop\nendfacet\n")
    return ("solid s\n" + "".join(facets) + "endsolid s\n").encode()


def stl_vertices(shift):
    # A file's vertex (x, y, z) is held as (y, -x, z).
    corners = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    return np.array([[y, -(x + shift), z] for x, y, z in corners], np.float32)


# ---- comparisons of one read value with the value written


def same_array(got, expected):
    assert isinstance(got, (np.ndarray, np.generic)), type(got)
    got = np.asarray(got)
    assert got.dtype == expected.dtype, (got.dtype, expected.dtype)
    assert got.shape == expected.shape, (got.shape, expected.shape)
    assert np.array_equal(got, expected)


def same_text(got, expected):
    assert got == expected


def same_dict(got, expected):
    assert plain(got) == expected


def same_shape_and_dtype(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype and got.shape == expected.shape


def same_dicom_pixels(got, expected):
    # The axis order of DICOM pixels is the decoder's rule, pinned by its own
    # tests; here the pixels must be the ones written, in their grid.
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype and got.size == expected.size
    assert any(np.array_equal(np.squeeze(got), layout) for layout in dicom_layouts(expected))


def same_mesh(got, expected_vertices):
    vertices = np.asarray(got["vertices"])
    assert vertices.dtype == np.float32
    assert np.array_equal(vertices, expected_vertices)
    assert np.asarray(got["triangles"]).shape == (2, 3)


def same_texts(got, expected):
    assert isinstance(got, list), type(got)
    assert got == expected


def same_int(got, expected):
    assert type(got) is int, type(got)
    assert got == expected


def same_bytes(got, expected):
    if isinstance(got, np.ndarray):
        got = got.tobytes()
    assert bytes(got) == expected


# (id, column type, five values to write, the values expected back, comparison)
def case(name, make_type, written, compare, expected=None):
    return pytest.param(make_type, written, written if expected is None else expected, compare, id=name)


PNG_PIXELS = [pixels(4, 5, 3), pixels(6, 3, 3), pixels(4, 5, 3), pixels(2, 7, 3), pixels(5, 5, 3)]
GRAY_PIXELS = [pixels(3, 4, 1), pixels(5, 2, 1), pixels(3, 4, 1), pixels(1, 1, 1), pixels(6, 6, 1)]
SMOOTH = [np.fromfunction(lambda y, x, c: 40 + y * 5 + x * 3 + c * 30 + k * 2, (16, 24, 3)).astype(np.uint8)
          for k in range(5)]
MASKS = [RNG.integers(0, 2, size=s).astype(bool) for s in [(4, 5, 1), (3, 3, 2), (4, 5, 1), (1, 7, 1), (6, 2, 3)]]
SEGMENTS = [pixels(*s) for s in [(4, 5, 1), (3, 3, 1), (4, 5, 1), (2, 7, 1), (6, 2, 1)]]
WAVS = [wav_file(RNG.integers(-3000, 3000, size=n)) for n in (16, 40, 16, 3, 64)]
DICOMS = [pixels(4, 5), pixels(4, 6), pixels(3, 5, dtype=np.uint16), pixels(2, 7, dtype=np.uint16), pixels(6, 3)]


def scalars(dtype, values):
    return [np.array(v, dtype=dtype)[()] for v in values]


def float32_rows(rows):
    return [np.array(r, np.float32) for r in rows]


# Python lists whose numbers mix ints and floats within a row, first either way.
MIXED_PAIRS = [[1, 2.5], [1.5, 2], [3, 4], [-0.5, 7], [2**20, 0.25]]
MIXED_BOXES = [[[1, 2.5, 3, 4]], [[0.5, 1, 2, 3], [4, 5, 6.5, 7]], [[9, 8, 7, 6]], [[1.25, 0, 0, 1]], [[0, 0, 0, 0.5]]]


CASES = [
    case("int32", lambda: "int32", scalars(np.int32, [7, -2**31, 2**31 - 1, 0, 5]), same_array),
    case("int64", lambda: "int64", scalars(np.int64, [-1, 2**63 - 1, -2**63, 3, 0]), same_array),
    case("uint8", lambda: "uint8", scalars(np.uint8, [255, 0, 7, 128, 1]), same_array),
    case("float32", lambda: "float32", scalars(np.float32, [1.5, -0.0, 3.25e38, 1e-30, 2.0]), same_array),
    case("float64", lambda: "float64", scalars(np.float64, [0.1, -2.5, 1e300, 5e-324, 7.0]), same_array),
    case("bool", lambda: "bool", scalars(np.bool_, [True, False, True, True, False]), same_array),
    case("float16", lambda: "float16", scalars(np.float16, [0.5, -1.0, 65504, 2.0, 0.0]), same_array),
    case("fixed float32 array", lambda: t.Array("float32", [3]),
         [np.array([1, 2, 3], np.float32) * k for k in range(1, 6)], same_array),
    case("ragged int16 matrix", lambda: t.Array("int16", 2),
         [np.arange(6, dtype=np.int16).reshape(2, 3), np.arange(4, dtype=np.int16).reshape(4, 1),
          np.full((1, 5), -7, np.int16), np.zeros((3, 3), np.int16), np.arange(2, dtype=np.int16).reshape(1, 2)],
         same_array),
    case("embedding", lambda: t.Embedding(4),
         [RNG.standard_normal(4).astype(np.float32) for _ in range(5)], same_array),
    case("text", lambda: t.Text(), ["alpha", "ü ß", "x" * 300, "gamma", "δ"], same_text),
    case("json", lambda: t.Dict(),
         [{"a": 1}, {"b": [1, 2.5, "c"]}, {"nested": {"k": None}}, {}, {"t": True}], same_dict),
    case("image png", lambda: t.Image(sample_compression="png"), PNG_PIXELS, same_array),
    case("image png gray", lambda: t.Image(sample_compression="png"), GRAY_PIXELS, same_array),
    case("image png files", lambda: t.Image(sample_compression="png"), [png_file(p) for p in PNG_PIXELS],
         same_array, expected=PNG_PIXELS),
    case("image jpeg", lambda: t.Image(sample_compression="jpeg"), SMOOTH, same_shape_and_dtype),
    case("image uncompressed", lambda: t.Image(sample_compression="null"), PNG_PIXELS, same_array),
    case("binary mask", lambda: t.BinaryMask(), MASKS, same_array),
    case("segment mask", lambda: t.SegmentMask(), SEGMENTS, same_array),
    case("segment mask png", lambda: t.SegmentMask(sample_compression="png"), SEGMENTS, same_array),
    case("audio wav", lambda: t.Audio(sample_compression="wav"), WAVS, same_bytes),
    case("medical dicom", lambda: t.Medical("dcm"), [dicom_file(p) for p in DICOMS], same_dicom_pixels,
         expected=DICOMS),
    case("mesh stl", lambda: t.Mesh(), [stl_file(k) for k in range(5)], same_mesh,
         expected=[stl_vertices(k) for k in range(5)]),
    case("bytes", lambda: t.Bytes(), [b"abc", b"\x00\x01\x02", b"z" * 1000, b"q", b"\xff" * 3], same_bytes),
    case("bounding box", lambda: t.BoundingBox(),
         [np.array([[1, 2, 3, 4]], np.float32), np.array([[0, 0, 1, 1], [2, 2, 3, 3]], np.float32),
          np.array([[5, 5, 6, 6]], np.float32), np.zeros((3, 4), np.float32), np.array([[9, 8, 7, 6]], np.float32)],
         same_array),
    case("polygon", lambda: t.Polygon(),
         [np.array([[[0, 0], [1, 0], [1, 1]]], np.float32), np.array([[[0, 0], [2, 0], [2, 2], [0, 2]]], np.float32),
          np.array([[[1, 1], [3, 1], [2, 4]]], np.float32), np.array([[[0, 0], [5, 0], [5, 5]]], np.float32),
          np.array([[[2, 2], [4, 2], [3, 3]]], np.float32)], same_array),
    case("class label", lambda: t.ClassLabel("uint32"), scalars(np.uint32, [3, 7, 0, 2**32 - 1, 1]), same_array),
    case("class labels", lambda: t.ClassLabel(t.Array("uint32", 1)),
         [np.array(v, np.uint32) for v in ([1, 2], [5], [0, 0, 9], [4], [8, 1])], same_array),
    case("point", lambda: t.Point(2),
         [np.array(v, np.float32) for v in ([[1, 2]], [[3, 4], [5, 6]], [[0, 0]], [[7, 8]], [[1, 1], [2, 2]])],
         same_array),
    case("struct", lambda: t.Struct({"a": "int32", "b": t.Text()}),
         [{"a": 1, "b": "x"}, {"a": -2, "b": "yy"}, {"a": 3, "b": ""}, {"a": 0, "b": "w"}, {"a": 5, "b": "v"}],
         same_dict),
    # Nullable fields take None, also in a nested struct; the rows come back
    # with the None and the values written.
    case("struct with nullable fields",
         lambda: t.Struct({"a": t.Nullable("int32"), "b": t.Nullable(t.Text()),
                           "s": t.Struct({"f": t.Nullable("float32")})}),
         [{"a": 1, "b": None, "s": {"f": 0.5}}, {"a": None, "b": "yy", "s": {"f": None}},
          {"a": None, "b": None, "s": {"f": None}}, {"a": -7, "b": "w", "s": {"f": -2.0}},
          {"a": 2**31 - 1, "b": "", "s": {"f": 8.0}}], same_dict),
    # Fields stored in another form than the one read: a dict as its text, a
    # png image as its encoding.
    case("struct with dict and image fields",
         lambda: t.Struct({"d": t.Dict(), "i": t.Image(sample_compression="png")}),
         [{"d": {"k": [1, 2.5]}, "i": PNG_PIXELS[k]} for k in range(5)], same_dict,
         expected=[{"d": {"k": [1, 2.5]}, "i": PNG_PIXELS[k].tolist()} for k in range(5)]),
    case("int8", lambda: "int8", scalars(np.int8, [-128, 127, 0, -1, 5]), same_array),
    case("int16", lambda: "int16", scalars(np.int16, [-2**15, 2**15 - 1, 0, 9, -3]), same_array),
    case("uint16", lambda: "uint16", scalars(np.uint16, [2**16 - 1, 0, 300, 1, 2]), same_array),
    case("uint32", lambda: "uint32", scalars(np.uint32, [2**32 - 1, 0, 70000, 1, 2]), same_array),
    case("uint64", lambda: "uint64", scalars(np.uint64, [2**64 - 1, 0, 2**63, 1, 2]), same_array),
    case("int128", lambda: t.Int128(), [2**127 - 1, -2**127, 0, -5, 2**100], same_int),
    case("float32 from python numbers", lambda: "float32", [1, 2.5, -3, 0.25, True], same_array,
         expected=scalars(np.float32, [1, 2.5, -3, 0.25, 1])),
    case("fixed array from mixed lists", lambda: t.Array("float32", [2]), MIXED_PAIRS, same_array,
         expected=float32_rows(MIXED_PAIRS)),
    case("embedding from mixed lists", lambda: t.Embedding(2), MIXED_PAIRS, same_array,
         expected=float32_rows(MIXED_PAIRS)),
    case("float64 rows of any rank from mixed lists", lambda: t.Array("float64"),
         [[1, 2.5, 3], [[0.5, 1], [2, 3]], [4, 5.5], 7, [[1], [2.5]]], same_array,
         expected=[np.array(v, np.float64) for v in ([1, 2.5, 3], [[0.5, 1], [2, 3]], [4, 5.5], 7, [[1], [2.5]])]),
    # An extent of None bounds nothing at append: rows of other lengths are
    # kept whole, never cut or padded. (A fixed extent refuses them; see
    # test_fixed_array_extents.py.)
    case("open extent given other lengths", lambda: t.Array("float32", [-1]),
         float32_rows([[1, 2, 3, 4], [5, 6, 7], [8, 9, 10, 11, 12], [0, 0, 0, 0], [1]]), same_array),
    case("rows of open extents", lambda: t.Array("int32", [-1, 2]),
         [np.arange(6, dtype=np.int32).reshape(3, 2), np.zeros((0, 2), np.int32), np.full((1, 2), -4, np.int32),
          np.arange(2, dtype=np.int32).reshape(1, 2), np.ones((5, 2), np.int32)], same_array),
    case("bounding box from mixed lists", lambda: t.BoundingBox(), MIXED_BOXES, same_array,
         expected=float32_rows(MIXED_BOXES)),
    case("class label from python ints", lambda: t.ClassLabel("uint8"), [0, 255, 7, 1, 3], same_array,
         expected=scalars(np.uint8, [0, 255, 7, 1, 3])),
    case("sequence of fixed arrays", lambda: t.Sequence(t.Array("float32", [2])),
         [np.ones((3, 2), np.float32), np.array([[1, 2]], np.float32), np.zeros((2, 2), np.float32),
          np.array([[5, 6], [7, 8]], np.float32), np.full((1, 2), 0.5, np.float32)], same_array),
    # A row without items keeps the item extents the type fixes, whether it
    # was written as an empty array of them or as an empty list.
    case("sequence of fixed arrays with empty rows", lambda: t.Sequence(t.Array("float32", [2])),
         [np.zeros((0, 2), np.float32), [[1, 2.5]], [], np.ones((2, 2), np.float32), np.zeros((0, 2), np.float32)],
         same_array,
         expected=[np.zeros((0, 2), np.float32), np.array([[1, 2.5]], np.float32), np.zeros((0, 2), np.float32),
                   np.ones((2, 2), np.float32), np.zeros((0, 2), np.float32)]),
    case("sequence of matrices with empty rows", lambda: t.Sequence(t.Array("int16", [2, 3])),
         [np.zeros((0, 2, 3), np.int16), np.arange(6, dtype=np.int16).reshape(1, 2, 3), [],
          np.full((2, 2, 3), -4, np.int16), []], same_array,
         expected=[np.zeros((0, 2, 3), np.int16), np.arange(6, dtype=np.int16).reshape(1, 2, 3),
                   np.zeros((0, 2, 3), np.int16), np.full((2, 2, 3), -4, np.int16), np.zeros((0, 2, 3), np.int16)]),
    case("sequence with empty rows", lambda: t.Sequence("float32"),
         [np.zeros(0, np.float32), [1.5, 2], [], [3], np.zeros(0, np.float32)], same_array,
         expected=float32_rows([[], [1.5, 2], [], [3], []])),
    case("sequence of texts", lambda: t.Sequence(t.Text()), [["a", "bb"], [], ["ü"], [], ["x", "y", "z"]],
         same_texts),
    case("sequence", lambda: t.Sequence("int32"),
         [np.array(v, np.int32) for v in ([1, 2, 3], [4], [5, 6], [7, 8, 9, 10], [0])], same_array),
]

# Where a nullable column's rows hold None: first, in the middle and last.
NULL_PATTERN = [None, 0, None, 1, 2, None]


def rows_of(got):
    if isinstance(got, np.ndarray):
        return list(got)
    assert isinstance(got, list), type(got)
    return got


def compare_value(compare, got, expected):
    if expected is None:
        assert got is None, type(got)
    else:
        compare(got, expected)


def compare_rows(compare, got, expected):
    got = rows_of(got)
    assert len(got) == len(expected)
    for i, (g, e) in enumerate(zip(got, expected)):
        try:
            compare_value(compare, g, e)
        except AssertionError as error:
            raise AssertionError(f"row {i}: {error}") from error


def assert_every_read(ds, expected, compare, stage):
    n = len(expected)
    column = ds["c"]
    assert len(column) == n, stage
    for i in range(n):
        compare_value(compare, column[i], expected[i])
    compare_rows(compare, column[1:4], expected[1:4])
    for rows in ([2, 0], [3, 0, 1]):
        compare_rows(compare, column[rows], [expected[r] for r in rows])
    compare_rows(compare, column[:], expected)
    picked = ds.query("SELECT * WHERE id >= 1 ORDER BY id")
    compare_rows(compare, picked["c"][:], expected[1:])


@pytest.mark.parametrize("nullable", [False, True], ids=["plain", "nullable"])
@pytest.mark.parametrize("make_type, written, expected, compare", CASES)
def test_values_read_back_as_written(tmp_path, make_type, written, expected, compare, nullable):
    if nullable:
        written = [None if k is None else written[k] for k in NULL_PATTERN]
        expected = [None if k is None else expected[k] for k in NULL_PATTERN]
    column_type = t.Nullable(make_type()) if nullable else make_type()
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": column_type})
    ds.append({"id": np.arange(len(written)), "c": written})
    assert_every_read(ds, expected, compare, "pending")
    ds.commit("rows")
    assert_every_read(ds, expected, compare, "committed")
    del ds
    assert_every_read(_morvenic.open(url), expected, compare, "reopened")


def test_nullable_images_read_from_threads_while_rows_are_committed(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": t.Nullable(t.Image(sample_compression="png"))})
    first = [PNG_PIXELS[0], None, PNG_PIXELS[1]]
    ds.append({"c": first})
    ds.commit("first rows")
    errors = []
    start = threading.Barrier(5)
    done = threading.Event()

    def reader():
        start.wait()
        try:
            while not done.is_set():
                for i, expected in enumerate(first):
                    compare_value(same_array, ds["c"][i], expected)
                compare_rows(same_array, ds["c"][0:3], first)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    start.wait()
    later = []
    for k in range(5):
        ds.append({"c": [PNG_PIXELS[k], None]})
        ds.commit(f"rows {k}")
        later += [PNG_PIXELS[k], None]
    done.set()
    for thread in threads:
        thread.join()
    assert errors == []
    compare_rows(same_array, _morvenic.open(url)["c"][:], first + later)


# (id, column type, a value that fits and its comparison, a value the column
# refuses, the reason it gives, whether a batch of rows refuses it too: audio
# bytes and polygons are examined by the first row of a batch only)
REFUSALS = [
    ("int32 of two dimensions", lambda: "int32", np.int32(5), same_array, np.zeros((2, 2), np.int32),
     "Data must have 0 dimensions provided 2", True),
    ("int32 from text", lambda: "int32", np.int32(5), same_array, "text", "Cannot cast from type str to type int32",
     True),
    ("array of too many dimensions", lambda: t.Array("float32", [3]), np.ones(3, np.float32), same_array,
     np.ones((2, 3), np.float32), "Data must have 1 dimensions provided 2", True),
    ("embedding of another size", lambda: t.Embedding(4), np.ones(4, np.float32), same_array,
     np.ones(5, np.float32), "Data for the embedding column must have 4 size provided 5", True),
    ("text from numbers", lambda: t.Text(), "a", same_text, np.ones(3, np.float32),
     "The data type 'float32' can't be converted to text", True),
    ("json from numbers", lambda: t.Dict(), {"a": 1}, same_dict, np.ones(3, np.float32),
     "Array with dtype=float32 cannot be converted to dict.", True),
    ("png image of four dimensions", lambda: t.Image(sample_compression="png"), PNG_PIXELS[0], same_array,
     np.zeros((1, 2, 2, 3), np.uint8), "Data must have 3 dimensions provided 4", True),
    ("jpeg image from a path", lambda: t.Image(sample_compression="jpeg"), SMOOTH[0], same_shape_and_dtype,
     "image.jpg", "Data must have 3 dimensions provided 0", True),
    ("binary mask of four dimensions", lambda: t.BinaryMask(), MASKS[0], same_array, np.zeros((1, 2, 2, 1), bool),
     "Data must have 3 dimensions provided 4", True),
    ("binary mask from text", lambda: t.BinaryMask(), MASKS[0], same_array, "x",
     "Cannot cast from type str to type bool", True),
    ("segment mask of one dimension", lambda: t.SegmentMask(sample_compression="png"), SEGMENTS[0], same_array,
     np.zeros(3, np.uint8), "Data must have 3 dimensions provided 1", True),
    ("audio from pixels", lambda: t.Audio(sample_compression="wav"), WAVS[0], same_bytes, np.zeros(4, np.uint8),
     "AudioType column expects compressed binary data as input, but received data with type 'uint8'", True),
    ("audio that is no wav", lambda: t.Audio(sample_compression="wav"), WAVS[0], same_bytes, b"abc",
     "AudioType column expects wav or mp3 compression, got unknown", False),
    ("medical from pixels", lambda: t.Medical("dcm"), dicom_file(DICOMS[0]), same_dicom_pixels,
     np.zeros((2, 2), np.uint8),
     "MedicalType column expects compressed binary data as input, but received data with type 'uint8'", True),
    ("video from pixels", lambda: t.Video(), None, None, np.zeros((2, 2, 2, 3), np.uint8),
     "Video type only supports byte arrays, but got 'uint8'", True),
    ("mesh that is no mesh", lambda: t.Mesh(), stl_file(0), same_mesh, b"not a mesh",
     "MeshType column with STL or PLY compression got unexpected mesh format data as input", True),
    ("polygon of five coordinates", lambda: t.Polygon(), np.array([[[0, 0], [1, 0], [1, 1]]], np.float32), same_array,
     np.zeros((1, 3, 5), np.float32), "Input Polygon shape '(3, 5)' is invalid ", False),
    ("int8 out of its range", lambda: "int8", np.int8(5), same_array, 300, "Value 300 does not fit in int8", True),
    ("class label out of its range", lambda: t.ClassLabel("uint32"), np.uint32(3), same_array, -1,
     "Value -1 does not fit in uint32", True),
    ("class label with a fraction", lambda: t.ClassLabel("uint8"), np.uint8(3), same_array, 2.5,
     "Value 2.5 does not fit in uint8", True),
    ("int32 box out of its range", lambda: t.BoundingBox("int32"), np.array([[1, 2, 3, 4]], np.int32), same_array,
     [[1, 2**40, 3, 4]], "Value 1099511627776 does not fit in int32", True),
    ("fixed array from a list with text", lambda: t.Array("float32", [2]), np.ones(2, np.float32), same_array,
     [1, "a"], "Cannot cast from type str to type float32", True),
    ("point of three dimensions", lambda: t.Point(2), np.array([[1, 2]], np.float32), same_array,
     np.zeros((1, 2, 2), np.float32), "Data must have 2 dimensions provided 3", True),
]

# What the good value of a refusal reads back as, where that is not the value.
READ_AS = {
    "medical from pixels": DICOMS[0],
    "mesh that is no mesh": stl_vertices(0),
}


@pytest.mark.parametrize("nullable", [False, True], ids=["plain", "nullable"])
@pytest.mark.parametrize("name, make_type, good, compare, bad, reason, batches_refuse",
                         [pytest.param(*r, id=r[0]) for r in REFUSALS])
def test_a_refused_value_leaves_the_earlier_rows(tmp_path, name, make_type, good, compare, bad, reason,
                                                  batches_refuse, nullable):
    column_type = t.Nullable(make_type()) if nullable else make_type()
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": column_type})
    if good is None:
        # No value of this kind is made here: the refusal alone, on an empty
        # column.
        good_rows, expected = [], []
    else:
        good_rows = [good, good, None] if nullable else [good, good, good]
        read_as = READ_AS.get(name, good)
        expected = [None if g is None else read_as for g in good_rows]
        ds.append([{"id": 0, "c": good}])
        ds.commit("first row")
        ds.append({"id": [1, 2], "c": good_rows[1:]})
    message = f"Invalid value for column 'c'. Reason - '{reason}'"
    # A batch of rows converts row by row in a nullable column, and checks
    # every row of a batch of differently shaped rows in a plain one.
    attempts = {"one row": lambda: ds.append([{"id": 9, "c": bad}])}
    if nullable or batches_refuse:
        if good is not None:
            attempts["rows after a good one"] = lambda: ds.append([{"id": 8, "c": good}, {"id": 9, "c": bad}])
            attempts["a column after a good value"] = lambda: ds.append({"id": [8, 9], "c": [good, bad]})
        attempts["a column of one value"] = lambda: ds.append({"id": [9], "c": [bad]})
    for form, attempt in attempts.items():
        with pytest.raises(_morvenic.InvalidColumnValueError) as raised:
            attempt()
        # A plain column checks a regular batch as a whole, in its own words.
        if nullable or form != "a column of one value":
            assert str(raised.value) == message, form
        assert len(ds) == len(good_rows), form
    # The earlier rows, committed and pending, read as they were written.
    for stage in ("pending", "committed"):
        assert [int(i) for i in ds["id"][:]] == list(range(len(good_rows))), stage
        if good is not None:
            compare_rows(compare, ds["c"][:], expected)
        ds.commit("more rows")
    if good is not None:
        compare_rows(compare, _morvenic.open(url)["c"][:], expected)


# A batch of no rows adds none and leaves the rows before and after it. A
# plain column whose rows have dimensions takes a batch of one more dimension
# only, which an empty list is not (and a plain embedding column refuses a
# batch of no rows as it refuses an empty vector); a nullable column takes it
# from any.
ROWS_WITH_DIMENSIONS = {
    "fixed float32 array", "ragged int16 matrix", "image png", "image png gray", "image png files", "image jpeg",
    "image uncompressed", "binary mask", "segment mask", "segment mask png", "audio wav", "medical dicom",
    "mesh stl", "bounding box", "polygon", "class labels", "point", "fixed array from mixed lists",
    "open extent given other lengths", "rows of open extents", "bounding box from mixed lists",
    "float64 rows of any rank from mixed lists", "embedding", "embedding from mixed lists",
}
NO_ROW_CASES = [pytest.param(*c.values, nullable, id=f"{c.id}-{'nullable' if nullable else 'plain'}")
                for c in CASES for nullable in (False, True)
                if nullable or c.id not in ROWS_WITH_DIMENSIONS]


@pytest.mark.parametrize("make_type, written, expected, compare, nullable", NO_ROW_CASES)
def test_a_batch_without_rows_adds_none(tmp_path, make_type, written, expected, compare, nullable):
    column_type = t.Nullable(make_type()) if nullable else make_type()
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": column_type})
    empties = [[], np.zeros(0, np.int64)] if nullable else [[]]

    def append_no_rows():
        for empty in empties:
            ds.append({"id": [], "c": empty})

    append_no_rows()
    assert len(ds) == 0
    ds.append({"id": [0, 1], "c": written[:2]})
    append_no_rows()
    assert len(ds) == 2
    ds.commit("rows")
    compare_rows(compare, ds["c"][:], expected[:2])
    del ds
    compare_rows(compare, _morvenic.open(url)["c"][:], expected[:2])


# Plain columns that hold None: each None appended as a row of its own (so
# that no other row gives it a dtype), first and after a value; the text
# column reads it as the empty text.
NONE_TAKERS = [
    pytest.param(t.Text, "a", same_text, id="text"),
    pytest.param(t.Bytes, b"ab", same_bytes, id="bytes"),
    pytest.param(t.Dict, {"k": [1, 2.5]}, same_dict, id="json"),
    pytest.param(lambda: t.Array("float32", [2]), np.array([1, 2], np.float32), same_array, id="fixed array"),
    pytest.param(lambda: t.Array("int16", 2), np.ones((2, 3), np.int16), same_array, id="matrix"),
    pytest.param(lambda: t.Embedding(3), np.array([1, 0, -1], np.float32), same_array, id="embedding"),
]


@pytest.mark.parametrize("make_type, good, compare", NONE_TAKERS)
def test_none_rows_of_a_plain_column_read_back_as_none(tmp_path, make_type, good, compare):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    written = [None, good, None]
    for value in written:
        ds.append([{"c": value}])
    # A text column declared without Nullable holds no missing value: its
    # None rows read as the empty text.
    expected = ["" if v is None and make_type is t.Text else v for v in written]
    for stage in ("pending", "committed"):
        for i, value in enumerate(expected):
            compare_value(compare, ds["c"][i], value)
        compare_rows(compare, ds["c"][:], expected)
        ds.commit("rows")
    compare_rows(compare, _morvenic.open(url)["c"][:], expected)


# A selection of no rows reads as numpy gives an empty selection of rows: an
# empty array of the column's dtype shaped (0, the extents a row has), an
# extent the type leaves open read as 0; columns whose rows come as lists
# (text, dicts, bytes, structs) give an empty list.
NO_ROWS = [
    pytest.param(lambda: "float32", np.zeros(0, np.float32), id="float32"),
    pytest.param(lambda: "int64", np.zeros(0, np.int64), id="int64"),
    pytest.param(lambda: "bool", np.zeros(0, np.bool_), id="bool"),
    pytest.param(lambda: t.Array("float32", [4]), np.zeros((0, 4), np.float32), id="fixed array"),
    pytest.param(lambda: t.Embedding(4), np.zeros((0, 4), np.float32), id="embedding"),
    pytest.param(lambda: t.Array("int16", 2), np.zeros((0, 0, 0), np.int16), id="ragged matrix"),
    pytest.param(lambda: t.Image(sample_compression="png"), np.zeros((0, 0, 0, 0), np.uint8), id="image"),
    pytest.param(lambda: t.Sequence(t.Array("float32", [2])), np.zeros((0, 0, 2), np.float32),
                 id="sequence of fixed arrays"),
    pytest.param(lambda: t.Nullable(t.Array("uint16", [3])), np.zeros((0, 3), np.uint16), id="nullable array"),
    pytest.param(lambda: t.Text(), [], id="text"),
    pytest.param(lambda: t.Dict(), [], id="json"),
    pytest.param(lambda: t.Bytes(), [], id="bytes"),
]


def assert_no_rows(got, expected):
    if isinstance(expected, list):
        assert got == expected, type(got)
    else:
        same_array(got, expected)


@pytest.mark.parametrize("make_type, expected", NO_ROWS)
def test_a_selection_of_no_rows_reads_as_an_empty_array_of_the_column_type(tmp_path, make_type, expected):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": make_type()})

    def check(ds):
        for selection in (slice(None), slice(0, 0), slice(1, 1), []):
            assert_no_rows(ds["c"][selection], expected)
        assert_no_rows(ds["c"].get_async(slice(0, 0)).result(), expected)
        assert_no_rows(ds.query("SELECT * WHERE id >= 100")["c"][:], expected)

    check(ds)
    ds.commit("no rows")
    check(ds)
    check(_morvenic.open(url))
