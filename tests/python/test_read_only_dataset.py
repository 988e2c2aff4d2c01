import json
import pickle
import re
import uuid

import pytest

import _morvenic


@pytest.fixture(params=["local", "memory"])
def url(request, tmp_path):
    if request.param == "local":
        url = str(tmp_path / "ds")
    else:
        url = "mem://read-only-" + uuid.uuid4().hex
    _morvenic.create(url)
    return url


def test_text_forms_of_an_empty_dataset(url):
    ds = _morvenic.open_read_only(url)
    assert str(ds) == "ReadOnlyDataset(columns=(), length=0)"
    assert re.fullmatch(r"ReadOnlyDataset\(columns=\(\), length=0\) at 0x[0-9a-f]+", repr(ds))
    assert repr(ds).endswith(hex(id(ds)))


def test_properties(url):
    ds = _morvenic.open_read_only(url)
    assert isinstance(ds.id, str) and ds.id
    assert isinstance(ds.version, str) and ds.version
    assert ds.creds_key is None
    assert isinstance(ds.name, str)
    assert isinstance(ds.description, str)
    assert ds.created_time.year >= 2020
    assert isinstance(ds._reader, _morvenic.storage.Reader)
    assert len(ds.schema) == 0
    assert str(ds.schema) == "Empty schema"
    assert ds.schema.columns == []
    assert isinstance(ds._datafiles, list)
    assert type(ds.history).__name__ == "History"
    assert list(iter(ds)) == []


def test_constructor_over_a_reader(url):
    reader = _morvenic.storage.Reader(url)
    ds = _morvenic.ReadOnlyDataset(reader)
    assert ds.id == _morvenic.open_read_only(url).id
    with pytest.raises(TypeError):
        _morvenic.ReadOnlyDataset(None)


def test_pickle_round_trip(url):
    ds = _morvenic.open_read_only(url)
    ds.query_config.accuracy_factor = 20
    state = ds.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1 and isinstance(state[0], str)
    again = pickle.loads(pickle.dumps(ds))
    assert type(again) is _morvenic.ReadOnlyDataset
    assert again.id == ds.id
    assert again.version == ds.version
    # Search settings are not part of the state.
    assert again.query_config.accuracy_factor == 10


def test_pickled_state_carries_no_secrets(tmp_path):
    url = str(tmp_path / "secret-ds")
    creds = {"token": "tok-abc", "aws_secret_access_key": "sk-def"}
    _morvenic.create(url, creds=creds)
    ds = _morvenic.open_read_only(url, creds=creds, token="tok-xyz")
    text = ds.__getstate__()[0]
    for secret in ("tok-abc", "sk-def", "tok-xyz"):
        assert secret not in text
    assert pickle.loads(pickle.dumps(ds)).id == ds.id


def test_invalid_states(url):
    ds = _morvenic.open_read_only(url)
    good = ds.__getstate__()[0]
    blank = _morvenic.ReadOnlyDataset.__new__(_morvenic.ReadOnlyDataset)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        blank.__setstate__((good.replace('"read_only_dataset"', '"dataset"'),))
    with pytest.raises(IndexError):
        blank.__setstate__(())
    with pytest.raises(TypeError):
        blank.__setstate__("not a tuple")
    with pytest.raises(Exception):
        blank.__setstate__(("not json",))


def test_query_config_refers_to_the_dataset(url):
    ds = _morvenic.open_read_only(url)
    config = ds.query_config
    config.accuracy_factor = 20
    assert ds.query_config.accuracy_factor == 20
    del ds
    # The settings object keeps the dataset alive.
    assert config.accuracy_factor == 20
    config.cluster_search_accuracy_factor = 1.5
    assert config.cluster_search_accuracy_factor == 1.5


def test_refresh_without_changes(url):
    ds = _morvenic.open_read_only(url)
    version, length = ds.version, str(ds)
    assert ds.refresh() is None
    assert ds.version == version and str(ds) == length
    assert ds.refresh_async().wait() is None
    assert ds.version == version


def test_search_config_values_and_text():
    SearchConfig = _morvenic.SearchConfig
    assert repr(SearchConfig()) == "SearchConfig(accuracy_factor=10, cluster_search_accuracy_factor=1)"
    assert repr(SearchConfig.high_accuracy()) == "SearchConfig(accuracy_factor=20, cluster_search_accuracy_factor=8)"
    assert SearchConfig.balanced() != SearchConfig.default_config()
    assert SearchConfig(20) == SearchConfig(20, 1.0)
    assert SearchConfig(-3).accuracy_factor == -3
    assert SearchConfig(cluster_search_accuracy_factor=2.5).accuracy_factor == 10
    assert repr(SearchConfig(1, 0.00001)) == "SearchConfig(accuracy_factor=1, cluster_search_accuracy_factor=1e-05)"
    nan = SearchConfig(1, float("nan"))
    assert not (nan == nan) and nan != nan
    fast = SearchConfig.fast()
    fast.accuracy_factor = 99
    assert SearchConfig.fast().accuracy_factor == 1
    with pytest.raises(TypeError):
        hash(SearchConfig())
    with pytest.raises(TypeError):
        SearchConfig() == None  # noqa: E711
    with pytest.raises(TypeError):
        SearchConfig(2 ** 40)


