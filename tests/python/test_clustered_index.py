"""ORDER BY COSINE_SIMILARITY and L2_NORM over an embedding column with a
clustered or clustered_quantized index, against the exact best rows computed
here with numpy over the rows written."""
import json
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _morvenic

DIM = 32
ROWS = 3000
KINDS = ["clustered", "clustered_quantized"]


def embedding(kind):
    """The embedding column type: it carries its clustered index."""
    if kind == "clustered_quantized":
        return _morvenic.types.Embedding(DIM, index_type=_morvenic.types.QuantizationType.Binary)
    return _morvenic.types.Embedding(DIM)


def configure(ds, accuracy_factor, cluster_factor):
    ds.query_config.accuracy_factor = accuracy_factor
    ds.query_config.cluster_search_accuracy_factor = cluster_factor


def literal(values):
    return "ARRAY[" + ", ".join(repr(float(v)) for v in values) + "]"


def blobs(rng, rows, centres=40):
    """Rows around a few directions, of varied lengths: the shape of real
    embeddings, which clusters follow."""
    middle = rng.standard_normal((centres, DIM)) * 3
    which = rng.integers(0, centres, rows)
    v = middle[which] + rng.standard_normal((rows, DIM))
    return (v * rng.uniform(0.5, 2.0, (rows, 1))).astype(np.float32)


def cosine(v, q):
    norms = np.linalg.norm(v, axis=1) * np.linalg.norm(q)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(norms == 0, 0.0, (v.astype(np.float64) @ q) / norms)


def l2(v, q):
    return np.sqrt(((v.astype(np.float64) - q) ** 2).sum(axis=1))


# (ORDER BY, numpy score, larger first)
def orders(q):
    a = literal(q)
    return {
        "cosine": (f"COSINE_SIMILARITY(e, {a}) DESC", lambda v: cosine(v, q), True),
        "l2": (f"L2_NORM(e - {a})", lambda v: l2(v, q), False),
    }


def best(scores, ids, k, larger_first):
    order = np.argsort(-scores if larger_first else scores, kind="stable")[:k]
    return ids[order].tolist()


def make(path, kind, v):
    ds = _morvenic.create(path, schema={"id": "int64", "e": embedding(kind)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(len(v), dtype=np.int64), "e": v})
    ds.commit("rows")
    return ds


@pytest.fixture(scope="module", params=KINDS)
def indexed(request, tmp_path_factory):
    rng = np.random.default_rng(7)
    # The queries are drawn like the rows, as searches for similar items are.
    drawn = blobs(rng, ROWS + 20)
    v = drawn[:ROWS]
    path = str(tmp_path_factory.mktemp(request.param) / "ds")
    ds = make(path, request.param, v)
    return ds, v, path, drawn[ROWS:]


def run_threads(threads, errors):
    """Starts the threads, waits for each of them and fails on any error
    they reported."""
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
        assert not t.is_alive(), "a thread did not finish"
    assert not errors, errors


def ids_of(result):
    return list(result["id"][0:len(result)])


# Sparse and dense filters, one that passes every row and one that passes
# none: each cluster's rows that pass are counted one way or the other.
@pytest.mark.parametrize("where, selected", [
    ("", lambda ids: ids >= 0),
    ("WHERE id % 10 = 3", lambda ids: ids % 10 == 3),
    ("WHERE id % 10 <> 3", lambda ids: ids % 10 != 3),
    ("WHERE id >= 0", lambda ids: ids >= 0),
    ("WHERE id < 0", lambda ids: ids < 0),
])
@pytest.mark.parametrize("order", ["cosine", "l2"])
def test_order_by_gives_the_exact_best_rows_when_every_cluster_is_probed(indexed, order, where, selected):
    ds, v, _, queries = indexed
    configure(ds, 1000, 1e6)
    try:
        ids = np.arange(ROWS)
        keep = selected(ids)
        for q in queries[:5]:
            text, score, larger_first = orders(q)[order]
            got = ids_of(ds.query(f"SELECT id {where} ORDER BY {text} LIMIT 10"))
            assert got == best(score(v[keep]), ids[keep], 10, larger_first)
    finally:
        configure(ds, 10, 1.0)


@pytest.mark.parametrize("order", ["cosine", "l2"])
def test_default_settings_find_most_of_the_best_rows(indexed, order):
    ds, v, _, queries = indexed
    ids = np.arange(ROWS)
    found = 0
    for q in queries:
        text, score, larger_first = orders(q)[order]
        got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10"))
        assert len(got) == 10
        found += len(set(got) & set(best(score(v), ids, 10, larger_first)))
    assert found / (10 * len(queries)) >= 0.9


