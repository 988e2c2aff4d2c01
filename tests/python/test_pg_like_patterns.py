"""LIKE patterns of the postgres dialect, answered by the scan alone over the
stored bytes, keep exactly the rows of a plain model of SQL's LIKE over the
values written and the rows DuckDB keeps over the same values in a native
table: '%' any run, '_' one character (a non-ASCII one is several bytes), a
backslash a character of its own (the engine's LIKE has no escape), case
counting, NULL texts never kept, empty texts kept by '' and '%', and NOT
LIKE keeping the other texts but never NULL. The rows
sit on both sides of block and datafile edges, some deleted, some not yet
committed; the texted column is read or not, beside other filters or under
a count."""

import numpy as np
import pytest

from duckdb_reference import DuckDB
from text_rows import model_like, sql_text, write_texts

ROWS = 7000
STEP = 2300
# Rows on both sides of the 2048-row blocks and of the commits' datafiles.
EDGES = {0, 2047, 2048, 2299, 2300, 4095, 4096, 4599, 4600, ROWS - 1}
DELETED = [1, 2048, 4600, 6001]

TEXTS = ["", "word", "wörd", "Word", "w_rd", "wo", "w", "ö", "öö", "😀", "a😀b", "a\\b", "a\\%b", "a%b", "ab",
         "50%", "50", "wo\nrd", "line\nbreak", "a text past the twelve bytes inlined", "%", "_", "\\"]


def text_of(i):
    if i in EDGES:
        return f"edge wörd {i}"
    kind = i % (len(TEXTS) + 1)
    if kind == len(TEXTS):
        return None
    return TEXTS[kind] if i % 3 else f"{TEXTS[kind]}{i % 10}"


@pytest.fixture(scope="module", params=["committed", "pending", "deleted rows"])
def written(request, tmp_path_factory):
    texts = [text_of(i) for i in range(ROWS)]
    ds, kept = write_texts(tmp_path_factory.mktemp("pg_like_patterns") / "ds", texts, STEP, request.param,
                           pending=900, deleted=DELETED)
    duck = DuckDB()
    duck.run("CREATE TABLE words (id BIGINT, t VARCHAR, u VARCHAR)")
    for start in range(0, len(kept), 500):
        duck.run("INSERT INTO words VALUES " + ", ".join(
            f"({i}, {'NULL' if texts[i] is None else sql_text(texts[i])}, {sql_text(texts[i] or '')})"
            for i in kept[start:start + 500]))
    yield ds, {i: texts[i] for i in kept}, duck
    duck.close()


def our_ids(ds, sql):
    result = ds.query(sql, dialect="postgres")
    return sorted(int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1))


def duck_ids(duck, where):
    return sorted(row[0] for row in duck.rows(f"SELECT id FROM words WHERE {where}"))


PATTERNS = [
    # '_' is one character, however many bytes.
    "_", "__", "w_rd", "w_rd%", "%_", "_%", "%_%", "_o%", "%ö_", "a_b", "%😀_", "_😀%", "e_ge%", "%_ 4_9_",
    # A backslash is a character like any other.
    "a\\b", "a\\%b", "a\\%", "%\\", "\\", "%\\%%", "a\\_b",
    # '%' and '_' as the texts' own characters, matched by the wildcards.
    "50%", "%\\%", "%%", "%", "", "_%_",
    # Literal runs between wildcards, line breaks, case.
    "w%d", "wo%", "%rd", "%or%", "%o%r%", "w%r%d", "%\n%", "wo\nrd", "Word", "%ORD", "wörd", "ö%", "%😀%",
    "edge%", "%past the twelve%"]


def model_test(pattern, text, negated):
    """LIKE, or NOT LIKE: NULL is kept by neither."""
    return text is not None and model_like(pattern, text) != negated


@pytest.mark.parametrize("pattern", PATTERNS, ids=repr)
@pytest.mark.parametrize("column", ["t", "u"])
@pytest.mark.parametrize("negated", [False, True], ids=["LIKE", "NOT LIKE"])
def test_like_keeps_the_rows_of_the_model_and_of_duckdb(written, pattern, column, negated):
    ds, texts, duck = written
    where = f"{column} {'NOT LIKE' if negated else 'LIKE'} {sql_text(pattern)}"
    expected = sorted(i for i, t in texts.items() if model_test(pattern, t if column == "t" else (t or ""), negated))
    assert duck_ids(duck, where) == expected
    # The texted column read and not read: unread, only the scan tests it.
    assert our_ids(ds, f"SELECT id FROM morvenic WHERE {where}") == expected
    result = ds.query(f"SELECT id, {column} FROM morvenic WHERE {where}", dialect="postgres")
    ids = [int(v) for v in np.asarray(result["id"][0:len(result)]).reshape(-1)]
    values = result[column][0:len(result)]
    values = values.tolist() if hasattr(values, "tolist") else list(values)
    got = sorted(zip(ids, [v[0] if isinstance(v, list) else v for v in values]))
    assert got == [(i, texts[i] if column == "t" else (texts[i] or "")) for i in expected]


@pytest.mark.parametrize("pattern", ["w_rd%", "%o%", "a\\%", "_"], ids=repr)
def test_a_like_beside_other_filters_and_under_a_count(written, pattern):
    ds, texts, duck = written
    like = f"t LIKE {sql_text(pattern)}"
    where = f"{like} AND id % 3 = 1 AND u LIKE '%o%'"
    expected = sorted(i for i, t in texts.items() if model_like(pattern, t) and i % 3 == 1 and "o" in (t or ""))
    assert duck_ids(duck, where) == expected
    assert our_ids(ds, f"SELECT id FROM morvenic WHERE {where}") == expected
    either = f"({like} OR id = 5)"
    expected_either = sorted(i for i, t in texts.items() if model_like(pattern, t) or i == 5)
    assert duck_ids(duck, either) == expected_either
    assert our_ids(ds, f"SELECT id FROM morvenic WHERE {either}") == expected_either
    count = ds.query(f"SELECT count(*) AS n FROM morvenic WHERE {like}", dialect="postgres")
    assert int(np.asarray(count["n"][0:1]).reshape(-1)[0]) == sum(model_like(pattern, t) for t in texts.values())


@pytest.mark.parametrize("where, model", [
    # NOT of the engine's own prefix, suffix and contains tests.
    ("NOT (t LIKE '%o%')", lambda t: t is not None and "o" not in t),
    ("NOT (t LIKE 'wo%') AND NOT (u LIKE '%rd')", lambda t: t is not None and not t.startswith("wo")
     and not t.endswith("rd")),
    ("NOT (NOT (t LIKE 'w_rd'))", lambda t: t is not None and model_like("w_rd", t)),
    # Left to the engine.
    ("t ILIKE 'W_RD%'", lambda t: t is not None and model_like("w_rd%", t.lower())),
    ("t LIKE 'a!%b' ESCAPE '!'", lambda t: t == "a%b"),
    ("t LIKE NULL", lambda t: False),
    ("t NOT LIKE NULL", lambda t: False),
], ids=repr)
def test_negated_tests_and_those_left_to_the_engine_keep_the_rows_of_the_model_and_of_duckdb(written, where, model):
    ds, texts, duck = written
    expected = sorted(i for i, t in texts.items() if model(t))
    assert duck_ids(duck, where) == expected
    assert our_ids(ds, f"SELECT id FROM morvenic WHERE {where}") == expected
