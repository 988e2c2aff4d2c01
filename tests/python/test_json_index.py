"""Queries by JSON path on a dict column with a JSON index: the rows found
are the rows whose written document holds a matching value, computed here
from the documents themselves."""
import pytest

import _morvenic
from _morvenic import types as t

DOCS = [
    {"a": {"b": 3}, "k": 0},
    {"a": {"b": 2.5}, "k": 1},
    {"a": {"c": 3}, "k": 2},
    {"a": {"b": "3"}, "k": 3},
    {"a": {"b": 3.0}, "k": 4},
    {"a": {"b": -7}, "k": 5},
    {"a": {"b": 1}, "k": 6},
    {"a": {"b": 9}, "k": 7},
    {"x": 1, "k": 8},
    {"a": {"b": True}, "k": 10},
    {"a": {"b": 3, "d": {"e": "red"}}, "k": 9},
]


def value_at(doc, path):
    for key in path:
        if not isinstance(doc, dict) or key not in doc:
            return None
        doc = doc[key]
    return doc


def compare(v, q):
    """The query language's order of JSON scalars: a bool is the number 0 or
    1, numbers by value, texts by bytes, every text before every number;
    None when the path holds no scalar."""
    if v is None or isinstance(v, (dict, list)):
        return None
    as_number = lambda x: int(x) if isinstance(x, bool) else x
    v, q = as_number(v), as_number(q)
    if isinstance(v, str) != isinstance(q, str):
        return -1 if isinstance(v, str) else 1
    return (v > q) - (v < q)


def where_b(test):
    def matches(d):
        c = compare(value_at(d, ["a", "b"]), test[1])
        return c is not None and test[0](c)
    return matches


@pytest.fixture(scope="module")
def indexed(tmp_path_factory):
    url = str(tmp_path_factory.mktemp("json") / "ds")
    ds = _morvenic.create(url, schema={"meta": "dict"})
    ds["meta"].create_index(t.JsonIndex(t.Inverted))
    ds.append({"meta": DOCS})
    ds.commit("documents")
    return ds, url


QUERIES = [
    ("meta['a']['b'] = 3", where_b((lambda c: c == 0, 3))),
    ("meta['a']['b'] = 1.5", where_b((lambda c: c == 0, 1.5))),
    ("meta['a']['b'] < 1.5", where_b((lambda c: c < 0, 1.5))),
    ("meta['a']['b'] >= 2.5", where_b((lambda c: c >= 0, 2.5))),
    ("meta['a']['b'] > '2'", where_b((lambda c: c > 0, "2"))),
    ("meta['a']['b'] = '3'", where_b((lambda c: c == 0, "3"))),
    ("meta['a']['b'] BETWEEN 1 AND 3",
     lambda d: (c := compare(value_at(d, ["a", "b"]), 1)) is not None and c >= 0
     and compare(value_at(d, ["a", "b"]), 3) <= 0),
    ("meta['a']['d']['e'] = 'red'", lambda d: value_at(d, ["a", "d", "e"]) == "red"),
]


@pytest.mark.parametrize("where, matches", QUERIES, ids=[q[0] for q in QUERIES])
@pytest.mark.parametrize("reopen", [False, True], ids=["writer", "reopened"])
def test_a_path_query_gives_the_rows_whose_documents_match(indexed, where, matches, reopen):
    ds, url = indexed
    if reopen:
        ds = _morvenic.open_read_only(url)
    result = ds.query(f"SELECT * WHERE {where}")
    found = sorted(int(result["meta"][i]["k"]) for i in range(len(result)))
    assert found == sorted(d["k"] for d in DOCS if matches(d))
