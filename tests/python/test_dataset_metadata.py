import gc
import itertools

import numpy as np
import pytest

import _morvenic

_names = itertools.count()


@pytest.fixture(params=["mem", "file"])
def url(request, tmp_path):
    if request.param == "mem":
        return f"mem://dataset-metadata-{next(_names)}"
    return f"file://{tmp_path}/ds"


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1]})
    ds.commit("c")
    return ds


def test_a_new_dataset_has_no_metadata(ds, url):
    for meta in (ds.metadata, _morvenic.open_read_only(url).metadata):
        assert meta.keys() == []
        assert meta.to_dict() == {}
        assert ("k" in meta) is False
        with pytest.raises(IndexError, match="Key not found"):
            meta["k"]


@pytest.mark.parametrize(
    "value",
    [1, -7, 2.5, True, "text", [1, 2, 3], ["a", "b"], {"x": 1, "y": [1, 2]}],
    ids=repr,
)
def test_a_set_value_is_seen_at_once_and_after_commit_and_reopen(ds, url, value):
    ds.metadata["k"] = value
    assert ds.metadata["k"] == value
    assert "k" not in _morvenic.open_read_only(url).metadata
    ds.commit("meta")
    assert ds.metadata["k"] == value
    assert _morvenic.open_read_only(url).metadata["k"] == value
    assert _morvenic.open(url).metadata.to_dict() == {"k": value}


def test_numpy_values_are_stored(ds, url):
    ds.metadata["v"] = np.arange(4, dtype=np.int32)
    ds.commit()
    assert list(_morvenic.open_read_only(url).metadata["v"]) == [0, 1, 2, 3]


def test_later_values_replace_earlier_ones_and_keys_are_sorted(ds, url):
    first = ds.metadata
    second = ds.metadata
    assert first is not second
    first["b"] = 1
    assert second["b"] == 1
    second["a"] = "x"
    first["b"] = 2
    ds.commit("one")
    ds.metadata["c"] = [1]
    ds.commit("two")
    reopened = _morvenic.open_read_only(url).metadata
    assert reopened.keys() == ["a", "b", "c"]
    assert reopened.to_dict() == {"a": "x", "b": 2, "c": [1]}


def test_metadata_object_keeps_its_dataset_alive(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    meta = ds.metadata
    del ds
    gc.collect()
    meta["k"] = "v"
    assert meta["k"] == "v"
    assert meta.keys() == ["k"]


def test_read_only_metadata_cannot_be_set(ds, url):
    ro = _morvenic.open_read_only(url).metadata
    assert type(ro) is _morvenic.ReadOnlyMetadata
    assert type(ds.metadata) is _morvenic.Metadata
    with pytest.raises(TypeError):
        ro["k"] = 1
    with pytest.raises(TypeError):
        ds.metadata[1] = 1


def test_many_metadata_commits_read_back_the_last_values(ds, url):
    for i in range(30):
        ds.metadata[f"k{i % 3}"] = i
        ds.commit(f"m{i}")
    assert _morvenic.open_read_only(url).metadata.to_dict() == {"k0": 27, "k1": 28, "k2": 29}


def test_threads_setting_and_reading_metadata_lose_no_entry(ds, url):
    import threading

    errors = []
    start = threading.Barrier(6)

    def writer(n):
        try:
            start.wait()
            for i in range(40):
                ds.metadata[f"w{n}-{i}"] = i
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def reader():
        try:
            start.wait()
            for _ in range(80):
                meta = ds.metadata
                for key in meta.keys():
                    meta[key]
                meta.to_dict()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    ds.commit("many")
    stored = _morvenic.open_read_only(url).metadata.to_dict()
    assert stored == {f"w{n}-{i}": i for n in range(4) for i in range(40)}