@pytest.mark.parametrize("order, least", [("cosine", 0.6), ("l2", 0.45)])
def test_quantized_codes_rank_the_members_of_several_clusters(tmp_path, order, least):
    # 20 clusters of 1,000 members around 40 directions, half of them
    # probed, and at the default settings a hundred candidates ranked again
    # per query: their codes must rank each probed cluster's members by
    # nearness to the query.
    rows = 20000
    rng = np.random.default_rng(17)
    drawn = blobs(rng, rows + 50)
    v, queries = drawn[:rows], drawn[rows:]
    ds = make(str(tmp_path / "ds"), "clustered_quantized", v)
    ids = np.arange(rows)
    found = 0
    for q in queries:
        text, score, larger_first = orders(q)[order]
        got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10"))
        assert len(got) == 10
        found += len(set(got) & set(best(score(v), ids, 10, larger_first)))
    assert found / (10 * len(queries)) >= least


@pytest.mark.parametrize("order, served", [
    ("COSINE_SIMILARITY(e, {q}) DESC", True),
    ("L2_NORM(e - {q})", True),
    ("COSINE_SIMILARITY(e, {q}) ASC", False),
    ("L2_NORM(e - {q}) DESC", False),
])
def test_the_index_serves_its_orders_and_a_scan_the_others(indexed, order, served):
    ds, _, _, queries = indexed
    plan = str(ds.explain_query(f"SELECT id ORDER BY {order.format(q=literal(queries[0]))} LIMIT 10"))
    assert plan.startswith("Index Scan on column 'e'") == served, plan


def test_deleted_rows_are_never_returned_and_new_rows_are(tmp_path):
    rng = np.random.default_rng(3)
    v = blobs(rng, 2500)
    ds = make(str(tmp_path / "ds"), "clustered", v)
    configure(ds, 1000, 1e6)
    ds.delete(100)
    ds.indexing_mode = _morvenic.IndexingMode.Off
    extra = blobs(rng, 50)
    ds.append({"id": np.arange(2500, 2550, dtype=np.int64), "e": extra})
    ds.commit("one row deleted, rows appended")
    all_v = np.concatenate([v, extra])
    ids = np.arange(2550)
    keep = ids != 100
    for probe in (100, 2510):
        text, score, larger_first = orders(all_v[probe])["cosine"]
        got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 5"))
        assert got == best(score(all_v[keep]), ids[keep], 5, larger_first)
        assert 100 not in got
    assert ids_of(ds.query(f"SELECT id ORDER BY {orders(all_v[2510])['l2'][0]} LIMIT 1")) == [2510]


@pytest.mark.parametrize("kind", KINDS)
def test_a_scan_split_between_workers_gives_the_exact_best_rows(tmp_path, kind):
    # Enough rows that probing every cluster splits the scan into parts,
    # with rows deleted (the members filtered) and rows no block covers.
    rows = 40000
    rng = np.random.default_rng(11)
    drawn = blobs(rng, rows + 60 + 4)
    v, extra, queries = drawn[:rows], drawn[rows:rows + 60], drawn[rows + 60:]
    ds = make(str(tmp_path / "ds"), kind, v)
    configure(ds, 1000, 1e6)
    ids = np.arange(rows)
    for order in ("cosine", "l2"):
        for q in queries:
            text, score, larger_first = orders(q)[order]
            got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10"))
            assert got == best(score(v), ids, 10, larger_first), order
    # Most rows: the best ones lie in every part of the scan. (Compared as
    # sets; float32 and float64 scores may order near neighbours apart.)
    text, score, larger_first = orders(queries[1])["cosine"]
    got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 30000"))
    assert sorted(got) == sorted(best(score(v), ids, 30000, larger_first))
    gone = best(cosine(v, queries[0]), ids, 3, True)
    for row in sorted(gone, reverse=True):
        ds.delete(int(row))
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(rows, rows + 60, dtype=np.int64), "e": extra})
    ds.commit("rows deleted, rows appended")
    all_v = np.concatenate([v, extra])
    all_ids = np.arange(rows + 60)
    keep = ~np.isin(all_ids, gone)
    for where, selected in [("", keep), ("WHERE id % 7 = 2", keep & (all_ids % 7 == 2))]:
        for order in ("cosine", "l2"):
            text, score, larger_first = orders(queries[0])[order]
            got = ids_of(ds.query(f"SELECT id {where} ORDER BY {text} LIMIT 10"))
            assert got == best(score(all_v[selected]), all_ids[selected], 10, larger_first), (where, order)


