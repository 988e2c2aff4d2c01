// Copies out of a local file's bytes after the file was cut (shortened)
// under them, at every kind of place: the bytes written, or a failure, never
// the zeros that the page holding a new end reads as past it. A file written
// again in place is opened afresh by the cache, and copies racing with cuts
// and restores of the file never report wrong bytes as copied.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/local/guarded_copy.hpp"
#include "storage/local/open_file_cache.hpp"
#include "support/cut_and_restore.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::pattern;
using test_support::pattern_byte;

using outcome = storage::open_file::copy_outcome;
constexpr std::size_t page = 4096;

// Whether `bytes` hold the pattern from byte `at` of the file.
bool holds_pattern(const std::uint8_t* bytes, std::size_t size, std::uint64_t at, int seed)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != pattern_byte(at + i, seed)) {
            return false;
        }
    }
    return true;
}

// Writes the file in place: the same inode, cut to nothing and written
// again, as a program rewriting a file without replacing it does.
void write_in_place(const std::filesystem::path& path, std::size_t size, int seed)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << pattern(size, seed);
}

struct cut_case {
    const char* name;
    std::size_t size;
    std::size_t cut;
    // Whether copies still give the bytes written once the file is cut: a
    // small file is held whole, a larger one's last page is held.
    bool copies;
};

const std::vector<cut_case> cut_cases{
    {"less than a page, cut inside", 100, 40, true},
    {"less than a page, cut to nothing", 100, 0, true},
    {"exactly a page, cut inside", page, 1000, true},
    {"exactly a page, one byte short", page, page - 1, true},
    {"exactly a page, cut to nothing", page, 0, true},
    {"a page and a byte, cut at the last page", page + 1, page, false},
    {"a page and a byte, cut inside the first", page + 1, 4000, false},
    {"a few pages, cut inside the last page", 3 * page + 17, 3 * page + 5, true},
    {"a few pages, cut at the last page", 3 * page + 17, 3 * page, false},
    {"a few pages, cut inside the page before the last", 3 * page + 17, 2 * page + 100, false},
    {"a few pages, cut inside the first page", 3 * page + 17, 10, false},
    {"a few pages, cut to nothing", 3 * page + 17, 0, false},
    {"whole pages, one byte short", 5 * page, 5 * page - 1, true},
    {"whole pages, cut inside the last page", 5 * page, 4 * page + 1, true},
    {"whole pages, cut at the last page", 5 * page, 4 * page, false},
    {"whole pages, cut at a page boundary before", 5 * page, 2 * page, false},
};

// [offset, offset + bytes) ranges of the file around the cut and at its ends.
std::vector<std::pair<std::uint64_t, std::size_t>> ranges_around(std::size_t size, std::size_t cut)
{
    std::vector<std::pair<std::uint64_t, std::size_t>> ranges{{0, size}, {0, 10}, {size - 10, 10}};
    if (cut > 0) {
        const auto below = std::min<std::size_t>(cut, 50);
        ranges.emplace_back(cut - below, below);
    }
    if (cut < size) {
        ranges.emplace_back(cut, std::min<std::size_t>(size - cut, 50));
    }
    return ranges;
}

