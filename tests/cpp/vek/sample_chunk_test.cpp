#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/forwarding_reader.hpp"
#include "support/eventually.hpp"
#include "vek/chunk_cache.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/sample_chunk.hpp"

namespace {

using namespace former_fixtures;
using former_writer::sample;

// `count` samples of `size` bytes each; sample i has extent size + i % vary.
std::vector<sample> samples_of(std::uint8_t seed, std::size_t count, std::size_t size, std::size_t vary = 1)
{
    std::vector<sample> out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = size + i % vary;
        bytes data(n);
        for (std::size_t k = 0; k < n; ++k) {
            data[k] = static_cast<std::uint8_t>(seed + i * 7 + k * 3);
        }
        out.push_back({{static_cast<std::uint32_t>(n)}, std::move(data)});
    }
    return out;
}

read_sample request(const std::shared_ptr<vek::sample_chunk>& chunk, std::int32_t i)
{
    auto out = std::make_shared<std::promise<read_sample>>();
    chunk->request(i, {}, [out](base::read_buffer b, std::vector<std::uint32_t> shape, std::exception_ptr e) {
        out->set_value({bytes(b.begin(), b.end()), std::move(shape), e});
    });
    auto f = out->get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

// Fails every ranged read past the first byte while `failing` is set.
class flaky_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;
    std::atomic<bool> failing{false};

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        if (failing && range.first > 0) {
            return async::make_error_promise<base::read_buffer>(
                std::make_exception_ptr(storage::storage_network_connection("connection reset")));
        }
        return forwarding_reader::get(path, range, options);
    }
};

TEST(sample_chunk, samples_of_a_large_chunk_come_in_ranges_of_at_most_131072_bytes)
{
    memory_dataset d("ranges");
    const auto written = samples_of(3, 40, 10000);
    d.put("t/chunks/a", former_writer::plain_chunk(written));
    auto recording = std::make_shared<recording_reader>(d.reader());
    const auto chunk = vek::sample_chunk::make(recording, "t/chunks/a", 40, {});
    for (const std::int32_t i : {0, 39, 20, 1, 38}) {
        SCOPED_TRACE(i);
        const auto got = request(chunk, i);
        ASSERT_FALSE(got.error);
        EXPECT_EQ(got.data, written[static_cast<std::size_t>(i)].data);
        EXPECT_EQ(got.shape, written[static_cast<std::size_t>(i)].shape);
    }
    const auto reads = recording->reads_of("t/chunks/a");
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[0].range, (storage::byte_range{0, 32768}));
    std::uint64_t fetched = 0;
    for (std::size_t k = 1; k < reads.size(); ++k) {
        EXPECT_LE(reads[k].range.second - reads[k].range.first, 131072);
        fetched += static_cast<std::uint64_t>(reads[k].range.second - reads[k].range.first);
    }
    // Samples 0 and 1, and 38 and 39, share their range: three ranges read.
    EXPECT_EQ(reads.size(), 4u);
    EXPECT_EQ(chunk->bytes(), fetched);
    EXPECT_TRUE(base::holds<vek::dataset_corrupted>(request(chunk, 40).error));
    EXPECT_EQ(corruption_reason(request(chunk, 40).error), "partial_chunk id encoder is corrupted");
}

TEST(sample_chunk, a_header_longer_than_the_first_read_takes_three_reads)
{
    memory_dataset d("long-header");
    // Distinct sizes keep every sample in its own shape and byte row:
    // 5000 rows of 8 and 12 bytes lie beyond the first 32768 bytes.
    const auto written = samples_of(9, 5000, 4, 5000);
    d.put("t/chunks/b", former_writer::plain_chunk(written));
    auto recording = std::make_shared<recording_reader>(d.reader());
    const auto chunk = vek::sample_chunk::make(recording, "t/chunks/b", 5000, {});
    for (const std::int32_t i : {0, 4999, 2500}) {
        SCOPED_TRACE(i);
        const auto got = request(chunk, i);
        ASSERT_FALSE(got.error);
        EXPECT_EQ(got.data, written[static_cast<std::size_t>(i)].data);
    }
    const auto reads = recording->reads_of("t/chunks/b");
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].range, (storage::byte_range{0, 32768}));
    EXPECT_EQ(reads[1].range.first, 32768);
    EXPECT_EQ(reads[2].range.first, reads[1].range.second);
}