# (dimension, rows of a one-cluster block, positions deleted after the
# build): dimensions a multiple of 8 and not, and runs of consecutive
# members left by the deletes both shorter and longer than eight.
MEMBER_RUNS = [
    (dims, rows, gone)
    for dims in (3, 8, 19, 24, 40)
    for rows, gone in ((1, []), (7, []), (8, []), (9, []), (9, [4]), (17, [8]), (45, [0, 9, 10, 30]), (7, list(range(7))))
]


@pytest.mark.parametrize("dims, rows, gone", MEMBER_RUNS)
def test_every_member_of_a_probed_cluster_is_scored_exactly(tmp_path, dims, rows, gone):
    rng = np.random.default_rng(dims * 100 + rows)
    v = (rng.standard_normal((rows + 2, dims)) * rng.uniform(0.5, 2.0, (rows + 2, 1))).astype(np.float32)
    v, queries = v[:rows], v[rows:]
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "e": _morvenic.types.Embedding(dims)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(rows, dtype=np.int64), "e": v})
    ds.commit("rows")
    ds.indexing_mode = _morvenic.IndexingMode.Off
    for row in sorted(gone, reverse=True):
        ds.delete(int(row))
    if gone:
        ds.commit("rows deleted")
    ids = np.arange(rows)
    keep = ~np.isin(ids, gone)
    for q in queries:
        for text, score, larger_first in [
                (f"COSINE_SIMILARITY(e, {literal(q)}) DESC", cosine(v, q), True),
                (f"L2_NORM(e - {literal(q)})", l2(v, q), False)]:
            for k in (1, 5, rows + 1):
                statement = f"SELECT id ORDER BY {text} LIMIT {k}"
                assert str(ds.explain_query(statement)).startswith("Index Scan on column 'e'")
                got = ids_of(ds.query(statement))
                assert got == best(score[keep], ids[keep], k, larger_first), (text[:6], k)


# (distinct vectors, copies of each, LIMIT): each vector written several
# times, so that scores tie exactly and the earlier row comes first, with
# limits within the ties, past them and past every row.
TIED_COPIES = [(1, 3, 2), (5, 3, 7), (5, 3, 40), (300, 3, 10), (300, 3, 1000), (2000, 2, 25)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("distinct, copies, limit", TIED_COPIES)
def test_a_search_asked_twice_gives_the_exact_best_rows_with_ties_in_row_order(tmp_path, kind, distinct, copies,
                                                                                 limit):
    """The first search reads the clusters it probes and the second scans
    them where they are kept: both give numpy's best rows. Ascending (L2),
    tied rows come in row order; descending (cosine), the rows kept score as
    numpy's best do, each row once."""
    rng = np.random.default_rng(distinct * 10 + copies)
    base = blobs(rng, distinct + 3, centres=min(distinct, 40))
    v = np.tile(base[:distinct], (copies, 1))
    queries = [base[distinct], base[distinct + 1], v[0]]
    ds = make(str(tmp_path / "ds"), kind, v)
    configure(ds, 1000, 1e6)
    ids = np.arange(len(v))
    wanted = min(limit, len(v))
    for q in queries:
        for order in ("cosine", "l2"):
            text, score, larger_first = orders(q)[order]
            scores = score(v)
            expected = best(scores, ids, limit, larger_first)
            for attempt in ("first", "again"):
                got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT {limit}"))
                if larger_first:
                    assert len(got) == wanted and len(set(got)) == wanted, attempt
                    np.testing.assert_allclose(scores[got], scores[expected], rtol=1e-6, err_msg=attempt)
                else:
                    assert got == expected, attempt


@pytest.mark.parametrize("where, selected", [
    ("", lambda ids: ids >= 0),
    ("WHERE id % 3 = 1", lambda ids: ids % 3 == 1),
])
def test_a_block_built_over_rows_with_gaps_maps_its_members_to_their_rows(tmp_path, where, selected):
    rng = np.random.default_rng(13)
    v = blobs(rng, 3000)
    ds = _morvenic.create(str(tmp_path / "ds"), schema={"id": "int64", "e": embedding("clustered")})
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(3000, dtype=np.int64), "e": v})
    ds.commit("rows")
    gone = [2000, 1001, 500, 7]
    for row in gone:
        ds.delete(row)
    ds.commit("rows deleted before the block is built")
    ds.indexing_mode = _morvenic.IndexingMode.Always
    extra = blobs(rng, 10)
    ds.append({"id": np.arange(3000, 3010, dtype=np.int64), "e": extra})
    ds.commit("the block built")
    all_v = np.concatenate([v, extra])
    ids = np.arange(3010)
    keep = ~np.isin(ids, gone) & selected(ids)
    configure(ds, 1000, 1e6)
    for q in (v[1000], v[2001], v[3]):
        text, score, larger_first = orders(q)["cosine"]
        assert str(ds.explain_query(f"SELECT id {where} ORDER BY {text} LIMIT 10")).find("Index Scan") >= 0
        got = ids_of(ds.query(f"SELECT id {where} ORDER BY {text} LIMIT 10"))
        assert got == best(score(all_v[keep]), ids[keep], 10, larger_first)


