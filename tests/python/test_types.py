"""The `types` submodule: type and index classes, the type functions, and
their use in datasets and column indexes."""

import logging
import re
import time
import uuid

import numpy as np
import pytest

import _morvenic

t = _morvenic.types


def new_url():
    return f"mem://types-{uuid.uuid4().hex}"


# ---- texts


@pytest.mark.parametrize("make, text", [
    (lambda: t.Int32(), "int32"),
    (lambda: t.Bool(), "bool"),
    (lambda: t.Bytes(), "bytes"),
    (lambda: t.Float16(), "float16"),
    (lambda: t.Int128(), "int128"),
    (lambda: t.Array("float32", 2), "array(dtype=float32, shape=(None, None))"),
    (lambda: t.Array("float32", [3, 4]), "array(dtype=float32, shape=(3, 4))"),
    (lambda: t.Array("float32", [768]), "array(dtype=float32, shape=(768))"),
    (lambda: t.Array("float32"), "array(dtype=float32, shape=(unknown))"),
    (lambda: t.Array("float32", [-2]), "array(dtype=float32, shape=(unknown))"),
    (lambda: t.Array("float32", []), "float32"),
    (lambda: t.Array("float32", 0), "float32"),
    (lambda: t.Array("Boolean", 1), "array(dtype=bool, shape=(None))"),
    (lambda: t.Array("int", 1), "array(dtype=int64, shape=(None))"),
    (lambda: t.Array("text", 1), "array(dtype=text, shape=(None))"),
    (lambda: t.Array(t.Array("uint8", [5]), 1), "array(dtype=uint8, shape=(None))"),
    (lambda: t.Int32("inverted"), "int32"),
    (lambda: t.Text(), "text (compression=lz4)"),
    (lambda: t.Text(chunk_compression=None), "text (compression=null)"),
    (lambda: t.Text(chunk_compression="LZ4"), "text (compression=lz4)"),
    (lambda: t.Text(chunk_compression="zlib"), "text (compression=zstd)"),
    (lambda: t.Dict(), "dict"),
    (lambda: t.Embedding(), "embedding(0, clustered)"),
    (lambda: t.Embedding(768, index_type=t.QuantizationType.Binary), "embedding(768, clustered_quantized)"),
    (lambda: t.Embedding(8, index_type=t.EmbeddingIndexType(t.PooledQuantized)), "embedding(8, pooled_quantized)"),
    (lambda: t.Sequence("int32"), "sequence[int32]"),
    (lambda: t.Sequence(t.Nullable("int32")), "sequence[nullable[int32]]"),
    (lambda: t.Image(), "kind=image, dtype=array(dtype=uint8, shape=(None, None, None))"),
    (lambda: t.Image(dtype=t.Array("uint16", [4])), "kind=image, dtype=array(dtype=uint16, shape=(None, None, None))"),
    (lambda: t.Audio(), "kind=audio, dtype=array(dtype=uint8, shape=(None, None))"),
    (lambda: t.BoundingBox(), "kind=bbox, dtype=array(dtype=float32, shape=(None, None, None))"),
    (lambda: t.BinaryMask(), "kind=bmask, dtype=array(dtype=bool, shape=(None, None, None))"),
    (lambda: t.SegmentMask(), "kind=smask, dtype=array(dtype=uint8, shape=(None, None, None))"),
    (lambda: t.Link(t.Image()), "kind=link subtype=[kind=image, dtype=array(dtype=uint8, shape=(None, None, None))]"),
    (lambda: t.Link(t.Bytes()), "kind=link subtype=[bytes]"),
    (lambda: t.Polygon(), "polygon"),
    (lambda: t.ClassLabel("uint32"), "kind=class_label, dtype=uint32"),
    (lambda: t.ClassLabel(t.Array("uint32", 1)), "kind=class_label, dtype=array(dtype=uint32, shape=(None))"),
    (lambda: t.Point(), "point"),
    (lambda: t.Video(), "kind=video, dtype=array(dtype=bytes, shape=(None, None, None, None)), compression=mp4"),
    (lambda: t.Medical("nii.gz"), "medical(compressione: nii.gz)"),
    (lambda: t.Medical("null"), "medical(compressione: null)"),
    (lambda: t.Mesh(), "mesh"),
    (lambda: t.Nullable("text"), "nullable[text (compression=lz4)]"),
    (lambda: t.Nullable("DICT"), "nullable[dict]"),
    (lambda: t.Serial(), "serial[int64]"),
    (lambda: t.Serial("uint8"), "serial[uint8]"),
    (lambda: t.Struct({"b": "int32", "a": t.Text()}), "a: text (compression=lz4)\nb: int32\n"),
    (lambda: t.Struct({"m": t.Struct({"x": "int8"}), "a": "bool"}), "a: bool\nm:\nx: int8\n\n"),
    (lambda: t.Struct({}), "Empty schema"),
])
def test_texts(make, text):
    assert str(make()) == text


