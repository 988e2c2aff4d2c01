"""Text written to a dict column must be JSON: stored unchecked, it would make
every later read of the column fail."""

import uuid

import numpy as np
import pytest

import _morvenic
from plain_values import plain

NOT_JSON = [
    pytest.param("not json", id="words"),
    pytest.param('{"x"', id="unfinished-object"),
    pytest.param("{", id="open-brace"),
    pytest.param("1 2", id="two-values"),
    pytest.param("", id="empty"),
    pytest.param("{'single': 'quotes'}", id="single-quotes"),
    pytest.param("x" * 300, id="long-text-shown-cut"),
]


def shown(text):
    return text if len(text) <= 100 else text[:100] + "..."


def filled():
    ds = _morvenic.create(f"mem://json-text-{uuid.uuid4().hex}", schema={"d": "dict", "n": "int64"})
    ds.append({"d": [{"a": 1}, '{"b": [2, null]}'], "n": [1, 2]})
    return ds


WRITES = [
    ("append one row", lambda ds, t: ds.append([{"d": t, "n": 3}])),
    ("append rows", lambda ds, t: ds.append([{"d": {}, "n": 3}, {"d": t, "n": 4}])),
    ("append columns", lambda ds, t: ds.append({"d": ["[]", t], "n": [3, 4]})),
    ("append a numpy str column", lambda ds, t: ds.append({"d": np.array(["5", t]), "n": [3, 4]})),
    ("row update", lambda ds, t: ds[1].__setitem__("d", t)),
    ("row range update", lambda ds, t: ds[0:2].__setitem__("d", ["{}", t])),
    ("column cell update", lambda ds, t: ds["d"].__setitem__(0, t)),
    ("column range update", lambda ds, t: ds["d"].__setitem__(slice(0, 2), [t, "{}"])),
]


@pytest.mark.parametrize("text", NOT_JSON)
@pytest.mark.parametrize("path, write", WRITES, ids=[w[0] for w in WRITES])
def test_text_that_is_not_json_is_refused_and_the_column_stays_readable(path, write, text):
    ds = filled()
    with pytest.raises(Exception) as raised:
        write(ds, text)
    reason = "Text is not valid JSON: " + shown(text)
    assert type(raised.value) is _morvenic.InvalidColumnValueError
    assert str(raised.value) == f"Invalid value for column 'd'. Reason - '{reason}'"
    assert len(ds) == 2
    assert [plain(v) for v in ds["d"][:]] == [{"a": 1}, {"b": [2, None]}]
    ds.commit("readable")
    assert [plain(v) for v in ds["d"][:]] == [{"a": 1}, {"b": [2, None]}]


def test_json_text_is_stored_and_read_back_as_its_value():
    ds = filled()
    ds.append([{"d": '{"k": {"deep": [1, 2]}}', "n": 3}])
    ds[0]["d"] = '{"replaced": true}'
    ds["d"][1] = "{}"
    for stage in ("pending", "committed"):
        assert [plain(v) for v in ds["d"][:]] == [{"replaced": True}, {}, {"k": {"deep": [1, 2]}}], stage
        assert plain(ds[2]["d"]) == {"k": {"deep": [1, 2]}}, stage
        ds.commit("json text")
