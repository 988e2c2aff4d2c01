// Copies out of the read-only mapping of a local file: the bytes written,
// a file shorter than its record left to positioned reads, a file shortened
// under the mapping reported instead of crashing the process, and SIGBUS
// that is not a guarded copy's handed on to the handlers installed before
// and after ours.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "storage/local/guarded_copy.hpp"
#include "storage/local/open_file_cache.hpp"

// The address sanitizer leaves SIGBUS to the process here: a file shortened
// under a mapping is this suite's case, not a fault of the test. (The thread
// sanitizer's options, the same among them, are the test support's.)
extern "C" const char* __asan_default_options()
{
    return "handle_sigbus=0";
}

namespace {

using outcome = storage::open_file::copy_outcome;

class mapped_copy_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvenic_mapped_XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A file of `size` bytes where byte i holds i % 251.
    std::string make_file(const std::string& name, std::size_t size)
    {
        const auto path = (root_ / name).string();
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>(i % 251));
        }
        return path;
    }

    std::filesystem::path root_;
};

bool holds_pattern(const std::uint8_t* bytes, std::size_t size, std::uint64_t offset)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != (offset + i) % 251) {
            return false;
        }
    }
    return true;
}

TEST_F(mapped_copy_test, copies_the_bytes_at_each_offset_or_declines_what_lies_past_the_file)
{
    const std::size_t size = 3 * 4096 + 17;
    storage::open_file_cache cache(4);
    const auto file = cache.open(make_file("f", size));
    ASSERT_NE(file, nullptr);
    struct copy_case {
        std::uint64_t offset;
        std::size_t bytes;
        std::uint64_t file_end;
        outcome expected;
    };
    const std::vector<copy_case> cases{
        {0, 1, size, outcome::copied},
        {4090, 20, size, outcome::copied},          // across a page boundary
        {size - 17, 17, size, outcome::copied},     // the last bytes
        {size - 16, 17, size, outcome::not_mapped}, // one byte past the end
        {0, 8, size + 1, outcome::not_mapped},      // a record longer than the file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", " << c.bytes << " bytes");
        std::vector<std::uint8_t> out(c.bytes, 0);
        const storage::guarded_copy_item item{c.offset, out.data(), out.size()};
        EXPECT_EQ(file->copy_mapped({&item, 1}, c.file_end), c.expected);
        if (c.expected == outcome::copied) {
            EXPECT_TRUE(holds_pattern(out.data(), out.size(), c.offset));
        }
    }
    // Several items in one batch, out of order.
    std::vector<std::uint8_t> a(100), b(300);
    const storage::guarded_copy_item items[] = {{9000, a.data(), a.size()}, {5, b.data(), b.size()}};
    EXPECT_EQ(file->copy_mapped(items, size), outcome::copied);
    EXPECT_TRUE(holds_pattern(a.data(), a.size(), 9000));
    EXPECT_TRUE(holds_pattern(b.data(), b.size(), 5));
}

TEST_F(mapped_copy_test, a_prefetch_answers_whether_the_items_can_be_copied_and_never_faults)
{
    const std::size_t size = 8 * 4096;
    storage::open_file_cache cache(4);
    const auto path = make_file("f", size);
    const auto file = cache.open(path);
    std::vector<std::uint8_t> out(8192);
    struct prefetch_case {
        std::uint64_t offset;
        std::size_t bytes;
        std::uint64_t file_end;
        bool expected;
    };
    const std::vector<prefetch_case> cases{
        {0, 8192, size, true},      // longer than the lines asked for
        {size - 1, 1, size, true},  // the last byte
        {size - 1, 2, size, false}, // one byte past the end
        {0, 8, size + 1, false},    // a record longer than the file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", " << c.bytes << " bytes");
        const storage::guarded_copy_item item{c.offset, out.data(), c.bytes};
        EXPECT_EQ(file->prefetch_mapped({&item, 1}, c.file_end), c.expected);
    }
    // Asking for pages the file lost under the mapping is harmless; the
    // copy that follows reports the short file.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    const storage::guarded_copy_item past{6 * 4096, out.data(), 4096};
    EXPECT_TRUE(file->prefetch_mapped({&past, 1}, size));
    const storage::guarded_copy_batch batch;
    EXPECT_EQ(file->copy_mapped({&past, 1}, size), outcome::faulted);
}

