"""One-byte damage of each kind of stored file: the commit files of a
branch, a compacted range file, the `_meta` branch's commit, a branch's
commit counter, a data file and a write-ahead-log entry. Each damage either
fails with an error that names it or opens with an integrity entry that
names it; none reads as a smaller dataset without a word."""
import os
import shutil

import pytest

import _morvenic
from log_records import wait_for_record

BLOCKS = [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]]
ALL = [n for block in BLOCKS for n in block]


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    url = str(tmp_path_factory.mktemp("damage") / "template")
    ds = _morvenic.create(url, schema={"n": "int64"})
    for block in BLOCKS[:-2]:
        ds.append({"n": block})
        ds.commit(f"block {block[0]}")
    # The commits so far fold into one range file; the last block comes
    # after it in a commit of its own.
    ds.compact()
    for block in BLOCKS[-2:]:
        ds.append({"n": block})
        ds.commit(f"block {block[0]}")
    # Commits 1 to 8: a counter of 9 loses its lowest bit to 8.
    with open(os.path.join(url, counter(url)), "rb") as f:
        assert int.from_bytes(f.read(), "little") == 9
    return url


@pytest.fixture
def dataset(template, tmp_path):
    url = str(tmp_path / "ds")
    shutil.copytree(template, url)
    return url


def main_branch_folder(url):
    log = os.path.join(url, "_morvenic_log")
    (branch,) = [name for name in os.listdir(log) if name != "_meta"]
    return f"_morvenic_log/{branch}"


def commit_names(url, folder):
    return sorted(n for n in os.listdir(os.path.join(url, folder)) if n[:10].isdigit())


def newest_commit(url):
    folder = main_branch_folder(url)
    return f"{folder}/{commit_names(url, folder)[-1]}"


def range_file(url):
    folder = main_branch_folder(url)
    (name,) = [n for n in commit_names(url, folder) if n[10] in "opqst"]
    return f"{folder}/{name}"


def newest_data_file(url):
    """The data file that holds the last block's values."""
    wanted = BLOCKS[-1][0].to_bytes(8, "little") + BLOCKS[-1][1].to_bytes(8, "little")
    found = []
    for folder, _, names in os.walk(url):
        if "_morvenic_" in folder:
            continue
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if wanted in f.read():
                    found.append(os.path.relpath(path, url))
    (path,) = found
    return path


def counter(url):
    return f"{main_branch_folder(url)}/next_base"


def meta_first_commit(url):
    return "_morvenic_log/_meta/0000000001c00000000.jsonl"


def empty(path):
    open(path, "wb").close()


def cut_one_byte(path):
    with open(path, "rb+") as f:
        f.truncate(os.path.getsize(path) - 1)


def flip(offset, mask):
    def damage(path):
        with open(path, "rb+") as f:
            f.seek(offset)
            byte = f.read(1)[0]
            f.seek(offset)
            f.write(bytes([byte ^ mask]))
    return damage


def report_entries(ds):
    lines = ds._integrity_report().splitlines()
    return [line.strip() for line in lines if line.startswith("  [")]


def open_error(url):
    with pytest.raises(Exception) as raised:
        _morvenic.open_read_only(url)
    return str(raised.value)


def size_prefix(url, path, mask=0):
    with open(os.path.join(url, path), "rb") as f:
        return int.from_bytes(f.read(4), "little") ^ mask


LZ4_CUT = "Commit file '{path}' is damaged: LZ4 block does not decode to its declared {prefix} bytes"
EMPTY = "Commit file '{path}' is damaged: it is empty"
ABOVE = "[commit_above_counter] Commit file {path} of branch main lies above its commit counter"

