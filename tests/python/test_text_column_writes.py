"""Texts appended as Python lists are committed and read back as written:
unicode, empty and long texts, appends of many sizes whose rows cross the
writer's blocks of 256, and a commit that fails on the store and is made
again. Statistics are checked against the plain model of
test_stored_column_statistics."""
import uuid

import numpy as np
import pytest

import _morvenic

import s3_loopback
from test_stored_column_statistics import model, stored_records

WORDS = ["", "a", "é", "日本語のテキスト", "emoji 🙂 and more", "x" * 23, "y" * 24, "a longer text " * 9, "\u0000nul",
         "tab\tnew\nline"]


def texts(count, seed):
    rng = np.random.default_rng(seed)
    return [WORDS[i] + (str(k) if k % 3 else "") for k, i in enumerate(rng.integers(0, len(WORDS), count))]


# Piece sizes: one row, a block and one more, blocks crossing each other.
PIECES = {
    "one append": [700],
    "single rows": [1, 1, 1],
    "across blocks": [255, 2, 256, 1, 300],
    "empty texts only": [0],
}


@pytest.mark.parametrize("name", list(PIECES))
def test_appended_texts_are_read_back_and_described_as_written(tmp_path, name):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"t": "str"})
    written = []
    for k, size in enumerate(PIECES[name]):
        piece = texts(size, k) if size else ["", "", ""]
        ds.append({"t": piece})
        written.extend(piece)
    ds.commit()
    assert list(_morvenic.open(url)["t"][:]) == written
    (stored,) = stored_records(url)
    assert stored == model("str", written)


def test_a_list_of_texts_with_other_values_is_refused_as_before(tmp_path):
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"t": "str"})
    with pytest.raises(Exception):
        ds.append({"t": ["a", 3, "b"]})
    ds.append({"t": ["a", "b"]})
    ds.commit()
    assert list(ds["t"][:]) == ["a", "b"]


class Tagged(str):
    """A str subclass: its instances are not laid out as plain texts are."""


@pytest.mark.parametrize("piece", [
    [Tagged("tagged"), "plain", Tagged("é tagged")],
    ["ascii first"] * 300 + ["then 日本語"] * 300,
    ["日本語"] * 300 + ["then ascii"] * 300,
], ids=["str subclasses", "ascii then wider", "wider then ascii"])
def test_texts_of_every_layout_are_stored_as_their_utf8(tmp_path, piece):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"t": "str"})
    ds.append({"t": piece})
    ds.commit()
    assert [t.encode() for t in _morvenic.open(url)["t"][:]] == [str(t).encode() for t in piece]


def test_a_text_without_utf8_fails_its_append_and_the_next_one_goes_on(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"t": "str"})
    with pytest.raises(Exception, match="UTF-8"):
        ds.append({"t": ["fine"] * 300 + ["lone \ud800 surrogate"]})
    ds.append({"t": ["after", "it"]})
    ds.commit()
    assert list(_morvenic.open(url)["t"][:]) == ["after", "it"]


def test_a_commit_failing_on_the_store_is_made_again_whole(moto):
    bucket = "t-" + uuid.uuid4().hex[:20]
    moto.make_bucket(bucket)
    proxy = s3_loopback.FaultProxy(moto.url)
    try:
        creds = s3_loopback.settings(proxy.url)
        url = f"s3://{bucket}/texts"
        ds = _morvenic.create(url, schema={"t": "str", "n": "int64"}, creds=creds)
        first = texts(600, 1)
        ds.append({"t": first, "n": np.arange(600)})
        ds.commit("first")
        more = texts(900, 2)
        ds.append({"t": more, "n": np.arange(600, 1500)})
        proxy.add(method="PUT", action="status", status=403, code="AccessDenied", count=1000)
        with pytest.raises(Exception):
            ds.commit("refused")
        assert list(_morvenic.open(url, creds=creds)["t"][:]) == first
        proxy.reset()
        ds.commit("second")
        reopened = _morvenic.open(url, creds=creds)
        assert list(reopened["t"][:]) == first + more
        np.testing.assert_array_equal(np.asarray(reopened["n"][:]), np.arange(1500))
    finally:
        proxy.stop()
