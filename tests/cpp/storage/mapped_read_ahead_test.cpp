// Bytes a loop reads next, announced through a local file's open
// descriptor: faulted into the file's mapping in the background, the copies
// that follow give the bytes written, a file shortened under the mapping is
// reported by the copy rather than ending the process, and later
// announcements still run.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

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

#include <gtest/gtest.h>

#include "storage/local/guarded_copy.hpp"
#include "storage/local/open_file_cache.hpp"
#include "storage/local/read_ahead_owner.hpp"

namespace {

using outcome = storage::open_file::copy_outcome;
constexpr std::uint64_t page = 4096;

// Byte i of file `file`: every file and offset differs, so a byte of the
// wrong file or place shows.
std::uint8_t byte_at(std::size_t file, std::uint64_t offset)
{
    auto x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (file + 7) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

// Writes the file back and drops it from the page cache.
void drop_cached(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// How many pages of [from, end) of the mapping the page cache holds.
std::uint64_t resident_pages(const storage::file_mapping& map, std::uint64_t from, std::uint64_t end)
{
    const auto first = from / page * page;
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    if (::mincore(const_cast<std::uint8_t*>(map.data()) + first, end - first, resident.data()) != 0) {
        return 0;
    }
    std::uint64_t held = 0;
    for (const auto r : resident) {
        held += r & 1;
    }
    return held;
}

// How many pages of [from, end) the page cache holds, the file's last page
// left out: the mapping reads that one when it is made, to hold a copy of it.
std::uint64_t resident_before_last_page(const storage::file_mapping& map, std::uint64_t from, std::uint64_t end)
{
    const auto last = (map.length() - 1) / page * page;
    return from < last ? resident_pages(map, from, std::min(end, last)) : 0;
}

// Whether every page of [from, end) is cached within a few seconds.
bool all_resident_soon(const storage::file_mapping& map, std::uint64_t from, std::uint64_t end)
{
    const auto pages = (end + page - 1) / page - from / page;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (resident_pages(map, from, end) < pages) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class mapped_read_ahead_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_read_ahead_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string make_file(std::size_t file, std::uint64_t size)
    {
        const auto path = (root_ / ("f" + std::to_string(file))).string();
        std::vector<char> bytes(size);
        for (std::uint64_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>(byte_at(file, i));
        }
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }

    // The bytes of [offset, offset + out.size()) of file `file` that differ
    // from those written.
    static std::size_t wrong_bytes(std::size_t file, const std::vector<std::uint8_t>& out, std::uint64_t offset)
    {
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            wrong += out[i] != byte_at(file, offset + i);
        }
        return wrong;
    }

    // Opens a random one of `paths` through `cache`, announces a random range
    // of it of at most `span` bytes and copies up to `cap` bytes of that
    // range: counts a failed open or copy in `failed`, and the copied bytes
    // that differ from those written in `wrong`.
    static void announce_and_check(storage::open_file_cache& cache, const std::vector<std::string>& paths,
                                   std::uint64_t size, std::mt19937_64& random, std::uint64_t span, std::uint64_t cap,
                                   std::vector<std::uint8_t>& out, std::atomic<std::size_t>& failed,
                                   std::atomic<std::size_t>& wrong)
    {
        const auto f = random() % paths.size();
        const auto file = cache.open(paths[f]);
        if (file == nullptr) {
            ++failed;
            return;
        }
        const auto from = random() % size;
        const auto end = std::min(size, from + random() % span + 1);
        file->announce(from, end);
        out.assign(std::min<std::uint64_t>(end - from, cap), 0);
        const storage::guarded_copy_batch batch;
        const storage::guarded_copy_item item{from, out.data(), out.size()};
        if (file->copy_mapped({&item, 1}, size) != outcome::copied) {
            ++failed;
            return;
        }
        wrong += wrong_bytes(f, out, from);
    }

    std::filesystem::path root_;
};

TEST_F(mapped_read_ahead_test, announced_bytes_of_a_cold_file_come_into_the_cache_and_copy_as_written)
{
    // Over 2 MB: the ranges cross the large pages a fresh file is read in.
    const std::uint64_t size = (std::uint64_t{5} << 20) + 1234;
    struct range_case {
        const char* name;
        std::uint64_t from;
        std::uint64_t end;
    };
    const std::vector<range_case> cases{
        {"the whole file", 0, size},
        {"unaligned middle", 3 * page + 17, (std::uint64_t{3} << 20) + 5},
        {"the last bytes", size - 300, size},
        {"one byte", page * 100 + 9, page * 100 + 10},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& rc = cases[c];
        SCOPED_TRACE(rc.name);
        const auto path = make_file(c, size);
        drop_cached(path);
        storage::open_file_cache cache(4);
        const auto file = cache.open(path);
        ASSERT_NE(file, nullptr);
        const auto map = file->mapping(size);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(resident_before_last_page(*map, rc.from, rc.end), 0u) << "the file should start cold";
        file->announce(rc.from, rc.end);
        EXPECT_TRUE(all_resident_soon(*map, rc.from, rc.end));
        std::vector<std::uint8_t> out(rc.end - rc.from);
        const storage::guarded_copy_batch batch;
        const storage::guarded_copy_item item{rc.from, out.data(), out.size()};
        ASSERT_EQ(file->copy_mapped({&item, 1}, size), outcome::copied);
        EXPECT_EQ(wrong_bytes(c, out, rc.from), 0u);
    }
}

TEST_F(mapped_read_ahead_test, a_file_not_yet_mapped_is_mapped_and_read_ahead_when_announced)
{
    const std::uint64_t size = std::uint64_t{3} << 20;
    const auto path = make_file(0, size);
    drop_cached(path);
    storage::open_file_cache cache(4);
    const auto file = cache.open(path);
    file->announce(page, size - page);
    const auto map = file->mapping(size);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(all_resident_soon(*map, page, size - page));
}

TEST_F(mapped_read_ahead_test, a_file_shortened_before_its_read_ahead_is_reported_by_the_copy_and_later_ones_run)
{
    const std::uint64_t size = std::uint64_t{4} << 20;
    const auto path = make_file(0, size);
    drop_cached(path);
    storage::open_file_cache cache(4);
    const auto file = cache.open(path);
    ASSERT_NE(file->mapping(size), nullptr);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size / 4)), 0);
    // The bytes past the new end cannot be read: the read ahead gives up
    // on them without a signal, and the copy reports the short file.
    file->announce(0, size);
    std::vector<std::uint8_t> out(page);
    const storage::guarded_copy_batch batch;
    const storage::guarded_copy_item past{size / 2, out.data(), out.size()};
    EXPECT_EQ(file->copy_mapped({&past, 1}, size), outcome::faulted);
    EXPECT_FALSE(file->read_exact(out, size / 2));
    // What the file still holds reads as written.
    ASSERT_TRUE(file->read_exact(out, size / 8));
    EXPECT_EQ(wrong_bytes(0, out, size / 8), 0u);

    // Later announcements of other files still run.
    const auto other_path = make_file(1, size);
    drop_cached(other_path);
    const auto other = cache.open(other_path);
    const auto map = other->mapping(size);
    ASSERT_NE(map, nullptr);
    other->announce(0, size);
    EXPECT_TRUE(all_resident_soon(*map, 0, size));
    const storage::guarded_copy_item item{size - page, out.data(), out.size()};
    ASSERT_EQ(other->copy_mapped({&item, 1}, size), outcome::copied);
    EXPECT_EQ(wrong_bytes(1, out, size - page), 0u);
}

