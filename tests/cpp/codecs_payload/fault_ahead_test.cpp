#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/queue.hpp"
#include "codecs/payload/exception.hpp"
#include "codecs/payload/fault_ahead.hpp"
#include "codecs/payload/lz4_codec.hpp"
#include "support/eventually.hpp"

namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

// The general pool of one test: `workers` threads, or none for 0.
class general_pool {
public:
    explicit general_pool(std::int32_t workers) : previous_(async::general_bg_queue())
    {
        async::set_general_bg_queue(workers > 0 ? async::queue(async::bg_queue(workers)) : async::queue());
    }
    general_pool(const general_pool&) = delete;
    general_pool& operator=(const general_pool&) = delete;
    ~general_pool() { async::set_general_bg_queue(previous_); }

private:
    async::queue previous_;
};

// Fresh anonymous memory, none of it faulted in yet.
class fresh_memory {
public:
    explicit fresh_memory(std::size_t bytes) : bytes_(bytes)
    {
        data_ = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(data_, MAP_FAILED);
    }
    fresh_memory(const fresh_memory&) = delete;
    fresh_memory& operator=(const fresh_memory&) = delete;
    ~fresh_memory() { ::munmap(data_, bytes_); }

    [[nodiscard]] std::uint8_t* data() const { return static_cast<std::uint8_t*>(data_); }

    // The number of its pages in memory.
    [[nodiscard]] std::size_t resident_pages() const
    {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> in((bytes_ + page - 1) / page);
        EXPECT_EQ(::mincore(data_, bytes_, in.data()), 0);
        std::size_t n = 0;
        for (const auto c : in) {
            n += c & 1;
        }
        return n;
    }

private:
    std::size_t bytes_;
    void* data_ = nullptr;
};

std::uint8_t byte_at(std::size_t i)
{
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

// Whatever the size, the offset and the pool, every byte written front to
// back while the pages are faulted in is kept, and the workers are handed
// the pages of outputs of at least 4 MiB only, with two workers or more.
TEST(fault_ahead, keeps_what_is_written_and_helps_large_outputs_only)
{
    struct row {
        std::size_t size;
        std::size_t offset;
        std::int32_t workers;
        bool faulting;
    };
    const row rows[] = {
        {0, 0, 4, false},
        {mib, 0, 4, false},
        {4 * mib - 1, 0, 4, false},
        {4 * mib, 0, 4, true},
        {9 * mib + 123, 4097, 4, true},
        {9 * mib + 123, 4097, 1, false},
        {9 * mib + 123, 4097, 0, false},
        {25 * mib, 65536, 8, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << " bytes at " << r.offset << ", " << r.workers << " workers");
        const general_pool pool(r.workers);
        const fresh_memory memory(r.size + r.offset + 1);
        std::uint8_t* const out = memory.data() + r.offset;
        {
            const codecs::fault_ahead faulting(out, r.size);
            EXPECT_EQ(faulting.faulting(), r.faulting);
            for (std::size_t i = 0; i < r.size; ++i) {
                out[i] = byte_at(i);
            }
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < r.size; ++i) {
            wrong += out[i] != byte_at(i);
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// Nobody writing, the workers alone fault every page of the output in.
TEST(fault_ahead, workers_fault_the_pages_in)
{
    const general_pool pool(4);
    const std::size_t bytes = 8 * mib;
    const fresh_memory memory(bytes);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const codecs::fault_ahead faulting(memory.data(), bytes);
    ASSERT_TRUE(faulting.faulting());
    const auto deadline = std::chrono::steady_clock::now() + test_support::eventually_limit;
    while (memory.resident_pages() < bytes / page && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(memory.resident_pages(), bytes / page);
}

// A worker that starts once the owner is done touches nothing: the owner
// may free or reuse the memory at once.
TEST(fault_ahead, a_late_worker_touches_nothing)
{
    const general_pool pool(2);
    const std::size_t bytes = 8 * mib;
    const fresh_memory memory(bytes);
    // Both workers held, so that the share's worker starts after it closed.
    std::promise<void> release;
    const auto released = release.get_future().share();
    std::atomic<int> held{0};
    for (int w = 0; w < 2; ++w) {
        async::general_bg_queue().submit([released, &held] {
            ++held;
            released.wait();
        });
    }
    while (held.load() < 2) {
        std::this_thread::yield();
    }
    {
        const codecs::fault_ahead faulting(memory.data(), bytes);
        EXPECT_TRUE(faulting.faulting());
    }
    release.set_value();
    // Every task queued before these has started once they have run.
    std::vector<std::future<void>> after;
    for (int w = 0; w < 4; ++w) {
        auto done = std::make_shared<std::promise<void>>();
        after.push_back(done->get_future());
        async::general_bg_queue().submit([done] { done->set_value(); });
    }
    for (auto& f : after) {
        f.wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(memory.resident_pages(), 0u);
}

std::vector<std::uint8_t> text_like(std::size_t n)
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::vector<std::uint8_t> out;
    out.reserve(n + 16);
    std::uint32_t state = 7;
    while (out.size() < n) {
        state = state * 1103515245u + 12345u;
        const char* w = words[(state >> 16) % 8];
        out.insert(out.end(), w, w + std::strlen(w));
        out.push_back(static_cast<std::uint8_t>(' ' + (state >> 28)));
    }
    out.resize(n);
    return out;
}

// Large blocks decode to their bytes from several threads at once while
// the pool faults their outputs in; a corrupt one fails with its message
// and the next decode answers.
TEST(fault_ahead, large_lz4_blocks_from_several_threads)
{
    const general_pool pool(6);
    const auto input = text_like(13 * mib + 7);
    const auto stored = codecs::lz4_compress(input.data(), input.size());
    // Cut short: the block cannot decode to its declared size.
    const std::vector<std::uint8_t> corrupt(stored.begin(),
                                            stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
    std::atomic<int> wrong{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                if ((t + round) % 3 == 0) {
                    try {
                        static_cast<void>(codecs::lz4_decompress(corrupt.data(), corrupt.size(), -1));
                    } catch (const codecs::exception&) {
                        ++refused;
                    }
                }
                const auto out = codecs::lz4_decompress(stored.data(), stored.size(), -1);
                if (out.size() != input.size() || std::memcmp(out.data(), input.data(), input.size()) != 0) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(refused.load(), 4);
}

} // namespace
