"""The `core` submodule: `Dict` (dictionary cells), `MemoryBuffer` (bytes
read from storage) and `IndexMapping64` (row selections)."""
import ctypes
import json
import pickle
import sys
import uuid

import numpy as np
import pytest

import _morvenic

core = _morvenic.core

NESTED = {"id": 7, "score": 1.5, "name": "ü", "flag": True, "none": None,
          "inner": {"deep": {"list": [1, 2, 3]}}, "list": [1, {"x": "y"}]}


def dict_dataset(*values):
    ds = _morvenic.create(f"mem://core-{uuid.uuid4().hex}", schema={"d": "dict"})
    ds.append({"d": list(values)})
    return ds


@pytest.fixture(params=["pending", "committed", "reopened"])
def stage(request):
    """A `Dict` holding NESTED, read before a commit, after it and from a
    freshly opened dataset: each stage backs the dictionary differently."""
    url = f"mem://core-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"d": "dict"})
    ds.append({"d": [NESTED]})
    if request.param != "pending":
        ds.commit("one row")
    if request.param == "reopened":
        ds = _morvenic.open(url)
    return ds[0]["d"]


# ---- Dict


def test_module_is_registered_with_its_docstring():
    assert core.__name__ == "_morvenic.core"
    assert sys.modules["_morvenic.core"] is core
    assert core.__doc__ == "Morvenic core types and functions"


@pytest.mark.parametrize("cls", [core.Dict, core.IndexMapping64, core.MemoryBuffer])
def test_value_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match=f"_morvenic.core.{cls.__name__}: No constructor defined!"):
        cls()


def test_dict_cells_and_nested_dicts_come_back_as_dict(stage):
    assert isinstance(stage, core.Dict)
    assert isinstance(stage["inner"], core.Dict)
    assert isinstance(stage["inner"]["deep"], core.Dict)
    assert isinstance(stage["list"][1], core.Dict)
    assert stage["list"][1]["x"] == "y"


def test_dict_item_access_and_key_listing(stage):
    assert stage.keys() == sorted(NESTED)
    assert len(stage) == len(NESTED)
    assert "inner" in stage and "missing" not in stage
    assert stage["name"] == "ü"
    assert stage["none"] is None
    # Numbers are read-only zero-dimensional numpy views.
    assert isinstance(stage["id"], np.ndarray) and stage["id"].shape == () and int(stage["id"]) == 7
    assert float(stage["score"]) == 1.5
    assert [k for k, _ in stage.items()] == stage.keys()
    items = dict(stage.items())
    assert items["name"] == "ü" and int(items["id"]) == 7 and isinstance(items["inner"], core.Dict)


def test_to_dict_keeps_or_flattens_numpy_values(stage):
    as_lists = stage.to_dict(True)
    assert as_lists == NESTED
    assert type(as_lists["id"]) is int and type(as_lists["inner"]) is dict
    kept = stage.to_dict()
    assert isinstance(kept["id"], np.ndarray)
    assert type(kept["inner"]) is dict
    assert stage.to_dict(convert_numpy_to_list=True) == as_lists


def test_dict_text_is_its_json(stage):
    assert json.loads(str(stage)) == NESTED


def test_dict_equals_a_python_dict_of_the_same_content(stage):
    assert stage == NESTED
    assert not stage != NESTED
    changed = dict(NESTED, id=8)
    assert stage != changed
    assert not stage == changed
    assert stage != {}
    # Numpy values on the other side compare by content.
    assert stage == stage.to_dict()
    assert stage == dict(NESTED, inner={"deep": {"list": np.array([1, 2, 3])}})
    assert stage != dict(NESTED, inner={"deep": {"list": np.array([1, 2, 4])}})


def test_comparing_with_a_dict_that_contains_itself_raises_recursion_error(stage):
    looped = {}
    looped["self"] = looped
    with pytest.raises(RecursionError):
        stage == looped  # noqa: B015


def test_dict_is_not_hashable(stage):
    assert core.Dict.__hash__ is None
    with pytest.raises(TypeError, match="unhashable"):
        hash(stage)


@pytest.mark.parametrize("other", [1, "text", [1], None])
def test_dict_compares_only_with_dicts(stage, other):
    with pytest.raises(TypeError):
        stage == other  # noqa: B015


