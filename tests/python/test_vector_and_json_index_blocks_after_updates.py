"""JSON, embedding-matrix and clustered indexes keep their blocks after rows
they cover are updated: rows replaced in the first, a middle and the last
block and in the rows after the blocks are answered by their current values,
pending and committed, with deletes and in a new process, and every answer
equals the one computed here over the values written (a Python filter, numpy
MAXSIM, numpy top-k)."""
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _morvenic
from _morvenic import types as t


def ids_where(ds, where):
    result = ds.query(f"SELECT id WHERE {where}")
    n = len(result)
    return sorted(int(v) for v in np.asarray(result["id"][0:n]).ravel()) if n else []


def ordered_ids(ds, query):
    result = ds.query(query)
    n = len(result)
    return [int(v) for v in np.asarray(result["id"][0:n]).ravel()] if n else []


def in_new_process(url, statements):
    """The ids each statement gives in a fresh process that opens `url`."""
    child = (
        "import json, sys\n"
        "import numpy as np\n"
        "import _morvenic\n"
        "ds = _morvenic.open(sys.argv[1])\n"
        "out = {}\n"
        "for s in json.loads(sys.argv[2]):\n"
        "    r = ds.query(s)\n"
        "    out[s] = [int(v) for v in np.asarray(r['id'][0:len(r)]).ravel()] if len(r) else []\n"
        "print(json.dumps(out))\n")
    done = subprocess.run([sys.executable, "-c", child, url, json.dumps(statements)], check=True,
                          capture_output=True, text=True, env=dict(os.environ))
    return json.loads(done.stdout)


def explained(ds, statement):
    return str(ds.explain_query(statement))


def build_blocks(ds, append, blocks, rows_per_block, tail):
    """Appends and indexes `blocks` blocks of rows, then appends `tail` rows
    no block covers."""
    ds.indexing_mode = _morvenic.IndexingMode.Always
    for b in range(blocks):
        append(b * rows_per_block, (b + 1) * rows_per_block)
        ds.commit(f"block {b}")
        ds.build_indexes()
    ds.indexing_mode = _morvenic.IndexingMode.Off
    append(blocks * rows_per_block, blocks * rows_per_block + tail)
    ds.commit("tail")


# ---------------------------------------------------------------- JSON

JSON_BLOCK, JSON_BLOCKS, JSON_TAIL = 300, 3, 100
JSON_ROWS = JSON_BLOCK * JSON_BLOCKS + JSON_TAIL
PICKS = [-7, -2.5, 0, 1, 1.5, 2, 3, 100]
LABELS = ["red", "green", "blue"]


def number_at(doc):
    b = doc.get("a", {}).get("b")
    return b if isinstance(b, (int, float)) and not isinstance(b, bool) else None


def text_below_number(doc):
    """Every text orders before every number."""
    return isinstance(doc.get("a", {}).get("b"), str)


def text_at(doc):
    s = doc.get("s")
    return s if isinstance(s, str) else None


# (condition, keep(doc)): numbers at a.b, texts at s, a path whose value
# turns from a number into a text.
JSON_CASES = [
    ("meta['a']['b'] = 2", lambda d: number_at(d) == 2),
    ("meta['a']['b'] = 777", lambda d: number_at(d) == 777),
    ("meta['a']['b'] < 1.5", lambda d: (number_at(d) is not None and number_at(d) < 1.5) or text_below_number(d)),
    ("meta['a']['b'] >= 100", lambda d: number_at(d) is not None and number_at(d) >= 100),
    ("meta['a']['b'] BETWEEN 0 AND 2", lambda d: number_at(d) is not None and 0 <= number_at(d) <= 2),
    ("meta['s'] = 'red'", lambda d: text_at(d) == "red"),
    ("meta['s'] = 'quince'", lambda d: text_at(d) == "quince"),
    ("meta['s'] IN ('blue', 'quince')", lambda d: text_at(d) in ("blue", "quince")),
]


