"""Text filters of the postgres dialect that the scan answers over the stored
bytes (equality, IN, and LIKE with '%' and literal characters, which the
engine reads as prefix, suffix and contains tests) give exactly the rows a
plain model of SQL's LIKE keeps over the values written, whatever the text
(empty, NULL, unicode, longer than the 12 bytes the engine inlines), the block
and datafile it lies in, and with rows deleted or not yet committed. Patterns
the scan leaves to the engine ('_', ILIKE, NOT LIKE) are checked the same way."""

import numpy as np
import pytest

from text_rows import model_like, sql_text, write_texts

ROWS = 9000
STEP = 1700
DELETED = [0, 5, 2047, 2048, 4100, 8999]


def text_of(i):
    kind = i % 16
    if kind == 0:
        return None
    return ["", "word", "wood", "Word", "sword", f"w{i}d", "or", f"wörd {i}", f"😀 {i} or", "a_b", "axb", "50%",
            f"wo\nrd {i}", f"word and a long text past twelve bytes {i}", f"long text {i} ending in rd"][kind - 1]


@pytest.fixture(scope="module", params=["committed", "pending", "deleted rows"])
def written(request, tmp_path_factory):
    texts = [text_of(i) for i in range(ROWS)]
    # Commits of an odd size: several datafiles, blocks straddling them.
    ds, kept = write_texts(tmp_path_factory.mktemp("pg_text_filters") / "ds", texts, STEP, request.param,
                           pending=1000, deleted=DELETED)
    return ds, {i: texts[i] for i in kept}


def ids_and_texts(ds, where, column="t"):
    result = ds.query(f"SELECT id, {column} FROM morvenic WHERE {where}", dialect="postgres")
    ids = [int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1)]
    values = result[column][0:len(result)]
    values = values.tolist() if hasattr(values, "tolist") else list(values)
    return sorted(zip(ids, [v[0] if isinstance(v, list) else v for v in values]))


PATTERNS = ["wo%", "%rd", "%or%", "word", "", "%", "%%", "w%d", "%o%r%", "wö%", "%😀%", "%or", "word and%",
            "%past twelve%", "%\n%", "50%", "%5%%", "Word", "%ORD",
            # Few rows: read through a view of them rather than block by block.
            "long text 12%", "%3 ending in rd",
            # Left to the engine: '_' stands for one character.
            "a_b", "w_rd%", "%_"]


@pytest.mark.parametrize("pattern", PATTERNS, ids=repr)
@pytest.mark.parametrize("column", ["t", "u"])
def test_like_keeps_the_rows_the_model_keeps(written, pattern, column):
    ds, rows = written
    stored = {i: (t if column == "t" else (t or "")) for i, t in rows.items()}
    expected = sorted((i, t) for i, t in stored.items() if model_like(pattern, t))
    assert ids_and_texts(ds, f"{column} LIKE {sql_text(pattern)}", column) == expected


@pytest.mark.parametrize("where, model", [
    ("t = 'word'", lambda t: t == "word"),
    ("t = ''", lambda t: t == ""),
    ("t IN ('wood', 'or', '50%')", lambda t: t in ("wood", "or", "50%")),
    ("t ILIKE 'WO%'", lambda t: t is not None and t.lower().startswith("wo")),
    ("t NOT LIKE 'wo%'", lambda t: t is not None and not t.startswith("wo")),
    ("starts_with(t, 'a_')", lambda t: t is not None and t.startswith("a_")),
    ("contains(t, '%')", lambda t: t is not None and "%" in t),
    ("t LIKE 'wo%' AND t LIKE '%d'", lambda t: t is not None and t.startswith("wo") and t.endswith("d")),
    ("t LIKE '%or%' OR t = 'axb'", lambda t: t is not None and ("or" in t or t == "axb")),
], ids=lambda v: v if isinstance(v, str) else "")
def test_other_text_filters_keep_the_rows_the_model_keeps(written, where, model):
    ds, rows = written
    expected = sorted((i, t) for i, t in rows.items() if model(t))
    assert ids_and_texts(ds, where) == expected


def test_a_like_beside_another_filter_and_a_count(written):
    ds, rows = written
    expected = sorted(i for i, t in rows.items() if model_like("%or%", t) and i % 3 == 0)
    result = ds.query("SELECT id FROM morvenic WHERE t LIKE '%or%' AND id % 3 = 0", dialect="postgres")
    assert sorted(int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1)) == expected
    result = ds.query("SELECT count(*) AS n FROM morvenic WHERE t LIKE 'w%'", dialect="postgres")
    assert int(np.asarray(result["n"][0:1]).reshape(-1)[0]) == sum(model_like("w%", t) for t in rows.values())
