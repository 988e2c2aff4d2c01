"""Seeded random sequences of appends, updates, deletes, commits, rollbacks,
compactions, tags and branches, then reads of everything a training job
reads: the dataset with its pending changes, older versions by id, tags,
branches, row slices and gathers, filtered (by a query, its future or a
prepared query), projected, sorted, windowed, combined and sampled query
results (the sampling seeded), queries over those, pickled views and
`open_read_only` of a tag or branch, each read whole, by ranges, by gathers,
by rows, by futures and by batches (`batches` with and without `drop_last`,
`_Prefetcher` with and without a batch size, `async for`, passes left and
reset), and compared with a plain model of the rows written. The history of
every branch is compared with the commits the model made. Views and passes
opened during the sequence are read again at its end, after the dataset
moved on. A failing seed reproduces alone: `-k "seed-N"`."""

import asyncio
import pickle
import random

import pytest

import _morvenic
from view_model import (COLUMNS, Row, column_order, columns_of, rows_of_batches, same_batches, same_cell, same_cells,
                        schema, snapshot)

SEEDS = range(12)
STEPS = 40
UNCOMMITTED = "UNCOMMITTED CHANGES"
UNCOMMITTED_VERSION = "9999999999vzzzzzzzz"
# A dataset orders its columns by name, whatever the order of the schema
# it was created with; `SELECT *` keeps that order.
STORED_ORDER = sorted(COLUMNS)


class Line:
    """One branch as the model knows it: the handle written through, the
    rows it shows, whether it holds changes not committed yet, and its
    commits (message, version id, rows), oldest first."""

    def __init__(self, ds, rows):
        self.ds = ds
        self.rows = rows
        self.base = snapshot(rows)  # the rows of its last commit
        # Whether rows were written since the last commit. Rows appended and
        # deleted again leave nothing to write, yet the dataset still counts
        # as holding uncommitted changes until the next commit or rollback.
        self.touched = False
        self.committed = []
        # Folding small commits into one range file (the dataset does it
        # when a run of them grows large, and `compact` does it at once)
        # keeps every version and its id, but the history reads the message
        # of a folded commit only when something in the process has read
        # that commit's own file (opening an older version does). The first
        # `forgotten` commits of the line may therefore show no message.
        self.forgotten = 0

    @property
    def dirty(self):
        """Whether the rows differ from those of the last commit: rows
        appended and deleted again before a commit leave nothing to write."""
        return [(r.k, r.gen) for r in self.rows] != [(r.k, r.gen) for r in self.base]


def committed_versions(ds):
    """(id, message) of the committed versions of a history, oldest first."""
    return [(v.id, v.message) for v in ds.history if v.message != UNCOMMITTED]


def folded(before, after):
    """Whether a commit folded earlier ones: messages known before are gone."""
    known = dict(after)
    return any(message is not None and known.get(key) is None for key, message in before)


@pytest.fixture
def sampling_seed():
    """The sampling seed is process-wide: every test that sets it clears it."""
    yield _morvenic.random
    _morvenic.random.seed = None


