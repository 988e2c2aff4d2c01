#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/dispatch/exceptions.hpp"
#include "storage/local/filesystem_reader.hpp"
#include "test_support.hpp"

namespace {

using namespace storage_test;
namespace fs = std::filesystem;

// The byte at `offset` of file `file`: every file and offset differs, so a
// byte of the wrong file or place shows.
std::uint8_t byte_at(std::size_t file, std::uint64_t offset)
{
    auto x = (offset + 1) * 0x9E3779B97F4A7C15ull ^ (file + 7) * 0xC2B2AE3D27D4EB4Full;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

// Writes the files back and drops them from the page cache, so that their
// next reads go to the disk.
void drop_cached(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

class ordered_reads : public ::testing::Test {
protected:
    // Files of 2.5 MB and more: every read of one is past the size below
    // which reads of cold bytes skip the ordered turn.
    static constexpr std::size_t file_count = 12;
    static std::uint64_t file_bytes(std::size_t file) { return (std::uint64_t{5} << 19) + file * 4099; }

    void SetUp() override
    {
        for (std::size_t f = 0; f < file_count; ++f) {
            std::vector<char> bytes(file_bytes(f));
            for (std::uint64_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<char>(byte_at(f, i));
            }
            const auto path = dir.path() / name(f);
            fs::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }

    static std::string name(std::size_t file) { return "d" + std::to_string(file % 3) + "/f" + std::to_string(file); }

    void drop_all()
    {
        for (std::size_t f = 0; f < file_count; ++f) {
            drop_cached(dir.path() / name(f));
        }
    }

    // Bytes [start, end) of file `f`, read into a buffer of their own; the
    // number of bytes that differ from those written.
    struct read_case {
        std::size_t file;
        std::int64_t start;
        std::int64_t end;
        std::shared_ptr<std::vector<std::uint8_t>> into;
    };
    static std::size_t wrong_bytes(const read_case& c)
    {
        std::size_t wrong = 0;
        for (std::int64_t i = c.start; i < c.end; ++i) {
            wrong += (*c.into)[static_cast<std::size_t>(i - c.start)] != byte_at(c.file, static_cast<std::uint64_t>(i));
        }
        return wrong;
    }
    // Into the case's buffer if it has one, else into a new one.
    async::promise<void> start(read_case& c)
    {
        if (!c.into) {
            c.into = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(c.end - c.start), 0xEE);
        }
        storage::fetch_options options;
        options.destination_owner = c.into;
        return reader->download_into(name(c.file), std::span(*c.into), {c.start, c.end}, options);
    }
    // Whole reads of files first .. file_count - 1 into `cases`, all started
    // before any is awaited.
    std::vector<async::promise<void>> start_whole_reads(std::vector<read_case>& cases, std::size_t first = 0)
    {
        for (std::size_t f = first; f < file_count; ++f) {
            cases.push_back({f, 0, static_cast<std::int64_t>(file_bytes(f)), {}});
        }
        std::vector<async::promise<void>> reads;
        for (auto& c : cases) {
            reads.push_back(start(c));
        }
        return reads;
    }

    // Awaits each read: one of a file `was_cut` says was cut may raise (cut
    // before its bytes were copied) or give the bytes written; every other
    // gives the bytes written.
    template <typename Cut>
    static void expect_whole_or_cut(std::vector<async::promise<void>>& reads, const std::vector<read_case>& cases,
                                    Cut was_cut)
    {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            if (!was_cut(cases[i])) {
                await(std::move(reads[i]));
                EXPECT_EQ(wrong_bytes(cases[i]), 0u);
                continue;
            }
            try {
                await(std::move(reads[i]));
                EXPECT_EQ(wrong_bytes(cases[i]), 0u);
            } catch (const storage::exception&) {
            }
        }
    }

    temp_dir dir;
    std::shared_ptr<storage::filesystem_reader> reader = std::make_shared<storage::filesystem_reader>(dir.root());
};

TEST_F(ordered_reads, many_reads_of_cold_warm_and_half_cached_files_read_the_bytes_written)
{
    drop_all();
    // Half of some files in the cache: their reads copy that half at once
    // and wait their turn for the rest.
    for (std::size_t f = 0; f < file_count; f += 3) {
        read_case warm{f, 0, static_cast<std::int64_t>(file_bytes(f) / 2), {}};
        await(start(warm));
    }
    std::vector<read_case> cases;
    for (std::size_t f = 0; f < file_count; ++f) {
        const auto size = static_cast<std::int64_t>(file_bytes(f));
        cases.push_back({f, 0, size, {}});
        cases.push_back({f, 31, size - 17, {}});
    }
    std::vector<async::promise<void>> reads;
    for (auto& c : cases) {
        reads.push_back(start(c));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << name(cases[i].file) << " [" << cases[i].start << ", " << cases[i].end
                                        << ")");
        await(std::move(reads[i]));
        EXPECT_EQ(wrong_bytes(cases[i]), 0u);
    }
}

TEST_F(ordered_reads, failures_of_large_reads_are_reported_and_leave_later_reads_whole)
{
    drop_all();
    const auto size = static_cast<std::int64_t>(file_bytes(0));
    struct failing {
        std::string key;
        std::int64_t start;
        std::int64_t end;
    };
    const failing table[] = {
        {"d0/missing", 0, size},   // no such file
        {name(0), 0, size + 1},    // past the end
        {name(0), size, size - 1}, // end before start
        {"d0", 0, 10},             // a directory
    };
    for (const auto& f : table) {
        SCOPED_TRACE(f.key);
        auto into = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size + 1));
        storage::fetch_options options;
        options.destination_owner = into;
        EXPECT_THROW(await(reader->download_into(f.key, std::span(*into), {f.start, f.end}, options)),
                     storage::exception);
    }
    EXPECT_THROW(await(reader->download_into("d0/missing", {}, {0, size}, {})), storage::storage_key_not_found);
    // A destination too small is refused before anything is read.
    std::vector<std::uint8_t> small(16, 0xEE);
    EXPECT_THROW(await(reader->download_into(name(0), std::span(small), {0, size}, {})), storage::reader_error);
    EXPECT_EQ(small, std::vector<std::uint8_t>(16, 0xEE));
    // An empty range reads nothing and succeeds.
    await(reader->download_into(name(0), std::span(small), {5, 5}, {}));

    // The failures left no turn taken: cold reads of every other file after
    // them all end, whole.
    std::vector<read_case> cases;
    auto reads = start_whole_reads(cases, 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        await(std::move(reads[i]));
        EXPECT_EQ(wrong_bytes(cases[i]), 0u);
    }
}

