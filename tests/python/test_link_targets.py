"""Link columns over real targets: local files (paths and file:// URLs),
mem:// objects and objects of a loopback S3 service. Every read is compared
with the target's own bytes or with the pixels the test encoded."""
import json
import logging
import os
import pathlib
import subprocess
import sys
import uuid

import numpy as np
import pytest

import _morvenic
import s3_loopback
from media_samples import png_file

t = _morvenic.types
RNG = np.random.default_rng(48)
PIXELS = [RNG.integers(0, 256, size=s, dtype=np.uint8) for s in [(4, 5, 3), (6, 2, 3), (3, 3, 1)]]
BLOBS = [b"first \x00 blob", b"", b"\xff" * 300]


def same_pixels(got, expected):
    assert isinstance(got, np.ndarray), type(got)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got, expected)


def same_bytes(got, expected):
    assert bytes(got) == expected


@pytest.fixture(autouse=True)
def loopback_only(aws_loopback_only):
    """Every test of the file runs without the caller's AWS settings."""


def local_targets(tmp_path, form, kind):
    """Files under tmp_path named as `form` says; the values they read as."""
    folder = tmp_path / "targets"
    folder.mkdir(exist_ok=True)
    links, expected = [], []
    data = PIXELS if kind == "image" else BLOBS
    for i, value in enumerate(data):
        path = folder / f"t{i}.{'png' if kind == 'image' else 'bin'}"
        path.write_bytes(png_file(value) if kind == "image" else value)
        links.append(str(path) if form == "path" else path.as_uri())
        expected.append(value)
    return links, expected


def link_type(kind):
    return t.Link(t.Image(sample_compression="png")) if kind == "image" else t.Link(t.Bytes())


def compare_for(kind):
    return same_pixels if kind == "image" else same_bytes


def assert_reads(ds, links, expected, compare, stage):
    column = ds["c"]
    assert len(column) == len(expected), stage
    for i, e in enumerate(expected):
        compare(column[i], e)
        compare(ds[i]["c"], e)
        # The column keeps the reference as written.
        assert column.get_bytes(i) == links[i].encode(), stage
    got = column[0:len(expected)]
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        compare(g, e)
    for g, r in zip(column[[2, 0]], [2, 0]):
        compare(g, expected[r])
    picked = ds.query("SELECT * WHERE id >= 1 ORDER BY id")
    rows = picked["c"][:]
    assert len(rows) == len(expected) - 1, stage
    for g, e in zip(rows, expected[1:]):
        compare(g, e)


TARGETS = [
    pytest.param("path", "image", id="file path image"),
    pytest.param("url", "image", id="file url image"),
    pytest.param("path", "bytes", id="file path bytes"),
    pytest.param("url", "bytes", id="file url bytes"),
]


@pytest.mark.parametrize("form, kind", TARGETS)
@pytest.mark.parametrize("rows", ["one row at a time", "a batch"])
def test_links_read_their_targets_pending_committed_and_reopened(tmp_path, form, kind, rows):
    links, expected = local_targets(tmp_path, form, kind)
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": link_type(kind)})
    if rows == "a batch":
        ds.append({"id": list(range(len(links))), "c": links})
    else:
        for i, link in enumerate(links):
            ds.append([{"id": i, "c": link}])
    compare = compare_for(kind)
    assert_reads(ds, links, expected, compare, "pending")
    ds.commit("links")
    assert_reads(ds, links, expected, compare, "committed")
    del ds
    assert_reads(_morvenic.open(url), links, expected, compare, "reopened")
    assert_reads(_morvenic.open_read_only(url), links, expected, compare, "read only")


