"""A key subscript names a member of a JSON object. Over a column that is not
JSON (a text, a list) the path is walked in the value's JSON form, where a
key is never found: the query fails with the key and that form, as
JSONKeyNotFound, instead of reading the whole value. Over a JSON column a
missing key reads as null."""
import json
import uuid

import numpy as np
import pytest

import _morvenic
from _morvenic import types as mt


@pytest.fixture(scope="module")
def url():
    url = f"mem://key-subscripts-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"t": "str", "l": mt.Array("int32", 1), "d": "dict"})
    ds.append({"t": ["abc", "x"], "l": [np.array([1, 2, 3], dtype=np.int32), np.array([4], dtype=np.int32)],
               "d": [{"b": 1}, {"c": [5, 6]}]})
    ds.commit("rows")
    return url


@pytest.mark.parametrize("expression, kind, text", [
    ("t['b']", "JSONKeyNotFound", "Key b not found in object " + json.dumps("abc")),
    ("l['b']", "JSONKeyNotFound", "Key b not found in object " + json.dumps([1, 2, 3], separators=(",", ":"))),
    ("l[0]['b']", "JSONKeyNotFound", "Key b not found in object 1"),
    ("t['b'][0]", "JSONKeyNotFound", "Key b not found in object " + json.dumps("abc")),
    ("t[0]['b']", "JSONIndexNotFound", "Index 0 not found in object " + json.dumps("abc")),
    ("l[5]['b']", "JSONIndexNotFound", "Index 5 not found in object [1,2,3]"),
])
def test_a_key_on_a_value_that_is_not_json_fails_with_the_key(url, expression, kind, text):
    with pytest.raises(getattr(_morvenic, kind)) as raised:
        result = _morvenic.sqx.query(f'SELECT {expression} AS v FROM "{url}"')
        [result["v"][i] for i in range(len(result))]
    assert str(raised.value) == text


def test_index_subscripts_of_a_list_and_keys_of_json_still_read(url):
    result = _morvenic.sqx.query(f'SELECT l[0] AS first, d[\'b\'] AS b FROM "{url}"')
    assert [int(np.asarray(result["first"][i]).reshape(-1)[0]) for i in range(len(result))] == [1, 4]
    # The second object has no member b: null, not an error.
    assert [result["b"][i] for i in range(len(result))] == [1, None]
