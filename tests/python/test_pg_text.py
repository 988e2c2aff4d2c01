"""Text columns through the SQL bridge: every row's text reaches the engine
and comes back as written, whatever the row's length (inlined up to 12 bytes,
held apart beyond), its characters, or the chunk and block it lies in. The
column is declared without Nullable: it holds no missing value, so an empty
text and a None written both read back as the empty text."""
import os

import numpy as np
import pytest

import _morvenic


def text_of(i):
    kind = i % 8
    if kind == 0:
        return None
    if kind == 1:
        return ""
    if kind == 2:
        return f"é{i}"                      # short, two-byte characters
    if kind == 3:
        return f"{i:012d}"                  # exactly 12 bytes: still inlined
    if kind == 4:
        return f"{i:013d}"                  # 13 bytes: the first held apart
    if kind == 5:
        return f"✓ {i} ünïcödé 😀"           # four-byte characters
    return f"row {i} " + "long text " * (300 + i % 97)


def stored(text):
    return "" if text is None else text


@pytest.fixture(scope="module", params=[("few rows", 40, 40), ("many chunks", 12000, 1700)],
                ids=lambda p: p[0])
def written(request, tmp_path_factory):
    _, rows, step = request.param
    path = str(tmp_path_factory.mktemp("pg_text") / "ds")
    ds = _morvenic.create(path, schema={"id": "int64", "s": "text"})
    texts = [text_of(i) for i in range(rows)]
    # Appends of an odd size, so that engine blocks straddle chunks.
    for start in range(0, rows, step):
        ds.append({"id": np.arange(start, min(rows, start + step), dtype=np.int64),
                   "s": texts[start:start + step]})
    ds.commit("texts")
    return _morvenic.open(path), texts


def column(view, name):
    values = view[name][:]
    return values.tolist() if hasattr(values, "tolist") else list(values)


def test_every_row_comes_back_as_written(written):
    ds, texts = written
    result = ds.query("SELECT id, s FROM morvenic ORDER BY id", dialect="postgres")
    assert [int(v) for v in column(result, "id")] == list(range(len(texts)))
    got = column(result, "s")
    expected = [stored(t) for t in texts]
    mismatches = [(i, g, e) for i, (g, e) in enumerate(zip(got, expected)) if g != e]
    assert len(got) == len(expected) and mismatches[:3] == []


def test_the_engine_sees_the_bytes_and_the_nulls(written):
    ds, texts = written
    result = ds.query("SELECT count(*) FILTER (WHERE s IS NULL) AS nulls, sum(octet_length(s)) AS bytes, "
                      "sum(length(s)) AS chars, count(*) FILTER (WHERE octet_length(s) > 12) AS held "
                      "FROM morvenic", dialect="postgres")
    values = [stored(t) for t in texts]
    present = [t for t in values if t is not None]
    assert int(column(result, "nulls")[0]) == sum(t is None for t in values)
    assert int(column(result, "bytes")[0]) == sum(len(t.encode()) for t in present)
    assert int(column(result, "chars")[0]) == sum(len(t) for t in present)
    assert int(column(result, "held")[0]) == sum(len(t.encode()) > 12 for t in present)


# Text equality is answered from the stored rows; -2 lies in the last chunk.
@pytest.mark.parametrize("i", [2, 3, 4, 5, 6, 37, -2])
def test_a_row_is_found_by_its_text(written, i):
    ds, texts = written
    i = i % len(texts)
    text = texts[i].replace("'", "''")
    result = ds.query(f"SELECT id FROM morvenic WHERE s = '{text}'", dialect="postgres")
    assert [int(v) for v in column(result, "id")] == [j for j, t in enumerate(texts) if t == texts[i]]
