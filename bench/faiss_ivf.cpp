// FAISS IVF-Flat on the vectors bench/vector_index.py writes: the baseline
// of the clustered index, built and searched in the same run. Inner product
// over unit vectors (the cosine), one query at a time as a query statement
// would ask.
//
// bench_faiss_ivf [--search-threads N] <dir> <rows> <queries> <dim> <nlist> <nprobe>...
// <dir> holds data.f32 (rows × dim), queries.f32 (queries × dim) and
// truth.i64 (queries × 10, the exact best rows). Prints one line per probe
// count: build seconds, recall@10, queries per second and queries per
// CPU-second of the process. The index is built with every thread; with
// --search-threads the searches run on that many OpenMP threads.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <omp.h>
#include <sys/resource.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>

#include "raw_files.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

} // namespace

int main(int argc, char** argv)
{
    int search_threads = 0;
    if (argc > 2 && std::string(argv[1]) == "--search-threads") {
        search_threads = std::stoi(argv[2]);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s [--search-threads N] <dir> <rows> <queries> <dim> <nlist> <nprobe>...\n",
                     argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const auto rows = std::stoul(argv[2]);
    const auto queries = std::stoul(argv[3]);
    const auto dim = std::stoi(argv[4]);
    const auto nlist = std::stoul(argv[5]);
    const auto data = bench::read_all<float>(dir + "/data.f32", rows * static_cast<std::size_t>(dim));
    const auto query = bench::read_all<float>(dir + "/queries.f32", queries * static_cast<std::size_t>(dim));
    const auto truth = bench::read_all<std::int64_t>(dir + "/truth.i64", queries * 10);

    const auto start = std::chrono::steady_clock::now();
    faiss::IndexFlatIP coarse(dim);
    faiss::IndexIVFFlat index(&coarse, dim, nlist, faiss::METRIC_INNER_PRODUCT);
    index.train(static_cast<faiss::Index::idx_t>(rows), data.data());
    index.add(static_cast<faiss::Index::idx_t>(rows), data.data());
    std::fprintf(stderr, "faiss_ivf_flat training: %d iterations over at most %d vectors per centre\n", index.cp.niter,
                 index.cp.max_points_per_centroid);
    const double build = seconds_since(start);
    if (search_threads > 0) {
        omp_set_num_threads(search_threads);
    }

    // One untimed pass over the queries, so that the first probe count
    // measured does not pay for the first touches of the lists.
    {
        index.nprobe = std::stoul(argv[6]);
        std::vector<float> distances(10);
        std::vector<faiss::Index::idx_t> labels(10);
        for (std::size_t q = 0; q < queries; ++q) {
            index.search(1, query.data() + q * static_cast<std::size_t>(dim), 10, distances.data(), labels.data());
        }
    }
    for (int a = 6; a < argc; ++a) {
        index.nprobe = std::stoul(argv[a]);
        std::vector<float> distances(10);
        std::vector<faiss::Index::idx_t> labels(10);
        std::size_t found = 0;
        const auto searched = std::chrono::steady_clock::now();
        const double cpu_before = cpu_seconds();
        double checking = 0;
        for (std::size_t q = 0; q < queries; ++q) {
            index.search(1, query.data() + q * static_cast<std::size_t>(dim), 10, distances.data(), labels.data());
            const auto checked = std::chrono::steady_clock::now();
            const std::set<std::int64_t> exact(truth.begin() + static_cast<std::ptrdiff_t>(q * 10),
                                               truth.begin() + static_cast<std::ptrdiff_t>(q * 10 + 10));
            for (const auto l : labels) {
                found += exact.count(l);
            }
            checking += seconds_since(checked);
        }
        const double elapsed = seconds_since(searched) - checking;
        const double cpu = cpu_seconds() - cpu_before - checking;
        std::printf("faiss_ivf_flat nlist %zu nprobe %zu build %.3f s recall@10 %.4f qps %.1f qps_per_cpu %.1f\n",
                    nlist, static_cast<std::size_t>(index.nprobe), build, static_cast<double>(found) / (queries * 10.0),
                    static_cast<double>(queries) / elapsed, static_cast<double>(queries) / cpu);
    }
    return 0;
}
