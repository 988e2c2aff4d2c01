"""Rows that an append refuses are refused alike when they are published to
the write-ahead log, before anything is written: the publish reports the
append's own message, stages nothing, and the branch's log keeps folding the
good rows published after it. A struct field that holds a sequence of
structs takes an empty list as a row without items, on both paths."""

import os

import numpy as np
import pytest

import _morvenic
from plain_values import plain

t = _morvenic.types


def image_link():
    return t.Link(t.Image(sample_compression="png"))


# (column type, refused rows, a part of the append's message, valid rows)
REFUSED = {
    "a path in the link field of a struct": (
        lambda: t.Struct({"f": image_link(), "n": t.Nullable("int32"), "k": "int64"}),
        [{"f": None, "n": 1, "k": 1}, {"f": "images/a.png", "n": None, "k": 2}],
        "Cannot cast from type str to type uint8 for key 'f'",
        [{"f": None, "n": 3, "k": 3}, {"f": None, "n": None, "k": -4}]),
    "rows of two dimensions for numbers": (
        lambda: "int64",
        [[1, 2], [3, 4]],
        "dimensions",
        [5, -6, 7]),
    "nested rows for a sequence of numbers": (
        lambda: t.Sequence("float64"),
        [[[1.0, 2.0]], [[3.0]]],
        "dimensions",
        [[1.5], [], [2.0, -3.25]]),
    "texts for numbers": (
        lambda: "int32",
        ["a", "b"],
        "Cannot cast from type str to type int32",
        [1, 2]),
    "numbers for texts": (
        lambda: t.Text(),
        [1, 2],
        "text",
        ["x", "yz"]),
    "a text for a nullable number": (
        lambda: t.Nullable("int32"),
        ["seven"],
        "Cannot cast from type str",
        [None, 7]),
    "a struct row without one of its keys": (
        lambda: t.Struct({"a": "int32", "b": t.Text()}),
        [{"a": 1, "b": "x"}, {"a": 2}],
        "Schema has 2 key(s), while provided 1.",
        [{"a": 3, "b": "y"}]),
    "a struct row with a key of no field": (
        lambda: t.Struct({"a": "int32", "b": t.Text()}),
        [{"a": 1, "b": "x", "c": 5}],
        "Schema has 2 key(s), while provided 3.",
        [{"a": 4, "b": "z"}]),
    "a sequence of structs with a field of the wrong dtype": (
        lambda: t.Sequence(t.Struct({"a": "int32", "b": t.Text()})),
        [[{"a": 1, "b": "x"}], [{"a": "one", "b": "y"}]],
        "Cannot cast from type str to type int32 for key 'a'",
        [[], [{"a": 5, "b": "w"}]]),
    "text that is not JSON for a dict": (
        lambda: t.Dict(),
        ['{"k": 1}', '{"unfinished"'],
        "Text is not valid JSON",
        [{"k": 2}, {"k": [1, None]}]),
}

PATHS = ["append then commit", "publish"]


def wal_files(url):
    folder = os.path.join(url, "_morvenic_wal", "main")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def append_message(make_type, rows, tmp_path):
    """The message an append of the rows gives, on a dataset of its own."""
    ds = _morvenic.create(str(tmp_path / "reference"), schema={"c": make_type()})
    with pytest.raises(Exception) as refusal:
        ds.append({"c": rows})
    return str(refusal.value)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", list(REFUSED))
