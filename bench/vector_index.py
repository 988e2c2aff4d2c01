#!/usr/bin/python3
"""The clustered vector indexes against exact search and FAISS IVF-Flat, in
one run: 100,000 float32[128] vectors drawn deterministically around 1,000
directions (the shape of real embeddings), 1,000 queries near them; recall@10
against the exact cosine best rows (numpy), queries per second through
`ORDER BY COSINE_SIMILARITY(...) DESC LIMIT 10`, queries per CPU-second of
the process, and build time. FAISS sees the same unit vectors with the same
cluster count and the probe count our index uses at each
cluster_search_accuracy_factor ("factor" below; the accuracy_factor is 10
unless the line gives it), searching on one thread; the clustered index's
line at each factor ends with its queries per CPU-second against FAISS's at
the same probes, the goal (>= 1x) and FAISS's recall there.

Run with /usr/bin/python3 and PYTHONPATH=<build dir>; the FAISS baseline is
<build dir>/bench/bench_faiss_ivf (made by `make bench`).

    vector_index.py [<build dir>] [--rows N]

--rows sets the number of vectors (100,000 by default; `make bench` runs
100,000 and 1,000,000, VECTOR_BENCH_ROWS="20000" for a quick run). A
filtered search (WHERE id % 10 = 3, a tenth of the rows; the first 200 queries)
is measured too, its recall against the exact best rows among those."""

import argparse
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

# Before numpy: bench_support caps OpenBLAS's threads under an address-space
# limit.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_support import blas_note  # noqa: E402

import numpy as np  # noqa: E402

import _morvenic  # noqa: E402

ROWS = 100000
QUERIES = 1000
FILTERED_QUERIES = 200
DIM = 128
FACTORS = [1.0, 2.0, 4.0, 8.0, 16.0]


def data():
    # Drawn in slices, so that a million rows never hold two float64 copies.
    rng = np.random.default_rng(20240)
    centres = rng.standard_normal((1000, DIM)).astype(np.float32)
    rows = np.empty((ROWS, DIM), dtype=np.float32)
    which = rng.integers(0, 1000, ROWS)
    for start in range(0, ROWS, 100000):
        end = min(start + 100000, ROWS)
        rows[start:end] = centres[which[start:end]] + 0.8 * rng.standard_normal((end - start, DIM)).astype(np.float32)
    queries = centres[rng.integers(0, 1000, QUERIES)] + 0.8 * rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    return rows, queries.astype(np.float32)


def unit(v):
    """The rows scaled to unit length, a slice at a time: a million rows
    then hold no temporary copy beside the result."""
    out = np.empty(v.shape, dtype=np.float32)
    for start in range(0, len(v), 100000):
        part = v[start:start + 100000]
        out[start:start + 100000] = part / np.linalg.norm(part, axis=1, keepdims=True)
    return out


