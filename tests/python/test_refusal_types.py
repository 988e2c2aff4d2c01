"""Refusals raised by the system's own error classes keep the Python type and
text they have always had: a plain RuntimeError (no subclass) with the text."""

import gc
import os

import pytest

import _morvenic


@pytest.fixture
def url(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"n": "int64"})
    ds.append({"n": list(range(10))})
    ds.commit()
    return url


def main_branch_lock(url, name):
    log = os.path.join(url, "_morvenic_log")
    (branch,) = [entry for entry in os.listdir(log) if entry != "_meta"]
    return branch, os.path.join(log, branch, f"{name}.lock")


def held_index_lock(url):
    branch, lock = main_branch_lock(url, "index")
    open(lock, "wb").close()
    ds = _morvenic.open(url)
    return (lambda: ds.build_indexes(),
            f"Failed to acquire index lock on branch '{branch}': another index build is in progress")


def slice_with_step(url):
    ds = _morvenic.open(url)

    def write():
        ds["n"][0:10:2] = [0] * 5

    return write, "The operation does not support slicing with step > 1."


def definition_of_a_dropped_dataset(url):
    ds = _morvenic.open(url)
    definition = ds.schema["n"]
    del ds
    gc.collect()
    return definition


def rename_without_dataset(url):
    definition = definition_of_a_dropped_dataset(url)
    return lambda: definition.rename("m"), "Cannot rename column in a read-only dataset"


def remove_without_dataset(url):
    definition = definition_of_a_dropped_dataset(url)
    return lambda: definition.drop(), "Cannot remove column in a read-only dataset"


@pytest.mark.parametrize("case", [held_index_lock, slice_with_step, rename_without_dataset, remove_without_dataset],
                         ids=lambda f: f.__name__)
def test_refusal_is_a_plain_runtime_error_with_its_text(url, case):
    run, text = case(url)
    with pytest.raises(RuntimeError) as raised:
        run()
    assert type(raised.value) is RuntimeError
    assert str(raised.value) == text


def test_a_held_index_lock_leaves_the_dataset_usable(url):
    _, lock = main_branch_lock(url, "index")
    run, _ = held_index_lock(url)
    with pytest.raises(RuntimeError):
        run()
    os.remove(lock)
    ds = _morvenic.open(url)
    ds.build_indexes()
    ds.append({"n": [10]})
    ds.commit()
    assert len(_morvenic.open_read_only(url)) == 11