def test_struct_data_type_text_lists_fields_in_name_order():
    made = t.Struct({"b": "int32", "a": t.Array("float32", [2]), "c": t.Struct({"y": "int8", "x": "bool"})})
    assert str(made.data_type) == ("a: array(dtype=float32, shape=(2))\nb: int32\n"
                                   "c:\n    x: bool\n    y: int8")
    assert made.id == str(made.data_type)
    assert t.Struct({}).id == ""


# ---- properties


def test_type_properties_of_an_indexed_numeric_type():
    made = t.Int32("inverted")
    assert made.kind == t.TypeKind.Generic
    assert made.data_type == t.Int32()
    assert made.shape == []
    assert made.id == "int32"
    assert made.sample_compression is None and made.chunk_compression is None


@pytest.mark.parametrize("make, kind, shape, id_, sample, chunk", [
    (lambda: t.Text(), t.TypeKind.Text, [], "text", None, "lz4"),
    (lambda: t.Dict(), t.TypeKind.Dict, [], "object", None, None),
    (lambda: t.Embedding(768), t.TypeKind.Embedding, [768], "float32", None, None),
    (lambda: t.Embedding(4, dtype="object"), t.TypeKind.Embedding, [4], "object", None, None),
    (lambda: t.Image(sample_compression="jpg"), t.TypeKind.Image, [None, None, None], "uint8", "jpeg", None),
    (lambda: t.Image(sample_compression="null"), t.TypeKind.Image, [None, None, None], "uint8", None, None),
    (lambda: t.Audio(dtype="float32", sample_compression="WAV"), t.TypeKind.Audio, [None, None], "float32", "wav",
     None),
    (lambda: t.BinaryMask("lz4", "png"), t.TypeKind.BinaryMask, [None, None, None], "bool", "lz4", "png"),
    (lambda: t.SegmentMask("uint16", "png", "lz4"), t.TypeKind.SegmentMask, [None, None, None], "uint16", "png",
     "lz4"),
    (lambda: t.Sequence(t.Array("float32", [3])), t.TypeKind.Sequence, [None, None], "float32", None, None),
    (lambda: t.Sequence(t.Array("float32")), t.TypeKind.Sequence, [None] * 255, "float32", None, None),
    (lambda: t.Sequence(t.Image()), t.TypeKind.Sequence, [None] * 4, "uint8", "png", None),
    (lambda: t.Link(t.Image()), t.TypeKind.Link, [None, None, None], "uint8", "png", None),
    (lambda: t.Nullable(t.Text()), t.TypeKind.Nullable, [], "text", None, "lz4"),
    (lambda: t.Point(3), t.TypeKind.Point, [None, None, None], "float32", None, None),
    (lambda: t.Polygon(), t.TypeKind.Polygon, [None, None, None], "float32", None, None),
    (lambda: t.Video(), t.TypeKind.Video, [None] * 4, "bytes", "mp4", None),
    (lambda: t.Medical("dcm"), t.TypeKind.Medical, [None, None, None], "uint8", "dcm", None),
    (lambda: t.Mesh(), t.TypeKind.Mesh, [], "object", None, None),
    (lambda: t.Serial("int16"), t.TypeKind.Serial, [], "int16", None, None),
    (lambda: t.ClassLabel(t.Array("int32", [2])), t.TypeKind.ClassLabel, [2], "int32", None, None),
])
def test_type_properties(make, kind, shape, id_, sample, chunk):
    made = make()
    assert made.kind == kind
    assert made.shape == shape
    assert made.id == id_
    assert made.sample_compression == sample
    assert made.chunk_compression == chunk


