// FAISS IVF-Flat, the baseline of the clustered index, built and searched in
// the same run. Inner product over unit vectors (the cosine), one query at a
// time as a query statement would ask.
//
// bench_faiss_ivf --against-ours <rows> [<queries>]
//   Draws <rows> float32[128] vectors around 1,000 centres (1,000 queries
//   near them by default), commits them to a dataset whose embedding column
//   carries the clustered index, and gives FAISS the centres of the block
//   the commit stored, as the quantiser of an IndexIVFFlat over the same
//   rows. Both then search each query at three probe counts, FAISS's nprobe
//   set to the clusters ours probes: one line per probe count and side with
//   recall@10 against the exact best rows and queries per CPU-second of the
//   process (medians of alternating rounds, one search thread for FAISS),
//   and ours over FAISS's queries per CPU-second with the goal (>= 1x at a
//   recall within 0.01 of FAISS's).
//
// bench_faiss_ivf [--search-threads N] <dir> <rows> <queries> <dim> <nlist> <nprobe>...
//   FAISS with its own clustering. <dir> holds data.f32 (rows × dim),
//   queries.f32 (queries × dim) and truth.i64 (queries × 10, the exact best
//   rows). Prints one line per probe count: build seconds, recall@10, queries
//   per second and queries per CPU-second of the process. The index is built
//   with every thread; with --search-threads the searches run on that many
//   OpenMP threads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/system_resources.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/index/clustered/clustered_index.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "morvlog/operations/registration.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/eval.hpp"
#include "raw_files.hpp"
#include "storage/local/filesystem_writer.hpp"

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