def test_the_index_answers_in_a_new_process(indexed):
    _, v, path, queries = indexed
    q = queries[3]
    script = (
        "import json, sys, _morvenic\n"
        f"ds = _morvenic.open_read_only({path!r})\n"
        f"r = ds.query({('SELECT id ORDER BY ' + orders(q)['cosine'][0] + ' LIMIT 10')!r})\n"
        "print(json.dumps([int(i) for i in r['id'][0:len(r)]]))\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, check=True)
    got = json.loads(out.stdout)
    exact = best(cosine(v, q), np.arange(ROWS), 10, True)
    assert len(got) == 10
    assert len(set(got) & set(exact)) >= 9


def test_searches_while_another_thread_appends_commits_and_builds(tmp_path):
    rng = np.random.default_rng(5)
    v = blobs(rng, 2000)
    ds = make(str(tmp_path / "ds"), "clustered", v)
    queries = rng.standard_normal((4, DIM)).astype(np.float32)
    stop = threading.Event()
    errors = []

    def searcher(q):
        text = orders(q)["cosine"][0]
        filtered = False
        while not stop.is_set():
            try:
                # Plain and filtered searches in turn: the filter is matched
                # against the rows while the writer commits.
                where = "WHERE id % 2 = 0" if filtered else ""
                got = ids_of(ds.query(f"SELECT id {where} ORDER BY {text} LIMIT 10"))
                assert len(got) == 10
                assert len(set(got)) == 10
                assert not filtered or all(i % 2 == 0 for i in got)
                filtered = not filtered
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
                return

    def writer():
        try:
            for round_ in range(6):
                start = 2000 + round_ * 500
                ds.append({"id": np.arange(start, start + 500, dtype=np.int64), "e": blobs(rng, 500)})
                ds.commit(f"round {round_}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            stop.set()

    threads = [threading.Thread(target=searcher, args=(q,)) for q in queries] + [threading.Thread(target=writer)]
    run_threads(threads, errors)
    assert len(ds) == 5000


@pytest.mark.parametrize("kind", KINDS)
def test_searches_from_several_threads_of_a_new_index_give_the_exact_best_rows(tmp_path, kind):
    """Threads search an index none has searched yet: some clusters are read
    by one search while others scan those already kept, and every answer
    is numpy's."""
    rng = np.random.default_rng(29)
    drawn = blobs(rng, 4000 + 24)
    v, queries = drawn[:4000], drawn[4000:]
    ds = make(str(tmp_path / "ds"), kind, v)
    configure(ds, 1000, 1e6)
    ids = np.arange(len(v))
    expected = {(i, order): best(orders(q)[order][1](v), ids, 10, orders(q)[order][2])
                for i, q in enumerate(queries) for order in ("cosine", "l2")}
    start = threading.Barrier(6)
    errors = []

    def searcher(first):
        try:
            start.wait(timeout=60)
            for round_ in range(3):
                for i in range(first, first + len(queries)):
                    i %= len(queries)
                    for order in ("cosine", "l2"):
                        text = orders(queries[i])[order][0]
                        got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10"))
                        assert got == expected[(i, order)], (i, order, round_)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=searcher, args=(4 * t,)) for t in range(6)]
    run_threads(threads, errors)


def test_split_scans_run_while_another_thread_appends_and_commits(tmp_path):
    # Every cluster probed over 40,000 rows: each search is split between
    # workers. The rows appended meanwhile are zero vectors (cosine 0), so
    # the best rows of each query stay those numpy finds among the first.
    rows = 40000
    rng = np.random.default_rng(17)
    v = blobs(rng, rows)
    ds = make(str(tmp_path / "ds"), "clustered", v)
    configure(ds, 10, 1e6)
    queries = v[[3, 5000, 22000, 39999]]
    stop = threading.Event()
    errors = []

    def searcher(q):
        text = orders(q)["cosine"][0]
        exact = best(cosine(v, q), np.arange(rows), 10, True)
        while not stop.is_set():
            try:
                assert ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10")) == exact
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
                return

    def writer():
        try:
            for round_ in range(4):
                start = rows + round_ * 100
                ds.append({"id": np.arange(start, start + 100, dtype=np.int64),
                           "e": np.zeros((100, DIM), dtype=np.float32)})
                ds.commit(f"round {round_}")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            stop.set()

    threads = [threading.Thread(target=searcher, args=(q,)) for q in queries] + [threading.Thread(target=writer)]
    run_threads(threads, errors)
    assert len(ds) == rows + 400


