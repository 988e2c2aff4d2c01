/*
 * Stores encoded chunks in memory, requests them through the chunk cache and compares the decoded
 * samples with those written. The other tests cover what the cache keeps: idle chunks go once the
 * held bytes reach the budget, chunks in use stay whatever the budget, and failed reads leave
 * nothing behind. A chunk counts as in use while the answer with its pointer is alive, so the
 * lifetime of each answer in a test decides what may be dropped. The last test does this from
 * several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/promise.hpp"
#include "storage/local/memory_provider.hpp"
#include "storage/local/memory_store.hpp"
#include "vek/chunk_cache.hpp"
#include "vek/errors.hpp"
#include "vek/former_fixtures.hpp"
#include "vek/former_writer.hpp"

namespace {

using namespace std::chrono_literals;
using former_writer::bytes;
using former_writer::sample;

// Pairs a writer and a reader on one private memory store. The numbered store name keeps the files
// of one test out of the others, which matters because the tests reuse paths such as "t/chunks/a".
class stored_chunks {
public:
    stored_chunks()
        : store_(storage::get_memory_store("former-chunks-" + std::to_string(next_++)))
        , writer_(std::make_shared<storage::memory_writer>(store_, "ds"))
        , reader_(std::make_shared<storage::memory_reader>(store_, "ds"))
    {
    }

    // Waits until the write is complete, so a request that follows sees the new file. Writing to a
    // path again replaces its file, which the test of failed reads depends on.
    void put(const std::string& path, const bytes& file)
    {
        auto done = async::to_std_future(
            writer_->put(path, base::read_buffer::copy_of(std::span<const std::uint8_t>(file.data(), file.size()))));
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        done.get();
    }

    // Holding an answer keeps its chunk in use; letting it go, or resetting the chunk pointer,
    // releases it.
    struct answer {
        std::shared_ptr<const vek::decoded_chunk> chunk;
        std::exception_ptr error;
    };

    // Turns the callback into a blocking call. An error is returned and not checked here, so tests
    // of failing reads can look at it, and each caller must check it before using the chunk.
    answer request(vek::chunk_cache& cache, const std::string& path, std::int32_t samples)
    {
        auto promise = std::make_shared<std::promise<answer>>();
        cache.request(reader_, path, {samples, 1, 0, 0},
                      [promise](std::shared_ptr<const vek::decoded_chunk> c, std::exception_ptr e) {
                          promise->set_value({std::move(c), e});
                      });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

private:
    static inline std::atomic<int> next_{0};
    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::memory_writer> writer_;
    std::shared_ptr<storage::reader> reader_;
};

// Equal arguments give equal bytes, so a test can build the expected samples again instead of
// keeping the ones it wrote.
std::vector<sample> samples_of(std::uint8_t seed, std::size_t count, std::size_t size)
{
    return former_fixtures::patterned_samples(seed, count, size, 31, 1);
}

// Gives the reason stored in a dataset_corrupted error, or a fixed text for any other type, so a
// wrong error shows up as a failed comparison. The pointer must not be null, since rethrowing a
// null exception_ptr is undefined.
std::string reason_of(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const vek::dataset_corrupted& e) {
        return e.parameters().at("reason");
    } catch (...) {
        return "another error";
    }
}

TEST(chunk_cache, a_chunk_read_through_storage_gives_the_samples_written)
{
    stored_chunks stored;
    const auto written = samples_of(5, 4, 100);
    stored.put("t/chunks/a", former_writer::plain_chunk(written));
    vek::chunk_cache cache;
    const auto first = stored.request(cache, "t/chunks/a", 4);
    ASSERT_FALSE(first.error);
    for (std::int32_t i = 0; i < 4; ++i) {
        const auto span = first.chunk->sample_span(i);
        EXPECT_EQ(bytes(span.begin(), span.end()), written[i].data);
    }
    // The second request is served from memory: the same decoded chunk.
    EXPECT_EQ(stored.request(cache, "t/chunks/a", 4).chunk, first.chunk);
    EXPECT_TRUE(cache.holds("t/chunks/a"));
}

TEST(chunk_cache, the_budget_drops_idle_chunks_released_longest_ago_and_never_one_in_use)
{
    stored_chunks stored;
    for (const char* name : {"a", "b", "c"}) {
        stored.put(std::string("t/chunks/") + name, former_writer::plain_chunk(samples_of(name[0], 10, 1000)));
    }
    vek::chunk_cache cache(25000); // room for two chunks of about 10000 bytes
    // The answer is a temporary, so "a" is idle again after this line, while "b" on the next line
    // stays held to the end of the test.
    ASSERT_FALSE(stored.request(cache, "t/chunks/a", 10).error);
    const auto b = stored.request(cache, "t/chunks/b", 10); // in use while held
    ASSERT_FALSE(stored.request(cache, "t/chunks/a", 10).error);
    // Loading "c" brings about 30000 bytes against a budget of 25000. "a" is the only idle chunk
    // and goes, which leaves about 20000: still over half, but "b" and "c" are in use. When "c" is
    // released the total is under the budget, so nothing more is dropped.
    ASSERT_FALSE(stored.request(cache, "t/chunks/c", 10).error);
    EXPECT_FALSE(cache.holds("t/chunks/a"));
    EXPECT_TRUE(cache.holds("t/chunks/b"));
    EXPECT_TRUE(cache.holds("t/chunks/c"));
    EXPECT_LE(cache.used_bytes(), 25000u);
    // The held chunk must still be readable after the dropping around it.
    const auto span = b.chunk->sample_span(9);
    EXPECT_EQ(bytes(span.begin(), span.end()), samples_of('b', 10, 1000)[9].data);
}

// Chunks of one sample whose size is the chunk's byte count in thousands.
TEST(chunk_cache, a_load_at_the_budget_unloads_idle_chunks_until_below_half)
{
    struct case_ {
        std::string name;
        std::vector<std::size_t> idle; // kilobytes, released in this order
        std::size_t in_use;            // the chunk whose load reaches the budget
        std::vector<bool> kept;
        std::uint64_t used;
    };
    // Half the budget is 128000. In the first case 200000 idle bytes and 100000 new ones make
    // 300000, and dropping in order leaves 260000, 160000 and then 100000, so all three go. In the
    // second case the total is also 300000, but dropping the first chunk already leaves 100000 and
    // the second stays.
    for (const auto& c : std::vector<case_>{{"all three", {40, 100, 60}, 100, {false, false, false}, 100000},
                                            {"the oldest only", {200, 50}, 50, {false, true}, 100000}}) {
        SCOPED_TRACE(c.name);
        stored_chunks stored;
        vek::chunk_cache cache(256000);
        for (std::size_t i = 0; i < c.idle.size(); ++i) {
            const auto path = "t/chunks/" + std::to_string(i);
            stored.put(path, former_writer::plain_chunk(samples_of(1, 1, c.idle[i] * 1000)));
            // Each idle chunk is released before the next is loaded, which sets the dropping
            // order. Together they stay under 256000 in both cases, so nothing goes before the
            // busy chunk arrives.
            ASSERT_FALSE(stored.request(cache, path, 1).error);
        }
        stored.put("t/chunks/busy", former_writer::plain_chunk(samples_of(2, 1, c.in_use * 1000)));
        const auto busy = stored.request(cache, "t/chunks/busy", 1);
        ASSERT_FALSE(busy.error);
        for (std::size_t i = 0; i < c.idle.size(); ++i) {
            EXPECT_EQ(cache.holds("t/chunks/" + std::to_string(i)), c.kept[i]) << i;
        }
        EXPECT_TRUE(cache.holds("t/chunks/busy"));
        EXPECT_EQ(cache.used_bytes(), c.used);
    }
}

TEST(chunk_cache, chunks_in_use_stay_over_the_budget_until_released)
{
    stored_chunks stored;
    // The budget has room for one chunk of 10000 bytes but not for two, so the second load already
    // reaches it while nothing is idle.
    vek::chunk_cache cache(15000);
    std::vector<std::shared_ptr<const vek::decoded_chunk>> held;
    for (const char* name : {"x", "y", "z"}) {
        stored.put(std::string("t/chunks/") + name, former_writer::plain_chunk(samples_of(name[0], 10, 1000)));
        held.push_back(stored.request(cache, std::string("t/chunks/") + name, 10).chunk);
    }
    EXPECT_EQ(cache.used_bytes(), 30000u);
    for (const char* name : {"x", "y", "z"}) {
        EXPECT_TRUE(cache.holds(std::string("t/chunks/") + name));
    }
    // Each release at or over the budget drops the idle chunks, oldest
    // release first: x, then y; z is released below the budget and stays.
    held.clear();
    // Releasing x at 30000 drops it and leaves 20000. Releasing y at 20000, still over 15000,
    // drops that too. At z's release the total is 10000, under the budget.
    EXPECT_EQ(cache.used_bytes(), 10000u);
    EXPECT_FALSE(cache.holds("t/chunks/x"));
    EXPECT_FALSE(cache.holds("t/chunks/y"));
    EXPECT_TRUE(cache.holds("t/chunks/z"));
}

TEST(chunk_cache, without_a_budget_a_chunk_goes_once_idle)
{
    stored_chunks stored;
    stored.put("t/chunks/a", former_writer::plain_chunk(samples_of('a', 10, 1000)));
    vek::chunk_cache cache(0);
    // Not const, because the chunk pointer inside is reset below to release the chunk while the
    // cache is still alive.
    auto held = stored.request(cache, "t/chunks/a", 10);
    ASSERT_FALSE(held.error);
    // Even a budget of 0 must not take away a chunk that is in use.
    EXPECT_TRUE(cache.holds("t/chunks/a"));
    held.chunk.reset();
    EXPECT_FALSE(cache.holds("t/chunks/a"));
    EXPECT_EQ(cache.used_bytes(), 0u);
}

TEST(chunk_cache, failed_reads_are_not_kept)
{
    stored_chunks stored;
    vek::chunk_cache cache;
    const auto written = samples_of(9, 3, 16);
    const bytes whole = former_writer::plain_chunk(written);

    const auto missing = stored.request(cache, "t/chunks/1", 3);
    EXPECT_FALSE(missing.chunk);
    EXPECT_EQ(reason_of(missing.error), "Failed to load chunk.");

    // Cutting off five bytes leaves the last 16-byte sample incomplete. The file exists this time,
    // but the cache must give the same reason as for a missing one.
    stored.put("t/chunks/1", bytes(whole.begin(), whole.end() - 5));
    EXPECT_EQ(reason_of(stored.request(cache, "t/chunks/1", 3).error), "Failed to load chunk.");
    EXPECT_FALSE(cache.holds("t/chunks/1"));
    // Bytes counted for a failed load would shrink the room for later chunks for good.
    EXPECT_EQ(cache.used_bytes(), 0u);

    stored.put("t/chunks/1", whole);
    // The same path succeeds once the file is whole, so neither of the two earlier failures was
    // remembered.
    const auto repaired = stored.request(cache, "t/chunks/1", 3);
    ASSERT_FALSE(repaired.error);
    const auto span = repaired.chunk->sample_span(2);
    EXPECT_EQ(bytes(span.begin(), span.end()), written[2].data);
}

} // namespace

namespace {

// Six threads go round six chunks, each starting at a different one, so the same chunk is wanted
// by several threads while others push it out. Each answer must hold the bytes written, whether it
// came from memory or from a fresh load.
TEST(chunk_cache, threads_requesting_while_chunks_are_dropped_get_whole_chunks)
{
    stored_chunks stored;
    constexpr int chunks = 6;
    for (int c = 0; c < chunks; ++c) {
        // A chunk has 8 samples of 500 bytes, or 4000 in all: two fit under the budget and a third
        // reaches it. The seeds are spaced by 17 so that samples of different chunks differ.
        stored.put("t/chunks/" + std::to_string(c), former_writer::plain_chunk(samples_of(c * 17, 8, 500)));
    }
    vek::chunk_cache cache(10000); // about two chunks, so threads keep evicting each other's
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 6; ++t) {
        // The thread number is captured by value, as the loop goes on changing it. The rest is
        // captured by reference and stays alive because the threads are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 40; ++round) {
                const int c = (t + round) % chunks;
                const auto got = stored.request(cache, "t/chunks/" + std::to_string(c), 8);
                if (got.error || !got.chunk) {
                    ++wrong;
                    // Without an answer there is no chunk to read, so the round is counted as
                    // wrong and skipped.
                    continue;
                }
                const auto span = got.chunk->sample_span(round % 8);
                if (bytes(span.begin(), span.end()) != samples_of(c * 17, 8, 500)[round % 8].data) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // After the joins no chunk is in use, and a release at or over the budget drops idle chunks,
    // so the total must have come back under it.
    EXPECT_LE(cache.used_bytes(), 10000u);
}

} // namespace
