// A whole local file served as a view of its shared mapping: the bytes
// written, read in place; once the file is cut or written again in place the
// view reads as changed (a cut's pages read zeros, never a SIGBUS) and no new
// view of the old mapping is handed out; many threads reading views while
// the file is cut and restored never end the process.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/map_file.hpp"
#include "storage/local/guarded_copy.hpp"
#include "storage/local/open_file_cache.hpp"
#include "storage/local/shared_mapping_view.hpp"
#include "support/cut_and_restore.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::pattern;
using test_support::pattern_byte;

constexpr std::size_t page = 4096;

bool holds_pattern(std::span<const std::uint8_t> bytes, int seed)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != pattern_byte(i, seed)) {
            return false;
        }
    }
    return true;
}

// Reads every byte, so that each page of a mapping is touched; the reads
// are volatile, so that none is left out when the sum is not used.
std::uint64_t sum_of(std::span<const std::uint8_t> bytes)
{
    const auto* at = static_cast<const volatile std::uint8_t*>(bytes.data());
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        sum += at[i];
    }
    return sum;
}

struct change_case {
    const char* name;
    std::size_t size;
    // Where the file is cut, or the size it is written again at (in place,
    // with other bytes).
    std::size_t cut;
    bool rewrite;
};

const std::vector<change_case> change_cases{
    {"less than a page, cut inside", 100, 40, false},
    {"a few pages, cut inside the last page", 3 * page + 17, 3 * page + 5, false},
    {"a few pages, cut at the last page", 3 * page + 17, 3 * page, false},
    {"a few pages, cut inside the first page", 3 * page + 17, 10, false},
    {"whole pages, cut to nothing", 5 * page, 0, false},
    {"large pages worth, cut in the middle", 3 << 20, 1 << 20, false},
    {"a few pages, written again at the same size", 3 * page + 17, 3 * page + 17, true},
    {"a few pages, written again longer", 3 * page + 17, 6 * page, true},
};

TEST(shared_mapping_view_test, a_view_reads_the_bytes_written_and_reads_as_changed_once_the_file_changes)
{
    const test_support::temp_dir dir;
    for (std::size_t c = 0; c < change_cases.size(); ++c) {
        const auto& cc = change_cases[c];
        SCOPED_TRACE(cc.name);
        const auto path = dir.write("f" + std::to_string(c), pattern(cc.size, 1)).string();
        auto view = storage::shared_mapping_view(path, cc.size);
        ASSERT_TRUE(view.has_value());
        ASSERT_EQ(view->size(), cc.size);
        EXPECT_TRUE(holds_pattern(view->span(), 1));
        EXPECT_TRUE(base::mapping_unchanged(*view));
        // A second view shares the one mapping.
        const auto again = storage::shared_mapping_view(path, cc.size);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->data(), view->data());

        if (cc.rewrite) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << pattern(cc.cut, 2);
        } else {
            ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cc.cut)), 0);
        }
        // The lost pages read as zeros instead of ending the process.
        (void)sum_of(view->span());
        if (cc.size > page) {
            EXPECT_FALSE(base::mapping_unchanged(*view));
            EXPECT_THROW(base::require_unchanged(*view), base::mapped_file_changed);
            EXPECT_THROW((void)base::copy_if_mapped(*view), base::mapped_file_changed);
        } else {
            // A small file's bytes were read whole and stay as written.
            EXPECT_TRUE(holds_pattern(view->span(), 1));
        }
        // No view of the old mapping is handed out again: a view now holds
        // the file as it is, or there is none and the caller reads it.
        EXPECT_EQ(storage::shared_mapping_view(path, cc.size).has_value(), cc.size <= page);
        storage::renew_file_checks();
        if (const auto fresh = storage::shared_mapping_view(path, cc.cut); fresh && cc.size > page) {
            ASSERT_EQ(fresh->size(), cc.cut);
            EXPECT_TRUE(holds_pattern(fresh->span(), cc.rewrite ? 2 : 1));
            EXPECT_NE(fresh->data(), view->data());
        }
    }
}

TEST(shared_mapping_view_test, a_file_shorter_than_asked_for_gives_no_view)
{
    const test_support::temp_dir dir;
    // The size a record gives is asked for when the file is first mapped:
    // a file shorter than it is left to positioned reads, which report it.
    const auto path = dir.write("short", pattern(3 * page, 1)).string();
    EXPECT_FALSE(storage::shared_mapping_view(path, 3 * page + 1).has_value());
    EXPECT_FALSE(storage::shared_mapping_view(path, 3 * page).has_value());
    EXPECT_FALSE(storage::shared_mapping_view((dir.path() / "missing").string(), 0).has_value());
    const auto whole = dir.write("whole", pattern(3 * page, 1)).string();
    const auto view = storage::shared_mapping_view(whole, 3 * page);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(holds_pattern(view->span(), 1));
}

