"""Filters over a text column (=, <>, IN, LIKE, NOT LIKE, ILIKE and CONTAINS
with a text) against a plain-Python model of the query language's rules:

- = and <> compare the bytes; a missing row (None, which only a nullable
  column holds: in a column that is not nullable the empty text is a value)
  fails both, and NOT of either too;
- IN tests membership; a missing row is in no list, so NOT IN selects it;
- LIKE matches the whole text: '%' and '*' are any run of characters but a
  line break, '?' one character, and every other character ('_', '.', '+',
  '|', brackets, backslashes) matches itself; ILIKE lower-cases ASCII
  letters of both sides; a missing row fails LIKE and NOT LIKE alike;
- CONTAINS(t, 'x') is whether the text holds 'x' as a run; every row holds
  the empty text.

The texts cover empty texts, None rows, non-ASCII characters, line breaks,
texts that are the literal's prefix and regular-expression characters; the
rows lie in several appended pieces and commits, long enough for several
chunks, with rows changed and deleted after the first commit and rows
appended but not committed."""
import fnmatch
import re
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt

BASE = ["word", "wor", "words", "sword", "wo", "w", "WORD", "Word", "WoRd", "w_rd", "w%rd", "wxrd",
        "a.b", "axb", "a+b", "(x)", "[y]", "x|y", "caf\u00e9", "CAF\u00c9", "\u00e9t\u00e9", "\u65e5\u672c\u8a9e",
        "\U0001f600 smile", "line\nbreak", "word\n", "\nword", "tab\tword", "  word  ", "or", "xorx",
        "dollar$", "^caret", "back\\slash", "q?", "star*", "a" * 300, "wo" + "x" * 500]


def texts_for(rows, rng, nullable):
    pool = BASE + [""] + ([None] if nullable else [])
    picks = rng.integers(0, len(pool), rows)
    return [pool[p] for p in picks]


def build(path, nullable, rng):
    """The dataset and the model of its rows: (id, text or None) per row in
    row order, after the changes."""
    rows = 12000
    texts = texts_for(rows, rng, nullable)
    schema = {"id": "int64", "t": mt.Nullable("str") if nullable else "str"}
    ds = _morvenic.create(path, schema=schema)
    ids = np.arange(rows, dtype=np.int64)
    for start in range(0, rows, 2500):
        ds.append({"id": ids[start:start + 2500], "t": texts[start:start + 2500]})
        if start == 5000:
            ds.commit("first pieces")
    ds.commit("all rows")
    for row, text in ((3, "word"), (2600, "caf\u00e9"), (11999, "wor")):
        ds["t"][row] = text
        texts[row] = text
    for row in (7000, 10, 4):
        ds.delete(row)
    ds.commit("three rows changed, three deleted")
    keep = [i for i in range(rows) if i not in (4, 10, 7000)]
    model = [(i, texts[i]) for i in keep]
    ds = _morvenic.open(path)
    # Rows appended after the last commit are read with the stored ones.
    more = texts_for(1500, rng, nullable)
    ds.append({"id": np.arange(rows, rows + 1500, dtype=np.int64), "t": more})
    model += [(rows + i, t) for i, t in enumerate(more)]
    return ds, model


@pytest.fixture(scope="module", params=[False, True], ids=["str", "nullable str"])
def table(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("texts") / f"ds_{uuid.uuid4().hex[:8]}")
    return build(path, request.param, np.random.default_rng(54 + request.param))


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def like_model(pattern, insensitive):
    if insensitive:
        pattern = ascii_lower(pattern)
    regex = "".join(".*" if c in "%*" else "." if c == "?" else re.escape(c) for c in pattern)
    compiled = re.compile(regex)

    def test(text):
        return compiled.fullmatch(ascii_lower(text) if insensitive else text) is not None
    return test


def ids_of(ds, where):
    result = ds.query(f"SELECT id WHERE {where}")
    return sorted(int(i) for i in np.asarray(result["id"][0:len(result)]).reshape(-1))


def expected(model, test, missing):
    return sorted(i for i, t in model if (missing if t is None else test(t)))


def quoted(text):
    return "'" + text.replace("'", "''") + "'"


EQUALS = ["word", "wor", "WORD", "caf\u00e9", "\u65e5\u672c\u8a9e", "line\nbreak", "a" * 300, "absent", "a.b"]


