"""Media rows read in the same form while pending, after a commit and after
the dataset is opened again: a None appended to a plain (non-nullable) media
column, and videos, whose plain column reads a pending row as the file's
bytes and a stored row as lazy frames while a nullable column reads bytes."""
import pathlib
import subprocess

import numpy as np
import pytest

import _morvenic
from media_samples import dicom_file, dicom_layouts, jpeg_file, jpeg_pixels, wav_file

t = _morvenic.types
BUILD_DIR = pathlib.Path(_morvenic.__file__).resolve().parent


def sample_video(frames, width, height):
    """An mp4 made by the build's sample tool (FFmpeg's mpeg4 encoder)."""
    done = subprocess.run([str(BUILD_DIR / "morvenic_sample_video"), str(frames), str(width), str(height)],
                          capture_output=True, timeout=60, check=True)
    assert done.stdout
    return done.stdout


STL = (b"solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
       b"endloop\nendfacet\nendsolid s\n")


def as_bytes(got):
    if isinstance(got, np.ndarray):
        return got.tobytes()
    assert isinstance(got, bytes), type(got)
    return got


def reads(ds):
    """Every road to the rows of column "c": (road, list of row values)."""
    column = ds["c"]
    n = len(column)
    yield "[i]", [column[i] for i in range(n)]
    yield "[0:n]", list(column[0:n])
    yield "[list]", list(column[list(range(n))])
    yield "[:]", list(column[:])
    picked = ds.query("SELECT * WHERE id >= 0 ORDER BY id")
    yield "query", list(picked["c"][:])


def stages(url, ds):
    yield "pending", ds
    ds.commit("rows")
    yield "committed", ds
    del ds
    yield "reopened", _morvenic.open(url)


# ---- a None in a plain media column

def same_pixels(expected):
    def check(got):
        assert isinstance(got, np.ndarray), type(got)
        assert got.dtype == expected.dtype and np.array_equal(got, expected)
    return check


def same_file(expected):
    return lambda got: as_bytes(got) == expected or pytest.fail(f"{len(as_bytes(got))} bytes")


def is_none(got):
    assert got is None, type(got)


def is_empty_bytes(got):
    assert as_bytes(got) == b""


def close_pixels(expected):
    # A flat image survives the lossy encoding within a step or two.
    def check(got):
        assert isinstance(got, np.ndarray), type(got)
        assert got.shape == expected.shape
        assert np.abs(got.astype(np.int32) - expected).max() <= 2
    return check


def same_triangle(got):
    # The one facet of STL: three vertices, one triangle.
    assert np.asarray(got["triangles"]).shape == (1, 3)
    assert np.asarray(got["vertices"]).shape == (3, 3)


def same_dicom(expected):
    def check(got):
        assert any(np.array_equal(np.squeeze(np.asarray(got)), layout) for layout in dicom_layouts(expected))
    return check


MASK = np.array([[[True], [False]], [[False], [True]]])
SEGMENT = np.array([[[3], [0]], [[7], [1]]], np.uint8)
WAV = wav_file([1, -2, 3, -4, 5])
RGB = SEGMENT[:, :, :1].repeat(3, axis=2)
FLAT = np.full((8, 8, 3), 120, np.uint8)
JPEG = jpeg_file(np.arange(64, dtype=np.uint8).reshape(8, 8, 1).repeat(3, axis=2) * 3)
DICOM_PIXELS = np.arange(12, dtype=np.uint16).reshape(3, 4) * 100
DICOM = dicom_file(DICOM_PIXELS)

# (column type, the value written around the None, its check, how the None
# reads back). A None in a plain audio column is stored as a sample without
# bytes and reads as those bytes throughout.
NONE_CASES = [
    pytest.param(lambda: t.BinaryMask(), MASK, same_pixels(MASK), is_none, id="binary mask"),
    pytest.param(lambda: t.SegmentMask(), SEGMENT, same_pixels(SEGMENT), is_none, id="segment mask"),
    pytest.param(lambda: t.Audio(sample_compression="wav"), WAV, same_file(WAV), is_empty_bytes, id="audio wav"),
    pytest.param(lambda: t.Audio(), WAV, same_file(WAV), is_empty_bytes, id="audio uncompressed"),
    pytest.param(lambda: t.Image(sample_compression="png"), RGB, same_pixels(RGB), is_none, id="image png"),
    pytest.param(lambda: t.Image(sample_compression="jpeg"), FLAT, close_pixels(FLAT), is_none, id="image jpeg"),
    pytest.param(lambda: t.Image(sample_compression="jpeg"), JPEG, same_pixels(jpeg_pixels(JPEG)), is_none,
                 id="image jpeg file"),
    pytest.param(lambda: t.Mesh(), STL, same_triangle, is_none, id="mesh stl"),
    pytest.param(lambda: t.Medical("dcm"), DICOM, same_dicom(DICOM_PIXELS), is_none, id="medical dcm"),
]