def test_struct_kind_has_no_member_name():
    kind = t.Struct({"a": "int32"}).kind
    assert isinstance(kind, t.TypeKind)
    assert int(kind) == 17 and kind.name == "???"
    assert t.TypeKind(5) == t.TypeKind.Image
    assert [m for m in t.TypeKind.__members__][:3] == ["Generic", "Text", "Dict"]


def test_submodule_names_are_the_functions_and_copied_index_members():
    assert t.Text is not t.TypeKind.Text and callable(t.Text)
    assert t.BM25 == t.IndexType.BM25 and t.Binary == t.QuantizationType.Binary
    assert not hasattr(t, "Generic")


@pytest.mark.parametrize("make, flags", [
    (lambda: t.Sequence(t.Int32()), {"is_sequence"}),
    (lambda: t.Nullable("int32"), {"is_nullable"}),
    (lambda: t.Serial(), {"is_serial"}),
    (lambda: t.Image(), {"is_image"}),
    (lambda: t.SegmentMask(), {"is_segment_mask"}),
    (lambda: t.Link(t.Image()), {"is_link", "is_image"}),
    (lambda: t.Link(t.SegmentMask()), {"is_link", "is_segment_mask"}),
    (lambda: t.Sequence(t.Image()), {"is_sequence"}),
    (lambda: t.Sequence(t.Link(t.Image())), {"is_sequence", "is_link"}),
    (lambda: t.Nullable(t.Link(t.Mesh())), {"is_nullable", "is_link"}),
    (lambda: t.Text(), set()),
])
def test_kind_flags(make, flags):
    made = make()
    for flag in ["is_sequence", "is_link", "is_image", "is_segment_mask", "is_nullable", "is_serial"]:
        assert getattr(made, flag) == (flag in flags), flag


# ---- equality


@pytest.mark.parametrize("left, right, equal", [
    (lambda: t.Image(dtype="UINT8"), lambda: t.Image(), True),
    (lambda: t.Image(sample_compression="jpg"), lambda: t.Image(sample_compression="jpeg"), True),
    (lambda: t.Image(), lambda: t.Image(sample_compression="jpg"), False),
    (lambda: t.Point(2), lambda: t.Point(3), True),
    (lambda: t.Video(), lambda: t.Video("MP4"), True),
    (lambda: t.Int32("inverted"), lambda: t.Int32(t.IndexType.Inverted), True),
    (lambda: t.Int32("inverted"), lambda: t.Int32(t.NumericIndex(t.Inverted)), True),
    (lambda: t.Int32("bm25"), lambda: t.Int32("inverted"), False),
    (lambda: t.Int32("no such index"), lambda: t.Int32(t.IndexType(0)), True),
    (lambda: t.Text("bm25"), lambda: t.Text(t.TextIndex(t.BM25)), True),
    (lambda: t.Text("bm25"), lambda: t.Text(), False),
    (lambda: t.Dict("inverted"), lambda: t.Dict(t.JsonIndex(t.Inverted)), True),
    (lambda: t.Embedding(4), lambda: t.Embedding(4, "float32", t.EmbeddingIndex()), True),
    (lambda: t.Embedding(4), lambda: t.Embedding(5), False),
    (lambda: t.Sequence("int32"), lambda: t.Sequence(t.Int32()), True),
    (lambda: t.Nullable("int32"), lambda: t.Nullable(t.Int32()), True),
    (lambda: t.Struct({"a": "int32", "b": "text"}), lambda: t.Struct({"b": "text", "a": t.Int32()}), True),
    (lambda: t.Struct({"a": "int32"}), lambda: t.Struct({"a": "int64"}), False),
    (lambda: t.Link(t.Image()), lambda: t.Link(t.Image()), False),
    (lambda: t.Serial(), lambda: t.Serial("int64"), True),
    (lambda: t.BoundingBox(format="LTRB"), lambda: t.BoundingBox(format="ltrb"), True),
    (lambda: t.BoundingBox(format="ltrb"), lambda: t.BoundingBox(), False),
    (lambda: t.Medical("nii"), lambda: t.Medical("nii.gz"), False),
])
def test_type_equality(left, right, equal):
    a, b = left(), right()
    assert (a == b) is equal
    assert (a != b) is not equal


