"""Mesh samples read back with the coordinates written.

A mesh file's vertex (x, y, z) is held as (y, -x, z); a mesh dictionary is
stored in that held convention already, so its vertices read back as given
(each triangle gets three fresh vertices). The files are made by hand
(mesh_samples) so the numbers are known.
"""
import numpy as np
import pytest

import _morvenic
from _morvenic import types as t
from mesh_samples import (DICT_TRIANGLES, DICT_VERTICES, PLY_FACES, PLY_VERTICES, SEVERAL, UNIT, UNIT_DICT,
                          ascii_ply, ascii_stl, binary_stl, from_dict, from_file_facets, held, mesh_dict)


# (id, value written, expected vertices, expected triangles)
CASES = [
    ("binary stl one facet", binary_stl(UNIT), *from_file_facets(UNIT)),
    ("binary stl several facets", binary_stl(SEVERAL), *from_file_facets(SEVERAL)),
    ("ascii stl one facet", ascii_stl(UNIT), *from_file_facets(UNIT)),
    ("ascii stl several facets", ascii_stl(SEVERAL), *from_file_facets(SEVERAL)),
    ("ply", ascii_ply(PLY_VERTICES, PLY_FACES), held(PLY_VERTICES), np.array(PLY_FACES, np.int32)),
    ("dict one triangle", mesh_dict(UNIT_DICT, np.array([[0, 1, 2]], np.int32)),
     *from_dict(UNIT_DICT, np.array([[0, 1, 2]], np.int32))),
    ("dict several triangles", mesh_dict(DICT_VERTICES, DICT_TRIANGLES), *from_dict(DICT_VERTICES, DICT_TRIANGLES)),
]


def test_the_held_convention_of_a_known_facet():
    # Independent of the helpers above: the file facet (1,0,0) (0,1,0) (0,0,1).
    vertices, _ = from_file_facets(UNIT)
    assert vertices.tolist() == [[0.0, -1.0, 0.0], [1.0, -0.0, 0.0], [0.0, -0.0, 1.0]]


def assert_mesh(got, vertices, triangles, where):
    got_vertices = np.asarray(got["vertices"])
    got_triangles = np.asarray(got["triangles"])
    assert got_vertices.dtype == np.float32, where
    assert got_triangles.dtype == np.int32, where
    assert np.array_equal(got_vertices, vertices), (where, got_vertices.tolist(), vertices.tolist())
    assert np.array_equal(got_triangles, triangles), (where, got_triangles.tolist())
    normals = np.asarray(got["normals"])
    assert normals.shape == vertices.shape, where


def stages(url, ds):
    yield "pending", ds
    ds.commit("meshes")
    yield "committed", ds
    yield "reopened", _morvenic.open(url)
    yield "read only", _morvenic.open_read_only(url)


def check_all(url, ds, expected):
    n = len(expected)
    for stage, opened in stages(url, ds):
        column = opened["m"]
        assert len(column) == n, stage
        roads = [("[i]", [column[i] for i in range(n)]), ("[0:n]", list(column[0:n])), ("[:]", list(column[:])),
                 ("row", [opened[i]["m"] for i in range(n)])]
        for road, rows in roads:
            assert len(rows) == n, (stage, road)
            for i, (got, (vertices, triangles)) in enumerate(zip(rows, expected)):
                assert_mesh(got, vertices, triangles, (stage, road, i))


@pytest.mark.parametrize("value, vertices, triangles", [pytest.param(*c[1:], id=c[0]) for c in CASES])
def test_a_mesh_reads_back_as_written(tmp_path, value, vertices, triangles):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"m": t.Mesh()})
    ds.append({"m": [value, value]})
    check_all(url, ds, [(vertices, triangles)] * 2)


@pytest.mark.parametrize("kind", ["file", "dict"])
def test_meshes_of_several_forms_in_one_column(tmp_path, kind):
    # Rows appended one by one (binary STL, ASCII STL and PLY files, or
    # dictionaries of different sizes) read together in one batch.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"m": t.Mesh()})
    chosen = [c for c in CASES if isinstance(c[1], dict) == (kind == "dict")]
    for _, value, _, _ in chosen:
        ds.append({"m": [value]})
    check_all(url, ds, [(vertices, triangles) for _, _, vertices, triangles in chosen])