class JsonColumn:
    """The same documents in a dataset with a JSON index and in Python."""

    def __init__(self, root):
        rng = np.random.default_rng(21)
        self.url = os.path.join(root, "json")
        self.docs = [{"a": {"b": PICKS[int(rng.integers(0, len(PICKS)))]}, "s": LABELS[i % 3], "k": i}
                     for i in range(JSON_ROWS)]
        self.ids = list(range(JSON_ROWS))
        self.ds = _morvenic.create(self.url, schema={"id": np.int64, "meta": "dict"})
        self.ds["meta"].create_index(t.JsonIndex(t.Inverted))
        build_blocks(self.ds, self.append, JSON_BLOCKS, JSON_BLOCK, JSON_TAIL)

    def append(self, first, end):
        self.ds.append({"id": np.arange(first, end), "meta": self.docs[first:end]})

    def update(self, position, doc):
        self.ds["meta"][position] = doc
        self.docs[position] = doc

    def delete(self, position):
        self.ds.delete(position)
        del self.docs[position]
        del self.ids[position]

    def expected(self, keep):
        return sorted(i for i, d in zip(self.ids, self.docs) if keep(d))

    def check(self, stage, ds=None):
        for condition, keep in JSON_CASES:
            assert ids_where(ds or self.ds, condition) == self.expected(keep), (stage, condition)


JSON_UPDATES = [
    (5, {"a": {"b": 777}, "s": "quince"}),                    # first block
    (JSON_BLOCK + 40, {"a": {"b": "2"}, "s": "red"}),          # middle: a number becomes a text
    (JSON_BLOCK + 41, {"a": {"c": 1}}),                        # middle: the paths are gone
    (JSON_BLOCK * JSON_BLOCKS - 1, {"a": {"b": 2}, "s": "quince"}),  # last row of the last block
    (JSON_BLOCK * JSON_BLOCKS + 3, {"a": {"b": 100}, "s": "blue"}),  # after the blocks
]


def test_json_lookups_answer_replaced_rows_by_their_current_documents(tmp_path):
    col = JsonColumn(str(tmp_path))
    col.check("built")
    for position, doc in JSON_UPDATES:
        col.update(position, dict(doc, k=position))
    col.check("pending")
    col.ds.commit("updates")
    col.check("committed")
    # The rows after the blocks indexed too: every row covered, the blocks
    # holding replaced rows still in use.
    col.ds.indexing_mode = _morvenic.IndexingMode.Always
    col.ds.build_indexes()
    col.check("tail indexed")
    # Back to the value its block holds, a row updated twice, then deletes
    # of an updated row and of a row before updated ones.
    col.update(5, dict(col.docs[6], k=5))
    col.update(JSON_BLOCK + 40, {"a": {"b": -7}, "s": "green", "k": JSON_BLOCK + 40})
    col.check("pending over committed")
    col.ds.commit("more updates")
    col.check("updated again")
    col.update(JSON_BLOCK * 2 + 10, {"a": {"b": 777}, "k": JSON_BLOCK * 2 + 10})
    col.delete(JSON_BLOCK * 2 + 10)
    col.delete(3)
    col.check("pending update then delete")
    col.ds.commit("deletes")
    col.check("deletes")
    found = in_new_process(col.url, [f"SELECT id WHERE {c}" for c, _ in JSON_CASES])
    for condition, keep in JSON_CASES:
        assert sorted(found[f"SELECT id WHERE {condition}"]) == col.expected(keep), condition


# ------------------------------------------------------ embedding matrix

DIM = 8
MATRIX_BLOCK, MATRIX_BLOCKS, MATRIX_TAIL = 40, 3, 20
MATRIX_ROWS = MATRIX_BLOCK * MATRIX_BLOCKS + MATRIX_TAIL


def maxsim(row, query):
    """Per query token the best cosine with any row token, never below 0,
    summed."""
    def unit(m):
        norms = np.linalg.norm(m, axis=1, keepdims=True)
        return np.divide(m, norms, out=np.zeros_like(m), where=norms > 0)
    return float(np.maximum(unit(query) @ unit(row).T, 0).max(axis=1).sum())


def matrix_literal(matrix):
    return "ARRAY[" + ", ".join("ARRAY[" + ", ".join(repr(float(v)) for v in r) + "]" for r in matrix) + "]"