@pytest.mark.parametrize("left, right, equal", [
    (lambda: t.Array("float32", [-2]), lambda: t.Array("float32"), True),
    (lambda: t.Array("float32", []), lambda: t.Float32(), True),
    (lambda: t.Array("float32", 2), lambda: t.Array("float32", [-1, -1]), True),
    (lambda: t.Array("float32", [3]), lambda: t.Array("float32", [4]), False),
    (lambda: t.Array("float32", 1), lambda: t.Array("float64", 1), False),
    (lambda: t.Array("float32"), lambda: t.Float32(), False),
    (lambda: t.Struct({"a": "int32"}).data_type, lambda: t.Struct({"a": t.Int32()}).data_type, True),
    (lambda: t.Struct({"a": "int32"}).data_type, lambda: t.Int32(), False),
])
def test_data_type_equality(left, right, equal):
    a, b = left(), right()
    assert (a == b) is equal
    assert (a != b) is not equal


def test_link_copies_are_equal_and_types_never_equal_data_types():
    link = t.Link(t.Image())
    assert t.Sequence(link) == t.Sequence(link)
    assert (t.Sequence("int32") == t.Sequence("int32").data_type) is False
    assert t.Sequence("int32") != t.Int32()


@pytest.mark.parametrize("make", [lambda: t.Int32(), lambda: t.Text(), lambda: t.Index(t.UniqueIndex()),
                                  lambda: t.TextIndex(t.BM25)])
def test_value_classes_are_unhashable(make):
    with pytest.raises(TypeError):
        {make()}


@pytest.mark.parametrize("cls", [t.DataType, t.Type])
def test_type_classes_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


# ---- errors


