"""Image and medical columns read as decoded pixels through every read form
(a column's rows, a row's field, slices, lists of rows, row ranges,
asynchronous reads, query results and batches) before commit, after commit,
after reopening and read-only: png exactly as written, jpeg as libjpeg alone
decodes the stored file, DICOM as the pixels written into the file."""
import uuid

import numpy as np
import pytest

import _morvenic
from media_samples import dicom_file, dicom_layouts, jpeg_file, jpeg_pixels, png_file

RNG = np.random.default_rng(7)


def pixels(*shape, dtype=np.uint8):
    return RNG.integers(0, np.iinfo(dtype).max, size=shape, dtype=dtype, endpoint=True)


def exactly(written):
    """Expected rows: the appended arrays themselves."""
    return lambda ds: list(written)


def libjpeg_decoding(files):
    """Expected rows: libjpeg's decoding of the JPEG files appended."""
    return lambda ds: [jpeg_pixels(f) for f in files]


def libjpeg_decoding_of_stored():
    """Expected rows: libjpeg's decoding of the files the column stored for
    the appended arrays."""
    return lambda ds: [jpeg_pixels(ds["im"].get_bytes(i)) for i in range(len(ds))]


SHAPES = [(6, 5, 3), (4, 9, 3), (6, 5, 3), (8, 8, 3), (3, 7, 3)]
GRAY_SHAPES = [(s[0], s[1], 1) for s in SHAPES]
PNG_ROWS = [pixels(*s) for s in SHAPES]
GRAY_ROWS = [pixels(*s) for s in GRAY_SHAPES]
PNG_FILE_ROWS = [pixels(*s) for s in SHAPES[:2]] + [pixels(5, 4, 4), pixels(5, 6, 1), pixels(2, 2, 3)]
# Smooth images, so that the encoder's loss stays small.
JPEG_ROWS = [np.fromfunction(lambda y, x, c: 40 + y * 5 + x * 3 + c * 30 + k * 2, (16, 24, 3)).astype(np.uint8)
             for k in range(5)]
JPEG_FILES = [jpeg_file(r) for r in JPEG_ROWS[:3]] + [jpeg_file(GRAY_ROWS[0]), jpeg_file(pixels(9, 17, 3), 60)]
DICOM_ROWS = [pixels(4, 5), pixels(4, 6), pixels(3, 5, dtype=np.uint16), pixels(2, 7, dtype=np.uint16),
              pixels(6, 3)]


def assert_pixels(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def assert_dicom_pixels(got, expected):
    # The axis order and flips of DICOM pixels are the decoder's rule, pinned
    # by its own tests; here the pixels must be the ones written, in their
    # grid.
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype and got.size == expected.size
    assert any(np.array_equal(np.squeeze(got), layout) for layout in dicom_layouts(expected))


# (id, column type, appended values, expected rows, row comparison)
CASES = [
    ("png arrays", lambda: _morvenic.types.Image(sample_compression="png"), PNG_ROWS, exactly(PNG_ROWS),
     assert_pixels),
    ("png gray arrays", lambda: _morvenic.types.Image(sample_compression="png"), GRAY_ROWS, exactly(GRAY_ROWS),
     assert_pixels),
    ("png files", lambda: _morvenic.types.Image(sample_compression="png"), [png_file(r) for r in PNG_FILE_ROWS],
     exactly(PNG_FILE_ROWS), assert_pixels),
    ("jpeg arrays", lambda: _morvenic.types.Image(sample_compression="jpeg"), JPEG_ROWS,
     libjpeg_decoding_of_stored(), assert_pixels),
    ("jpeg files", lambda: _morvenic.types.Image(sample_compression="jpeg"), JPEG_FILES,
     libjpeg_decoding(JPEG_FILES), assert_pixels),
    ("uncompressed arrays", lambda: _morvenic.types.Image(sample_compression="null"), PNG_ROWS, exactly(PNG_ROWS),
     assert_pixels),
    ("dicom files", lambda: _morvenic.types.Medical("dcm"), [dicom_file(r) for r in DICOM_ROWS],
     exactly(DICOM_ROWS), assert_dicom_pixels),
]


def rows_of(got):
    if isinstance(got, np.ndarray):
        return list(got)
    assert isinstance(got, list)
    return got


def assert_rows(got, expected, compare):
    got = rows_of(got)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        compare(g, e)


def assert_every_read_form(opened, expected, compare, queries=True):
    n = len(expected)
    column = opened["im"]
    assert len(column) == n
    for i in range(n):
        compare(column[i], expected[i])
        compare(opened[i]["im"], expected[i])
    compare(column[-1], expected[-1])
    compare(column.get_async(1).result(), expected[1])
    assert_rows(column[:], expected, compare)
    assert_rows(column[1:4], expected[1:4], compare)
    assert_rows(column[::2], expected[::2], compare)
    assert_rows(column[[3, 0, 3]], [expected[3], expected[0], expected[3]], compare)
    assert_rows(column.get_async(slice(0, n)).result(), expected, compare)
    assert_rows(opened[1:4]["im"], expected[1:4], compare)
    assert_rows(opened[[4, 2]]["im"], [expected[4], expected[2]], compare)
    assert_rows(opened[0:n].get_async("im").result(), expected, compare)
    batches = [rows_of(batch["im"]) for batch in opened.batches(2)]
    assert [len(b) for b in batches] == [2, 2, 1]
    assert_rows([row for batch in batches for row in batch], expected, compare)
    if queries:
        result = opened.query("SELECT * ORDER BY id")
        assert_rows(result["im"][:], expected, compare)
        compare(result["im"][2], expected[2])
        compare(result[3]["im"], expected[3])
        picked = opened.query("SELECT * WHERE id >= 2 ORDER BY id DESC")
        assert_rows(picked["im"][:], expected[2:][::-1], compare)
        assert_rows([rows_of(b["im"]) for b in picked.batches(5)][0], expected[2:][::-1], compare)


@pytest.mark.parametrize("name,make_type,values,expected_of,compare", CASES, ids=[c[0] for c in CASES])
def test_media_rows_read_as_decoded_pixels(tmp_path, name, make_type, values, expected_of, compare):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "im": make_type()})
    ds.append({"id": np.arange(len(values)), "im": values})
    expected = expected_of(ds)
    assert_every_read_form(ds, expected, compare, queries=False)
    ds.commit("media rows")
    assert_every_read_form(ds, expected, compare)
    assert_every_read_form(_morvenic.open(url), expected, compare)
    assert_every_read_form(_morvenic.open_read_only(url), expected, compare)


