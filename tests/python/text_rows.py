"""What the tests of the postgres dialect's text filters share: a plain model
of SQL's LIKE, texts quoted as SQL literals, and a dataset of texts (id, a
nullable `t`, a plain `u` holding '' where `t` is NULL) written in commits of
a given size, its last rows left pending or some rows deleted."""
import re

import numpy as np

import _morvenic


def model_like(pattern, text):
    """SQL LIKE without an escape over Python's characters: '%' any run,
    '_' one character; a NULL text is never kept."""
    if text is None:
        return False
    expression = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in pattern)
    return re.fullmatch(expression, text, re.DOTALL) is not None


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def write_texts(path, texts, step, mode, pending=0, deleted=()):
    """Writes `texts` at ids 0.. in commits of `step` rows. `mode` is
    "committed", "pending" (the last `pending` rows appended, not committed)
    or "deleted rows" (the rows `deleted` deleted and committed). Returns the
    dataset and the ids it holds."""
    ds = _morvenic.create(str(path), schema={"id": "int64", "t": _morvenic.types.Nullable(_morvenic.types.Text()),
                                             "u": "str"})
    rows = len(texts)
    committed = rows - pending if mode == "pending" else rows

    def append(start, end):
        ds.append({"id": np.arange(start, end, dtype=np.int64), "t": texts[start:end],
                   "u": [t or "" for t in texts[start:end]]})

    for start in range(0, committed, step):
        append(start, min(committed, start + step))
        ds.commit(f"rows from {start}")
    if mode == "pending":
        append(committed, rows)
    kept = list(range(rows))
    if mode == "deleted rows":
        for row in sorted(deleted, reverse=True):
            ds.delete(row)
        ds.commit("deleted")
        kept = [i for i in kept if i not in set(deleted)]
    return ds, kept
