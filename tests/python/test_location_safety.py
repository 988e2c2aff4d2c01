"""Where datasets may be created, written and deleted.

The cases that name the filesystem root run in a child process whose root
directory is a scratch overlay of the real one: whatever the child writes or
removes lands in the overlay's upper directory, so even a regression cannot
touch the real root.
"""

import json
import os
import shutil
import stat
import subprocess
import textwrap
import uuid

import pytest

import _morvenic

ROOT_REFUSAL = "the location is empty or the filesystem root"
SUFFIX_REFUSAL = "takes no branch or version after '@'"
PARENT_REFUSAL = "the location must not contain '..'"

SCRATCH_ROOT = textwrap.dedent(
    """
    set -e
    scratch="$1"; code="$2"
    mount -t overlay overlay -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/merged"
    mount --bind /dev "$scratch/merged/dev"
    mount -o remount,bind,ro "$scratch/merged/dev"
    mount -t proc proc "$scratch/merged/proc"
    exec chroot "$scratch/merged" /usr/bin/python3 -c "$code"
    """
)


def scratch_root_available(tmp_path):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRATCH_ROOT, "sh", str(tmp_path),
         "pass"],
        capture_output=True, timeout=60)
    return probe.returncode == 0


@pytest.fixture
def scratch_root(tmp_path):
    """Runs Python code with "/" being a scratch overlay; returns its stdout
    and the upper directory that holds every change the code made."""
    for name in ("upper", "work", "merged"):
        (tmp_path / name).mkdir()
    if not scratch_root_available(tmp_path):
        pytest.skip("needs root, unshare and overlayfs to give a child process a scratch root")
    module_dir = os.path.dirname(os.path.abspath(_morvenic.__file__))

    def run(code):
        done = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", SCRATCH_ROOT, "sh", str(tmp_path),
             code],
            capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": module_dir})
        assert done.returncode == 0, done.stderr
        return done.stdout, tmp_path / "upper"

    return run


def removed_from_the_real_root(upper):
    """Paths the child removed: overlayfs marks them with whiteouts."""
    removed = []
    for parent, dirs, files in os.walk(upper):
        for name in dirs + files:
            st = os.lstat(os.path.join(parent, name))
            if stat.S_ISCHR(st.st_mode) and st.st_rdev == 0:
                removed.append(os.path.relpath(os.path.join(parent, name), upper))
    return removed


ROOT_CASES = textwrap.dedent(
    """
    import json, os
    import _morvenic
    from _morvenic import storage

    os.makedirs("/_morvenic_log/_meta")
    with open("/_morvenic_log/_meta/0000000001c00000000.jsonl", "w") as f:
        f.write("{}")
    with open("/sentinel", "w") as f:
        f.write("kept")
    os.symlink("/", "/tmp/link-to-root")

    calls = {
        "create": lambda u: _morvenic.create(u),
        "create_async": lambda u: _morvenic.create_async(u).result(),
        "open": lambda u: _morvenic.open(u),
        "Writer": lambda u: storage.Writer(u),
        "delete": lambda u: _morvenic.delete(u),
        "delete_async": lambda u: _morvenic.delete_async(u).wait(),
    }
    out = {}
    for name, call in calls.items():
        for url in ("", "@main", "/", "file://", "/tmp/..", "/tmp/link-to-root"):
            try:
                call(url)
                out[name + " " + url] = "accepted"
            except Exception as e:
                out[name + " " + url] = str(e)
    out["meta_left"] = sorted(os.listdir("/_morvenic_log/_meta"))
    out["root_left"] = sorted(os.listdir("/"))
    out["reader"] = storage.Reader("").path
    out["exists"] = _morvenic.exists("")
    print(json.dumps(out))
    """
)


def test_the_filesystem_root_is_never_written_or_deleted(scratch_root):
    stdout, upper = scratch_root(ROOT_CASES)
    out = json.loads(stdout)
    calls = [k for k in out if " " in k]
    assert len(calls) == 36
    for case in calls:
        assert ROOT_REFUSAL in out[case], case
    # Nothing at the root was touched: the commit log planted there, the
    # sentinel and every file of the real root are still in place.
    assert out["meta_left"] == ["0000000001c00000000.jsonl"]
    assert {"sentinel", "_morvenic_log", "usr", "tmp"} <= set(out["root_left"])
    assert (upper / "sentinel").read_text() == "kept"
    assert removed_from_the_real_root(upper) == []
    # Reading keeps the URL rule: the empty URL names "/", where the planted
    # commit log is found.
    assert out["reader"] == "/"
    assert out["exists"] is True


