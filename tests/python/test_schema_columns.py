import gc
import re

import numpy as np
import pytest

import _morvenic

KINDS = {"n": "int64", "t": "text", "f": "float32", "j": "dict", "b": "bool"}


@pytest.fixture
def url(tmp_path):
    return str(tmp_path / "ds")


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema=KINDS)
    ds.append({"n": [1, 2, 3], "t": ["a", "b", "c"], "f": [0.5, 1.5, 2.5], "j": [{"k": 1}, {}, {}],
               "b": [True, False, True]})
    ds.commit()
    return ds


def test_schema_of_a_writable_dataset_hands_out_column_definitions(ds):
    schema = ds.schema
    assert isinstance(schema, _morvenic.Schema)
    columns = schema.columns
    assert len(schema) == len(columns) == 5
    assert all(isinstance(c, _morvenic.ColumnDefinition) for c in columns)
    assert [c.name for c in columns] == ["b", "f", "j", "n", "t"]
    assert [str(c) for c in columns] == ["b: bool", "f: float32", "j: dict", "n: int64", "t: text (compression=lz4)"]
    n = schema["n"]
    assert isinstance(n, _morvenic.ColumnDefinition)
    assert isinstance(n.dtype, _morvenic.types.Type)
    assert str(n.dtype) == "int64"
    assert n.dtype == columns[3].dtype
    assert n.dtype.kind == _morvenic.types.TypeKind.Generic
    assert schema["t"].dtype.kind == _morvenic.types.TypeKind.Text
    text = str(schema)
    assert text.endswith("\n") and "n: int64\n" in text
    assert re.fullmatch(r"Schema\(columns=\[b, f, j, n, t\]\) .* at 0x[0-9a-f]+", repr(schema))


def test_schema_view_of_a_read_only_dataset_hands_out_definition_views(ds, url):
    view = _morvenic.open_read_only(url).schema
    assert isinstance(view, _morvenic.SchemaView)
    columns = view.columns
    assert all(isinstance(c, _morvenic.ColumnDefinitionView) for c in columns)
    assert [c.name for c in columns] == [c.name for c in ds.schema.columns]
    t = view["t"]
    assert isinstance(t, _morvenic.ColumnDefinitionView)
    assert str(t) == "t: text (compression=lz4)"
    assert t.dtype == ds.schema["t"].dtype
    assert str(view) == str(ds.schema)


@pytest.mark.parametrize("name", ["N", "n ", "missing", ""])
def test_lookup_is_exact_and_names_the_missing_column(ds, name):
    with pytest.raises(_morvenic.ColumnDoesNotExistError, match=re.escape(f"Column '{name}' does not exist")):
        ds.schema[name]


def test_the_type_keeps_its_definition_alive(ds):
    dtype = ds.schema["f"].dtype
    gc.collect()
    assert str(dtype) == "float32"


def test_rename_and_drop_through_a_definition(ds):
    old = ds.schema["n"]
    old.rename("number")
    assert "number" in [c.name for c in ds.schema.columns]
    assert old.name == "n"
    ds.schema["j"].drop()
    names = [c.name for c in ds.schema.columns]
    assert "j" not in names and "n" not in names
    ds.commit()
    assert [c.name for c in ds.schema.columns] == names
    assert [int(v) for v in ds["number"][:]] == [1, 2, 3]


def test_a_definition_outliving_its_dataset_refuses_changes(tmp_path):
    ds = _morvenic.create(str(tmp_path / "gone"), schema={"a": "int64"})
    definition = ds.schema["a"]
    del ds
    gc.collect()
    with pytest.raises(RuntimeError, match="Cannot rename column in a read-only dataset"):
        definition.rename("b")
    with pytest.raises(RuntimeError, match="Cannot remove column in a read-only dataset"):
        definition.drop()
    assert definition.name == "a"