// Cold reads take their turns in the order they were asked for; reads
// between them that fail, that the cache serves whole or that are too short
// to wait leave no hole in that order: every read after them ends too.
TEST_F(ordered_reads, reads_that_fail_or_need_no_turn_between_cold_reads_leave_every_later_read_ending)
{
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        drop_all();
        read_case warm{1, 0, static_cast<std::int64_t>(file_bytes(1)), {}};
        await(start(warm));
        enum class kind { cold, missing, past_end, cached, short_read };
        const kind pattern[] = {kind::cold,   kind::missing, kind::cold,       kind::past_end,
                                kind::cached, kind::cold,    kind::short_read, kind::cold};
        std::vector<read_case> cases;
        std::vector<kind> kinds;
        std::vector<async::promise<void>> reads;
        cases.reserve(file_count * 2);
        for (std::size_t f = 2; f < file_count; ++f) {
            const auto k = pattern[f % std::size(pattern)];
            const auto size = static_cast<std::int64_t>(file_bytes(f));
            kinds.push_back(k);
            switch (k) {
            case kind::missing: {
                auto into = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
                storage::fetch_options options;
                options.destination_owner = into;
                cases.push_back({f, 0, size, into});
                reads.push_back(reader->download_into(name(f) + ".gone", std::span(*into), {0, size}, options));
                break;
            }
            case kind::past_end: {
                auto into = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size + 1));
                storage::fetch_options options;
                options.destination_owner = into;
                cases.push_back({f, 0, size + 1, into});
                reads.push_back(reader->download_into(name(f), std::span(*into), {0, size + 1}, options));
                break;
            }
            case kind::cached:
                cases.push_back({1, 5, static_cast<std::int64_t>(file_bytes(1)) - 3, {}});
                reads.push_back(start(cases.back()));
                break;
            case kind::short_read:
                cases.push_back({f, 4097, 4097 + 200'000, {}});
                reads.push_back(start(cases.back()));
                break;
            case kind::cold:
                cases.push_back({f, 3, size, {}});
                reads.push_back(start(cases.back()));
                break;
            }
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(i);
            if (kinds[i] == kind::missing) {
                EXPECT_THROW(await(std::move(reads[i])), storage::storage_key_not_found);
            } else if (kinds[i] == kind::past_end) {
                EXPECT_THROW(await(std::move(reads[i])), storage::exception);
            } else {
                await(std::move(reads[i]));
                EXPECT_EQ(wrong_bytes(cases[i]), 0u);
            }
        }
    }
}