@pytest.fixture
def scratch(tmp_path):
    """A dataset "ds" beside a sibling dataset and a directory of user files."""
    _morvenic.create(str(tmp_path / "ds"))
    _morvenic.create(str(tmp_path / "sibling"))
    (tmp_path / "user").mkdir()
    (tmp_path / "user" / "notes.txt").write_text("mine")
    return tmp_path


def every_file(root):
    return sorted(os.path.relpath(os.path.join(p, n), root) for p, _, files in os.walk(root) for n in files)


@pytest.mark.parametrize(
    "url, message",
    [
        ("{scratch}/ds/..", PARENT_REFUSAL),
        ("{scratch}/ds/../sibling", PARENT_REFUSAL),
        ("{scratch}/ds@main", SUFFIX_REFUSAL),
        ("{scratch}/ds@v1", SUFFIX_REFUSAL),
        ("file://{scratch}/ds@main", SUFFIX_REFUSAL),
    ],
)
def test_delete_refuses_what_would_reach_past_the_location(scratch, url, message):
    before = every_file(scratch)
    with pytest.raises(RuntimeError, match=message):
        _morvenic.delete(url.format(scratch=scratch))
    with pytest.raises(RuntimeError, match=message):
        _morvenic.delete_async(url.format(scratch=scratch)).wait()
    assert every_file(scratch) == before
    assert _morvenic.exists(str(scratch / "ds")) and _morvenic.exists(str(scratch / "sibling"))


def test_memory_locations_take_no_suffix_for_delete_or_create():
    url = "mem://location-safety-" + uuid.uuid4().hex
    _morvenic.create(url)
    with pytest.raises(RuntimeError, match=SUFFIX_REFUSAL):
        _morvenic.delete(url + "@main")
    assert _morvenic.exists(url)
    with pytest.raises(RuntimeError, match=SUFFIX_REFUSAL):
        _morvenic.create(url + "-new@x")
    assert not _morvenic.exists(url + "-new")
    _morvenic.delete(url)
    assert not _morvenic.exists(url)


def test_create_refuses_a_suffix_instead_of_creating_the_location(tmp_path):
    with pytest.raises(RuntimeError, match=r"Cannot create a dataset at '.*/new/': .*\(got '@x'\)"):
        _morvenic.create(str(tmp_path / "new@x"))
    with pytest.raises(RuntimeError, match=SUFFIX_REFUSAL):
        _morvenic.create_async(str(tmp_path / "new@x")).result()
    assert not (tmp_path / "new").exists()
    # Opening for writing keeps naming a branch after '@'.
    _morvenic.create(str(tmp_path / "new"))
    assert type(_morvenic.open(str(tmp_path / "new") + "@main")).__name__ == "Dataset"


@pytest.mark.parametrize("layout", ["files only", "empty commit log directory", "nested directories"])
def test_delete_of_a_location_without_a_commit_log_removes_nothing(tmp_path, layout):
    where = tmp_path / "photos"
    (where / "2024").mkdir(parents=True)
    (where / "cat.jpg").write_bytes(b"\xff\xd8")
    (where / "2024" / "dog.jpg").write_bytes(b"\xff\xd8")
    if layout == "empty commit log directory":
        (where / "_morvenic_log").mkdir()
    if layout == "nested directories":
        (where / "a" / "b").mkdir(parents=True)
    before = every_file(where)
    _morvenic.delete(str(where))
    _morvenic.delete_async(str(where)).wait()
    assert every_file(where) == before
    assert (where / "2024" / "dog.jpg").read_bytes() == b"\xff\xd8"


def test_delete_removes_links_inside_a_dataset_as_links(scratch):
    ds = scratch / "ds"
    os.symlink(scratch / "user", ds / "user-link")
    os.symlink(scratch / "user" / "notes.txt", ds / "notes-link")
    os.symlink(scratch / "sibling", ds / "_morvenic_log" / "sibling-link")
    _morvenic.delete(str(ds))
    assert not os.path.lexists(ds)
    assert (scratch / "user" / "notes.txt").read_text() == "mine"
    assert _morvenic.exists(str(scratch / "sibling"))


def test_a_half_finished_deletion_can_be_finished(scratch):
    ds = scratch / "ds"
    (ds / "_morvenic_log" / "_meta" / "0000000001c00000000.jsonl").unlink()
    assert not _morvenic.exists(str(ds))
    _morvenic.delete(str(ds))
    assert not ds.exists() or every_file(ds) == []
    assert _morvenic.exists(str(scratch / "sibling"))
