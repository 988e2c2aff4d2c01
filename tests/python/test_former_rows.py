"""Former-format datasets written as bytes by the test writer: tensors of
different lengths, a damaged tensor metadata file, linked objects stored
without a sample compression, single list and tag rows, per-sample
information through queries and text search without a stored index. Every
value is compared with the values written."""
import json
import logging
import pathlib
import uuid

import numpy as np
import pytest

import _morvenic
from log_records import wait_for_record
import former_writer as fw


def scalar(dtype, value):
    return ((1,), np.array([value], dtype=dtype).tobytes())


def ids_tensor(n):
    return fw.tensor("generic", "int64", [scalar(np.int64, 10 * i) for i in range(n)], per_chunk=3,
                     fixed_shape=(1,))


def texts_tensor(texts):
    return fw.tensor("text", "str", [((1,), t.encode()) for t in texts], per_chunk=2)


def write(tmp_path, tensors, **kwargs):
    root = tmp_path / ("ds-" + uuid.uuid4().hex[:8])
    fw.write_tree(str(root), fw.commit_files(tensors, **kwargs))
    return str(root)


def column(view, name):
    return view[name][0:len(view)]


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_the_dataset_is_as_long_as_its_shortest_tensor(tmp_path, dialect):
    texts = [f"t{i}" for i in range(4)]
    root = write(tmp_path, {"a": ids_tensor(7), "b": texts_tensor(texts), "c": ids_tensor(3)})
    view = _morvenic.sqx.query(f'SELECT * FROM "{root}"', dialect=dialect)
    assert len(view) == 3
    np.testing.assert_array_equal(np.asarray(column(view, "a")).reshape(-1), [0, 10, 20])
    assert [str(t) for t in column(view, "b")] == texts[:3]
    np.testing.assert_array_equal(np.asarray(column(view, "c")).reshape(-1), [0, 10, 20])
    # The loader plans batches over the same rows.
    loop = _morvenic._Prefetcher(_morvenic.sqx.query(f'SELECT a FROM "{root}"'), batch_size=2)
    assert len(loop) == 2
    assert [list(np.asarray(b["a"]).reshape(-1)) for b in loop] == [[0, 10], [20]]


