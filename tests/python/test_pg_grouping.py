"""Postgres-dialect GROUP BY over datasets of several datafiles, committed,
with rows not committed yet or with rows deleted inside and across the
datafiles, against a plain DuckDB over the same numpy
values: keys of several types (NULL keys among them), aggregates over
integers and floats with NULL values, filters on keys and on values; threads
grouping while another thread commits; groupings running while their
datafiles are shortened and made whole again, each failing or right; and
groupings running while their dataset is committed to, refreshed and
deleted, each right or, once the delete began, failing."""
import os
import threading
import time

import numpy as np
import pytest

import _morvenic
from duckdb_reference import DuckDB
from reference_rows import assert_same_rows_as_duckdb, bridge_rows
from thread_runs import run_to_end

WORDS = np.array(["ash", "birch", "cedar", "elm", "fir", "oak", "yew"], dtype=object)
# Commits of these sizes: block borders (2048 rows) fall inside datafiles,
# and the datafiles' own borders fall inside blocks.
SIZES = [1, 2047, 3000, 5, 4096, 777, 9000, 2048, 1234]
PENDING = 1500
# Rows deleted after the commits: the one-row first datafile, the rows at
# block and datafile borders, the whole five-row datafile and its
# neighbours, a run across a block border, and the last row.
DELETED = sorted({0, 2047, 2048, 4095, 4096, 22207} | set(range(5047, 5055)) | set(range(12280, 12300)))
SCHEMA = {"id": "int64", "g": "int64", "k": "int32", "b": "uint8", "t": "text",
          "nk": _morvenic.types.Nullable("int32"), "x": "float32", "y": "float64",
          "nx": _morvenic.types.Nullable("float64")}
TYPES = {"id": "BIGINT", "g": "BIGINT", "k": "INTEGER", "b": "UTINYINT", "t": "VARCHAR", "nk": "INTEGER",
         "x": "FLOAT", "y": "DOUBLE", "nx": "DOUBLE"}


def make_values(first, count):
    ids = np.arange(first, first + count, dtype=np.int64)
    return {
        "id": ids,
        "g": (ids * 7919) % 100,
        "k": ((ids * 31) % 101 - 50).astype(np.int32),
        "b": ((ids * 13) % 256).astype(np.uint8),
        "t": WORDS[(ids * 3) % len(WORDS)].tolist(),
        "nk": ((ids * 17) % 9 - 4).astype(np.int32),
        "x": (((ids * 104729) % 65521) / 65521).astype(np.float32),
        "y": (ids % 977) * 1.5 - 700.25,
        "nx": ((ids * 7) % 1009) / 8.0 - 60.0,
    }


def null_rows(values):
    """The rows whose `nk` and `nx` are NULL."""
    ids = values["id"]
    return ids % 7 == 3, ids % 5 == 1


def with_nulls(values):
    """The values as the dataset takes them: NULLs as None."""
    out = dict(values)
    nk_null, nx_null = null_rows(values)
    out["nk"] = [None if n else int(v) for v, n in zip(values["nk"], nk_null)]
    out["nx"] = [None if n else float(v) for v, n in zip(values["nx"], nx_null)]
    return out


def literal(name, value):
    if value is None:
        return "NULL"
    if name == "t":
        return "'" + value + "'"
    if name in ("x", "y", "nx"):
        # An exponent makes the literal a DOUBLE, which holds the value exactly.
        return f"{float(value):.17e}"
    return str(int(value))


def load(db, values, kept=None):
    """The rows at positions `kept` (every row when None) into DuckDB."""
    names = list(TYPES)
    rows = with_nulls(values)
    kept = np.arange(len(values["id"])) if kept is None else kept
    for first in range(0, len(kept), 2000):
        text = ", ".join("(" + ", ".join(literal(n, rows[n][i]) for n in names) + ")"
                         for i in kept[first:first + 2000])
        db.run(f"INSERT INTO morvenic VALUES {text}")


@pytest.fixture(scope="module", params=["committed", "pending", "deleted rows"])
def grouped(request, tmp_path_factory):
    ds = _morvenic.create(str(tmp_path_factory.mktemp("grouping") / "ds"), schema=SCHEMA)
    first = 0
    for size in SIZES:
        ds.append(with_nulls(make_values(first, size)))
        ds.commit(f"rows from {first}")
        first += size
    if request.param == "pending":
        ds.append(with_nulls(make_values(first, PENDING)))
        first += PENDING
    kept = None
    if request.param == "deleted rows":
        # From the last, so that each position still names the row written there.
        for row in reversed(DELETED):
            ds.delete(row)
        ds.commit("deleted")
        kept = np.setdiff1d(np.arange(first), DELETED)
    db = DuckDB()
    db.run("SET threads = 1")
    db.run("CREATE TABLE morvenic (" + ", ".join(f"{n} {t}" for n, t in TYPES.items()) + ")")
    load(db, make_values(0, first), kept)
    yield ds, db
    db.close()


