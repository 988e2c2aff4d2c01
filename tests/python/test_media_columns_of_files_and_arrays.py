"""Mask and mesh columns whose rows come in two forms (image files written as
bytes and arrays, segment masks of two and of three dimensions, mesh files
and mesh dictionaries) commit and read back as written, in whatever order the
forms were appended: pending, committed, reopened, in a new process and after
a heavy compaction. Files are compared with what they encode, made here: PNG
files with zlib from numpy pixels, STL and PLY files by hand."""
import os
import subprocess
import sys

import numpy as np
import pytest

import _morvenic
import media_samples
from _morvenic import types as t
from mesh_samples import (DICT_TRIANGLES, DICT_VERTICES, PLY_FACES, PLY_VERTICES, SEVERAL, UNIT, UNIT_DICT,
                          ascii_ply, binary_stl, from_dict, from_file_facets, held, mesh_dict)

RNG = np.random.default_rng(29)


def mask_files(dtype):
    # A PNG of 0/1 pixels decodes into a bool column as those values.
    top = 1 if dtype == "bool" else 255
    made = []
    for seed, shape in enumerate([(6, 9, 1), (5, 4, 3), (8, 8, 1)]):
        pixels = np.random.default_rng(seed).integers(0, top, size=shape, dtype=np.uint8, endpoint=True)
        made.append((media_samples.png_file(pixels), pixels.astype(dtype)))
    return made


def mask_arrays(dtype, shapes):
    if dtype == "bool":
        rows = [RNG.integers(0, 2, size=s).astype(bool) for s in shapes]
    else:
        rows = [RNG.integers(0, np.iinfo(dtype).max, size=s, dtype=dtype, endpoint=True) for s in shapes]
    return [(r, r) for r in rows]


def mesh_files():
    return [(binary_stl(UNIT), from_file_facets(UNIT)),
            (ascii_ply(PLY_VERTICES, PLY_FACES), (held(PLY_VERTICES), np.array(PLY_FACES, np.int32))),
            (binary_stl(SEVERAL), from_file_facets(SEVERAL))]


def mesh_dicts():
    one = np.array([[0, 1, 2]], np.int32)
    two = np.array([[3, 2, 1], [0, 3, 2]], np.int32)
    return [(mesh_dict(DICT_VERTICES, DICT_TRIANGLES), from_dict(DICT_VERTICES, DICT_TRIANGLES)),
            (mesh_dict(UNIT_DICT, one), from_dict(UNIT_DICT, one)),
            (mesh_dict(DICT_VERTICES, two), from_dict(DICT_VERTICES, two))]


THREE_D = [(7, 3, 1), (4, 5, 2), (6, 9, 3)]
TWO_D = [(5, 8), (3, 4), (9, 2)]
# Channels a PNG holds as gray or RGB.
PNG_SHAPES = [(7, 3, 1), (4, 5, 3), (6, 9, 1)]

# (id, column type, the rows of form "a" and of form "b" as (written,
# expected) pairs, whether the column keeps the "a" rows as the files written;
# a column without sample compression stores a file as the mask it encodes).
KINDS = [
    ("segment mask, no compression", lambda: t.SegmentMask(),
     lambda: (mask_files("uint8"), mask_arrays("uint8", THREE_D)), False),
    ("binary mask, no compression", lambda: t.BinaryMask(),
     lambda: (mask_files("bool"), mask_arrays("bool", THREE_D)), False),
    ("segment mask, chunk lz4", lambda: t.SegmentMask(chunk_compression="lz4"),
     lambda: (mask_files("uint8"), mask_arrays("uint8", THREE_D)), False),
    ("binary mask, chunk lz4", lambda: t.BinaryMask(chunk_compression="lz4"),
     lambda: (mask_files("bool"), mask_arrays("bool", THREE_D)), False),
    ("segment mask, lz4", lambda: t.SegmentMask(sample_compression="lz4"),
     lambda: (mask_files("uint8"), mask_arrays("uint8", THREE_D)), True),
    ("binary mask, lz4", lambda: t.BinaryMask(sample_compression="lz4"),
     lambda: (mask_files("bool"), mask_arrays("bool", THREE_D)), True),
    ("segment mask, png", lambda: t.SegmentMask(sample_compression="png"),
     lambda: (mask_files("uint8"), mask_arrays("uint8", PNG_SHAPES)), True),
    ("segment mask, lz4, files and 2-D arrays", lambda: t.SegmentMask(sample_compression="lz4"),
     lambda: (mask_files("uint8"), mask_arrays("uint8", TWO_D)), True),
    ("segment mask, chunk lz4, files and 2-D arrays", lambda: t.SegmentMask(chunk_compression="lz4"),
     lambda: (mask_files("uint8"), mask_arrays("uint8", TWO_D)), False),
    ("segment mask 2-D and 3-D, no compression", lambda: t.SegmentMask(),
     lambda: (mask_arrays("uint8", TWO_D), mask_arrays("uint8", THREE_D)), False),
    ("segment mask 2-D and 3-D, lz4", lambda: t.SegmentMask(sample_compression="lz4"),
     lambda: (mask_arrays("uint8", TWO_D), mask_arrays("uint8", THREE_D)), False),
    ("segment mask 2-D and 3-D, chunk lz4", lambda: t.SegmentMask(dtype="uint16", chunk_compression="lz4"),
     lambda: (mask_arrays("uint16", TWO_D), mask_arrays("uint16", THREE_D)), False),
    ("mesh", lambda: t.Mesh(), lambda: (mesh_files(), mesh_dicts()), True),
]

