"""A writer's handle follows every one of its own commits. Version ids end in
the first four digest bytes written without zero padding, so about one
commit in four has a version id shorter than a commit name."""
import uuid

import pytest

import _morvenic


@pytest.mark.parametrize("kind", ["local", "memory"])
def test_the_handle_follows_commits_whose_version_ids_are_short(tmp_path, kind):
    url = str(tmp_path / "ds") if kind == "local" else f"mem://followed-{uuid.uuid4().hex}"
    ds = _morvenic.create(url, schema={"u": "int64"})
    short = 0
    for value in range(60):
        ds.append({"u": [value]})
        ds.commit(f"row {value}")
        reopened = _morvenic.open(url)
        assert ds.version == reopened.version, value
        assert ds.history[len(ds.history) - 1].message == f"row {value}"
        short += len(ds.version) < 19
        if short >= 2:
            break
    assert short >= 2
    assert list(_morvenic.open(url)["u"][:]) == list(range(value + 1))
