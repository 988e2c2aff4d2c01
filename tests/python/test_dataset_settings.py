import datetime
import gc
import pickle

import pytest

import _morvenic


@pytest.fixture
def ds(tmp_path):
    return _morvenic.create(str(tmp_path / "ds"), schema={"a": "int64", "b": "int64"})


def test_mode_enumerations():
    assert int(_morvenic.IndexingMode.Off) == 2
    assert _morvenic.IndexingMode(1) == _morvenic.IndexingMode.Automatic
    assert int(_morvenic.CompactionMode.Off) == 1
    assert _morvenic.IndexingMode.Always != _morvenic.CompactionMode.Automatic
    assert _morvenic.IndexingMode.Always != 0
    assert repr(_morvenic.IndexingMode.Off) == "<IndexingMode.Off: 2>"
    assert not hasattr(_morvenic, "Off")
    value = _morvenic.CompactionMode.Off
    assert pickle.loads(pickle.dumps(value)) == value
    assert _morvenic.IndexingMode(7) not in _morvenic.IndexingMode.__members__.values()


def test_modes_start_automatic_and_change(ds):
    assert ds.indexing_mode == _morvenic.IndexingMode.Automatic
    assert ds.compaction_mode == _morvenic.CompactionMode.Automatic
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.compaction_mode = _morvenic.CompactionMode.Off
    assert ds.indexing_mode == _morvenic.IndexingMode.Off
    assert ds.compaction_mode == _morvenic.CompactionMode.Off
    with pytest.raises(TypeError):
        ds.indexing_mode = 2


def test_identity(ds):
    assert isinstance(ds.id, str) and ds.id
    assert isinstance(ds.created_time, datetime.datetime)
    ds.name = "images"
    ds.description = "some images"
    assert ds.name == "images"
    assert ds.description == "some images"


def test_query_config_is_live_and_keeps_the_dataset(ds):
    config = ds.query_config
    assert config.accuracy_factor == 10
    config.accuracy_factor = 20
    assert ds.query_config.accuracy_factor == 20
    ds.indexing_config.build_multiplier = 6
    assert ds.indexing_config.build_multiplier == 6
    del ds
    gc.collect()
    assert config.accuracy_factor == 20


def test_logging_switch_and_creds_key(ds):
    assert ds.logging_enabled is False
    ds.start_logging()
    assert ds.logging_enabled is True
    ds.append({"a": [1], "b": [2]})
    ds.stop_logging()
    assert ds.logging_enabled is False
    assert ds.creds_key is None


def test_dataset_is_a_dataset_view(ds):
    assert isinstance(ds, _morvenic.DatasetView)
    assert isinstance(ds, _morvenic.Dataset)


def test_name_and_description_are_committed(tmp_path):
    path = str(tmp_path / "named")
    ds = _morvenic.create(path, schema={"a": "int64"})
    ds.name = "images"
    ds.description = "some images"
    ds.commit("named")
    del ds
    gc.collect()
    reopened = _morvenic.open(path)
    assert reopened.name == "images"
    assert reopened.description == "some images"


def test_new_dataset_on_a_writer(tmp_path):
    path = str(tmp_path / "on_writer")
    writer = _morvenic.storage.Writer(path)
    ds = _morvenic.Dataset(writer)
    assert str(ds) == "Dataset(columns=(), length=0)"
    assert repr(ds).startswith("Dataset(columns=(), length=0) at 0x")
    ds.add_column("x", "int64")
    ds.append({"x": [1, 2]})
    ds.commit("first rows")
    assert len(_morvenic.open(path)) == 2
    with pytest.raises(TypeError):
        _morvenic.Dataset(None)
    with pytest.raises(Exception, match="already exists"):
        _morvenic.Dataset(writer)