TEST_F(mapped_read_ahead_test, ranges_asked_for_by_a_loop_that_has_ended_are_dropped_unread)
{
    const std::uint64_t size = (std::uint64_t{3} << 20) + 555;
    struct owner_case {
        const char* name;
        // The owner of the scope the range is asked for under, none, or an
        // ended one; with `nested`, under an inner scope inside it.
        enum { no_scope, live, ended } outer;
        bool nested_live;
        bool read;
    };
    const std::vector<owner_case> cases{
        {"outside any scope", owner_case::no_scope, false, true},
        {"a loop still going", owner_case::live, false, true},
        {"a loop that has ended", owner_case::ended, false, false},
        {"a loop going inside one that ended", owner_case::ended, true, true},
    };
    storage::open_file_cache cache(16);
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& oc = cases[c];
        SCOPED_TRACE(oc.name);
        // Two files asked for the same way, then one outside any scope: the
        // ranges run in the order asked for, so once the last is cached the
        // first two were read or dropped.
        std::vector<std::shared_ptr<const storage::open_file>> files;
        std::vector<std::shared_ptr<const storage::file_mapping>> maps;
        for (std::size_t f = 0; f < 3; ++f) {
            const auto path = make_file(10 * c + f, size);
            drop_cached(path);
            files.push_back(cache.open(path));
            ASSERT_NE(files.back(), nullptr);
            maps.push_back(files.back()->mapping(size));
            ASSERT_NE(maps.back(), nullptr);
            ASSERT_EQ(resident_before_last_page(*maps.back(), 0, size), 0u) << "the files should start cold";
        }
        // Alive until the ranges have had their turns.
        const auto loop = std::make_shared<const int>(0);
        {
            std::optional<storage::read_ahead_owner> outer;
            if (oc.outer == owner_case::live) {
                outer.emplace(loop);
            } else if (oc.outer == owner_case::ended) {
                outer.emplace(nullptr);
            }
            std::optional<storage::read_ahead_owner> inner;
            if (oc.nested_live) {
                inner.emplace(loop);
            }
            files[0]->announce(0, size);
            files[1]->announce(0, size);
        }
        files[2]->announce(0, size);
        ASSERT_TRUE(all_resident_soon(*maps[2], 0, size));
        if (oc.read) {
            EXPECT_TRUE(all_resident_soon(*maps[0], 0, size));
            EXPECT_TRUE(all_resident_soon(*maps[1], 0, size));
        } else {
            EXPECT_EQ(resident_before_last_page(*maps[0], 0, size), 0u);
            EXPECT_EQ(resident_before_last_page(*maps[1], 0, size), 0u);
        }
        // Whatever was dropped still copies as written.
        std::vector<std::uint8_t> out(64 << 10);
        const storage::guarded_copy_batch batch;
        const storage::guarded_copy_item item{size - out.size(), out.data(), out.size()};
        ASSERT_EQ(files[1]->copy_mapped({&item, 1}, size), outcome::copied);
        EXPECT_EQ(wrong_bytes(10 * c + 1, out, size - out.size()), 0u);
    }
}

