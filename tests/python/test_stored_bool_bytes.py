"""A bool column whose stored value bytes hold something other than 0 and 1
(a damaged or foreign file) reads every byte other than 0 as true, the way
numpy tests such a byte, on every path: reads to numpy, filters, casts and
reductions in both query dialects. The datafile is laid out here byte by
byte, not by our writer.
"""
import os
import struct

import numpy as np
import pytest

import _morvenic

# Every high-bit pattern that matters: 2, 0x80, 0xFF and neighbours, among
# zeros and ones, over several vector blocks and a ragged tail.
STORED = bytes([0, 1, 2, 0x80, 0xFF, 0, 0x7F, 1, 3, 0, 0x40, 0xFE] * 11 + [0, 0x80, 1])
TRUTH = np.frombuffer(STORED, np.uint8) != 0
ROWS = len(STORED)


def chunk_file(values):
    """One chunk of scalar one-byte samples: the version text, one shape run
    of no extents up to the last sample, one byte run of one byte per sample
    from offset 0 up to the last sample, then the sample bytes."""
    last = len(values) - 1
    return (bytes([5]) + b"4.7.4" + struct.pack("<3I", 1, 1, last) + struct.pack("<I", 1)
            + struct.pack("<3I", 1, 0, last) + values)


def data_files(path):
    return [os.path.join(d, f) for d, _, names in os.walk(path) if "_morvenic_log" not in d for f in names]


@pytest.fixture(scope="module", params=[1, 9], ids=["one datafile", "nine datafiles"])
def path(tmp_path_factory, request):
    """The rows in one commit, or in nine commits of 15 rows each: reads of a
    range over many small datafiles copy their rows by other means than the
    reads of one datafile."""
    path = str(tmp_path_factory.mktemp("boolbytes") / "ds")
    ds = _morvenic.create(path, schema={"b": "bool"})
    step = ROWS // request.param
    pieces = [slice(start, start + step) for start in range(0, ROWS, step)]
    # The rows written hold the same truth as the stored bytes, so that what
    # the log records of them agrees with the bytes put in their place.
    stored = {}
    for piece in pieces:
        ds.append({"b": TRUTH[piece]})
        ds.commit("rows")
        new = [name for name in data_files(path) if name not in stored]
        assert len(new) == 1
        stored[new[0]] = STORED[piece]
        with open(new[0], "rb") as f:
            assert f.read() == chunk_file(TRUTH[piece].astype(np.uint8).tobytes())
    del ds
    assert sorted(data_files(path)) == sorted(stored)
    for name, values in stored.items():
        with open(name, "wb") as f:
            f.write(chunk_file(values))
    return path


def as_bytes(values):
    got = np.asarray(values)
    assert got.dtype == np.bool_
    return got.reshape(-1).view(np.uint8)


def expected_bytes(index=slice(None)):
    return TRUTH[index].astype(np.uint8).reshape(-1)


RANDOM = np.random.default_rng(3).integers(0, ROWS, 40).tolist()


@pytest.mark.parametrize("index", [slice(None), slice(1, 6), slice(60, ROWS), 2, 3, 4, 6, RANDOM, [4, 3, 2, 0]],
                         ids=repr)
def test_rows_read_to_numpy_as_true_for_every_byte_other_than_zero(path, index):
    ds = _morvenic.open(path)
    np.testing.assert_array_equal(as_bytes(ds["b"][index]), expected_bytes(index))
    if isinstance(index, int):
        np.testing.assert_array_equal(as_bytes(ds[index]["b"]), expected_bytes(index))


def test_batches_read_as_true_for_every_byte_other_than_zero(path):
    batches = [batch["b"] for batch in _morvenic.open_read_only(path).batches(50)]
    np.testing.assert_array_equal(np.concatenate([as_bytes(b) for b in batches]), expected_bytes())


FILTERS = [
    ("WHERE b", TRUTH),
    ("WHERE b = true", TRUTH),
    ("WHERE true = b", TRUTH),
    ("WHERE b != false", TRUTH),
    ("WHERE NOT b", ~TRUTH),
    ("WHERE b = false", ~TRUTH),
]


@pytest.mark.parametrize("dialect", ["sqx", "postgres"])
@pytest.mark.parametrize("where, selected", FILTERS, ids=[w for w, _ in FILTERS])
def test_filters_select_the_rows_numpy_tests_as_true(path, dialect, where, selected):
    view = _morvenic.sqx.query(f'SELECT b FROM "{path}" {where}', dialect=dialect)
    assert len(view) == int(selected.sum())
    np.testing.assert_array_equal(as_bytes(view["b"][:]), TRUTH[selected].astype(np.uint8))


def test_query_on_the_dataset_filters_as_numpy_tests(path):
    ds = _morvenic.open(path)
    assert len(ds.query("SELECT * WHERE b")) == int(TRUTH.sum())
    assert len(ds.query("SELECT * WHERE b = true")) == int(TRUTH.sum())
    assert len(ds.query("SELECT * WHERE NOT b")) == int((~TRUTH).sum())


def test_row_reductions_read_the_truth(path):
    view = _morvenic.sqx.query(f'SELECT SUM(b) AS s, ANY(b) AS a, ALL(b) AS l FROM "{path}"')
    for name in ["s", "a", "l"]:
        np.testing.assert_array_equal(as_bytes(view[name][:]), expected_bytes())


def test_casts_and_aggregates_count_the_truth(path):
    view = _morvenic.sqx.query(f'SELECT CAST(b AS INT) AS i, CAST(b AS DOUBLE) AS d FROM "{path}"',
                               dialect="postgres")
    np.testing.assert_array_equal(np.asarray(view["i"][:]).reshape(-1), TRUTH.astype(np.int32))
    np.testing.assert_array_equal(np.asarray(view["d"][:]).reshape(-1), TRUTH.astype(np.float64))
    view = _morvenic.sqx.query(
        f'SELECT SUM(CAST(b AS INT)) AS s, bool_or(b) AS a, bool_and(b) AS c, '
        f'count(*) FILTER (WHERE b) AS n FROM "{path}"', dialect="postgres")
    assert int(np.asarray(view["s"][:]).reshape(-1)[0]) == int(TRUTH.sum())
    assert bool(np.asarray(view["a"][:]).reshape(-1)[0]) == bool(TRUTH.any())
    assert bool(np.asarray(view["c"][:]).reshape(-1)[0]) == bool(TRUTH.all())
    assert int(np.asarray(view["n"][:]).reshape(-1)[0]) == int(TRUTH.sum())