// A chunk without byte-position rows (K = 0), laid out byte by byte: the
// version, one shape row (extents, last local index), K = 0, then the
// payload, which is one run to the end of the file.
bytes unindexed_chunk(const std::vector<std::uint32_t>& row, const bytes& payload)
{
    bytes out{5, '2', '.', '8', '.', '1'};
    auto put = [&out](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
        }
    };
    put(1);
    put(static_cast<std::uint32_t>(row.size()));
    for (const auto v : row) {
        put(v);
    }
    put(0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Read one row at a time, such a chunk gives what a whole read gives: its
// payload as sample 0, with the stored extents; no sample after it.
TEST(sample_chunk, a_chunk_without_byte_rows_serves_its_payload_as_its_one_sample)
{
    // Shorter than the first read, and longer, whose end a read of the
    // whole file finds.
    for (const std::size_t size : {std::size_t{6}, std::size_t{50000}}) {
        SCOPED_TRACE(size);
        memory_dataset d("unindexed");
        bytes payload(size);
        for (std::size_t k = 0; k < size; ++k) {
            payload[k] = static_cast<std::uint8_t>(k * 13 + 1);
        }
        d.put("t/chunks/k", unindexed_chunk({static_cast<std::uint32_t>(size / 2), 0}, payload));
        const auto chunk = vek::sample_chunk::make(d.reader(), "t/chunks/k", 1, {});
        const auto got = request(chunk, 0);
        ASSERT_FALSE(got.error);
        EXPECT_EQ(got.data, payload);
        EXPECT_EQ(got.shape, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(size / 2)}));
        const auto beyond = request(chunk, 1);
        ASSERT_TRUE(beyond.error);
        EXPECT_THROW(std::rethrow_exception(beyond.error), vek::dataset_corrupted);
    }
}

TEST(sample_chunk, failed_reads_fail_their_requests_and_are_read_again)
{
    memory_dataset d("flaky");
    const auto written = samples_of(5, 30, 10000);
    d.put("t/chunks/c", former_writer::plain_chunk(written));
    auto flaky = std::make_shared<flaky_reader>(d.reader());
    const auto chunk = vek::sample_chunk::make(flaky, "t/chunks/c", 30, {});
    flaky->failing = true;
    EXPECT_EQ(corruption_reason(request(chunk, 3).error), "Failed to load chunk.");
    flaky->failing = false;
    const auto got = request(chunk, 3);
    ASSERT_FALSE(got.error);
    EXPECT_EQ(got.data, written[3].data);

    // A missing file fails its header; once stored, it is read.
    const auto missing = vek::sample_chunk::make(d.reader(), "t/chunks/late", 30, {});
    EXPECT_EQ(corruption_reason(request(missing, 0).error), "Failed to load partial_chunk header.");
    d.put("t/chunks/late", former_writer::plain_chunk(written));
    EXPECT_EQ(request(missing, 29).data, written[29].data);
}

TEST(sample_chunk, a_file_cut_after_its_header_or_with_a_wild_count_is_refused)
{
    memory_dataset d("cut");
    const auto written = samples_of(1, 30, 10000);
    const auto whole = former_writer::plain_chunk(written);
    d.put("t/chunks/cut", bytes(whole.begin(), whole.end() - 5000));
    const auto cut = vek::sample_chunk::make(d.reader(), "t/chunks/cut", 30, {});
    EXPECT_EQ(request(cut, 0).data, written[0].data);
    EXPECT_EQ(corruption_reason(request(cut, 29).error), "Failed to load chunk.");

    // A shape-table row count far beyond the file.
    auto wild = whole;
    const std::size_t rows_at = 1 + wild[0];
    wild[rows_at + 3] = 0x7f;
    d.put("t/chunks/wild", wild);
    const auto refused = vek::sample_chunk::make(d.reader(), "t/chunks/wild", 30, {});
    EXPECT_EQ(corruption_reason(request(refused, 0).error), "Failed to load partial_chunk header.");
}

