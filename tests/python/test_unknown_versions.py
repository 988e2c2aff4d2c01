"""Every entry point that takes a version refuses one the dataset does not
have, and writes nothing for it: no branch, no tag, no commit, no file. A
version that names no commit is not found; a text whose first ten
characters are no commit number is refused as malformed where the entry
point parses it (a branch and a revert)."""
import os
import re

import pytest

import _morvenic

# Well formed, but no commit of the dataset carries them.
UNKNOWN = [
    "0000000099v00000000",
    "0000000002v00000099",
    "1234567890vabcdef01",
    "4294967295vffffffff",
    "0000000001",
]
MALFORMED = ["nope", "", "v0000000001", " 0000000001v00000000", "99999999999v00000000"]

not_found = _morvenic.VersionNotFoundError
# Each entry point, how it is called with a version, and the error of a
# malformed one (an unknown one is not found everywhere).
ENTRY_POINTS = {
    "branch": (lambda ds, v: ds.branch("made", v), ValueError),
    "tag": (lambda ds, v: ds.tag("made", None, v), not_found),
    "merge": (lambda ds, v: ds.merge("dev", version=v), not_found),
    "revert": (lambda ds, v: ds.revert_to(v), ValueError),
    "history": (lambda ds, v: ds.history[v], not_found),
    "open at a version": (lambda ds, v: ds.history[v].open(), not_found),
}


@pytest.fixture
def dataset(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"a": "int64"})
    for values in ([1, 2, 3], [4]):
        ds.append({"a": values})
        ds.commit()
    dev = ds.branch("dev").open()
    dev.append({"a": [5]})
    dev.commit()
    return url, ds


def files_under(path):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(path) for name in names)


def state(url, ds):
    reopened = _morvenic.open_read_only(url)
    return (files_under(url), sorted(ds.branches.names()), sorted(ds.tags.names()), ds.version,
            [int(r["a"]) for r in reopened], len(ds.history))


CASES = [(entry, v, "unknown") for entry in ENTRY_POINTS for v in UNKNOWN] + \
        [(entry, v, "malformed") for entry in ENTRY_POINTS for v in MALFORMED]


@pytest.mark.parametrize("entry, version, kind", CASES, ids=[f"{e}-{k}-{v!r}" for e, v, k in CASES])
def test_a_version_the_dataset_does_not_have_is_refused_and_nothing_is_written(dataset, entry, version, kind):
    url, ds = dataset
    call, malformed_error = ENTRY_POINTS[entry]
    before = state(url, ds)
    if kind == "malformed" and malformed_error is ValueError:
        with pytest.raises(ValueError, match="^Invalid commit id$"):
            call(ds, version)
    else:
        with pytest.raises(not_found, match=f"^The version {re.escape(version)} does not exist$"):
            call(ds, version)
    assert state(url, ds) == before
    # The next call with a version the branch has works.
    if entry == "branch":
        first = ds.history[1].id
        assert [int(r["a"]) for r in ds.branch("made", first).open()] == [1, 2, 3]
        assert sorted(_morvenic.open(url).branches.names()) == ["dev", "made", "main"]
