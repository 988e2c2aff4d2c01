import asyncio
import pickle
import uuid

import pytest

import _morvenic

storage = _morvenic.storage


def data_bytes(buf):
    # `get` hands out the bytes as a MemoryBuffer over the stored memory.
    assert isinstance(buf, _morvenic.core.MemoryBuffer)
    return bytes(buf)


@pytest.fixture(params=["local", "memory"])
def location(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "store")
    return "mem://storage-test-" + uuid.uuid4().hex


def test_writer_reader_round_trip(location):
    writer = storage.Writer(location)
    meta = writer.set("a/b.bin", b"0123456789abcdefghij")
    assert meta.path.endswith("a/b.bin")
    assert meta.size == 20
    reader = writer.get_reader()
    assert isinstance(reader, storage.Reader)
    assert reader.length("a/b.bin") == 20
    assert data_bytes(reader.get("a/b.bin")) == b"0123456789abcdefghij"
    assert data_bytes(reader.get("a/b.bin", 0, 10)) == b"0123456789"
    assert data_bytes(reader.get("a/b.bin", 10)) == b"abcdefghij"
    assert data_bytes(reader.get("a/b.bin", 15, 1000)) == b"fghij"
    # A new reader on the same location sees the object too.
    again = storage.Reader(location)
    assert data_bytes(again.get("a/b.bin", 5, 7)) == b"56"


def test_listing_removal_and_subdirs(location):
    writer = storage.Writer(location)
    for name in ["x/1", "x/2", "y/3"]:
        writer.set(name, name.encode())
    reader = storage.Reader(location)
    listed = sorted(m.path for m in reader.list())
    assert [p.split("/")[-2] + "/" + p.split("/")[-1] for p in listed] == ["x/1", "x/2", "y/3"]
    assert sorted(reader.list_dirs()) == ["x", "y"]
    sub = reader.subdir("x")
    assert sorted(m.size for m in sub.list()) == [3, 3]

    pages = list(reader.list_iter())
    assert all(isinstance(page, list) for page in pages)
    assert sorted(m.path for page in pages for m in page) == listed

    writer.remove("x/1")
    assert reader.length("x/1") == -1
    writer.remove_directory()
    assert reader.list() == []


def test_async_listing_and_futures(location):
    writer = storage.Writer(location)
    fut = writer.set_async("f", b"abc")
    meta = fut.result()
    assert meta.size == 3
    reader = storage.Reader(location)
    assert data_bytes(reader.get_async("f").result()) == b"abc"

    async def collect():
        out = []
        async for page in reader.list_iter():
            out.extend(m.size for m in page)
        return out

    assert asyncio.run(collect()) == [3]


def test_reset_before_start_has_no_effect(location):
    writer = storage.Writer(location)
    writer.set("k", b"v")
    it = storage.Reader(location).list_iter()
    it.reset()
    assert [m.size for page in it for m in page] == [1]


def test_resource_meta_text_and_comparisons(location):
    writer = storage.Writer(location)
    small = writer.set("same", b"1")
    big_reader = storage.Reader(location)
    writer.set("same", b"123")
    big = big_reader.list()[0]
    assert repr(small).startswith("ResourceMeta(path='") and repr(small).endswith("', size=1)")
    assert small != big
    assert not (small < big) and not (big < small)
    assert big == storage.Reader(location).list()[0]
    assert (small == "text") is False
    with pytest.raises(TypeError):
        small < 3
    with pytest.raises(TypeError):
        hash(small)


@pytest.mark.parametrize("kind", ["local", "memory"])
def test_local_and_memory_providers_keep_the_token_and_credentials_they_were_given(tmp_path, kind):
    location = str(tmp_path) if kind == "local" else "mem://token-" + uuid.uuid4().hex
    assert storage.Reader(location, token="tk").token == "tk"
    # The argument wins over an entry of the credentials.
    assert storage.Reader(location, creds={"token": "from-creds"}, token="from-argument").token == "from-argument"
    assert storage.Reader(location, creds={"token": "from-creds"}).token == "from-creds"
    assert storage.Writer(location).token == ""
    assert storage.Reader(location).original_path == storage.Reader(location).path

    writer = storage.Writer(location, creds={"region": "eu", "original_url": "tw://org/ds"}, token="tk")
    assert writer.token == "tk"
    assert writer.original_path == "tw://org/ds"
    # What is made from a provider keeps its settings.
    for made in (writer.get_reader(), writer.subdir("inner"), writer.get_reader().subdir("inner")):
        assert made.token == "tk"
        assert made.original_path == "tw://org/ds"
    state = writer.__getstate__()
    assert state[1] == {"region": "eu", "original_url": "tw://org/ds"}
    # A pickle carries no secret: the token stays behind.
    restored = pickle.loads(pickle.dumps(writer))
    assert restored.token == "" and restored.original_path == "tw://org/ds"


def test_pickled_reader_and_writer_carry_no_secrets(tmp_path):
    secrets = {"token": "tok-123", "aws_secret_access_key": "sk-456", "password": "pw-789",
               "creds_key": "named-key", "region": "eu"}
    writer = storage.Writer(str(tmp_path), creds=secrets)
    writer.set("obj", b"payload")
    for provider in (writer, writer.get_reader()):
        state = provider.__getstate__()
        assert isinstance(state, tuple) and len(state) == 2
        text = pickle.dumps(provider)
        for secret in ("tok-123", "sk-456", "pw-789"):
            assert secret.encode() not in text
            assert secret not in repr(state)
        restored = pickle.loads(text)
        assert type(restored) is type(provider)
        assert restored.path == provider.path
        assert restored.token == ""
    assert data_bytes(pickle.loads(pickle.dumps(writer.get_reader())).get("obj")) == b"payload"


def test_setstate_errors():
    reader = storage.Reader.__new__(storage.Reader)
    with pytest.raises(IndexError):
        reader.__setstate__(("mem://only-url",))
    with pytest.raises(TypeError):
        reader.__setstate__("not a tuple")


def test_set_concurrency_refuses_counts_below_one():
    before = storage.concurrency()
    assert before >= 1
    for bad in (0, -1):
        with pytest.raises(ValueError):
            storage.set_concurrency(bad)
        assert storage.concurrency() == before
    with pytest.raises(TypeError):
        storage.set_concurrency(2 ** 40)
    storage.set_concurrency(3)
    try:
        assert storage.concurrency() == 3
        # The pool still does work at its new size.
        w = storage.Writer("mem://concurrency-" + uuid.uuid4().hex)
        w.set("a", b"1")
        assert w.get_reader().length("a") == 1
    finally:
        storage.set_concurrency(before)
    assert storage.concurrency() == before


def test_wrong_argument_types_are_refused(tmp_path):
    with pytest.raises(TypeError):
        storage.Reader(str(tmp_path), creds={"a": 1})
    writer = storage.Writer(str(tmp_path))
    with pytest.raises(TypeError):
        writer.set("x", "text, not bytes")
