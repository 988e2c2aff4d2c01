"""Text columns reaching Python as str: through `batches()`, a whole-column
read, a slice and a query result's column, every value equal to the Python
string written. The texts cover every length the copy of ASCII bytes treats
apart (0 to 17 bytes and long ones), embedded NULs, two-, three- and
four-byte characters, texts mixing ASCII and other characters, and batches
all ASCII but for one text at their first, a middle or their last row, so
that a batch looked at as one stretch of ASCII bytes is caught when one of
its texts is not. A missing row is None; in a column that is not nullable a
committed empty text reads back as the empty text."""
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

ASCII = ["a", "ab", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop",
         "abcdefghijklmnopq", "x" * 300, "with\x00nul", "\x00", "line\nbreak", " ", "~!@#$%^&*()_+"]
OTHER = ["\u00e9", "caf\u00e9", "\u65e5\u672c\u8a9e", "\U0001F600", "a\u00e9b", "\u00e9" * 200,
         "ascii then \u65e5", "\u0444\x00\u0444", "abcdefghijklmno\u00e9"]


def all_ascii_but_one(rows, batch, where):
    """ASCII texts, one text outside ASCII in each batch at `where`
    ("first", "middle" or "last" row of the batch)."""
    texts = [ASCII[i % len(ASCII)] + str(i) for i in range(rows)]
    at = {"first": 0, "middle": batch // 2, "last": batch - 1}[where]
    for start in range(0, rows, batch):
        if start + at < rows:
            texts[start + at] = OTHER[(start // batch) % len(OTHER)]
    return texts


def mixed(rows, nullable, seed):
    pool = ASCII + OTHER + [""] + ([None] if nullable else [])
    rng = np.random.default_rng(seed)
    return [pool[k] for k in rng.integers(0, len(pool), rows)]


def as_read(texts, nullable):
    # A column that is not nullable holds no missing value: its empty texts
    # read back as written, as a nullable column's do.
    return texts


LAYOUTS = [
    ("all ASCII", lambda: [ASCII[i % len(ASCII)] + str(i) for i in range(1000)], False),
    ("one other per batch of 7, first", lambda: all_ascii_but_one(1000, 7, "first"), False),
    ("one other per batch of 7, middle", lambda: all_ascii_but_one(1000, 7, "middle"), False),
    ("one other per batch of 7, last", lambda: all_ascii_but_one(1000, 7, "last"), False),
    ("one other per batch of 256, middle", lambda: all_ascii_but_one(1000, 256, "middle"), False),
    ("one other per batch of 256, last", lambda: all_ascii_but_one(1000, 256, "last"), False),
    ("mixed with empty texts", lambda: mixed(3000, False, 1), False),
    ("mixed nullable", lambda: mixed(3000, True, 2), True),
]


def build(path, texts, nullable):
    ds = _morvenic.create(path, schema={"id": "int64", "t": mt.Nullable("str") if nullable else "str"})
    # Several appends and commits, so that the rows lie in several pieces.
    for start in range(0, len(texts), 700):
        part = texts[start:start + 700]
        ds.append({"id": np.arange(start, start + len(part), dtype=np.int64), "t": part})
        ds.commit(f"rows from {start}")
    return ds


@pytest.fixture(scope="module", params=LAYOUTS, ids=[name for name, _, _ in LAYOUTS])
def stored(request, tmp_path_factory):
    _, make, nullable = request.param
    texts = make()
    path = str(tmp_path_factory.mktemp("texts") / uuid.uuid4().hex)
    build(path, texts, nullable)
    return _morvenic.open_read_only(path), as_read(texts, nullable)


def check_equal(got, expected):
    assert len(got) == len(expected)
    for row, (g, e) in enumerate(zip(got, expected)):
        assert type(g) is type(e) and g == e, f"row {row}: {g!r} != {e!r}"


@pytest.mark.parametrize("size", [1, 7, 256, 5000])
def test_batches_give_the_texts_written(stored, size):
    view, expected = stored
    got = []
    for batch in view.batches(size):
        assert isinstance(batch["t"], list)
        assert len(batch["t"]) == len(batch["id"])
        got.extend(batch["t"])
    check_equal(got, expected)


def test_whole_column_slices_and_rows_give_the_texts_written(stored):
    view, expected = stored
    column = view["t"]
    check_equal(column[:], expected)
    for first, end in ((0, 1), (3, 260), (699, 701), (len(expected) - 5, len(expected))):
        check_equal(column[first:end], expected[first:end])
    for row in (0, 1, 699, 700, len(expected) - 1):
        assert column[row] == expected[row]


def test_a_query_result_gives_the_texts_written(stored):
    view, expected = stored
    check_equal(view.query("SELECT t, id")["t"][:], expected)
