"""Linked TIFF, BMP and JPEG 2000 files read as their pixels, equal to what
PIL reads from them, in uint8, uint16 and float32 image columns; a file of
one of these formats that its decoder refuses fails its read naming the
column, the row and the format. The files are the ones Debian's packages
install (scripts/install-deps.sh), plus a few made here: a big-endian TIFF
written as bytes from the TIFF layout, and 16-bit gray TIFF and JPEG 2000
files that PIL writes."""
import io
import pathlib
import struct

import numpy as np
import pytest
from PIL import Image

import _morvenic

SDL = pathlib.Path("/usr/libexec/installed-tests/SDL2_image")
PYTHON_TESTS = pathlib.Path("/usr/lib/python3.11/test/imghdrdata")
AFL = pathlib.Path("/usr/share/doc/afl++-doc/afl/testcases/images")

# Files the project's decoders read, with what PIL makes of them.
DECODED = [
    SDL / "sample.tif",          # RGB, 8 bits
    PYTHON_TESTS / "python.tiff",  # RGBA, unassociated alpha
    AFL / "tiff" / "not_kitty.tiff",  # 4-bit palette indices, deflate
    SDL / "sample.bmp",          # 24 bits
    SDL / "palette.bmp",         # 8-bit palette indices
    PYTHON_TESTS / "python.bmp",  # 32-bit BGRA bit fields, version 5 header
    AFL / "jp2" / "not_kitty.jp2",  # RGB, 8 bits
]

# Files of those formats the decoders refuse: (file, format, reason).
REFUSED = [
    (SDL / "svg.bmp", "BMP", "Error! Unrecognized file format."),  # 32 bits, version 4 header
    (AFL / "bmp" / "not_kitty.bmp", "BMP", "Unsupported BMP image pixel format!"),  # 4-bit palette
]

DTYPES = ["uint8", "uint16", "float32"]


def pil_pixels(data):
    """PIL's pixels of a file as (height, width, channels)."""
    pixels = np.asarray(Image.open(io.BytesIO(data)))
    return pixels.reshape(pixels.shape[0], pixels.shape[1], -1)


def big_endian_tiff(pixels):
    """An uncompressed big-endian RGB TIFF of a (height, width, 3) uint8
    array: one strip, the tags in ascending order."""
    height, width, _ = pixels.shape
    strip = pixels.tobytes()
    bits_at = 8
    ifd_at = bits_at + 6 + len(strip)
    tags = [
        (256, 3, 1, width), (257, 3, 1, height), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
        (273, 4, 1, bits_at + 6), (277, 3, 1, 3), (278, 3, 1, height), (279, 4, 1, len(strip)),
    ]
    out = b"MM\x00\x2a" + struct.pack(">I", ifd_at) + struct.pack(">3H", 8, 8, 8) + strip
    out += struct.pack(">H", len(tags))
    for tag, kind, count, value in tags:
        packed = struct.pack(">H", value) + b"\0\0" if kind == 3 and count == 1 else struct.pack(">I", value)
        out += struct.pack(">HHI", tag, kind, count) + packed
    return out + struct.pack(">I", 0)


def pil_file(pixels, kind, **options):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, kind, **options)
    return out.getvalue()


def made_files(tmp_path):
    rng = np.random.default_rng(23)
    files = {
        "big-endian.tif": big_endian_tiff(rng.integers(0, 256, size=(3, 5, 3), dtype=np.uint8)),
        "sixteen-bit.jp2": pil_file(rng.integers(0, 65536, size=(6, 4), dtype=np.uint16), "JPEG2000"),
        "sixteen-bit.tif": pil_file(rng.integers(0, 65536, size=(5, 7), dtype=np.uint16), "TIFF",
                                    compression="tiff_lzw"),
    }
    paths = []
    for name, data in files.items():
        path = tmp_path / name
        path.write_bytes(data)
        paths.append(path)
    return paths


def expected_in(pixels, dtype):
    # 8-bit columns take the top bits of wider samples; wider columns keep
    # the values.
    if dtype == "uint8" and pixels.dtype == np.uint16:
        return (pixels >> 8).astype(np.uint8)
    return pixels.astype(dtype)


def assert_pixels(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("dtype", DTYPES)
def test_linked_tiff_bmp_and_jpeg2000_files_read_as_pil_reads_them(tmp_path, dtype):
    files = DECODED + made_files(tmp_path)
    for path in files:
        assert path.is_file(), f"{path} is missing: run make deps"
    expected = [expected_in(pil_pixels(p.read_bytes()), dtype) for p in files]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": _morvenic.types.Link(_morvenic.types.Image(dtype=dtype))})
    ds.append({"im": [str(p) if i % 2 == 0 else p.as_uri() for i, p in enumerate(files)]})
    reads = [ds]
    ds.commit("linked files")
    reads += [ds, _morvenic.open_read_only(url)]
    for opened in reads:
        for i, (path, e) in enumerate(zip(files, expected)):
            assert_pixels(opened["im"][i], e)
        for got, e in zip(opened["im"][0:len(files)], expected):
            assert_pixels(got, e)
        batches = [row for batch in opened.batches(3) for row in batch["im"]]
        for got, e in zip(batches, expected):
            assert_pixels(got, e)


def _cut(path, keep):
    return path.read_bytes()[:keep]


@pytest.mark.parametrize("dtype", DTYPES)
def test_linked_files_the_decoders_refuse_fail_their_reads_naming_column_row_and_format(tmp_path, dtype):
    sample = SDL / "sample.tif"
    kitty = AFL / "jp2" / "not_kitty.jp2"
    cases = [(p.read_bytes(), fmt, reason) for p, fmt, reason in REFUSED]
    # The header whole, the pixels cut away.
    cases.append((_cut(sample, 16), "TIFF", "TIFF"))
    cases.append((_cut(kitty, 60), "JPEG 2000", ""))
    paths = [sample]
    for i, (data, _, _) in enumerate(cases):
        path = tmp_path / f"refused{i}"
        path.write_bytes(data)
        paths.append(path)
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": _morvenic.types.Link(_morvenic.types.Image(dtype=dtype))})
    ds.append({"im": [str(p) for p in paths]})
    ds.commit("files that do not decode")
    good = expected_in(pil_pixels(sample.read_bytes()), dtype)
    for opened in (ds, _morvenic.open_read_only(url)):
        for row, (_, fmt, reason) in enumerate(cases, start=1):
            with pytest.raises(Exception) as failed:
                opened["im"][row]
            message = str(failed.value)
            assert f"row {row} of column 'im'" in message, message
            assert f"The linked {fmt} file cannot be decoded" in message, message
            assert reason in message, message
        with pytest.raises(Exception, match=r"row 1 of column 'im'.*BMP"):
            opened["im"][0:len(paths)]
        # The failures leave the column readable.
        assert_pixels(opened["im"][0], good)
