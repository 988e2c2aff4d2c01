// The descriptor cache of local reads: bounded, evicting without closing a
// descriptor still in use, reporting files it cannot open, and batches of
// positioned reads that fill every destination or report the short one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/local/open_file_cache.hpp"

namespace {

class open_file_cache_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_open_files_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A file of `size` bytes where byte i holds (i + seed) % 251.
    std::string make_file(const std::string& name, std::size_t size, int seed = 0)
    {
        const auto path = (root_ / name).string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>((i + static_cast<std::size_t>(seed)) % 251));
        }
        return path;
    }

    static bool holds_pattern(const std::vector<std::uint8_t>& bytes, std::uint64_t offset, int seed = 0)
    {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != (offset + i + static_cast<std::uint64_t>(seed)) % 251) {
                return false;
            }
        }
        return true;
    }

    std::filesystem::path root_;
};

TEST_F(open_file_cache_test, stays_within_its_bound_and_keeps_an_evicted_descriptor_readable_while_held)
{
    storage::open_file_cache cache(2);
    const auto first = make_file("a", 1000);
    const auto held = cache.open(first);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(cache.open(first), held);
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(cache.open(make_file("f" + std::to_string(i), 10)), nullptr);
        EXPECT_LE(cache.size(), 2u);
    }
    // Evicted and its file removed: the descriptor still serves the bytes.
    std::filesystem::remove(first);
    std::vector<std::uint8_t> bytes(100);
    ASSERT_TRUE(held->read_exact(bytes, 500));
    EXPECT_TRUE(holds_pattern(bytes, 500));
    EXPECT_EQ(cache.open(first), nullptr);
}

TEST_F(open_file_cache_test, batches_fill_every_destination_or_report_a_short_file)
{
    storage::open_file_cache cache(8);
    const auto a = cache.open(make_file("a", 70000, 1));
    const auto b = cache.open(make_file("b", 300, 2));
    ASSERT_TRUE(a && b);
    struct case_row {
        const char* name;
        std::size_t reads;
        bool past_the_end;
    };
    // Fewer reads than a ring batch, a few batches of the ring, and one read
    // that runs past the end of "b".
    for (const auto& c : {case_row{"few", 2, false}, case_row{"many", 150, false}, case_row{"short", 9, true}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(7);
        std::vector<std::vector<std::uint8_t>> buffers(c.reads);
        std::vector<storage::positioned_read> reads;
        std::vector<std::pair<std::uint64_t, int>> expected;
        for (std::size_t i = 0; i < c.reads; ++i) {
            const bool on_a = i % 2 == 0;
            const std::uint64_t size = on_a ? 1 + random() % 4096 : 1 + random() % 100;
            const std::uint64_t offset = on_a ? random() % (70000 - size) : random() % (300 - size);
            buffers[i].resize(size);
            reads.push_back({on_a ? a.get() : b.get(), buffers[i], offset});
            expected.emplace_back(offset, on_a ? 1 : 2);
        }
        if (c.past_the_end) {
            buffers.back().resize(50);
            reads.back() = {b.get(), buffers.back(), 280};
        }
        const bool ok = storage::read_all(reads);
        EXPECT_EQ(ok, !c.past_the_end);
        if (ok) {
            for (std::size_t i = 0; i < c.reads; ++i) {
                EXPECT_TRUE(holds_pattern(buffers[i], expected[i].first, expected[i].second)) << i;
            }
        }
    }
}

// A forked child shares the mapped rings of its parent: batches on both
// sides of a fork, in the child and again in the parent, read right.
TEST_F(open_file_cache_test, batches_read_right_in_a_forked_child_and_in_its_parent)
{
    storage::open_file_cache cache(4);
    const auto file = cache.open(make_file("a", 4096, 3));
    ASSERT_NE(file, nullptr);
    const auto batch = [&] {
        std::vector<std::vector<std::uint8_t>> buffers(8, std::vector<std::uint8_t>(100));
        std::vector<storage::positioned_read> reads;
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            reads.push_back({file.get(), buffers[i], 400 * i});
        }
        if (!storage::read_all(reads)) {
            return false;
        }
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            if (!holds_pattern(buffers[i], 400 * i, 3)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(batch());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(batch() && batch() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(batch());
}

// Readers read through descriptors while another thread keeps evicting
// them by opening other files and removing the ones it opened: every read
// returns the file's bytes, and no descriptor is closed under a reader.
TEST_F(open_file_cache_test, readers_race_evictions_and_removals)
{
    storage::open_file_cache cache(4);
    std::vector<std::string> lasting;
    for (int i = 0; i < 6; ++i) {
        lasting.push_back(make_file("l" + std::to_string(i), 8192, i));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    const auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            const int which = static_cast<int>(random() % lasting.size());
            std::vector<std::vector<std::uint8_t>> buffers(6, std::vector<std::uint8_t>(64));
            std::vector<storage::positioned_read> reads;
            const auto file = cache.open(lasting[static_cast<std::size_t>(which)]);
            if (!file) {
                failures.fetch_add(1);
                continue;
            }
            for (auto& buffer : buffers) {
                reads.push_back({file.get(), buffer, random() % 8000});
            }
            if (!storage::read_all(reads)) {
                failures.fetch_add(1);
                continue;
            }
            for (std::size_t i = 0; i < buffers.size(); ++i) {
                if (!holds_pattern(buffers[i], reads[i].offset, which)) {
                    failures.fetch_add(1);
                }
            }
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 4; ++i) {
        readers.emplace_back(reader, i);
    }
    for (int round = 0; round < 300; ++round) {
        const auto path = make_file("t" + std::to_string(round), 16);
        EXPECT_NE(cache.open(path), nullptr);
        std::filesystem::remove(path);
    }
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(cache.size(), 4u);
}

// Threads that keep finding descriptors in the cache hold its lock most of
// the time, so most forks below catch one of them holding it: every child
// must still open a file through the cache and read it, and the parent's
// threads carry on.
TEST_F(open_file_cache_test, children_forked_beside_lookups_open_and_read_through_the_cache)
{
    storage::open_file_cache cache(8);
    const auto hot = make_file("hot", 512, 5);
    const auto cold = make_file("cold", 512, 6);
    ASSERT_NE(cache.open(hot), nullptr);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> lookups{0};
    std::vector<std::thread> finders;
    for (int i = 0; i < 3; ++i) {
        finders.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                if (cache.open(hot) != nullptr) {
                    lookups.fetch_add(1, std::memory_order_relaxed);
                }
            }
        });
    }
    while (lookups.load() < 1000) {
        std::this_thread::yield();
    }
    int hung_or_failed = 0;
    for (int round = 0; round < 100; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(5); // a child left waiting on the lock ends with a signal
            std::vector<std::uint8_t> bytes(100);
            const auto found = cache.open(hot);
            const auto opened = cache.open(cold);
            const bool ok = found && opened && found->read_exact(bytes, 200) && holds_pattern(bytes, 200, 5) &&
                            opened->read_exact(bytes, 300) && holds_pattern(bytes, 300, 6);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++hung_or_failed;
        }
    }
    const auto before = lookups.load();
    while (lookups.load() < before + 1000) {
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : finders) {
        t.join();
    }
    EXPECT_EQ(hung_or_failed, 0);
}

} // namespace