TEST_F(mapped_copy_test, open_all_gives_each_path_its_own_file_and_null_for_a_missing_one)
{
    storage::open_file_cache cache(2);
    make_file("a", 10);
    make_file("b", 20);
    const std::string root = root_.string() + "/";
    const std::string a = "a", b = "b", missing = "missing";
    const auto held_a = cache.open(root + a);
    // A hit, a miss that is opened, a file that does not exist and a repeat.
    const std::vector<const std::string*> paths{&a, &b, &missing, &a};
    std::vector<std::shared_ptr<const storage::open_file>> opened(paths.size());
    cache.open_all(root, paths, opened);
    EXPECT_EQ(opened[0], held_a);
    ASSERT_NE(opened[1], nullptr);
    EXPECT_NE(opened[1], held_a);
    EXPECT_EQ(opened[2], nullptr);
    EXPECT_EQ(opened[3], held_a);
    std::vector<std::uint8_t> out(20);
    ASSERT_TRUE(opened[1]->read_exact(out, 0));
    EXPECT_TRUE(holds_pattern(out.data(), out.size(), 0));
    EXPECT_FALSE(opened[0]->read_exact(out, 0)); // "a" holds 10 bytes only
    EXPECT_EQ(cache.size(), 2u);
}

TEST_F(mapped_copy_test, a_file_shorter_than_its_record_is_never_mapped_and_an_empty_one_neither)
{
    storage::open_file_cache cache(4);
    const auto short_file = cache.open(make_file("short", 100));
    std::vector<std::uint8_t> out(10);
    const storage::guarded_copy_item item{0, out.data(), out.size()};
    EXPECT_EQ(short_file->copy_mapped({&item, 1}, 200), outcome::not_mapped);
    // The decision is made once: the file does not change once written.
    EXPECT_EQ(short_file->copy_mapped({&item, 1}, 100), outcome::not_mapped);
    const auto empty = cache.open(make_file("empty", 0));
    const storage::guarded_copy_item nothing{0, out.data(), 0};
    EXPECT_EQ(empty->copy_mapped({&nothing, 1}, 0), outcome::not_mapped);
}

TEST_F(mapped_copy_test, a_file_shortened_under_the_mapping_faults_into_an_outcome_and_reads_report_it)
{
    const std::size_t size = 64 * 4096;
    storage::open_file_cache cache(4);
    const auto path = make_file("f", size);
    const auto file = cache.open(path);
    std::vector<std::uint8_t> out(4096);
    const storage::guarded_copy_item first{0, out.data(), out.size()};
    ASSERT_EQ(file->copy_mapped({&first, 1}, size), outcome::copied);
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    // The page past the new end is gone: the copy faults and comes back.
    const storage::guarded_copy_item past{32 * 4096, out.data(), out.size()};
    EXPECT_EQ(file->copy_mapped({&past, 1}, size), outcome::faulted);
    // The mapping is given up; a positioned read then sees the short file.
    EXPECT_EQ(file->copy_mapped({&first, 1}, size), outcome::not_mapped);
    EXPECT_FALSE(file->read_exact(out, 32 * 4096));
    // Threads keep copying out of other mappings.
    const auto other = cache.open(make_file("g", size));
    EXPECT_EQ(other->copy_mapped({&past, 1}, size), outcome::copied);
    EXPECT_TRUE(holds_pattern(out.data(), out.size(), 32 * 4096));
}