@pytest.mark.parametrize("kind", KINDS)
def test_searches_while_another_thread_deletes_and_commits(tmp_path, kind):
    # Rows in the blocks and after them (read from the column) are deleted
    # one at a time while searches run: no search fails or returns a row
    # deleted before it began, one that no delete overlapped gives the exact
    # best rows of numpy, and so does every search once the deletes end.
    rng = np.random.default_rng(23)
    drawn = blobs(rng, 2300 + 3)
    v, queries = drawn[:2300], drawn[2300:]
    ds = make(str(tmp_path / "ds"), kind, v[:2000])
    configure(ds, 1000, 1e6)
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(2000, 2300, dtype=np.int64), "e": v[2000:]})
    ds.commit("rows after the blocks")
    ids = np.arange(2300)
    k = 20
    lock = threading.Lock()
    gone = set()  # deleted and committed
    pending = set()  # being deleted
    stop = threading.Event()
    errors = []
    searches = []

    def searcher(q, order):
        text, score, larger_first = orders(q)[order]
        scores = score(v)
        while not stop.is_set():
            try:
                with lock:
                    before = set(gone)
                got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT {k}"))
                with lock:
                    after = gone | pending
                assert len(got) == len(set(got)) and len(got) <= k
                assert not before.intersection(got), "a row deleted before the search was returned"
                if before == after:
                    alive = ~np.isin(ids, list(before))
                    assert got == best(scores[alive], ids[alive], k, larger_first)
                searches.append(before == after)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)
                return

    def deleter():
        try:
            alive = list(range(2300))
            # The best rows of the first query first, then rows at random
            # in the blocks and after them.
            first = best(cosine(v, queries[0]), ids, 30, True)
            others = rng.permutation(np.setdiff1d(ids, first))[:30].tolist()
            for row in first + others:
                with lock:
                    pending.add(row)
                ds.delete(alive.index(row))
                ds.commit(f"row {row} deleted")
                alive.remove(row)
                with lock:
                    gone.add(row)
                    pending.discard(row)
                # A pause between deletes lets some searches run alone.
                time.sleep(0.02)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            stop.set()

    threads = [threading.Thread(target=searcher, args=(q, o)) for q in queries for o in ("cosine", "l2")]
    threads.append(threading.Thread(target=deleter))
    run_threads(threads, errors)
    assert len(searches) >= 12 and any(searches)
    assert len(ds) == 2300 - 60
    alive = ~np.isin(ids, list(gone))
    for q in queries:
        for order in ("cosine", "l2"):
            text, score, larger_first = orders(q)[order]
            got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT {k}"))
            assert got == best(score(v[alive]), ids[alive], k, larger_first), order


def mmr_reference(v, ids, q, k, kept):
    """Maximal marginal relevance as the ranking defines it, in float64: among
    the `kept` rows most similar to q, each pick maximises
    0.6 cos(q, c) - 0.4 max(0, cos(c, p) over the picks p so far). Gives the
    picked ids, their scores and the smallest lead of a pick over the
    runner-up (a near tie could go either way in float32)."""
    unit = v / np.linalg.norm(v, axis=1, keepdims=True)
    relevance = unit @ (q / np.linalg.norm(q))
    pool = np.argsort(-relevance, kind="stable")[:kept]
    picks, scores, lead = [], [], np.inf
    for _ in range(min(k, len(pool))):
        left = [i for i in pool if i not in picks]
        closest = np.zeros(len(left))
        if picks:
            closest = np.maximum(0.0, (unit[left] @ unit[picks].T).max(axis=1))
        s = 0.6 * relevance[left] - 0.4 * closest
        order = np.argsort(-s, kind="stable")
        if len(order) > 1:
            lead = min(lead, s[order[0]] - s[order[1]])
        picks.append(left[order[0]])
        scores.append(s[order[0]])
    return ids[picks].tolist(), scores, lead


