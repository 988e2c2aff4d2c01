import uuid

import pytest

import _morvenic


@pytest.fixture(params=["local", "memory"])
def url(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "ds")
    return "mem://creds-key-" + uuid.uuid4().hex


def test_a_dataset_not_connected_to_the_platform_refuses_a_credentials_key(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1, 2]})
    ds.commit()
    with pytest.raises(_morvenic.InvalidCredsKeyAssignmentError) as refused:
        ds.set_creds_key("my-bucket-key")
    assert str(refused.value) == (
        f"Can not set creds key 'my-bucket-key' to dataset '{url}/' which is not connected to Tallowmere platform")
    with pytest.raises(_morvenic.InvalidCredsKeyAssignmentError):
        ds.set_creds_key("my-bucket-key", token="tok")
    assert ds.creds_key is None
    version = ds.version
    ds.commit()
    # Nothing was staged: the refused key reaches neither the log nor a reopen.
    assert ds.version == version
    assert _morvenic.open(url).creds_key is None
    assert _morvenic.open_read_only(url).creds_key is None
    assert len(_morvenic.open_read_only(url)) == 2