class MatrixColumn:
    def __init__(self, root):
        self.rng = np.random.default_rng(3)
        self.url = os.path.join(root, "matrix")
        self.rows = [self.matrix() for _ in range(MATRIX_ROWS)]
        self.ids = list(range(MATRIX_ROWS))
        self.ds = _morvenic.create(self.url, schema={"id": np.int64, "m": list[list[np.float32]]})
        self.ds["m"].create_index("pooled_quantized")
        build_blocks(self.ds, self.append, MATRIX_BLOCKS, MATRIX_BLOCK, MATRIX_TAIL)

    def matrix(self):
        return self.rng.standard_normal((2 * int(self.rng.integers(1, 5)), DIM)).astype(np.float32)

    def append(self, first, end):
        self.ds.append({"id": np.arange(first, end), "m": self.rows[first:end]})

    def update(self, position, matrix):
        self.ds["m"][position] = matrix
        self.rows[position] = matrix

    def delete(self, position):
        self.ds.delete(position)
        del self.rows[position]
        del self.ids[position]

    def statement(self, query, direction="DESC", k=5):
        return f"SELECT id ORDER BY MAXSIM(m, {matrix_literal(query)}) {direction} LIMIT {k}"

    def expected(self, query, direction="DESC", k=5):
        scores = np.array([maxsim(r, query) for r in self.rows])
        order = np.argsort(-scores if direction == "DESC" else scores, kind="stable")[:k]
        return [self.ids[i] for i in order]

    def check(self, stage, queries, served):
        """The rows found hold the best scores, in order (rows of equal
        scores may come in any order)."""
        for query in queries:
            scores = {i: maxsim(r, query) for i, r in zip(self.ids, self.rows)}
            for direction in ("DESC", "ASC"):
                statement = self.statement(query, direction)
                found = ordered_ids(self.ds, statement)
                assert len(set(found)) == len(found), (stage, direction)
                np.testing.assert_allclose([scores[i] for i in found],
                                           [scores[i] for i in self.expected(query, direction)],
                                           rtol=1e-5, atol=1e-6, err_msg=f"{stage} {direction}")
                assert ("Index Scan" in explained(self.ds, statement)) == served, stage


def test_maxsim_scores_replaced_rows_by_their_current_matrices(tmp_path):
    col = MatrixColumn(str(tmp_path))
    queries = [col.matrix() for _ in range(3)]
    # The rows after the blocks are left to the scan.
    col.check("built", queries, served=False)
    updated = [2, MATRIX_BLOCK + 17, MATRIX_BLOCK * MATRIX_BLOCKS - 1, MATRIX_BLOCK * MATRIX_BLOCKS + 4]
    old = {p: col.rows[p] for p in updated}
    for p in updated:
        col.update(p, col.matrix())
    col.check("pending, tail uncovered", queries, served=False)
    col.ds.commit("updates")
    col.ds.indexing_mode = _morvenic.IndexingMode.Always
    col.ds.build_indexes()
    # Every row covered: the blocks answer, replaced rows scored exactly.
    col.check("committed, tail indexed", queries, served=True)
    for p in updated[:3]:
        # A query equal to the new matrix finds its row first; its old
        # matrix no longer finds it at all.
        assert ordered_ids(col.ds, col.statement(col.rows[p]))[0] == p
        assert p not in ordered_ids(col.ds, col.statement(old[p], k=3))
    col.update(MATRIX_BLOCK + 3, col.rows[MATRIX_BLOCK + 17])
    col.check("pending over committed", queries + [col.rows[MATRIX_BLOCK + 17]], served=True)
    col.ds.commit("more updates")
    col.delete(MATRIX_BLOCK + 17)
    col.delete(1)
    col.ds.commit("deletes")
    col.check("deletes", queries + [old[2]], served=True)
    statements = [col.statement(q) for q in queries + [col.rows[MATRIX_BLOCK * MATRIX_BLOCKS - 2]]]
    found = in_new_process(col.url, statements)
    for q, s in zip(queries + [col.rows[MATRIX_BLOCK * MATRIX_BLOCKS - 2]], statements):
        assert found[s] == col.expected(q), s


# ------------------------------------------------------------ clustered

VDIM = 32
VBLOCK, VBLOCKS, VTAIL = 1000, 3, 300
VROWS = VBLOCK * VBLOCKS + VTAIL
KINDS = ["clustered", "clustered_quantized"]