TEST_F(mapped_copy_test, a_gather_over_several_mappings_copies_each_item_from_its_own_and_stops_at_a_fault)
{
    const std::size_t size = 16 * 4096;
    storage::open_file_cache cache(4);
    const auto f_path = make_file("f", size);
    auto f = cache.open(f_path);
    const auto g = cache.open(make_file("g", 2 * size));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(g, nullptr);
    auto f_map = f->mapping(size);
    const auto g_map = g->mapping(2 * size);
    ASSERT_NE(f_map, nullptr);
    ASSERT_NE(g_map, nullptr);
    EXPECT_EQ(f->mapping(size + 1), nullptr) << "a record longer than the file is never mapped";
    const std::vector<storage::guarded_source> sources{f_map->source(), g_map->source()};
    // (mapping, offset, bytes): the files alternate, offsets fall and rise.
    struct part {
        std::size_t mapping;
        std::uint64_t offset;
        std::size_t bytes;
    };
    const std::vector<part> parts{
        {1, 2 * size - 512, 512}, {0, 12 * 4096 + 3, 700}, {1, 7, 1}, {0, 0, 4096}, {1, size + 100, 9000}};
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<storage::guarded_gather_item> items;
    for (const auto& p : parts) {
        out.emplace_back(p.bytes, 0);
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
        items.push_back(
            {sources[parts[k].mapping].begin + parts[k].offset, out[k].data(), parts[k].bytes, parts[k].mapping});
    }
    ASSERT_EQ(storage::copy_guarded_gather(sources, items), items.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(holds_pattern(out[k].data(), parts[k].bytes, parts[k].offset));
    }
    // The mapping outlives the descriptor it was made from: f is let go and
    // evicted from the cache, and its rows still copy.
    const std::weak_ptr<const storage::open_file> f_file = f;
    f.reset();
    for (const auto* name : {"h1", "h2", "h3", "h4"}) {
        ASSERT_NE(cache.open(make_file(name, 10)), nullptr);
    }
    EXPECT_TRUE(f_file.expired());
    std::vector<std::uint8_t> again(64, 0);
    const storage::guarded_gather_item late{f_map->data() + 64, again.data(), again.size(), 0};
    EXPECT_EQ(storage::copy_guarded_gather(sources, {&late, 1}), 1u);
    EXPECT_TRUE(holds_pattern(again.data(), again.size(), 64));
    // f shortened under its mapping: the gather stops at its first item
    // past the new end, having copied the items before it.
    ASSERT_EQ(::truncate(f_path.c_str(), 4096), 0);
    for (auto& bytes : out) {
        std::fill(bytes.begin(), bytes.end(), 0);
    }
    EXPECT_EQ(storage::copy_guarded_gather(sources, items), 1u);
    EXPECT_TRUE(holds_pattern(out[0].data(), parts[0].bytes, parts[0].offset));
    // The other mapping copies on. A copy out of f below its new end is
    // refused too: its bytes could lie in the page holding the new end,
    // which reads as zeros past it, and only f's sentinel tells of the cut.
    const std::vector<storage::guarded_gather_item> rest{items[2], items[4]};
    EXPECT_EQ(storage::copy_guarded_gather(sources, rest), 2u);
    EXPECT_TRUE(holds_pattern(out[4].data(), parts[4].bytes, parts[4].offset));
    const storage::guarded_gather_item low{f_map->data() + 10, again.data(), 64, 0};
    EXPECT_EQ(storage::copy_guarded_gather(sources, {&low, 1}), 0u);
}

TEST_F(mapped_copy_test, rows_of_four_and_eight_bytes_gather_and_stop_at_the_first_past_a_shortened_end)
{
    // Rows of one number, as a scattered read of a number column copies
    // them: each size alone and among others, on both sides of the end that
    // the file is shortened to afterwards.
    const std::size_t size = 8 * 4096;
    storage::open_file_cache cache(2);
    const auto path = make_file("rows", size);
    const auto file = cache.open(path);
    ASSERT_NE(file, nullptr);
    const auto map = file->mapping(size);
    ASSERT_NE(map, nullptr);
    const std::vector<storage::guarded_source> sources{map->source()};
    // (offset, bytes); the file keeps its first 2 * 4096 bytes.
    const std::vector<std::pair<std::uint64_t, std::size_t>> parts{
        {0, 8},        {4093, 8},         {8, 4}, {4096 + 5, 8}, {100, 16}, {2 * 4096 - 8, 8}, {2 * 4096 - 4, 4},
        {2 * 4096, 8}, {3 * 4096 + 1, 4}, {17, 8}};
    const std::size_t kept = 7;
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<storage::guarded_gather_item> items;
    for (const auto& [offset, bytes] : parts) {
        out.emplace_back(bytes, 0);
        items.push_back({map->data() + offset, out.back().data(), bytes, 0});
    }
    ASSERT_EQ(storage::copy_guarded_gather(sources, items), items.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(holds_pattern(out[k].data(), parts[k].second, parts[k].first));
    }
    ASSERT_EQ(::truncate(path.c_str(), 2 * 4096), 0);
    for (auto& bytes : out) {
        std::fill(bytes.begin(), bytes.end(), 0);
    }
    EXPECT_EQ(storage::copy_guarded_gather(sources, items), kept);
    for (std::size_t k = 0; k < kept; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(holds_pattern(out[k].data(), parts[k].second, parts[k].first));
    }
    // The rows below the new end are refused as well, from the run's first
    // on: the file's sentinel faults after them.
    const std::vector<storage::guarded_gather_item> rest{items[9], items[1]};
    EXPECT_EQ(storage::copy_guarded_gather(sources, rest), 0u);
}

