import re

import numpy as np
import pytest

import _morvenic

TEXT_EMBEDDINGS = ["date_created", "document_id", "document_url", "embedding", "id", "license", "text_chunk"]
COCO_BASE = ["contributor", "date_captured", "date_created", "description", "embedding", "id", "image", "is_crowd",
             "license", "url", "version", "year"]
GROUPS = {
    "objects": ["objects_bbox", "objects_classes"],
    "keypoints": ["keypoints", "keypoints_bbox", "keypoints_classes", "keypoints_skeleton"],
    "stuffs": ["stuffs_bbox", "stuffs_classes"],
}


def test_text_embeddings_columns_and_types():
    columns = _morvenic.schemas.TextEmbeddings(8)
    assert list(columns) == TEXT_EMBEDDINGS
    for name in ("date_created", "document_id", "id"):
        assert isinstance(columns[name], _morvenic.types.DataType)
        assert str(columns[name]) == "uint64"
    embedding = columns["embedding"]
    assert isinstance(embedding, _morvenic.types.Type)
    assert embedding.kind == _morvenic.types.TypeKind.Embedding
    assert str(embedding) == "embedding(8, clustered)"
    assert str(columns["text_chunk"]) == "text (compression=lz4)"
    assert str(columns["document_url"]) == str(columns["license"]) == "text (compression=null)"


def test_quantize_changes_only_the_embedding_index():
    plain, quantized = _morvenic.schemas.TextEmbeddings(8), _morvenic.schemas.TextEmbeddings(8, True)
    assert str(quantized["embedding"]) == "embedding(8, clustered_quantized)"
    assert {k: str(v) for k, v in plain.items() if k != "embedding"} == \
        {k: str(v) for k, v in quantized.items() if k != "embedding"}
    assert _morvenic.schemas.TextEmbeddings(embedding_size=8, quantize=False)["embedding"] == plain["embedding"]


@pytest.mark.parametrize("flags", [
    {},
    {"objects": False},
    {"keypoints": True},
    {"objects": False, "keypoints": True, "stuffs": True},
    {"objects": True, "keypoints": True, "stuffs": True},
])
def test_coco_images_columns_by_group_switch(flags):
    columns = _morvenic.schemas.COCOImages(16, **flags)
    wanted = set(COCO_BASE)
    switches = {"objects": True, "keypoints": False, "stuffs": False} | flags
    for group, on in switches.items():
        if on:
            wanted |= set(GROUPS[group])
    assert list(columns) == sorted(wanted)


def test_coco_images_types():
    columns = _morvenic.schemas.COCOImages(16, keypoints=True)
    assert str(columns["year"]) == "uint8"
    assert str(columns["is_crowd"]) == "bool"
    assert isinstance(columns["keypoints"], _morvenic.types.DataType)
    assert isinstance(columns["keypoints_skeleton"], _morvenic.types.DataType)
    assert columns["image"].kind == _morvenic.types.TypeKind.Image
    assert columns["objects_bbox"].kind == _morvenic.types.TypeKind.BoundingBox
    assert columns["keypoints_classes"].kind == _morvenic.types.TypeKind.SegmentMask
    assert columns["keypoints_bbox"] == columns["objects_bbox"]


def test_templates_are_independent_and_check_their_arguments():
    first, second = _morvenic.schemas.COCOImages(4), _morvenic.schemas.COCOImages(4)
    assert first is not second and first["image"] is not second["image"]
    assert first["image"] == second["image"]
    with pytest.raises(TypeError):
        _morvenic.schemas.TextEmbeddings(1.5)
    with pytest.raises(TypeError):
        _morvenic.schemas.COCOImages()


def text_embedding_rows(n, start=0):
    return {
        "id": list(range(start, start + n)),
        "document_id": [7] * n,
        "document_url": [f"u{i}" for i in range(n)],
        "date_created": [100] * n,
        "text_chunk": [f"chunk {i}" for i in range(start, start + n)],
        "embedding": np.arange(n * 4, dtype=np.float32).reshape(n, 4),
        "license": ["mit"] * n,
    }


