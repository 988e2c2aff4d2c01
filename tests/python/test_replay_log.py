"""Replaying a dataset's recorded operations onto a new dataset."""
import json
import uuid

import pytest

import _morvenic


def rows(url):
    ro = _morvenic.open_read_only(url)
    names = [column.name for column in ro.schema.columns]
    return {name: [str(value) for value in ro[name][0:len(ro)]] for name in names}


@pytest.fixture
def recorded(tmp_path):
    url = str(tmp_path / "recorded")
    # Only what happens while recording is replayed: the columns are added
    # after the creation.
    ds = _morvenic.create(url, start_logging=True)
    ds.add_column("n", "int64")
    ds.add_column("label", str)
    ds.append({"n": [1, 2, 3], "label": ["one", "two", "three"]})
    ds.commit("three rows")
    ds.append({"n": [4], "label": ["four"]})
    ds.delete(1)
    ds.commit("edited")
    ds.rename_column("label", "text")
    ds.commit("renamed")
    ds.tag("edited-tag")
    ds.branch("side")
    ds.stop_logging()
    return url


def test_a_replay_reproduces_the_recorded_dataset(recorded, tmp_path, capfd):
    destination = str(tmp_path / "replayed")

    assert _morvenic.replay_log(recorded, destination) is None

    out, err = capfd.readouterr()
    assert "Replay complete!" in out
    assert "log entries to replay" in out
    assert "Replay failed" not in err
    assert rows(destination) == rows(recorded) == {"n": ["1", "3", "4"], "text": ["one", "three", "four"]}
    replayed = _morvenic.open_read_only(destination)
    assert replayed.branches.names() == ["main", "side"]
    assert replayed.tags.names() == ["edited-tag"]
    assert replayed.id != _morvenic.open_read_only(recorded).id


def test_nothing_recorded_creates_nothing(tmp_path, capfd):
    source = str(tmp_path / "quiet")
    ds = _morvenic.create(source, schema={"n": "int64"})
    ds.append({"n": [1]})
    ds.commit("not recorded")
    destination = str(tmp_path / "never")

    _morvenic.replay_log(source, destination)

    out, _ = capfd.readouterr()
    assert out.splitlines() == ["No log sessions found in debug_logs/", "No log entries found to replay"]
    assert _morvenic.exists(destination) is False


def write_record(root, session, name, record):
    folder = root / "debug_logs" / session
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(json.dumps(record) if not isinstance(record, str) else record)


@pytest.mark.parametrize("record, needle", [
    ({"session_id": "s", "timestamp": 1.5, "operation": "commit", "args": {}}, "Replay failed: "),
    ({"session_id": "s", "timestamp": "now", "operation": "commit", "args": {}}, "Replay failed: "),
    ({"session_id": "s", "timestamp": 2 ** 63, "operation": "commit", "args": {}}, "Replay failed: "),
    ({"session_id": "s", "timestamp": 1, "operation": "commit"}, "Replay failed: "),
    ("this is not json", "Replay failed: "),
])
def test_a_broken_record_fails_before_the_destination_is_made(tmp_path, capfd, record, needle):
    source = tmp_path / "source"
    _morvenic.create(str(source))
    write_record(source, "ab", "1.json", record)
    destination = str(tmp_path / "never")

    assert _morvenic.replay_log(str(source), destination) is None

    out, err = capfd.readouterr()
    assert needle in err
    assert "Found " not in out
    assert _morvenic.exists(destination) is False


def test_unknown_names_are_skipped_and_other_files_ignored(tmp_path, capfd):
    source = tmp_path / "source"
    _morvenic.create(str(source))
    column = {"name": "n", "type": None}
    # The recorded form of a column type, taken from a real recording.
    probe = tmp_path / "probe"
    ds = _morvenic.create(str(probe), start_logging=True)
    ds.add_column("n", "int64")
    ds.stop_logging()
    recorded = next((probe / "debug_logs").rglob("*.json"))
    column["type"] = json.loads(recorded.read_text())["args"]["type"]

    write_record(source, "ab", "1.json", {"session_id": "ab", "timestamp": 1, "operation": "Commit", "args": {}})
    write_record(source, "ab/deeper", "2.json",
                 {"session_id": "ab", "timestamp": 2, "operation": "add_column", "args": column})
    write_record(source, "ab", "3.JSON", {"session_id": "ab", "timestamp": 3, "operation": "nope", "args": {}})
    write_record(source, "ab", "notes.txt", "not a record")
    write_record(source, "ab", "4.json", {"session_id": "ab", "timestamp": 4, "operation": "commit",
                                          "args": {"message": "from the log"}})
    destination = str(tmp_path / "replayed")

    _morvenic.replay_log(str(source), destination)

    out, err = capfd.readouterr()
    assert "Found 3 log entries to replay" in out
    assert "Unknown operation: Commit" in err
    assert "nope" not in err
    assert [c.name for c in _morvenic.open_read_only(destination).schema.columns] == ["n"]


@pytest.mark.parametrize("where", ["local", "memory"])
@pytest.mark.parametrize("ending", [["compact"], ["branch", "merge"], ["compact", "branch", "merge"]])
def test_compactions_and_merges_are_replayed(tmp_path, capfd, ending, where):
    # The replay's last step ran while nothing held the destination any
    # more; repeated, so that an early release shows.
    for round_ in range(5):
        if where == "local":
            source, destination = (str(tmp_path / f"{name}-{round_}") for name in ("maintained", "replayed"))
        else:
            source, destination = (f"mem://{name}-{uuid.uuid4().hex}" for name in ("maintained", "replayed"))
        ds = _morvenic.create(source, start_logging=True)
        ds.add_column("n", "int64")
        for i in range(3):
            ds.append({"n": [i]})
            ds.commit(f"row {i}")
        for step in ending:
            if step == "compact":
                ds.compact()
            elif step == "branch":
                ds.branch("side")
            else:
                ds.merge("side", message="merged side")
        ds.stop_logging()

        _morvenic.replay_log(source, destination)

        out, err = capfd.readouterr()
        assert "Replay complete!" in out, err
        assert "Unknown operation" not in out + err
        assert "Replay failed" not in err
        assert rows(destination) == rows(source) == {"n": ["0", "1", "2"]}
        messages = [v.message for v in _morvenic.open_read_only(destination).history]
        assert ("merged side" in messages) == ("merge" in ending)
        if where == "local":
            # The replayed compaction wrote its range file, as the recorded
            # one did.
            ranges = [p.name for p in (tmp_path / f"replayed-{round_}" / "_morvenic_log").glob("*/*")
                      if p.name[:10].isdigit() and p.name[10:11] == "o"]
            assert bool(ranges) == ("compact" in ending)