TEST_F(mapped_copy_test, listed_rows_gather_run_by_run_into_their_slots_and_stop_at_the_run_that_faults)
{
    // Rows of one width listed by position, as a read of a number column by
    // a row list copies them: each run reads its rows counted from its own
    // first row, in its own mapping, and row i of the list lands in slot i.
    const std::size_t size = 8 * 4096;
    storage::open_file_cache cache(2);
    const auto f_path = make_file("f", size);
    const auto f = cache.open(f_path);
    const auto g = cache.open(make_file("g", size));
    ASSERT_NE(f, nullptr);
    ASSERT_NE(g, nullptr);
    const auto f_map = f->mapping(size);
    const auto g_map = g->mapping(size);
    ASSERT_NE(f_map, nullptr);
    ASSERT_NE(g_map, nullptr);
    const std::vector<storage::guarded_source> sources{f_map->source(), g_map->source()};
    for (const std::size_t width : {std::size_t{8}, std::size_t{4}, std::size_t{2}}) {
        SCOPED_TRACE(width);
        // Run 0: positions 100.. of g from byte 64; run 1: positions 0.. of f
        // from byte 0, more rows than are prefetched ahead, the last ones
        // past the 2 * 4096 bytes f is later shortened to; run 2: g again.
        std::vector<std::uint64_t> positions{100, 103, 101, 140};
        const std::size_t f_begin = positions.size();
        for (std::uint64_t p = 3; p * width < 3 * 4096; p += 37) {
            positions.push_back(p);
        }
        const std::size_t f_end = positions.size();
        positions.insert(positions.end(), {7, 2, 9});
        const std::vector<storage::guarded_row_run> runs{
            {g_map->data() + 64, 100, 0, f_begin, 1},
            {f_map->data(), 0, f_begin, f_end, 0},
            {g_map->data(), 0, f_end, positions.size(), 1},
        };
        // The byte offset in its file of the row in slot i.
        const auto offset_of = [&](std::size_t i) -> std::uint64_t {
            if (i < f_begin) {
                return 64 + (positions[i] - 100) * width;
            }
            return positions[i] * width;
        };
        std::vector<std::uint8_t> out(positions.size() * width, 0);
        ASSERT_EQ(storage::copy_guarded_rows(sources, runs, positions, width, out.data()), runs.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(holds_pattern(out.data() + i * width, width, offset_of(i)));
        }
        // Shortened under its mapping, f faults in run 1: run 0 is copied,
        // and run 2 out of g still copies afterwards.
        ASSERT_EQ(::truncate(f_path.c_str(), 2 * 4096), 0);
        std::fill(out.begin(), out.end(), 0);
        EXPECT_EQ(storage::copy_guarded_rows(sources, runs, positions, width, out.data()), 1u);
        for (std::size_t i = 0; i < f_begin; ++i) {
            EXPECT_TRUE(holds_pattern(out.data() + i * width, width, offset_of(i)));
        }
        EXPECT_EQ(storage::copy_guarded_rows(sources, {&runs[2], 1}, positions, width, out.data()), 1u);
        for (std::size_t i = f_end; i < positions.size(); ++i) {
            EXPECT_TRUE(holds_pattern(out.data() + i * width, width, offset_of(i)));
        }
        // Put back to its length for the next width: the mapping reads
        // again once the pages exist.
        ASSERT_EQ(::truncate(f_path.c_str(), size), 0);
        std::ofstream rewrite(f_path, std::ios::binary | std::ios::in | std::ios::out);
        for (std::size_t i = 0; i < size; ++i) {
            rewrite.put(static_cast<char>(i % 251));
        }
    }
}

TEST_F(mapped_copy_test, a_mapping_given_up_is_no_longer_handed_out_nor_copied_from)
{
    const std::size_t size = 4 * 4096;
    storage::open_file_cache cache(4);
    const auto file = cache.open(make_file("f", size));
    const auto mapping = file->mapping(size);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(file->mapping(size), mapping) << "one mapping per file";
    mapping->drop();
    EXPECT_TRUE(mapping->dropped());
    EXPECT_EQ(file->mapping(size), nullptr);
    std::vector<std::uint8_t> out(8);
    const storage::guarded_copy_item item{0, out.data(), out.size()};
    EXPECT_EQ(file->copy_mapped({&item, 1}, size), outcome::not_mapped);
}

