"""Text filters of the postgres dialect over a column long enough to be
matched in several slices at once give the rows a plain model keeps over the
values written: empty texts of a plain text column are '' (and match '' and
'%'), missing texts of a nullable one are NULL, non-ASCII texts match by
their bytes, and matching rows on both sides of every block and slice edge
are kept with their texts. A query run while another thread appends,
commits, deletes and compacts returns the rows of one moment, and reads
them so after later changes, whether it reads the texted column or not."""
import threading

import numpy as np
import pytest

import _morvenic
from text_rows import model_like

ROWS = 140_000
# Rows on both sides of the 2048-row blocks and the 65536-row slices.
EDGES = {2047, 2048, 65535, 65536, 65537, 131071, 131072, ROWS - 1}

pytestmark = pytest.mark.filterwarnings("ignore:WARNING. cleanup_datafiles:UserWarning")


def text_of(i):
    if i in EDGES:
        return f"edge wörd {i}"
    kind = i % 23
    if kind == 0:
        return ""
    if kind == 1:
        return None
    if kind == 2:
        return f"wo {i} 😀"
    if kind == 3:
        return f"a text past twelve bytes that holds or {i}"
    return ["word", "sword", "wood", "ka", "lo", "ordo", "Wörd"][kind % 7] + str(i % 5)


@pytest.fixture(scope="module")
def written(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("pg_text_slices") / "ds"),
                          schema={"id": "int64", "t": _morvenic.types.Nullable(_morvenic.types.Text()),
                                  "u": "str"})
    texts = [text_of(i) for i in range(ROWS)]
    for start in range(0, ROWS, 50_000):
        end = min(ROWS, start + 50_000)
        ds.append({"id": np.arange(start, end, dtype=np.int64), "t": texts[start:end],
                   "u": [t if t is not None else "" for t in texts[start:end]]})
        ds.commit(f"rows from {start}")
    return ds, texts


def rows_of(ds, where, column):
    result = ds.query(f"SELECT id, {column} FROM morvenic WHERE {where}", dialect="postgres")
    ids = [int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1)]
    values = result[column][0:len(result)]
    values = values.tolist() if hasattr(values, "tolist") else list(values)
    return sorted(zip(ids, [v[0] if isinstance(v, list) else v for v in values]))


# Few rows and many: the scan keeps the texts it matched for the first, and
# reads the rows again for the second.
PATTERNS = ["edge%", "%wörd%", "wo %", "%😀", "%or%", "", "%", "word%", "%1", "Wö%", "%past twelve%"]


@pytest.mark.parametrize("pattern", PATTERNS, ids=repr)
@pytest.mark.parametrize("column", ["t", "u"])
def test_a_like_over_several_slices_keeps_the_rows_of_the_model(written, pattern, column):
    ds, texts = written
    stored = texts if column == "t" else [t if t is not None else "" for t in texts]
    expected = [(i, t) for i, t in enumerate(stored) if model_like(pattern, t)]
    assert rows_of(ds, f"{column} LIKE '{pattern}'", column) == expected


@pytest.mark.parametrize("where, model", [
    ("u = ''", lambda t: t == ""),
    ("t = ''", lambda t: t == ""),
    ("u IN ('', 'ka1')", lambda t: t in ("", "ka1")),
    ("t IS NULL", lambda t: t is None),
    ("u LIKE 'edge%' AND u LIKE '%7'", lambda t: t.startswith("edge") and t.endswith("7")),
], ids=lambda v: v if isinstance(v, str) else "")
def test_empty_and_missing_texts_keep_their_meaning(written, where, model):
    ds, texts = written
    column = "t" if where.startswith("t") else "u"
    stored = texts if column == "t" else [t if t is not None else "" for t in texts]
    expected = [(i, t) for i, t in enumerate(stored) if model(t)]
    assert rows_of(ds, where, column) == expected


def test_text_filters_beside_a_writer_return_the_rows_of_their_start(tmp_path):
    """Each query's rows are those of one state the writer left between
    queries' starts and ends (the states are listed as they come), and the
    result reads the same rows after the writer has gone on."""
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "t": "str"})
    n = 70_000
    word = lambda i: ("wo" if i % 5 == 0 else "ka") + ("" if i % 11 == 0 else str(i % 7))  # noqa: E731
    ds.append({"id": np.arange(n, dtype=np.int64), "t": [word(i) for i in range(n)]})
    ds.commit()
    lock = threading.Lock()
    # The ids of each state in row order; the writer appends one per change.
    states = [list(range(n))]
    stop = threading.Event()
    errors = []
    checked = []

    def writer():
        rng = np.random.default_rng(82)
        next_id = n
        ids = list(range(n))
        try:
            for step in range(40):
                op = step % 5
                if op == 0:
                    position = int(rng.integers(0, len(ids)))
                    with lock:
                        ds.delete(position)
                        del ids[position]
                        states.append(list(ids))
                elif op in (1, 2):
                    added = list(range(next_id, next_id + 300))
                    next_id += 300
                    with lock:
                        ds.append({"id": np.array(added, dtype=np.int64), "t": [word(i) for i in added]})
                        ids.extend(added)
                        states.append(list(ids))
                elif op == 3:
                    ds.commit()
                else:
                    ds.compact()
        except Exception as error:  # noqa: BLE001 - reported by the test
            errors.append(("writer", repr(error)))
        finally:
            stop.set()

    def reader(where, model, columns="id, t"):
        try:
            while not stop.is_set():
                with lock:
                    first = len(states) - 1
                result = ds.query(f"SELECT {columns} FROM morvenic WHERE {where}", dialect="postgres")
                with lock:
                    last = len(states) - 1
                got = [int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1)]
                candidates = [[i for i in states[s] if model(word(i))] for s in range(first, last + 1)]
                assert sorted(got) in [sorted(c) for c in candidates], (where, len(got))
                if "t" in columns:
                    texts = [str(t[0] if isinstance(t, list) else t) for t in result["t"][0:len(result)]]
                    assert texts == [word(i) for i in got]
                checked.append(result)
                again = [int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1)]
                assert again == got
        except Exception as error:  # noqa: BLE001 - reported by the test
            errors.append((where, repr(error)))
            stop.set()

    filters = [("t LIKE 'wo%'", lambda t: t.startswith("wo")), ("t LIKE '%a%'", lambda t: "a" in t),
               ("t = 'wo'", lambda t: t == "wo"),
               # The texts unread: the scan alone tests them.
               ("t LIKE 'w_%'", lambda t: t.startswith("w") and len(t) > 1, "id"),
               ("t LIKE '%a_'", lambda t: len(t) > 1 and t[-2] == "a", "id")]
    threads = [threading.Thread(target=reader, args=f) for f in filters] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert not errors
    assert checked