class Sweep:
    def __init__(self, url, seed):
        self.rng = random.Random(seed)
        self.url = url
        self.main = Line(_morvenic.create(url, schema=schema()), [])
        self.ds = self.main.ds
        self.next_id = 0
        self.tags = []  # (name, rows)
        self.view_tags = []  # (name, lowest id kept, rows tagged or None for the head)
        self.branches = {}  # name: Line, the rows of its last commit
        self.held = []  # (label, view, rows) opened on the way, read at the end
        self.loops = []  # (label, prefetcher, batch size, batches taken, rows) left in a pass

    @property
    def rows(self):
        return self.main.rows

    # ---- writes

    def append(self, line):
        count = self.rng.choice([1, 1, 2, 5, 17, 40])
        new = [Row(self.next_id + i) for i in range(count)]
        self.next_id += count
        if self.rng.random() < 0.5:
            line.ds.append(columns_of(new))
        else:
            values = columns_of(new)
            line.ds.append([{name: values[name][i] for name in COLUMNS} for i in range(count)])
        line.rows.extend(new)
        line.touched = True

    def update(self, line):
        rows = line.rows
        if not rows:
            return
        name = self.rng.choice(COLUMNS[1:])
        form = self.rng.choice(["column", "row", "range", "list", "uneven"])
        if form == "uneven":
            # One value short for the rows named: refused, nothing written.
            first = self.rng.randrange(len(rows))
            last = min(len(rows), first + self.rng.randint(1, 4))
            values = [row.value(name) for row in rows[first:last]][1:]
            refused = f"^The update for column '{name}' from {first} to {last} has a different length: {len(values)}$"
            with pytest.raises(_morvenic.UnevenUpdateError, match=refused):
                line.ds[first:last][name] = values
            return
        if form == "list":
            # Only a step-1 slice of rows can be written; a list is refused
            # and nothing changes. The refusal is a view error, whose text
            # carries the prefix of that error class.
            picked = sorted(self.rng.sample(range(len(rows)), min(2, len(rows))))
            refused = "^Invalid operation - Updating non-contiguous rows is not supported.$"
            with pytest.raises(RuntimeError, match=refused):
                line.ds[picked][name] = [rows[p].value(name) for p in picked]
            return
        if form == "range":
            first = self.rng.randrange(len(rows))
            last = min(len(rows), first + self.rng.randint(1, 6))
            for row in rows[first:last]:
                row.gen[name] += 1
            line.ds[first:last][name] = [row.value(name) for row in rows[first:last]]
            line.touched = True
        else:
            position = self.rng.randrange(len(rows))
            row = rows[position]
            row.gen[name] += 1
            if form == "column":
                line.ds[name][position] = row.value(name)
            else:
                line.ds[position][name] = row.value(name)
            line.touched = True

    def delete(self, line):
        if line.rows:
            position = self.rng.randrange(len(line.rows))
            line.ds.delete(position)
            del line.rows[position]
            line.touched = True

    def commit(self, line, message):
        before = committed_versions(line.ds)
        line.ds.commit(message)
        self.recorded(line, message, before)

    def recorded(self, line, message, before):
        """Checks the history after a commit of `line` that was written
        under `message` (None: a message of the dataset's own) and adds
        the commit to the model when there was something to write."""
        after = committed_versions(line.ds)
        line.touched = False
        if not line.dirty:
            # Nothing pending: no version is written.
            assert after == before, message
            return
        ids = [key for key, _ in after]
        assert [key for key in ids if key in dict(before)] == [key for key, _ in before], message
        # A fold lists the range file beside the commit it ends with.
        assert len(after) - len(before) in ((1, 2) if folded(before, after) else (1,)), (message, before, after)
        version = line.ds.version
        assert version == ids[-1] and version != UNCOMMITTED_VERSION, message
        shown = after[-1][1]
        if message is None:
            message = shown
        assert shown in (message, None), (message, shown)
        line.committed.append((message, version, snapshot(line.rows)))
        line.base = snapshot(line.rows)
        if folded(before, after) or shown is None:
            line.forgotten = len(line.committed)

    def rollback(self):
        self.ds.rollback()
        self.main.rows = snapshot(self.main.base)
        self.main.touched = False
        assert len(self.ds) == len(self.rows)

    def compact(self):
        if self.main.touched:
            with pytest.raises(RuntimeError, match="^Cannot compact with uncommitted changes$"):
                self.ds.compact()
            return
        before = committed_versions(self.ds)
        self.ds.compact()
        after = committed_versions(self.ds)
        assert [key for key, _ in after][:len(before)] == [key for key, _ in before]
        self.main.forgotten = len(self.main.committed)
        same_cells(self.ds["t"][:], self.rows, "t", "compacted")

    def commit_main(self):
        message = f"commit {len(self.main.committed)}"
        self.commit(self.main, message)
        roll = self.rng.random()
        if roll < 0.3:
            name = f"tag{len(self.tags)}"
            self.ds.tag(name)
            self.tags.append((name, snapshot(self.rows)))
        elif roll < 0.5:
            self.held.append((f"read-only at {message}", _morvenic.open_read_only(self.url), snapshot(self.rows)))
        elif roll < 0.6:
            # Views are held over read-only opens only: a query over the
            # writable dataset reads that dataset's live columns at the
            # positions it selected, so later updates show through it and
            # later deletes move its rows (or put them out of range).
            low = self.rng.randrange(max(self.next_id, 1))
            view = _morvenic.open_read_only(self.url).query(f"SELECT * WHERE id >= {low}")
            self.held.append((f"query at {message}", view, [r.copy() for r in self.rows if r.k >= low]))
        elif roll < 0.7:
            # A tag of a query result opens to the query's rows: of the
            # version tagged, or, not fixed to it, of the branch's head.
            low = self.rng.randrange(max(self.next_id, 1))
            fixed = self.rng.random() < 0.6
            name = f"view-tag{len(self.view_tags)}"
            _morvenic.open_read_only(self.url).query(f"SELECT * WHERE id >= {low}").tag(name, fixed_version=fixed)
            self.view_tags.append((name, low, snapshot(self.rows) if fixed else None))
        elif roll < 0.8 and self.rows:
            # A pass left after its first batch goes on, at the end, with
            # the rows of the version it was started on.
            size = self.rng.choice([1, 4, 16])
            loop = _morvenic._Prefetcher(_morvenic.open_read_only(self.url), batch_size=size)
            self.loops.append((message, loop, size, [next(loop)], snapshot(self.rows)))

    def branch(self):
        """A branch from the current state, written through its own handle
        and committed; the main line does not see its rows."""
        name = f"b{len(self.branches)}"
        if self.main.touched:
            # Branching commits what is pending first, under a message of
            # its own.
            before = committed_versions(self.ds)
            self.ds.branch(name)
            self.recorded(self.main, None, before)
        else:
            self.ds.branch(name)
        line = Line(self.ds.branches[name].open(), snapshot(self.rows))
        same_cells(line.ds["id"][:], line.rows, "id", ("branch opened", name))
        writes = [self.append, self.update, self.delete]
        for _ in range(self.rng.randint(1, 4)):
            self.rng.choices(writes, weights=[2, 2, 1])[0](line)
        self.commit(line, f"{name} commit")
        line.ds = None
        self.branches[name] = line
        assert len(self.ds) == len(self.rows), name

    def run(self, steps):
        actions = [lambda: self.append(self.main), lambda: self.update(self.main), lambda: self.delete(self.main),
                   self.commit_main, self.rollback, self.branch, self.compact]
        for _ in range(steps):
            self.rng.choices(actions, weights=[4, 4, 2, 2, 0.5, 0.5, 0.5])[0]()
        if not self.main.committed:
            self.commit_main()

    # ---- reads

    def check(self, view, rows, where, depth=0, names=STORED_ORDER):
        rng = self.rng
        names = list(names)
        assert len(view) == len(rows), where
        for name in names:
            same_cells(view[name][:], rows, name, (where, "whole", name))
        n = len(rows)
        for _ in range(3):
            start, stop = sorted(rng.randint(-n - 2, n + 2) for _ in range(2))
            step = rng.choice([1, 1, 2, 3, -1, -2])
            key = slice(start, stop, step)
            chosen = rows[key]
            name = rng.choice(names)
            same_cells(view[key][name], chosen, name, (where, "rows", key, name))
            same_cells(view[name][key], chosen, name, (where, "column", key, name))
            # Columns follow Python's slice rules as rows do: a step-1 slice
            # whose start lies after its stop reads no rows.
            same_cells(view[name][stop:start], rows[stop:start], name, (where, "column", "reversed", start, stop))
        if n:
            for _ in range(3):
                picked = [rng.randrange(-n, n) for _ in range(rng.randint(1, 8))]
                chosen = [rows[p] for p in picked]
                name = rng.choice(names)
                same_cells(view[picked][name], chosen, name, (where, "gather", picked, name))
                same_cells(view[name][[p % n for p in picked]], chosen, name, (where, "column gather", picked, name))
                same_cells(view[tuple(picked)][name], chosen, name, (where, "tuple", picked, name))
                same_cells(view[picked].get_async(name).result(), chosen, name, (where, "gather future", name))
                same_cells(view[name].get_async([p % n for p in picked]).result(), chosen, name,
                           (where, "column future", name))
            for position in rng.sample(range(n), min(n, 4)):
                for name in names:
                    same_cell(view[position][name], rows[position].value(name), name, (where, "row", position, name))
            name = rng.choice(names)
            for number, (row, want) in enumerate(zip(view[picked], chosen)):
                same_cell(row[name], want.value(name), name, (where, "row of a gather", number, name))
            if n <= 64:
                got = [row[name] for row in view]
                assert len(got) == n, (where, "iteration")
                for number, (cell, want) in enumerate(zip(got, rows)):
                    same_cell(cell, want.value(name), name, (where, "iteration", number, name))
        self.check_batches(view, rows, where, names)
        if depth < 2:
            self.check_queries(view, rows, where, depth, names)

    def check_batches(self, view, rows, where, names):
        rng = self.rng
        n = len(rows)
        batch_size = rng.choice([1, 3, 7, 16, max(n, 1), n + 5])
        drop_last = rng.random() < 0.3
        assert column_order(view) == names, where
        loop = view.batches(batch_size, drop_last=drop_last)
        expected_count = n // batch_size if drop_last else -(-n // batch_size)
        assert len(loop) == expected_count, (where, batch_size, drop_last)
        same_batches(list(loop), rows, batch_size, drop_last, names, (where, "first pass"))
        # A finished pass stays finished until reset.
        assert list(loop) == [], (where, "finished pass")
        loop.reset()
        # Left early, the pass goes on where it stood; after reset it starts
        # again from the first row.
        taken = []
        for batch in loop:
            taken.append(batch)
            if len(taken) == 2:
                break
        if len(taken) == 2 and expected_count > 2:
            taken.extend(loop)
        same_batches(taken, rows, batch_size, drop_last, names, (where, "resumed pass"))
        for _ in loop:
            break
        loop.reset()
        same_batches(list(loop), rows, batch_size, drop_last, names, (where, "pass after reset"))
        del loop
        form = rng.choice(["prefetcher", "automatic size", "async"])
        if form == "prefetcher":
            # Names that are no column of the view leave every column decoded.
            loop = _morvenic._Prefetcher(view, batch_size=batch_size, drop_last=drop_last, raw_columns={"absent"})
            assert len(loop) == expected_count, (where, "prefetcher")
            same_batches(list(loop), rows, batch_size, drop_last, names, (where, "prefetcher pass"))
        elif form == "automatic size":
            # The automatic size follows the memory available; whatever it
            # is, the batches cover the rows in order, all but the last full.
            batches = list(_morvenic._Prefetcher(view))
            if n:
                size = len(batches[0][names[0]])
                assert size >= 1, where
                same_batches(batches, rows, size, False, names, (where, "automatic size"))
            else:
                assert batches == [], where
        else:
            loop = view.batches(batch_size, drop_last=drop_last)

            async def collect():
                return [batch async for batch in loop]

            same_batches(asyncio.run(collect()), rows, batch_size, drop_last, names, (where, "async pass"))
            # A finished pass yields nothing until reset.
            assert asyncio.run(collect()) == [], (where, "finished async pass")
            loop.reset()
            same_batches(asyncio.run(collect()), rows, batch_size, drop_last, names, (where, "second async pass"))

    def check_queries(self, view, rows, where, depth, names):
        rng = self.rng
        low, high = sorted(rng.randint(-1, self.next_id + 1) for _ in range(2))
        kept = [row for row in rows if low <= row.k < high]
        if names != STORED_ORDER:
            # A projection answers queries over the columns it kept.
            if "id" in names:
                filtered = view.query(f"SELECT * WHERE id >= {low} AND id < {high}")
                self.check(filtered, kept, (where, "filter", low, high), 2, names)
            return
        form = rng.choice(["query", "future", "prepared"])
        if form == "query":
            filtered = view.query(f"SELECT * WHERE id >= {low} AND id < {high}")
        elif form == "future":
            filtered = view.query_async(f"SELECT * WHERE id >= {low} AND id < {high}").result()
        else:
            filtered = view.prepare_query("SELECT * WHERE id >= ? AND id < ?").run_batch([[low, high]])[0]
        self.check(filtered, kept, (where, "filter", form, low, high), depth + 1)
        picked = rng.sample(COLUMNS, rng.randint(1, len(COLUMNS)))
        projected = view.query(f"SELECT {', '.join(picked)} WHERE id >= {low}")
        self.check(projected, [row for row in rows if row.k >= low], (where, "projection", picked, low), depth + 1,
                   names=picked)
        ordered = view.query("SELECT * ORDER BY id DESC")
        descending = sorted(rows, key=lambda r: -r.k)
        same_cells(ordered["id"][:], descending, "id", (where, "order by"))
        same_cells(ordered["t"][:], descending, "t", (where, "order by"))
        limit = rng.randint(0, len(rows) + 2)
        top = view.query(f"SELECT id, j ORDER BY id DESC LIMIT {limit}")
        same_batches(list(top.batches(4)), descending[:limit], 4, False, ["id", "j"], (where, "top", limit))
        offset = rng.randint(0, len(rows) + 1)
        window = view.query(f"SELECT * ORDER BY id LIMIT {limit} OFFSET {offset}")
        ascending = descending[::-1]
        self.check(window, ascending[offset:offset + limit], (where, "window", limit, offset), 2)
        self.check_set_operation(view, rows, where)
        if not rows:
            with pytest.raises(RuntimeError, match="^Can't sample empty column.$"):
                view.query("SELECT * SAMPLE BY 1 REPLACE FALSE")
            return
        self.check_samples(view, rows, where)

    def check_set_operation(self, view, rows, where):
        """Two filters combined: the rows of the result come in the order
        of the view, or by id when the set operation orders them. UNION ALL
        keeps a row that both sides select twice, next to each other."""
        rng = self.rng
        below, above = (rng.randint(-1, self.next_id + 1) for _ in range(2))
        operation = rng.choice(["UNION", "UNION ALL", "INTERSECT", "EXCEPT"])
        times = {"UNION": lambda a, b: int(a or b), "UNION ALL": lambda a, b: int(a) + int(b),
                 "INTERSECT": lambda a, b: int(a and b), "EXCEPT": lambda a, b: int(a and not b)}[operation]
        statement = f"SELECT * WHERE id < {below} {operation} SELECT * WHERE id >= {above}"
        kept = [row for row in rows for _ in range(times(row.k < below, row.k >= above))]
        if rng.random() < 0.5:
            self.check(view.query(statement), kept, (where, statement), 2)
            return
        # Ordered, the result is the ordering's own view, which adds the
        # ordering's score as one more column.
        statement += " ORDER BY id"
        kept.sort(key=lambda row: row.k)
        result = view.query(statement)
        assert column_order(result) == STORED_ORDER + ["_order_score_"], (where, statement)
        assert len(result) == len(kept), (where, statement)
        for name in STORED_ORDER:
            same_cells(result[name][:], kept, name, (where, statement, name))
        size = rng.choice([1, 5, 32])
        batches = [{name: batch[name] for name in STORED_ORDER} for batch in result.batches(size)]
        same_batches(batches, kept, size, False, STORED_ORDER, (where, statement, "batches"))

    def check_samples(self, view, rows, where):
        rng = self.rng
        by_id = {row.k: row for row in rows}
        ids = sorted(by_id)

        def sampled(statement):
            got = rows_of_batches(list(view.query(statement).batches(rng.choice([1, 5, 32]))), by_id,
                                  (where, statement))
            return [row.k for row in got]

        _morvenic.random.seed = rng.randrange(1 << 32)
        shuffle = sampled("SELECT * SAMPLE BY 1 REPLACE FALSE")
        assert sorted(shuffle) == ids, (where, "shuffle")
        # One seed, one order.
        assert sampled("SELECT * SAMPLE BY 1 REPLACE FALSE") == shuffle, (where, "same seed")
        half = sampled("SELECT * SAMPLE BY 1 REPLACE FALSE LIMIT 50 PERCENT")
        assert len(half) == len(ids) * 50 // 100 and len(set(half)) == len(half), (where, "half")
        assert set(half) <= set(ids), (where, "half")
        # Without replacement every row comes once. Rows of weight 0 come
        # after the rows of positive weight only within one group of chunks
        # when the sample covers a whole chunked column in row order (a
        # dataset, a version, a tag), so their place is not checked here.
        # A draw with replacement never picks them.
        odd = sorted(k for k in ids if k % 2)
        weighted = sampled("SELECT * SAMPLE BY id % 2 REPLACE FALSE")
        assert sorted(weighted) == ids, (where, "weighted")
        if odd:
            count = rng.randint(1, 2 * len(ids))
            drawn = sampled(f"SELECT * SAMPLE BY id % 2 REPLACE TRUE LIMIT {count}")
            assert len(drawn) == count and set(drawn) <= set(odd), (where, "with replacement")
        _morvenic.random.seed = None

    def check_line(self, line, label):
        """The history of a branch holds every version committed on it, in
        order, with its message unless a fold forgot it; each version opens
        to its rows."""
        history = line.ds.history
        ids = [version.id for version in history]
        kept = [version for _, version, _ in line.committed]
        assert [i for i in ids if i in kept] == kept, label
        for number, (message, version, _) in enumerate(line.committed):
            got = history[version].message
            assert got == message or (got is None and number < line.forgotten), (label, version, message, got)
        for message, version, rows in self.rng.sample(line.committed, min(3, len(line.committed))):
            self.check(history[version].open(), rows, (label, "version", message))

    def check_all(self):
        pending = [v.message == UNCOMMITTED for v in self.ds.history]
        assert pending == [False] * (len(pending) - 1) + [self.main.touched], "uncommitted entry"
        self.check(self.ds, self.rows, "dataset with pending changes")
        latest = self.main.committed[-1][2]
        self.check(_morvenic.open_read_only(self.url), latest, "read-only dataset")
        self.check_line(self.main, "main")
        for name, rows in self.tags:
            self.check(_morvenic.open_read_only(f"{self.url}@{name}"), rows, ("open_read_only of tag", name))
            same_cells(self.ds.tags[name].open()["id"][:], rows, "id", ("tag open", name))
        reader = _morvenic.open_read_only(self.url)
        for name, low, rows in self.view_tags:
            rows = latest if rows is None else rows
            self.check(reader.tags[name].open(), [r for r in rows if r.k >= low], ("tag of a query", name), 1)
        for name, line in self.branches.items():
            rows = line.committed[-1][2] if line.committed else line.rows
            self.check(_morvenic.open_read_only(f"{self.url}@{name}"), rows, ("open_read_only of branch", name))
            line.ds = self.ds.branches[name].open()
            same_cells(line.ds["t"][:], rows, "t", ("branch open", name))
            self.check_line(line, name)
            line.ds = None
        for label, loop, size, taken, rows in self.loops:
            same_batches(taken + list(loop), rows, size, False, STORED_ORDER, ("pass left at", label))
        for label, view, rows in self.held:
            self.check(view, rows, ("held", label))
            again = pickle.loads(pickle.dumps(view))
            self.check(again, rows, ("pickled", label), depth=2)


@pytest.mark.parametrize("seed", SEEDS, ids=[f"seed-{s}" for s in SEEDS])
def test_reads_of_every_view_equal_the_model(tmp_path, sampling_seed, seed):
    sweep = Sweep(str(tmp_path / "ds"), seed)
    sweep.run(STEPS)
    sweep.check_all()