def test_refused_rows_stage_nothing_and_later_rows_fold(tmp_path, case, path):
    make_type, refused, message_part, valid = REFUSED[case]
    expected = append_message(make_type, refused, tmp_path)
    assert message_part in expected
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": make_type()})
    first = valid[:1]
    ds.append({"c": first})
    ds.commit("first row")
    ds.wal_read_enabled = path == "publish"

    with pytest.raises(Exception) as refusal:
        if path == "publish":
            ds.publish_wal_insert({"c": refused})
        else:
            ds.append({"c": refused})
            ds.commit("refused rows")
    assert str(refusal.value) == expected
    assert wal_files(url) == []
    assert plain(ds["c"][:]) == first

    written = first + valid
    if path == "publish":
        ds.publish_wal_insert({"c": valid})
        assert len(wal_files(url)) == 1
        assert plain(ds["c"][:]) == written
        other = _morvenic.open(url)
        other.wal_read_enabled = True
        other.refresh()
        assert plain(other["c"][:]) == written
        ds.fold_now()
        assert wal_files(url) == []
    else:
        ds.append({"c": valid})
        ds.commit("valid rows")
    assert plain(ds["c"][:]) == written
    reopened = _morvenic.open(url)
    assert plain(reopened["c"][:]) == written
    assert [plain(reopened[i]["c"]) for i in range(len(written))] == written


def test_a_refused_publish_between_good_ones_leaves_the_log_foldable(tmp_path):
    url = str(tmp_path / "ds")
    make_type, refused, _, valid = REFUSED["a path in the link field of a struct"]
    ds = _morvenic.create(url, schema={"c": make_type()})
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"c": valid[:1]})
    with pytest.raises(Exception):
        ds.publish_wal_insert({"c": refused})
    ds.publish_wal_insert({"c": valid[1:]})
    assert len(wal_files(url)) == 2
    ds.fold_now()
    assert wal_files(url) == []
    assert plain(_morvenic.open(url)["c"][:]) == valid


def struct_holding_a_sequence():
    return t.Struct({"s": t.Sequence(t.Struct({"a": "int32", "b": t.Text()})), "k": "int64"})


ITEMS = [{"a": 1, "b": "x"}, {"a": -2, "b": ""}]

# rows of a struct column whose field "s" is a sequence of structs, empty in
# some rows and of one item in others
EMPTY_SEQUENCES = {
    "empty first": [{"s": [], "k": 0}, {"s": ITEMS, "k": 1}, {"s": ITEMS[:1], "k": 2}],
    "empty in the middle": [{"s": ITEMS, "k": 0}, {"s": [], "k": 1}, {"s": [], "k": 2}, {"s": ITEMS[1:], "k": 3}],
    "empty last": [{"s": ITEMS, "k": 0}, {"s": ITEMS[1:], "k": 1}, {"s": [], "k": 2}],
    "the only row, empty": [{"s": [], "k": 7}],
    # A row of one item is stored by the same count as a plain struct value.
    "the only row, one item": [{"s": ITEMS[1:], "k": 8}],
}

STAGES = ["appended and committed", "committed and reopened", "staged, same handle", "staged, another handle",
          "folded", "folded and reopened"]


def check_reads(ds, rows, stage):
    column = ds["c"]
    assert len(column) == len(rows), stage
    assert plain(column[:]) == rows, stage
    for i, row in enumerate(rows):
        assert plain(column[i]) == row, (stage, i)
    picked = list(reversed(range(len(rows))))
    assert plain(column[picked]) == [rows[k] for k in picked], stage


@pytest.mark.parametrize("stage", STAGES)
@pytest.mark.parametrize("case", list(EMPTY_SEQUENCES))
def test_an_empty_sequence_in_a_struct_field_reads_back_as_written(tmp_path, case, stage):
    rows = EMPTY_SEQUENCES[case]
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": struct_holding_a_sequence()})
    if stage in ("appended and committed", "committed and reopened"):
        ds.append({"c": rows})
        ds.commit("rows")
        if stage == "committed and reopened":
            ds = _morvenic.open(url)
    else:
        ds.wal_read_enabled = True
        ds.publish_wal_insert({"c": rows})
        if stage == "staged, another handle":
            ds = _morvenic.open(url)
            ds.wal_read_enabled = True
            ds.refresh()
        if stage.startswith("folded"):
            ds.fold_now()
            assert wal_files(url) == []
        if stage == "folded and reopened":
            ds = _morvenic.open(url)
    check_reads(ds, rows, stage)


