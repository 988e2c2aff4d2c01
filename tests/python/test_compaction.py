import json
import os
import subprocess
import sys
import threading
import uuid

import pytest

import _morvenic

UNCOMMITTED = "9999999999vzzzzzzzz"


@pytest.fixture(params=["local", "memory"])
def url(request, tmp_path):
    if request.param == "local":
        return str(tmp_path / "ds")
    return f"mem://compaction-{uuid.uuid4().hex}"


def values(ds, column):
    return [int(v) for v in ds[column][:]] if len(ds) else []


def small_commits(ds):
    """Appends, updates and deletes over many small commits."""
    for i in range(6):
        ds.append({"a": [10 * i, 10 * i + 1], "b": [i, i]})
        ds.commit(f"rows {i}")
    ds[3]["a"] = 333
    ds.commit("update")
    ds.delete(1)
    ds.delete(6)
    ds.commit("deletes")
    ds.append({"a": [99], "b": [9]})
    ds.commit("last")


def insert_datafiles(ds, column):
    return len(ds._datafiles_report[column].insert_datafiles)


def test_heavy_compact_keeps_every_row_and_coalesces_the_blocks(url):
    ds = _morvenic.create(url, schema={"a": "int64", "b": "int64"})
    small_commits(ds)
    rows = values(ds, "a"), values(ds, "b")
    assert rows[0] == [0, 10, 333, 20, 21, 30, 40, 41, 50, 51, 99]
    blocks = insert_datafiles(ds, "a")

    text = ds._heavy_compact()
    assert text.startswith("Heavy-compacted branch 'main' (was ")
    assert (values(ds, "a"), values(ds, "b")) == rows
    assert insert_datafiles(ds, "a") < blocks
    reopened = _morvenic.open(url)
    assert (values(reopened, "a"), values(reopened, "b")) == rows
    assert insert_datafiles(reopened, "a") == 1

    # Rows deleted and updated after the compaction by their positions.
    reopened.delete(0)
    reopened[0]["a"] = 1000
    reopened.commit("after")
    assert values(_morvenic.open(url), "a") == [1000, 333, 20, 21, 30, 40, 41, 50, 51, 99]