@pytest.mark.parametrize("call, error, message", [
    (lambda: t.Array("object"), _morvenic.InvalidType, "Invalid type: 'object'"),
    (lambda: t.Array("float33", 1), _morvenic.InvalidType, "Invalid type: 'float33'"),
    (lambda: t.Sequence("any"), _morvenic.InvalidType, "Invalid type: 'any'"),
    (lambda: t.Struct({"a": "list"}), _morvenic.InvalidType, "Invalid type: 'list'"),
    (lambda: t.ClassLabel("object"), _morvenic.InvalidType, "Invalid type: 'object'"),
    (lambda: t.Nullable("Object"), _morvenic.InvalidType, "Invalid type: 'Object'"),
    (lambda: t.Embedding(dtype="nope"), _morvenic.InvalidType, "Unknown dtype: nope"),
    (lambda: t.Serial("nope"), _morvenic.InvalidType, "Unknown dtype: nope"),
    (lambda: t.Serial("float32"), ValueError, "serial_type requires an integer dtype, got float32"),
    (lambda: t.Serial(t.Struct({"a": "int8"}).data_type), ValueError,
     "serial_type requires an integer dtype, got object"),
    (lambda: t.Text(chunk_compression="png"), _morvenic.InvalidTextCompression,
     "Provided Text compression 'png' is not supported. Only null, lz4 and zstd are supported"),
    (lambda: t.Image(sample_compression="lz4"), _morvenic.InvalidImageCompression,
     "Provided image compression 'lz4' is not supported. Only null, jpg and png are supported"),
    (lambda: t.Image(sample_compression="no-such"), _morvenic.InvalidImageCompression,
     "Provided image compression 'unknown' is not supported. Only null, jpg and png are supported"),
    # The compression is checked when the type is built, after the dtype is read.
    (lambda: t.Image("object", "lz4"), _morvenic.InvalidType, "Invalid type: 'object'"),
    (lambda: t.Audio(sample_compression="jpg"), RuntimeError,
     "Provided 'audio' compression 'jpeg' is not supported. Only null, wav and mp3 are supported"),
    (lambda: t.BinaryMask("png"), _morvenic.InvalidBinaryMaskCompression,
     "Provided 'binary_mask' compression 'png' is not supported. Only null and lz4 are supported"),
    (lambda: t.BinaryMask("zlib"), _morvenic.InvalidBinaryMaskCompression,
     "Provided 'binary_mask' compression 'zstd' is not supported. Only null and lz4 are supported"),
    (lambda: t.BinaryMask("zstd"), _morvenic.InvalidBinaryMaskCompression, "compression 'zstd'"),
    (lambda: t.SegmentMask(sample_compression="jpg"), _morvenic.InvalidSegmentMaskCompression,
     "Provided 'segment_mask' compression 'jpeg' is not supported. Only null, lz4 and png are supported"),
    (lambda: t.SegmentMask(sample_compression="nii"), _morvenic.InvalidSegmentMaskCompression,
     "compression 'nii' is not supported"),
    (lambda: t.SegmentMask(sample_compression="nii.gz"), _morvenic.InvalidSegmentMaskCompression,
     "compression 'nii.gz' is not supported"),
    (lambda: t.SegmentMask(sample_compression="zlib"), _morvenic.InvalidSegmentMaskCompression,
     "compression 'zstd' is not supported"),
    (lambda: t.SegmentMask("object", "jpg"), _morvenic.InvalidType, "Invalid type: 'object'"),
    (lambda: t.Medical("png"), _morvenic.InvalidMedicalCompression,
     "Provided 'medical' compression 'png' is not supported. Supported: null (raw bytes pass-through), nii, nii.gz, "
     "dcm"),
    (lambda: t.Video("mkv"), RuntimeError, "Provided image compression 'mkv' is not supported. Only mp4 are supported"),
    (lambda: t.BoundingBox(format="XYXY"), _morvenic.UnknownBoundingBoxCoordinateFormat,
     "The coordinate format 'xyxy' is unknown"),
    (lambda: t.BoundingBox(bbox_type="Pixel"), _morvenic.UnknownBoundingBoxPixelFormat,
     "The coordinate system pixel format 'Pixel' is unknown"),
    (lambda: t.BoundingBox("object", "xyxy", "Pixel"), _morvenic.UnknownBoundingBoxCoordinateFormat, "'xyxy'"),
    (lambda: t.BoundingBox("object", "ltwh", "Pixel"), _morvenic.UnknownBoundingBoxPixelFormat, "'Pixel'"),
    (lambda: t.Sequence(t.Sequence("int32")), _morvenic.InvalidSequenceOfSequence,
     "A sequence of sequence is not allowed"),
    (lambda: t.Nullable(t.Nullable("int32")), ValueError, "Cannot create nullable of nullable type"),
    (lambda: t.Link(t.Int32()), _morvenic.InvalidLinkType, "Link to type of 'int32' is not supported yet."),
    (lambda: t.Link(t.Video()), _morvenic.InvalidLinkType, "Link to type of 'kind=video"),
    (lambda: t.Link(t.Link(t.Image())), _morvenic.InvalidLinkType, "Link to type of 'kind=link subtype=[kind=image"),
    (lambda: t.Link(t.Sequence(t.Image())), _morvenic.InvalidLinkType, "Link to type of 'sequence["),
    # A dimension count is kept in one byte: 256 would wrap to a scalar.
    (lambda: t.Array("float32", 256), ValueError, "Array dimensions must be between 0 and 255, got 256"),
    (lambda: t.Array("float32", -1), ValueError, "Array dimensions must be between 0 and 255, got -1"),
    (lambda: t.Array("float32", [1] * 256), ValueError, "Array dimensions must be between 0 and 255, got 256"),
    (lambda: t.Array("float32", [3, -5]), ValueError, "Array extents must be -1 (any extent) or at least 0, got -5"),
    (lambda: t.Array("float32", [-2, 3]), ValueError, "got -2"),
    (lambda: t.Point(-1), ValueError, "Point dimensions must be between 0 and 255, got -1"),
    (lambda: t.Point(256), ValueError, "Point dimensions must be between 0 and 255, got 256"),
])
def test_errors(call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call()


@pytest.mark.parametrize("call", [
    lambda: t.Int32(None),
    lambda: t.Sequence(None),
    lambda: t.Array("float32", 2 ** 31),
    lambda: t.Array("float32", 1.5),
    lambda: t.Struct({1: "int32"}),
    lambda: t.Struct([("a", "int32")]),
    lambda: t.TextIndex("bm25"),
    lambda: t.TextIndex(2),
    lambda: t.Index(t.IndexType.BM25),
    lambda: t.EmbeddingIndex("clustered"),
    lambda: t.Link("bytes"),
])
def test_arguments_of_no_form_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_unknown_compression_names_log_a_warning():
    # Records reach Python logging from the bridge's own thread, a little later.
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.levelname, record.getMessage()))

    logger = logging.getLogger("morvenic")
    keep = Keep()
    logger.addHandler(keep)
    try:
        with pytest.raises(_morvenic.InvalidImageCompression, match="compression 'unknown'"):
            t.Image(sample_compression="Bogus-Name")
        end = time.monotonic() + 20
        while ("WARNING", "unknown compression: bogus-name") not in records and time.monotonic() < end:
            time.sleep(0.01)
    finally:
        logger.removeHandler(keep)
    assert ("WARNING", "unknown compression: bogus-name") in records


