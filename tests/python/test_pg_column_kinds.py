"""Every column kind the module offers, read by the postgres dialect with
SELECT * and with a point query: each answers the values appended, or is
refused with an error of ours naming the column, never an error from inside
the engine. Box columns take rows of one box, of a list of boxes, or of more
nesting; rows with fewer dimensions than the column's three read as nested
lists of one item, values in order. Images and masks read as their pixels'
bytes, audio as its file, a mesh as the decoded mesh's JSON text, a link as a
reference to its row."""

import io
import json
import re
import wave

import numpy as np
import pytest

import _morvenic

T = _morvenic.types
F = np.float32


PIXELS = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)


def wav_bytes(samples):
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(samples.astype(np.int16).tobytes())
    return out.getvalue()


WAVS = [wav_bytes(np.arange(8)), wav_bytes(np.arange(5) * -3)]
MASK = np.array([[[1], [0]], [[0], [1]]], dtype=np.uint8)

# label: (column type, the two rows appended, the two rows the dialect answers)
CASES = {
    "array one dimension": (T.Array("float32", 1), [np.array([1, 2], F), np.array([3], F)], [[1.0, 2.0], [3.0]]),
    "array two dimensions": (T.Array("int32", 2), [np.array([[1, 2], [3, 4]], np.int32),
                                                   np.array([[5, 6, 7]], np.int32)], [[[1, 2], [3, 4]], [[5, 6, 7]]]),
    "array three dimensions": (T.Array("uint8", 3), [np.arange(4, dtype=np.uint8).reshape(1, 2, 2),
                                                     np.array([[[9]], [[8]]], np.uint8)],
                               [[[[0, 1], [2, 3]]], [[[9]], [[8]]]]),
    "array fixed shape": (T.Array("float64", shape=[3]), [np.array([1, 2, 3.5]), np.array([4, 5, 6.0])],
                          [[1.0, 2.0, 3.5], [4.0, 5.0, 6.0]]),
    "embedding": (T.Embedding(3), [np.array([1, 2, 3], F), np.array([4, 5, 6], F)],
                  [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
    "text": (T.Text(), ["a", "bc"], ["a", "bc"]),
    "bytes": (T.Bytes(), [b"ab", b"\x00c"], [b"ab", b"\x00c"]),
    "dict": (T.Dict(), [{"a": 1}, {"b": [1, "x"]}], [{"a": 1}, {"b": [1, "x"]}]),
    "struct": (T.Struct({"x": T.Int64(), "y": T.Text()}), [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}],
               [{"x": 1, "y": "a"}, {"x": 2, "y": "b"}]),
    "serial": (T.Serial("int64"), None, [1, 2]),
    "class label": (T.ClassLabel("uint32"), [3, 7], [3, 7]),
    "class labels": (T.ClassLabel(T.Array("uint32", 1)), [np.array([1, 2], np.uint32), np.array([3], np.uint32)],
                     [[1, 2], [3]]),
    "sequence of text": (T.Sequence(T.Text()), [["a", "b"], ["c"]], [["a", "b"], ["c"]]),
    "sequence of int64": (T.Sequence(T.Int64()), [[1, 2], [3]], [[1, 2], [3]]),
    "sequence of dicts": (T.Sequence(T.Dict()), [[{"a": 1}], [{"b": [2, "x"]}, {"c": {"d": 3}}]],
                          [[{"a": 1}], [{"b": [2, "x"]}, {"c": {"d": 3}}]]),
    "sequence of arrays": (T.Sequence(T.Array("float32", 1)), [[np.array([1, 2], F)],
                                                              [np.array([3], F), np.array([4, 5], F)]],
                           [[[1.0, 2.0]], [[3.0], [4.0, 5.0]]]),
    "sequence of boxes": (T.Sequence(T.BoundingBox()), [[np.array([[1, 2, 3, 4]], F)],
                                                         [np.array([[5, 6, 7, 8]], F), np.array([[9, 9, 9, 9], [1, 1, 1, 1]], F)]],
                          [[[[[1.0, 2.0, 3.0, 4.0]]]],
                           [[[[5.0, 6.0, 7.0, 8.0]]], [[[9.0, 9.0, 9.0, 9.0], [1.0, 1.0, 1.0, 1.0]]]]]),
    "sequence of nullable int64": (T.Sequence(T.Nullable(T.Int64())), [[1, None], [None]], [[1, None], [None]]),
    "nullable int64": (T.Nullable(T.Int64()), [1, None], [1, None]),
    "nullable text": (T.Nullable(T.Text()), [None, "x"], [None, "x"]),
    "nullable array": (T.Nullable(T.Array("float32", 1)), [np.array([1, 2], F), None], [[1.0, 2.0], None]),
    "nullable box": (T.Nullable(T.BoundingBox()), [None, np.array([[1, 2, 3, 4]], F)],
                     [None, [[[1.0, 2.0, 3.0, 4.0]]]]),
    "boxes of one box": (T.BoundingBox(), np.array([[1, 2, 3, 4], [5, 6, 7, 8]], F),
                         [[[[1.0, 2.0, 3.0, 4.0]]], [[[5.0, 6.0, 7.0, 8.0]]]]),
    "boxes of lists of boxes": (T.BoundingBox(), [np.array([[1, 2, 3, 4]], F),
                                                  np.array([[5, 6, 7, 8], [9, 10, 11, 12]], F)],
                                [[[[1.0, 2.0, 3.0, 4.0]]], [[[5.0, 6.0, 7.0, 8.0], [9.0, 10.0, 11.0, 12.0]]]]),
    "boxes of every depth": (T.BoundingBox("int32"), [np.array([1, 2, 3, 4], np.int32),
                                                      np.array([[[5, 6, 7, 8]], [[1, 1, 1, 1]]], np.int32)],
                             [[[[1, 2, 3, 4]]], [[[5, 6, 7, 8]], [[1, 1, 1, 1]]]]),
    "empty box list": (T.BoundingBox(), [np.zeros((0, 4), F), np.array([[1, 2, 3, 4]], F)],
                       [[], [[[1.0, 2.0, 3.0, 4.0]]]]),
    "polygon": (T.Polygon(), [np.ones((1, 2, 2), F), np.zeros((2, 1, 2), F)],
                [[[[1.0, 1.0], [1.0, 1.0]]], [[[0.0, 0.0]], [[0.0, 0.0]]]]),
    "point": (T.Point(), [np.array([[1, 2]], F), np.array([[3, 4], [5, 6]], F)], [[[1.0, 2.0]], [[3.0, 4.0],
                                                                                               [5.0, 6.0]]]),
    "segment mask": (T.SegmentMask(), [MASK, 1 - MASK], [MASK.tobytes(), (1 - MASK).tobytes()]),
    "image": (T.Image(sample_compression="png"), [PIXELS, PIXELS[::-1].copy()],
              [PIXELS.tobytes(), PIXELS[::-1].tobytes()]),
    "audio": (T.Audio("int16", sample_compression="wav"), WAVS, WAVS),
    "binary mask": (T.BinaryMask(), [MASK.astype(bool), MASK == 0], [MASK.tobytes(), (1 - MASK).tobytes()]),
}


def plain(value):
    """A result cell as plain Python values."""
    if value is None:
        return None
    if isinstance(value, _morvenic.core.Dict):
        return value.to_dict()
    if isinstance(value, (str, bytes)):
        return value
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "numpy"):
        value = value.numpy()
    return np.asarray(value).tolist()


