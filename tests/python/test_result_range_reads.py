"""Ranges of a query's result, read at every length around the ones read at
once on the calling thread (4,096 rows through the cached readers, 65,536 in
all), give the values numpy selects from the rows written, for the whole
result and for ranges inside it."""
import numpy as np
import pytest

import _morvenic

ROWS = 140_000


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("result_ranges") / "ds"),
                          schema={"id": "int64", "x": "float32", "t": "str"})
    ids = np.arange(ROWS, dtype=np.int64)
    x = (ids % 997).astype(np.float32) / 7
    ds.append({"id": ids, "x": x, "t": [f"t{i}" for i in range(ROWS)]})
    ds.commit("rows")
    return ds, ids, x


@pytest.mark.parametrize("count", [1, 4095, 4096, 4097, 46763, 65535, 65536, 65537, 100_000], ids=str)
def test_ranges_of_a_result_give_numpys_values(written, count):
    ds, ids, x = written
    result = ds.query(f"SELECT id, x, t FROM morvenic WHERE id < {count}", dialect="postgres")
    assert len(result) == count
    order = np.argsort(np.asarray(result["id"][0:count]).reshape(-1), kind="stable")
    got_ids = np.asarray(result["id"][0:count]).reshape(-1)
    np.testing.assert_array_equal(np.sort(got_ids), ids[:count])
    np.testing.assert_array_equal(np.asarray(result["x"][0:count]).reshape(-1)[order], x[:count])
    texts = result["t"][0:count]
    texts = texts.tolist() if hasattr(texts, "tolist") else list(texts)
    assert [texts[k][0] if isinstance(texts[k], list) else texts[k] for k in order] == \
        [f"t{i}" for i in range(count)]
    for start, stop in ((1, count - 1), (count // 3, count // 2 + 1), (count - 1, count)):
        if start < stop:
            np.testing.assert_array_equal(np.asarray(result["id"][start:stop]).reshape(-1), got_ids[start:stop])
            np.testing.assert_array_equal(np.asarray(result["x"][start:stop]).reshape(-1),
                                          x[got_ids[start:stop]])