// Files cut while their cold reads wait their turn: each such read either
// ended before the cut with the bytes written or raises, never ends with
// bytes it did not read; the reads of the other files end whole.
TEST_F(ordered_reads, files_cut_while_their_reads_wait_their_turn_raise_or_give_the_bytes_written)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        drop_all();
        std::vector<read_case> cases;
        auto reads = start_whole_reads(cases);
        // The last files' reads queue behind the others.
        const auto cut = [](std::size_t f) { return f + 4 >= file_count; };
        for (std::size_t f = 0; f < file_count; ++f) {
            if (cut(f)) {
                fs::resize_file(dir.path() / name(f), file_bytes(f) / 2 + static_cast<std::uint64_t>(round) * 4096);
            }
        }
        expect_whole_or_cut(reads, cases, [&](const read_case& c) { return cut(c.file); });
    }
}

// Files cut while their cold reads wait their turn, then written back whole:
// a read of a cut file raises or gives the bytes written, and a cold read of
// each file once it is whole again gives every byte written.
TEST_F(ordered_reads, files_cut_under_cold_reads_and_written_back_read_whole_again)
{
    drop_all();
    std::vector<read_case> cases;
    auto reads = start_whole_reads(cases);
    for (std::size_t f = 0; f < file_count; f += 2) {
        fs::resize_file(dir.path() / name(f), file_bytes(f) / 3);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            await(std::move(reads[i]));
            EXPECT_EQ(wrong_bytes(cases[i]), 0u);
        } catch (const storage::exception&) {
            EXPECT_EQ(i % 2, 0u) << "only a cut file's read may fail";
        }
    }
    SetUp();
    drop_all();
    std::vector<read_case> whole;
    auto again = start_whole_reads(whole);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(i);
        await(std::move(again[i]));
        EXPECT_EQ(wrong_bytes(whole[i]), 0u);
    }
}

// The share of a file's first `bytes` that the page cache holds in folios
// larger than a page, as the kernel's page flags tell (needs root, as the
// tests run here). The file's pages are mapped and touched to learn where
// they lie.
double share_in_large_folios(const fs::path& path, std::size_t bytes)
{
    constexpr std::size_t page = 4096;
    constexpr std::uint64_t compound_head = std::uint64_t{1} << 15;
    constexpr std::uint64_t compound_tail = std::uint64_t{1} << 16;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(pagemap, 0);
    EXPECT_GE(flags, 0);
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED);
    std::size_t large = 0;
    std::size_t pages = 0;
    volatile std::uint8_t sink = 0;
    for (std::size_t at = 0; map != MAP_FAILED && at + page <= bytes; at += page, ++pages) {
        sink = static_cast<const std::uint8_t*>(map)[at];
        std::uint64_t entry = 0;
        const auto index = (reinterpret_cast<std::uintptr_t>(map) + at) / page;
        EXPECT_EQ(::pread(pagemap, &entry, sizeof(entry), static_cast<off_t>(index * sizeof(entry))),
                  static_cast<ssize_t>(sizeof(entry)));
        const std::uint64_t frame = entry & ((std::uint64_t{1} << 55) - 1);
        std::uint64_t frame_flags = 0;
        if (frame != 0 && ::pread(flags, &frame_flags, sizeof(frame_flags), static_cast<off_t>(frame * 8)) == 8 &&
            (frame_flags & (compound_head | compound_tail)) != 0) {
            ++large;
        }
    }
    static_cast<void>(sink);
    if (map != MAP_FAILED) {
        ::munmap(map, bytes);
    }
    ::close(flags);
    ::close(pagemap);
    ::close(fd);
    return pages == 0 ? 0.0 : static_cast<double>(large) / static_cast<double>(pages);
}