QUERIES = [
    "SELECT g, avg(x) AS a, sum(x) AS s, min(x) AS lo, max(x) AS hi, count(*) AS n FROM morvenic GROUP BY g",
    "SELECT k, count(*) AS n, sum(g) AS s, min(y) AS lo, max(y) AS hi, avg(k) AS a FROM morvenic GROUP BY k",
    "SELECT b, avg(y) AS a, count(x) AS n, max(id) AS top FROM morvenic GROUP BY b",
    "SELECT t, count(*) AS n, sum(k) AS s, max(x) AS hi, min(b) AS lo FROM morvenic GROUP BY t",
    # NULL keys make a group of their own; NULL values count in count(*)
    # only, and a group of only NULL values has NULL sums and bounds.
    "SELECT nk, count(*) AS n, count(nx) AS c, sum(nx) AS s, min(nx) AS lo, max(nx) AS hi, avg(nx) AS a "
    "FROM morvenic GROUP BY nk",
    "SELECT nk, count(*) AS n, sum(nx) AS s FROM morvenic WHERE nx IS NULL GROUP BY nk",
    "SELECT g, k % 3 AS m, count(*) AS n, sum(y) AS s FROM morvenic GROUP BY g, m",
    "SELECT g, count(*) AS n, sum(x) AS s, min(k) AS lo FROM morvenic WHERE x > 0.5 AND k < 10 GROUP BY g",
    "SELECT g, count(*) AS n, max(y) AS hi FROM morvenic WHERE g BETWEEN 10 AND 20 GROUP BY g",
    "SELECT t, count(*) AS n FROM morvenic WHERE t >= 'elm' GROUP BY t",
    "SELECT g, count(*) AS n, sum(x) AS s FROM morvenic WHERE id < 0 GROUP BY g",
    "SELECT count(*) AS n, sum(g) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi, sum(nx) AS sn FROM morvenic",
]


@pytest.mark.parametrize("sql", QUERIES, ids=range(len(QUERIES)))
def test_groups_agree_with_duckdb(grouped, sql):
    ds, db = grouped
    assert_same_rows_as_duckdb(ds.query(sql, dialect="postgres"), db.rows(sql), sql)


def test_threads_grouping_while_another_commits_see_whole_appends(tmp_path):
    first_rows = 20_000
    step = 5_000
    appends = 6
    every = make_values(0, first_rows + step * appends)
    ds = _morvenic.create(str(tmp_path / "ds"), schema=SCHEMA)
    ds.append(with_nulls(make_values(0, first_rows)))
    ds.commit("first rows")
    sql = "SELECT g, count(*) AS n, min(x) AS lo, max(x) AS hi, sum(y) AS s FROM morvenic GROUP BY g"

    def expected(rows):
        g, x, y = every["g"][:rows], every["x"][:rows], every["y"][:rows]
        out = {}
        for key in np.unique(g):
            keep = g == key
            out[int(key)] = (int(keep.sum()), float(x[keep].min()), float(x[keep].max()), float(y[keep].sum()))
        return out

    wanted = {rows: expected(rows) for rows in range(first_rows, len(every["id"]) + 1, step)}
    errors = []
    done = threading.Event()

    def commit():
        try:
            for k in range(appends):
                ds.append(with_nulls(make_values(first_rows + k * step, step)))
                ds.commit(f"append {k}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"commit: {e!r}")
        finally:
            done.set()

    def group():
        try:
            rounds = 0
            while not done.is_set() or rounds < 3:
                rounds += 1
                result = ds.query(sql, dialect="postgres")
                got = {int(g): (int(n), float(lo), float(hi), float(s))
                       for g, n, lo, hi, s in bridge_rows(result, ["g", "n", "lo", "hi", "s"])}
                rows = sum(v[0] for v in got.values())
                want = wanted.get(rows)
                if want is None or set(got) != set(want):
                    errors.append(f"group: {rows} rows in all, not those of whole appends")
                    continue
                for key, (n, lo, hi, s) in got.items():
                    wn, wlo, whi, ws = want[key]
                    if (n, lo, hi) != (wn, wlo, whi) or abs(s - ws) > 1e-9 * max(1.0, abs(ws)):
                        errors.append(f"group {key} of {rows} rows: {(n, lo, hi, s)}, not {want[key]}")
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"group: {e!r}")

    threads = [threading.Thread(target=commit)] + [threading.Thread(target=group) for _ in range(4)]
    run_to_end(threads, 120)
    assert errors == []
    final = {int(g): int(n) for g, n in bridge_rows(ds.query("SELECT g, count(*) AS n FROM morvenic GROUP BY g",
                                                             dialect="postgres"), ["g", "n"])}
    assert final == {key: value[0] for key, value in wanted[len(every["id"])].items()}


