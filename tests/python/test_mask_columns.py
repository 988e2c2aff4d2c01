"""Binary and segment masks read back as the arrays written, through every read
form (a column's rows, a row's field, slices, lists of rows, row ranges,
asynchronous reads, query results and batches), before commit, after commit,
after reopening and in a new process, whatever the column's compression."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _morvenic
import media_samples

RNG = np.random.default_rng(11)

SAME_SHAPES = [(4, 5, 2)] * 5
MIXED_SHAPES = [(4, 5, 2), (7, 3, 1), (4, 5, 2), (2, 9, 3), (6, 6, 1)]
FLAT_SHAPES = [(5, 8), (3, 4), (5, 8), (9, 2), (1, 7)]


def mask_rows(dtype, shapes):
    if dtype == "bool":
        return [RNG.integers(0, 2, size=s).astype(bool) for s in shapes]
    top = np.iinfo(dtype).max
    return [RNG.integers(0, top, size=s, dtype=dtype, endpoint=True) for s in shapes]


def mask_type(kind, dtype, compression):
    options = {"sample lz4": {"sample_compression": "lz4"},
               "chunk lz4": {"chunk_compression": "lz4"},
               "sample and chunk lz4": {"sample_compression": "lz4", "chunk_compression": "lz4"},
               "none": {}}[compression]
    if kind == "binary":
        return _morvenic.types.BinaryMask(**options)
    return _morvenic.types.SegmentMask(dtype=dtype, **options)


KINDS = [("binary", "bool"), ("segment", "uint8"), ("segment", "uint16")]
COMPRESSIONS = ["sample lz4", "chunk lz4", "sample and chunk lz4", "none"]
SHAPE_SETS = [("same shapes", SAME_SHAPES), ("mixed shapes", MIXED_SHAPES), ("2-D", FLAT_SHAPES)]
CASES = [(kind, dtype, compression, shapes)
         for kind, dtype in KINDS for compression in COMPRESSIONS for _, shapes in SHAPE_SETS]
IDS = [f"{kind} {dtype}, {compression}, {label}"
       for kind, dtype in KINDS for compression in COMPRESSIONS for label, _ in SHAPE_SETS]


def assert_mask(got, expected):
    assert isinstance(got, np.ndarray)
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert np.array_equal(got, expected)


def rows_of(got):
    if isinstance(got, np.ndarray):
        return list(got)
    assert isinstance(got, list)
    return got


def assert_rows(got, expected):
    got = rows_of(got)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert_mask(g, e)


def assert_every_read_form(opened, expected, queries=True):
    n = len(expected)
    column = opened["m"]
    assert len(column) == n
    for i in range(n):
        assert_mask(column[i], expected[i])
        assert_mask(opened[i]["m"], expected[i])
    assert_mask(column[-1], expected[-1])
    assert_mask(column.get_async(1).result(), expected[1])
    assert_rows(column[:], expected)
    assert_rows(column[1:4], expected[1:4])
    assert_rows(column[::2], expected[::2])
    assert_rows(column[[3, 0, 3]], [expected[3], expected[0], expected[3]])
    assert_rows(column.get_async(slice(0, n)).result(), expected)
    assert_rows(opened[1:4]["m"], expected[1:4])
    assert_rows(opened[[4, 2]]["m"], [expected[4], expected[2]])
    assert_rows(opened[0:n].get_async("m").result(), expected)
    batches = [rows_of(batch["m"]) for batch in opened.batches(2)]
    assert [len(b) for b in batches] == [2, 2, 1]
    assert_rows([row for batch in batches for row in batch], expected)
    if queries:
        result = opened.query("SELECT * ORDER BY id")
        assert_rows(result["m"][:], expected)
        assert_mask(result["m"][2], expected[2])
        assert_mask(result[3]["m"], expected[3])
        picked = opened.query("SELECT * WHERE id >= 2 ORDER BY id DESC")
        assert_rows(picked["m"][:], expected[2:][::-1])
        assert_rows([rows_of(b["m"]) for b in picked.batches(5)][0], expected[2:][::-1])


@pytest.mark.parametrize("kind,dtype,compression,shapes", CASES, ids=IDS)
def test_masks_read_back_as_written(tmp_path, kind, dtype, compression, shapes):
    url = str(tmp_path / "ds")
    written = mask_rows(dtype, shapes)
    ds = _morvenic.create(url, schema={"id": "int64", "m": mask_type(kind, dtype, compression)})
    ds.append({"id": np.arange(len(written)), "m": written})
    assert_every_read_form(ds, written, queries=False)
    ds.commit("masks")
    assert_every_read_form(ds, written)
    assert_every_read_form(_morvenic.open(url), written)
    assert_every_read_form(_morvenic.open_read_only(url), written)


@pytest.mark.parametrize("kind,dtype", KINDS, ids=[f"{k} {d}" for k, d in KINDS])
def test_committed_lz4_masks_read_in_a_new_process(tmp_path, kind, dtype):
    url = str(tmp_path / "ds")
    written = mask_rows(dtype, MIXED_SHAPES)
    ds = _morvenic.create(url, schema={"m": mask_type(kind, dtype, "sample lz4")})
    ds.append({"m": written})
    ds.commit("masks")
    out = tmp_path / "read.npz"
    reader = ("import sys, numpy as np, _morvenic\n"
              "c = _morvenic.open(sys.argv[1])['m']\n"
              "rows = [c[i] for i in range(len(c))] + list(c[:])\n"
              "np.savez(sys.argv[2], *rows)\n")
    subprocess.run([sys.executable, "-c", reader, url, str(out)], check=True, env=dict(os.environ), timeout=120)
    with np.load(out) as read:
        rows = [read[f"arr_{i}"] for i in range(len(read.files))]
    assert_rows(rows, written + written)


def test_lz4_masks_appended_after_a_commit_and_updated_read_back(tmp_path):
    url = str(tmp_path / "ds")
    written = mask_rows("uint8", MIXED_SHAPES)
    ds = _morvenic.create(url, schema={"id": "int64", "m": mask_type("segment", "uint8", "sample lz4")})
    ds.append({"id": [0, 1, 2], "m": written[:3]})
    ds.commit("first masks")
    ds.append({"id": [3, 4], "m": written[3:]})
    replaced = mask_rows("uint8", [(3, 2, 2)])[0]
    ds["m"][1] = replaced
    expected = [written[0], replaced] + written[2:]
    # Committed rows, pending rows and a pending update in one read.
    assert_rows(ds["m"][:], expected)
    ds.commit("more masks")
    for opened in (ds, _morvenic.open(url)):
        assert_every_read_form(opened, expected)


@pytest.mark.parametrize("kind,dtype", KINDS, ids=[f"{k} {d}" for k, d in KINDS])
def test_sequences_of_lz4_masks_read_back_as_written(tmp_path, kind, dtype):
    url = str(tmp_path / "ds")
    written = [np.stack(mask_rows(dtype, [(4, 5, 2)] * n)) for n in (3, 1, 2)]
    ds = _morvenic.create(url, schema={"m": _morvenic.types.Sequence(mask_type(kind, dtype, "sample lz4"))})
    ds.append({"m": written})
    ds.commit("mask sequences")
    for opened in (ds, _morvenic.open(url)):
        for i, expected in enumerate(written):
            assert_mask(np.asarray(opened["m"][i]), expected)
        got = opened["m"][0:3]
        assert len(got) == 3
        for g, expected in zip(got, written):
            assert_mask(np.asarray(g), expected)


@pytest.mark.parametrize("kind,dtype", KINDS, ids=[f"{k} {d}" for k, d in KINDS])
def test_stored_bytes_of_lz4_masks_are_the_payloads_before_and_after_commit(tmp_path, kind, dtype):
    url = str(tmp_path / "ds")
    written = mask_rows(dtype, MIXED_SHAPES)
    ds = _morvenic.create(url, schema={"m": mask_type(kind, dtype, "sample lz4")})
    ds.append({"m": written})

    def assert_payloads(opened):
        column = opened["m"]
        one = column.get_bytes(2)
        assert isinstance(one, bytes)
        # A 4-byte little-endian raw size, then one lz4 block.
        assert int.from_bytes(one[:4], "little") == written[2].nbytes
        listed = column.get_bytes([4, 0])
        ranged = column.get_bytes(slice(0, 5))
        assert all(isinstance(b, bytes) for b in listed + ranged)
        assert listed == [ranged[4], ranged[0]]
        assert ranged[2] == one
        return ranged

    before = assert_payloads(ds)
    ds.commit("masks")
    assert assert_payloads(ds) == before
    assert assert_payloads(_morvenic.open(url)) == before


def test_lz4_masks_keep_their_shapes_through_a_heavy_compaction(tmp_path):
    url = str(tmp_path / "ds")
    written = mask_rows("bool", MIXED_SHAPES)
    ds = _morvenic.create(url, schema={"id": "int64", "m": mask_type("binary", "bool", "sample lz4")})
    for i, mask in enumerate(written):
        ds.append({"id": [i], "m": [mask]})
        ds.commit(f"mask {i}")
    ds._heavy_compact()
    assert_every_read_form(ds, written)
    assert_every_read_form(_morvenic.open(url), written)


# Image files written as bytes to lz4 and zstd mask columns read back as the
# image they hold (height, width, channels), the column's arrays as written.
def gray_pixels(dtype_top, height, width, seed):
    rng = np.random.default_rng(seed)
    return rng.integers(0, dtype_top, size=(height, width, 1), dtype=np.uint8, endpoint=True)


def encoded(fmt, pixels):
    return media_samples.png_file(pixels) if fmt == "png" else media_samples.jpeg_file(pixels, quality=95)


def decoded(fmt, data, pixels):
    # The PNG written here is lossless; a JPEG is compared with libjpeg's own
    # decoding of the same file.
    return pixels if fmt == "png" else media_samples.jpeg_pixels(data)


def assert_image_mask(got, pixels, dtype):
    assert isinstance(got, np.ndarray)
    assert got.dtype == np.dtype(dtype)
    assert got.shape == pixels.shape
    assert np.array_equal(got.view(np.uint8), pixels)


IMAGE_FILE_CASES = [
    ("binary", "bool", "lz4", "png"),
    ("binary", "bool", "lz4", "jpeg"),
    ("segment", "uint8", "lz4", "png"),
    ("segment", "uint8", "lz4", "jpeg"),
]


def image_mask_column(kind, dtype, compression):
    if kind == "binary":
        return _morvenic.types.BinaryMask(sample_compression=compression)
    return _morvenic.types.SegmentMask(dtype=dtype, sample_compression=compression)


def image_files(fmt, dtype, sizes):
    top = 1 if dtype == "bool" else 255
    pixels = [gray_pixels(top, h, w, seed) for seed, (h, w) in enumerate(sizes)]
    files = [encoded(fmt, p) for p in pixels]
    return files, [decoded(fmt, f, p) for f, p in zip(files, pixels)]


def assert_row(got, expected, dtype):
    if expected.dtype == np.uint8 and dtype == "bool":
        assert_image_mask(got, expected, dtype)
    else:
        assert_mask(got, expected)


def assert_rows_read(opened, expected, dtype, files):
    column = opened["m"]
    assert len(column) == len(expected)
    for i, e in enumerate(expected):
        assert_row(column[i], e, dtype)
        assert_row(opened[i]["m"], e, dtype)
    listed = rows_of(column[:])
    assert len(listed) == len(expected)
    for g, e in zip(listed, expected):
        assert_row(g, e, dtype)
    assert_row(column.get_async(0).result(), expected[0], dtype)
    assert column.get_bytes(0) == files[0]


@pytest.mark.parametrize("kind,dtype,compression,fmt", IMAGE_FILE_CASES,
                         ids=[" ".join(c) for c in IMAGE_FILE_CASES])
def test_image_files_in_compressed_mask_columns_read_as_their_images(tmp_path, kind, dtype, compression, fmt):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "m": image_mask_column(kind, dtype, compression)})
    files, images = image_files(fmt, dtype, [(6, 9), (5, 4), (8, 8)])
    # One appended on its own, two in one batch.
    ds.append({"id": [0], "m": [files[0]]})
    ds.append({"id": [1, 2], "m": [files[1], files[2]]})
    assert_rows_read(ds, images, dtype, files)
    ds.commit("masks")
    assert_rows_read(ds, images, dtype, files)
    assert_rows_read(_morvenic.open(url), images, dtype, files)


@pytest.mark.parametrize("kind,dtype,compression,fmt", IMAGE_FILE_CASES,
                         ids=[" ".join(c) for c in IMAGE_FILE_CASES])
def test_image_files_and_arrays_mixed_in_one_mask_column_read_back(tmp_path, kind, dtype, compression, fmt):
    # Rows 0, 2 and 3 are files written as bytes, rows 1 and 4 arrays that
    # the column compresses itself.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "m": image_mask_column(kind, dtype, compression)})
    files, images = image_files(fmt, dtype, [(6, 9), (5, 4), (8, 8)])
    arrays = mask_rows(dtype, [(7, 3, 1), (4, 5, 2)])
    ds.append({"id": [0], "m": [files[0]]})
    ds.append({"id": [1], "m": [arrays[0]]})
    ds.append({"id": [2, 3], "m": [files[1], files[2]]})
    ds.append({"id": [4], "m": [arrays[1]]})
    assert_rows_read(ds, [images[0], arrays[0], images[1], images[2], arrays[1]], dtype, files)


@pytest.mark.parametrize("kind,dtype", [("binary", "bool"), ("segment", "uint8")])
def test_lz4_payload_whose_size_prefix_spells_a_jpeg_signature_reads_as_the_mask(tmp_path, kind, dtype):
    # An lz4 payload starts with its raw size, little-endian: a mask of
    # 0x00FFD8FF bytes starts with FF D8 FF, the signature of a JPEG file.
    url = str(tmp_path / "ds")
    shape = (39, 429929, 1)
    assert shape[0] * shape[1] == 0x00FFD8FF
    mask = np.zeros(shape, dtype=dtype)
    mask[3, 1000:1010, 0] = 1
    mask[38, -5:, 0] = 1
    ds = _morvenic.create(url, schema={"m": mask_type(kind, dtype, "sample lz4")})
    ds.append({"m": [mask]})
    assert ds["m"].get_bytes(0)[:3] == b"\xff\xd8\xff"
    assert_mask(ds["m"][0], mask)
    ds.commit("mask")
    assert_mask(ds["m"][0], mask)
    assert_mask(_morvenic.open(url)["m"][0], mask)


def assert_mixed_rows_read(opened, expected, dtype):
    column = opened["m"]
    n = len(expected)
    assert len(column) == n

    def same(got, want):
        got = rows_of(got)
        assert len(got) == len(want)
        for g, e in zip(got, want):
            assert_row(g, e, dtype)

    for i, e in enumerate(expected):
        assert_row(column[i], e, dtype)
        assert_row(opened[i]["m"], e, dtype)
    same(column[:], expected)
    same(column[1:n], expected[1:])
    same(column[::2], expected[::2])
    same(column[[n - 1, 0, 2]], [expected[n - 1], expected[0], expected[2]])
    same(opened[0:n]["m"], expected)
    same(opened[[2, 0]]["m"], [expected[2], expected[0]])
    result = opened.query("SELECT * ORDER BY id")
    same(result["m"][:], expected)
    assert_row(result[1]["m"], expected[1], dtype)
    picked = opened.query("SELECT * WHERE id >= 1 ORDER BY id DESC")
    same(picked["m"][:], expected[1:][::-1])


# Which rows are files ("f") and which arrays ("a"), and how they are split
# into appends.
MIXED_LAYOUTS = {
    "files first, one append": [["f", "f", "a", "a"]],
    "arrays first, one append": [["a", "a", "f", "f"]],
    "interleaved, one append": [["f", "a", "f", "a", "f"]],
    "files first, separate appends": [["f"], ["f"], ["a"], ["a"]],
    "arrays first, separate appends": [["a"], ["f", "f"], ["a"]],
    "interleaved, separate appends": [["a"], ["f"], ["a", "f"], ["a"]],
}


@pytest.mark.parametrize("layout", list(MIXED_LAYOUTS), ids=list(MIXED_LAYOUTS))
@pytest.mark.parametrize("kind,dtype,fmt", [("binary", "bool", "png"), ("segment", "uint8", "png"),
                                            ("segment", "uint8", "jpeg")])
def test_mask_column_of_image_files_and_arrays_commits_and_reads_back(tmp_path, kind, dtype, fmt, layout):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "m": image_mask_column(kind, dtype, "lz4")})
    kinds = [k for part in MIXED_LAYOUTS[layout] for k in part]
    files, images = image_files(fmt, dtype, [(6, 9), (5, 4), (8, 8)][:kinds.count("f")])
    arrays = mask_rows(dtype, [(7, 3, 1), (4, 5, 2), (6, 9, 1), (2, 2, 3)][:kinds.count("a")])
    values, expected = [], []
    f = a = 0
    for k in kinds:
        if k == "f":
            values.append(files[f])
            expected.append(images[f])
            f += 1
        else:
            values.append(arrays[a])
            expected.append(arrays[a])
            a += 1
    start = 0
    for part in MIXED_LAYOUTS[layout]:
        ds.append({"id": list(range(start, start + len(part))), "m": values[start:start + len(part)]})
        start += len(part)
    ds.commit("mixed masks")
    assert_mixed_rows_read(ds, expected, dtype)
    for i, k in enumerate(kinds):
        if k == "f":
            assert ds["m"].get_bytes(i) == values[i]
    assert_mixed_rows_read(_morvenic.open(url), expected, dtype)
    assert_mixed_rows_read(_morvenic.open_read_only(url), expected, dtype)