// What the machine can give right now: the share of `bytes` of the cold file
// in large folios after the kernel has read a mapping of it advised for huge
// pages.
double share_after_a_plain_mapped_read(const fs::path& path, std::size_t bytes)
{
    drop_cached(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    EXPECT_NE(map, MAP_FAILED);
    if (map != MAP_FAILED) {
        ::madvise(map, bytes, MADV_HUGEPAGE);
        EXPECT_EQ(::madvise(map, bytes, MADV_POPULATE_READ), 0);
        ::munmap(map, bytes);
    }
    ::close(fd);
    return share_in_large_folios(path, bytes);
}

// A cold read long enough to wait its turn fills the page cache in large
// folios: filled a page at a time, its cache pages cost one allocation and
// one LRU insertion each, which made cold whole-column reads slower than a
// plain sequential read of one file.
TEST_F(ordered_reads, a_cold_read_fills_the_page_cache_in_large_folios)
{
    // Huge pages turned off for the whole machine: the kernel fills the
    // cache a page at a time whatever a mapping is advised.
    std::string huge_pages;
    std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), huge_pages);
    if (huge_pages.find("[never]") != std::string::npos) {
        GTEST_SKIP() << "transparent huge pages are off on this machine";
    }
    const auto path = dir.path() / "large";
    constexpr std::size_t bytes = std::size_t{8} << 20;
    {
        std::vector<char> content(bytes);
        for (std::size_t i = 0; i < bytes; ++i) {
            content[i] = static_cast<char>(byte_at(99, i));
        }
        std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(bytes));
    }
    // The kernel falls back to small folios while it finds no free 2 MiB
    // of memory (a machine busy with other work), so the best of a few cold
    // reads counts, and where none gets there a plain mapped read between
    // them shows whether the machine could have. Free 2 MiB runs come and go
    // between two reads, so a read that got most of the file in large folios
    // passes even where a plain read later got all of it: a read that fills
    // the cache a page at a time puts none of the file in large folios in
    // any of them.
    double best = 0;
    double possible = 0;
    for (int attempt = 0; attempt < 6 && best <= 0.9; ++attempt) {
        SCOPED_TRACE(attempt);
        drop_cached(path);
        auto into = std::make_shared<std::vector<std::uint8_t>>(bytes - 31);
        storage::fetch_options options;
        options.destination_owner = into;
        await(reader->download_into("large", std::span(*into), {31, static_cast<std::int64_t>(bytes)}, options));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < into->size(); ++i) {
            wrong += (*into)[i] != byte_at(99, i + 31);
        }
        EXPECT_EQ(wrong, 0u);
        best = std::max(best, share_in_large_folios(path, bytes));
        if (best <= 0.9) {
            possible = std::max(possible, share_after_a_plain_mapped_read(path, bytes));
        }
    }
    if (best <= 0.9 && possible > 0.9) {
        EXPECT_GE(best, 0.5) << "a plain mapped read got large folios where the reader's reads got " << best;
    }
}