def test_point_zero_dimensions_is_accepted():
    assert t.Point(0).shape == []
    assert t.Point(0) == t.Point(7)


# ---- index classes


@pytest.mark.parametrize("make, text", [
    (lambda: t.TextIndex(t.BM25), "bm25"),
    (lambda: t.TextIndex(type=t.IndexType.Clustered), "clustered"),
    (lambda: t.NumericIndex(t.Inverted), "inverted_index"),
    (lambda: t.JsonIndex(t.Exact), "exact_text"),
    (lambda: t.TextIndex(t.IndexType(0)), "none"),
    (lambda: t.UniqueIndex(), "unique"),
    (lambda: t.UniqueIndex(t.IndexType(0)), "unique"),
    (lambda: t.UniqueIndex(t.BM25), "bm25"),
    (lambda: t.Index(t.TextIndex(t.Exact)), "exact_text"),
    (lambda: t.Index(t.EmbeddingsMatrixIndex()), "EmbeddingsMatrixIndexType"),
    (lambda: t.Index(t.EmbeddingsMatrixIndexType()), "EmbeddingsMatrixIndexType"),
    (lambda: t.Index(t.EmbeddingIndex()), "clustered"),
    (lambda: t.Index(t.EmbeddingIndex(t.Binary)), "clustered_quantized"),
    (lambda: t.Index(t.EmbeddingIndex(t.IndexType(0))), "clustered"),
    (lambda: t.Index(t.EmbeddingIndex(t.ClusteredQuantized)), "clustered_quantized"),
    (lambda: t.Index(t.EmbeddingIndexType(quantization=t.Binary)), "clustered_quantized"),
    (lambda: t.Index(t.EmbeddingIndexType(t.QuantizationType(0))), "clustered"),
    (lambda: t.Index(index_type=t.UniqueIndex()), "unique"),
])
def test_index_texts(make, text):
    assert str(make()) == text