@pytest.mark.parametrize("first, second, equal", [
    ('{"a": 1, "b": [1, 2]}', '{"b": [1, 2], "a": 1}', True),
    ('{"a": 1}', '{"a": 1.0}', True),
    ('{"a": true}', '{"a": 1}', False),
    ('{"a": {"x": null}}', '{"a": {"x": null}}', True),
    ('{"a": 1}', '{"a": 1, "b": 2}', False),
    ('{"a": -1}', '{"a": 18446744073709551615}', False),
])
def test_two_dicts_compare_by_json_content_in_any_member_order(first, second, equal):
    ds = dict_dataset(first, second)
    ds.commit("texts")
    a, b = ds[0]["d"], ds[1]["d"]
    assert str(a) == first and str(b) == second
    assert (a == b) is equal
    assert (a != b) is not equal
    assert (b == a) is equal


def test_dict_pickles_and_restores_its_content(stage):
    restored = pickle.loads(pickle.dumps(stage))
    assert isinstance(restored, core.Dict)
    assert restored == NESTED
    assert restored.to_dict(True) == NESTED
    assert isinstance(restored["inner"], core.Dict)
    assert stage.__getstate__().keys() == set(NESTED)
    # A restored dictionary compares with another Dict by content too.
    assert restored == stage and stage == restored
    assert restored != dict_dataset({"other": 1})[0]["d"]


def test_restored_dict_lists_keys_in_byte_order_and_misses_keys_cleanly():
    blank = core.Dict.__new__(core.Dict)
    blank.__setstate__({"b": 1, "a": "x", b"c": [1.5]})
    assert blank.keys() == ["a", "b", "c"]
    assert blank["a"] == "x" and float(blank["c"][0]) == 1.5
    assert "zz" not in blank
    with pytest.raises(Exception, match="Key not found"):
        blank["zz"]


def test_restoring_a_dict_from_values_of_no_supported_kind_raises():
    blank = core.Dict.__new__(core.Dict)
    with pytest.raises(_morvenic.UnsupportedPythonType, match=r"Unsupported Python type: \{1, 2\}\."):
        blank.__setstate__({"a": {1, 2}})
    with pytest.raises(TypeError):
        blank.__setstate__(["not", "a", "dict"])


def test_a_dict_read_back_can_be_appended_again(stage):
    ds = dict_dataset(stage)
    assert ds[0]["d"] == NESTED


# ---- MemoryBuffer


@pytest.fixture
def stored():
    writer = _morvenic.storage.Writer(f"mem://core-buffers-{uuid.uuid4().hex}")
    writer.set("blob", bytes(range(256)) * 4)
    return writer.get_reader()


def test_memory_buffer_is_a_read_only_byte_view(stored):
    buffer = stored.get("blob")
    assert isinstance(buffer, core.MemoryBuffer)
    view = memoryview(buffer)
    assert view.readonly
    assert (view.format, view.itemsize, view.shape, view.strides, view.ndim) == ("B", 1, (1024,), (1,), 1)
    assert bytes(buffer) == bytes(range(256)) * 4
    assert np.frombuffer(buffer, dtype=np.uint8)[255] == 255
    with pytest.raises(ValueError, match="read-only"):
        np.frombuffer(buffer, dtype=np.uint8)[0] = 1


def test_memory_buffer_refuses_a_writable_view(stored):
    buffer = stored.get("blob")
    get_buffer = ctypes.pythonapi.PyObject_GetBuffer
    get_buffer.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    view = ctypes.create_string_buffer(256)  # room for a Py_buffer
    PyBUF_WRITABLE = 1
    with pytest.raises(BufferError, match="Writable buffer requested for readonly storage"):
        get_buffer(buffer, ctypes.addressof(view), PyBUF_WRITABLE)


def test_memory_buffers_share_the_stored_bytes_without_copying(stored):
    whole = stored.get("blob")
    again = stored.get("blob")
    part = stored.get("blob", 100, 200)
    address = np.frombuffer(whole, dtype=np.uint8).ctypes.data
    # Two reads of the stored object, and views of each, see the same memory.
    assert np.frombuffer(again, dtype=np.uint8).ctypes.data == address
    assert np.frombuffer(memoryview(whole), dtype=np.uint8).ctypes.data == address
    assert np.frombuffer(part, dtype=np.uint8).ctypes.data == address + 100
    assert bytes(part) == (bytes(range(256)) * 4)[100:200]


def test_a_view_keeps_its_buffer_alive(stored):
    view = memoryview(stored.get("blob", 0, 8))
    del stored
    assert bytes(view) == bytes(range(8))


def test_an_empty_memory_buffer_has_length_zero(stored):
    view = memoryview(stored.get("blob", 5, 5))
    assert (len(view), view.format, view.shape) == (0, "B", (0,))


# ---- IndexMapping64


