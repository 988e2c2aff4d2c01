"""Images of 16-bit samples read into 8-bit and 16-bit columns, and damaged
media: images whose header cannot be read are refused when appended, naming
the column and the row, with nothing of the batch kept; files that fail only
when decoded fail their reads naming the column, the row and, for DICOM, the
transfer syntax. PNG, JPEG and DICOM files are written here byte by byte."""
import struct
import uuid
import zlib

import numpy as np
import pytest

import _morvenic
from media_samples import dicom_file, dicom_layouts, jpeg_file, png_file

RNG = np.random.default_rng(51)


def png16_file(pixels):
    """A 16-bit PNG of a (height, width, channels) uint16 array, samples
    big-endian as PNG stores them."""
    height, width, channels = pixels.shape
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    big = pixels.astype(">u2")
    rows = b"".join(b"\x00" + big[y].tobytes() for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 16, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def u16(*shape):
    return RNG.integers(0, 65535, size=shape, dtype=np.uint16, endpoint=True)


def u8(*shape):
    return RNG.integers(0, 255, size=shape, dtype=np.uint8, endpoint=True)


RGB16 = u16(20, 30, 3)
GRAY16 = u16(7, 5, 1)
RGBA16 = u16(4, 6, 4)
RGB8 = u8(9, 4, 3)

# (id, column dtype, appended file, expected pixels)
DEPTH_CASES = [
    ("16-bit rgb into uint8", "uint8", png16_file(RGB16), (RGB16 >> 8).astype(np.uint8)),
    ("16-bit gray into uint8", "uint8", png16_file(GRAY16), (GRAY16 >> 8).astype(np.uint8)),
    ("16-bit rgba into uint8", "uint8", png16_file(RGBA16), (RGBA16 >> 8).astype(np.uint8)),
    ("16-bit rgb into uint16", "uint16", png16_file(RGB16), RGB16),
    ("8-bit rgb into uint8", "uint8", png_file(RGB8), RGB8),
    # Wider columns take the samples' values.
    ("8-bit rgb into uint16", "uint16", png_file(RGB8), RGB8.astype(np.uint16)),
    ("8-bit rgb into float32", "float32", png_file(RGB8), RGB8.astype(np.float32)),
    ("8-bit rgb into int32", "int32", png_file(RGB8), RGB8.astype(np.int32)),
    ("16-bit gray into float32", "float32", png16_file(GRAY16), GRAY16.astype(np.float32)),
]


def new_url():
    return f"mem://image-depth-{uuid.uuid4().hex}"


def assert_same(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("name,dtype,file,expected", DEPTH_CASES, ids=[c[0] for c in DEPTH_CASES])
def test_image_samples_read_in_the_column_dtype(tmp_path, name, dtype, file, expected):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": _morvenic.types.Image(dtype=dtype)})
    ds.append({"im": [file, file]})

    def check(opened):
        assert_same(opened["im"][1], expected)
        rows = opened["im"][0:2]
        assert len(rows) == 2
        for row in rows:
            assert_same(row, expected)
        for batch in opened.batches(2):
            for row in batch["im"]:
                assert_same(row, expected)

    check(ds)
    ds.commit("images")
    check(ds)
    check(_morvenic.open_read_only(url))


def _png_cut_in_header():
    return png_file(RGB8)[:20]


def _png_bad_signature():
    whole = png_file(RGB8)
    return b"\x89PNX" + whole[4:]


def _jpeg_cut_in_header():
    return jpeg_file(RGB8)[:60]


# Files whose header cannot be read, for png and jpeg columns.
HEADERLESS_CASES = [
    ("png cut inside its header", "png", _png_cut_in_header),
    ("png without its signature, png column", "png", _png_bad_signature),
    ("jpeg cut inside its header", "jpeg", _jpeg_cut_in_header),
]


@pytest.mark.parametrize("name,compression,make", HEADERLESS_CASES, ids=[c[0] for c in HEADERLESS_CASES])
def test_images_without_a_readable_header_are_refused_at_append(name, compression, make):
    ds = _morvenic.create(new_url(), schema={"id": "int64", "im": _morvenic.types.Image(
        sample_compression=compression)})
    good = png_file(RGB8) if compression != "jpeg" else jpeg_file(RGB8)
    ds.append({"id": [0], "im": [good]})
    with pytest.raises(Exception) as refused:
        ds.append({"id": [1, 2, 3], "im": [good, good, make()]})
    message = str(refused.value)
    assert "'im'" in message and "row 2 of the appended rows" in message
    with pytest.raises(Exception) as single:
        ds.append([{"id": 8, "im": good}, {"id": 9, "im": make()}])
    assert "'im'" in str(single.value) and "row 1 of the appended rows" in str(single.value)
    # Nothing of the refused batches was kept; the dataset commits and reads.
    assert len(ds) == 1
    ds.commit("one good row")
    assert len(ds) == 1
    assert ds["id"][:].tolist() == [0]
    assert ds["im"][0].shape == RGB8.shape


def _png_damaged_pixels():
    whole = png_file(RGB8)
    # The header stays whole; the compressed pixels are not a zlib stream.
    return whole[:33] + bytes.fromhex("0000000449444154") + b"\x01\x02\x03\x04" + bytes(4) + whole[-12:]


def _png_cut_in_pixels():
    whole = png_file(RGB8)
    return whole[:45]


def test_images_damaged_after_their_header_fail_their_reads_naming_the_row(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": _morvenic.types.Image()})
    rows = [png_file(RGB8), png16_file(RGB16), _png_damaged_pixels(), png_file(RGB8), _png_cut_in_pixels()]
    ds.append({"im": rows})
    ds.commit("two damaged files")
    for opened in (ds, _morvenic.open_read_only(url)):
        assert_same(opened["im"][0], RGB8)
        assert_same(opened["im"][1], (RGB16 >> 8).astype(np.uint8))
        assert_same(opened["im"][3], RGB8)
        for bad in (2, 4):
            with pytest.raises(Exception, match=rf"row {bad} of column 'im'"):
                opened["im"][bad]
        # A range names the first row in it that fails.
        with pytest.raises(Exception, match=r"row 2 of column 'im'"):
            opened["im"][0:5]
        with pytest.raises(Exception, match=r"row 4 of column 'im'"):
            opened["im"][3:5]
        # A list of rows names the first listed row that fails.
        with pytest.raises(Exception, match=r"row 4 of column 'im'"):
            opened["im"][[0, 4, 2]]
        with pytest.raises(Exception, match=r"row 2 of column 'im'"):
            list(opened.batches(2))


def _dicom_twelve_bits():
    plain = bytearray(dicom_file(np.zeros((2, 3), np.uint8)))
    at = plain.index(bytes.fromhex("2800 0001 5553 0200".replace(" ", "")))
    plain[at + 8:at + 10] = struct.pack("<H", 12)
    return bytes(plain)


def test_dicom_rows_that_do_not_decode_name_column_row_and_transfer_syntax(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"scan": _morvenic.types.Medical("dcm")})
    good = np.arange(6, dtype=np.uint8).reshape(2, 3)
    rows = [dicom_file(good), _dicom_twelve_bits(), dicom_file(good)]
    # DICOM files are not examined when they are appended.
    ds.append({"scan": rows})
    ds.commit("one file that does not decode")
    for opened in (ds, _morvenic.open_read_only(url)):
        decoded = np.squeeze(opened["scan"][0])
        assert any(np.array_equal(decoded, layout) for layout in dicom_layouts(good))
        with pytest.raises(Exception) as failed:
            opened["scan"][1]
        message = str(failed.value)
        assert "row 1 of column 'scan'" in message
        assert "Error reading DICOM image." in message
        assert "transfer syntax 1.2.840.10008.1.2.1" in message
        with pytest.raises(Exception, match=r"row 1 of column 'scan'.*transfer syntax"):
            list(opened.batches(8))
