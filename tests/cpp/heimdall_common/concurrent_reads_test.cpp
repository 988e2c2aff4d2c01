/*
 * Runs several reader threads at once against shared column adapters whose source completes its
 * reads on yet another thread. Each test wraps stored columns in late_column, builds filtered,
 * sequence, merged or resized columns on top, and compares what the readers get with values worked
 * out from the positions they asked for. A range or sample read goes down through the adapters,
 * waits in the fulfiller's queue and is completed on the fulfiller's thread. Readers only count
 * mismatches in an atomic, and the main thread joins them before it checks for zero. The fulfiller
 * comes first in each test because the columns refer to it without owning it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "heimdall_common/filtered_column.hpp"
#include "heimdall_common/group_column.hpp"
#include "heimdall_common/merged_column.hpp"
#include "heimdall_common/multiple_chained_dataset.hpp"
#include "heimdall_common/resized_column.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "support/await_promise.hpp"
#include "test_column.hpp"

namespace {

using test_support::await;

// One thread that fulfils the promises handed to it, so that the adapters'
// continuations run on a thread other than the readers'.
class fulfiller {
public:
    fulfiller() : worker_([this] { run(); }) {}
    // Tasks still queued are run before the thread ends, so no promise handed out by later() is
    // left unfulfilled. The lock is released before the join because the worker needs it to see
    // the flag.
    ~fulfiller()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    // Returns at once with a new promise; the worker settles it with the value or the exception of
    // the given one.
    async::promise<nd::array> later(async::promise<nd::array> ready)
    {
        auto [handle, promise] = async::make_promise_handle<nd::array>();
        {
            std::lock_guard lock(mutex_);
            // std::function needs a callable that can be copied, so the promise sits behind a
            // shared pointer and a copy of the closure does not have to copy it.
            work_.push_back([handle = std::move(handle),
                             ready = std::make_shared<async::promise<nd::array>>(std::move(ready))]() mutable {
                // Whatever happens, the handle is settled: a failed read reaches the reader as its
                // exception instead of leaving it waiting or ending the worker thread.
                try {
                    handle.set_value(ready->get());
                } catch (...) {
                    handle.set_exception(std::current_exception());
                }
            });
        }
        // Notifies after the lock is released, so the woken worker does not have to wait for it.
        // There is a single worker, so waking one is enough.
        wake_.notify_one();
        return std::move(promise);
    }

private:
    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            // The condition is checked before sleeping and after each wake-up, so work queued
            // before the wait began is not missed and a spurious wake-up does no harm.
            wake_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            // An empty queue at this point means that stopping was requested; with work left the
            // loop goes on even while stopping.
            if (work_.empty()) {
                return;
            }
            auto task = std::move(work_.front());
            work_.pop_front();
            // The task must run without the lock: fulfilling a promise can run an adapter's
            // continuation on this thread, and if that asks for another read, later() locks the
            // same non-recursive mutex.
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    // Guarded by mutex_, like the queue.
    bool stopping_ = false;
    // Declared last, so the mutex, the condition and the queue exist before the thread that uses
    // them starts.
    std::thread worker_;
};

// A column whose reads complete on the fulfiller's thread.
class late_column final : public heimdall::column_view {
public:
    // The fulfiller is held by reference and must outlive the column.
    late_column(std::shared_ptr<heimdall_common_test::test_column> rows, fulfiller& f) : rows_(std::move(rows)), f_(f)
    {
    }

    const std::string& name() const override { return rows_->name(); }
    morvenic_core::type type() const override { return rows_->type(); }
    std::uint8_t sample_compression() const override { return 0; }
    icm::shape min_shape() const override { return rows_->min_shape(); }
    icm::shape max_shape() const override { return rows_->max_shape(); }
    std::int64_t size() const override { return rows_->size(); }
    nd::dict metadata() const override { return rows_->metadata(); }
    bool is_sequence() const override { return false; }
    std::int64_t sequence_length(std::int64_t) const override { return 0; }
    std::shared_ptr<heimdall::links_info_holder> links_info() override { return nullptr; }
    // Shapes and whole-column bytes are passed straight on; they do not go through the fulfiller.
    async::promise<nd::array> request_shapes(storage::fetch_options o) override { return rows_->request_shapes(o); }
    bool is_chunked() const override { return true; }
    async::promise<nd::array> request_all_bytes(storage::fetch_options o) override
    {
        return rows_->request_all_bytes(o);
    }
    bool has_chunk_sizes() const override { return false; }
    std::int64_t max_chunk_size() const override { return 0; }
    std::vector<std::int64_t> chunk_boundaries() const override { return {}; }
    async::promise<nd::array> request_sample(std::int64_t row, storage::fetch_options o) override
    {
        return f_.later(rows_->request_sample(row, o));
    }
    async::promise<nd::array> request_sample(std::int64_t row, std::span<const std::int64_t> i,
                                             storage::fetch_options o) override
    {
        return f_.later(rows_->request_sample(row, i, o));
    }
    // Ignores the flag and answers with the plain sample, which takes the same path over the
    // fulfiller's thread.
    async::promise<nd::array> request_sample_variant_a(std::int64_t row, bool, storage::fetch_options o) override
    {
        return request_sample(row, o);
    }
    // Ignores both numbers and gives the whole sample.
    async::promise<nd::array> request_sample_variant_b(std::int64_t row, std::int64_t, std::int64_t,
                                                       storage::fetch_options o) override
    {
        return request_sample(row, o);
    }
    // The caller's allocator is dropped and the stored column gets none.
    async::promise<nd::array> request_range(std::int64_t s, std::int64_t e, storage::fetch_options o,
                                            std::shared_ptr<nd::array_allocator>) override
    {
        return f_.later(rows_->request_range(s, e, o, nullptr));
    }
    async::promise<nd::array> request_sample_shape(std::int64_t row, storage::fetch_options o) override
    {
        return f_.later(rows_->request_sample_shape(row, o));
    }
    async::promise<nd::array> request_range_shape(std::int64_t s, std::int64_t e, storage::fetch_options o) override
    {
        return f_.later(rows_->request_range_shape(s, e, o));
    }
    async::promise<nd::array> request_bytes(std::int64_t row, storage::fetch_options o) override
    {
        return f_.later(rows_->request_bytes(row, o));
    }
    async::promise<nd::array> request_range_bytes(std::int64_t s, std::int64_t e, storage::fetch_options o) override
    {
        return f_.later(rows_->request_range_bytes(s, e, o));
    }

private:
    std::shared_ptr<heimdall_common_test::test_column> rows_;
    fulfiller& f_;
};

TEST(concurrent_reads, readers_share_a_filtered_group_chain)
{
    fulfiller f;
    constexpr std::int64_t rows = 1000;
    std::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < rows; ++i) {
        values.push_back(i);
    }
    // Each value equals its row number, so a value that was read tells which row it came from.
    const auto source = std::make_shared<late_column>(heimdall_common_test::scalar_column("c", values), f);
    // Reversed rows, with the missing-row marker at the end.
    icm::vector<long> reversed;
    // Position p shows row 999 - p. Position 1000 then holds row 1000, one past the last row,
    // which must read as null.
    for (long i = rows - 1; i >= 0; --i) {
        reversed.push_back(i);
    }
    reversed.push_back(rows);
    const auto filtered = heimdall_common::make_filtered_column(source, icm::index_mapping_t<long>::list(reversed));
    // Groups of 1, 2, 3, 4, 1, 2, ... over the reversed rows.
    std::vector<std::int64_t> lengths;
    std::int64_t covered = 0;
    // Stops before a group that would go past the last row. Four groups cover 10 rows, so 400
    // groups cover exactly 1000 and the marker belongs to none of them.
    for (std::int64_t k = 0; covered + (k % 4) + 1 <= rows; ++k) {
        lengths.push_back((k % 4) + 1);
        covered += lengths.back();
    }
    std::vector<std::int64_t> offsets;
    std::int64_t sum = 0;
    // Running sums give the position where each group begins: 0, 1, 3, 6, 10 and so on.
    for (const auto length : lengths) {
        offsets.push_back(sum);
        sum += length;
    }
    const auto groups = heimdall_common::make_sequence_column(filtered, lengths);
    // A filter on top of the groups. Its position 1 is group 2, which begins at offset 3, so its
    // first value is 999 - 3 = 996.
    const auto even_groups = [&] {
        icm::vector<long> picked;
        for (long g = 0; g < static_cast<long>(lengths.size()); g += 2) {
            picked.push_back(g);
        }
        return heimdall_common::make_filtered_column(groups, icm::index_mapping_t<long>::list(picked));
    }();

    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 60; ++round) {
                // The start stays below 980, so a window of 20 ends before the marker at position
                // 1000. Thread 1 in round 2 starts at 59, where the value must be 940.
                const std::int64_t start = (t * 37 + round * 11) % (rows - 20);
                const nd::array block = await(filtered->request_range(start, start + 20, {}, nullptr));
                for (std::int64_t i = 0; i < 20; ++i) {
                    if (block[static_cast<std::uint64_t>(i)].value<std::int64_t>(0) != rows - 1 - (start + i)) {
                        ++failures;
                    }
                }
                // The marker's position is read in every round, mixed with ordinary reads of the
                // same column.
                if (!await(filtered->request_sample(rows, {})).is_null_value()) {
                    ++failures;
                }
                const auto g = static_cast<std::size_t>((t + round) % static_cast<int>(lengths.size()));
                const nd::array run = await(groups->request_sample(static_cast<std::int64_t>(g), {}));
                // Checks both the length and the first value: group 3 has four rows, begins at
                // offset 6 and must start with 993.
                if (static_cast<std::int64_t>(run.size()) != lengths[g] ||
                    run[0].value<std::int64_t>(0) != rows - 1 - offsets[g]) {
                    ++failures;
                }
                const nd::array picked = await(even_groups->request_range(0, 4, {}, nullptr));
                if (picked.size() != 4 || picked[1][0].value<std::int64_t>(0) != rows - 1 - offsets[2]) {
                    ++failures;
                }
            }
        });
    }
    // All readers must be done before the counter is checked and before the columns and the
    // fulfiller they use are destroyed.
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(concurrent_reads, readers_share_a_merged_class_label_column)
{
    fulfiller f;
    // Builds a label column whose metadata lists the class names, where a label is an index into
    // that list. Type and metadata are set before the column is wrapped, as the wrapper only
    // passes them on.
    const auto labelled = [&](std::vector<std::int64_t> values, const char* names) {
        auto rows = heimdall_common_test::scalar_column("label", std::move(values));
        rows->set_type(morvenic_core::type(morvenic_core::class_label_type{nd::type(nd::dtype::int64, icm::shape())}));
        rows->set_metadata(nd::dict(icm::const_json::parse(names)));
        return std::make_shared<late_column>(rows, f);
    };
    const auto first = std::make_shared<heimdall_common_test::test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{labelled({0, 1, 0, 1}, R"({"class_names":["a","b"]})")},
        icm::json::object());
    // Here 0 means "c" and 1 means "a", unlike in the first dataset, so the merged column has to
    // renumber these labels.
    const auto second = std::make_shared<heimdall_common_test::test_dataset>(
        std::vector<std::shared_ptr<heimdall::column_view>>{labelled({0, 1, 0}, R"({"class_names":["c","a"]})")},
        icm::json::object());
    const auto merged = heimdall_common::merge_datasets(first, second)->get_column_view(0);
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int round = 0; round < 100; ++round) {
                // The first dataset has four rows, so positions 2 to 6 take two rows from it and
                // all three from the second.
                const nd::array all = await(merged->request_range(2, 7, {}, nullptr));
                // The merged names are a, b, c. The first dataset's rows keep 0 and 1; the
                // second's 0, 1, 0 stand for c, a, c and become 2, 0, 2.
                const std::vector<std::int64_t> expected = {0, 1, 2, 0, 2};
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    if (all[i].value<std::int64_t>(0) != expected[i]) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

} // namespace

// Readers of one query result whose rows are copied out of blocks served in
// pieces, completed on another thread: each read gives the rows it shows.
TEST(concurrent_reads, readers_share_a_result_copied_out_at_once)
{
    fulfiller f;
    constexpr std::int64_t rows = 20000;
    std::vector<std::int64_t> values;
    for (std::int64_t i = 0; i < rows; ++i) {
        // Three times the row number, so a row number returned in place of a value is noticed for
        // every row but 0.
        values.push_back(i * 3);
    }
    auto stored = heimdall_common_test::scalar_column("c", values);
    stored->set_range_pieces(1500);
    const auto source = std::make_shared<late_column>(stored, f);
    // Per-chunk parts as a filter makes them: every other row, then a far
    // cluster.
    icm::vector<long> even;
    for (long r = 0; r < 8000; r += 2) {
        even.push_back(r);
    }
    icm::vector<long> cluster;
    for (long r = 19000; r < 19400; ++r) {
        cluster.push_back(r);
    }
    // The parts follow one another: positions 0 to 3999 show the even rows up to 7998, and
    // positions 4000 to 4399 show rows 19000 to 19399.
    const auto selection = icm::index_mapping_t<long>::merged(icm::vector<icm::index_mapping_t<long>>{
        icm::index_mapping_t<long>::list(even), icm::index_mapping_t<long>::list(cluster)});
    const auto filtered = heimdall_common::make_filtered_column(source, selection);
    // Gives the expected value at a position: 3999 shows row 7998 and so 23994, while 4000 shows
    // row 19000 and so 57000.
    const auto shown = [&](std::int64_t p) { return 3 * (p < 4000 ? 2 * p : 19000 + (p - 4000)); };
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                // Dense windows and windows that span both parts.
                const std::int64_t start = (t * 977 + round * 131) % 4000;
                // Cut off at the 4400 selected rows. The start is below 4000, so no window is
                // empty; thread 4 in round 0 reads 3908 to 4208 and crosses from one part into the
                // other.
                const std::int64_t end = std::min<std::int64_t>(filtered->size(), start + 300 + round * 10);
                const nd::array block = await(filtered->request_range(start, end, {}, nullptr));
                if (static_cast<std::int64_t>(block.size()) != end - start) {
                    ++failures;
                    // The loop below reads as many values as were asked for, which a shorter block
                    // would not have.
                    continue;
                }
                for (std::int64_t p = start; p < end; ++p) {
                    if (block.value<std::int64_t>(static_cast<std::uint64_t>(p - start)) != shown(p)) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// Readers of selections with missing rows while another thread grows their
// source row by row, as appends and commits grow a dataset's column under a
// query result: a missing row stays a null and every other position shows
// the row it showed. Both a selection whose marker is the source's old size
// and one over a source padded by a row past its end (an outer join's side).
TEST(concurrent_reads, missing_rows_stay_missing_while_the_source_grows)
{
    fulfiller f;
    constexpr std::int64_t rows = 1000;
    std::vector<std::int64_t> values;
    // The values for every later size exist from the start, so the growth below changes only how
    // many rows are shown.
    for (std::int64_t i = 0; i < 2 * rows; ++i) {
        values.push_back(i);
    }
    const auto stored = heimdall_common_test::scalar_column("c", values);
    stored->set_rows(rows);
    const auto source = std::make_shared<late_column>(stored, f);
    // Position p shows row p, then the marker; the padded one shows the
    // padding first, then the rows in reverse.
    icm::vector<long> ascending;
    // Runs up to and including row 1000, which is the size of the source now and thus the marker.
    // Once the source has grown, row 1000 exists and holds 1000, so comparing with the current
    // size at read time would show a value where a null belongs.
    for (long i = 0; i <= rows; ++i) {
        ascending.push_back(i);
    }
    icm::vector<long> reversed{rows};
    for (long i = rows - 1; i >= 0; --i) {
        reversed.push_back(i);
    }
    const auto filtered = heimdall_common::make_filtered_column(source, icm::index_mapping_t<long>::list(ascending));
    // Both selections are made before the source starts growing, while it has 1000 rows. Padding
    // to 1001 makes row 1000 valid in the resized column but null, as the source had no such row.
    const auto padded =
        heimdall_common::make_filtered_column(std::make_shared<heimdall_common::resized_column>(source, rows + 1),
                                              icm::index_mapping_t<long>::list(reversed));

    std::atomic<bool> reading{true};
    std::thread grower([&] {
        // Goes from 1000 up to 2000 and then back to 1001, not to 1000: after the first step the
        // marked row always exists in the source, which is the state under test.
        for (std::int64_t shown = rows; reading.load(); shown = shown == 2 * rows ? rows + 1 : shown + 1) {
            stored->set_rows(shown);
            std::this_thread::yield();
        }
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 80; ++round) {
                // Starts between 960 and 999, so each window holds at least one real row as well
                // as the marker at its end.
                const std::int64_t start = rows - 1 - (t * 7 + round) % 40;
                const nd::array tail = await(filtered->request_range(start, rows + 1, {}, nullptr));
                for (std::int64_t p = start; p < rows; ++p) {
                    if (tail[static_cast<std::uint64_t>(p - start)].value<std::int64_t>(0) != p) {
                        ++failures;
                    }
                }
                // The null has to show in all three ways of reading: within a range, as a single
                // sample and as a sample's shape.
                if (!tail[static_cast<std::uint64_t>(rows - start)].is_null_value() ||
                    !await(filtered->request_sample(rows, {})).is_null_value() ||
                    !await(filtered->request_sample_shape(rows, {})).is_null_value()) {
                    ++failures;
                }
                // Reads 1 to 40 positions from the front, so the padding is always included.
                const nd::array head = await(padded->request_range(0, 1 + round % 40, {}, nullptr));
                if (!head[0].is_null_value() || !await(padded->request_sample(0, {})).is_null_value()) {
                    ++failures;
                }
                // Position p shows row 1000 - p, so position 1 must give 999. With a single
                // position there is nothing to compare.
                for (std::uint64_t p = 1; p < head.size(); ++p) {
                    if (head[p].value<std::int64_t>(0) != rows - static_cast<std::int64_t>(p)) {
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    // Cleared only after the readers are done, so the source keeps changing under all their reads.
    // It must come before the join, because the grower runs until it sees this flag.
    reading = false;
    grower.join();
    EXPECT_EQ(failures.load(), 0);
}