# With a factor of 3 the selection runs over the 3k rows most similar to the
# query; the quantised kind finds those through its codes, which only
# approximate the similarity, so it is checked with every row a candidate.
@pytest.mark.parametrize("kind, accuracy_factor", [
    ("clustered", 1000),
    ("clustered", 3),
    ("clustered_quantized", 1000),
])
@pytest.mark.parametrize("where, selected", [
    ("", lambda ids: ids >= 0),
    ("WHERE id % 3 <> 1", lambda ids: ids % 3 != 1),
])
def test_mmr_order_picks_relevant_and_diverse_rows(tmp_path, kind, accuracy_factor, where, selected):
    rng = np.random.default_rng(11)
    # Near-copies around a few directions: relevance alone would return
    # copies of one row, MMR spreads over the directions.
    v = blobs(rng, 80, centres=6)
    ds = make(str(tmp_path / "ds"), kind, v)
    # Rows no block covers, and a deleted row, take part like the others.
    ds.indexing_mode = _morvenic.IndexingMode.Off
    extra = blobs(rng, 12, centres=6)
    ds.append({"id": np.arange(80, 92, dtype=np.int64), "e": extra})
    ds.delete(5)
    ds.commit("rows not indexed, one row deleted")
    configure(ds, accuracy_factor, 1e6)
    all_v = np.concatenate([v, extra])
    ids = np.arange(92)
    keep = selected(ids) & (ids != 5)
    k = 6
    for q in blobs(rng, 3, centres=6):
        a = literal(q)
        result = ds.query(f"SELECT id, MMR_SIMILARITY(e, {a}) AS s {where} "
                          f"ORDER BY MMR_SIMILARITY(e, {a}) DESC LIMIT {k}")
        expected, scores, lead = mmr_reference(all_v[keep], ids[keep], q, k, k * accuracy_factor)
        assert lead > 1e-4, "the fixture has a near tie"
        assert ids_of(result) == expected
        np.testing.assert_allclose(np.asarray(result["s"][0:len(result)], dtype=np.float64), scores, atol=1e-5)
        # Not the order of similarity alone.
        assert expected != best(cosine(all_v[keep], q), ids[keep], k, True)


def test_mmr_order_is_served_by_the_index(indexed):
    ds, _, _, queries = indexed
    plan = str(ds.explain_query(f"SELECT id ORDER BY MMR_SIMILARITY(e, {literal(queries[0])}) DESC LIMIT 10"))
    assert plan.startswith("Index Scan on column 'e'"), plan


@pytest.mark.parametrize("settings", [(10, 1.0), (1000, 1e6)])
@pytest.mark.parametrize("order", ["cosine", "l2"])
def test_a_batch_of_searches_gives_each_query_the_rows_it_gets_alone(indexed, order, settings):
    # The queries of one batch are searched side by side; each must come back
    # with its own rows, in its own order, as when it is the only query.
    ds, v, _, queries = indexed
    configure(ds, *settings)
    try:
        function = "COSINE_SIMILARITY(e, ?) DESC" if order == "cosine" else "L2_NORM(e - ?)"
        executor = ds.prepare_query(f"SELECT id ORDER BY {function} LIMIT 10")
        batch = executor.run_batch([[q.tolist()] for q in queries])
        assert len(batch) == len(queries)
        ids = np.arange(ROWS)
        for q, result in zip(queries, batch):
            text, score, larger_first = orders(q)[order]
            alone = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10"))
            assert ids_of(result) == alone
            if settings[0] == 1000:
                assert alone == best(score(v), ids, 10, larger_first)
    finally:
        configure(ds, 10, 1.0)


@pytest.mark.parametrize("kind", KINDS)
def test_rows_updated_merged_and_compacted_are_searched_by_their_values_written(tmp_path, kind):
    # A fixed sequence of appends, updates, deletes, builds, compactions and
    # a merge: rows appended on a branch, indexed there, updated, folded by
    # the branch's compaction and merged, and rows appended, indexed, updated
    # and compacted on the main branch, are found by their new vectors and
    # never by their old.
    rng = np.random.default_rng(2)
    drawn = blobs(rng, 600 + 8)
    queries = drawn[600:]
    url = str(tmp_path / "ds")
    ds = make(url, kind, drawn[:300])
    model = {i: drawn[i] for i in range(300)}
    ds.branch("b")
    side = ds.branches["b"].open()
    side.indexing_mode = _morvenic.IndexingMode.Always

    def append(handle, first, end):
        handle.append({"id": np.arange(first, end, dtype=np.int64), "e": drawn[first:end]})
        handle.commit("rows")
        model.update({i: drawn[i] for i in range(first, end)})

    def update(handle, position, vector):
        row = int(handle["id"][position])
        handle["e"][position] = vector.astype(np.float32)
        model[row] = vector.astype(np.float32)

    def near(handle, q, first, end):
        # Among the rows at [first, end), which one commit appended: the
        # two nearest to the query pushed far away, and another moved next
        # to it. (A compaction folds the updates of a commit into the rows'
        # blocks when they all fall in blocks it rewrites.)
        ids = np.asarray(handle["id"][first:end])
        v = np.array([model[int(i)] for i in ids])
        for position in best(l2(v, q), np.arange(first, end), 2, False):
            update(handle, int(position), -q * 40)
        update(handle, int(rng.integers(first, end)), q + 0.01 * rng.standard_normal(DIM))

    # On the branch: a block over new rows, updates in it, one row deleted.
    append(side, 300, 500)
    for q in queries[:4]:
        near(side, q, 300, 495)
    side.delete(497)
    del model[497]
    side.commit("updates on the branch")
    side.compact()
    # On the main branch: the same over other rows.
    append(ds, 500, 600)
    for q in queries[4:]:
        near(ds, q, 300, 400)
    ds.commit("updates on main")
    ds.compact()
    ds.merge("b")
    ids = np.array(sorted(model))
    v = np.array([model[i] for i in ids])
    for stage, handle in [("merged", ds), ("reopened", _morvenic.open(url))]:
        stored = np.asarray(handle["e"][:])
        order = np.argsort(np.asarray(handle["id"][:]))
        assert np.array_equal(np.asarray(handle["id"][:])[order], ids), stage
        assert np.array_equal(stored[order], v), stage
        configure(handle, 100000, 1e6)
        for q in queries:
            for name in ("cosine", "l2"):
                text, score, larger_first = orders(q)[name]
                assert "Index Scan" in str(handle.explain_query(f"SELECT id ORDER BY {text} LIMIT 10"))
                got = ids_of(handle.query(f"SELECT id ORDER BY {text} LIMIT 10"))
                assert got == best(score(v), ids, 10, larger_first), (stage, name)