@pytest.mark.parametrize("left, right, equal", [
    (lambda: t.Index(t.TextIndex(t.Inverted)), lambda: t.Index(t.JsonIndex(t.Inverted)), False),
    (lambda: t.Index(t.UniqueIndex()), lambda: t.Index(t.UniqueIndex(t.Unique)), True),
    (lambda: t.Index(t.EmbeddingIndex()), lambda: t.Index(t.EmbeddingIndexType(t.Clustered)), True),
    (lambda: t.Index(t.TextIndex(t.Inverted)), lambda: t.TextIndex(t.Inverted), True),
    (lambda: t.TextIndex(t.Inverted), lambda: t.Index(t.TextIndex(t.Inverted)), True),
    (lambda: t.Index(t.NumericIndex(t.Inverted)), lambda: t.NumericIndex(t.BM25), False),
    (lambda: t.TextIndex(t.Inverted), lambda: t.JsonIndex(t.Inverted), False),
    (lambda: t.TextIndex(t.BM25), lambda: t.TextIndex(t.BM25), True),
    (lambda: t.TextIndex(t.BM25), lambda: t.TextIndex(t.Exact), False),
    (lambda: t.Index(t.TextIndex(t.BM25)), lambda: "bm25", False),
])
def test_index_equality(left, right, equal):
    a, b = left(), right()
    assert (a == b) is equal
    assert (a != b) is not equal


def test_embedding_index_objects_compare_by_identity():
    a, b = t.EmbeddingIndex(), t.EmbeddingIndexType(t.Clustered)
    assert a != b and a == a
    assert t.EmbeddingsMatrixIndex() != t.EmbeddingsMatrixIndex()


def test_index_enums():
    assert {name: int(m) for name, m in t.IndexType.__members__.items()} == {
        "Inverted": 1, "BM25": 2, "Exact": 3, "PooledQuantized": 4, "Clustered": 5, "ClusteredQuantized": 6,
        "Unique": 7}
    assert int(t.Binary) == 1
    assert t.IndexType(0).name == "???"


# ---- use in datasets


def test_kind_names_read_case_insensitively_with_unknown_names_as_none():
    for name in ["INVERTED", "Inverted_Index"]:
        assert t.Int32(name) == t.Int32(t.Inverted)
    assert t.Int32("hnsw") == t.Int32(t.IndexType(0))
    assert t.Int32("hnsw") != t.Int32()


def test_dataset_made_of_factory_types_reads_its_values_back():
    url = new_url()
    schema = {
        "id": t.Int64(), "name": t.Text(), "emb": t.Embedding(4), "arr": t.Array("float32", [2, 3]),
        "meta": t.Dict(), "seq": t.Sequence("int32"), "opt": t.Nullable("int32"),
        "label": t.ClassLabel("uint32"), "box": t.BoundingBox(format="LTWH"), "small": t.UInt8(),
    }
    ds = _morvenic.create(url, schema=schema)
    ds.append({
        "id": [1, 2], "name": ["a b", "c d"], "emb": [np.ones(4, np.float32), np.zeros(4, np.float32)],
        "arr": [np.full((2, 3), 1.5, np.float32), np.zeros((2, 3), np.float32)], "meta": [{"k": 1}, {"k": 2}],
        "seq": [[1, 2], [3]], "opt": [7, None], "label": [4, 5], "box": [np.ones((1, 4), np.float32)] * 2,
        "small": [9, 10],
    })
    ds.commit()
    reopened = _morvenic.open_read_only(url)
    assert list(reopened["id"][:]) == [1, 2]
    assert reopened["name"][:] == ["a b", "c d"]
    np.testing.assert_array_equal(reopened["emb"][0], np.ones(4, np.float32))
    np.testing.assert_array_equal(reopened["arr"][0], np.full((2, 3), 1.5, np.float32))
    assert [list(v) for v in reopened["seq"][:]] == [[1, 2], [3]]
    assert reopened["opt"][1] is None and int(reopened["opt"][0]) == 7
    assert list(reopened["label"][:]) == [4, 5]
    assert list(reopened["small"][:]) == [9, 10]
    assert int(reopened["meta"][1]["k"]) == 2
    np.testing.assert_array_equal(reopened["box"][1], np.ones((1, 4), np.float32))


