"""Platform datasets ("tw://", "vek://") open the storage that the platform
names for them, asked of a platform server on the loopback interface."""
import pytest

import _morvenic
from platform_stand_ins import PlatformStandIn, platform_fixture, stored  # noqa: F401 (fixtures)

platform = platform_fixture(PlatformStandIn)


def test_tw_dataset_reads_the_storage_the_platform_names(platform, stored):
    server = platform({"path": stored, "repo_type": "file", "mode": "r"})
    ds = _morvenic.open_read_only("tw://org/ds", token="secret-token")
    assert len(ds) == 3
    assert ds["label"][0:3] == ["first", "second", "third"]
    assert _morvenic.exists("vek://org/ds", token="secret-token") is True

    paths = [path for path, _ in server.seen]
    assert paths == ["/api/org/org/ds/ds/creds?no_cache=True&mode=r"] * 2
    headers = server.seen[0][1]
    assert headers["Authorization"] == "Bearer secret-token"
    assert headers["Tallowmere-Api-Version"] == "2024-10-01"
    assert headers["X-Tallowmere-Provider-Type"] == "tallowmere"


def test_a_read_only_grant_refuses_a_writable_open(platform, stored):
    server = platform({"path": stored, "repo_type": "file", "mode": "r"})
    with pytest.raises(Exception, match="You don't have access to write to this dataset."):
        _morvenic.open("tw://org/ds", token="secret-token")
    assert server.seen[-1][0] == "/api/org/org/ds/ds/creds?no_cache=True"
