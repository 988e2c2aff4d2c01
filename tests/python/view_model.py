"""A plain Python model of the rows a test wrote, and the comparison of
every read form of a view (whole columns, ranges, gathers, single rows,
batches) with it.

A cell of row `k` (its id) in generation `g` (0 when appended, one more
with every rewrite) is a function of the two, so a row read back names the
values it must hold. A read of several rows gives one numpy array when the
cells have one shape and none is None, and a list of the cells otherwise."""

import numpy as np

import _morvenic
from plain_values import plain

t = _morvenic.types

COLUMNS = ("id", "v", "r", "t", "j", "n")


def schema():
    return {"id": "int64", "v": t.Array("float32", [3]), "r": t.Array("int16", 1), "t": "text",
            "j": t.Dict(), "n": t.Nullable("int32")}


def cell(name, k, g):
    if name == "id":
        return k
    if name == "v":
        return np.array([k, g, k * 0.5], np.float32)
    if name == "r":
        return (np.arange((k + g) % 3 + 1) + k + 10 * g).astype(np.int16)
    if name == "t":
        return f"t{k}.{g}" + "é" * (k % 3)
    if name == "j":
        return {"k": k, "g": g, "list": [g, "x"] if k % 2 else []}
    if name == "n":
        return None if (k + g) % 3 == 0 else k - 7 * g
    raise KeyError(name)


class Row:
    """One row of the model: its id and the generation of each column."""

    def __init__(self, k):
        self.k = k
        self.gen = dict.fromkeys(COLUMNS[1:], 0)

    def copy(self):
        other = Row(self.k)
        other.gen = dict(self.gen)
        return other

    def value(self, name):
        return cell(name, self.k, 0 if name == "id" else self.gen[name])


def columns_of(rows):
    """The rows as the column lists `append` takes."""
    return {name: [row.value(name) for row in rows] for name in COLUMNS}


def snapshot(rows):
    return [row.copy() for row in rows]


def is_stackable(cells):
    return all(c is not None for c in cells) and len({np.shape(c) for c in cells}) == 1


def same_cell(got, want, name, where):
    if name == "t":
        assert got == want, where
    elif name == "j":
        assert plain(got) == want, where
    elif want is None:
        assert got is None, where
    else:
        dtype = {"id": np.int64, "v": np.float32, "r": np.int16, "n": np.int32}[name]
        assert isinstance(got, (np.ndarray, np.generic)), (where, type(got))
        got = np.asarray(got)
        assert got.dtype == dtype and got.shape == np.shape(want), (where, got.dtype, got.shape)
        assert np.array_equal(got, np.asarray(want, dtype)), (where, got, want)


def same_cells(got, rows, name, where):
    """`got` is a read of column `name` over `rows`, in their order."""
    cells = [row.value(name) for row in rows]
    if not cells:
        assert len(got) == 0, where
        return
    if name in ("t", "j") or not is_stackable(cells):
        assert isinstance(got, list), (where, type(got))
        assert len(got) == len(cells), (where, len(got), len(cells))
        for number, (g, w) in enumerate(zip(got, cells)):
            same_cell(g, w, name, (where, number))
        return
    dtype = {"id": np.int64, "v": np.float32, "r": np.int16, "n": np.int32}[name]
    want = np.stack([np.asarray(c, dtype) for c in cells])
    assert isinstance(got, np.ndarray), (where, type(got))
    assert got.dtype == want.dtype and got.shape == want.shape, (where, got.dtype, got.shape, want.shape)
    assert np.array_equal(got, want), (where, got, want)


def column_order(view):
    return [column.name for column in view.schema.columns]


def same_batches(batches, rows, batch_size, drop_last, names, where):
    """A whole pass of batches of `rows` in order, each a dict of the
    view's columns in the view's order (`names`)."""
    total = len(rows) - len(rows) % batch_size if drop_last else len(rows)
    sizes = [min(batch_size, total - first) for first in range(0, total, batch_size)]
    assert [len(b[names[0]]) for b in batches] == sizes, (where, batch_size, drop_last)
    for number, batch in enumerate(batches):
        assert list(batch) == names, where
        first = number * batch_size
        for name in names:
            same_cells(batch[name], rows[first:first + sizes[number]], name, (where, "batch", number))


def rows_of_batches(batches, by_id, where):
    """The model rows of batches in any order, each batch checked whole."""
    out = []
    for number, batch in enumerate(batches):
        chosen = [by_id[int(k)] for k in np.asarray(batch["id"])]
        for name in COLUMNS:
            same_cells(batch[name], chosen, name, (where, "batch", number))
        out.extend(chosen)
    return out