@pytest.mark.parametrize("kind", ["image", "bytes"])
def test_a_nullable_link_column_keeps_its_none_rows(tmp_path, kind):
    links, expected = local_targets(tmp_path, "path", kind)
    compare = compare_for(kind)
    written = [links[0], None, links[2], None]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": t.Nullable(link_type(kind))})
    ds.append({"id": [0, 1], "c": written[:2]})
    ds.append([{"id": 2, "c": written[2]}, {"id": 3, "c": None}])
    for stage in ("pending", "committed", "reopened"):
        if stage == "committed":
            ds.commit("with nones")
        if stage == "reopened":
            ds = _morvenic.open(url)
        column = ds["c"]
        rows = column[:]
        for i, w in enumerate(written):
            if w is None:
                assert column[i] is None and rows[i] is None, stage
            else:
                compare(column[i], expected[i])
                compare(rows[i], expected[i])
                assert column.get_bytes(i) == w.encode(), stage
        picked = ds.query("SELECT * WHERE id >= 2 ORDER BY id")["c"][:]
        compare(picked[0], expected[2])
        assert picked[1] is None, stage


@pytest.mark.parametrize("nullable", [False, True], ids=["plain", "nullable"])
def test_a_bad_row_after_good_ones_adds_nothing(tmp_path, nullable):
    # A number among references is data of the inner type, which bytes
    # cannot take: the whole append is refused, never stored as a text.
    links, expected = local_targets(tmp_path, "path", "bytes")
    column_type = t.Nullable(link_type("bytes")) if nullable else link_type("bytes")
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": column_type})
    ds.append({"id": [0], "c": [links[0]]})
    ds.commit("one")
    for attempt in (lambda: ds.append({"id": [1, 2], "c": [links[1], 12345]}),
                    lambda: ds.append([{"id": 1, "c": links[1]}, {"id": 2, "c": 12345}])):
        with pytest.raises(_morvenic.InvalidColumnValueError) as raised:
            attempt()
        assert "Cannot cast from type int64 to type bytes" in str(raised.value)
        assert len(ds) == 1
    ds.commit("still one")
    reopened = _morvenic.open(url)
    assert len(reopened) == 1
    same_bytes(reopened["c"][0], expected[0])


def test_a_target_is_read_as_it_is_at_read_time(tmp_path):
    links, _ = local_targets(tmp_path, "path", "bytes")
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "c": link_type("bytes")})
    ds.append({"id": [0], "c": [links[0]]})
    ds.commit("one")
    pathlib.Path(links[0]).write_bytes(b"changed after the append")
    same_bytes(_morvenic.open(str(tmp_path / "ds"))["c"][0], b"changed after the append")


@pytest.mark.parametrize("link, cause", [
    ("{tmp}/targets/absent.bin", "Key not found: {tmp}/targets/absent.bin"),
    ("file://{tmp}/targets/absent.bin", "Key not found: {tmp}/targets/absent.bin"),
    ("{tmp}/targets", "{tmp}/targets"),
    ("ftp://127.0.0.1/x.bin", "ftp://127.0.0.1/x.bin"),
    ("../targets/t0.bin", "Storage key must not contain '..': ../targets/t0.bin"),
    ("_linked_data/../../targets/t0.bin", "Storage key must not contain '..': _linked_data/../../targets/t0.bin"),
    # Memory storage is not a place links name: read as a relative file.
    ("mem://link-targets/x.bin", "Key not found: mem://link-targets/x.bin"),
])
def test_an_unreadable_target_fails_its_read_and_names_it(tmp_path, link, cause):
    local_targets(tmp_path, "path", "bytes")
    link = link.format(tmp=tmp_path)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "c": link_type("bytes")})
    ds.append({"id": [0], "c": [link]})
    ds.commit("a link that cannot be read")
    with pytest.raises(Exception) as raised:
        ds["c"][0]
    assert cause.format(tmp=tmp_path) in str(raised.value)


def test_stored_data_references_stay_inside_the_dataset(tmp_path):
    secret = tmp_path / "secret.bin"
    secret.write_bytes(b"outside the dataset")
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"id": "int64", "c": link_type("bytes")})
    ds.append({"id": [0], "c": ["_linked_data/../../secret.bin"]})
    ds.commit("a reference that climbs out")
    with pytest.raises(Exception) as raised:
        ds["c"][0]
    assert "outside the dataset" not in str(raised.value)


