import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB


@pytest.fixture
def duck():
    d = DuckDB()
    yield d
    d.close()


TABLE = """
SELECT * FROM (VALUES
  (1::BIGINT, 1.5::DOUBLE, 'a', TRUE, DATE '1970-01-03', TIMESTAMP '1970-01-01 00:00:01', [1, 2]::INTEGER[],
   7::INTEGER, 2.5::FLOAT, 3::UTINYINT),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (-3, -0.25, 'ccc', FALSE, DATE '1969-12-31', TIMESTAMP '1970-01-01 00:00:00.5', [3]::INTEGER[], -7, -1, 255)
) t(i, f, s, b, d, ts, l, i32, f32, u8)
"""


def values(ds, column):
    return [ds[column][k] for k in range(len(ds))]


def test_parquet_columns_map_to_column_types_and_nulls_to_zero(duck, tmp_path):
    path = str(tmp_path / "t.parquet")
    duck.run(f"COPY ({TABLE}) TO '{path}' (FORMAT parquet)")
    for source in [path, open(path, "rb").read()]:
        ds = _morvenic.from_parquet(source)
        assert isinstance(ds, _morvenic.ReadOnlyDataset)
        assert len(ds) == 3
        dtypes = {c.name: str(c.dtype) for c in ds.schema.columns}
        assert dtypes["i"].startswith("int64") and dtypes["f"].startswith("float64")
        assert np.asarray(ds["i"][:]).tolist() == [1, 0, -3]
        assert np.asarray(ds["f"][:]).tolist() == [1.5, 0.0, -0.25]
        assert np.asarray(ds["b"][:]).tolist() == [True, False, False]
        # Days since the epoch, and the timestamp in its own unit (microseconds).
        assert np.asarray(ds["d"][:]).tolist() == [2, 0, -1]
        assert np.asarray(ds["ts"][:]).tolist() == [1_000_000, 0, 500_000]
        assert np.asarray(ds["i32"][:]).tolist() == [7, 0, -7]
        assert np.asarray(ds["f32"][:]).tolist() == [2.5, 0.0, -1.0]
        assert np.asarray(ds["u8"][:]).tolist() == [3, 0, 255]
        # A null string arrives empty, which the text column reads as None.
        assert values(ds, "s") == ["a", None, "ccc"]
        lists = [np.asarray(ds["l"][k]).tolist() for k in range(3)]
        assert lists[0] == [1, 2] and lists[2] == [3] and lists[1] == []


def test_csv_by_path_and_by_bytes(duck, tmp_path):
    path = str(tmp_path / "t.csv")
    duck.run(f"COPY (SELECT range AS n, 'row ' || range AS label, range * 0.5 AS half FROM range(5000)) "
             f"TO '{path}' (FORMAT csv, HEADER)")
    for source in [path, open(path, "rb").read()]:
        ds = _morvenic.from_csv(source)
        assert len(ds) == 5000
        assert np.asarray(ds["n"][:]).tolist() == list(range(5000))
        assert np.asarray(ds["half"][:]).tolist() == [k * 0.5 for k in range(5000)]
        assert str(ds["label"][4999]) == "row 4999"


@pytest.mark.parametrize("call, argument, error, match", [
    ("from_parquet", "/nonexistent/x.parquet", RuntimeError, "/nonexistent/x.parquet"),
    ("from_csv", "/nonexistent/x.csv", RuntimeError, "/nonexistent/x.csv"),
    ("from_parquet", b"/some/file/name.parquet", RuntimeError, ""),
    ("from_parquet", b"", RuntimeError, ""),
    ("from_parquet", bytearray(b"PAR1 not a path"), RuntimeError, "PAR1 not a path"),
    ("from_csv", 42, TypeError, ""),
])
def test_unreadable_inputs_fail(call, argument, error, match):
    with pytest.raises(error, match=match):
        getattr(_morvenic, call)(argument)


def test_an_unmapped_column_type_is_refused(duck, tmp_path):
    path = str(tmp_path / "blob.parquet")
    duck.run(f"COPY (SELECT 'x'::BLOB AS b) TO '{path}' (FORMAT parquet)")
    with pytest.raises(RuntimeError, match="^Unsupported Arrow type: binary$"):
        _morvenic.from_parquet(path)