# (kind, file, damage, expected outcome). The outcome is ("open fails",
# text), ("read fails", text) for the rows, ("commit fails", text) after
# every row read, or ("reported", entries, rows) with a later commit
# working. "{path}" is the damaged file, "{newest}" the newest commit file,
# "{prefix}" the size prefix of a compressed file as the damage left it.
CASES = [
    ("commit", newest_commit, "empty", empty, ("open fails", EMPTY)),
    ("commit", newest_commit, "one byte short", cut_one_byte, ("open fails", LZ4_CUT)),
    ("commit", newest_commit, "size prefix flipped", flip(0, 0x01), ("open fails", LZ4_CUT)),
    ("range", range_file, "empty", empty, ("open fails", EMPTY)),
    ("range", range_file, "one byte short", cut_one_byte, ("open fails", LZ4_CUT)),
    ("range", range_file, "size prefix flipped", flip(0, 0x01), ("open fails", LZ4_CUT)),
    ("_meta commit", meta_first_commit, "empty", empty, ("open fails", EMPTY)),
    # The cut line is dropped as unfinished: it is the one that makes the
    # main branch.
    ("_meta commit", meta_first_commit, "one byte short", cut_one_byte,
     ("open fails", "The branch main does not exist")),
    ("_meta commit", meta_first_commit, "first byte flipped", flip(0, 0x01), ("open fails", "Failed to parse JSON")),
    ("counter", counter, "empty", empty, ("commit fails", "Invalid CAS counter: empty")),
    ("counter", counter, "one byte short", cut_one_byte, ("commit fails", "Invalid CAS counter: parse error")),
    # 9 becomes 8: the newest commit lies above the counter. The open
    # raises the counter past it, so the next commit gets a free id.
    ("counter", counter, "lowest bit flipped", flip(0, 0x01), ("reported", [ABOVE.replace("{path}", "{newest}")], ALL)),
    # 9 becomes 1: every commit file lies above it, none is hidden.
    ("counter", counter, "bit 3 flipped", flip(0, 0x08), ("reported", "every commit file", ALL)),
    # A counter raised by a flip costs only ids: the next commit waits for
    # the skipped ones, marks them abandoned and is stored.
    ("counter", counter, "bit 4 flipped", flip(0, 0x10), ("reported", [], ALL)),
    ("data file", newest_data_file, "empty", empty,
     ("read fails", "chunk of 0 bytes ends before its version length (1 bytes at offset 0)")),
    ("data file", newest_data_file, "one byte short", cut_one_byte,
     ("read fails", "chunk samples run past the payload of 15 bytes")),
    ("data file", newest_data_file, "first byte flipped", flip(0, 0x01),
     ("read fails", "chunk of 50 bytes ends before its shape table (315392 bytes at offset 13)")),
]


@pytest.mark.parametrize("kind, locate, label, damage, outcome", CASES,
                         ids=[f"{c[0]}: {c[2]}" for c in CASES])
def test_one_damaged_file_is_reported_never_read_as_a_smaller_dataset(dataset, kind, locate, label, damage, outcome):
    path = locate(dataset)
    newest = newest_commit(dataset)
    every_commit = sorted(f"{main_branch_folder(dataset)}/{n}" for n in commit_names(dataset, main_branch_folder(dataset)))
    damage(os.path.join(dataset, path))
    prefix = size_prefix(dataset, path) if path.endswith(".lz4") else None
    what, expected = outcome[0], outcome[1]
    fill = {"path": path, "newest": newest, "prefix": prefix}
    if what == "open fails":
        assert open_error(dataset) == expected.format(**fill)
        return
    if what == "read fails":
        ds = _morvenic.open_read_only(dataset)
        assert len(ds) == len(ALL)
        with pytest.raises(Exception) as raised:
            ds["n"][:]
        assert str(raised.value) == expected
        return
    ds = _morvenic.open(dataset)
    assert [int(v) for v in ds["n"][:]] == ALL
    if what == "commit fails":
        ds.append({"n": [13]})
        with pytest.raises(Exception) as raised:
            ds.commit("after the damage")
        assert str(raised.value) == expected
        return
    if expected == "every commit file":
        expected = [ABOVE.format(path=p) for p in every_commit]
    assert report_entries(ds) == [e.format(**fill) for e in expected]
    ds.append({"n": [13]})
    ds.commit("after the damage")
    assert [int(v) for v in _morvenic.open_read_only(dataset)["n"][:]] == outcome[2] + [13]


# An operation line of the form the log writes, cut before its end: its
# bytes hold no line feed.
UNFINISHED_LINE = b'{"createBranch":{"id":"b2","name":"dev'


def test_a_commit_file_ending_in_an_unfinished_line_reads_without_it(tmp_path, caplog):
    url = str(tmp_path / "ds")
    ds = _morvenic.create(url, schema={"n": "int64"})
    for block in BLOCKS[:3]:
        ds.append({"n": block})
        ds.commit()
    del ds
    # Stored plain, as a commit of fewer than 512 bytes is.
    path = meta_first_commit(url)
    full = os.path.join(url, path)
    with open(full, "rb") as f:
        stored = f.read()
    assert stored.endswith(b"\n")
    with open(full, "ab") as f:
        f.write(UNFINISHED_LINE)
    ds = _morvenic.open(url)
    assert [int(v) for v in ds["n"][:]] == [1, 2, 3, 4, 5, 6]
    wait_for_record(caplog, f"Commit file '{path}' ends in a line without a line feed")
    ds.append({"n": [7]})
    ds.commit()
    assert [int(v) for v in _morvenic.open_read_only(url)["n"][:]] == [1, 2, 3, 4, 5, 6, 7]