TEST(mapped_cut_test, copies_after_a_cut_give_the_bytes_written_or_fail_never_zeros)
{
    const test_support::temp_dir dir;
    for (std::size_t c = 0; c < cut_cases.size(); ++c) {
        const auto& cc = cut_cases[c];
        SCOPED_TRACE(cc.name);
        const auto path = dir.write("f" + std::to_string(c), pattern(cc.size, 1));
        storage::open_file_cache cache(4);
        const auto file = cache.open(path.string());
        ASSERT_NE(file, nullptr);
        const auto map = file->mapping(cc.size);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->in_memory(), cc.size <= page);
        const auto source = map->source();
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cc.cut)), 0);

        for (const auto& [offset, bytes] : ranges_around(cc.size, cc.cut)) {
            SCOPED_TRACE(testing::Message() << "bytes [" << offset << ", " << offset + bytes << ")");
            // One copy, and the same bytes gathered in two items.
            std::vector<std::uint8_t> out(bytes, 0xee);
            const storage::guarded_copy_item item{offset, out.data(), bytes};
            const bool copied = storage::copy_guarded(source, {&item, 1});
            EXPECT_EQ(copied, cc.copies);
            if (copied) {
                EXPECT_TRUE(holds_pattern(out.data(), bytes, offset, 1));
            }
            std::fill(out.begin(), out.end(), 0xee);
            const auto half = bytes / 2;
            const storage::guarded_gather_item items[] = {
                {map->data() + offset, out.data(), half, 0},
                {map->data() + offset + half, out.data() + half, bytes - half, 0}};
            const auto gathered = storage::copy_guarded_gather({&source, 1}, items);
            EXPECT_EQ(gathered, cc.copies ? 2u : 0u);
            if (gathered == 2) {
                EXPECT_TRUE(holds_pattern(out.data(), bytes, offset, 1));
            }
        }
        // Rows of four bytes listed around the cut.
        std::vector<std::uint64_t> positions;
        for (std::uint64_t row = cc.cut / 4 > 2 ? cc.cut / 4 - 2 : 0; row < cc.cut / 4 + 2 && row < cc.size / 4;
             ++row) {
            positions.push_back(row);
        }
        std::vector<std::uint8_t> rows(positions.size() * 4, 0xee);
        const storage::guarded_row_run run{map->data(), 0, 0, positions.size(), 0};
        const auto runs = storage::copy_guarded_rows({&source, 1}, {&run, 1}, positions, 4, rows.data());
        EXPECT_EQ(runs, cc.copies ? 1u : 0u);
        for (std::size_t i = 0; runs == 1 && i < positions.size(); ++i) {
            EXPECT_TRUE(holds_pattern(rows.data() + i * 4, 4, positions[i] * 4, 1));
        }

        // Through the file: a fault gives the mapping up, and positioned
        // reads then give what the file still holds and report the rest.
        std::vector<std::uint8_t> whole(cc.size, 0xee);
        const storage::guarded_copy_item all{0, whole.data(), whole.size()};
        EXPECT_EQ(file->copy_mapped({&all, 1}, cc.size), cc.copies ? outcome::copied : outcome::faulted);
        if (!cc.copies) {
            EXPECT_EQ(file->copy_mapped({&all, 1}, cc.size), outcome::not_mapped);
            EXPECT_EQ(file->mapping(cc.size), nullptr);
        }
        std::vector<std::uint8_t> kept(cc.cut, 0xee);
        EXPECT_TRUE(file->read_exact(kept, 0));
        EXPECT_TRUE(holds_pattern(kept.data(), kept.size(), 0, 1));
        std::vector<std::uint8_t> lost(1);
        EXPECT_FALSE(file->read_exact(lost, cc.cut));
    }
}

