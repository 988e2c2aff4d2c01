"""Datasets in the former on-disk layout, written by the test writer, opened
read only as query sources (`FROM "<url>"`) in the query language and in the
PostgreSQL dialect: from a directory, from `mem://` and over HTTP from nginx
on loopback. Every column kind reads back equal to what was written;
versions, refusals and concurrent queries are checked against the files."""
import gc
import json
import threading
import uuid

import numpy as np
import pytest

import _morvenic
import former_writer as fw
from nginx_server import nginx  # noqa: F401  (the fixture)
from platform_stand_ins import PlatformStandIn, platform_fixture
from thread_runs import run_to_end

platform = platform_fixture(PlatformStandIn)

ROWS = 12
DIM = 6
RNG = np.random.default_rng(37)
IDS = np.arange(ROWS, dtype=np.int64) * 3 - 7
LABELS = (np.arange(ROWS, dtype=np.int32) % 4)
SCORES = np.stack([np.arange(ROWS), -np.arange(ROWS) / 2], axis=1).astype(np.float32)
EMB = RNG.normal(size=(ROWS, DIM)).astype(np.float32)
TEXTS = [f"row {i} – ü{'x' * (i * 5)}" for i in range(ROWS)]
DOCS = [{"k": i, "name": f"n{i}", "nested": {"even": i % 2 == 0}} for i in range(ROWS)]
IMAGES = [RNG.integers(0, 256, size=(2 + i % 3, 3 + i % 2, 3), dtype=np.uint8) for i in range(ROWS)]
TAGS = [[f"t{k}" for k in range(i % 3 + 1)] for i in range(ROWS)]
LISTS = [list(range(i, i + i % 4 + 1)) for i in range(ROWS)]
# Row r of "polys" holds 1 + r % 3 polygons of 3 + k points (polygon k), with
# two float32 coordinates each.
POLYGONS = [[RNG.normal(size=(3 + k, 2)).astype(np.float32) for k in range(1 + r % 3)] for r in range(ROWS)]
# Row r of "seq" holds LENGTHS[r] items; item k of row r is r * 100 + k.
LENGTHS = [2, 2, 1, 3, 3, 3, 1, 1, 2, 2, 4, 1]


def sequence_entries(lengths):
    """Runs of equal lengths as (length, 0, last row) entries."""
    entries = []
    for row, n in enumerate(lengths):
        if entries and entries[-1][0] == n:
            entries[-1] = (n, 0, row)
        else:
            entries.append((n, 0, row))
    return entries


def polygon_sample(polygons):
    """u16 polygon count, u16 point counts, then the coordinates."""
    head = np.array([len(polygons)] + [len(p) for p in polygons], dtype="<u2").tobytes()
    shape = (len(polygons), max(len(p) for p in polygons), 2)
    return shape, head + b"".join(p.tobytes() for p in polygons)


def scalar(dtype, value):
    return ((1,), np.array([value], dtype=dtype).tobytes())


def tensors(ids=IDS):
    items = [scalar(np.int32, r * 100 + k) for r, n in enumerate(LENGTHS) for k in range(n)]
    return {
        # Plain chunks of four rows: a static column of one shape.
        "ids": fw.tensor("generic", "int64", [scalar(np.int64, v) for v in ids], per_chunk=4, fixed_shape=(1,)),
        "labels": fw.tensor("class_label", "int32", [scalar(np.int32, v) for v in LABELS], per_chunk=5),
        # zlib-compressed chunks.
        "scores": fw.tensor("generic", "float32", [((2,), s.tobytes()) for s in SCORES], per_chunk=5,
                            chunk_compression="zlib"),
        "emb": fw.tensor("embedding", "float32", [((DIM,), e.tobytes()) for e in EMB], per_chunk=5,
                         fixed_shape=(DIM,)),
        "text": fw.tensor("text", "str", [((1,), t.encode()) for t in TEXTS], per_chunk=5),
        "meta": fw.tensor("json", "Any", [((1,), json.dumps(d).encode()) for d in DOCS], per_chunk=7),
        # PNG samples of several shapes.
        "image": fw.tensor("image", "uint8", [(i.shape, fw.png(i)) for i in IMAGES], per_chunk=5,
                           sample_compression="png"),
        "seq": fw.tensor("generic", "int32", items, per_chunk=6, sequence=sequence_entries(LENGTHS)),
        "polys": fw.tensor("polygon", "float32", [polygon_sample(p) for p in POLYGONS], per_chunk=5),
        "tags": fw.tensor("tag", "str", [((1,), json.dumps(t).encode()) for t in TAGS], per_chunk=5),
        "lists": fw.tensor("list", "Any", [((1,), json.dumps(v).encode()) for v in LISTS], per_chunk=5),
    }


