"""Settings every Python test runs under, and the fixtures several files share."""

import os

import pytest

# No test may reach an address off loopback: S3 clients made without a
# region would ask the public endpoint for the bucket's region, and credential
# chains would probe the instance metadata service. Tests that exercise those
# paths point them at their own loopback stand-ins.
os.environ.setdefault("AWS_REGION", "us-east-1")
os.environ.setdefault("AWS_EC2_METADATA_DISABLED", "true")
# Google's default credentials end with the compute metadata server: a
# loopback port nothing listens on refuses at once, for every test and child.
os.environ["GCE_METADATA_HOST"] = "127.0.0.1:1"


@pytest.fixture(scope="module")
def moto():
    """A loopback S3 service (moto_server) for the module's tests; a machine
    without it fails them, never skips them."""
    import s3_loopback

    server = s3_loopback.Moto()
    reason = server.start()
    if reason:
        pytest.fail(reason)
    yield server
    server.stop()


@pytest.fixture
def aws_loopback_only(monkeypatch, tmp_path):
    """No AWS setting of the person running the tests: no keys from their
    environment, no profile or credentials file, no instance metadata
    address; the tests name their loopback services themselves."""
    for name in list(os.environ):
        if name.startswith("AWS_"):
            monkeypatch.delenv(name)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)
    monkeypatch.setenv("HOME", str(tmp_path))
