"""Random sequences of dataset operations checked against a plain model.

The model keeps, per branch, the list of its own commits (each a list of row
operations on row identities) and the merges recorded on it; what a branch
shows is the replay of its visible commits: those of its base, then its own,
each merge bringing in the commits of the merged source that were not taken
yet, and a revert hiding the branch's own commits after its target. After
every step the driver compares every column of every row the dataset shows
with the model, and now and then opens tagged and earlier versions."""

import gc
import math
import random
import uuid
import warnings

import numpy as np
import pytest

import _morvenic

SCHEMA = {
    "i": "int64",
    "f": "float64",
    "t": "text",
    "n": _morvenic.types.Nullable("int32"),
    "l": list[np.int32],
}
COLUMNS = list(SCHEMA)


# ---- the model


class Commit:
    """One commit of a branch in the model: the row operations it applied,
    and the merge it records, when it is a merge commit."""

    def __init__(self, key, ops, merge=None):
        self.key = key
        self.ops = ops  # [("append", uid, row) | ("update", uid, col, value) | ("delete", uid)]
        self.merge = merge  # (source branch name, source commit count) or None


class Branch:
    def __init__(self, name, base):
        self.name = name
        self.base = base  # (parent name, number of the parent's entries it was made at) or None
        self.entries = []  # own commits, and revert markers ("revert", target entry count)


class Model:
    def __init__(self):
        self.keys = iter(range(1, 1 << 30))
        self.branches = {"main": Branch("main", None)}

    def own_visible(self, name, upto):
        """The own commits of a branch among its first `upto` entries that
        no revert marker hides."""
        entries = self.branches[name].entries[:upto]
        hidden = set()
        for position, entry in enumerate(entries):
            if isinstance(entry, tuple):
                hidden.update(range(entry[1], position))
        return [e for p, e in enumerate(entries) if not isinstance(e, tuple) and p not in hidden]

    def visible(self, name, upto=None):
        branch = self.branches[name]
        upto = len(branch.entries) if upto is None else upto
        taken, out = set(), []

        def take(commits):
            for c in commits:
                if c.key not in taken:
                    taken.add(c.key)
                    out.append(c)

        if branch.base:
            take(self.visible(*branch.base))
        for commit in self.own_visible(name, upto):
            take([commit])
            if commit.merge:
                take(self.visible(*commit.merge))
        return out

    def rows(self, name, upto=None):
        return replay(self.visible(name, upto))

    def new_commit(self, name, ops, merge=None):
        commit = Commit(next(self.keys), ops, merge)
        self.branches[name].entries.append(commit)
        return commit


def replay(commits, pending=()):
    order, values = [], {}
    for ops in [c.ops for c in commits] + [list(pending)]:
        for op in ops:
            if op[0] == "append":
                order.append(op[1])
                values[op[1]] = dict(op[2])
            elif op[0] == "update":
                if op[1] in values:
                    values[op[1]][op[2]] = op[3]
            elif op[1] in values:
                del values[op[1]]
                order.remove(op[1])
    return [(uid, values[uid]) for uid in order]


def stored_value(col, value):
    # A text column declared without Nullable reads its empty texts back.
    return value


def committed(ops):
    out = []
    for op in ops:
        if op[0] == "append":
            out.append(("append", op[1], {c: stored_value(c, v) for c, v in op[2].items()}))
        elif op[0] == "update":
            out.append(("update", op[1], op[2], stored_value(op[2], op[3])))
        else:
            out.append(op)
    return out


# ---- reading a dataset


def read_table(ds):
    """Every column of every row, as plain Python values."""
    count = len(ds)
    table = {}
    for col in COLUMNS:
        if count == 0:
            table[col] = []
            continue
        values = ds[col][:]
        if col == "l":
            table[col] = [[int(x) for x in np.asarray(v).ravel()] for v in values]
        elif col == "t":
            table[col] = [None if v is None else str(v) for v in values]
        elif col == "n":
            table[col] = [None if v is None else int(v) for v in values]
        elif col == "f":
            table[col] = [float(v) for v in np.asarray(values).tolist()]
        else:
            table[col] = [int(v) for v in np.asarray(values).tolist()]
    return count, table


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or a == b
    return a == b