def test_dataset_created_from_a_template_takes_rows(tmp_path):
    url = str(tmp_path / "te")
    ds = _morvenic.create(url, schema=_morvenic.schemas.TextEmbeddings(4))
    ds.append(text_embedding_rows(3))
    ds.commit()
    ro = _morvenic.open_read_only(url)
    assert [c.name for c in ro.schema.columns] == TEXT_EMBEDDINGS
    assert str(ro.schema["embedding"].dtype) == "embedding(4, clustered)"
    assert ro[2]["text_chunk"] == "chunk 2"
    np.testing.assert_array_equal(ro[1]["embedding"], np.array([4, 5, 6, 7], dtype=np.float32))
    assert int(ro[0]["id"]) == 0


@pytest.mark.parametrize("source", ["writable", "read_only"])
def test_like_copies_columns_and_their_metadata_but_no_rows(tmp_path, source):
    url = str(tmp_path / "src")
    src = _morvenic.create(url, schema=_morvenic.schemas.TextEmbeddings(4))
    src.append(text_embedding_rows(10))
    src["text_chunk"].metadata["language"] = "en"
    src["embedding"].metadata["model"] = "m1"
    src.metadata["owner"] = "team-a"
    src.metadata["weights"] = np.array([1.5, -2.0], dtype=np.float32)
    src.commit()
    view = src if source == "writable" else _morvenic.open_read_only(url)

    dest = str(tmp_path / "like")
    copy = _morvenic.like(view, dest)
    assert isinstance(copy, _morvenic.Dataset)
    assert len(copy) == 0
    assert [(c.name, str(c.dtype)) for c in copy.schema.columns] == \
        [(c.name, str(c.dtype)) for c in src.schema.columns]
    assert copy["text_chunk"].metadata.to_dict() == {"language": "en"}
    assert copy["embedding"].metadata.to_dict() == {"model": "m1"}
    assert list(copy.metadata.keys()) == ["owner", "weights"]
    assert copy.metadata["owner"] == "team-a"
    np.testing.assert_array_equal(copy.metadata["weights"], np.array([1.5, -2.0], dtype=np.float32))

    copy.append(text_embedding_rows(2, start=50))
    copy.commit()
    reopened = _morvenic.open_read_only(dest)
    assert len(reopened) == 2
    assert reopened[1]["text_chunk"] == "chunk 51"
    assert reopened["text_chunk"].metadata["language"] == "en"
    assert reopened.metadata["owner"] == "team-a"
    assert len(_morvenic.open_read_only(url)) == 10


def test_like_of_a_dataset_without_columns(tmp_path):
    src = _morvenic.create(str(tmp_path / "bare"))
    src.metadata["purpose"] = "template"
    src.commit()
    dest = str(tmp_path / "bare_like")
    copy = _morvenic.like(src, dest)
    assert len(copy.schema) == 0 and len(copy) == 0
    assert copy.metadata.to_dict() == {"purpose": "template"}
    copy.commit()
    assert _morvenic.open_read_only(dest).metadata["purpose"] == "template"


def test_like_refuses_what_is_not_a_view(tmp_path):
    with pytest.raises(TypeError):
        _morvenic.like("not a view", str(tmp_path / "x"))
    with pytest.raises(TypeError):
        _morvenic.like(None, str(tmp_path / "x"))


def test_random_seed_is_set_cleared_and_range_checked():
    random = _morvenic.random
    assert isinstance(random, _morvenic.Random)
    previous = random.seed
    try:
        random.seed = None
        assert random.seed is None
        random.seed = 42
        assert random.seed == 42 and _morvenic.random.seed == 42
        for refused in (-1, 2 ** 32, "7", 1.5):
            with pytest.raises(TypeError):
                random.seed = refused
            assert random.seed == 42
        random.seed = 2 ** 32 - 1
        assert random.seed == 2 ** 32 - 1
        random.seed = None
        assert random.seed is None
    finally:
        random.seed = previous
    with pytest.raises(TypeError):
        _morvenic.Random()