def dataset_files():
    """The first commit holds every kind (the "labels" key shown as
    "classes"); branch "dev" adds commit "c1" with "ids" reversed."""
    files = fw.commit_files(tensors(), names={**{k: k for k in tensors() if k != "labels"}, "classes": "labels"})
    files.update(fw.commit_files({"ids": tensors(IDS[::-1].copy())["ids"]}, commit="c1"))
    files["version_control_info.json"] = fw.version_control(
        {"main": fw.FIRST_COMMIT, "dev": "c1"}, [(fw.FIRST_COMMIT, None), ("c1", fw.FIRST_COMMIT)])
    return files


def put_in_memory(files):
    url = "mem://former-" + uuid.uuid4().hex
    writer = _morvenic.storage.Writer(url)
    for path, data in files.items():
        writer.set(path, data)
    return url


@pytest.fixture(scope="module")
def directory(tmp_path_factory):
    root = str(tmp_path_factory.mktemp("former") / "ds")
    fw.write_tree(root, dataset_files())
    return root


@pytest.fixture(scope="module")
def served(nginx):  # noqa: F811
    www, base = nginx
    fw.write_tree(str(www / "ds" / "former"), dataset_files())
    return base + "/ds/former"


@pytest.fixture(params=["directory", "memory", "http"])
def url(request, tmp_path_factory):
    if request.param == "directory":
        return request.getfixturevalue("directory")
    if request.param == "memory":
        return put_in_memory(dataset_files())
    return request.getfixturevalue("served")