def test_links_to_s3_objects_of_a_dataset_on_s3(moto, caplog):
    # The linked bucket is served by the dataset's endpoint: its region is
    # the configured one, never looked up at the public service.
    caplog.set_level(logging.DEBUG, logger="morvenic")
    bucket = "lt-" + uuid.uuid4().hex[:16]
    moto.make_bucket(bucket)
    creds = s3_loopback.settings(moto.url)
    objects = _morvenic.storage.Writer(f"s3://{bucket}/objects", creds=creds)
    links = []
    for i, image in enumerate(PIXELS):
        objects.set(f"im{i}.png", png_file(image))
        links.append(f"s3://{bucket}/objects/im{i}.png")
    url = f"s3://{bucket}/ds"
    ds = _morvenic.create(url, schema={"id": "int64", "c": link_type("image")}, creds=creds)
    ds.append({"id": list(range(len(links))), "c": links})
    assert_reads(ds, links, PIXELS, same_pixels, "pending")
    ds.commit("s3 links")
    assert_reads(_morvenic.open(url, creds=creds), links, PIXELS, same_pixels, "reopened")
    assert not [r for r in caplog.records if "bucket region" in r.getMessage()]
    assert "loopback-secret-value" not in caplog.text


CACHED_S3_LINKS = """
import json, sys
import numpy as np
import _morvenic
url, creds, links = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
ds = _morvenic.open(url, creds=creds)
print(json.dumps([np.asarray(ds["c"][i]).tolist() for i in range(len(links))]))
"""


def test_links_to_s3_objects_read_with_the_dataset_credentials_under_a_read_cache(moto, tmp_path):
    # With the filesystem read cache configured the dataset's reader is the
    # cache over the S3 reader: links into the same account still go to the
    # dataset's endpoint with its credentials.
    bucket = "lc-" + uuid.uuid4().hex[:16]
    moto.make_bucket(bucket)
    creds = s3_loopback.settings(moto.url)
    objects = _morvenic.storage.Writer(f"s3://{bucket}/objects", creds=creds)
    links = []
    for i, image in enumerate(PIXELS):
        objects.set(f"im{i}.png", png_file(image))
        links.append(f"s3://{bucket}/objects/im{i}.png")
    url = f"s3://{bucket}/ds"
    ds = _morvenic.create(url, schema={"id": "int64", "c": link_type("image")}, creds=creds)
    ds.append({"id": list(range(len(links))), "c": links})
    ds.commit("s3 links")
    env = dict(os.environ, MORVENIC_FS_CACHE_PATH=str(tmp_path / "read-cache"))
    env.pop("MORVENIC_REDIS_URL", None)
    done = subprocess.run([sys.executable, "-c", CACHED_S3_LINKS, url, json.dumps(creds), json.dumps(links)],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert "loopback-secret-value" not in done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    for value, expected in zip(got, PIXELS):
        same_pixels(np.asarray(value, dtype=np.uint8), expected)


@pytest.mark.parametrize("make_type", [lambda: t.Text(), lambda: link_type("bytes"),
                                       lambda: t.Nullable(link_type("image"))],
                         ids=["text", "link", "nullable link"])
def test_texts_read_as_their_utf8_bytes_pending_and_stored(tmp_path, make_type):
    written = ["/data/één.png", "", "/data/b\u00fcro/x.png"]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.append({"c": written[:2]})
    ds.append([{"c": written[2]}])
    expected = [w.encode() for w in written]
    for stage in ("pending", "committed", "reopened"):
        if stage == "committed":
            ds.commit("texts")
        if stage == "reopened":
            ds = _morvenic.open(url)
        column = ds["c"]
        assert [column.get_bytes(i) for i in range(3)] == expected, stage
        assert column.get_bytes(slice(0, 3)) == expected, stage
        assert column.get_bytes([2, 0]) == [expected[2], expected[0]], stage