namespace {

class read_ahead_test : public open_file_cache_test {};

// A loop reading a file in order claims each stretch ahead once: a claim
// covers the window, a read that goes on within it claims nothing until
// half of it is read, and a read elsewhere in the file starts afresh.
TEST_F(read_ahead_test, claims_follow_a_reader_in_order_and_start_afresh_after_a_jump)
{
    const auto path = make_file("ahead", 4 << 20);
    auto file = storage::shared_open_files().open(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->continues_reading(31, 4096));
    EXPECT_EQ(file->claim_read_ahead(4127, 4127 + 65536), std::optional<std::uint64_t>(4127));
    EXPECT_TRUE(file->continues_reading(4127, 4096));
    EXPECT_EQ(file->claim_read_ahead(8223, 8223 + 65536), std::nullopt);
    // Past half of the announced window: only the bytes after it.
    EXPECT_TRUE(file->continues_reading(40000, 4096));
    EXPECT_EQ(file->claim_read_ahead(44096, 44096 + 65536), std::optional<std::uint64_t>(4127 + 65536));
    // Reads a few batches out of order still continue the loop.
    EXPECT_TRUE(file->continues_reading(36000, 4096));
    // A jump back (a new pass) is no continuation and forgets the claims.
    EXPECT_TRUE(file->continues_reading(40096, 3 << 20));
    EXPECT_FALSE(file->continues_reading(31, 4096));
    EXPECT_TRUE(file->continues_reading(4127, 4096));
    EXPECT_EQ(file->claim_read_ahead(8223, 8223 + 65536), std::optional<std::uint64_t>(8223));
    EXPECT_EQ(file->claim_read_ahead(10, 10), std::nullopt);
}

// Threads copy consecutive stretches of one mapped file out of order, each
// noting its read, claiming and announcing the bytes ahead, while another
// drops the file's pages: every copy holds the file's bytes.
TEST_F(read_ahead_test, stress_copies_and_announcements_on_many_threads)
{
    constexpr std::size_t size = 8 << 20;
    const auto path = make_file("loop", size, 3);
    auto file = storage::shared_open_files().open(path);
    ASSERT_TRUE(file);
    constexpr std::size_t step = 64 << 10;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread dropper([&] {
        while (!done.load()) {
            ::posix_fadvise(file->descriptor(), 0, 0, POSIX_FADV_DONTNEED);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            std::vector<std::uint8_t> into(step);
            for (auto at = next.fetch_add(step); at + step <= size; at = next.fetch_add(step)) {
                if (file->continues_reading(at, step)) {
                    if (const auto from = file->claim_read_ahead(at + step, std::min(size, at + step + (1 << 20)))) {
                        file->announce(*from, std::min(size, at + step + (1 << 20)));
                    }
                }
                const storage::guarded_copy_item item{at, into.data(), step};
                if (file->copy_mapped({&item, 1}, size) != storage::open_file::copy_outcome::copied ||
                    !holds_pattern(into, at, 3)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    done = true;
    dropper.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