def plain(value):
    """A read dictionary as Python values (numbers come as 0-d arrays)."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value.item() if value.ndim == 0 else [plain(v) for v in value]
    return value


def column(view, name):
    return view[name][0:len(view)]


def test_writer_chunk_matches_the_worked_example():
    # One shape row (4, 2), one byte row (8, 0, 2) and 24 payload bytes
    # after a five-character version.
    payload = bytes(range(1, 25))
    chunk = fw.chunk_file([[4, 2]], [[8, 0, 2]], payload)
    assert len(chunk) == 1 + 5 + 4 + 4 + 8 + 4 + 12 + 24
    assert chunk[:6] == b"\x052.8.1"
    assert fw.tables_for([((4,), payload[0:8]), ((4,), payload[8:16]), ((4,), payload[16:24])]) == (
        [[4, 2]], [[8, 0, 2]])


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_every_column_kind_reads_back_as_written(url, dialect):
    names = "ids, classes, scores, emb, text, meta, image"
    view = _morvenic.sqx.query(f'SELECT {names} FROM "{url}"', dialect=dialect)
    assert len(view) == ROWS
    np.testing.assert_array_equal(np.asarray(column(view, "ids")).reshape(-1), IDS)
    np.testing.assert_array_equal(np.asarray(column(view, "classes")).reshape(-1), LABELS)
    np.testing.assert_array_equal(np.asarray(column(view, "scores")), SCORES)
    np.testing.assert_array_equal(np.asarray(column(view, "emb")), EMB)
    assert list(column(view, "text")) == TEXTS
    assert [plain(d.to_dict()) for d in column(view, "meta")] == DOCS
    images = column(view, "image")
    assert len(images) == ROWS
    for written, read in zip(IMAGES, images):
        if dialect == "postgres":
            # The dialect hands an image out as its decoded pixel bytes.
            assert np.asarray(read).tobytes() == written.tobytes()
        else:
            np.testing.assert_array_equal(np.asarray(read), written)


def test_single_rows_read_as_written_and_outlive_their_view(url):
    # One row at a time: numbers are handed out where the chunk holds them,
    # images decoded; the values stay as written once the view is gone.
    view = _morvenic.sqx.query(f'SELECT ids, scores, emb, image FROM "{url}"')
    rows = [3, 0, ROWS - 1]
    read = [(view["ids"][r], view["scores"][r], view["emb"][r], view["image"][r]) for r in rows]
    del view
    gc.collect()
    for r, (ids, scores, emb, image) in zip(rows, read):
        np.testing.assert_array_equal(np.asarray(ids).reshape(-1), IDS[r:r + 1])
        np.testing.assert_array_equal(np.asarray(scores), SCORES[r])
        np.testing.assert_array_equal(np.asarray(emb), EMB[r])
        np.testing.assert_array_equal(np.asarray(image), IMAGES[r])


def test_tag_and_list_rows_hold_their_values(url):
    view = _morvenic.sqx.query(f'SELECT tags, lists FROM "{url}"')
    assert [[str(x) for x in np.asarray(r).reshape(-1)] for r in column(view, "tags")] == TAGS
    assert [[int(x) for x in np.asarray(r).reshape(-1)] for r in column(view, "lists")] == LISTS


def test_polygon_rows_hold_their_polygons(url):
    view = _morvenic.sqx.query(f'SELECT polys FROM "{url}"')
    rows = column(view, "polys")
    assert len(rows) == ROWS
    for written, read in zip(POLYGONS, rows):
        assert len(read) == len(written)
        for w, r in zip(written, read):
            np.testing.assert_array_equal(np.asarray(r), w)


@pytest.mark.parametrize("first, end", [(3, 9), (4, 5), (5, 5), (10, 12), (0, ROWS)])
def test_slices_across_chunk_borders_hold_the_rows_written(url, first, end):
    # Text, JSON, tag, list and polygon rows are read in place from their
    # chunks (five or seven rows each); slices cross and end at chunk borders.
    view = _morvenic.sqx.query(f'SELECT text, meta, tags, lists, polys FROM "{url}"')
    assert list(view["text"][first:end]) == TEXTS[first:end]
    assert [plain(d.to_dict()) for d in view["meta"][first:end]] == DOCS[first:end]
    assert [[str(x) for x in np.asarray(r).reshape(-1)] for r in view["tags"][first:end]] == TAGS[first:end]
    assert [[int(x) for x in np.asarray(r).reshape(-1)] for r in view["lists"][first:end]] == LISTS[first:end]
    polys = view["polys"][first:end]
    assert len(polys) == end - first
    for written, read in zip(POLYGONS[first:end], polys):
        assert len(read) == len(written)
        for w, r in zip(written, read):
            np.testing.assert_array_equal(np.asarray(r), w)


def test_sequence_rows_hold_their_items(directory):
    view = _morvenic.sqx.query(f'SELECT seq FROM "{directory}"')
    rows = column(view, "seq")
    assert [len(r) for r in rows] == LENGTHS
    for r, row in enumerate(rows):
        np.testing.assert_array_equal(np.asarray(row).reshape(-1), r * 100 + np.arange(LENGTHS[r]))


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_filters_and_orders_agree_with_numpy(url, dialect):
    # A stored scalar has the shape [1]: the dialect sees a list of one.
    first = "ids[1]" if dialect == "postgres" else "ids"
    view = _morvenic.sqx.query(f'SELECT ids, text FROM "{url}" WHERE {first} > 5 ORDER BY {first} DESC',
                               dialect=dialect)
    expected = sorted(IDS[IDS > 5], reverse=True)
    assert list(np.asarray(column(view, "ids")).reshape(-1)) == expected
    assert list(column(view, "text")) == [TEXTS[int(np.where(IDS == v)[0][0])] for v in expected]


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_cosine_similarity_order_gives_the_nearest_rows(directory, dialect):
    query = RNG.normal(size=DIM).astype(np.float32)
    literal = ", ".join(repr(float(v)) for v in query)
    view = _morvenic.sqx.query(f'SELECT ids FROM "{directory}" ORDER BY COSINE_SIMILARITY(emb, ARRAY[{literal}]) '
                               "DESC LIMIT 5", dialect=dialect)
    cosine = EMB @ query / (np.linalg.norm(EMB, axis=1) * np.linalg.norm(query))
    assert list(np.asarray(column(view, "ids")).reshape(-1)) == list(IDS[np.argsort(-cosine)[:5]])


@pytest.mark.parametrize("suffix, expected", [("", IDS), ("@dev", IDS[::-1])])
def test_a_platform_url_reads_the_location_the_platform_names(platform, directory, suffix, expected):
    server = platform({"path": directory, "repo_type": "file", "mode": "r"})
    view = _morvenic.sqx.query(f'SELECT ids FROM "tw://org/ds{suffix}"', token="secret-token")
    np.testing.assert_array_equal(np.asarray(column(view, "ids")).reshape(-1), expected)
    assert server.seen and server.seen[0][1]["Authorization"] == "Bearer secret-token"


@pytest.mark.parametrize("suffix, expected", [
    ("", IDS),
    ("@main", IDS),
    ("@", IDS),
    ("@" + fw.FIRST_COMMIT, IDS),
    ("@dev", IDS[::-1]),
    ("@c1", IDS[::-1]),
])
def test_versions_open_their_commit(directory, suffix, expected):
    view = _morvenic.sqx.query(f'SELECT ids FROM "{directory}{suffix}"')
    np.testing.assert_array_equal(np.asarray(column(view, "ids")).reshape(-1), expected)


def test_a_commit_shows_only_its_own_tensors(directory):
    with pytest.raises(RuntimeError, match="text"):
        _morvenic.sqx.query(f'SELECT text FROM "{directory}@dev"')


def test_unknown_version_is_refused_with_the_empty_history_text(directory):
    with pytest.raises(RuntimeError, match="Invalid version control state, branch or commit has empty history."):
        _morvenic.sqx.query(f'SELECT ids FROM "{directory}@mian"')


def test_a_location_holding_the_current_format_is_refused(tmp_path):
    root = str(tmp_path / "both")
    files = dataset_files()
    files[fw.CURRENT_FORMAT_MARKER] = b"{}\n"
    fw.write_tree(root, files)
    with pytest.raises(RuntimeError, match="Morvenic V4 datasets are not supported in our App yet."):
        _morvenic.sqx.query(f'SELECT ids FROM "{root}"')


def test_a_current_format_dataset_still_opens_through_its_own_source(tmp_path):
    # The former-format sources are asked first; they refuse, and the
    # dataset source opens it.
    path = str(tmp_path / "current")
    ds = _morvenic.create(path, schema={"id": "int64"})
    ds.append({"id": np.arange(4)})
    ds.commit()
    view = _morvenic.sqx.query(f'SELECT id FROM "{path}" WHERE id > 1')
    assert list(np.asarray(column(view, "id")).reshape(-1)) == [2, 3]


# ---- the HNSW indexes stored beside an embedding tensor ----

INDEX_ROWS = 240
INDEX_DIM = 16
INDEX_EMB = np.random.default_rng(53).normal(size=(INDEX_ROWS, INDEX_DIM)).astype(np.float32)


def indexed_files(descriptors, objects):
    """"ids" and an embedding tensor "emb" whose metadata lists
    `descriptors` and whose "vdb_indexes/" holds `objects` (id -> bytes)."""
    return fw.commit_files({
        "ids": fw.tensor("generic", "int64", [scalar(np.int64, i) for i in range(INDEX_ROWS)], per_chunk=100,
                         fixed_shape=(1,)),
        "emb": fw.tensor("embedding", "float32", [((INDEX_DIM,), e.tobytes()) for e in INDEX_EMB], per_chunk=64,
                         fixed_shape=(INDEX_DIM,), vdb_indexes=descriptors,
                         extra_files={"vdb_indexes/" + k: v for k, v in objects.items()}),
    })


def nearest_by_cosine(query, k):
    cosine = INDEX_EMB @ query / (np.linalg.norm(INDEX_EMB, axis=1) * np.linalg.norm(query))
    return list(np.argsort(-cosine)[:k])


def cosine_query(url, query, direction="DESC", dialect="sqx"):
    literal = ", ".join(repr(float(v)) for v in query)
    view = _morvenic.sqx.query(f'SELECT ids FROM "{url}" ORDER BY COSINE_SIMILARITY(emb, ARRAY[{literal}]) '
                               f"{direction} LIMIT 5", dialect=dialect)
    return [int(v) for v in np.asarray(column(view, "ids")).reshape(-1)]


def cache_files_of(url):
    """The files the index cache holds for a mem:// location."""
    import pathlib
    import tempfile
    root = pathlib.Path(tempfile.gettempdir()) / "zorva" / "mem" / url[len("mem://"):].strip("/")
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()) if root.exists() else []


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_cosine_order_is_served_by_the_stored_index_and_cached(dialect):
    graph = fw.hnsw_graph(INDEX_EMB, "cosine_similarity")
    url = put_in_memory(indexed_files([fw.hnsw_descriptor("hnsw_cos", "cosine_similarity")], {"hnsw_cos": graph}))
    query = np.random.default_rng(7).normal(size=INDEX_DIM).astype(np.float32)
    got = cosine_query(url, query, dialect=dialect)
    expected = nearest_by_cosine(query, 5)
    # An approximate search over a graph this small finds the exact nearest.
    assert got[0] == expected[0]
    assert len(set(got) & set(expected)) >= 4
    # The remote index was copied into the private cache, byte for byte.
    files = cache_files_of(url)
    assert any(f.endswith("vdb_indexes/hnsw_cos") for f in files), files


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_a_damaged_stored_index_fails_the_ordering_it_serves(dialect):
    # The ordering the index serves reads it and fails; the ascending one,
    # which no index serves, is computed over the rows.
    url = put_in_memory(indexed_files([fw.hnsw_descriptor("hnsw_cos", "cosine_similarity")],
                                      {"hnsw_cos": b"\x07bad"}))
    query = np.ones(INDEX_DIM, dtype=np.float32)
    with pytest.raises(RuntimeError, match="serialized buffer of 4 bytes"):
        cosine_query(url, query, dialect=dialect)
    cosine = INDEX_EMB @ query / (np.linalg.norm(INDEX_EMB, axis=1) * np.linalg.norm(query))
    assert cosine_query(url, query, direction="ASC", dialect=dialect) == list(np.argsort(cosine)[:5])