def test_an_empty_sequence_in_a_struct_field_appended_one_row_at_a_time(tmp_path):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"c": struct_holding_a_sequence()})
    rows = EMPTY_SEQUENCES["empty in the middle"]
    for row in rows:
        ds.append([{"c": row}])
    ds.commit("rows")
    check_reads(_morvenic.open(url), rows, "reopened")


def png_image():
    return t.Image(sample_compression="png")


def pixels(seed):
    return (np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3) * (seed + 1)) % 251


# (column type, good rows of two publishes, the refused rows, a part of the
# append's message, the rows the good ones read back as)
MEDIA = {
    "an image of five dimensions": (
        png_image, [pixels(0)], [pixels(1)], [np.zeros((2, 2, 3, 2, 2), dtype=np.uint8)],
        "Data must have 4 dimensions provided 6"),
    "a text for an image": (
        png_image, [pixels(0)], [pixels(1)], ["not an image"], "Data must have 4 dimensions provided 1"),
    "data of five dimensions in a link": (
        lambda: t.Link(png_image()), [pixels(2)], [pixels(3)], [np.zeros((2, 2, 3, 2, 2), dtype=np.uint8)],
        "Data must have 3 dimensions provided 5"),
    "a number in a link": (
        lambda: t.Link(png_image()), [pixels(2)], [None], [12345], "Data must have 3 dimensions provided 0"),
    "values for a serial column": (
        t.Serial, None, None, [7],
        "Cannot provide values for serial column"),
}


def staging_left(url):
    return [n for n in os.listdir(os.path.join(url, "_morvenic_wal")) if n != "main"]


@pytest.mark.parametrize("case", list(MEDIA))
def test_a_bad_media_link_or_serial_row_is_refused_by_the_publish_and_the_log_still_folds(tmp_path, case):
    make_type, first, second, refused, message_part = MEDIA[case]
    serial = first is None
    reference = _morvenic.create(str(tmp_path / "reference"), schema={"k": "int64", "c": make_type()})
    with pytest.raises(Exception) as appended:
        reference.append({"k": [9] * len(refused), "c": refused})
    expected = str(appended.value)
    assert message_part in expected

    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"k": "int64", "c": make_type()})
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"k": [1]} if serial else {"k": [1], "c": first})
    with pytest.raises(Exception) as published:
        ds.publish_wal_insert({"k": [9] * len(refused), "c": refused})
    assert str(published.value) == expected
    assert len(wal_files(url)) == 1
    ds.publish_wal_insert({"k": [2]} if serial else {"k": [2], "c": second})
    ds.fold_now()
    assert wal_files(url) == []
    assert staging_left(url) == []

    plain_reader = _morvenic.open_read_only(url)
    assert [int(v) for v in plain_reader["k"][:]] == [1, 2]
    column = plain_reader["c"]
    if serial:
        assert [int(column[i]) for i in range(2)] == [1, 2]
        return
    for i, written in enumerate(first + second):
        got = column[i]
        if written is None:
            assert got is None or np.asarray(got).size == 0, (i, got)
        else:
            assert np.array_equal(np.asarray(got), written), i


def test_linked_data_of_a_refused_publish_is_removed_with_its_staging_folder(tmp_path):
    # The link column's data is stored by its check before the other
    # column's rows are refused.
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"k": "int64", "c": t.Link(png_image())})
    ds.wal_read_enabled = True
    with pytest.raises(Exception, match="Cannot cast from type str to type int64"):
        ds.publish_wal_insert({"k": ["seven"], "c": [pixels(4)]})
    assert wal_files(url) == []
    stored = [os.path.relpath(os.path.join(folder, name), url) for folder, _, names in os.walk(url) for name in names]
    assert [p for p in stored if "_linked_data" in p or ".staging" in p] == []
    assert not os.path.exists(os.path.join(url, "_morvenic_wal")) or staging_left(url) == []
    ds.publish_wal_insert({"k": [1], "c": [pixels(4)]})
    ds.fold_now()
    assert np.array_equal(np.asarray(_morvenic.open_read_only(url)["c"][0]), pixels(4))
