"""Credentials given to the entry points are converted without ever being
shown: a refused credentials dict, or any other refused argument beside one,
raises TypeError whose text holds no secret."""
import pytest

import _morvenic

SECRET = "wJalrXUtnFEMI-K7MDENG-bPxRfiCY-secret"
KEY_ID = "AKIDEXAMPLE-key-id"


def entry_points():
    return [
        ("open", lambda *a, **k: _morvenic.open(*a, **k)),
        ("Reader", lambda *a, **k: _morvenic.storage.Reader(*a, **k)),
        ("query", lambda *a, **k: _morvenic.sqx.query(*a, **k)),
    ]


def refused(call):
    with pytest.raises(TypeError) as raised:
        call()
    text = str(raised.value)
    assert SECRET not in text and KEY_ID not in text
    return text


@pytest.mark.parametrize("name, call", entry_points(), ids=[n for n, _ in entry_points()])
@pytest.mark.parametrize("creds, message", [
    ({"aws_access_key_id": KEY_ID, "aws_secret_access_key": SECRET, "expiration": 1700000000},
     "Credentials must be a dict of str to str: the value of 'expiration' is of type int."),
    ({"aws_secret_access_key": SECRET, "session": None},
     "Credentials must be a dict of str to str: the value of 'session' is of type NoneType."),
    ({"aws_secret_access_key": SECRET, 7: KEY_ID},
     "Credentials must be a dict of str to str: a key is of type int."),
    ([("aws_secret_access_key", SECRET)], "Credentials must be a dict of str to str, not list."),
], ids=["int value", "None value", "int key", "not a dict"])
def test_refused_credentials_name_the_key_and_types_but_no_value(tmp_path, name, call, creds, message):
    target = str(tmp_path / "ds") if name != "query" else f'SELECT * FROM "{tmp_path}/ds"'
    assert refused(lambda: call(target, creds=creds)) == message
    # Given by position the same.
    if name == "query":
        assert refused(lambda: call(target, None, creds)) == message
    else:
        assert refused(lambda: call(target, creds)) == message


@pytest.mark.parametrize("name, call", entry_points(), ids=[n for n, _ in entry_points()])
def test_another_refused_argument_hides_the_credentials_beside_it(name, call):
    creds = {"aws_access_key_id": KEY_ID, "aws_secret_access_key": SECRET}
    for arguments, keywords in [((12345,), {"creds": creds}),
                                (("s3://bucket/ds",), {"creds": creds, "no_such_argument": 1}),
                                ((12345, None, creds) if name == "query" else (12345, creds), {})]:
        text = refused(lambda: call(*arguments, **keywords))
        assert "incompatible" in text and "Invoked with: " in text
        assert "<hidden>" in text
    # What is not a credential is still shown.
    text = refused(lambda: call(12345, creds=creds))
    assert "12345" in text and "creds=<hidden>" in text


def test_refused_credentials_of_the_other_entry_points_are_hidden_too(tmp_path):
    creds = {"aws_secret_access_key": SECRET, "expiration": 3}
    message = "Credentials must be a dict of str to str: the value of 'expiration' is of type int."
    calls = [
        lambda: _morvenic.open_read_only(str(tmp_path), creds=creds),
        lambda: _morvenic.exists(str(tmp_path), creds=creds),
        lambda: _morvenic.storage.Writer(str(tmp_path), creds=creds),
        lambda: _morvenic.copy(str(tmp_path), str(tmp_path / "b"), src_creds=creds),
        lambda: _morvenic.sqx.query_async(f'SELECT * FROM "{tmp_path}"', creds=creds),
    ]
    for call in calls:
        assert refused(call) == message
