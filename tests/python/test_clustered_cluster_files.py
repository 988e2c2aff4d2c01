"""The members of a clustered index's clusters are read when a search first
probes them, through a mapping of their files on a local filesystem: the
first searches of an index opened afresh answer as numpy does over the rows
written, and a cluster file another program cuts or writes again under the
mapping fails the search with the file named, never ends the process, and is
read again once it is whole."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _morvenic

DIM = 128
ROWS = 3000
KINDS = ["clustered", "clustered_quantized"]
CHANGED = "changed while it was mapped"


def embedding(kind):
    if kind == "clustered_quantized":
        return _morvenic.types.Embedding(DIM, index_type=_morvenic.types.QuantizationType.Binary)
    return _morvenic.types.Embedding(DIM)


def rows_around_directions(seed, rows):
    rng = np.random.default_rng(seed)
    middle = rng.standard_normal((30, DIM)) * 3
    v = middle[rng.integers(0, 30, rows)] + rng.standard_normal((rows, DIM))
    return v.astype(np.float32), (middle[:6] + rng.standard_normal((6, DIM))).astype(np.float32)


def literal(q):
    return "ARRAY[" + ", ".join(repr(float(x)) for x in q) + "]"


def exact_best(v, q, order, k=10):
    if order == "cosine":
        scores = -(v.astype(np.float64) @ q) / (np.linalg.norm(v, axis=1) * np.linalg.norm(q))
    else:
        scores = np.sqrt(((v.astype(np.float64) - q) ** 2).sum(axis=1))
    return np.argsort(scores, kind="stable")[:k].tolist()


def search(ds, q, order):
    by = f"COSINE_SIMILARITY(e, {literal(q)}) DESC" if order == "cosine" else f"L2_NORM(e - {literal(q)})"
    r = ds.query(f"SELECT id ORDER BY {by} LIMIT 10")
    return r["id"][0:len(r)].tolist()


def build(path, kind, v):
    ds = _morvenic.create(path, schema={"id": "int64", "e": embedding(kind)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(len(v), dtype=np.int64), "e": v})
    ds.commit("rows")


def opened_afresh(path):
    """The dataset opened again: its index has read no cluster yet. Every
    cluster is probed."""
    ds = _morvenic.open(path)
    ds.query_config.accuracy_factor = 1000
    ds.query_config.cluster_search_accuracy_factor = 1e6
    return ds


def index_files(path):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(path)
                  if os.sep + "i" + os.sep in root + os.sep for name in names)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("order", ["cosine", "l2"])
def test_the_first_searches_of_an_index_opened_afresh_give_the_exact_best_rows(tmp_path, kind, order):
    v, queries = rows_around_directions(3, ROWS)
    build(str(tmp_path / "ds"), kind, v)
    ds = opened_afresh(str(tmp_path / "ds"))
    for q in queries:
        assert search(ds, q, order) == exact_best(v, q, order)


def test_more_cluster_files_than_are_mapped_at_once_give_the_exact_best_rows(tmp_path):
    """Two indexes of 200 clusters each, read cold one after the other: the
    files past the mappings' budget are read into memory."""
    data = [rows_around_directions(seed, ROWS) for seed in (5, 6)]
    for n, (v, _) in enumerate(data):
        build(str(tmp_path / f"ds{n}"), "clustered", v)
    opened = [opened_afresh(str(tmp_path / f"ds{n}")) for n in range(len(data))]
    for ds, (v, queries) in zip(opened, data):
        for q in queries[:2]:
            assert search(ds, q, "cosine") == exact_best(v, q, "cosine")


def cut(name, content):
    # Past its first page, so that a read of the mapping faults there.
    with open(name, "r+b") as f:
        f.truncate(min(len(content), 100))


def written_again(name, content):
    # The same bytes written in place: only the file's status tells.
    with open(name, "r+b") as f:
        f.write(content)


def search_through_a_change(path, kind, change):
    """Builds the index, searches it, changes every index file with `change`,
    searches again (which must fail naming the file), puts the files back
    and searches on. Run in a process of its own: the mappings' budget is
    the process's, and a fault that ended the process would show there."""
    v, queries = rows_around_directions(9, ROWS)
    build(path, kind, v)
    ds = opened_afresh(path)
    q = queries[0]
    assert search(ds, q, "cosine") == exact_best(v, q, "cosine")
    files = index_files(path)
    assert files
    originals = {}
    for name in files:
        with open(name, "rb") as f:
            originals[name] = f.read()
        change(name, originals[name])
    with pytest.raises(Exception, match=CHANGED) as failed:
        search(ds, q, "cosine")
    assert "The file '" in str(failed.value)
    for name in files:
        with open(name, "wb") as f:
            f.write(originals[name])
    for q in queries:
        assert search(ds, q, "cosine") == exact_best(v, q, "cosine")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("change", ["cut", "written_again"])
def test_a_cluster_file_changed_under_its_mapping_fails_the_search_and_is_read_again_once_whole(tmp_path, kind,
                                                                                               change):
    in_own_process(f"search_through_a_change({str(tmp_path / 'ds')!r}, {kind!r}, t.{change})")


def search_from_threads(path, kind):
    """Six threads search an index opened afresh: some map a cluster's file
    while others scan the clusters mapped already, and every answer is
    numpy's. Run in a process of its own, so that the files are mapped
    whatever earlier tests hold."""
    v, queries = rows_around_directions(13, ROWS)
    build(path, kind, v)
    ds = opened_afresh(path)
    expected = [exact_best(v, q, order) for q in queries for order in ("cosine", "l2")]
    start = threading.Barrier(6)
    errors = []

    def searcher(first):
        try:
            start.wait(timeout=60)
            for n in range(len(expected)):
                i = (first + n) % len(expected)
                assert search(ds, queries[i // 2], ("cosine", "l2")[i % 2]) == expected[i], i
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=searcher, args=(2 * t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
        assert not t.is_alive(), "a thread did not finish"
    assert not errors, errors


def in_own_process(call):
    script = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
              "import test_clustered_cluster_files as t\n"
              f"t.{call}\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("kind", KINDS)
def test_threads_searching_an_index_opened_afresh_give_the_exact_best_rows(tmp_path, kind):
    in_own_process(f"search_from_threads({str(tmp_path / 'ds')!r}, {kind!r})")
