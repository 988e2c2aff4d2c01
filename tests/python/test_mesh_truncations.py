"""Mesh files cut at every length: a file that holds fewer vertices, faces
or facets than its header or syntax promises, or none at all, is refused at
append with the column's invalid-value error naming the column and the row,
and nothing of the batch is kept; a cut that leaves the whole mesh is
stored and reads back as written. PLY (ascii and binary) and STL (ascii and
binary) files are written here as bytes."""
import struct
import uuid

import numpy as np
import pytest

import _morvenic
import mesh_samples as ms


def binary_ply(vertices, faces):
    head = (f"ply\nformat binary_little_endian 1.0\nelement vertex {len(vertices)}\n"
            "property float x\nproperty float y\nproperty float z\n"
            f"element face {len(faces)}\nproperty list uchar int vertex_indices\nend_header\n").encode()
    body = b"".join(struct.pack("<3f", *v) for v in vertices)
    body += b"".join(struct.pack("<B", len(f)) + struct.pack(f"<{len(f)}i", *f) for f in faces)
    return head + body


PLY_TRIANGLES = np.array(ms.PLY_FACES, np.int32)

# (id, whole file, the shortest cut that still holds the whole mesh,
# expected vertices, expected triangles)
FILES = [
    ("ascii ply", ms.ascii_ply(ms.PLY_VERTICES, ms.PLY_FACES),
     # the last face line may lose its line feed, nothing more
     lambda whole: len(whole) - 1, ms.held(ms.PLY_VERTICES), PLY_TRIANGLES),
    ("binary ply", binary_ply(ms.PLY_VERTICES, ms.PLY_FACES), len, ms.held(ms.PLY_VERTICES), PLY_TRIANGLES),
    ("ascii stl", ms.ascii_stl(ms.SEVERAL),
     # the name after "endsolid" is not part of the mesh
     lambda whole: whole.rindex(b"endsolid") + len(b"endsolid"), *ms.from_file_facets(ms.SEVERAL)),
    ("binary stl", ms.binary_stl(ms.SEVERAL), len, *ms.from_file_facets(ms.SEVERAL)),
]


def assert_mesh(got, vertices, triangles):
    assert np.allclose(np.asarray(got["vertices"]), vertices)
    assert np.array_equal(np.asarray(got["triangles"]), triangles)


@pytest.mark.parametrize("name, whole, complete_from, vertices, triangles", FILES, ids=[f[0] for f in FILES])
def test_every_cut_of_a_mesh_file_is_refused_unless_it_holds_the_whole_mesh(name, whole, complete_from, vertices,
                                                                          triangles):
    ds = _morvenic.create(f"mem://mesh-cuts-{uuid.uuid4().hex}", schema={"id": "int64", "m": _morvenic.types.Mesh()})
    ds.append({"id": [0], "m": [whole]})
    stored = [0]
    shortest = complete_from(whole)
    # Bytes shorter than this are not recognised as a mesh format at all: the
    # start of "ply" or "solid", and a binary STL, which is known by its size
    # matching its facet count.
    magic = b"ply" if whole.startswith(b"ply") else b"solid" if whole.startswith(b"solid") else whole
    for cut in range(len(whole) + 1):
        part = whole[:cut]
        if cut >= shortest:
            ds.append({"id": [cut], "m": [part]})
            stored.append(cut)
            continue
        with pytest.raises(_morvenic.InvalidColumnValueError) as refused:
            ds.append({"id": [cut, cut], "m": [whole, part]})
        message = str(refused.value)
        assert "'m'" in message, (cut, message)
        if 0 < cut < len(magic):
            # The column's refusal of what is no mesh.
            assert "unexpected mesh format data" in message, (cut, message)
        else:
            assert "row 1 of the appended rows" in message and "incomplete" in message, (cut, message)
        with pytest.raises(_morvenic.InvalidColumnValueError, match="the given row|unexpected mesh format"):
            ds.append([{"id": cut, "m": part}])
    # Nothing of a refused batch was kept.
    assert ds["id"][:].tolist() == stored
    ds.commit("whole meshes only")
    assert ds["id"][:].tolist() == stored
    for row in range(len(stored)):
        assert_mesh(ds["m"][row], vertices, triangles)