# Per commit, its appends, each a list of row forms; None is a missing value
# (an append of None alone is no batch of a mask or mesh column).
LAYOUTS = {
    "files first": [[["a", "a", "b", "b"]]],
    "arrays first": [[["b", "b", "a", "a"]]],
    "interleaved": [[["a", "b", "b", "a", "b", "a"]]],
    "across appends": [[["a", "a"], ["b"], ["b", "a"]]],
    "across a commit": [[["a", "a"]], [["b", "b"], ["a", "b"]]],
    "with missing values": [[["a", None, "b"], [None, "a"]], [["b", None, "a", None]]],
}


def assert_value(got, expected, where):
    if expected is None:
        assert got is None, (where, type(got))
        return
    if isinstance(expected, tuple):
        vertices, triangles = expected
        assert np.asarray(got["vertices"]).dtype == np.float32, where
        assert np.array_equal(np.asarray(got["vertices"]), vertices), where
        assert np.asarray(got["triangles"]).dtype == np.int32, where
        assert np.array_equal(np.asarray(got["triangles"]), triangles), where
        return
    assert isinstance(got, np.ndarray), (where, type(got))
    assert got.dtype == expected.dtype, (where, got.dtype)
    assert got.shape == expected.shape, (where, got.shape)
    assert np.array_equal(got, expected), where


def assert_rows(opened, expected, files, stage):
    column = opened["m"]
    assert len(column) == len(expected), stage
    listed = list(column[:])
    assert len(listed) == len(expected), stage
    for i, e in enumerate(expected):
        assert_value(column[i], e, (stage, "column[i]", i))
        assert_value(opened[i]["m"], e, (stage, "row", i))
        assert_value(listed[i], e, (stage, "column[:]", i))
    picked = list(column[[len(expected) - 1, 0]])
    assert_value(picked[0], expected[-1], (stage, "list of rows"))
    assert_value(picked[1], expected[0], (stage, "list of rows"))
    for i, data in files.items():
        assert column.get_bytes(i) == data, (stage, "bytes", i)


READER = """
import sys, numpy as np, _morvenic
c = _morvenic.open(sys.argv[1])["m"]
out = {}
for i, row in enumerate([c[i] for i in range(len(c))] + list(c[:])):
    if row is None:
        out[f"n{i}"] = np.zeros(0)
    elif isinstance(row, np.ndarray):
        out[f"m{i}"] = row
    else:
        out[f"v{i}"] = np.asarray(row["vertices"])
        out[f"t{i}"] = np.asarray(row["triangles"])
np.savez(sys.argv[2], **out)
"""


def assert_read_in_a_new_process(tmp_path, url, expected):
    out = tmp_path / "read.npz"
    subprocess.run([sys.executable, "-c", READER, url, str(out)], check=True, env=dict(os.environ), timeout=120)
    with np.load(out) as read:
        for i, e in enumerate(expected + expected):
            if e is None:
                assert f"n{i}" in read.files, ("new process", i)
            elif isinstance(e, tuple):
                assert_value({"vertices": read[f"v{i}"], "triangles": read[f"t{i}"]}, e, ("new process", i))
            else:
                assert_value(read[f"m{i}"], e, ("new process", i))


@pytest.mark.parametrize("layout", list(LAYOUTS), ids=list(LAYOUTS))
@pytest.mark.parametrize("make_type, make_rows, keeps_files", [pytest.param(*k[1:], id=k[0]) for k in KINDS])
def test_rows_of_two_forms_commit_and_read_back(tmp_path, make_type, make_rows, keeps_files, layout):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "m": make_type()})
    forms = dict(zip("ab", make_rows()))
    used = {"a": 0, "b": 0}
    expected, files = [], {}
    for number, appends in enumerate(LAYOUTS[layout]):
        for append in appends:
            values = []
            for form in append:
                if form is None:
                    written = wanted = None
                else:
                    written, wanted = forms[form][used[form] % len(forms[form])]
                    used[form] += 1
                    if form == "a" and keeps_files and isinstance(written, bytes):
                        files[len(expected)] = written
                values.append(written)
                expected.append(wanted)
            ds.append({"id": list(range(len(expected) - len(values), len(expected))), "m": values})
        assert_rows(ds, expected, files, f"pending {number}")
        ds.commit(f"rows {number}")
        assert_rows(ds, expected, files, f"committed {number}")
    assert_rows(_morvenic.open(url), expected, files, "reopened")
    assert_read_in_a_new_process(tmp_path, url, expected)
    ds._heavy_compact()
    assert_rows(ds, expected, files, "compacted")
    assert_rows(_morvenic.open(url), expected, files, "reopened after compaction")



@pytest.mark.parametrize("make_type, make_rows, keeps_files", [pytest.param(*k[1:], id=k[0]) for k in KINDS])
def test_rows_updated_to_the_other_form_commit_and_survive_compaction(tmp_path, make_type, make_rows, keeps_files):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "m": make_type()})
    a, b = make_rows()
    ds.append({"id": [0, 1, 2, 3], "m": [a[0][0], b[0][0], a[1][0], b[1][0]]})
    ds.commit("rows")
    # Each updated row takes the other form; row 2 keeps its own.
    ds[0]["m"] = b[2][0]
    ds[1]["m"] = a[2][0]
    ds[3]["m"] = a[0][0]
    expected = [b[2][1], a[2][1], a[1][1], a[0][1]]
    files = {i: v for i, v in [(1, a[2][0]), (2, a[1][0]), (3, a[0][0])] if keeps_files and isinstance(v, bytes)}
    assert_rows(ds, expected, files, "updated")
    ds.commit("updates")
    assert_rows(_morvenic.open(url), expected, files, "reopened")
    ds.compact()
    assert_rows(_morvenic.open(url), expected, files, "compacted")
    ds._heavy_compact()
    assert_rows(_morvenic.open(url), expected, files, "heavy compaction")
