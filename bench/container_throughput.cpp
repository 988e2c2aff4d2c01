// Appends and commits 1,000,000 float32[128] rows to a dataset branch on local
// files, reads them back by full scan and by 10,000 random single rows, and
// prints the figures next to plain fwrite/fread/pread of the same bytes.
//
//   build/bench/bench_container_throughput [rows] [directory]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/main_queue.hpp"
#include "async/promise.hpp"
#include "base/system_resources.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvlog/log/morvlog.hpp"
#include "morvlog/operations/registration.hpp"
#include "nd/kinds/vector_array.hpp"
#include "storage/local/filesystem_writer.hpp"

namespace {

// Times the same float32 rows through a dataset container and through plain file calls, printing
// each phase as rows and megabytes per second. The main function fills and commits a container,
// opens a second one over the same storage, then times a scan, single-row reads issued one by one,
// and single-row reads issued in windows. The plain-file baseline runs last in the same directory.
// The container calls used here return promises, and blocking on them is what puts their work
// inside the timed spans.
constexpr std::int64_t width = 128;
constexpr std::int64_t batch_rows = 10'000;
constexpr int random_reads = 10'000;

// Blocks the calling thread until the promise settles. It takes the promise by value, so a named
// one has to be moved in.
template <typename T>
T wait(async::promise<T> p)
{
    return async::to_std_future(std::move(p)).get();
}

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// MB means 10^6 bytes: 1,000,000 rows of 512 bytes in 2 s print as 500000 rows/s and 256.0 MB/s.
void report(const char* what, std::int64_t rows, std::int64_t bytes, double seconds)
{
    std::printf("%-34s %10.0f rows/s %10.1f MB/s  (%.3f s)\n", what, static_cast<double>(rows) / seconds,
                static_cast<double>(bytes) / seconds / 1e6, seconds);
}

nd::array batch(std::int64_t first, std::int64_t rows)
{
    icm::vector<float> values(static_cast<std::size_t>(rows * width));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Numbers the elements across the whole dataset: with first = 10,000, row 2, column 3 of
        // the batch holds 1,280,259. The sum is done in 64 bits before the cast; from row 131,072
        // on, values pass 2^24 and neighbours can round to the same float.
        values[i] = static_cast<float>(first * width + static_cast<std::int64_t>(i));
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(values), icm::shape{rows, width});
}

void baseline(const std::filesystem::path& dir, std::int64_t rows)
{
    const auto path = dir / "baseline.bin";
    const auto row_bytes = width * static_cast<std::int64_t>(sizeof(float));
    std::vector<float> block(static_cast<std::size_t>(batch_rows * width), 1.0f);
    auto start = clock_type::now();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    for (std::int64_t r = 0; r < rows; r += batch_rows) {
        std::fwrite(block.data(), sizeof(float), block.size(), out);
    }
    // fflush must come before fsync, which only sees what stdio has already handed to the kernel.
    // Both fall inside the timed span.
    std::fflush(out);
    ::fsync(fileno(out));
    std::fclose(out);
    report("baseline fwrite", rows, rows * row_bytes, seconds_since(start));

    start = clock_type::now();
    std::FILE* in = std::fopen(path.c_str(), "rb");
    for (std::int64_t r = 0; r < rows; r += batch_rows) {
        if (std::fread(block.data(), sizeof(float), block.size(), in) != block.size()) {
            break;
        }
    }
    std::fclose(in);
    report("baseline fread (scan)", rows, rows * row_bytes, seconds_since(start));

    // Same seed and range as the generator in main, so these are the rows that the one-at-a-time
    // container reads pick.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> pick(0, rows - 1);
    const int fd = ::open(path.c_str(), O_RDONLY);
    start = clock_type::now();
    for (int i = 0; i < random_reads; ++i) {
        // Rows are stored back to back, so row 3 starts at byte 1,536.
        if (::pread(fd, block.data(), static_cast<std::size_t>(row_bytes), pick(random) * row_bytes) < 0) {
            break;
        }
    }
    ::close(fd);
    report("baseline pread (random rows)", random_reads, random_reads * row_bytes, seconds_since(start));
}

} // namespace

int main(int argc, char** argv)
{
    const std::int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
    const std::filesystem::path dir =
        argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "morvenic_bench";
    // Deletes the directory with everything in it, including one named on the command line; the
    // same happens again at the end.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "dataset");
    const auto row_bytes = width * static_cast<std::int64_t>(sizeof(float));

    // The queues the module's process services would start.
    async::set_general_bg_queue(async::bg_queue(std::max(4, base::cpu_count())));
    async::set_current_main_queue(async::main_queue());
    morvenic::impl::register_operations();
    auto writer = std::make_shared<storage::filesystem_writer>((dir / "dataset").string() + "/");
    auto log = wait(morvlog::morvlog::create(writer, {}, std::nullopt));
    auto branch = std::make_shared<morvlog::branch>("b1", "main", 1);
    auto container = wait(morvenic::data_container::create(branch, log));
    container->create_column("v", morvenic_core::type::make_generic(nd::type(nd::dtype::float32, icm::shape{width})));

    auto start = clock_type::now();
    for (std::int64_t r = 0; r < rows; r += batch_rows) {
        // The last batch may be shorter: with 25,000 rows it starts at 20,000 and holds 5,000.
        wait(container->append_rows({{"v", batch(r, std::min(batch_rows, rows - r))}}));
    }
    wait(container->create_transaction(std::string("bench")));
    report("append + commit", rows, rows * row_bytes, seconds_since(start));

    // A new log and branch object make the reads go through a container that did not do the
    // appends.
    auto fresh_log = std::make_shared<morvlog::morvlog>(std::shared_ptr<storage::writer>(writer));
    auto reopened =
        wait(morvenic::data_container::create(std::make_shared<morvlog::branch>("b1", "main", 1), fresh_log));
    // Holds the column view for as long as the reference below is used.
    const auto column_handle = reopened->column_view_at(0);
    auto& column = *column_handle;

    start = clock_type::now();
    std::int64_t scanned = 0;
    for (std::int64_t r = 0; r < rows; r += 100'000) {
        const auto end = std::min(rows, r + 100'000);
        // Counts the rows actually returned, and the scan's rate is worked out from that count.
        scanned += static_cast<std::int64_t>(wait(column.request_range(r, end, {}, nullptr)).size());
    }
    report("full scan", scanned, scanned * row_bytes, seconds_since(start));

    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> pick(0, rows - 1);
    start = clock_type::now();
    for (int i = 0; i < random_reads; ++i) {
        wait(column.request_sample(pick(random), {}));
    }
    report("random single rows, one at a time", random_reads, random_reads * row_bytes, seconds_since(start));

    // The same reads with 64 in flight, as a data loader issues them.
    start = clock_type::now();
    for (int i = 0; i < random_reads; i += 64) {
        std::vector<async::promise<nd::array>> window;
        for (int k = i; k < std::min(random_reads, i + 64); ++k) {
            window.push_back(column.request_sample(pick(random), {}));
        }
        // The whole window is requested before the first wait, and the next starts once this one
        // is finished. The last window holds 16 reads, as 156 × 64 = 9,984.
        for (auto& p : window) {
            wait(std::move(p));
        }
    }
    report("random single rows, 64 in flight", random_reads, random_reads * row_bytes, seconds_since(start));

    baseline(dir, rows);
    std::filesystem::remove_all(dir);
    // Drained while the background queue is still set, since the next line replaces it with an
    // empty one.
    async::drain_detached_promises();
    async::set_general_bg_queue({});
    return 0;
}