@pytest.mark.parametrize("whole", [
    ms.ascii_ply([], []),
    ms.binary_stl([]),
    b"solid nothing\nendsolid nothing\n",
    b"",
], ids=["ply without vertices", "binary stl without facets", "ascii stl without facets", "empty file"])
def test_a_mesh_file_holding_no_mesh_is_refused(whole):
    ds = _morvenic.create(f"mem://mesh-none-{uuid.uuid4().hex}", schema={"m": _morvenic.types.Mesh()})
    with pytest.raises(_morvenic.InvalidColumnValueError, match=r"'m'.*row 0 of the appended rows"):
        ds.append({"m": [whole]})
    # A missing value is not a file and is kept as None.
    ds.append({"m": [ms.binary_stl(ms.UNIT), None]})
    assert len(ds) == 2 and ds["m"][1] is None


def test_a_binary_stl_whose_header_begins_with_solid_reads_as_binary():
    whole = ms.binary_stl(ms.SEVERAL)
    named = b"solid but binary".ljust(80, b" ") + whole[80:]
    ds = _morvenic.create(f"mem://mesh-solid-{uuid.uuid4().hex}", schema={"m": _morvenic.types.Mesh()})
    ds.append({"m": [named]})
    ds.commit("binary with a solid header")
    assert_mesh(ds["m"][0], *ms.from_file_facets(ms.SEVERAL))


THREE = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]

# Faces over the three vertices above that name a vertex the file does not
# hold; (id, faces, the face number and index the refusal names).
OUTSIDE_FACES = [
    ("far beyond", [(0, 1, 2), (0, 1, 99999999)], 1, 99999999),
    ("negative", [(0, 1, -5)], 0, -5),
    ("one past the last", [(0, 1, 2), (2, 1, 0), (0, 1, 3)], 2, 3),
    ("largest int32 first", [(2147483647, 0, 1)], 0, 2147483647),
    ("fourth corner of a quad", [(0, 1, 2, 3)], 0, 3),
]
ENCODINGS = [("ascii", ms.ascii_ply), ("binary", binary_ply)]


@pytest.mark.parametrize("encoding,write", ENCODINGS, ids=[e[0] for e in ENCODINGS])
@pytest.mark.parametrize("name,faces,face,index", OUTSIDE_FACES, ids=[c[0] for c in OUTSIDE_FACES])
def test_a_ply_face_naming_a_vertex_the_file_lacks_is_refused_at_append(encoding, write, name, faces, face, index):
    ds = _morvenic.create(f"mem://mesh-faces-{uuid.uuid4().hex}", schema={"id": "int64", "m": _morvenic.types.Mesh()})
    good = write(THREE, [(0, 1, 2)])
    bad = write(THREE, faces)
    ds.append({"id": [0], "m": [good]})
    with pytest.raises(_morvenic.InvalidColumnValueError) as refused:
        ds.append({"id": [1, 2], "m": [good, bad]})
    message = str(refused.value)
    assert "'m'" in message and "row 1 of the appended rows" in message, message
    assert f"PLY face {face} names vertex {index}, but the file holds 3 vertices" in message, message
    with pytest.raises(_morvenic.InvalidColumnValueError, match=f"the given row.*vertex {index}"):
        ds.append([{"id": 3, "m": bad}])
    # Nothing of the refused rows was kept; the next append and the commit work.
    ds.append({"id": [4], "m": [good]})
    ds.commit("whole faces only")
    assert ds["id"][:].tolist() == [0, 4]
    for row in range(2):
        assert_mesh(ds["m"][row], ms.held(THREE), np.array([[0, 1, 2]], np.int32))


def test_a_linked_ply_with_faces_outside_its_vertices_reads_without_them(tmp_path):
    # Files the column did not store are read as before: triangles of
    # existing vertices only.
    path = tmp_path / "linked.ply"
    path.write_bytes(ms.ascii_ply(THREE, [(0, 1, 2), (0, 1, 3), (2, 1, 0)]))
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"m": _morvenic.types.Link(_morvenic.types.Mesh())})
    ds.append({"m": [str(path)]})
    ds.commit("a linked mesh")
    assert_mesh(ds["m"][0], ms.held(THREE), np.array([[0, 1, 2], [2, 1, 0]], np.int32))