def test_heavy_compact_names_the_branch_it_compacts(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    ds.append({"a": [1]})
    ds.commit()
    dev = ds.branch("dev")
    with pytest.raises(Exception, match="Branch 'main' has child branches and cannot be swapped"):
        ds._heavy_compact()
    with pytest.raises(Exception, match="Branch 'dev' has a parent and cannot be swapped"):
        ds._heavy_compact(branch="dev")
    with pytest.raises(Exception, match="The branch nowhere does not exist"):
        ds._heavy_compact("nowhere")
    assert dev.name == "dev"


def test_heavy_compact_of_a_branch_with_one_commit_writes_nothing(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    before = len(ds.history)
    text = ds._heavy_compact()
    assert text.startswith("Branch 'main' already has ")
    assert text.endswith(" commit(s), no compaction needed")
    assert len(ds.history) == before


def test_heavy_compact_refuses_uncommitted_rows(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    small = [1, 2]
    for v in small:
        ds.append({"a": [v]})
        ds.commit()
    ds.append({"a": [3]})
    with pytest.raises(RuntimeError, match="Cannot compact with uncommitted changes"):
        ds._heavy_compact()
    assert ds.version == UNCOMMITTED
    ds.commit()
    assert values(_morvenic.open(url), "a") == [1, 2, 3]


def test_compact_refuses_uncommitted_rows_and_keeps_them_staged(url):
    ds = _morvenic.create(url, schema={"a": "int64", "b": "int64"})
    ds.append({"a": [1], "b": [2]})
    with pytest.raises(RuntimeError, match="Cannot compact with uncommitted changes"):
        ds.compact()
    assert ds.version == UNCOMMITTED
    assert values(ds, "a") == [1]


def test_compact_keeps_every_row(url):
    ds = _morvenic.create(url, schema={"a": "int64", "b": "int64"})
    small_commits(ds)
    rows = values(ds, "a"), values(ds, "b")
    ds.compact()
    future = ds.compact_async()
    assert isinstance(future, _morvenic.FutureVoid)
    future.wait()
    assert (values(ds, "a"), values(ds, "b")) == rows
    reopened = _morvenic.open(url)
    assert (values(reopened, "a"), values(reopened, "b")) == rows


def test_compact_async_completes_when_the_dataset_is_let_go_before_the_wait(url):
    # The compaction's chain holds the dataset it refreshes: let go early,
    # the dataset took its branches with it and the refresh found 'main'
    # deleted.
    for round_ in range(5):
        ds = _morvenic.create(f"{url}-{round_}", schema={"a": "int64"})
        for i in range(3):
            ds.append({"a": [i]})
            ds.commit(f"row {i}")
        future = ds.compact_async()
        del ds
        future.wait()
        assert values(_morvenic.open(f"{url}-{round_}"), "a") == [0, 1, 2]


def test_heavy_compact_keeps_dict_and_text_values(url):
    ds = _morvenic.create(url, schema={"d": _morvenic.types.Dict(), "t": "text"})
    for i in range(3):
        ds.append({"d": [{"k": i, "name": f"n{i}"}], "t": [f"row {i}"]})
        ds.commit()
    ds._heavy_compact()
    for read in (ds, _morvenic.open(url)):
        assert [read["d"][i].to_dict()["name"] for i in range(3)] == ["n0", "n1", "n2"]
        assert [int(read["d"][i].to_dict()["k"]) for i in range(3)] == [0, 1, 2]
        assert [str(v) for v in read["t"][:]] == ["row 0", "row 1", "row 2"]


def test_heavy_compact_keeps_images_scans_and_links_in_their_stored_form(url, tmp_path):
    import numpy as np

    from media_samples import dicom_file, png_file

    t = _morvenic.types
    images = [np.full((2 + i, 3, 3), 40 * i, np.uint8) for i in range(3)]
    scans = [np.arange(12, dtype=np.uint16).reshape(3, 4) * (i + 1) for i in range(3)]
    linked = tmp_path / "linked.png"
    linked.write_bytes(png_file(images[2]))
    ds = _morvenic.create(url, schema={"im": t.Image(sample_compression="png"), "scan": t.Medical("dcm"),
                                       "ln": t.Link(t.Image(sample_compression="png"))})
    for i in range(3):
        ds.append({"im": [images[i]], "scan": [dicom_file(scans[i])], "ln": [str(linked) if i == 2 else images[i]]})
        ds.commit(f"row {i}")
    links = [ds["ln"].get_bytes(i) for i in range(3)]
    assert ds._heavy_compact().startswith("Heavy-compacted branch 'main'")
    for read in (ds, _morvenic.open(url)):
        for i in range(3):
            assert np.array_equal(read["im"][i], images[i])
            assert read["im"].get_bytes(i).startswith(b"\x89PNG")
            assert read["scan"][i].size == scans[i].size and sorted(read["scan"][i].ravel()) == sorted(scans[i].ravel())
            assert np.array_equal(read["ln"][i], images[i])
        # The links are the references written, not copies of their data.
        assert [read["ln"].get_bytes(i) for i in range(3)] == links
        assert links[2] == str(linked).encode()


def test_readers_on_other_threads_see_every_row_while_a_heavy_compaction_runs(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    for i in range(8):
        ds.append({"a": [2 * i, 2 * i + 1]})
        ds.commit()
    expected = list(range(16))
    done = threading.Event()
    wrong = []

    def read():
        while not done.is_set():
            seen = values(ds, "a")
            if seen != expected:
                wrong.append(seen)

    readers = [threading.Thread(target=read) for _ in range(3)]
    for t in readers:
        t.start()
    try:
        assert ds._heavy_compact().startswith("Heavy-compacted branch 'main'")
    finally:
        done.set()
        for t in readers:
            t.join()
    assert wrong == []
    assert values(_morvenic.open(url), "a") == expected


def test_compact_folds_the_branch_commits_into_a_range_file(tmp_path):
    root = tmp_path / "ds"
    ds = _morvenic.create(str(root), schema={"a": "int64", "b": "int64"})
    small_commits(ds)
    rows = values(ds, "a"), values(ds, "b")

    def range_files():
        return sorted(p.name for p in (root / "_morvenic_log").glob("*/*") if p.name[10:11] == "o")

    assert range_files() == []
    ds.compact()
    # Creation, six appends, the update, the deletions, the last append and
    # the compaction's own commit: one range file up to the last.
    folded = range_files()
    assert len(folded) == 1 and folded[0].startswith("0000000011o")
    reopened = _morvenic.open(str(root))
    assert (values(reopened, "a"), values(reopened, "b")) == rows


def test_num_active_commits_counts_the_commit_files_until_compaction_folds_them(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    assert ds.num_active_commits == 1
    for i in range(5):
        ds.append({"a": [i]})
        ds.commit()
    assert ds.num_active_commits == 6
    ds.compact()
    assert ds.num_active_commits == 1
    assert values(ds, "a") == [0, 1, 2, 3, 4]
    assert _morvenic.open(url).num_active_commits == 1


@pytest.mark.parametrize("fold", ["sixty-four small commits", "a large commit", "compact"])
def test_every_folded_version_stays_in_the_history_and_opens_by_its_id(url, fold):
    ds = _morvenic.create(url, schema={"a": "int64"})
    rows_at = {}
    for i in range(66 if fold == "sixty-four small commits" else 5):
        ds.append({"a": [i]})
        ds.commit(f"c{i}")
        rows_at[ds.version] = list(range(i + 1))
    before = len(ds.history)
    if fold == "a large commit":
        ds.append({"a": list(range(100, 200_100))})
        ds.commit("large")
    elif fold == "compact":
        ds.compact()
    assert ds.num_active_commits < len(rows_at)
    assert len(ds.history) >= before
    # The committer and a fresh reader name the head alike.
    assert ds.version == _morvenic.open_read_only(url).version
    versions = list(rows_at)
    for reader in (ds, _morvenic.open_read_only(url)):
        history = reader.history
        ids = [v.id for v in history]
        assert set(versions) <= set(ids)
        assert [i for i in ids if i in rows_at] == versions
        for version in (versions[0], versions[len(versions) // 2], versions[-1]):
            assert values(history[version].open(), "a") == rows_at[version]


def test_a_branch_history_keeps_the_folded_versions_of_its_parent(url):
    ds = _morvenic.create(url, schema={"a": "int64"})
    rows_at = {}
    for i in range(66):
        ds.append({"a": [i]})
        ds.commit(f"c{i}")
        rows_at[ds.version] = list(range(i + 1))
    ds.branch("dev")
    dev = _morvenic.open(f"{url}@dev")
    dev.append({"a": [1000]})
    dev.commit("on dev")
    history = dev.history
    ids = [v.id for v in history]
    versions = list(rows_at)
    assert [i for i in ids if i in rows_at] == versions
    assert ids[-1] == dev.version


def commit_messages(ds, fold):
    """Small commits, then the fold; gives the committed messages in order."""
    messages = []
    for i in range(66 if fold == "sixty-four small commits" else 5):
        ds.append({"a": [i]})
        ds.commit(f"message {i}")
        messages.append(f"message {i}")
    if fold == "a large commit":
        ds.append({"a": list(range(100, 200_100))})
        ds.commit("large")
        messages.append("large")
    elif fold == "a WAL fold":
        ds.wal_read_enabled = True
        ds.publish_wal_insert({"a": [1000]})
        ds.fold_now()
    elif fold == "compact":
        ds.compact()
        messages.append("Compact")
    return messages


def history_in_a_new_process(url):
    script = (
        "import json, sys, _morvenic\n"
        "h = _morvenic.open_read_only(sys.argv[1]).history\n"
        "print(json.dumps([[v.id, v.message] for v in h]))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", script, url], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("fold", ["sixty-four small commits", "a large commit", "a WAL fold", "compact"])
def test_every_handle_shows_the_committed_message_of_each_folded_version(url, fold):
    ds = _morvenic.create(url, schema={"a": "int64"})
    messages = commit_messages(ds, fold)
    assert ds.num_active_commits < len(messages), "the small commits were folded"
    readers = {
        "committer": lambda: [(v.id, v.message) for v in ds.history],
        "reopened": lambda: [(v.id, v.message) for v in _morvenic.open(url).history],
        "fresh read-only": lambda: [(v.id, v.message) for v in _morvenic.open_read_only(url).history],
    }
    if "://" not in url:
        readers["new process"] = lambda: history_in_a_new_process(url)
    for name, read in readers.items():
        shown = [message for _, message in read()]
        # Every commit in order; the folded range itself shows what the
        # fold wrote.
        assert [m for m in shown if m in messages] == messages, name
        assert "Small commit compaction" in shown, name


def test_a_folded_version_whose_file_is_collected_leaves_the_history(tmp_path):
    root = tmp_path / "ds"
    ds = _morvenic.create(str(root), schema={"a": "int64"})
    messages = commit_messages(ds, "compact")
    folded = sorted(p for p in (root / "_morvenic_log" / ds.current_branch.id).iterdir() if p.name[10:11] == "m")
    gone = folded[2].name[:10]
    lost = next(v.message for v in _morvenic.open_read_only(str(root)).history if v.id.startswith(gone))
    assert lost in messages
    kept = [m for m in messages if m != lost]
    folded[2].unlink()
    # The committer listed the file before it went: it shows the version
    # without a message, and cannot rebuild it.
    history = ds.history
    gone_id = next(v.id for v in history if v.id.startswith(gone))
    assert history[gone_id].message is None
    assert [v.message for v in history if v.message in messages] == kept
    with pytest.raises(_morvenic.VersionNotFoundError, match=f"^The version {gone_id} does not exist$"):
        history[gone_id].open()
    # A fresh handle lists only what is left.
    for reader in (_morvenic.open_read_only(str(root)), _morvenic.open(str(root))):
        history = reader.history
        assert not any(v.id.startswith(gone) for v in history)
        assert [v.message for v in history if v.message in messages] == kept
        assert values(reader, "a") == list(range(5))