// FAISS with its own clustering, over the files bench/vector_index.py writes.
int faiss_alone(int argc, char** argv)
{
    int search_threads = 0;
    if (argc > 2 && std::string(argv[1]) == "--search-threads") {
        search_threads = std::stoi(argv[2]);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: %s [--search-threads N] <dir> <rows> <queries> <dim> <nlist> <nprobe>...\n"
                     "       %s --against-ours <rows> [<queries>]\n",
                     argv[0], argv[0]);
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

// The comparison with our index over its own centres.

constexpr std::int64_t dims = 128;
constexpr std::int32_t k = 10;
constexpr int rounds = 5;
using clustered_index_holder = morvenic::impl::clustered_index_holder;

template <typename T>
T wait(async::promise<T> p)
{
    return async::to_std_future(std::move(p)).get();
}

// Rows and queries drawn around 1,000 centres of N(0, 1) components, each
// a centre plus 0.8 × N(0, 1) noise, as bench/vector_index.py draws them.
struct drawn {
    std::vector<float> rows;
    std::vector<float> queries;
};
drawn draw(std::size_t rows, std::size_t queries)
{
    std::mt19937_64 random(20240);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    constexpr std::size_t centres_count = 1000;
    std::vector<float> centres(centres_count * dims);
    for (auto& x : centres) {
        x = normal(random);
    }
    std::uniform_int_distribution<std::size_t> which(0, centres_count - 1);
    const auto around = [&](std::size_t n) {
        std::vector<float> out(n * dims);
        for (std::size_t r = 0; r < n; ++r) {
            const float* c = centres.data() + which(random) * dims;
            for (std::int64_t i = 0; i < dims; ++i) {
                out[r * dims + static_cast<std::size_t>(i)] = c[i] + 0.8f * normal(random);
            }
        }
        return out;
    };
    drawn out;
    out.rows = around(rows);
    out.queries = around(queries);
    return out;
}

std::vector<float> unit_rows(const std::vector<float>& v)
{
    std::vector<float> out(v.size());
    const auto d = static_cast<std::size_t>(dims);
    for (std::size_t r = 0; r < v.size() / d; ++r) {
        const float* row = v.data() + r * d;
        double s = 0;
        for (std::size_t i = 0; i < d; ++i) {
            s += static_cast<double>(row[i]) * row[i];
        }
        const auto norm = static_cast<float>(std::sqrt(s));
        for (std::size_t i = 0; i < d; ++i) {
            out[r * d + i] = row[i] / norm;
        }
    }
    return out;
}

// The exact best 10 rows of each query by cosine: FAISS's exhaustive search
// over the unit vectors, on every thread.
std::vector<faiss::Index::idx_t> exact_best(const std::vector<float>& unit, const std::vector<float>& unit_queries)
{
    faiss::IndexFlatIP flat(static_cast<int>(dims));
    flat.add(static_cast<faiss::Index::idx_t>(unit.size() / dims), unit.data());
    const auto n = static_cast<faiss::Index::idx_t>(unit_queries.size() / dims);
    std::vector<float> scores(static_cast<std::size_t>(n) * k);
    std::vector<faiss::Index::idx_t> best(static_cast<std::size_t>(n) * k);
    flat.search(n, unit_queries.data(), k, scores.data(), best.data());
    return best;
}

std::size_t found_of(const std::vector<faiss::Index::idx_t>& truth, std::size_t q, const std::vector<long>& rows)
{
    const std::set<faiss::Index::idx_t> exact(truth.begin() + static_cast<std::ptrdiff_t>(q * k),
                                              truth.begin() + static_cast<std::ptrdiff_t>(q * k + k));
    std::size_t found = 0;
    for (const auto r : rows) {
        found += exact.count(r);
    }
    return found;
}

// The clusters our index probes at a factor, as its budget counts them over
// one block of `clusters` clusters with no filter, at most all of them.
std::size_t probes_at(std::size_t clusters, double factor)
{
    const auto n = static_cast<double>(clusters);
    const auto a = static_cast<std::int64_t>(std::log(n) * 52.4 * factor);
    const auto b = static_cast<std::int64_t>(n / 40.0 * factor);
    return static_cast<std::size_t>(
        std::min<std::int64_t>(std::max<std::int64_t>(std::min(a, b), k), static_cast<std::int64_t>(clusters)));
}

struct measured {
    double recall = 0;
    double per_cpu = 0;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class ours_and_faiss {
public:
    ours_and_faiss(std::size_t rows, std::size_t queries, const std::filesystem::path& dir)
        : rows_(rows)
        , queries_(queries)
    {
        auto data = draw(rows, queries);
        unit_ = unit_rows(data.rows);
        unit_queries_ = unit_rows(data.queries);
        truth_ = exact_best(unit_, unit_queries_);
        query_arrays_.reserve(queries);
        for (std::size_t q = 0; q < queries; ++q) {
            const float* v = data.queries.data() + q * dims;
            query_arrays_.push_back(
                nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(v, v + dims), icm::shape{dims}));
        }
        build_ours(data.rows, dir);
        build_faiss();
    }

    void run(const std::vector<double>& factors)
    {
        // One untimed pass of each, so that no probe count pays for the
        // first reads of the clusters.
        ours(factors.back());
        theirs(probes_at(clusters_, factors.back()));
        for (const auto factor : factors) {
            const auto probes = probes_at(clusters_, factor);
            std::vector<double> our_rates;
            std::vector<double> their_rates;
            measured our{};
            measured their{};
            for (int r = 0; r < rounds; ++r) {
                our = ours(factor);
                their = theirs(probes);
                our_rates.push_back(our.per_cpu);
                their_rates.push_back(their.per_cpu);
            }
            our.per_cpu = median(our_rates);
            their.per_cpu = median(their_rates);
            const double ratio = our.per_cpu / their.per_cpu;
            const bool met = ratio >= 1.0 && our.recall >= their.recall - 0.01;
            std::printf("faiss_ivf_flat   rows %zu clusters %zu probes %3zu recall@10 %.4f q/CPU-s %8.1f "
                        "(our centres as its quantiser, nprobe %zu)\n",
                        rows_, clusters_, probes, their.recall, their.per_cpu, probes);
            std::printf("clustered index  rows %zu clusters %zu probes %3zu recall@10 %.4f q/CPU-s %8.1f "
                        "| %.2fx FAISS, recall %+.4f, goal >= 1x within 0.01: %s\n",
                        rows_, clusters_, probes, our.recall, our.per_cpu, ratio, our.recall - their.recall,
                        met ? "met" : "not met");
            std::fflush(stdout);
        }
    }

    [[nodiscard]] std::size_t clusters() const noexcept { return clusters_; }

private:
    void build_ours(const std::vector<float>& raw, const std::filesystem::path& dir)
    {
        auto writer = std::make_shared<storage::filesystem_writer>(dir.string() + "/");
        auto log = wait(morvlog::morvlog::create(writer, {}, std::nullopt));
        container_ = wait(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), log));
        container_->set_indexing_mode(morvenic::indexing_mode::always);
        container_->create_column("e",
                                  morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{dims})));
        auto column = container_->column_by_id(container_->column_id_by_name("e"));
        std::dynamic_pointer_cast<morvenic::column>(column)->create_index(
            {morvenic_core::morvenic_index_type::clustered, morvenic_core::index_category::embedding_index});
        constexpr std::size_t batch = 100000;
        for (std::size_t first = 0; first < rows_; first += batch) {
            const auto n = std::min(batch, rows_ - first);
            icm::vector<float> values(raw.begin() + static_cast<std::ptrdiff_t>(first * dims),
                                      raw.begin() + static_cast<std::ptrdiff_t>((first + n) * dims));
            wait(container_->append_rows(
                {{"e", nd::impl::make_vector_array_with_shape<float>(
                           std::move(values), icm::shape{static_cast<std::int64_t>(n), dims})}}));
        }
        const auto start = std::chrono::steady_clock::now();
        wait(container_->create_transaction(std::string("rows")));
        std::fprintf(stderr, "clustered index: commit with the index build %.3f s\n", seconds_since(start));
        holder_ = std::dynamic_pointer_cast<clustered_index_holder>(
            std::dynamic_pointer_cast<morvenic::column>(container_->column_by_id(container_->column_id_by_name("e")))
                ->holder());
        if (!holder_) {
            std::fprintf(stderr, "the column carries no clustered index\n");
            std::exit(2);
        }
    }

    // The block's centres as its centres file stores them (k' rows of
    // float32[128], one sample), each scaled to unit length: the inner
    // products of a unit query then rank the clusters by the cosine our
    // index ranks them by.
    void build_faiss()
    {
        const morvenic::impl::add_clustered_block_op* block = nullptr;
        for (const auto& commit : container_->snapshot()->commits) {
            for (const auto& op : commit->operations) {
                if (const auto* b = dynamic_cast<const morvenic::impl::add_clustered_block_op*>(op.get())) {
                    if (block != nullptr) {
                        std::fprintf(stderr, "the index holds more than one block\n");
                        std::exit(2);
                    }
                    block = b;
                }
            }
        }
        if (block == nullptr) {
            std::fprintf(stderr, "the commit stored no clustered block\n");
            std::exit(2);
        }
        const auto reader =
            wait(container_->reader_cache()->get_reader(block->data->centersFile, container_->dataset_reader()));
        const auto stored = nd::eval(wait(reader->all_values()));
        const auto values = stored.typed_data<float>();
        clusters_ = values.size() / dims;
        if (clusters_ != block->data->clusterData.size() || clusters_ * dims != values.size()) {
            std::fprintf(stderr, "the centres file holds %zu values for %zu clusters\n", values.size(),
                         block->data->clusterData.size());
            std::exit(2);
        }
        centres_ = unit_rows(std::vector<float>(values.begin(), values.end()));
        quantiser_ = std::make_unique<faiss::IndexFlatIP>(static_cast<int>(dims));
        quantiser_->add(static_cast<faiss::Index::idx_t>(clusters_), centres_.data());
        index_ = std::make_unique<faiss::IndexIVFFlat>(quantiser_.get(), static_cast<std::size_t>(dims), clusters_,
                                                       faiss::METRIC_INNER_PRODUCT);
        // Trained by the centres it is given: each row goes to the list of
        // its nearest centre.
        index_->is_trained = true;
        index_->add(static_cast<faiss::Index::idx_t>(rows_), unit_.data());
        // The searches run on one thread, as ours do below its split.
        omp_set_num_threads(1);
        report_other_lists(*block);
    }

    // How many rows FAISS lists under another cluster than the block
    // stores them in: the clustering labels each row by the centres of its
    // last pass, before that pass moved them, while both searches choose
    // clusters by the centres stored. Those rows make ours need more probes
    // than FAISS for the same recall over the same centres.
    void report_other_lists(const morvenic::impl::add_clustered_block_op& block)
    {
        if (!block.data->labelsFile) {
            return;
        }
        const auto reader =
            wait(container_->reader_cache()->get_reader(block.data->labelsFile, container_->dataset_reader()));
        const auto stored = nd::eval(wait(reader->all_values()));
        const auto labels = stored.typed_data<std::uint16_t>();
        if (labels.size() != rows_) {
            std::fprintf(stderr, "the labels file holds %zu labels for %zu rows\n", labels.size(), rows_);
            std::exit(2);
        }
        std::size_t other = 0;
        for (std::size_t list = 0; list < clusters_; ++list) {
            const auto size = index_->invlists->list_size(list);
            const auto* ids = index_->invlists->get_ids(list);
            for (std::size_t i = 0; i < size; ++i) {
                other += labels[static_cast<std::size_t>(ids[i])] != list ? 1 : 0;
            }
            index_->invlists->release_ids(list, ids);
        }
        std::printf("rows %zu clusters %zu: %zu rows (%.2f%%) stored in another cluster than that of their nearest "
                    "centre, which FAISS lists them under\n",
                    rows_, clusters_, other, 100.0 * static_cast<double>(other) / static_cast<double>(rows_));
    }

    // Recall@10 and queries per CPU-second of our index at `factor`; the
    // time spent checking the answers is left out.
    measured ours(double factor)
    {
        const query_core::search_config config{10, factor};
        std::size_t found = 0;
        double checking = 0;
        const double before = cpu_seconds();
        for (std::size_t q = 0; q < queries_; ++q) {
            const auto result =
                wait(holder_->search(query_arrays_[q], k, clustered_index_holder::metric::cosine, nullptr, config));
            const auto checked = std::chrono::steady_clock::now();
            std::vector<long> rows;
            for (std::size_t i = 0; i < result.rows.size(); ++i) {
                rows.push_back(result.rows[i]);
            }
            found += found_of(truth_, q, rows);
            checking += seconds_since(checked);
        }
        const double cpu = cpu_seconds() - before - checking;
        return {static_cast<double>(found) / static_cast<double>(queries_ * k), static_cast<double>(queries_) / cpu};
    }

    measured theirs(std::size_t probes)
    {
        index_->nprobe = probes;
        std::vector<float> scores(k);
        std::vector<faiss::Index::idx_t> labels(k);
        std::size_t found = 0;
        double checking = 0;
        const double before = cpu_seconds();
        for (std::size_t q = 0; q < queries_; ++q) {
            index_->search(1, unit_queries_.data() + q * dims, k, scores.data(), labels.data());
            const auto checked = std::chrono::steady_clock::now();
            found += found_of(truth_, q, std::vector<long>(labels.begin(), labels.end()));
            checking += seconds_since(checked);
        }
        const double cpu = cpu_seconds() - before - checking;
        return {static_cast<double>(found) / static_cast<double>(queries_ * k), static_cast<double>(queries_) / cpu};
    }

    std::size_t rows_;
    std::size_t queries_;
    std::vector<float> unit_;
    std::vector<float> unit_queries_;
    std::vector<faiss::Index::idx_t> truth_;
    std::vector<nd::array> query_arrays_;
    std::shared_ptr<morvenic::data_container> container_;
    std::shared_ptr<clustered_index_holder> holder_;
    std::size_t clusters_ = 0;
    std::vector<float> centres_;
    std::unique_ptr<faiss::IndexFlatIP> quantiser_;
    std::unique_ptr<faiss::IndexIVFFlat> index_;
};

