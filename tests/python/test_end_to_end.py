"""The story a user writes: create, add columns, append, commit, reopen in a
new process, read back, look at versions and history, open the past."""
import json
import os
import subprocess
import sys
import textwrap
import uuid

import numpy as np
import pytest

import _morvenic


def fill(url):
    ds = _morvenic.create(url, schema={"label": str, "score": np.float64})
    ds.add_column("embedding", list[np.float32])
    ds.add_column("meta", dict)
    ds.append({"label": ["a", "b"], "score": np.array([0.5, 1.5]),
               "embedding": [np.arange(4, dtype=np.float32), np.ones(4, dtype=np.float32)],
               "meta": [{"k": 1}, {"k": [1, 2], "s": "x"}]})
    assert str(ds) == "Dataset(columns=(label,score,embedding,meta), length=2)"
    assert ds.version == "9999999999vzzzzzzzz"
    ds.append([{"label": "c", "score": 2.5, "embedding": np.full(4, 2, dtype=np.float32), "meta": {"k": 3}}])
    ds.commit("c1")
    assert ds.version != "9999999999vzzzzzzzz"
    return ds


def check_rows(ds):
    assert len(ds) == 3
    assert ds[2]["label"] == "c"
    assert ds["label"][0:2] == ["a", "b"]
    assert np.array_equal(ds["score"][:], np.array([0.5, 1.5, 2.5]))
    assert np.array_equal(ds[0]["embedding"], np.arange(4, dtype=np.float32))
    assert isinstance(ds[1]["meta"], _morvenic.core.Dict)
    assert ds[1]["meta"] == {"k": [1, 2], "s": "x"}


@pytest.mark.parametrize("kind", ["local", "memory"])
def test_create_append_commit_and_read_back(tmp_path, kind):
    url = str(tmp_path / "ds") if kind == "local" else f"mem://e2e-{uuid.uuid4().hex}"
    ds = fill(url)
    check_rows(ds)
    check_rows(_morvenic.open(url))
    check_rows(_morvenic.open_read_only(url))
    # A column read from a dataset nobody else holds keeps it alive.
    assert _morvenic.open(url)["label"][0:2] == ["a", "b"]
    assert _morvenic.open_read_only(url)["label"][2] == "c"
    assert _morvenic.exists(url)


def test_a_new_process_reads_what_was_written(tmp_path):
    url = str(tmp_path / "ds")
    written = fill(url)
    version = written.version
    del written
    code = textwrap.dedent(f"""
        import json, _morvenic
        ds = _morvenic.open({url!r})
        plain = lambda value: value.tolist()
        batches = [batch["label"] for batch in _morvenic.open_read_only({url!r}).batches(2)]
        print(json.dumps({{"version": ds.version, "labels": ds["label"][0:3], "meta": ds[1]["meta"].to_dict(True),
                          "embedding": ds[2]["embedding"], "str": str(ds), "batches": batches}}, default=plain))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen == {"version": version, "labels": ["a", "b", "c"], "meta": {"k": [1, 2], "s": "x"},
                    "embedding": [2.0, 2.0, 2.0, 2.0],
                    "str": "Dataset(columns=(label,score,embedding,meta), length=3)",
                    "batches": [["a", "b"], ["c"]]}


def test_history_versions_open_the_past(tmp_path):
    url = str(tmp_path / "ds")
    ds = fill(url)
    first = ds.version
    ds.append({"label": ["d"], "score": np.array([3.5]), "embedding": [np.zeros(4, dtype=np.float32)],
               "meta": [{}]})
    staged = ds.history
    assert staged[-1].message == "UNCOMMITTED CHANGES"
    ds.commit("c2")
    messages = [v.message for v in ds.history]
    assert messages[-2:] == ["c1", "c2"]
    earlier = [v for v in ds.history if v.id == first][0].open()
    assert len(earlier) == 3 and len(ds) == 4
    check_rows(earlier)


def test_exists_and_delete(tmp_path):
    url = str(tmp_path / "ds")
    assert not _morvenic.exists(url)
    fill(url)
    assert _morvenic.exists(url)
    _morvenic.delete(url)
    assert not _morvenic.exists(url)


def test_the_query_story(tmp_path):
    # Create, append, commit; query the dataset and the dataset named in FROM
    # with WHERE, ORDER BY and LIMIT; explain; prepare once and run per
    # parameter row; call a Python function from a query; then reopen in a
    # new process, query and iterate the result in batches.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": np.int64, "label": str})
    ds.append({"id": np.arange(12), "label": [f"row-{i}" for i in range(12)]})
    ds.commit("twelve rows")

    top = ds.query("SELECT * WHERE id % 2 = 0 ORDER BY id DESC LIMIT 3")
    assert top["label"][0:3] == ["row-10", "row-8", "row-6"]
    named = _morvenic.sqx.query(f'SELECT label FROM "{url}" WHERE id < 2')
    assert named["label"][0:2] == ["row-0", "row-1"]
    assert str(ds.explain_query("SELECT * WHERE id > 5")) == "Seq Scan on dataset\n\u2514\u2500\u2500 Filter: (id > 5)"

    executor = _morvenic.sqx.prepare_query(f'SELECT * FROM "{url}" WHERE id >= ?')
    assert [len(v) for v in executor.run_batch([[0], [6], [11]])] == [12, 6, 1]

    def story_tens(x):
        return x // 10

    _morvenic.sqx.register_function(story_tens)
    assert ds.query("SELECT * WHERE STORY_TENS(id) = 1")["label"][0:2] == ["row-10", "row-11"]

    code = textwrap.dedent(f"""
        import json, _morvenic
        result = _morvenic.open_read_only({url!r}).query("SELECT * WHERE id >= 5 ORDER BY id LIMIT 5")
        print(json.dumps([[int(i) for i in batch["id"]] for batch in result.batches(2)]))
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [[5, 6], [7, 8], [9]]
