"""Link tensors of datasets in the former layout, opened as query sources:
the linked local files read through the link factory that the module
installs at import, the stored link texts and credentials key read back as
written, and the token that platform datasets of the former format are
opened with."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _morvenic
import former_writer as fw
from platform_stand_ins import PlatformStandIn, platform_fixture

platform = platform_fixture(PlatformStandIn)

CONTENTS = [b"first linked object", b"\x00\x01 binary \xff" * 40, b"", b"third"]


def link_dataset(root, links, creds, keys):
    ids = [((1,), np.array([i], dtype=np.int64).tobytes()) for i in range(len(links))]
    files = fw.commit_files({
        "files": fw.tensor("generic", "uint8", fw.link_samples(links), per_chunk=3, creds=creds),
        "ids": fw.tensor("generic", "int64", ids, fixed_shape=(1,)),
    })
    files["linked_creds.json"] = fw.linked_creds(keys)
    fw.write_tree(str(root), files)
    return str(root)


@pytest.fixture
def linked(tmp_path):
    paths = []
    for i, content in enumerate(CONTENTS):
        path = tmp_path / "objects" / f"o{i}.bin"
        path.parent.mkdir(exist_ok=True)
        path.write_bytes(content)
        paths.append(path)
    return paths


@pytest.mark.parametrize("form", ["path", "file url"])
def test_linked_local_files_read_as_their_bytes(tmp_path, linked, form):
    # No factory is installed by the test: the module installed it at import.
    links = [str(p) if form == "path" else p.as_uri() for p in linked]
    root = link_dataset(tmp_path / "ds", links, [(0, len(links) - 1)], [])
    view = _morvenic.sqx.query(f'SELECT files FROM "{root}"')
    column = view["files"]
    assert len(column) == len(CONTENTS)
    for i, content in enumerate(CONTENTS):
        assert bytes(column.get_bytes(i)) == content


@pytest.mark.parametrize("creds, keys, key", [
    ([(0, 3)], [], ""),
    ([(2, 1), (1, 3)], ["a", "b"], "b"),
    ([(1, 3)], ["only"], "only"),
])
def test_links_info_gives_the_stored_texts_and_the_first_rows_key(tmp_path, creds, keys, key):
    links = ["/data/a.png", "s3://bucket/with space.jpg", "https://host/x?y=1&z=2", "relative/ü.bin"]
    root = link_dataset(tmp_path / "ds", links, creds, keys)
    info = _morvenic.sqx.query(f'SELECT files FROM "{root}"')["files"]._links_info()
    assert info["key"] == key
    assert [str(t) for t in info["data"]] == links


def test_platform_datasets_open_with_the_token_known_at_import(platform, tmp_path):
    # The token function holds the token the module found at import; a token
    # set later in the environment does not replace it.
    root = link_dataset(tmp_path / "ds", ["/x"], [(0, 0)], [])
    server = platform({"path": root, "repo_type": "file", "mode": "r"})
    script = textwrap.dedent(f"""
        import os
        os.environ["TALLOWMERE_TOKEN"] = "import-token"
        import _morvenic
        os.environ["TALLOWMERE_TOKEN"] = "later-token"
        _morvenic.client.endpoint = {server.url!r}
        view = _morvenic.sqx.query('SELECT ids FROM "tw://org/ds"')
        print(len(view))
    """)
    env = dict(os.environ)
    env.pop("TALLOWMERE_TOKEN", None)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split() == ["1"]
    assert server.seen and all(h["Authorization"] == "Bearer import-token" for _, h in server.seen)