def test_index_build_config_values_and_text():
    IndexBuildConfig = _morvenic.IndexBuildConfig
    assert repr(IndexBuildConfig.fast()) == "IndexBuildConfig(build_multiplier=2)"
    assert IndexBuildConfig().build_multiplier == 4
    assert IndexBuildConfig.high_quality().build_multiplier == 8
    assert IndexBuildConfig(7) == IndexBuildConfig(build_multiplier=7)
    assert IndexBuildConfig(7) != IndexBuildConfig()
    with pytest.raises(TypeError):
        hash(IndexBuildConfig())


@pytest.fixture
def filled(tmp_path):
    url = str(tmp_path / "filled")
    ds = _morvenic.create(url, schema={"b": "int64", "a": "text"})
    ds.append({"a": ["x", "y", "z"], "b": [1, 2, 3]})
    ds.commit()
    return url, ds


def test_text_forms_and_rows_of_a_filled_dataset(filled):
    url, _ = filled
    ds = _morvenic.open_read_only(url)
    # The schema map orders the columns by name, whatever the input order.
    assert str(ds) == "ReadOnlyDataset(columns=(a, b), length=3)"
    assert repr(ds) == "ReadOnlyDataset(columns=(a, b), length=3) at " + hex(id(ds))
    assert len(list(ds)) == 3
    assert len(ds.schema) == 2
    assert str(ds.schema).endswith("\n")
    assert re.fullmatch(r"SchemaView\(columns=\[a, b\]\) a: .*, b: int64 at 0x[0-9a-f]+", repr(ds.schema))
    with pytest.raises(Exception):
        ds.schema["A"]  # exact lookup: case counts
    again = pickle.loads(pickle.dumps(ds))
    assert (again.id, again.version, str(again)) == (ds.id, ds.version, str(ds))


def test_refresh_brings_in_new_commits(filled):
    url, writable = filled
    ds = _morvenic.open_read_only(url)
    before = ds.version
    rows = iter(ds)
    writable.append({"a": ["w"], "b": [4]})
    writable.commit()
    assert str(ds) == "ReadOnlyDataset(columns=(a, b), length=3)"
    ds.refresh()
    assert str(ds) == "ReadOnlyDataset(columns=(a, b), length=4)"
    assert ds.version != before
    # An iterator made before the refresh keeps its end.
    assert len(list(rows)) == 3


def reopened(state_text):
    blank = _morvenic.ReadOnlyDataset.__new__(_morvenic.ReadOnlyDataset)
    blank.__setstate__((state_text,))
    return blank


def test_state_names_a_writer_only_when_the_dataset_has_one(filled):
    url, writable = filled
    # Opened read-only, the dataset has no writer: its state has none, and it
    # reopens from the reader alone.
    ro = _morvenic.open_read_only(url)
    state = json.loads(ro.__getstate__()[0])
    assert "writer" not in state and state["reader"]["url"]
    assert [r["b"] for r in reopened(json.dumps(state))] == [1, 2, 3]
    # A version of a writable dataset reads through the dataset's writer; its
    # state names that writer, through which it reopens.
    version = writable.history[-1].open()
    state = json.loads(version.__getstate__()[0])
    assert state["writer"]["url"] and state["reader"]["url"]
    again = reopened(json.dumps(state))
    assert [r["a"] for r in again] == ["x", "y", "z"]
    assert again.version == version.version


@pytest.mark.parametrize("change, error", [
    (lambda s: [s.pop("reader"), s.pop("writer", None)], "Invalid JSON for morvlog"),
    (lambda s: s.update(branch_id="no-such-branch"), "no-such-branch"),
])
def test_states_that_cannot_be_reopened(filled, change, error):
    url, _ = filled
    state = json.loads(_morvenic.open_read_only(url).__getstate__()[0])
    change(state)
    with pytest.raises(Exception, match=error):
        reopened(json.dumps(state))


def test_refresh_async_reloads_the_dataset_state_and_the_table(filled):
    url, writable = filled
    ds = _morvenic.open_read_only(url)
    metadata = ds.metadata
    writable.metadata["k"] = "v"
    writable.append({"a": ["w"], "b": [4]})
    writable.commit()
    assert ds.refresh_async().wait() is None
    assert [r["b"] for r in ds] == [1, 2, 3, 4]
    assert metadata["k"] == "v"