int against_ours(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s --against-ours <rows> [<queries>]\n", argv[0]);
        return 2;
    }
    const auto rows = std::stoul(argv[2]);
    const auto queries = argc > 3 ? std::stoul(argv[3]) : 1000UL;
    // The queues the module's process services start, its workers placed
    // as they place them.
    async::set_general_bg_queue(
        async::bg_queue(std::max(4, base::cpu_count()), false, async::bg_queue::placement::packed));
    async::set_current_main_queue(async::main_queue());
    morvenic::impl::register_operations();
    std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_faiss_ivf_XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const auto load = [] {
        double one_minute = 0;
        return getloadavg(&one_minute, 1) == 1 ? one_minute : -1.0;
    };
    std::printf("%d CPUs, load average %.1f at the start\n", base::cpu_count(), load());
    {
        ours_and_faiss both(rows, queries, dir);
        // Three probe counts from the least our index probes: the factors
        // whose budgets first differ.
        std::vector<double> factors;
        std::set<std::size_t> seen;
        for (double f = 1.0; factors.size() < 3 && f <= 64.0; f *= 2.0) {
            if (seen.insert(probes_at(both.clusters(), f)).second) {
                factors.push_back(f);
            }
        }
        both.run(factors);
    }
    std::printf("load average %.1f at the end\n", load());
    async::drain_detached_promises();
    async::set_general_bg_queue({});
    std::filesystem::remove_all(dir);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--against-ours") {
        return against_ours(argc, argv);
    }
    return faiss_alone(argc, argv);
}
