"""Datasets and objects served by a local nginx, read over http://."""
import numpy as np
import pytest

import _morvenic
from nginx_server import nginx  # noqa: F401  (the fixture)


def test_reader_reads_whole_range_and_tail_of_an_object(nginx):
    www, url = nginx
    data = bytes(range(256)) * 40
    (www / "blob.bin").write_bytes(data)
    reader = _morvenic.storage.Reader(url + "/")
    cases = [((0, 0), data), ((10, 20), data[10:20]), ((100, 0), data[100:])]
    for (start, end), expected in cases:
        assert bytes(reader.get("blob.bin", start, end)) == expected
    assert reader.length("blob.bin") == len(data)
    assert reader.length("missing.bin") == -1


def test_a_dataset_in_a_served_directory_opens_read_only_over_http(nginx):
    www, url = nginx
    ds = _morvenic.create(str(www / "ds"), schema={"label": str, "score": np.float64})
    ds.append({"label": [f"r{i}" for i in range(1000)], "score": np.arange(1000, dtype=np.float64)})
    ds.commit("first")
    version = ds.version
    del ds

    remote = _morvenic.open_read_only(url + "/ds/")
    assert remote.version == version
    assert len(remote) == 1000
    assert remote["label"][998:1000] == ["r998", "r999"]
    assert np.array_equal(remote["score"][:], np.arange(1000, dtype=np.float64))
    with pytest.raises(Exception):
        _morvenic.open(url + "/ds/")