TEST(mapped_cut_test, a_gather_and_listed_rows_over_a_cut_file_fail_from_its_run_on)
{
    // f is cut inside its last page (its copies hold), g before its last
    // page, with g's items below the cut: only g's sentinel tells of it.
    const test_support::temp_dir dir;
    const std::size_t size = 4 * page + 300;
    const auto f_path = dir.write("f", pattern(size, 1));
    const auto g_path = dir.write("g", pattern(size, 2));
    storage::open_file_cache cache(4);
    const auto f = cache.open(f_path.string());
    const auto g = cache.open(g_path.string());
    const auto f_map = f->mapping(size);
    const auto g_map = g->mapping(size);
    ASSERT_NE(f_map, nullptr);
    ASSERT_NE(g_map, nullptr);
    ASSERT_EQ(::truncate(f_path.c_str(), 4 * page + 10), 0);
    ASSERT_EQ(::truncate(g_path.c_str(), 2 * page + 10), 0);
    const std::vector<storage::guarded_source> sources{f_map->source(), g_map->source()};

    struct part {
        std::size_t mapping;
        std::uint64_t offset;
        std::size_t bytes;
    };
    // f, f, then g below its cut (twice), then f again.
    const std::vector<part> parts{{0, 5, 100}, {0, 4 * page + 200, 100}, {1, 0, 64}, {1, page + 7, 9}, {0, 0, 8}};
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<storage::guarded_gather_item> items;
    for (const auto& p : parts) {
        out.emplace_back(p.bytes, 0xee);
        items.push_back({sources[p.mapping].begin + p.offset, out.back().data(), p.bytes, p.mapping});
    }
    // The run of g begins at item 2: every item of it is in doubt.
    EXPECT_EQ(storage::copy_guarded_gather(sources, items), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(holds_pattern(out[k].data(), parts[k].bytes, parts[k].offset, 1));
    }
    const std::vector<storage::guarded_gather_item> f_only{items[4], items[1]};
    EXPECT_EQ(storage::copy_guarded_gather(sources, f_only), 2u);
    EXPECT_TRUE(holds_pattern(out[4].data(), parts[4].bytes, parts[4].offset, 1));

    // Listed rows of eight bytes: runs out of f, g, f.
    const std::vector<std::uint64_t> positions{3, 600, 1, 2, 4, 0};
    const std::vector<storage::guarded_row_run> runs{
        {f_map->data(), 0, 0, 2, 0}, {g_map->data(), 0, 2, 4, 1}, {f_map->data(), 0, 4, 6, 0}};
    std::vector<std::uint8_t> rows(positions.size() * 8, 0xee);
    EXPECT_EQ(storage::copy_guarded_rows(sources, runs, positions, 8, rows.data()), 1u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(holds_pattern(rows.data() + i * 8, 8, positions[i] * 8, 1));
    }
    EXPECT_EQ(storage::copy_guarded_rows(sources, {&runs[2], 1}, positions, 8, rows.data()), 1u);
    for (std::size_t i = 4; i < 6; ++i) {
        EXPECT_TRUE(holds_pattern(rows.data() + i * 8, 8, positions[i] * 8, 1));
    }
}

TEST(mapped_cut_test, a_file_written_again_in_place_is_opened_afresh_and_an_unchanged_one_is_not)
{
    const test_support::temp_dir dir;
    for (const std::size_t size : {std::size_t{100}, page, 3 * page + 17}) {
        SCOPED_TRACE(size);
        const auto path = dir.write("f" + std::to_string(size), pattern(size, 1));
        storage::open_file_cache cache(4);
        const auto first = cache.open(path.string());
        std::vector<std::uint8_t> out(size);
        const storage::guarded_copy_item all{0, out.data(), size};
        ASSERT_EQ(first->copy_mapped({&all, 1}, size), outcome::copied);
        EXPECT_EQ(cache.open(path.string()), first) << "an unchanged file is the cache's hit";

        // Cut, as a reader found it, then written whole again with other
        // bytes: the bytes held for the first descriptor are not the file's.
        // Until the checks are renewed (a dataset opened, a loop started)
        // the file checked in this round is taken as it is, with no status
        // query per open; the next round finds the file changed.
        write_in_place(path, size, 2);
        EXPECT_EQ(cache.open(path.string()), first) << "the file checked in this round";
        storage::renew_file_checks();
        const auto again = cache.open(path.string());
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, first);
        EXPECT_EQ(cache.size(), 1u);
        ASSERT_EQ(again->copy_mapped({&all, 1}, size), outcome::copied);
        EXPECT_TRUE(holds_pattern(out.data(), size, 0, 2));
        EXPECT_EQ(cache.open(path.string()), again);

        // The same through a batch of paths.
        write_in_place(path, size, 3);
        storage::renew_file_checks();
        const std::string root = dir.root();
        const std::string name = path.filename().string();
        const std::vector<const std::string*> paths{&name};
        std::vector<std::shared_ptr<const storage::open_file>> opened(1);
        cache.open_all(root, paths, opened);
        ASSERT_NE(opened[0], nullptr);
        EXPECT_NE(opened[0], again);
        ASSERT_EQ(opened[0]->copy_mapped({&all, 1}, size), outcome::copied);
        EXPECT_TRUE(holds_pattern(out.data(), size, 0, 3));
        EXPECT_EQ(cache.size(), 1u);
    }
}