def test_datafiles_shortened_under_running_groupings_fail_them_and_later_ones_read_again(tmp_path):
    rows = 300_000
    location = str(tmp_path / "ds")
    ids = np.arange(rows, dtype=np.int64)
    g = (ids * 7919) % 100
    x = (((ids * 104729) % 65521) / 65521).astype(np.float32)
    ds = _morvenic.create(location, schema={"g": "int64", "x": "float32"})
    ds.append({"g": g, "x": x})
    ds.commit("rows")
    ds = _morvenic.open(location)
    sql = "SELECT g, count(*) AS n, min(x) AS lo, max(x) AS hi, sum(x) AS s FROM morvenic GROUP BY g"
    want = {}
    for key in range(100):
        keep = g == key
        want[key] = (int(keep.sum()), float(x[keep].min()), float(x[keep].max()),
                     float(x[keep].astype(np.float64).sum()))

    def groups():
        return {int(k): (int(n), float(lo), float(hi), float(s))
                for k, n, lo, hi, s in bridge_rows(ds.query(sql, dialect="postgres"), ["g", "n", "lo", "hi", "s"])}

    def agrees(got):
        return set(got) == set(want) and all(
            got[k][:3] == want[k][:3] and abs(got[k][3] - want[k][3]) <= 1e-4 * max(1.0, abs(want[k][3]))
            for k in want)

    assert agrees(groups())
    # The datafiles of g (8 bytes a row) and x (4 bytes a row).
    files = [os.path.join(d, f) for d, _, names in os.walk(location) if "_morvenic_log" not in d for f in names]
    datafiles = [f for f in files for width in (8, 4) if rows * width <= os.path.getsize(f) < rows * width + 4096]
    assert len(datafiles) == 2
    stored = {f: open(f, "rb").read() for f in datafiles}
    errors = []
    outcomes = {"whole": 0, "failed": 0}
    done = threading.Event()

    def cut_and_restore():
        # Forty cuts at least, and on until some grouping met one (a slow
        # machine runs few groupings meanwhile), for half a minute at most.
        try:
            give_up = time.monotonic() + 30
            k = 0
            while k < 40 or (outcomes["failed"] < 3 and time.monotonic() < give_up):
                f = datafiles[k % 2]
                k += 1
                with open(f, "r+b") as out:
                    out.truncate(len(stored[f]) // (2 + k % 3))
                time.sleep(0.01)
                with open(f, "r+b") as out:
                    out.write(stored[f])
                time.sleep(0.005)
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"cut: {e!r}")
        finally:
            done.set()

    def group():
        while not done.is_set():
            try:
                got = groups()
            except Exception:  # noqa: BLE001 - a query that met a shortened file fails
                outcomes["failed"] += 1
                continue
            outcomes["whole"] += 1
            if not agrees(got):
                errors.append(f"a grouping that did not fail gave {got}")

    threads = [threading.Thread(target=cut_and_restore)] + [threading.Thread(target=group) for _ in range(2)]
    run_to_end(threads, 120)
    assert errors == []
    assert outcomes["failed"] > 0
    # Every file is whole again: the next query reads all of it.
    assert agrees(groups())


def test_groupings_run_while_their_dataset_is_committed_to_refreshed_and_deleted(tmp_path):
    location = str(tmp_path / "ds")
    first_rows = 30_000
    step = 7_000
    appends = 5
    ids = np.arange(first_rows + step * appends, dtype=np.int64)
    g = (ids * 7919) % 100
    x = (((ids * 104729) % 65521) / 65521).astype(np.float32)
    writer = _morvenic.create(location, schema={"g": "int64", "x": "float32"})
    writer.append({"g": g[:first_rows], "x": x[:first_rows]})
    writer.commit("first rows")
    reader = _morvenic.open(location)
    sql = "SELECT g, count(*) AS n, min(x) AS lo, max(x) AS hi FROM morvenic GROUP BY g"

    def expected(rows):
        keys, values = g[:rows], x[:rows]
        return {int(k): (int((keys == k).sum()), float(values[keys == k].min()), float(values[keys == k].max()))
                for k in np.unique(keys)}

    wanted = {rows: expected(rows) for rows in range(first_rows, len(ids) + 1, step)}
    errors = []
    deleting = threading.Event()
    done = threading.Event()

    def change():
        # Commits through one handle while the other is refreshed, then the
        # dataset is deleted under both.
        try:
            for k in range(appends):
                rows = slice(first_rows + k * step, first_rows + (k + 1) * step)
                writer.append({"g": g[rows], "x": x[rows]})
                writer.commit(f"append {k}")
                reader.refresh()
            deleting.set()
            _morvenic.delete(location)
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(f"change: {e!r}")
        finally:
            deleting.set()
            done.set()

    def group(handle):
        rounds = 0
        while not done.is_set() or rounds < 3:
            rounds += 1
            try:
                result = handle.query(sql, dialect="postgres")
                got = {int(k): (int(n), float(lo), float(hi))
                       for k, n, lo, hi in bridge_rows(result, ["g", "n", "lo", "hi"])}
            except Exception as e:  # noqa: BLE001 - only a query racing the delete may fail
                if not deleting.is_set():
                    errors.append(f"group before the delete: {e!r}")
                continue
            rows = sum(v[0] for v in got.values())
            if wanted.get(rows) != got:
                errors.append(f"group: {rows} rows in all, not the groups of whole appends")

    threads = [threading.Thread(target=change)]
    threads += [threading.Thread(target=group, args=(handle,)) for handle in (writer, reader, writer, reader)]
    run_to_end(threads, 120)
    assert errors == []