TEST(sample_chunk, fetched_ranges_count_against_the_cache_budget)
{
    memory_dataset d("budget");
    std::vector<std::vector<sample>> written;
    for (int c = 0; c < 3; ++c) {
        written.push_back(samples_of(static_cast<std::uint8_t>(c * 40), 20, 10000));
        d.put("t/chunks/" + std::to_string(c), former_writer::plain_chunk(written.back()));
    }
    vek::chunk_cache cache(250000); // about two ranges of 120000 bytes
    for (int c = 0; c < 3; ++c) {
        const auto chunk = cache.sample_chunk_at(d.reader(), "t/chunks/" + std::to_string(c), 20);
        EXPECT_EQ(request(chunk, 0).data, written[static_cast<std::size_t>(c)][0].data);
        EXPECT_EQ(cache.sample_chunk_at(d.reader(), "t/chunks/" + std::to_string(c), 20), chunk);
        EXPECT_LE(cache.used_bytes(), 250000u);
    }
    EXPECT_GT(cache.used_bytes(), 0u);
    // The oldest chunk was dropped: asking again makes a new one.
    const auto again = cache.sample_chunk_at(d.reader(), "t/chunks/0", 20);
    EXPECT_FALSE(again->has_header());
    EXPECT_EQ(request(again, 19).data, written[0][19].data);
}

TEST(sample_chunk, threads_requesting_while_the_cache_drops_chunks_get_the_samples_written)
{
    memory_dataset d("threads");
    constexpr int chunks = 4;
    std::vector<std::vector<sample>> written;
    for (int c = 0; c < chunks; ++c) {
        written.push_back(samples_of(static_cast<std::uint8_t>(c * 50), 24, 9000));
        d.put("t/chunks/" + std::to_string(c), former_writer::plain_chunk(written.back()));
    }
    vek::chunk_cache cache(300000);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; ++round) {
                const int c = (t + round) % chunks;
                const auto i = static_cast<std::int32_t>((t * 5 + round * 7) % 24);
                const auto chunk = cache.sample_chunk_at(d.reader(), "t/chunks/" + std::to_string(c), 24);
                const auto got = request(chunk, i);
                if (got.error || got.data != written[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)].data) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.used_bytes(), 300000u);
}

} // namespace

namespace {

TEST(sample_requests, a_held_request_keeps_its_reference_until_dropped_and_reads_at_its_priority)
{
    memory_dataset d("held");
    const auto written = samples_of(7, 30, 10000);
    d.put("dataset_meta.json", R"({"tensors": ["b"]})");
    d.put("b/tensor_meta.json", R"({"dtype": "uint8", "length": 30, "min_shape": [10000], "max_shape": [10000]})");
    d.put("b/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 29}}));
    d.put("b/chunks/1", former_writer::plain_chunk(written));
    auto recording = std::make_shared<recording_reader>(d.reader());
    const auto ds = vek::dataset::make(recording);
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "b");
    ASSERT_FALSE(error);
    const auto chunk = ds->chunks().sample_chunk_at(recording, "b/chunks/1", 30);

    const auto held_read = [&](std::int64_t row, std::int32_t priority) {
        auto out = std::make_shared<std::promise<read_sample>>();
        auto handle = tensor->request_sample(
            row, priority, [out](base::read_buffer b, std::vector<std::uint32_t> s, std::exception_ptr e) {
                out->set_value({bytes(b.begin(), b.end()), std::move(s), e});
            });
        auto f = out->get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return std::make_pair(std::move(handle), f.get());
    };
    auto [first, first_read] = held_read(3, 7);
    EXPECT_EQ(first_read.data, written[3].data);
    auto [second, second_read] = held_read(3, 9);
    EXPECT_EQ(second_read.data, written[3].data);
    EXPECT_EQ(chunk->references(), 2u);
    EXPECT_FALSE(chunk->idle());
    first.reset();
    EXPECT_EQ(chunk->references(), 1u);
    second.reset();
    EXPECT_EQ(chunk->references(), 0u);
    EXPECT_TRUE(chunk->idle());

    // The header and range reads went at the first request's priority.
    const auto reads = recording->reads_of("b/chunks/1");
    ASSERT_GE(reads.size(), 2u);
    for (const auto& r : reads) {
        EXPECT_EQ(r.priority, 7);
    }

    // An unheld request gives its reference back once answered.
    EXPECT_EQ(read_row(*tensor, 20).data, written[20].data);
    EXPECT_EQ(chunk->references(), 0u);
}

} // namespace

