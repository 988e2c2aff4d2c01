/*
 * Changes the byte budget of a live chunk cache and checks which chunks stay and how many bytes
 * are counted. Chunks of known size are written to a memory store and requested through the cache.
 * A chunk is in use while a caller holds the returned pointer and idle afterwards. Once the held
 * bytes reach the budget, idle chunks are dropped in order of release until the total is below
 * half the budget, while chunks in use stay and still count.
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
#include "vek/former_writer.hpp"

namespace {

using namespace std::chrono_literals;
using former_writer::bytes;
using former_writer::sample;

// One-sample chunks "t/chunks/<i>" of `kilobytes[i]` thousand bytes each.
class sized_chunks {
public:
    // The running number gives each instance a store name of its own, so chunks from one case
    // cannot turn up in the next. Every write is waited for, which means a request made after
    // construction finds its file.
    explicit sized_chunks(const std::vector<std::size_t>& kilobytes)
        : store_(storage::get_memory_store("former-budget-" + std::to_string(next_++)))
        , reader_(std::make_shared<storage::memory_reader>(store_, "ds"))
    {
        const auto writer = std::make_shared<storage::memory_writer>(store_, "ds");
        for (std::size_t i = 0; i < kilobytes.size(); ++i) {
            const sample s{{static_cast<std::uint32_t>(kilobytes[i] * 1000)},
                           bytes(kilobytes[i] * 1000, static_cast<std::uint8_t>(i + 1))};
            const auto file = former_writer::plain_chunk({s});
            auto done = async::to_std_future(writer->put(
                path(i), base::read_buffer::copy_of(std::span<const std::uint8_t>(file.data(), file.size()))));
            EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
            done.get();
        }
    }

    static std::string path(std::size_t i) { return "t/chunks/" + std::to_string(i); }

    // The caller keeps the chunk in use for as long as it holds the result. The callback shares
    // ownership of the promise, so the promise outlives set_value even when this thread has
    // already taken the result and returned.
    std::shared_ptr<const vek::decoded_chunk> request(vek::chunk_cache& cache, std::size_t i) const
    {
        auto promise = std::make_shared<std::promise<std::shared_ptr<const vek::decoded_chunk>>>();
        cache.request(reader_, path(i), {1, 1, 0, 0},
                      [promise](std::shared_ptr<const vek::decoded_chunk> c, std::exception_ptr e) {
                          EXPECT_FALSE(e);
                          promise->set_value(std::move(c));
                      });
        auto future = promise->get_future();
        EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
        return future.get();
    }

private:
    static inline std::atomic<int> next_{0};
    std::shared_ptr<storage::memory_store> store_;
    std::shared_ptr<storage::reader> reader_;
};

TEST(cache_budget, a_smaller_budget_drops_idle_chunks_at_once_oldest_release_first)
{
    struct budget_case {
        const char* name;
        std::uint64_t budget;
        std::vector<bool> kept; // chunks 0, 1, 2 (released in that order); 3 stays in use
        std::uint64_t used;
    };
    // Four chunks of 50 000, 10 000, 10 000 and 30 000 bytes: 100 000 held.
    const std::vector<budget_case> cases = {
        {"a budget above what is held drops nothing", 200000, {true, true, true}, 100000},
        {"reaching the budget drops until below half", 100000, {false, false, true}, 40000},
        {"the size of the chunk in use drops every idle one", 30000, {false, false, false}, 30000},
        {"no budget keeps nothing idle", 0, {false, false, false}, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const sized_chunks stored({50, 10, 10, 30});
        vek::chunk_cache cache;
        EXPECT_EQ(cache.budget(), vek::chunk_cache::default_budget);
        for (std::size_t i = 0; i < 3; ++i) {
            // The returned pointer dies at the end of this statement, which releases the chunk.
            // The loop therefore fixes the release order as 0, 1, 2.
            ASSERT_TRUE(stored.request(cache, i));
        }
        // Holding this pointer keeps chunk 3 in use through the budget change, so it has to
        // survive even a budget of 0.
        const auto busy = stored.request(cache, 3);
        ASSERT_EQ(cache.used_bytes(), 100000u);

        cache.set_budget(c.budget);
        EXPECT_EQ(cache.budget(), c.budget);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(cache.holds(sized_chunks::path(i)), c.kept[i]) << i;
        }
        EXPECT_TRUE(cache.holds(sized_chunks::path(3)));
        EXPECT_EQ(cache.used_bytes(), c.used);
        // The chunk in use reads back whole.
        EXPECT_EQ(busy->sample_span(0).size(), 30000u);
    }
}

TEST(cache_budget, later_loads_and_releases_follow_the_new_budget)
{
    const sized_chunks stored({30, 30, 30});
    vek::chunk_cache cache(1000000);
    cache.set_budget(50000);
    // One chunk of 30000 bytes is under the budget of 50000, so it stays after its release. The
    // next load brings the total to 60000.
    ASSERT_TRUE(stored.request(cache, 0));
    EXPECT_TRUE(cache.holds(sized_chunks::path(0)));
    // The second load reaches the budget: the idle first chunk goes.
    ASSERT_TRUE(stored.request(cache, 1));
    EXPECT_FALSE(cache.holds(sized_chunks::path(0)));
    EXPECT_TRUE(cache.holds(sized_chunks::path(1)));
    // Raised again, three chunks fit.
    cache.set_budget(1000000);
    ASSERT_TRUE(stored.request(cache, 0));
    ASSERT_TRUE(stored.request(cache, 2));
    // Chunk 1 was never dropped, so it still counts beside the two just loaded: 3 times 30000.
    EXPECT_EQ(cache.used_bytes(), 90000u);
}

// Three readers walk the same six chunks, each starting one further on, while this thread switches
// the budget between nothing and 25000 bytes. A chunk may be dropped and loaded again at any
// moment, but each pointer handed out must give its full 10000 bytes.
TEST(cache_budget, budget_changes_while_other_threads_read_keep_the_accounts_whole)
{
    const sized_chunks stored({10, 10, 10, 10, 10, 10});
    vek::chunk_cache cache;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            // The loop ends at the stop flag or after 400 rounds, whichever comes first.
            for (int i = 0; !stop && i < 400; ++i) {
                const auto chunk = stored.request(cache, static_cast<std::size_t>((t + i) % 6));
                if (!chunk || chunk->sample_span(0).size() != 10000u) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        cache.set_budget(i % 2 == 0 ? 0 : 25000);
    }
    stop = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // Nothing is in use now: with no budget nothing stays.
    cache.set_budget(0);
    // The loop above ended on a budget of 25000, so idle chunks could still be held until the
    // budget became 0. Bytes added or taken off twice during the race would leave a total other
    // than zero here.
    EXPECT_EQ(cache.used_bytes(), 0u);
}

} // namespace
