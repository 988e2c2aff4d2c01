"""Link columns: references to local files (absolute paths and file:// URLs)
read back as the linked file decoded through the link's inner type; data
written into a link column is stored under "_linked_data" encoded as the
inner type stores it; missing targets fail with the storage's message."""
import pathlib
import re

import numpy as np
import pytest

import _morvenic
from media_samples import dicom_file, dicom_layouts, jpeg_file, jpeg_pixels, png_file

RNG = np.random.default_rng(11)
IMAGES = [RNG.integers(0, 256, size=s, dtype=np.uint8) for s in [(5, 4, 3), (3, 6, 3), (7, 2, 1)]]


def image_link():
    return _morvenic.types.Link(_morvenic.types.Image(sample_compression="png"))


@pytest.fixture
def linked(tmp_path):
    """Image files outside the dataset: two png files and a jpeg one."""
    files = tmp_path / "files"
    files.mkdir()
    paths = []
    for i, image in enumerate(IMAGES[:2]):
        path = files / f"image{i}.png"
        path.write_bytes(png_file(image))
        paths.append(path)
    jpeg = files / "photo.jpg"
    jpeg.write_bytes(jpeg_file(IMAGES[0]))
    paths.append(jpeg)
    return paths


def assert_pixels(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


@pytest.mark.parametrize("form", ["absolute path", "file url"])
def test_links_to_local_files_read_as_their_decoded_images(tmp_path, linked, form):
    links = [str(p) if form == "absolute path" else pathlib.Path(p).as_uri() for p in linked]
    expected = [IMAGES[0], IMAGES[1], jpeg_pixels(linked[2].read_bytes())]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": image_link()})
    ds.append({"im": links})
    reads = [ds]
    ds.commit("links")
    reads += [ds, _morvenic.open(url), _morvenic.open_read_only(url)]
    for opened in reads:
        for i, e in enumerate(expected):
            assert_pixels(opened["im"][i], e)
            assert_pixels(opened[i]["im"], e)
        got = opened["im"][0:3]
        assert isinstance(got, list) and len(got) == 3
        for g, e in zip(got, expected):
            assert_pixels(g, e)
        for g, e in zip(opened["im"][[2, 0]], [expected[2], expected[0]]):
            assert_pixels(g, e)


def test_links_to_scans_and_plain_files_read_through_their_inner_types(tmp_path):
    scan = RNG.integers(0, 65536, size=(4, 6), dtype=np.uint16)
    scan_path = tmp_path / "scan.dcm"
    scan_path.write_bytes(dicom_file(scan))
    blob_path = tmp_path / "notes.bin"
    blob_path.write_bytes(b"linked \x00 bytes")
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"scan": _morvenic.types.Link(_morvenic.types.Medical("dcm")),
                                       "blob": _morvenic.types.Link(_morvenic.types.Bytes())})
    ds.append({"scan": [str(scan_path), scan_path.as_uri()], "blob": [blob_path.as_uri(), str(blob_path)]})
    ds.commit("scans and files")
    for opened in (ds, _morvenic.open_read_only(url)):
        for i in range(2):
            got = opened["scan"][i]
            assert isinstance(got, np.ndarray) and got.dtype == np.uint16
            assert any(np.array_equal(np.squeeze(got), layout) for layout in dicom_layouts(scan))
            assert opened["blob"][i] == b"linked \x00 bytes"
        # The column stores the references as written.
        assert opened["scan"].get_bytes(1) == scan_path.as_uri().encode()


def test_data_written_into_a_link_column_is_stored_encoded_and_read_decoded(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": image_link()})
    ds.append({"im": IMAGES})
    ds.commit("stored images")
    for opened in (ds, _morvenic.open(url), _morvenic.open_read_only(url)):
        for i, image in enumerate(IMAGES):
            assert_pixels(opened["im"][i], image)
    for i in range(len(IMAGES)):
        reference = ds["im"].get_bytes(i).decode()
        assert re.fullmatch(r"_linked_data/[0-9a-f]{32}\.png", reference)
        # The stored object is the png file of the image, not its raw pixels.
        assert (pathlib.Path(url) / reference).read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_a_link_column_mixes_stored_data_and_references(tmp_path, linked):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": image_link()})
    ds.append({"im": [IMAGES[2], str(linked[1])]})
    ds.commit("both kinds")
    reopened = _morvenic.open(url)
    assert_pixels(reopened["im"][0], IMAGES[2])
    assert_pixels(reopened["im"][1], IMAGES[1])


@pytest.mark.parametrize("form", ["absolute path", "file url"])
def test_a_link_to_a_missing_file_fails_with_the_storage_message(tmp_path, form):
    missing = tmp_path / "nowhere" / "gone.png"
    link = str(missing) if form == "absolute path" else missing.as_uri()
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"im": image_link()})
    ds.append({"im": [link]})
    ds.commit("a dangling link")
    for opened in (ds, _morvenic.open_read_only(url)):
        with pytest.raises(KeyError) as raised:
            opened["im"][0]
        assert f"Key not found: {missing}" in str(raised.value)


def test_a_file_that_is_not_an_image_fails_its_read(tmp_path):
    path = tmp_path / "notes.png"
    path.write_bytes(b"\x89PNG\r\n\x1a\n but nothing more")
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"im": image_link()})
    ds.append({"im": [str(path)]})
    ds.commit("a broken file")
    with pytest.raises(Exception, match="(?i)png"):
        ds["im"][0]