def test_an_inner_product_index_serves_no_similarity_order():
    url = put_in_memory(indexed_files([fw.hnsw_descriptor("hnsw_ip", "inner_product")], {"hnsw_ip": b"garbage"}))
    query = np.random.default_rng(9).normal(size=INDEX_DIM).astype(np.float32)
    assert cosine_query(url, query) == nearest_by_cosine(query, 5)


def test_the_cache_refuses_a_planted_dotdot_index_name(tmp_path):
    graph = fw.hnsw_graph(INDEX_EMB, "cosine_similarity")
    bad = "../../planted"
    url = put_in_memory(indexed_files([fw.hnsw_descriptor(bad, "cosine_similarity")], {"hnsw_ok": graph}))
    with pytest.raises(RuntimeError, match="Invalid cache file name"):
        cosine_query(url, np.ones(INDEX_DIM, dtype=np.float32))
    assert all(".." not in f and "planted" not in f for f in cache_files_of(url))


@pytest.mark.parametrize("dialects", [("sqx",), ("sqx", "postgres")])
def test_queries_from_several_threads_over_one_dataset(directory, dialects):
    # Threads query the same former-format locations at once, filters and
    # similarity orders through one stored index (its first load races);
    # every answer must be the whole, correct result. (The query-language
    # case is the one run under ThreadSanitizer: the SQL bridge's engine is
    # not instrumented.)
    graph = fw.hnsw_graph(INDEX_EMB, "cosine_similarity")
    indexed = put_in_memory(indexed_files([fw.hnsw_descriptor("hnsw_cos", "cosine_similarity")],
                                          {"hnsw_cos": graph}))
    query = np.random.default_rng(7).normal(size=INDEX_DIM).astype(np.float32)
    nearest = cosine_query(put_in_memory(indexed_files([], {})), query)
    errors, answers = [], []
    lock = threading.Lock()
    start = threading.Barrier(6)

    def run(k):
        try:
            start.wait(timeout=60)
            for i in range(3):
                dialect = dialects[(k + i) % len(dialects)]
                first = "ids[1]" if dialect == "postgres" else "ids"
                view = _morvenic.sqx.query(f'SELECT ids, text FROM "{directory}" WHERE {first} >= {k}',
                                           dialect=dialect)
                got = (list(np.asarray(column(view, "ids")).reshape(-1)), list(column(view, "text")))
                ordered = cosine_query(indexed, query, dialect=dialect)
                with lock:
                    answers.append((k, got, ordered))
        except Exception as e:  # noqa: BLE001  (reported below)
            with lock:
                errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    run_to_end(threads, 180)
    assert not errors, errors
    assert len(answers) == 18
    for k, (ids, texts), ordered in answers:
        keep = IDS >= k
        assert ids == list(IDS[keep])
        assert texts == [t for t, m in zip(TEXTS, keep) if m]
        assert ordered[0] == nearest[0] and len(set(ordered) & set(nearest)) >= 4


