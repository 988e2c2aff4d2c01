"""Encoded media made and decoded without the module: PNG files written
here with zlib, JPEG files encoded and decoded by libjpeg alone (the build's
`morvenic_jpeg_reference` tool) and single-frame DICOM files written here
element by element, and WAV files written with the standard library."""
import io
import pathlib
import struct
import subprocess
import wave
import zlib

import numpy as np

import _morvenic

BUILD_DIR = pathlib.Path(_morvenic.__file__).resolve().parent
JPEG_TOOL = BUILD_DIR / "morvenic_jpeg_reference"


def png_file(pixels):
    """An 8-bit PNG of a (height, width, channels) uint8 array; channels 1,
    3 or 4 give gray, RGB and RGBA images."""
    height, width, channels = pixels.shape
    colour_type = {1: 0, 3: 2, 4: 6}[channels]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def _jpeg_tool(args, data):
    done = subprocess.run([str(JPEG_TOOL), *args], input=data, capture_output=True, timeout=60, check=True)
    return done.stdout


def jpeg_file(pixels, quality=90):
    """libjpeg's encoding of a (height, width, 1 or 3) uint8 array."""
    height, width, channels = pixels.shape
    return _jpeg_tool(["encode", str(width), str(height), str(channels), str(quality)],
                      np.ascontiguousarray(pixels).tobytes())


def jpeg_pixels(jpeg):
    """libjpeg's decoding of a JPEG file, as (height, width, channels)."""
    out = _jpeg_tool(["decode"], bytes(jpeg))
    width, height, channels = struct.unpack("<III", out[:12])
    return np.frombuffer(out[12:], np.uint8).reshape(height, width, channels)


def _element(group, number, vr, value):
    """One data element of explicit VR little endian."""
    if len(value) % 2:
        value += b"\x00" if vr in (b"OB", b"UI") else b" "
    tag = struct.pack("<HH", group, number)
    if vr in (b"OB", b"OW", b"UN", b"SQ", b"UT"):
        return tag + vr + b"\x00\x00" + struct.pack("<I", len(value)) + value
    return tag + vr + struct.pack("<H", len(value)) + value


def dicom_file(pixels):
    """A single-frame MONOCHROME2 DICOM file, explicit VR little endian, of
    a (rows, columns) uint8 or uint16 array."""
    rows, columns = pixels.shape
    bits = pixels.dtype.itemsize * 8
    sop_class = b"1.2.840.10008.5.1.4.1.1.7"
    sop_instance = b"1.2.826.0.1.3680043.2.1143.1"
    meta_body = (_element(0x0002, 0x0001, b"OB", b"\x00\x01") +
                 _element(0x0002, 0x0002, b"UI", sop_class) +
                 _element(0x0002, 0x0003, b"UI", sop_instance) +
                 _element(0x0002, 0x0010, b"UI", b"1.2.840.10008.1.2.1"))
    meta = _element(0x0002, 0x0000, b"UL", struct.pack("<I", len(meta_body))) + meta_body
    u16 = lambda v: struct.pack("<H", v)
    body = (_element(0x0008, 0x0016, b"UI", sop_class) +
            _element(0x0008, 0x0018, b"UI", sop_instance) +
            _element(0x0028, 0x0002, b"US", u16(1)) +
            _element(0x0028, 0x0004, b"CS", b"MONOCHROME2") +
            _element(0x0028, 0x0010, b"US", u16(rows)) +
            _element(0x0028, 0x0011, b"US", u16(columns)) +
            _element(0x0028, 0x0100, b"US", u16(bits)) +
            _element(0x0028, 0x0101, b"US", u16(bits)) +
            _element(0x0028, 0x0102, b"US", u16(bits - 1)) +
            _element(0x0028, 0x0103, b"US", u16(0)) +
            _element(0x7FE0, 0x0010, b"OB" if bits == 8 else b"OW", pixels.astype(f"<u{bits // 8}").tobytes()))
    return b"\x00" * 128 + b"DICM" + meta + body


def dicom_layouts(image):
    """The arrangements a decoder may give the pixels of a (rows, columns)
    image: turned or mirrored, or the rows read as columns."""
    grids = [image, image.reshape(image.shape[::-1])]
    layouts = []
    for grid in grids:
        turned = [np.rot90(grid, k) for k in range(4)]
        layouts += turned + [np.fliplr(t) for t in turned]
    return layouts


def pydicom_test_files():
    """The folder of DICOM test files that Debian's python3-pydicom installs."""
    import pydicom
    return pathlib.Path(pydicom.__file__).resolve().parent / "data" / "test_files"


def wav_file(samples):
    """A mono 16-bit 8 kHz WAV file of `samples`."""
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(np.asarray(samples, np.int16).tobytes())
    return out.getvalue()