// Each live view keeps its file open: past the budget a caller gets no view
// (and copies), and a view let go gives its place to the next.
TEST(shared_mapping_view_test, views_past_their_budget_are_refused_until_one_is_let_go)
{
    const test_support::temp_dir dir;
    const auto file_of = [&](int i) { return dir.write("f" + std::to_string(i), pattern(3 * page, i % 7)).string(); };
    std::vector<base::read_buffer> views;
    for (int i = 0; i < storage::most_shared_mapping_views; ++i) {
        auto view = storage::shared_mapping_view(file_of(i), 3 * page);
        ASSERT_TRUE(view.has_value()) << i;
        ASSERT_TRUE(holds_pattern(view->span(), i % 7));
        views.push_back(std::move(*view));
    }
    const auto one_more = file_of(storage::most_shared_mapping_views);
    EXPECT_FALSE(storage::shared_mapping_view(one_more, 3 * page).has_value());
    // A part of a view holds its place as the view does.
    auto part = std::make_unique<base::read_buffer>(views.front().subspan(page, 2 * page));
    views.erase(views.begin());
    EXPECT_FALSE(storage::shared_mapping_view(one_more, 3 * page).has_value());
    part.reset();
    const auto view = storage::shared_mapping_view(one_more, 3 * page);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(holds_pattern(view->span(), storage::most_shared_mapping_views % 7));
}

TEST(shared_mapping_view_test, copies_fail_once_a_view_read_zeros_for_a_cut_that_was_restored_since)
{
    // The view's read of the cut file leaves zeros in the mapping; once the
    // file is whole again the sentinel no longer faults, so only the
    // mapping's damage tells the copies that its bytes are not the file's.
    const test_support::temp_dir dir;
    const std::size_t size = 6 * page + 100;
    const auto bytes = pattern(size, 4);
    const auto path = dir.write("f", bytes).string();
    const auto view = storage::shared_mapping_view(path, size);
    ASSERT_TRUE(view.has_value());
    const auto file = storage::shared_open_files().open(path);
    ASSERT_NE(file, nullptr);
    const auto map = file->mapping(size);
    ASSERT_NE(map, nullptr);
    const auto source = map->source();
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
    (void)sum_of(view->span());
    {
        std::ofstream restore(path, std::ios::binary | std::ios::trunc);
        restore << bytes;
    }
    std::vector<std::uint8_t> out(2 * page, 0xee);
    const storage::guarded_copy_item item{2 * page, out.data(), out.size()};
    EXPECT_FALSE(storage::copy_guarded(source, {&item, 1}));
    const storage::guarded_gather_item gathered{map->data() + 2 * page, out.data(), out.size(), 0};
    EXPECT_EQ(storage::copy_guarded_gather({&source, 1}, {&gathered, 1}), 0u);
    const std::vector<std::uint64_t> positions{page / 2, page / 2 + 1, 3 * page / 4};
    const storage::guarded_row_run run{map->data(), 0, 0, positions.size(), 0};
    EXPECT_EQ(storage::copy_guarded_rows({&source, 1}, {&run, 1}, positions, 4, out.data()), 0u);
    EXPECT_NE(file->copy_mapped({&item, 1}, size), storage::open_file::copy_outcome::copied);
    // Positioned reads then give the file's bytes.
    EXPECT_TRUE(file->read_exact(out, 2 * page));
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes.substr(2 * page, out.size()));
}

TEST(shared_mapping_view_test, threads_reading_views_while_the_file_is_cut_and_restored_never_fault)
{
    // Each reader checks what it summed: a sum that differs from the file's
    // must come with the view reading as changed.
    const test_support::temp_dir dir;
    const std::size_t size = 64 * page + 100;
    const auto bytes = pattern(size, 3);
    const auto path = dir.write("f", bytes).string();
    std::uint64_t expected = 0;
    for (const char b : bytes) {
        expected += static_cast<std::uint8_t>(b);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> unexplained{0};
    std::atomic<int> read{0};
    std::vector<std::thread> readers;
    // Taken before the cuts begin: a file first mapped while it is cut is
    // left to positioned reads.
    const auto first = storage::shared_mapping_view(path, size);
    ASSERT_TRUE(first.has_value());
    {
        test_support::cut_and_restore cutter(path, bytes,
                                             {std::chrono::microseconds(200), std::chrono::microseconds(300)});
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&] {
                auto view = *first;
                while (!stop.load()) {
                    // A fresh view when one is handed out, else the last.
                    storage::renew_file_checks();
                    if (auto fresh = storage::shared_mapping_view(path, size)) {
                        view = std::move(*fresh);
                    }
                    const auto sum = sum_of(view.span());
                    read.fetch_add(1);
                    if (sum != expected && base::mapping_unchanged(view)) {
                        unexplained.fetch_add(1);
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stop.store(true);
        for (auto& r : readers) {
            r.join();
        }
        EXPECT_EQ(cutter.failures(), 0);
    }
    EXPECT_GT(read.load(), 0);
    EXPECT_EQ(unexplained.load(), 0);
}

} // namespace