def embedding(kind):
    if kind == "clustered_quantized":
        return _morvenic.types.Embedding(VDIM, index_type=_morvenic.types.QuantizationType.Binary)
    return _morvenic.types.Embedding(VDIM)


def vector_literal(values):
    return "ARRAY[" + ", ".join(repr(float(v)) for v in values) + "]"


def blobs(rng, rows, centres=30):
    middle = rng.standard_normal((centres, VDIM)) * 3
    v = middle[rng.integers(0, centres, rows)] + rng.standard_normal((rows, VDIM))
    return (v * rng.uniform(0.5, 2.0, (rows, 1))).astype(np.float32)


def cosine_scores(v, q):
    wide = v.astype(np.float64)
    return (wide @ q) / (np.linalg.norm(wide, axis=1) * np.linalg.norm(q))


def l2_scores(v, q):
    return np.sqrt(((v.astype(np.float64) - q) ** 2).sum(axis=1))


VORDERS = {"cosine": (lambda q: f"COSINE_SIMILARITY(e, {vector_literal(q)}) DESC", cosine_scores, True),
           "l2": (lambda q: f"L2_NORM(e - {vector_literal(q)})", l2_scores, False)}


class VectorColumn:
    def __init__(self, root, kind):
        self.rng = np.random.default_rng(5)
        self.url = os.path.join(root, kind)
        self.v = blobs(self.rng, VROWS)
        self.ids = np.arange(VROWS)
        self.ds = _morvenic.create(self.url, schema={"id": "int64", "e": embedding(kind)})
        build_blocks(self.ds, self.append, VBLOCKS, VBLOCK, VTAIL)

    def append(self, first, end):
        self.ds.append({"id": self.ids[first:end], "e": self.v[first:end]})

    def update(self, position, vector):
        vector = np.asarray(vector, dtype=np.float32)
        self.ds["e"][position] = vector
        self.v[position] = vector

    def delete(self, position):
        self.ds.delete(position)
        self.v = np.delete(self.v, position, axis=0)
        self.ids = np.delete(self.ids, position)

    def statement(self, order, q, k=10, where=""):
        return f"SELECT id {where} ORDER BY {VORDERS[order][0](q)} LIMIT {k}"

    def expected(self, order, q, k=10, keep=None):
        _, score, larger_first = VORDERS[order]
        scores = score(self.v, q)
        picked = np.ones(len(self.ids), dtype=bool) if keep is None else keep(self.ids)
        ids, scores = self.ids[picked], scores[picked]
        return ids[np.argsort(-scores if larger_first else scores, kind="stable")[:k]].tolist()

    def check_exact(self, stage, queries):
        """Every cluster probed and every candidate reranked: the search is
        exact."""
        self.ds.query_config.accuracy_factor = 1000
        self.ds.query_config.cluster_search_accuracy_factor = 1e6
        try:
            for q in queries:
                for order in VORDERS:
                    statement = self.statement(order, q)
                    assert ordered_ids(self.ds, statement) == self.expected(order, q), (stage, order)
                    assert "Index Scan" in explained(self.ds, statement), (stage, order)
                    filtered = self.statement(order, q, where="WHERE id % 3 = 1")
                    assert ordered_ids(self.ds, filtered) == self.expected(
                        order, q, keep=lambda ids: ids % 3 == 1), (stage, order, "filtered")
        finally:
            self.ds.query_config.accuracy_factor = 1
            self.ds.query_config.cluster_search_accuracy_factor = 1.0

    def current(self, row_id):
        return self.v[int(np.nonzero(self.ids == row_id)[0][0])]

    def check_found(self, stage, old):
        """Under the default settings: each updated row's new vector finds it
        first, its old vector (`old` by row id) no longer finds it."""
        for row_id in old:
            for order in VORDERS:
                q = self.current(row_id)
                assert ordered_ids(self.ds, self.statement(order, q))[0] == row_id, (stage, order, row_id)
                assert row_id not in ordered_ids(self.ds, self.statement(order, old[row_id], k=3)), \
                    (stage, order, row_id)


def far_vector(rng):
    """A vector far from every written one, in its own direction."""
    return rng.standard_normal(VDIM).astype(np.float32) * 40