namespace {

// Held requests dropped at once (cancelling what they started when they are
// the last) race with requests that wait for their samples.
TEST(sample_requests, requests_released_while_their_ranges_load_leave_the_others_answered)
{
    memory_dataset d("release-race");
    const auto written = samples_of(11, 40, 9000);
    d.put("dataset_meta.json", R"({"tensors": ["b"]})");
    d.put("b/tensor_meta.json", R"({"dtype": "uint8", "length": 40, "min_shape": [9000], "max_shape": [9000]})");
    d.put("b/chunks_index/unsharded", former_writer::chunk_index("2.7.6", 4, {{1, 39}}));
    d.put("b/chunks/1", former_writer::plain_chunk(written));
    const auto ds = vek::dataset::make(d.reader());
    const auto checkpoint = checkout(ds);
    const auto [tensor, error] = open_tensor(checkpoint, "b");
    ASSERT_FALSE(error);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const auto row = static_cast<std::int64_t>((t * 13 + round * 7) % 40);
                if (t % 2 == 0) {
                    auto handle = tensor->request_sample(
                        row, round, [](base::read_buffer, std::vector<std::uint32_t>, std::exception_ptr) {});
                    handle->set_priority(round + 1);
                    continue; // dropped at once
                }
                const auto got = read_row(*tensor, row);
                if (got.error || got.data != written[static_cast<std::size_t>(row)].data) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

namespace {

// Holds the thread that asks for a sample's range between making the read
// and returning it, so that a test can act while the chunk does not yet know
// the read it started; the read itself stays unanswered until `answer`.
class stalling_reader : public storage::forwarding_reader {
public:
    using forwarding_reader::forwarding_reader;
    // Until set, every read goes through.
    std::atomic<bool> armed{false};

    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        if (!armed || range.first == 0) {
            return forwarding_reader::get(path, range, options);
        }
        auto [handle, result] = async::make_promise_handle<base::read_buffer>();
        {
            std::lock_guard lock(mutex_);
            held_.push_back({path, range, std::move(handle)});
        }
        made_.set_value();
        (void)returning_.wait_for(test_support::eventually_limit);
        return std::move(result);
    }

    // Waits until the first range read is made and its maker held.
    bool wait_made()
    {
        return made_.get_future().wait_for(test_support::eventually_limit) == std::future_status::ready;
    }
    // Lets the maker of the range read return it.
    void let_return() { return_.set_value(); }
    bool cancelled() const
    {
        std::lock_guard lock(mutex_);
        return held_.size() == 1 && held_.front().handle.is_cancelled();
    }
    // Answers the range read with the stored bytes.
    void answer()
    {
        std::lock_guard lock(mutex_);
        for (auto& r : held_) {
            auto f = async::to_std_future(forwarding_reader::get(r.path, r.range, {}));
            ASSERT_EQ(f.wait_for(test_support::eventually_limit), std::future_status::ready);
            r.handle.set_value(f.get());
        }
    }

private:
    struct held {
        std::string path;
        storage::byte_range range;
        async::handle_base<base::read_buffer> handle;
    };
    mutable std::mutex mutex_;
    std::vector<held> held_;
    std::promise<void> made_;
    std::promise<void> return_;
    std::shared_future<void> returning_ = return_.get_future().share();
};

TEST(sample_requests, a_request_given_back_while_its_range_read_is_being_made_cancels_that_read)
{
    memory_dataset d("stalled");
    const auto written = samples_of(5, 40, 10000);
    d.put("t/chunks/a", former_writer::plain_chunk(written));
    auto stalling = std::make_shared<stalling_reader>(d.reader());
    const auto chunk = vek::sample_chunk::make(stalling, "t/chunks/a", 40, {});
    // The header is read first, so that the request below makes its range
    // read on its own thread.
    EXPECT_EQ(request(chunk, 0).data, written[0].data);
    const auto before = chunk->bytes();
    stalling->armed = true;
    std::atomic<int> answered{0};
    std::thread requester([&] {
        chunk->request(
            39, {}, [&](base::read_buffer, std::vector<std::uint32_t>, std::exception_ptr) { ++answered; }, true);
    });
    ASSERT_TRUE(stalling->wait_made());
    chunk->release(39);
    stalling->let_return();
    requester.join();
    // Nobody waits for the read any more: the chunk cancelled it once it
    // held its promise, and nothing of it is under way.
    EXPECT_TRUE(stalling->cancelled());
    EXPECT_TRUE(chunk->idle());
    stalling->answer();
    EXPECT_EQ(answered.load(), 0);
    EXPECT_EQ(chunk->bytes(), before);
}

} // namespace