def mapping(form):
    restored = core.IndexMapping64.__new__(core.IndexMapping64)
    restored.__setstate__((json.dumps(form),))
    return restored


MAPPINGS = [
    ({"type": "empty"}, []),
    ({"type": "trivial", "data": 4}, [0, 1, 2, 3]),
    ({"type": "slice", "data": [5, 15, 2]}, [5, 7, 9, 11, 13]),
    ({"type": "list", "data": [9, 2, 2**40, 0]}, [9, 2, 2**40, 0]),
    ({"type": "single_index", "data": 42}, [42]),
    ({"type": "repeated", "data": [3, 4]}, [3, 3, 3, 3]),
    ({"type": "chain", "data": {"first": {"type": "list", "data": [10, 20, 30, 40]},
                                "second": {"type": "slice", "data": [3, -1, -2]}}}, [40, 20]),
    ({"type": "merged", "data": [{"type": "slice", "data": [0, 2, 1]}, {"type": "empty"},
                                 {"type": "list", "data": []}, {"type": "list", "data": [7, 8]}]}, [0, 1, 7, 8]),
]


@pytest.mark.parametrize("form, indices", MAPPINGS, ids=[form["type"] for form, _ in MAPPINGS])
def test_index_mapping_reads_its_indices(form, indices):
    m = mapping(form)
    assert len(m) == len(indices)
    assert list(m) == indices
    assert [m[i] for i in range(len(m))] == indices
    restored = pickle.loads(pickle.dumps(m))
    assert list(restored) == indices
    state = m.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1 and isinstance(state[0], str)
    assert json.loads(state[0])["type"] == form["type"]


@pytest.mark.parametrize("form, position, size", [
    ({"type": "slice", "data": [5, 15, 2]}, 5, 5),
    ({"type": "slice", "data": [5, 15, 2]}, -1, 5),
    ({"type": "empty"}, 0, 0),
    ({"type": "list", "data": [1]}, 2**40, 1),
])
def test_index_mapping_positions_outside_raise_index_error(form, position, size):
    m = mapping(form)
    with pytest.raises(IndexError) as raised:
        m[position]
    assert str(raised.value) == f"Index {position} is out of range [0-{size - 1}]"


def test_index_mapping_iterator_stays_exhausted_and_keeps_the_mapping_alive():
    it = iter(mapping({"type": "slice", "data": [5, 15, 2]}))
    assert list(it) == [5, 7, 9, 11, 13]
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)
    it = iter(mapping({"type": "list", "data": [3, 1]}))
    assert next(it) == 3 and next(it) == 1


@pytest.mark.parametrize("state, error, text", [
    (("not json",), RuntimeError, "Failed to parse JSON"),
    (('{"data": 1}',), RuntimeError, "Cannot deserialize input json"),
    (('{"type": "nope", "data": 1}',), RuntimeError, "Type nope is not known"),
    ((), IndexError, "tuple index out of range"),
    # A chain whose second part selects positions the first part lacks.
    ((json.dumps({"type": "chain", "data": {"first": {"type": "list", "data": [1]},
                                            "second": {"type": "list", "data": [0, 100]}}}),),
     RuntimeError, "Cannot deserialize input json"),
    ((json.dumps({"type": "chain", "data": {"first": {"type": "trivial", "data": 3},
                                            "second": {"type": "list", "data": [-1]}}}),),
     RuntimeError, "Cannot deserialize input json"),
    ((json.dumps({"type": "merged", "data": [{"type": "chain", "data": {
        "first": {"type": "trivial", "data": 3}, "second": {"type": "slice", "data": [0, 8, 2]}}}]}),),
     RuntimeError, "Cannot deserialize input json"),
])
def test_index_mapping_refuses_bad_states(state, error, text):
    blank = core.IndexMapping64.__new__(core.IndexMapping64)
    with pytest.raises(error, match=text):
        blank.__setstate__(state)
    with pytest.raises(TypeError):
        blank.__setstate__(["a list"])


def test_dicts_and_buffers_read_from_many_threads_give_the_same_values(stored):
    import threading

    cell = dict_dataset(NESTED)[0]["d"]
    buffer = stored.get("blob")
    expected = bytes(buffer)
    failures = []
    start = threading.Barrier(6)

    def read():
        start.wait()
        for _ in range(200):
            if cell.to_dict(True) != NESTED or cell != NESTED or cell["inner"]["deep"] != NESTED["inner"]["deep"]:
                failures.append("dict")
            if bytes(memoryview(buffer)) != expected:
                failures.append("buffer")

    threads = [threading.Thread(target=read) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