# ---- the inverted index stored beside a text tensor ----

# Segment k of four rows each holds the words "common", "topic<k>" and
# "row<i>"; "shared" appears in segments 0 and 2 only.
DOC_TEXTS = [f"common topic{i // 4} row{i}" + (" shared" if i // 4 in (0, 2) else "") for i in range(16)]


def text_indexed_files():
    return fw.commit_files({
        "ids": fw.tensor("generic", "int64", [scalar(np.int64, i) for i in range(len(DOC_TEXTS))],
                         fixed_shape=(1,)),
        "doc": fw.tensor("text", "str", [((1,), t.encode()) for t in DOC_TEXTS], per_chunk=5,
                         vdb_indexes=[fw.inverted_descriptor("inv1")],
                         extra_files={"vdb_indexes/" + k: v
                                      for k, v in fw.inverted_index(DOC_TEXTS, "inv1", 4).items()}),
    })


def contains_ids(url, word, dialect="sqx"):
    view = _morvenic.sqx.query(f"SELECT ids FROM \"{url}\" WHERE CONTAINS(doc, '{word}')", dialect=dialect)
    return sorted(int(v) for v in np.asarray(column(view, "ids")).reshape(-1)) if len(view) else []


@pytest.mark.parametrize("word, segments", [
    ("topic1", ["seg1"]),
    ("shared", ["seg0", "seg2"]),
    ("row13", ["seg3"]),
    ("absent", []),
])
def test_a_text_query_reads_only_the_segments_its_bloom_filters_select(word, segments):
    url = put_in_memory(text_indexed_files())
    assert contains_ids(url, word) == [i for i, t in enumerate(DOC_TEXTS) if word in t.split()]
    # The segments fetched (and copied into the cache) are those whose bloom
    # filters may hold the word.
    cached = sorted(f.rsplit("_inv_", 1)[1] for f in cache_files_of(url) if "_inv_" in f)
    assert cached == segments


@pytest.mark.parametrize("dtype", ["uint32", "uint64"])
def test_shapes_come_from_the_hidden_shapes_tensor_in_its_own_width(tmp_path, dtype):
    # "boxes" links "_boxes_shape", a hidden tensor holding each row's shape
    # as integers of its own dtype; the stored shapes there differ from the
    # chunks' own on purpose, so only that tensor can give them.
    rows = [((2 + i % 2,), np.arange(2 + i % 2, dtype=np.float32).tobytes()) for i in range(4)]
    recorded = [(3, 4, 5), (6,), (7, 8), (9, 10, 11, 12, 13)]
    shape_rows = [((len(r),), np.array(r, dtype=dtype).tobytes()) for r in recorded]
    files = fw.commit_files({
        "boxes": fw.tensor("generic", "float32", rows, links={"_boxes_shape": {"extend": "shape"}}),
        "_boxes_shape": fw.tensor("generic", dtype, shape_rows),
    }, hidden=("_boxes_shape",))
    root = str(tmp_path / "shapes")
    fw.write_tree(root, files)
    view = _morvenic.sqx.query(f'SELECT SHAPE(boxes) AS s FROM "{root}"')
    assert [list(np.asarray(v).reshape(-1)) for v in column(view, "s")] == [list(r) for r in recorded]


def test_an_embedding_in_compressed_chunks_reads_as_one_block(tmp_path):
    # Compressed chunks make a tensor non-static; an embedding column still
    # reads its rows as one (rows, dimensions) block.
    root = str(tmp_path / "zemb")
    fw.write_tree(root, fw.commit_files({
        "emb": fw.tensor("embedding", "float32", [((DIM,), e.tobytes()) for e in EMB], per_chunk=5,
                         fixed_shape=(DIM,), chunk_compression="zlib")}))
    view = _morvenic.sqx.query(f'SELECT emb FROM "{root}"')
    read = np.asarray(column(view, "emb"))
    assert read.shape == EMB.shape
    np.testing.assert_array_equal(read, EMB)


@pytest.mark.parametrize("row", [0, 4, 5, ROWS - 1])
def test_single_text_and_polygon_rows_read_as_written(url, row):
    # One row at a time, text and polygons view the chunk's bytes in place;
    # what reaches Python is what was written, also once the view is gone.
    view = _morvenic.sqx.query(f'SELECT text, polys FROM "{url}"')
    text, polys = view["text"][row], view["polys"][row]
    del view
    gc.collect()
    assert text == TEXTS[row]
    assert len(polys) == len(POLYGONS[row])
    for written, read in zip(POLYGONS[row], polys):
        np.testing.assert_array_equal(np.asarray(read), written)
