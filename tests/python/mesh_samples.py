"""Mesh samples made by hand, so that their numbers are known: STL and PLY
files, mesh dictionaries, and the vertices and triangles each reads back as.

A mesh file's vertex (x, y, z) is held as (y, -x, z); a mesh dictionary is
stored in that held convention already, so its vertices read back as given
(each triangle gets three fresh vertices).
"""
import struct

import numpy as np


def binary_stl(facets):
    out = bytearray(80) + struct.pack("<I", len(facets))
    for facet in facets:
        out += struct.pack("<3f", 0.0, 0.0, 1.0)
        for vertex in facet:
            out += struct.pack("<3f", *vertex)
        out += b"\0\0"
    return bytes(out)


def ascii_stl(facets):
    text = "solid hand\n"
    for facet in facets:
        text += "  facet normal 0 0 1\n    outer loop\n"
        text += "".join(f"      vertex {x!r} {y!r} {z!r}\n" for x, y, z in facet)
        text += "    endloop\n  endfacet\n"
    return (text + "endsolid hand\n").encode()


def ascii_ply(vertices, faces):
    head = (f"ply\nformat ascii 1.0\nelement vertex {len(vertices)}\n"
            "property float x\nproperty float y\nproperty float z\n"
            f"element face {len(faces)}\nproperty list uchar int vertex_indices\nend_header\n")
    body = "".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in vertices)
    body += "".join(f"{len(f)} " + " ".join(map(str, f)) + "\n" for f in faces)
    return (head + body).encode()


def held(file_vertices):
    return np.array([[y, -x, z] for x, y, z in file_vertices], np.float32).reshape(-1, 3)


def from_file_facets(facets):
    vertices = [v for facet in facets for v in facet]
    return held(vertices), np.arange(len(vertices), dtype=np.int32).reshape(-1, 3)


def from_dict(vertices, triangles):
    return vertices[triangles].reshape(-1, 3), np.arange(3 * len(triangles), dtype=np.int32).reshape(-1, 3)


UNIT = [[(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0)]]
SEVERAL = [
    [(-1.5, 2.25, 0.125), (3.0, -0.75, -4.5), (0.1, 0.2, -0.3)],
    [(3.0, -0.75, -4.5), (-2.0, -2.0, 7.5), (1e-3, -123.456, 9.0)],
    [(0.0, 0.0, 0.0), (-0.5, 0.5, -0.5), (2.5, 1.0, -1.0)],
]
PLY_VERTICES = [(-1.5, 2.25, 0.125), (3.0, -0.75, -4.5), (0.1, 0.2, -0.3), (-2.0, -2.0, 7.5)]
PLY_FACES = [(0, 1, 2), (0, 2, 3)]
DICT_VERTICES = np.array([[-1.5, 2.25, 0.125], [3.0, -0.75, -4.5], [0.1, 0.2, -0.3], [-2.0, -2.0, 7.5]],
                         np.float32)
DICT_TRIANGLES = np.array([[0, 1, 2], [2, 1, 3], [3, 0, 1]], np.int32)
UNIT_DICT = np.array(UNIT[0], np.float32)


def mesh_dict(vertices, triangles):
    return {"vertices": vertices, "triangles": triangles}