@pytest.mark.parametrize("literal", EQUALS)
def test_equality_and_inequality(table, literal):
    ds, model = table
    q = quoted(literal)
    assert ids_of(ds, f"t = {q}") == expected(model, lambda t: t == literal, False)
    assert ids_of(ds, f"{q} = t") == expected(model, lambda t: t == literal, False)
    assert ids_of(ds, f"t <> {q}") == expected(model, lambda t: t != literal, False)
    assert ids_of(ds, f"NOT (t = {q})") == expected(model, lambda t: t != literal, False)
    assert ids_of(ds, f"t = {q} OR id < 20") == sorted(
        i for i, t in model if (t is not None and t == literal) or i < 20)


@pytest.mark.parametrize("values", [["word"], ["word", "wor", "WORD"], ["caf\u00e9", "a.b", "absent"],
                                    ["a" * 300, "line\nbreak", "\nword"]])
def test_in_lists(table, values):
    ds, model = table
    listed = ", ".join(quoted(v) for v in values)
    assert ids_of(ds, f"t IN ({listed})") == expected(model, lambda t: t in values, False)
    assert ids_of(ds, f"NOT (t IN ({listed}))") == expected(model, lambda t: t not in values, True)


PATTERNS = ["wo%", "%rd", "%or%", "word", "wor", "%", "%%", "w%d", "w_rd", "w?rd", "wo*", "*or*", "a.b", "a.%",
            "%\u00e9", "caf\u00e9%", "%\u672c%", "\U0001f600%", "%word", "word%", "%x%", "(x)", "x|y", "%$",
            "^caret", "line%", "%break", "q?", "star%", "a%a", "%wo%x%", "?", "??", "%o",
            # Infix literals that neighbouring rows hold together ("word"
            # then "wor" hold "dw"), upper-case ones for ILIKE, and literals
            # longer than most rows.
            "%dw%", "%rdwo%", "%xw%", "%aw%", "%WORD%", "%ORD%", "%CAF\u00c9%", "%\u00e9t%", "%ox%",
            "%aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%", "%smile%", "%word word%"]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_like_forms(table, pattern):
    ds, model = table
    q = quoted(pattern)
    try:
        sensitive = like_model(pattern, False)
    except re.error:
        with pytest.raises(Exception):
            ds.query(f"SELECT id WHERE t LIKE {q}")
        return
    assert ids_of(ds, f"t LIKE {q}") == expected(model, sensitive, False)
    assert ids_of(ds, f"t NOT LIKE {q}") == expected(model, lambda t: not sensitive(t), False)
    insensitive = like_model(pattern, True)
    assert ids_of(ds, f"t ILIKE {q}") == expected(model, insensitive, False)
    upper = quoted(pattern.upper())
    assert ids_of(ds, f"t ILIKE {upper}") == expected(model, like_model(pattern.upper(), True), False)


# Patterns whose characters mean something to a regular expression: each
# matches itself. Python's fnmatch, with '%' written as '*' and '[' as '[[]',
# is the reference over the texts without a line break (fnmatch's '*' runs
# over one, LIKE's does not).
METACHARACTER_PATTERNS = ["a.b", "a+b", "a|b", "x|y", "(x)", "(x%", "a(c", "[y]", "[y%", "%]", "back\\slash",
                          "%\\%", "\\d%", "dollar$", "^caret", "%$", "^%", "w{2}", "a.%", "%.%", "w.rd", "w_rd",
                          "?.?", "%+%", "%)", "q?", "?|?", "%\\s%"]


def fnmatch_model(pattern):
    translated = "".join("*" if c in "%*" else "[[]" if c == "[" else c for c in pattern)
    return lambda text: fnmatch.fnmatchcase(text, translated)


@pytest.mark.parametrize("pattern", METACHARACTER_PATTERNS)
def test_like_matches_metacharacters_as_themselves(table, pattern):
    ds, model = table
    q = quoted(pattern)
    reference = fnmatch_model(pattern)
    flat = [(i, t) for i, t in model if t is None or "\n" not in t]
    flat_ids = {i for i, _ in flat}
    got = [i for i in ids_of(ds, f"t LIKE {q}") if i in flat_ids]
    assert got == expected(flat, reference, False)
    got = [i for i in ids_of(ds, f"t NOT LIKE {q}") if i in flat_ids]
    assert got == expected(flat, lambda t: not reference(t), False)
    got = [i for i in ids_of(ds, f"t ILIKE {q}") if i in flat_ids]
    lowered = fnmatch_model(ascii_lower(pattern))
    assert got == expected(flat, lambda t: lowered(ascii_lower(t)), False)


