"""DICOM files read as an independent reader reads them: every test file that
Debian's python3-pydicom installs and that pydicom decodes gives, stored in a
medical column and read back, pydicom's `pixel_array`. Our decoder gives
YCbCr colour as RGB, so pydicom's YCbCr pixels are converted with its own
colour conversion before they are compared; values are compared in the
machine's byte order."""
import warnings

import numpy as np
import pydicom
import pytest
from pydicom.pixel_data_handlers.util import convert_color_space

import _morvenic
from log_records import wait_for_record
from media_samples import pydicom_test_files

TEST_FILES = pydicom_test_files()
# Larger files add run time and nothing the smaller ones do not show.
MAX_FILE_BYTES = 2_000_000

# Files that once read differently from pydicom: a JPEG 2000 image whose
# codestream says unsigned while the data set says signed, two-frame RLE
# files without a Frame Increment Pointer, and a JPEG Baseline file whose
# data set is implicit VR under an explicit VR meta header.
MUST_DECODE = [
    "J2K_pixelrep_mismatch.dcm",
    "SC_rgb_rle_2frame.dcm",
    "SC_rgb_rle_16bit_2frame.dcm",
    "SC_rgb_rle_32bit_2frame.dcm",
    "SC_rgb_jpeg.dcm",
]


def reference_pixels(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # pydicom warns about the implicit VR body
        ds = pydicom.dcmread(str(path))
        pixels = ds.pixel_array
    if ds.get("SamplesPerPixel", 1) == 3 and str(ds.PhotometricInterpretation).startswith("YBR_FULL"):
        pixels = convert_color_space(pixels, "YBR_FULL", "RGB")
    return pixels.astype(pixels.dtype.newbyteorder("="))


def decodable_files():
    """The small files pydicom decodes with the handlers installed here."""
    found = {}
    for path in sorted(TEST_FILES.glob("*.dcm")):
        if path.stat().st_size > MAX_FILE_BYTES:
            continue
        try:
            found[path.name] = reference_pixels(path)
        except Exception:  # no pixel data, or no pydicom handler for its transfer syntax
            continue
    return found


REFERENCE = decodable_files()


def test_pydicom_decodes_the_files_that_once_read_differently():
    assert set(MUST_DECODE) <= set(REFERENCE), sorted(set(MUST_DECODE) - set(REFERENCE))
    # Enough files that the comparison covers many transfer syntaxes.
    assert len(REFERENCE) >= 30


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    url = str(tmp_path_factory.mktemp("dicom") / "ds")
    ds = _morvenic.create(url, schema={"name": "str", "scan": _morvenic.types.Medical("dcm")})
    names = list(REFERENCE)
    ds.append({"name": names, "scan": [(TEST_FILES / n).read_bytes() for n in names]})
    ds.commit("pydicom test files")
    return url, names


@pytest.mark.parametrize("name", sorted(REFERENCE))
def test_each_file_reads_as_pydicom_reads_it(stored, name):
    url, names = stored
    expected = REFERENCE[name]
    got = np.asarray(_morvenic.open_read_only(url)["scan"][names.index(name)])
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype
    assert np.array_equal(got, expected)


def test_frames_of_files_without_a_frame_increment_pointer_read_in_batches(stored):
    url, names = stored
    ds = _morvenic.open_read_only(url)
    wanted = [n for n in MUST_DECODE if "2frame" in n]
    for name in wanted:
        assert "FrameIncrementPointer" not in pydicom.dcmread(str(TEST_FILES / name))
    seen = 0
    for batch in ds.batches(7):
        for name, scan in zip(batch["name"], batch["scan"]):
            if str(name) in wanted:
                expected = REFERENCE[str(name)]
                assert expected.shape[0] == 2
                assert np.array_equal(np.asarray(scan), expected)
                seen += 1
    assert seen == len(wanted)


def test_the_implicit_body_under_an_explicit_header_reads_with_a_debug_line(caplog):
    ds = _morvenic.create("mem://dicom-implicit-body", schema={"scan": _morvenic.types.Medical("dcm")})
    ds.append({"scan": [(TEST_FILES / "SC_rgb_jpeg.dcm").read_bytes()]})
    with caplog.at_level("DEBUG", logger="morvenic"):
        got = np.asarray(ds["scan"][0])
        wait_for_record(caplog, "DICOM library")
    assert np.array_equal(got, REFERENCE["SC_rgb_jpeg.dcm"])
    library_lines = [r for r in caplog.records if "DICOM library" in r.getMessage()]
    assert all(r.levelname == "DEBUG" for r in library_lines)