def test_indexed_types_make_their_indexes():
    ds = _morvenic.create(new_url(), schema={"tx": t.Text(t.BM25), "n": t.Int32("inverted"), "e": t.Embedding(4)})
    assert [str(i) for i in ds["n"].indexes] == ["inverted_index"]
    assert t.Index(t.NumericIndex(t.Inverted)) in ds["n"].indexes
    assert t.Index(t.EmbeddingIndex()) in ds["e"].indexes
    assert t.TextIndex(t.BM25) in ds["tx"].indexes


def test_column_indexes_of_a_committed_column():
    url = new_url()
    ds = _morvenic.create(url, schema={"name": "text", "id": "int64"})
    ds.append({"name": ["a b", "b c", "c d"], "id": [1, 2, 3]})
    ds.commit()
    assert ds["name"].indexes == []
    ds["name"].create_index(t.TextIndex(t.BM25))
    ds["id"].create_index(t.NumericIndex(t.Inverted))
    ds.commit()
    indexes = _morvenic.open_read_only(url)["name"].indexes
    assert indexes and all(isinstance(i, t.Index) for i in indexes)
    assert t.TextIndex(t.BM25) in indexes
    assert [str(i) for i in _morvenic.open(url)["id"].indexes] == ["inverted_index"]


@pytest.mark.parametrize("argument", [
    lambda: "bm25",
    lambda: t.BM25,
    lambda: t.TextIndex(t.BM25),
    lambda: t.Index(t.TextIndex(t.BM25)),
])
def test_index_arguments_by_name_and_by_object(argument):
    ds = _morvenic.create(new_url(), schema={"name": "text"})
    ds.append({"name": ["a b", "b c"]})
    column = ds["name"]
    column.create_index(argument())
    assert t.TextIndex(t.BM25) in column.indexes
    with pytest.raises(_morvenic.IndexAlreadyExistsError, match="Index 'bm25' already exists for column 'name'"):
        column.create_index(t.Index(t.TextIndex(t.BM25)))
    column.drop_index(argument())
    assert t.TextIndex(t.BM25) not in column.indexes


def test_category_objects_are_not_resolved_against_the_column_type():
    ds = _morvenic.create(new_url(), schema={"e": t.Embedding(4), "u": "int64"})
    ds.append({"e": [np.ones(4, np.float32)], "u": [1]})
    # By name the kind on an embedding column becomes clustered ...
    with pytest.raises(_morvenic.IndexAlreadyExistsError, match="Index 'clustered' already exists"):
        ds["e"].create_index("bm25")
    # ... while a unique index object keeps its category on any column.
    ds["u"].create_index(t.UniqueIndex())
    assert t.UniqueIndex() in ds["u"].indexes


def test_columns_added_with_factory_types_and_type_functions_as_descriptions():
    ds = _morvenic.create(new_url(), schema={"x": t.Float32, "tags": t.Sequence(t.Text())})
    ds.add_column("score", t.Float64())
    ds.add_column("label", t.ClassLabel("uint16"))
    ds.append({"x": [0.5], "tags": [["a", "b"]], "score": [2.25], "label": [3]})
    ds.commit()
    assert float(ds["x"][0]) == 0.5
    assert list(ds["tags"][0]) == ["a", "b"]
    assert float(ds["score"][0]) == 2.25
    assert int(ds["label"][0]) == 3


def test_type_functions_from_many_threads():
    # The functions share no state: every thread sees its own results.
    import threading

    failures = []

    def work():
        try:
            for _ in range(300):
                assert str(t.Struct({"b": t.Image(sample_compression="jpg"), "a": t.Embedding(8)})) == (
                    "a: embedding(8, clustered)\nb: kind=image, dtype=array(dtype=uint8, shape=(None, None, None))\n")
                assert t.Index(t.TextIndex(t.BM25)) == t.TextIndex(t.BM25)
                with pytest.raises(_morvenic.InvalidImageCompression):
                    t.Image(sample_compression="lz4")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