def test_rows_around_directions_far_apart_are_found_in_the_nearest_clusters(tmp_path):
    """Rows of random lengths around 40 directions far apart: a clustering by
    direction keeps each query's best rows in the clusters of its nearest
    centres, so the fewest probes (10 of 200 clusters) find nearly all."""
    rng = np.random.default_rng(41)
    middle = rng.standard_normal((40, DIM))
    rows = 4000
    v = ((middle[rng.integers(0, 40, rows)] + 0.15 * rng.standard_normal((rows, DIM))) *
         rng.uniform(0.2, 5.0, (rows, 1))).astype(np.float32)
    queries = middle[rng.integers(0, 40, 50)] + 0.15 * rng.standard_normal((50, DIM))
    ds = make(str(tmp_path / "ds"), "clustered", v)
    configure(ds, 10, 1.0)
    ids = np.arange(rows)
    found = 0
    for q in queries:
        text, score, larger_first = orders(q)["cosine"]
        got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT 10"))
        found += len(set(got) & set(best(score(v), ids, 10, larger_first)))
    assert found / (10 * len(queries)) >= 0.98


def test_the_same_rows_build_the_same_clusters(tmp_path):
    """Two builds over the same rows answer a search that probes few
    clusters with the same rows, also where those miss some exact best."""
    rng = np.random.default_rng(43)
    # Many more directions than probes, so that a query's best rows spread
    # over clusters it does not probe.
    drawn = blobs(rng, ROWS + 30, centres=600)
    v = drawn[:ROWS]
    first = make(str(tmp_path / "a"), "clustered", v)
    second = make(str(tmp_path / "b"), "clustered", v)
    ids = np.arange(ROWS)
    missed = 0
    for q in drawn[ROWS:]:
        text, score, larger_first = orders(q)["cosine"]
        statement = f"SELECT id ORDER BY {text} LIMIT 10"
        got = ids_of(first.query(statement))
        assert got == ids_of(second.query(statement))
        missed += len(set(best(score(v), ids, 10, larger_first)) - set(got))
    assert missed > 0


@pytest.mark.parametrize("kind", KINDS)
def test_rows_tied_across_clusters_fill_the_limit_with_the_best_scores(tmp_path, kind):
    """Rows 3·e0 ± e_j score exactly alike against e0 (cosine and L2) and lie
    in different directions, so in different clusters: a limit that cuts
    through them, with every cluster probed, takes the rows above the tie and
    then only tied rows, whichever clusters the scan meets first."""
    rng = np.random.default_rng(47)
    background = blobs(rng, 4000)
    axes = np.eye(DIM, dtype=np.float32)
    above = [2 * axes[0]] + [3 * axes[0] + 0.5 * axes[j] for j in range(1, DIM)]
    tied = [3 * axes[0] + s * axes[j] for s in (1.0, -1.0) for j in range(1, DIM)]
    v = np.concatenate([background, np.array(above + tied, dtype=np.float32)])
    first_above = len(background)
    first_tied = first_above + len(above)
    ds = make(str(tmp_path / "ds"), kind, v)
    configure(ds, 10, 1e6)
    q = axes[0]
    ids = np.arange(len(v))
    for order in ("cosine", "l2"):
        text, score, larger_first = orders(q)[order]
        exact = best(score(v), ids, len(above), larger_first)
        assert sorted(exact) == list(range(first_above, first_tied)), "the fixture's best rows"
        for limit in (len(above) + 1, len(above) + 7, len(above) + len(tied) - 3):
            got = ids_of(ds.query(f"SELECT id ORDER BY {text} LIMIT {limit}"))
            assert len(got) == limit and len(set(got)) == limit, (order, limit)
            assert sorted(got[:len(above)]) == sorted(exact), (order, limit)
            assert all(first_tied <= row < len(v) for row in got[len(above):]), (order, limit)


