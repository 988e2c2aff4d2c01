"""PostgreSQL-dialect filters that keep some rows of each 2048-row block
return every column of the kept rows with its own values: fixed-width
columns of every width, NULLs where they were written, texts short and long,
at row counts around the blocks, with rows pending and rows deleted;
and the same when the filter reads columns the query does not return;
compared with numpy over the values written."""
import numpy as np
import pytest

import _morvenic

SIZES = [1, 2047, 2048, 2049, 6_147]
WORDS = ["", "a", "word", "a text longer than twelve bytes", "ünïcödé, also longer than twelve"]


def values_of(ids):
    """Every column's values for rows `ids`, as written."""
    return {
        "id": ids.astype(np.int64),
        "b": (ids % 3 == 0),
        "i8": ((ids * 37) % 251 - 125).astype(np.int8),
        "i16": ((ids * 7919) % 60_000 - 30_000).astype(np.int16),
        "i32": (ids * 104_729 % 2_000_003 - 1_000_000).astype(np.int32),
        "f32": ((ids * 7919) % 1024 / 1024).astype(np.float32),
        "f64": (ids * 0.125 - 3.0).astype(np.float64),
        "n": [None if i % 5 == 2 else int(i) * 3 for i in ids.tolist()],
        "t": [WORDS[i % len(WORDS)] for i in ids.tolist()],
    }


SCHEMA = {"id": "int64", "b": "bool", "i8": "int8", "i16": "int16", "i32": "int32", "f32": "float32",
          "f64": "float64", "n": _morvenic.types.Nullable("int64"), "t": "text"}
COLUMNS = list(SCHEMA)

# Filters and the numpy mask of the rows each keeps, over the columns above.
FILTERS = [
    ("f32 > 0.5", lambda v, ids: v["f32"] > 0.5),
    ("id % 2048 = 2047 OR id % 2048 = 0", lambda v, ids: (ids % 2048 == 2047) | (ids % 2048 == 0)),
    ("n IS NULL", lambda v, ids: np.array([x is None for x in v["n"]], dtype=bool)),
    ("n > 900 AND i16 < 0", lambda v, ids: np.array([x is not None and x > 900 for x in v["n"]]) & (v["i16"] < 0)),
    ("id % 7 <> 0 AND f64 < 100", lambda v, ids: (ids % 7 != 0) & (v["f64"] < 100)),
    ("b", lambda v, ids: v["b"]),
]


# Filters whose columns the query does not return, with the columns it does.
NARROW = [
    (["id"], "f32 > 0.5"),
    (["t", "i8"], "f32 > 0.5 AND n IS NULL"),
    (["b", "t"], "id % 7 <> 0 AND f64 < 100"),
    (["n"], "i16 < 0 AND i32 > 0"),
    (["id"], "t LIKE 'a%'"),
    (["f64", "i8"], "id % 2048 = 2047 OR id % 2048 = 0"),
]


def column(result, name):
    return list(result[name][0:len(result)])


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return value.decode()
    if value is None or isinstance(value, str):
        return value
    return np.asarray(value).item()


def check(ds, ids, where, mask):
    result = ds.query(f"SELECT {', '.join(COLUMNS)} FROM morvenic WHERE {where} ORDER BY id", dialect="postgres")
    kept = ids[mask]
    wanted = values_of(kept)
    assert len(result) == len(kept), where
    for name in COLUMNS:
        got = [plain(v) for v in column(result, name)]
        expected = [plain(v) for v in wanted[name]]
        assert got == expected, (where, name)


def make_rows(tmp_path, rows, change):
    """The dataset of `rows` rows, with rows pending or deleted after the
    commit as `change` says; its ids and their values."""
    ds = _morvenic.create(str(tmp_path / "ds"), schema=SCHEMA)
    ids = np.arange(rows, dtype=np.int64)
    ds.append(values_of(ids))
    ds.commit("rows")
    if change == "pending":
        more = np.arange(rows, rows + 2_501, dtype=np.int64)
        ds.append(values_of(more))
        ids = np.concatenate([ids, more])
    elif change == "deleted" and rows > 1:
        gone = sorted({0, rows // 2, rows - 1})
        for row in reversed(gone):
            ds.delete(row)
        ds.commit("deleted")
        ids = np.delete(ids, gone)
    return ds, ids, values_of(ids)


@pytest.mark.parametrize("rows", SIZES)
@pytest.mark.parametrize("change", ["committed", "pending", "deleted"])
def test_kept_rows_keep_their_values_in_every_column(tmp_path, rows, change):
    ds, ids, values = make_rows(tmp_path, rows, change)
    for where, keeps in FILTERS:
        check(ds, ids, where, keeps(values, ids))


@pytest.mark.parametrize("rows", SIZES)
@pytest.mark.parametrize("change", ["committed", "pending", "deleted"])
def test_filters_on_columns_not_returned_keep_the_rows_of_the_returned_ones(tmp_path, rows, change):
    ds, ids, values = make_rows(tmp_path, rows, change)
    x = {name: np.asarray(values[name], dtype=object) for name in COLUMNS}
    n = np.array([v is not None for v in values["n"]])
    masks = {
        "f32 > 0.5": values["f32"] > 0.5,
        "f32 > 0.5 AND n IS NULL": (values["f32"] > 0.5) & ~n,
        "id % 7 <> 0 AND f64 < 100": (ids % 7 != 0) & (values["f64"] < 100),
        "i16 < 0 AND i32 > 0": (values["i16"] < 0) & (values["i32"] > 0),
        "t LIKE 'a%'": np.array([w.startswith("a") for w in values["t"]], dtype=bool),
        "id % 2048 = 2047 OR id % 2048 = 0": (ids % 2048 == 2047) | (ids % 2048 == 0),
    }
    for names, where in NARROW:
        result = ds.query(f"SELECT {', '.join(names)} FROM morvenic WHERE {where}", dialect="postgres")
        mask = masks[where]
        assert len(result) == int(mask.sum()), where
        for name in names:
            got = [plain(v) for v in column(result, name)]
            assert got == [plain(v) for v in x[name][mask]], (where, name)
        count = ds.query(f"SELECT count(*) AS c FROM morvenic WHERE {where}", dialect="postgres")
        assert plain(column(count, "c")[0]) == int(mask.sum()), where
    groups = ds.query("SELECT i8 % 3 AS k, count(*) AS c, sum(id) AS s FROM morvenic WHERE f32 > 0.5 AND n IS NULL "
                      "GROUP BY k ORDER BY k", dialect="postgres")
    mask = masks["f32 > 0.5 AND n IS NULL"]
    # The engine's % keeps the sign of the dividend, as C's does.
    k = np.fmod(values["i8"][mask].astype(np.int64), 3)
    expected = [(int(key), int((k == key).sum()), int(ids[mask][k == key].sum())) for key in np.unique(k)]
    got = list(zip(*(map(plain, column(groups, name)) for name in ("k", "c", "s"))))
    assert got == expected
