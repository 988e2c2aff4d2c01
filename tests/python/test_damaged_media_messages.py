"""Damaged media never reach Python as an error without a message: files of
every stored media format (PNG, JPEG, DICOM of several transfer syntaxes,
NIfTI, PLY, STL) with three bytes changed are appended and read on every
path; each refusal and each failed read has a text, and the process stays
up. DICOM files are the test files of pydicom; the others are written here
as bytes."""
import random
import struct
import uuid

import numpy as np
import pydicom
import pytest

import _morvenic
import mesh_samples as ms
from media_samples import jpeg_file, png_file, pydicom_test_files

t = _morvenic.types
MUTATIONS = 150
TEST_FILES = pydicom_test_files()


def nifti_file(voxels):
    """A single-file NIfTI-1 image of a (z, y, x) int16 array."""
    header = bytearray(348)
    struct.pack_into("<i", header, 0, 348)
    dims = [3, *voxels.shape[::-1], 1, 1, 1, 1]
    struct.pack_into("<8h", header, 40, *dims)
    struct.pack_into("<hh", header, 70, 4, 16)  # int16, 16 bits
    struct.pack_into("<8f", header, 76, 1, 1, 1, 1, 1, 1, 1, 1)
    struct.pack_into("<f", header, 108, 352.0)
    header[344:348] = b"n+1\0"
    return bytes(header) + bytes(4) + voxels.astype("<i2").tobytes()


def mutated(whole, count, seed):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        data = bytearray(whole)
        for _ in range(3):
            data[rng.randrange(len(data))] = rng.randrange(256)
        out.append(bytes(data))
    return out


PIXELS = np.random.default_rng(3).integers(0, 256, (6, 5, 3), dtype=np.uint8)

# (id, column type, whole file)
CORPUS = [
    ("png", lambda: t.Image(sample_compression="png"), png_file(PIXELS)),
    ("jpeg", lambda: t.Image(sample_compression="jpeg"), jpeg_file(PIXELS)),
    ("nifti", lambda: t.Medical("nii"), nifti_file(np.arange(24, dtype=np.int16).reshape(2, 3, 4))),
    ("ascii ply", lambda: t.Mesh(), ms.ascii_ply(ms.PLY_VERTICES, ms.PLY_FACES)),
    ("ascii stl", lambda: t.Mesh(), ms.ascii_stl(ms.SEVERAL)),
    ("binary stl", lambda: t.Mesh(), ms.binary_stl(ms.SEVERAL)),
] + [
    (f"dicom {name}", lambda: t.Medical("dcm"), (TEST_FILES / name).read_bytes())
    for name in ["SC_rgb_rle.dcm", "MR_small_RLE.dcm", "SC_rgb_jpeg_dcmtk.dcm", "SC_rgb_small_odd_jpeg.dcm",
                 "J2K_pixelrep_mismatch.dcm", "CT_small.dcm"]
]


def failure_text(call):
    """None when `call` succeeds, else the text of what it raised."""
    try:
        call()
    except Exception as error:  # every error type of the module is checked alike
        return str(error.args[0]) if isinstance(error, KeyError) else str(error)
    return None


@pytest.mark.parametrize("name, make_type, whole", CORPUS, ids=[c[0] for c in CORPUS])
def test_every_failure_of_damaged_files_has_a_message(tmp_path, name, make_type, whole):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"m": make_type()})
    files = mutated(whole, MUTATIONS, seed=len(name))
    stored = 0
    for data in files:
        refused = failure_text(lambda: ds.append({"m": [data]}))
        if refused is None:
            stored += 1
        else:
            assert refused.strip(), name
    ds.commit("damaged files")
    opened = _morvenic.open_read_only(url)
    assert len(opened) == stored
    failures = 0
    for row in range(stored):
        text = failure_text(lambda: opened["m"][row])
        if text is not None:
            failures += 1
            assert text.strip() and f"row {row}" in text, (name, row, text)
    for call in (lambda: opened["m"][0:stored], lambda: list(opened.batches(16))):
        text = failure_text(call)
        assert text is None or text.strip(), name
    # Most mutations are refused or fail; the checks above ran on some.
    assert failures + (MUTATIONS - stored) > 0, name


def test_the_dicom_test_files_are_the_ones_pydicom_installs():
    # The corpus is pydicom's; reading them needs no plugin beyond what is
    # installed here.
    for name in ["SC_rgb_rle.dcm", "SC_rgb_jpeg_dcmtk.dcm"]:
        assert pydicom.dcmread(str(TEST_FILES / name)).pixel_array.size > 0


def test_a_transfer_syntax_uid_that_is_not_text_is_quoted_with_escapes():
    whole = bytearray((TEST_FILES / "SC_rgb_rle.dcm").read_bytes())
    uid = b"1.2.840.10008.1.2.5"
    at = whole.index(uid)
    whole[at] = 0xD5
    ds = _morvenic.create(f"mem://dicom-uid-{uuid.uuid4().hex}", schema={"scan": t.Medical("dcm")})
    ds.append({"scan": [bytes(whole)]})
    with pytest.raises(RuntimeError) as failed:
        ds["scan"][0]
    message = str(failed.value)
    assert "row 0 of column 'scan'" in message
    assert "[transfer syntax \\xd5.2.840.10008.1.2.5]" in message
    ds.commit("kept as stored")