def test_jpeg_rows_keep_the_appended_images():
    # The column's own encoding loses little of a smooth image: what the
    # stored files decode to is the image appended, not some other bytes.
    ds = _morvenic.create(f"mem://media-{uuid.uuid4().hex}",
                          schema={"im": _morvenic.types.Image(sample_compression="jpeg")})
    ds.append({"im": JPEG_ROWS})
    ds.commit("jpeg rows")
    for i, written in enumerate(JPEG_ROWS):
        got = ds["im"][i]
        assert got.shape == written.shape
        assert np.abs(got.astype(int) - written.astype(int)).mean() < 3


def test_rows_appended_after_a_commit_and_updated_rows_read_decoded(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "im": _morvenic.types.Image(sample_compression="png")})
    ds.append({"id": [0, 1, 2], "im": PNG_ROWS[:3]})
    ds.commit("first rows")
    ds.append({"id": [3, 4], "im": PNG_ROWS[3:]})
    replaced = pixels(2, 3, 3)
    ds["im"][1] = replaced
    expected = [PNG_ROWS[0], replaced] + PNG_ROWS[2:]
    # Committed rows, pending rows and a pending update in one read.
    assert_rows(ds["im"][:], expected, assert_pixels)
    ds.commit("more rows")
    for opened in (ds, _morvenic.open(url), _morvenic.open_read_only(url)):
        assert_every_read_form(opened, expected, assert_pixels)


def test_stored_bytes_stay_the_encoded_files(tmp_path):
    url = str(tmp_path / "ds")
    files = [png_file(r) for r in PNG_FILE_ROWS]
    ds = _morvenic.create(url, schema={"im": _morvenic.types.Image(sample_compression="png")})
    ds.append({"im": files})
    ds.commit("png files")
    for opened in (ds, _morvenic.open_read_only(url)):
        assert opened["im"].get_bytes(0) == files[0]
        assert opened["im"].get_bytes([4, 1]) == [files[4], files[1]]


def test_a_damaged_stored_image_fails_its_read(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": _morvenic.types.Image(sample_compression="png")})
    whole = png_file(PNG_ROWS[0])
    # The header stays whole; the compressed pixels are not a zlib stream.
    broken = whole[:33] + bytes.fromhex("0000000449444154") + b"\x01\x02\x03\x04" + bytes(4) + whole[-12:]
    ds.append({"im": [png_file(PNG_ROWS[1]), broken]})
    ds.commit("one damaged file")
    reopened = _morvenic.open(url)
    assert_pixels(reopened["im"][0], PNG_ROWS[1])
    with pytest.raises(Exception, match="(?i)png"):
        reopened["im"][1]


STL = (b"solid two\n"
       b"facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
       b"facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendloop\nendfacet\n"
       b"endsolid two\n")


def test_mesh_rows_read_as_their_vertices_and_triangles(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"m": _morvenic.types.Mesh()})
    ds.append({"m": [STL, STL]})
    # A file's vertex (x, y, z) is held as (y, -x, z).
    corners = [[y, -x, z] for x, y, z in [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]]

    def assert_mesh(got):
        vertices = np.asarray(got["vertices"])
        assert vertices.dtype == np.float32
        assert np.array_equal(vertices, np.array(corners, np.float32))
        assert np.asarray(got["triangles"]).shape == (2, 3)

    stages = [ds]
    ds.commit("meshes")
    stages += [ds, _morvenic.open(url), _morvenic.open_read_only(url)]
    for opened in stages:
        assert_mesh(opened["m"][1])
        assert_mesh(opened[0]["m"])
        got = opened["m"][0:2]
        assert len(got) == 2
        for mesh in got:
            assert_mesh(mesh)
