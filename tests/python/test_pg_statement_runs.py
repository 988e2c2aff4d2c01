"""A postgres-dialect query is parsed and checked once and runs what was
checked: a single statement's errors keep the engine's text with the line
and position it points at, and a text of several statements runs them one
after another, refusing all of it when one is refused."""
import numpy as np
import pytest

import _morvenic

FAILED = "morvenic pg dialect query failed: "


@pytest.fixture(scope="module")
def ds(tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("statements") / "ds"), schema={"id": "int64", "x": "float32"})
    ds.append({"id": np.arange(10, dtype=np.int64), "x": np.arange(10, dtype=np.float32) / 4})
    ds.commit("rows")
    return ds


ANSWERS = [
    ("SELECT id, x FROM morvenic WHERE id = 3", [("id", [3]), ("x", [0.75])]),
    ("CREATE TABLE kept AS SELECT 7 AS a; SELECT a + 1 AS b FROM kept", [("b", [8])]),
    ("SELECT 1; SELECT 2 AS two", [("1", [1])]),
    (";", []),
]


@pytest.mark.parametrize("sql, expected", ANSWERS)
def test_statements_answer_as_written(ds, sql, expected):
    result = ds.query(sql, dialect="postgres")
    got = [(c.name, np.asarray(result[c.name][0:len(result)]).tolist()) for c in result.schema.columns]
    assert got == expected


ERRORS = [
    ("SELECT nosuch FROM morvenic",
     'Binder Error: Referenced column "nosuch" not found in FROM clause!\nCandidate bindings: "x"\n\n'
     "LINE 1: SELECT nosuch FROM morvenic\n               ^"),
    ("SELECT id FROM absent_table",
     'Catalog Error: Table with name absent_table does not exist!\nDid you mean "duckdb_tables"?\n\n'
     "LINE 1: SELECT id FROM absent_table\n                       ^"),
    ("SELECT id + 'a' FROM morvenic",
     "Conversion Error: Could not convert string 'a' to INT64\n\nLINE 1: SELECT id + 'a' FROM morvenic\n"
     "                    ^"),
    ("SELECT CAST('x' AS INTEGER)",
     "Conversion Error: Could not convert string 'x' to INT32\n\nLINE 1: SELECT CAST('x' AS INTEGER)\n"
     "               ^"),
    ("SELEC 1", 'Parser Error: syntax error at or near "SELEC"\n\nLINE 1: SELEC 1\n        ^'),
    ("SELECT 1; SET threads = 2", "SET statements are not allowed"),
    ("SELECT id FROM morvenic WHERE id = 3; SELECT nosuch FROM morvenic",
     'Binder Error: Referenced column "nosuch" not found in FROM clause!\nCandidate bindings: "x"'),
]


@pytest.mark.parametrize("sql, message", ERRORS)
def test_errors_keep_the_engines_text(ds, sql, message):
    with pytest.raises(RuntimeError) as raised:
        ds.query(sql, dialect="postgres")
    assert str(raised.value) == FAILED + message
    # The failure leaves the next query's database as it was made.
    again = ds.query("SELECT count(*) AS n FROM morvenic", dialect="postgres")
    assert np.asarray(again["n"][0:1]).tolist() == [10]
