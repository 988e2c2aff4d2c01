import gc

import pytest

import _morvenic


@pytest.fixture
def url(tmp_path):
    return str(tmp_path / "ds")


@pytest.fixture
def ds(url):
    ds = _morvenic.create(url, schema={"n": "int64", "t": "text"})
    ds.append({"n": [1, 2], "t": ["a", "b"]})
    return ds


def test_column_metadata_is_written_and_read_back(ds, url):
    meta = ds["n"].metadata
    assert isinstance(meta, _morvenic.Metadata)
    meta["unit"] = "cm"
    meta["scale"] = 2
    meta["range"] = [0, 10]
    assert meta.keys() == ["range", "scale", "unit"]
    assert "unit" in meta and "other" not in meta
    assert meta["scale"] == 2
    assert meta.to_dict() == {"range": [0, 10], "scale": 2, "unit": "cm"}
    ds.commit()

    read_only = _morvenic.open_read_only(url)["n"].metadata
    assert type(read_only) is _morvenic.ReadOnlyMetadata
    assert read_only.to_dict() == {"range": [0, 10], "scale": 2, "unit": "cm"}
    assert read_only["unit"] == "cm"
    with pytest.raises(TypeError):
        read_only["unit"] = "m"


def test_metadata_is_a_live_view_that_keeps_its_column(ds):
    meta = ds["t"].metadata
    assert meta.keys() == [] and meta.to_dict() == {}
    ds["t"].metadata["lang"] = "en"
    assert meta["lang"] == "en"
    gc.collect()
    assert meta.keys() == ["lang"]


def test_metadata_refusals(ds):
    meta = ds["n"].metadata
    with pytest.raises(IndexError, match="Key not found"):
        meta["missing"]
    with pytest.raises(TypeError):
        meta[1]
    with pytest.raises(TypeError):
        meta[1] = 2
    with pytest.raises(TypeError):
        iter(meta).__next__()
    with pytest.raises(_morvenic.UnsupportedPythonType):
        meta["bad"] = object()
    assert "bad" not in meta


@pytest.mark.parametrize("read_only", [False, True])
def test_current_format_columns_have_no_links_info(ds, url, read_only):
    ds.commit()
    column = _morvenic.open_read_only(url)["t"] if read_only else ds["t"]
    with pytest.raises(RuntimeError, match="^ColumnView does not have links info$"):
        column._links_info()


def test_read_only_current_branch_is_the_opened_branch(ds, url):
    ds.commit()
    ds.branch("side")
    for opened, name in ((_morvenic.open_read_only(url), "main"), (_morvenic.open_read_only(url + "@side"), "side")):
        branch = opened.current_branch
        assert isinstance(branch, _morvenic.BranchView)
        assert branch.name == name
        assert branch.id == opened.branches[name].id