int foreign_signals = 0;
void count_foreign(int)
{
    ++foreign_signals;
}
int later_signals = 0;
void count_later(int, siginfo_t*, void*)
{
    ++later_signals;
}

TEST_F(mapped_copy_test, sigbus_outside_a_guarded_copy_goes_to_the_handlers_installed_before_and_after)
{
    struct sigaction before {
    }, saved{};
    before.sa_handler = &count_foreign;
    sigemptyset(&before.sa_mask);
    ASSERT_EQ(::sigaction(SIGBUS, &before, &saved), 0);
    storage::open_file_cache cache(4);
    const std::size_t size = 4096;
    const auto file = cache.open(make_file("f", size));
    std::vector<std::uint8_t> out(16);
    const storage::guarded_copy_item item{0, out.data(), out.size()};
    // The copy puts the guard's handler in front of the one installed here
    // (copies look for a displaced handler at most once a millisecond).
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_EQ(file->copy_mapped({&item, 1}, size), outcome::copied);
    ::raise(SIGBUS);
    EXPECT_EQ(foreign_signals, 1);

    // A handler installed later (as faulthandler is) is chained to once the
    // next copy finds ours displaced; the one before stays behind it.
    struct sigaction later {};
    later.sa_sigaction = &count_later;
    later.sa_flags = SA_SIGINFO;
    sigemptyset(&later.sa_mask);
    ASSERT_EQ(::sigaction(SIGBUS, &later, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ASSERT_EQ(file->copy_mapped({&item, 1}, size), outcome::copied);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGBUS, nullptr, &now), 0);
    EXPECT_NE(now.sa_sigaction, &count_later);
    ::raise(SIGBUS);
    EXPECT_EQ(later_signals, 1);
    EXPECT_EQ(foreign_signals, 1);
    ASSERT_EQ(::sigaction(SIGBUS, &saved, nullptr), 0);
}

// A handler in front of ours that blocks SIGBUS while it runs (no
// SA_NODEFER) and hands the signal on to ours, as a sanitizer's does.
struct sigaction handed_to {};
void deferring_front(int signal, siginfo_t* info, void* context)
{
    handed_to.sa_sigaction(signal, info, context);
}

bool sigbus_blocked()
{
    sigset_t mask;
    sigemptyset(&mask);
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGBUS) == 1;
}

TEST_F(mapped_copy_test, a_fault_reached_through_a_handler_that_blocks_sigbus_leaves_it_unblocked_for_the_next)
{
    const std::size_t size = 8 * 4096;
    storage::open_file_cache cache(4);
    const auto f_path = make_file("f", size);
    const auto g_path = make_file("g", size);
    const auto f = cache.open(f_path);
    const auto g = cache.open(g_path);
    std::vector<std::uint8_t> out(4096);
    const storage::guarded_copy_item past{6 * 4096, out.data(), out.size()};
    ASSERT_EQ(f->copy_mapped({&past, 1}, size), outcome::copied);
    ASSERT_EQ(g->copy_mapped({&past, 1}, size), outcome::copied);
    ASSERT_EQ(::truncate(f_path.c_str(), 4096), 0);
    ASSERT_EQ(::truncate(g_path.c_str(), 4096), 0);
    ASSERT_FALSE(sigbus_blocked());
    {
        // The batch puts ours in front once; the handler installed after it
        // stays in front for the batch's copies.
        const storage::guarded_copy_batch batch;
        struct sigaction front {};
        front.sa_sigaction = &deferring_front;
        front.sa_flags = SA_SIGINFO;
        sigemptyset(&front.sa_mask);
        ASSERT_EQ(::sigaction(SIGBUS, &front, &handed_to), 0);
        ASSERT_TRUE((handed_to.sa_flags & SA_SIGINFO) != 0 && handed_to.sa_sigaction != nullptr);
        EXPECT_EQ(f->copy_mapped({&past, 1}, size), outcome::faulted);
        ASSERT_EQ(::sigaction(SIGBUS, &handed_to, nullptr), 0);
    }
    // Left blocked, the next fault on this thread would end the process.
    ASSERT_FALSE(sigbus_blocked());
    EXPECT_EQ(g->copy_mapped({&past, 1}, size), outcome::faulted);
    EXPECT_FALSE(sigbus_blocked());
}

} // namespace