@pytest.mark.parametrize("form", ["column", "rows"])
@pytest.mark.parametrize("make_type, good, check_good, check_none", NONE_CASES)
def test_a_none_in_a_plain_media_column_reads_alike_before_and_after_commit(tmp_path, make_type, good, check_good,
                                                                            check_none, form):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": make_type()})
    values = [good, None, good, None]
    if form == "column":
        ds.append({"id": np.arange(4), "c": values})
    else:
        ds.append([{"id": i, "c": v} for i, v in enumerate(values)])
    for stage, opened in stages(url, ds):
        for road, rows in reads(opened):
            assert len(rows) == 4, (stage, road)
            for i, got in enumerate(rows):
                try:
                    (check_none if values[i] is None else check_good)(got)
                except AssertionError as error:
                    raise AssertionError(f"{stage} {road} row {i}: {error}") from error


def test_empty_bytes_in_an_uncompressed_audio_column_stay_bytes(tmp_path):
    # The None rows above read as the bytes a stored empty sample gives; bytes
    # written empty must keep reading as bytes too, never as None.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": t.Audio()})
    ds.append({"id": [0, 1], "c": [b"", WAV]})
    for stage, opened in stages(url, ds):
        for road, rows in reads(opened):
            assert [as_bytes(r) for r in rows] == [b"", WAV], (stage, road)


# ---- videos

VIDEOS = [(3, 32, 16), (2, 16, 16), (4, 32, 16)]


@pytest.fixture(scope="module")
def videos():
    return [sample_video(*v) for v in VIDEOS]


def test_plain_video_rows_are_the_file_while_pending_and_frames_once_stored(tmp_path, videos):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": t.Video()})
    ds.append({"id": np.arange(len(videos)), "c": videos})
    for stage, opened in stages(url, ds):
        for road, rows in reads(opened):
            assert len(rows) == len(videos), (stage, road)
            for (frames, width, height), data, got in zip(VIDEOS, videos, rows):
                assert isinstance(got, _morvenic.Array), (stage, road, type(got))
                # Not yet stored, a row is the file as written. Pending rows
                # are written out when a query runs or the log flushes them,
                # whichever comes first, and from then on they read as the
                # stored videos do: a pending row may be either form.
                if stage == "pending" and got.shape == (len(data),):
                    assert got.shape == (len(data),), (stage, road)
                    assert bytes(got[0:len(data)]) == data, (stage, road)
                else:
                    assert got.shape == (frames, height, width, 3), (stage, road)
                    assert got.dtype == np.uint8
                    assert np.asarray(got[frames - 1]).shape == (height, width, 3)


def test_nullable_video_rows_read_as_the_file_throughout(tmp_path, videos):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": t.Nullable(t.Video())})
    written = [videos[0], None, videos[1], videos[2], None]
    ds.append({"id": np.arange(len(written)), "c": written})
    for stage, opened in stages(url, ds):
        for road, rows in reads(opened):
            assert len(rows) == len(written), (stage, road)
            for i, (got, expected) in enumerate(zip(rows, written)):
                if expected is None:
                    assert got is None, (stage, road, i, type(got))
                else:
                    assert as_bytes(got) == expected, (stage, road, i)


@pytest.mark.parametrize("written", [
    pytest.param(lambda v: {"id": [1, 2, 3], "c": [v[1], None, v[2]]}, id="column"),
    pytest.param(lambda v: {"id": [1, 2], "c": [None, None]}, id="column of None"),
    pytest.param(lambda v: [{"id": 1, "c": v[1]}, {"id": 2, "c": None}], id="rows"),
    pytest.param(lambda v: {"id": 1, "c": None}, id="one row"),
])
def test_a_none_in_a_plain_video_column_is_refused_and_earlier_rows_stay(tmp_path, videos, written):
    # A stored video is its file, so a plain column cannot keep a None: the
    # append refuses it rather than accepting rows the commit would lose.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": t.Video()})
    ds.append({"id": [0], "c": [videos[0]]})
    with pytest.raises(_morvenic.InvalidColumnValueError) as refused:
        ds.append(written(videos))
    assert str(refused.value).startswith("Invalid value for column 'c'. Reason - 'Video type does not accept None")
    frames, width, height = VIDEOS[0]
    for stage, opened in stages(url, ds):
        for road, rows in reads(opened):
            assert len(rows) == 1, (stage, road)
            got = rows[0]
            if got.shape == (len(videos[0]),):
                assert bytes(got[0:len(videos[0])]) == videos[0], (stage, road)
            else:
                assert stage != "pending" or road == "query", (stage, road)
                assert got.shape == (frames, height, width, 3), (stage, road)