def compare(ds, expected, where):
    count, table = read_table(ds)
    assert count == len(expected), (where, count, len(expected))
    for col in COLUMNS:
        assert len(table[col]) == count, (where, col)
        for r, (_, row) in enumerate(expected):
            assert same(table[col][r], row[col]), (where, col, r, table[col][r], row[col])


# ---- the driver


def random_row(rng):
    return {
        "i": rng.randrange(-(1 << 40), 1 << 40),
        "f": rng.choice([float("nan"), rng.uniform(-1e6, 1e6), 0.0, -0.5]),
        "t": rng.choice(["", "a", "hello", "ü" * rng.randrange(1, 5), f"r{rng.randrange(1000)}"]),
        "n": rng.choice([None, rng.randrange(-1000, 1000)]),
        "l": [rng.randrange(-100, 100) for _ in range(rng.randrange(0, 4))],
    }


def to_columns(rows):
    return {
        "i": np.array([r["i"] for r in rows], dtype=np.int64),
        "f": np.array([r["f"] for r in rows], dtype=np.float64),
        "t": [r["t"] for r in rows],
        "n": [r["n"] for r in rows],
        "l": [np.array(r["l"], dtype=np.int32) for r in rows],
    }


class Driver:
    def __init__(self, url, seed, log):
        self.url = url
        self.rng = random.Random(seed)
        self.model = Model()
        self.log = log
        self.uids = iter(range(1, 1 << 30))
        self.handles = {"main": _morvenic.create(url, schema=SCHEMA)}
        self.pending = {"main": []}
        self.current = "main"
        self.tags = {}  # tag name -> model rows at the tag
        self.versions = []  # (branch, version text, model rows, model entries of the branch)
        self.gc_armed = set()  # branches armed for collection
        self.makers = {}  # branch name -> name of the handle that made it

    # The rows the handle of a branch shows, uncommitted changes included.
    def expected(self, name):
        return replay(self.model.visible(name), self.pending[name])

    def handle(self):
        return self.handles[self.current]

    def shown_uids(self):
        return [uid for uid, _ in self.expected(self.current)]

    def commit_pending(self, name):
        ops = self.pending[name]
        self.pending[name] = []
        if ops:
            self.model.new_commit(name, committed(ops))
            return True
        return False

    def remember_version(self):
        """Keeps the handle's version with the rows the model gives it and
        the number of the branch's model entries it stands for."""
        if not self.pending[self.current]:
            entries = len(self.model.branches[self.current].entries)
            self.versions.append((self.current, self.handle().version, self.model.rows(self.current), entries))

    def step(self):
        rng = self.rng
        ops = [
            ("append", 8), ("update", 4), ("delete", 3), ("commit", 6), ("empty_commit", 1),
            ("rollback", 1), ("branch", 1), ("checkout", 2), ("merge", 2), ("tag", 1), ("revert", 1),
            ("compact", 1), ("heavy_compact", 1), ("gc", 1), ("reopen", 1), ("open_tag", 1), ("open_version", 1),
        ]
        name = rng.choices([o for o, _ in ops], weights=[w for _, w in ops])[0]
        getattr(self, "do_" + name)()
        return name

    def do_append(self):
        rows = [random_row(self.rng) for _ in range(self.rng.randrange(0, 51))]
        self.log.append(("append", self.current, len(rows)))
        if rows:
            self.handle().append(to_columns(rows))
        for row in rows:
            self.pending[self.current].append(("append", next(self.uids), row))

    def do_update(self):
        uids = self.shown_uids()
        if not uids:
            return
        r = self.rng.randrange(len(uids))
        col = self.rng.choice(COLUMNS)
        value = random_row(self.rng)[col]
        self.log.append(("update", self.current, r, col, value))
        if col == "l":
            self.handle()[r][col] = np.array(value, dtype=np.int32)
        else:
            self.handle()[r][col] = value
        self.pending[self.current].append(("update", uids[r], col, value))

    def do_delete(self):
        uids = self.shown_uids()
        if not uids:
            return
        r = self.rng.randrange(len(uids))
        self.log.append(("delete", self.current, r))
        self.handle().delete(r)
        self.pending[self.current].append(("delete", uids[r]))

    def do_commit(self):
        self.log.append(("commit", self.current))
        before = self.handle().version
        self.handle().commit("step")
        if not self.commit_pending(self.current):
            assert self.handle().version == before
        self.remember_version()

    def do_empty_commit(self):
        if self.pending[self.current]:
            return self.do_commit()
        self.log.append(("empty_commit", self.current))
        before = self.handle().version
        self.handle().commit("nothing")
        assert self.handle().version == before

    def do_rollback(self):
        self.log.append(("rollback", self.current))
        self.handle().rollback()
        self.pending[self.current] = []

    def do_branch(self):
        name = f"b{len(self.model.branches)}"
        self.log.append(("branch", self.current, name))
        # A branch made from uncommitted rows commits them first.
        self.commit_pending(self.current)
        self.handle().branch(name)
        base = (self.current, len(self.model.branches[self.current].entries))
        self.model.branches[name] = Branch(name, base)
        self.makers[name] = self.current
        self.pending[name] = []
        self.remember_version()

    def do_checkout(self):
        name = self.rng.choice(sorted(self.model.branches))
        self.log.append(("checkout", name))
        if name not in self.handles:
            # Through the branch table of the handle that made the branch
            # (another handle's table only knows it after a refresh), or by
            # its name in the URL.
            maker = self.handles.get(self.makers.get(name))
            if maker is not None:
                self.handles[name] = maker.branches[name].open()
            else:
                self.handles[name] = _morvenic.open(f"{self.url}@{name}")
        elif not self.pending[name]:
            # A refresh over uncommitted rows moves them to stored form, where
            # an empty text already reads as None; the sweep refreshes only
            # handles without uncommitted changes.
            self.handles[name].refresh()
        self.current = name

    def do_merge(self):
        others = sorted(set(self.model.branches) - {self.current})
        if not others:
            return
        source = self.rng.choice(others)
        self.log.append(("merge", self.current, source))
        self.handle().merge(source)
        # Uncommitted changes are committed first; the merge commit follows.
        self.commit_pending(self.current)
        self.model.new_commit(self.current, [], merge=(source, len(self.model.branches[source].entries)))
        self.remember_version()

    def do_tag(self):
        if self.pending[self.current]:
            return
        name = f"t{len(self.tags)}"
        self.log.append(("tag", self.current, name))
        self.handle().tag(name)
        self.tags[name] = self.model.rows(self.current)

    def do_revert(self):
        # Revert to one of the branch's own earlier versions: its target is
        # the commit that version names, which must still be live (not a
        # revert marker, not hidden by an earlier revert), with a live commit
        # above it.
        if self.pending[self.current]:
            return
        own = [v for v in self.versions if v[0] == self.current and v[3] > 0]
        if not own:
            return
        _, version, rows, count = self.rng.choice(own)
        entries = self.model.branches[self.current].entries
        live = [p for p, e in enumerate(entries) if not isinstance(e, tuple)
                and e in self.model.own_visible(self.current, len(entries))]
        self.log.append(("revert", self.current, version))
        target = count - 1
        if target not in live:
            with pytest.raises(RuntimeError, match=" is not a live commit "):
                self.handle().revert_to(version)
            return
        if not [p for p in live if p > target]:
            # (or not live: small-commit compaction may have covered it)
            with pytest.raises(RuntimeError, match="nothing to revert above target base| is not a live commit "):
                self.handle().revert_to(version)
            return
        try:
            self.handle().revert_to(version)
        except RuntimeError as error:
            # Small-commit compaction may have covered the target with a
            # range file: it is no longer a commit of its own.
            assert " is not a live commit " in str(error)
            return
        entries.append(("revert", count))
        self.remember_version()

    def do_compact(self):
        if self.pending[self.current]:
            return
        self.log.append(("compact", self.current))
        before = self.handle().version
        self.handle().compact()
        # A compaction that folds anything commits the fold: a new version
        # with the same rows.
        if self.handle().version != before:
            self.model.new_commit(self.current, [])
            self.remember_version()

    def do_heavy_compact(self):
        # Only a branch without parent or children is rewritten.
        if self.pending[self.current] or len(self.model.branches) > 1:
            return
        self.log.append(("heavy_compact", self.current))
        before = self.handle().version
        self.handle()._heavy_compact()
        if self.handle().version != before:
            # The branch's history is rewritten into one commit of its rows.
            rows = self.model.rows(self.current)
            self.model.branches[self.current].entries = []
            self.model.new_commit(self.current, [("append", uid, dict(row)) for uid, row in rows])
            self.versions = [v for v in self.versions if v[0] != self.current]
            self.remember_version()

    def do_gc(self):
        if self.pending[self.current]:
            return
        self.log.append(("gc", self.current))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if self.current not in self.gc_armed:
                # Arming commits its fence operation on the branch: a commit
                # without rows that the handle sees after a refresh.
                self.handle()._gc_arm()
                self.gc_armed.add(self.current)
                self.model.new_commit(self.current, [])
                self.handle().refresh()
                self.remember_version()
            report = self.handle()._gc_collect(dry_run=False, min_compaction_level=0, grace_seconds=0)
        assert report.delete_failures == 0
        # Without a grace period the collection takes the commit files that
        # small-commit compaction covered: the branch's earlier versions are
        # no longer there to open or revert to.
        if report.deleted_count:
            self.versions = [v for v in self.versions if v[0] != self.current]
            self.remember_version()

    def do_reopen(self):
        self.log.append(("reopen",))
        for name, ds in self.handles.items():
            if self.pending[name]:
                ds.rollback()
                self.pending[name] = []
        self.handles.clear()
        gc.collect()
        self.handles["main"] = _morvenic.open(self.url)
        compare(_morvenic.open_read_only(self.url), self.model.rows("main"), "read-only open")
        if self.current != "main":
            self.handles[self.current] = _morvenic.open(f"{self.url}@{self.current}")

    def do_open_tag(self):
        if not self.tags:
            return
        name = self.rng.choice(sorted(self.tags))
        self.log.append(("open_tag", name))
        compare(self.handle().tags[name].open(), self.tags[name], f"tag {name}")

    def do_open_version(self):
        if not self.versions:
            return
        branch, version, rows, _ = self.rng.choice(self.versions)
        self.log.append(("open_version", branch, version))
        history = self.handles[self.current].history
        # A version of another branch is reached through that branch.
        if branch != self.current:
            return
        for i in range(len(history)):
            if history[i].id == version:
                compare(history[i].open(), rows, f"version {version} of {branch}")
                return

    def check(self, where):
        compare(self.handle(), self.expected(self.current), where)


def run_sequence(url, seed, steps):
    log = []
    driver = Driver(url, seed, log)
    try:
        for n in range(steps):
            driver.step()
            driver.check(f"step {n}")
    except BaseException:
        print("sequence:", *log, sep="\n  ")
        raise
    return driver


@pytest.mark.parametrize("kind", ["mem", "local"])
@pytest.mark.parametrize("seed", range(8))
def test_random_operation_sequences_match_the_model(tmp_path, monkeypatch, kind, seed):
    monkeypatch.setenv("MORVENIC_GC", "collect")
    url = f"mem://sequences-{uuid.uuid4().hex}" if kind == "mem" else str(tmp_path / "ds")
    run_sequence(url, seed, 200)