@pytest.mark.parametrize("kind", KINDS)
def test_clustered_searches_score_replaced_rows_by_their_current_vectors(tmp_path, kind):
    col = VectorColumn(str(tmp_path), kind)
    queries = [blobs(col.rng, 1)[0] for _ in range(2)]
    col.check_exact("built", queries)
    # The first row, rows inside the middle block, the last row of the last
    # block and a row after the blocks.
    positions = [0, VBLOCK + 123, VBLOCK + 124, VBLOCK * VBLOCKS - 1, VBLOCK * VBLOCKS + 7]
    old = {int(col.ids[p]): col.v[p].copy() for p in positions}
    for p in positions:
        col.update(p, far_vector(col.rng))
    # The best rows of a query pushed away, so that rows outside its old
    # answer become the best.
    for p in col.expected("l2", queries[0], k=3):
        col.update(p, -queries[0] * 30)
    col.check_exact("pending", queries)
    col.check_found("pending", old)
    col.ds.commit("updates")
    col.check_exact("committed", queries)
    col.check_found("committed", old)
    # An updated row deleted, a row before the updated ones deleted, and a
    # pending update over a committed one.
    col.delete(VBLOCK + 124)
    del old[VBLOCK + 124]
    col.delete(3)
    # Row VBLOCK + 123, now at VBLOCK + 122.
    old[VBLOCK + 123] = col.current(VBLOCK + 123).copy()
    col.update(VBLOCK + 122, far_vector(col.rng))
    col.check_exact("deletes and pending", queries)
    col.check_found("deletes and pending", old)
    col.ds.commit("deletes")
    col.check_found("deletes", old)
    statements = {row_id: [col.statement(order, col.current(row_id)) for order in VORDERS] for row_id in old}
    found = in_new_process(col.url, [s for pair in statements.values() for s in pair])
    for row_id, pair in statements.items():
        for statement in pair:
            assert found[statement][0] == row_id, statement


# ------------------------------------------------------------- threads

def test_index_searches_while_another_thread_updates_and_commits(tmp_path):
    # The updated rows hold, whatever generation is pending or committed
    # when a search runs: a vector along one far direction (cosine 1 with
    # it) and a number of at least 10000 at a.b. Only they do.
    rng = np.random.default_rng(11)
    col = VectorColumn(str(tmp_path), "clustered")
    docs = JsonColumn(str(tmp_path))
    direction = far_vector(rng)
    vector_rows = [4, 5, VBLOCK + 500, VBLOCK * VBLOCKS - 2, VBLOCK * VBLOCKS + 10]
    json_rows = [2, JSON_BLOCK + 7, JSON_BLOCK * JSON_BLOCKS - 1, JSON_BLOCK * JSON_BLOCKS + 1]
    old = {p: col.v[p].copy() for p in vector_rows}

    def write(generation):
        for p in vector_rows:
            col.ds["e"][p] = direction * (1.0 + 0.01 * generation)
        for p in json_rows:
            docs.ds["meta"][p] = {"a": {"b": 10000 + generation}, "s": "quince", "k": p}

    write(0)
    col.ds.commit("generation 0")
    docs.ds.commit("generation 0")
    stop = threading.Event()
    errors = []

    def writer():
        try:
            for generation in range(1, 60):
                write(generation)
                if generation % 3 != 0:
                    col.ds.commit(f"generation {generation}")
                    docs.ds.commit(f"generation {generation}")
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
        finally:
            stop.set()

    def reader():
        try:
            while not stop.is_set():
                top = ordered_ids(col.ds, col.statement("cosine", direction, k=len(vector_rows)))
                assert sorted(top) == vector_rows
                for p in vector_rows[:2]:
                    assert ordered_ids(col.ds, col.statement("l2", old[p], k=1)) != [p]
                assert ids_where(docs.ds, "meta['a']['b'] >= 10000") == json_rows
                assert ids_where(docs.ds, "meta['s'] = 'quince'") == json_rows
        except Exception as e:  # noqa: BLE001 - reported by the main thread
            errors.append(e)
            stop.set()

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert ids_where(docs.ds, "meta['a']['b'] = 10059") == json_rows
