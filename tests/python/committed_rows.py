"""A writer handle and a numpy model of the rows it holds, for tests that
follow its commits from other handles.

Row `i` of the model holds id `i`, x `(i % 97) / 4` and v `v_rows([i])`, so a
row read back names the values it must hold; updates change x only."""

import numpy as np

import _morvenic

t = _morvenic.types


def v_rows(ids):
    """The "v" value of the row of id i: i, i + 0.25, i + 0.5, i + 0.75."""
    return np.asarray(ids, dtype=np.float32)[:, None] + np.arange(4, dtype=np.float32) / 4


class CommittedRows:
    """The writer of a new dataset at `path` and its rows, in order."""

    def __init__(self, path):
        self.writer = _morvenic.create(path, schema={"id": "int64", "x": "float32", "v": t.Array("float32", [4])})
        self.next_id = 0
        self.ids = np.zeros(0, dtype=np.int64)
        self.x = np.zeros(0, dtype=np.float32)
        self.versions = {}

    def append(self, count, first=None):
        if first is None:
            first = self.next_id
            self.next_id += count
        ids = np.arange(first, first + count, dtype=np.int64)
        x = (ids % 97).astype(np.float32) / 4
        self.writer.append({"id": ids, "x": x, "v": v_rows(ids)})
        self.ids = np.concatenate([self.ids, ids])
        self.x = np.concatenate([self.x, x])

    def commit(self):
        self.writer.commit("step")

    def keep(self, name):
        """Names the writer's version and rows, for a later revert to them."""
        self.versions[name] = (self.writer.version, self.ids.copy(), self.x.copy())

    def step(self, op, *args):
        w = self.writer
        if op == "append":
            self.append(*args)
        elif op == "commit":
            self.commit()
        elif op == "update":
            row, value = args
            w["x"][row] = value
            self.x[row] = value
        elif op == "delete":
            w.delete(args[0])
            self.ids = np.delete(self.ids, args[0])
            self.x = np.delete(self.x, args[0])
        elif op == "compact":
            w.compact()
        elif op == "keep":
            self.keep(args[0])
        elif op == "revert":
            version, ids, x = self.versions[args[0]]
            w.revert_to(version)
            self.ids, self.x = ids.copy(), x.copy()
        else:
            raise AssertionError(op)