def test_a_damaged_tensor_meta_leaves_that_tensor_unloaded_and_the_rest_readable(tmp_path, caplog):
    root = write(tmp_path, {"a": ids_tensor(5), "broken": ids_tensor(5)})
    path = pathlib.Path(root) / "broken" / "tensor_meta.json"
    good = path.read_bytes()
    path.write_bytes(good[: len(good) // 2])
    with caplog.at_level(logging.WARNING, logger="morvenic"):
        view = _morvenic.sqx.query(f'SELECT a FROM "{root}"')
        np.testing.assert_array_equal(np.asarray(column(view, "a")).reshape(-1), [0, 10, 20, 30, 40])
        # Reading the damaged tensor loads it again and fails.
        with pytest.raises(Exception):
            _morvenic.sqx.query(f'SELECT broken FROM "{root}"')["broken"][0]
        wait_for_record(caplog, "broken/tensor_meta.json")
    # Once the file is sound again, the same dataset object reads it.
    path.write_bytes(good)
    view = _morvenic.sqx.query(f'SELECT broken FROM "{root}"')
    np.testing.assert_array_equal(np.asarray(column(view, "broken")).reshape(-1), [0, 10, 20, 30, 40])


@pytest.mark.parametrize("dtype, shape", [("uint8", (5,)), ("int16", (2, 3)), ("float32", (4,))])
def test_linked_objects_without_sample_compression_take_their_rows_shape(tmp_path, dtype, shape):
    values = [np.arange(np.prod(shape), dtype=dtype).reshape(shape) * (k + 1) for k in range(3)]
    links = []
    for k, v in enumerate(values):
        p = tmp_path / f"o{k}.bin"
        p.write_bytes(v.tobytes())
        links.append(str(p))
    # The link chunk records each linked object's shape with its link text.
    stored = [(shape, link.encode()) for link in links]
    root = write(tmp_path, {"raw": fw.tensor("generic", dtype, stored, per_chunk=2, creds=[(0, 2)])})
    view = _morvenic.sqx.query(f'SELECT raw FROM "{root}"')
    for k, v in enumerate(values):
        got = np.asarray(view["raw"][k])
        assert got.dtype == v.dtype
        np.testing.assert_array_equal(got, v)


def test_a_linked_object_that_does_not_fit_its_rows_shape_is_an_error(tmp_path):
    p = tmp_path / "short.bin"
    p.write_bytes(bytes(range(3)))
    root = write(tmp_path, {"raw": fw.tensor("generic", "uint8", [((5,), str(p).encode())], creds=[(0, 0)])})
    with pytest.raises(Exception, match="3 bytes does not fit its stored shape"):
        _morvenic.sqx.query(f'SELECT raw FROM "{root}"')["raw"][0]


LIST_ROWS = [
    ([1, 2, -3], np.int32, [1, 2, -3]),
    ([0.5, 1], np.float32, [0.5, 1.0]),
    ([True, 0], np.bool_, [True, False]),
]


def test_single_list_and_tag_rows_are_typed_by_their_first_element(tmp_path):
    docs = [r for r, _, _ in LIST_ROWS] + [["a", "b"], "x", [None, 1], [{}, 1]]
    rows = [((1,), json.dumps(d).encode()) for d in docs]
    tags = [((1,), json.dumps(d).encode()) for d in (["p", "q"], [7])]
    root = write(tmp_path, {"lists": fw.tensor("list", "Any", rows, per_chunk=3),
                            "tags": fw.tensor("tag", "str", tags + tags[:1] * (len(rows) - 2))})
    view = _morvenic.sqx.query(f'SELECT lists, tags FROM "{root}"')
    for k, (_, dtype, expected) in enumerate(LIST_ROWS):
        got = np.asarray(view["lists"][k])
        assert got.dtype == dtype, k
        np.testing.assert_array_equal(got, np.array(expected, dtype=dtype))
    assert [str(s) for s in view["lists"][3]] == ["a", "b"]
    # A document that is no array is a list of one empty string.
    assert [str(s) for s in view["lists"][4]] == [""]
    # A null or empty first element: an empty list of dictionaries.
    for k in (5, 6):
        assert len(view["lists"][k]) == 0
    assert [str(s) for s in view["tags"][0]] == ["p", "q"]
    assert np.asarray(view["tags"][1]).dtype == np.int32


def test_a_single_list_row_of_objects_is_refused_with_its_text(tmp_path):
    rows = [((1,), json.dumps([{"a": 1}]).encode())]
    root = write(tmp_path, {"lists": fw.tensor("list", "Any", rows)})
    with pytest.raises(Exception, match=r"The given json '\[\{\"a\":1\}\]' is not an array."):
        _morvenic.sqx.query(f'SELECT lists FROM "{root}"')["lists"][0]


def info_tensors(n, longer=0):
    infos = [((1,), json.dumps({"row": i, "name": f"s{i}"}).encode()) for i in range(n + longer)]
    return {
        "bx": fw.tensor("generic", "float32", [((2,), np.array([i, -i], np.float32).tobytes())
                                               for i in range(n + longer)],
                        links={"_bx_info": {"extend": "info"}}),
        "_bx_info": fw.tensor("json", "Any", infos),
        "ids": ids_tensor(n),
    }


@pytest.mark.parametrize("longer", [0, 2])
def test_sample_info_of_a_former_tensor_is_reachable_from_queries(tmp_path, longer):
    root = write(tmp_path, info_tensors(4, longer), hidden=("_bx_info",))
    view = _morvenic.sqx.query(f'SELECT SAMPLE_INFO(bx) AS info FROM "{root}"')
    assert len(view) == 4
    got = [view["info"][i] for i in range(4)]
    as_plain = [{k: (v.item() if isinstance(v, np.ndarray) else v) for k, v in dict(g).items()} for g in got]
    assert as_plain == [{"row": i, "name": f"s{i}"} for i in range(4)]


WORDS = ["red fox", "blue sky", "fox trot", "green", "a fox", "reddish"]


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
def test_contains_without_a_stored_index_gives_the_scan_answer(tmp_path, dialect):
    root = write(tmp_path, {"doc": texts_tensor(WORDS), "ids": ids_tensor(len(WORDS))})
    view = _morvenic.sqx.query(f"SELECT ids FROM \"{root}\" WHERE CONTAINS(doc, 'fox')", dialect=dialect)
    got = sorted(int(v) for v in np.asarray(column(view, "ids")).reshape(-1)) if len(view) else []
    assert got == [10 * i for i, w in enumerate(WORDS) if "fox" in w]


def test_an_unknown_index_kind_is_logged_not_printed(tmp_path):
    import subprocess
    import sys
    import textwrap
    rows = [((1,), w.encode()) for w in WORDS]
    root = write(tmp_path, {"doc": fw.tensor("text", "str", rows, vdb_indexes=[{"id": "x", "type": "ivf"}])})
    script = textwrap.dedent(f"""
        import logging, sys
        import _morvenic
        if sys.argv[1] == "configured":
            logging.basicConfig(level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
        view = _morvenic.sqx.query('SELECT doc FROM "{root}"')
        assert [str(t) for t in view["doc"][0:len(view)]] == {WORDS!r}
    """)
    import os
    env = dict(os.environ)
    quiet = subprocess.run([sys.executable, "-c", script, "plain"], capture_output=True, text=True, env=env, timeout=60)
    assert quiet.returncode == 0, quiet.stderr
    assert "invalid index header." not in quiet.stderr
    logged = subprocess.run([sys.executable, "-c", script, "configured"], capture_output=True, text=True, env=env,
                            timeout=60)
    assert logged.returncode == 0, logged.stderr
    assert "morvenic INFO invalid index header." in logged.stderr


def png_rows(n):
    rng = np.random.default_rng(5)
    images = [rng.integers(0, 256, size=(2, 3, 3), dtype=np.uint8) for _ in range(n)]
    return images, [(i.shape, fw.png(i)) for i in images]


@pytest.mark.parametrize("damage", ["empty", "half"])
def test_a_damaged_chunk_index_is_an_error_naming_it(tmp_path, damage):
    images, rows = png_rows(6)
    root = write(tmp_path, {"image": fw.tensor("image", "uint8", rows, per_chunk=2, sample_compression="png"),
                            "ids": ids_tensor(6)})
    index = pathlib.Path(root) / "image" / "chunks_index" / "unsharded"
    data = index.read_bytes()
    index.write_bytes(b"" if damage == "empty" else data[: len(data) // 2])
    view = _morvenic.sqx.query(f'SELECT image, ids FROM "{root}"')
    # The range read that used to read past the loaded chunks.
    with pytest.raises(RuntimeError, match="image/chunks_index/unsharded"):
        view["image"][0:6]
    with pytest.raises(RuntimeError, match="image/chunks_index/unsharded"):
        view["image"][5]
    np.testing.assert_array_equal(np.asarray(view["ids"][0:6]).reshape(-1), 10 * np.arange(6))
    if damage == "half":
        # What the cut file still covers reads as written.
        np.testing.assert_array_equal(np.asarray(view["image"][0]), images[0])


def test_a_chunk_without_byte_rows_reads_its_row_alone_as_in_a_slice(tmp_path):
    # The chunk is laid out byte by byte: version, one shape row (3, last
    # local index 0), no byte-position rows (K = 0), then the payload, which
    # runs to the end of the file.
    value = np.array([7, -8, 9], np.int16)
    root = write(tmp_path, {"a": fw.tensor("generic", "int16", [((3,), value.tobytes())])})
    [chunk] = (pathlib.Path(root) / "a" / "chunks").iterdir()
    chunk.write_bytes(fw.version_bytes("2.8.1") + fw.u32s(1, 2, 3, 0) + fw.u32s(0) + value.tobytes())
    view = _morvenic.sqx.query(f'SELECT * FROM "{root}"')
    assert len(view) == 1
    np.testing.assert_array_equal(np.asarray(view["a"][0]), value)
    np.testing.assert_array_equal(np.asarray(view["a"][0:1]), [value])
    np.testing.assert_array_equal(np.asarray(view[0]["a"]), value)