@pytest.fixture
def staged(tmp_path):
    """A dataset with two staged entries of one writer: rows [3, 4], then [5]."""
    url = str(tmp_path / "staged")
    ds = _morvenic.create(url, schema={"n": "int64"})
    ds.append({"n": [1, 2]})
    ds.commit("committed rows")
    ds.wal_read_enabled = True
    ds.publish_wal_insert({"n": [3, 4]})
    ds.publish_wal_insert({"n": [5]})
    del ds
    folder = os.path.join(url, "_morvenic_wal", "main")
    # Sequences count on within this process: the first file has the lower.
    names = sorted(os.listdir(folder), key=lambda n: int(n.rsplit("_", 1)[1].split(".")[0]))
    assert len(names) == 2
    return url, folder, names[0]


@pytest.mark.parametrize("label, damage, reason", [
    ("empty", empty, "WAL entry truncated: shorter than header"),
    ("one byte short", cut_one_byte, "WAL entry truncated: payload shorter than declared"),
    ("magic flipped", flip(0, 0x01), "WAL entry has bad magic"),
    ("payload length flipped", flip(24, 0x40), "WAL entry truncated: payload shorter than declared"),
    # One changed byte in each further field of the entry {"n": [3, 4]}:
    # header (32 bytes), column count (at 32), name length (34), name "n"
    # (36), value length (37), value.
    ("entry kind changed", flip(6, 0x02), "WAL entry has unsupported kind 3"),
    ("row count one more", flip(20, 0x01), "WAL entry declares 3 rows but its column 'n' holds 2"),
    ("row count 2^30 more", flip(23, 0x40), "WAL entry declares 1073741826 rows but its column 'n' holds 2"),
    ("message length changed", flip(28, 0x10), "WAL entry truncated: message shorter than declared"),
    ("column count changed", flip(32, 0x02), "WAL insert payload truncated"),
    ("name length past the payload", flip(35, 0x01), "WAL insert payload truncated"),
    ("column name changed", flip(36, 0x01), "WAL entry holds rows of column 'o', which the branch does not have"),
    ("value length past the payload", flip(40, 0x01), "WAL insert payload truncated"),
])
def test_a_damaged_wal_entry_is_refused_set_aside_and_the_branch_goes_on(staged, label, damage, reason):
    url, folder, first = staged
    writer, sequence = first.split("_")[1], first.rsplit("_", 1)[1].split(".")[0]
    damage(os.path.join(folder, first))

    reader = _morvenic.open(url)
    reader.wal_read_enabled = True
    reader.refresh()
    assert [int(v) for v in reader["n"][:]] == [1, 2, 5]
    assert reader._integrity_report() == (
        "Dataset Integrity Report\n========================\n\n"
        "Summary: 1 error(s), 0 warning(s)\n\n"
        "ERRORS:\n-------\n"
        f"  [damaged_wal_entry] WAL entry {sequence} of writer {writer} is damaged; its rows are left out\n"
        f"    Details: {reason}\n\n")

    reader.fold_now()
    assert sorted(os.listdir(folder)) == [first + ".damaged"]
    reader.publish_wal_insert({"n": [6]})
    reader.fold_now()
    reader.append({"n": [7]})
    reader.commit("after the damage")
    assert [int(v) for v in _morvenic.open_read_only(url)["n"][:]] == [1, 2, 5, 6, 7]


@pytest.mark.parametrize("label, damage", [
    # The file's name names the entry; the header's copies are not read.
    ("writer id changed", flip(8, 0x01)),
    ("sequence changed", flip(12, 0x01)),
])
def test_a_changed_copy_of_the_file_name_in_the_header_folds_as_written(staged, label, damage):
    url, folder, first = staged
    damage(os.path.join(folder, first))
    reader = _morvenic.open(url)
    reader.wal_read_enabled = True
    reader.refresh()
    assert [int(v) for v in reader["n"][:]] == [1, 2, 3, 4, 5]
    reader.fold_now()
    assert sorted(os.listdir(folder)) == []
    assert [int(v) for v in _morvenic.open_read_only(url)["n"][:]] == [1, 2, 3, 4, 5]