def test_json_like_matches_metacharacters_as_themselves():
    """LIKE over a JSON string compiles its pattern as LIKE over a text
    column does."""
    texts = ["a.c", "abc", "a+c", "aac", "a|b", "a", "a(c", "[y]", "y", "back\\slash", "A.C"]
    ds = _morvenic.create(f"mem://json-like-{uuid.uuid4().hex}", schema={"id": "int64", "meta": "dict"})
    ds.append({"id": np.arange(len(texts), dtype=np.int64), "meta": [{"s": t} for t in texts]})
    ds.commit("rows")
    for pattern in ["a.c", "a+c", "a|b", "a(c", "[y]", "back\\slash", "a?c", "a%"]:
        result = ds.query(f"SELECT id WHERE meta['s'] LIKE {quoted(pattern)}")
        got = sorted(int(i) for i in np.asarray(result["id"][0:len(result)]).reshape(-1))
        assert got == [i for i, t in enumerate(texts) if fnmatch_model(pattern)(t)], pattern


@pytest.mark.parametrize("needle", ["or", "word", "\u00e9", "\n", "a" * 300, "absent", ""])
def test_contains_text(table, needle):
    ds, model = table
    q = quoted(needle)
    want = sorted(i for i, t in model if needle == "" or (t is not None and needle in t))
    assert ids_of(ds, f"CONTAINS(t, {q})") == want


def test_select_of_a_comparison_keeps_missing_rows(table):
    """The comparison read as a value: a bool per row, the missing rows
    taken by no filter over it."""
    ds, model = table
    result = ds.query("SELECT id, t = 'word' AS hit WHERE id < 300")
    got = {int(i): h for i, h in zip(np.asarray(result["id"][0:len(result)]).reshape(-1),
                                     list(result["hit"][0:len(result)]))}
    for i, t in model:
        if i >= 300:
            break
        if t is not None:
            assert bool(np.asarray(got[i]).reshape(-1)[0]) == (t == "word")


# Rows against literals of every length the comparisons treat apart (empty,
# short, sixteen bytes and longer, longer than every row), with '%' and '_'
# inside, non-ASCII bytes and line breaks. The rows come in pieces of 1, 2,
# 1023, 1025 and 3000 rows, and each piece begins and ends with a row of the
# pool, so that a match lies at the first and the last row of a piece.
EDGE_POOL = ["word", "wor", "words", "", None, "Word", "w_rd", "w%rd", "wxrd", "w_rdy", "caf\u00e9", "caf\u00e9s",
             "caf", "a" * 15, "a" * 16, "a" * 17, "a" * 16 + "b", "a" * 17 + "b", "a" * 15 + "b", "word\n",
             "wo\u00e9", "\u00e9t\u00e9", "w"]
EDGE_LITERALS = ["", "word", "wor", "w", "w_rd", "w%rd", "caf\u00e9", "\u00e9", "a" * 15, "a" * 16, "a" * 17,
                 "a" * 16 + "b", "x" * 400, "Word", "wo"]


@pytest.fixture(scope="module", params=[False, True], ids=["str", "nullable str"])
def edge_table(request, tmp_path_factory):
    nullable = request.param
    path = str(tmp_path_factory.mktemp("edge_texts") / f"ds_{uuid.uuid4().hex[:8]}")
    pool = [t for t in EDGE_POOL if nullable or t is not None]
    rng = np.random.default_rng(97 + nullable)
    schema = {"id": "int64", "t": mt.Nullable("str") if nullable else "str"}
    ds = _morvenic.create(path, schema=schema)
    texts = []
    for piece, size in enumerate((1, 2, 1023, 1025, 3000)):
        rows = [pool[p] for p in rng.integers(0, len(pool), size)]
        rows[0] = pool[piece % len(pool)]
        rows[-1] = pool[(piece * 7 + 3) % len(pool)]
        ds.append({"id": np.arange(len(texts), len(texts) + size, dtype=np.int64), "t": rows})
        texts += rows
        ds.commit(f"piece {piece}")
    model = list(enumerate(texts))
    return _morvenic.open(path), model


@pytest.mark.parametrize("literal", EDGE_LITERALS)
def test_equality_and_prefix_at_the_edges(edge_table, literal):
    ds, model = edge_table
    q = quoted(literal)
    assert ids_of(ds, f"t = {q}") == expected(model, lambda t: t == literal, False)
    assert ids_of(ds, f"t <> {q}") == expected(model, lambda t: t != literal, False)
    for pattern in (literal, literal + "%", literal + "%%"):
        sensitive = like_model(pattern, False)
        p = quoted(pattern)
        assert ids_of(ds, f"t LIKE {p}") == expected(model, sensitive, False), pattern
        assert ids_of(ds, f"t NOT LIKE {p}") == expected(model, lambda t: not sensitive(t), False), pattern
        assert ids_of(ds, f"t ILIKE {p}") == expected(model, like_model(pattern, True), False), pattern