TEST_F(mapped_read_ahead_test, stress_loops_end_while_their_ranges_wait_and_others_are_read)
{
    constexpr std::size_t files = 6;
    const std::uint64_t size = (std::uint64_t{2} << 20) + 999;
    std::vector<std::string> paths;
    for (std::size_t f = 0; f < files; ++f) {
        paths.push_back(make_file(f, size));
    }
    storage::open_file_cache cache(files);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> wrong{0};
    std::atomic<std::size_t> failed{0};
    std::thread dropper([&] {
        for (std::size_t round = 0; !stop.load(); ++round) {
            drop_cached(paths[round % files]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> loops;
    for (unsigned t = 0; t < 6; ++t) {
        loops.emplace_back([&, t] {
            std::mt19937_64 random(t + 11);
            std::vector<std::uint8_t> out;
            for (int i = 0; i < 60; ++i) {
                // Each loop asks for ranges of a few files under its own
                // owner, and ends at once, after a copy, or after several.
                auto loop = std::make_shared<const int>(i);
                const storage::read_ahead_owner owner(loop);
                const auto asks = 1 + random() % 4;
                const auto end_after = random() % (asks + 1);
                for (std::uint64_t k = 0; k < asks; ++k) {
                    if (k == end_after) {
                        loop.reset();
                    }
                    announce_and_check(cache, paths, size, random, std::uint64_t{1} << 20, 32 << 10, out, failed,
                                       wrong);
                }
            }
        });
    }
    for (auto& l : loops) {
        l.join();
    }
    stop = true;
    dropper.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    // The order still runs ranges asked for afterwards.
    const auto path = make_file(files, size);
    drop_cached(path);
    const auto file = cache.open(path);
    const auto map = file->mapping(size);
    ASSERT_NE(map, nullptr);
    file->announce(0, size);
    EXPECT_TRUE(all_resident_soon(*map, 0, size));
}

TEST_F(mapped_read_ahead_test, stress_threads_announce_and_copy_while_files_are_dropped_and_evicted)
{
    constexpr std::size_t files = 6;
    const std::uint64_t size = (std::uint64_t{3} << 20) + 777;
    std::vector<std::string> paths;
    for (std::size_t f = 0; f < files; ++f) {
        paths.push_back(make_file(f, size));
    }
    // Fewer descriptors than files: evicted ones are let go while their
    // read ahead may still be waiting.
    storage::open_file_cache cache(3);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> wrong{0};
    std::atomic<std::size_t> failed{0};
    std::thread dropper([&] {
        for (std::size_t round = 0; !stop.load(); ++round) {
            drop_cached(paths[round % files]);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 random(t + 1);
            std::vector<std::uint8_t> out;
            for (int i = 0; i < 150; ++i) {
                announce_and_check(cache, paths, size, random, std::uint64_t{2} << 20, 64 << 10, out, failed, wrong);
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    stop = true;
    dropper.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
}

} // namespace