def column(result, name):
    return [plain(result[name][i]) for i in range(len(result))]


@pytest.mark.parametrize("label", list(CASES))
def test_every_kind_reads_as_written(tmp_path, label):
    kind, rows, expected = CASES[label]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "c": kind})
    batch = {"id": [0, 1]}
    if rows is not None:
        batch["c"] = rows
    ds.append(batch)
    ds.commit()
    whole = ds.query("SELECT * FROM morvenic", dialect="postgres")
    assert column(whole, "id") == [0, 1]
    assert column(whole, "c") == expected
    point = ds.query("SELECT c FROM morvenic WHERE id = 1", dialect="postgres")
    assert column(point, "c") == [expected[1]]


# label: (column type, rows appended, the engine type the refusal names)
REFUSED = {
    "box row of four dimensions": (T.BoundingBox(), np.arange(32, dtype=F).reshape(2, 2, 2, 2, 2), "FLOAT[][][]"),
    "matrix rows in an array of open rank": (T.Array("float32"), [np.ones((2, 2), F), np.ones((1, 3), F)], "FLOAT[]"),
}


@pytest.mark.parametrize("label", list(REFUSED))
def test_rows_deeper_than_the_column_are_refused_naming_it(tmp_path, label):
    kind, rows, engine_type = REFUSED[label]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "c": kind})
    ds.append({"id": [0, 1], "c": rows})
    ds.commit()
    for sql in ("SELECT * FROM morvenic", "SELECT c FROM morvenic WHERE id = 1"):
        with pytest.raises(RuntimeError) as refused:
            ds.query(sql, dialect="postgres")
        message = str(refused.value)
        assert f'does not fit {engine_type} in column "c"' in message
        assert "INTERNAL" not in message
    # The refusal leaves the dataset readable.
    assert column(ds.query("SELECT id FROM morvenic", dialect="postgres"), "id") == [0, 1]


def test_query_language_reads_boxes_as_written(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "b": T.BoundingBox()})
    rows = [np.array([1, 2, 3, 4], F), np.array([[5, 6, 7, 8], [9, 10, 11, 12]], F)]
    ds.append({"id": [0, 1], "b": rows})
    ds.commit()
    assert column(ds.query("SELECT b"), "b") == [r.tolist() for r in rows]


PLY = b"""ply
format ascii 1.0
element vertex 3
property float x
property float y
property float z
element face 1
property list uchar int vertex_indices
end_header
0 0 0
1 0 0
0 1 0
3 0 1 2
"""


def test_mesh_cells_hold_the_decoded_mesh_as_json(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "m": T.Mesh()})
    ds.append({"id": [0, 1], "m": [PLY, PLY]})
    ds.commit()
    for sql in ("SELECT m FROM morvenic", "SELECT m FROM morvenic WHERE id = 1"):
        result = ds.query(sql, dialect="postgres")
        for i in range(len(result)):
            mesh = json.loads(result["m"][i])
            assert mesh["triangles"] == [[0, 1, 2]]
            assert len(mesh["vertices"]) == 3


def test_link_cells_are_references_to_their_rows(tmp_path):
    target = tmp_path / "linked.bin"
    target.write_bytes(b"linked bytes")
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "l": T.Link(T.Bytes())})
    ds.append({"id": [0, 1], "l": [f"file://{target}"] * 2})
    ds.commit()
    whole = ds.query("SELECT * FROM morvenic", dialect="postgres")
    point = ds.query("SELECT l FROM morvenic WHERE id = 1", dialect="postgres")
    for cell, row in ((whole["l"][0], 0), (whole["l"][1], 1), (point["l"][0], 1)):
        # The dataset, the column's id, then the row.
        assert re.fullmatch(rb"MQREF:[^|]*\|\d+\|" + str(row).encode(), cell), cell