TEST(mapped_cut_test, a_file_put_at_the_path_of_a_cached_one_is_opened_afresh_in_the_next_round_a_removed_one_serves_on)
{
    const test_support::temp_dir dir;
    for (const std::size_t size : {std::size_t{100}, 3 * page + 17}) {
        SCOPED_TRACE(size);
        const auto path = dir.write("r" + std::to_string(size), pattern(size, 1));
        storage::open_file_cache cache(4);
        const auto first = cache.open(path.string());
        std::vector<std::uint8_t> out(size);
        const storage::guarded_copy_item all{0, out.data(), size};
        ASSERT_EQ(first->copy_mapped({&all, 1}, size), outcome::copied);

        // Another file of the same size renamed over the path: a new inode,
        // whatever its times.
        std::filesystem::rename(dir.write("s" + std::to_string(size), pattern(size, 2)), path);
        storage::renew_file_checks();
        const auto again = cache.open(path.string());
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, first);
        ASSERT_EQ(again->copy_mapped({&all, 1}, size), outcome::copied);
        EXPECT_TRUE(holds_pattern(out.data(), size, 0, 2));
        // The first descriptor still reads the file it opened.
        ASSERT_EQ(first->copy_mapped({&all, 1}, size), outcome::copied);
        EXPECT_TRUE(holds_pattern(out.data(), size, 0, 1));

        // The path removed: the descriptor serves on the file it opened.
        std::filesystem::remove(path);
        storage::renew_file_checks();
        EXPECT_EQ(cache.open(path.string()), again);
    }
}

// Readers copy out of fresh mappings of one file while another thread cuts
// it at random places and writes the lost bytes back. A copy reported as
// copied holds the bytes written, unless a restore ran while it copied
// (then the zeros it read are the file's bytes again by the time it looks).
TEST(mapped_cut_test, stress_copies_while_the_file_is_cut_and_restored)
{
    const test_support::temp_dir dir;
    const std::size_t size = 6 * page + 123;
    const auto bytes = pattern(size, 1);
    const auto path = dir.write("f", bytes).string();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> copied{0};
    std::atomic<int> failed{0};
    test_support::cut_and_restore cutter(path, bytes, {std::chrono::microseconds(50), std::chrono::microseconds(50)});

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 rng(static_cast<std::uint64_t>(t));
            std::vector<std::uint8_t> out(size);
            while (!stop.load()) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    ++wrong;
                    return;
                }
                const storage::open_file file(fd);
                for (int k = 0; k < 4; ++k) {
                    // Every other copy reads the last page, which the
                    // mapping holds a copy of.
                    const auto offset = k % 2 == 0 ? rng() % size : size - 1 - rng() % (size % page);
                    const auto n = static_cast<std::size_t>(1 + rng() % (size - offset));
                    const auto ended_before = cutter.restores_ended();
                    bool ok = false;
                    if (k % 2 == 0) {
                        const storage::guarded_copy_item item{offset, out.data(), n};
                        ok = file.copy_mapped({&item, 1}, size) == outcome::copied;
                    } else if (const auto map = file.mapping(size)) {
                        const auto source = map->source();
                        const storage::guarded_gather_item item{map->data() + offset, out.data(), n, 0};
                        ok = storage::copy_guarded_gather({&source, 1}, {&item, 1}) == 1;
                        if (!ok) {
                            map->drop();
                        }
                    }
                    const bool restored_meanwhile = cutter.restored_since(ended_before);
                    if (ok && !holds_pattern(out.data(), n, offset, 1) && !restored_meanwhile) {
                        ++wrong;
                    }
                    ++(ok ? copied : failed);
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    cutter.stop();
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(cutter.failures(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(copied.load(), 0);
    EXPECT_GT(failed.load(), 0);
}

} // namespace