def exact_top10(u, q, selected=None):
    """The exact cosine best 10 rows of each query, among `selected` rows
    (a boolean mask) when given; the rows `u` and queries `q` of unit length."""
    truth = np.empty((len(q), 10), dtype=np.int64)
    # About 40 MB of scores at a time.
    step = max(1, 10_000_000 // len(u))
    for start in range(0, len(q), step):
        scores = q[start:start + step] @ u.T
        if selected is not None:
            scores[:, ~selected] = -np.inf
        part = np.argpartition(-scores, 10, axis=1)[:, :10]
        order = np.take_along_axis(scores, part, axis=1).argsort(axis=1)[:, ::-1]
        truth[start:start + step] = np.take_along_axis(part, order, axis=1)
    return truth


def clusters_of(rows):
    return max(min(rows, 200), rows // 2000) if rows >= 2000 else 1


def probes(clusters, factor, k=10):
    """The clusters an unfiltered query probes in an index of one block of
    `clusters` clusters, as the index counts them (the fortieth in double
    precision), at most all of them."""
    def trunc32(x):
        return int(x) if math.isfinite(x) and -2**31 <= x < 2**31 else -2**31
    budget = max(min(trunc32(math.log(clusters) * 52.4 * factor), trunc32(clusters / 40 * factor)), k)
    return min(budget, clusters)


def embedding(kind):
    """The embedding column type: it carries its clustered index."""
    if kind == "clustered_quantized":
        return _morvenic.types.Embedding(DIM, index_type=_morvenic.types.QuantizationType.Binary)
    return _morvenic.types.Embedding(DIM)


def configure(ds, accuracy_factor, cluster_factor):
    ds.query_config.accuracy_factor = accuracy_factor
    ds.query_config.cluster_search_accuracy_factor = cluster_factor


def literal(q):
    return "ARRAY[" + ",".join(f"{float(x):.7g}" for x in q) + "]"


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(ds, texts, truth):
    """(recall@10, queries per second, queries per CPU-second of the
    process); the time spent checking the answers is left out of both."""
    ds.query(texts[0])
    found = 0
    checking = 0.0
    start, cpu = time.perf_counter(), cpu_seconds()
    for i, text in enumerate(texts):
        r = ds.query(text)
        checked = time.perf_counter()
        found += len(set(r["id"][0:len(r)].tolist()) & set(truth[i].tolist()))
        checking += time.perf_counter() - checked
    elapsed = time.perf_counter() - start - checking
    cpu = cpu_seconds() - cpu - checking
    return found / (10 * len(texts)), len(texts) / elapsed, len(texts) / cpu


def against_faiss(kind, rows, factor, per_cpu, anchors):
    """The end of a clustered line: its queries per CPU-second against
    FAISS IVF-Flat's at the same probes."""
    if kind != "clustered" or not anchors:
        return ""
    nprobe = probes(clusters_of(rows), factor)
    f_recall, f_per_cpu = anchors[nprobe]
    ratio = per_cpu / f_per_cpu
    return (f" | probes {nprobe}: vs FAISS {f_per_cpu:.1f} q/CPU-s (recall@10 {f_recall:.4f}) {ratio:.2f}x, "
            f"goal >= 1x {'met' if ratio >= 1 else 'not met'}")


def ours(kind, rows, queries, truth, filtered_truth, where, anchors):
    ds = _morvenic.create(os.path.join(where, kind), schema={"id": "int64", "e": embedding(kind)})
    ds.indexing_mode = _morvenic.IndexingMode.Always
    ds.append({"id": np.arange(len(rows), dtype=np.int64), "e": rows})
    start = time.perf_counter()
    ds.commit("rows")
    build = time.perf_counter() - start
    texts = [f"SELECT id ORDER BY COSINE_SIMILARITY(e, {literal(q)}) DESC LIMIT 10" for q in queries]
    for factor in FACTORS:
        configure(ds, 10, factor)
        recall, qps, per_cpu = measure(ds, texts, truth)
        print(f"{kind:<20} factor {factor:4.1f} build {build:7.3f} s (commit with the index build) "
              f"recall@10 {recall:.4f} qps {qps:8.1f} q/CPU-s {per_cpu:8.1f}"
              + against_faiss(kind, len(rows), factor, per_cpu, anchors), flush=True)
    # The quantised kind ranks k × accuracy_factor candidates again with the
    # column's values: how many it keeps, more than how many clusters it
    # probes, sets its recall once clusters hold many members.
    if kind == "clustered_quantized":
        for accuracy in (40, 100):
            configure(ds, accuracy, 1.0)
            recall, qps, per_cpu = measure(ds, texts, truth)
            print(f"{kind:<20} factor  1.0 accuracy_factor {accuracy} recall@10 {recall:.4f} qps {qps:8.1f} "
                  f"q/CPU-s {per_cpu:8.1f}", flush=True)
    # The first FILTERED_QUERIES queries only: a filter is checked against
    # every indexed row at each query.
    filtered = [f"SELECT id WHERE id % 10 = 3 ORDER BY COSINE_SIMILARITY(e, {literal(q)}) DESC LIMIT 10"
                for q in queries[:FILTERED_QUERIES]]
    for factor in (1.0, 4.0, 16.0):
        configure(ds, 10, factor)
        recall, qps, per_cpu = measure(ds, filtered, filtered_truth)
        print(f"{kind:<20} factor {factor:4.1f} WHERE id % 10 = 3 recall@10 {recall:.4f} qps {qps:8.1f} "
              f"q/CPU-s {per_cpu:8.1f}", flush=True)
    return build


def faiss(u, q, truth, where, build_dir):
    """FAISS over the rows `u` and queries `q`, of unit length, searching on
    one thread: prints its lines and returns {nprobe: (recall@10, queries
    per CPU-second)}, empty when the baseline is missing."""
    exe = os.path.join(build_dir, "bench", "bench_faiss_ivf")
    if not os.path.exists(exe):
        print(f"FAISS baseline missing: {exe} (make bench builds it)")
        return {}
    u.tofile(os.path.join(where, "data.f32"))
    q.tofile(os.path.join(where, "queries.f32"))
    truth.tofile(os.path.join(where, "truth.i64"))
    clusters = clusters_of(len(u))
    nprobes = sorted({probes(clusters, f) for f in FACTORS})
    done = subprocess.run([exe, "--search-threads", "1", where, str(len(u)), str(len(q)), str(DIM), str(clusters)] +
                          [str(p) for p in nprobes], check=True, stdout=subprocess.PIPE, text=True)
    anchors = {}
    for line in done.stdout.splitlines():
        print(line + blas_note(), flush=True)
        fields = line.split()
        anchors[int(fields[fields.index("nprobe") + 1])] = (float(fields[fields.index("recall@10") + 1]),
                                                            float(fields[fields.index("qps_per_cpu") + 1]))
    return anchors


def main():
    global ROWS
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir", nargs="?", default="build")
    parser.add_argument("--rows", type=int, default=ROWS)
    args = parser.parse_args()
    ROWS = args.rows
    print(f"{ROWS} float32[{DIM}] vectors, {QUERIES} queries", flush=True)
    rows, queries = data()
    # The unit rows once, for the exact answers and FAISS, then let go: a
    # million rows would otherwise hold three copies beside the dataset.
    u, q = unit(rows), unit(queries)
    truth = exact_top10(u, q)
    filtered_truth = exact_top10(u, q, np.arange(ROWS) % 10 == 3)
    with tempfile.TemporaryDirectory() as where:
        anchors = faiss(u, q, truth, where, args.build_dir)
        del u
        for kind in ("clustered", "clustered_quantized"):
            ours(kind, rows, queries, truth, filtered_truth, where, anchors)


if __name__ == "__main__":
    main()