// Cold reads on a storage pool of one thread, all asked for while the
// thread is held: each read's turn for the disk then comes before the
// copies handed on by the turns before it, which queue up until the turns
// copy their ranges themselves; the queued copies run once the turns are
// done. Every read ends, with the bytes written, and a read of a file cut
// meanwhile raises while those after it end whole.
TEST_F(ordered_reads, cold_reads_on_a_pool_of_one_thread_end_with_the_bytes_written)
{
    scoped_storage_pool one_thread(1);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        SetUp();
        drop_all();
        std::vector<read_case> cases;
        for (std::size_t f = 0; f < file_count; ++f) {
            const auto size = static_cast<std::int64_t>(file_bytes(f));
            cases.push_back({f, static_cast<std::int64_t>(f) * 31, size - 17, {}});
        }
        std::promise<void> gate;
        storage::storage_work_queue().submit([opened = gate.get_future().share()] { opened.wait(); });
        std::vector<async::promise<void>> reads;
        for (auto& c : cases) {
            reads.push_back(start(c));
        }
        gate.set_value();
        const std::size_t cut = round == 1 ? file_count - 2 : file_count;
        if (cut < file_count) {
            fs::resize_file(dir.path() / name(cut), file_bytes(cut) / 2);
        }
        expect_whole_or_cut(reads, cases, [&](const read_case& c) { return c.file == cut; });
    }
}

// The mappings of a process are bounded by the kernel for the whole process
// (an allocator's or an extension's own mapping fails past it), so cold
// reads queued by the hundred map only some of their ranges ahead and the
// rest when their turn comes; all of them read the bytes written.
TEST_F(ordered_reads, cold_reads_queued_by_the_hundred_map_a_bounded_number_of_ranges)
{
    // The process's mappings of the test's files.
    const auto mappings = [root = dir.path().string()] {
        std::ifstream maps("/proc/self/maps");
        std::size_t count = 0;
        for (std::string line; std::getline(maps, line);) {
            count += line.find(root) != std::string::npos;
        }
        return count;
    };
    // Just over the size from which a cold read waits its turn, 270 MB of
    // destinations in all.
    constexpr std::size_t read_count = 260;
    std::vector<read_case> cases;
    cases.reserve(read_count);
    for (std::size_t k = 0; k < read_count; ++k) {
        const auto first = static_cast<std::int64_t>(k % 7);
        const auto end = static_cast<std::int64_t>((std::size_t{1} << 20) + 4096 * (k % 5) + 13);
        cases.push_back({k % file_count, first, end,
                         std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(end - first), 0xEE)});
    }
    drop_all();
    const std::size_t before = mappings();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{before};
    std::thread counter([&] {
        while (!done.load()) {
            const auto now = mappings();
            if (now > most.load()) {
                most = now;
            }
        }
    });
    std::vector<async::promise<void>> reads;
    for (auto& c : cases) {
        reads.push_back(start(c));
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        await(std::move(reads[i]));
        wrong += wrong_bytes(cases[i]);
    }
    done = true;
    counter.join();
    EXPECT_EQ(wrong, 0u);
    // 128 ranges mapped ahead, and those taking their turn or waiting for
    // their copy.
    EXPECT_EQ(before, 0u);
    EXPECT_LE(most.load(), 128u + 4u + 8u + 4u);
}

// Reads from many threads at once, of cold and cached files, large and
// small, while another thread keeps dropping the files from the cache: every
// read ends, with the bytes written.
TEST_F(ordered_reads, stress_reads_on_many_threads_while_the_cache_is_dropped)
{
    constexpr int threads = 6;
    constexpr int reads_per_thread = 12;
    std::atomic<bool> done{false};
    std::thread dropper([&] {
        while (!done.load()) {
            drop_all();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::atomic<std::size_t> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
            std::vector<read_case> cases;
            for (int k = 0; k < reads_per_thread; ++k) {
                const auto f = static_cast<std::size_t>(rng() % file_count);
                const auto size = file_bytes(f);
                const auto a = static_cast<std::int64_t>(rng() % size);
                const auto b = k % 3 == 0 ? std::min<std::int64_t>(a + 4096, static_cast<std::int64_t>(size))
                                          : static_cast<std::int64_t>(size);
                cases.push_back({f, k % 3 == 1 ? 0 : a, b, {}});
            }
            std::vector<async::promise<void>> reads;
            for (auto& c : cases) {
                reads.push_back(start(c));
            }
            for (std::size_t i = 0; i < cases.size(); ++i) {
                await(std::move(reads[i]));
                wrong += wrong_bytes(cases[i]);
            }
        });
    }
    for (auto& r : readers) {
        r.join();
    }
    done = true;
    dropper.join();
    EXPECT_EQ(wrong.load(), 0u);
}

} // namespace