def recall_and_own_rows(ds, model, queries, own, order, where=("", lambda ids: ids >= 0)):
    """Recall@10 of the queries against numpy over the rows the dataset now
    holds (those the filter passes), and how many of the queries drawn from
    rows find their row."""
    ids = np.array(sorted(model))
    v = np.array([model[i] for i in ids])
    keep = where[1](ids)
    ids, v = ids[keep], v[keep]
    found = 0
    own_found = 0
    for q, row in zip(queries, own):
        text, score, larger_first = orders(q)[order]
        got = ids_of(ds.query(f"SELECT id {where[0]} ORDER BY {text} LIMIT 10"))
        found += len(set(got) & set(best(score(v), ids, 10, larger_first)))
        own_found += row is not None and row in got
    return found / (10 * len(queries)), own_found


@pytest.mark.parametrize("kind", KINDS)
def test_a_small_block_built_after_a_large_one_answers_as_the_unindexed_rows_did(tmp_path, kind):
    """30,000 rows in one block of many clusters, then 2,000 more, some
    updates and deletes, then a build: the new block holds fewer than 2,000
    rows and so one cluster, whose centre ranks low against hundreds of
    others. Every block probes at least its nearest cluster, so the build
    answers as well as the exact scan of the unindexed rows did."""
    rng = np.random.default_rng(29)
    drawn = blobs(rng, 32000 + 200 + 20)
    ds = make(str(tmp_path / "ds"), kind, drawn[:30000])
    model = {i: drawn[i] for i in range(30000)}
    ds.indexing_mode = _morvenic.IndexingMode.Off
    ds.append({"id": np.arange(30000, 32000, dtype=np.int64), "e": drawn[30000:32000]})
    ds.commit("rows no block covers")
    model.update({i: drawn[i] for i in range(30000, 32000)})
    for j, position in enumerate(rng.choice(32000, 200, replace=False)):
        ds["e"][int(position)] = drawn[32000 + j]
        model[int(ds["id"][int(position)])] = drawn[32000 + j]
    ds.commit("updates")
    for position in sorted(rng.choice(32000, 300, replace=False), reverse=True):
        del model[int(ds["id"][int(position)])]
        ds.delete(int(position))
    ds.commit("deletes")
    # Queries: rows of the new block, of the old one and updated rows, each
    # its own vector, and vectors drawn like the rows.
    held = np.array(sorted(model))
    new_rows = [int(i) for i in rng.choice(held[held >= 30000], 12, replace=False)]
    old_rows = [int(i) for i in rng.choice(held[held < 30000], 8, replace=False)]
    own = new_rows + old_rows + [None] * 20
    queries = [model[i] for i in new_rows + old_rows] + list(drawn[32200:])
    # Unfiltered, and under a filter that passes the even ids (with the
    # queries' own rows among them).
    even = ("WHERE id % 2 = 0", lambda ids: ids % 2 == 0)
    own_even = [row if row is not None and row % 2 == 0 else None for row in own]
    searches = {(order, filtered): (even, own_even) if filtered else (("", lambda ids: ids >= 0), own)
                for order in ("cosine", "l2") for filtered in (False, True)}
    before = {key: recall_and_own_rows(ds, model, queries, rows, key[0], where)
              for key, (where, rows) in searches.items()}
    for key, (_, rows) in searches.items():
        assert before[key][1] == sum(r is not None for r in rows), ("the rows no block covers are scanned", key)
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.build_indexes()
    assert "Index Scan" in str(ds.explain_query(f"SELECT id ORDER BY {orders(queries[0])['cosine'][0]} LIMIT 10"))
    # Recall may differ by a row or two of the 400 with the clusters probed.
    tolerance = 0.01
    for key, (where, rows) in searches.items():
        recall, own_found = recall_and_own_rows(ds, model, queries, rows, key[0], where)
        assert recall >= before[key][0] - tolerance, (key, before[key][0], recall)
        assert own_found == before[key][1], key
