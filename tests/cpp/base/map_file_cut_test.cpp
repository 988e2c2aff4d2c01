// Whole-file mappings of files cut (shortened) under them: a read of the
// lost pages reads zeros instead of ending the process, the mapping then
// reports the change, and a mapping made once the file is written again
// reads its bytes. Faults outside these mappings still reach the handler
// installed before ours; a full registry refuses a mapping and frees up
// again; readers racing with cuts and restores never take wrong bytes for
// the file's.
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bus_fault.hpp"
#include "base/map_file.hpp"
#include "support/cut_and_restore.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::pattern;
using test_support::pattern_byte;

constexpr std::size_t page = 4096;

// Reads every byte of the buffer with plain loads, as a parser would.
std::vector<std::uint8_t> read_all(const base::read_buffer& buffer)
{
    std::vector<std::uint8_t> out(buffer.size());
    const volatile std::uint8_t* in = buffer.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = in[i];
    }
    return out;
}

struct cut_case {
    const char* name;
    std::size_t size;
    std::size_t cut;
};

const std::vector<cut_case> cut_cases{
    {"less than a page, cut inside", 100, 40},
    {"less than a page, cut to nothing", 100, 0},
    {"exactly a page, one byte short", page, page - 1},
    {"a few pages, cut inside the first page", 3 * page + 17, 10},
    {"a few pages, cut at a page boundary", 3 * page + 17, page},
    {"a few pages, cut inside the last page", 3 * page + 17, 3 * page + 5},
    {"a few pages, cut to nothing", 3 * page + 17, 0},
    {"whole pages, cut at the last page", 5 * page, 4 * page},
};

TEST(map_file_cut_test, a_cut_reads_as_zeros_fails_the_check_and_a_new_mapping_reads_the_bytes_written)
{
    const test_support::temp_dir dir;
    for (std::size_t c = 0; c < cut_cases.size(); ++c) {
        const auto& cc = cut_cases[c];
        SCOPED_TRACE(cc.name);
        const auto path = dir.write("f" + std::to_string(c), pattern(cc.size, 1)).string();
        const auto mapped = base::map_file(path);
        ASSERT_EQ(mapped.size(), cc.size);
        EXPECT_TRUE(base::mapping_unchanged(mapped));
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cc.cut)), 0);

        const auto seen = read_all(mapped);
        for (std::size_t i = 0; i < cc.size; ++i) {
            const auto expected = i < cc.cut ? pattern_byte(i, 1) : std::uint8_t{0};
            if (seen[i] != expected) {
                ADD_FAILURE() << "byte " << i << " reads " << int(seen[i]) << ", not " << int(expected);
                break;
            }
        }
        EXPECT_FALSE(base::mapping_unchanged(mapped));
        try {
            base::require_unchanged(mapped);
            ADD_FAILURE() << "the cut went unnoticed";
        } catch (const base::mapped_file_changed& e) {
            EXPECT_EQ(std::string(e.what()), "The file '" + path + "' changed while it was mapped.");
        }
        // A part of the mapping tells the same.
        EXPECT_THROW(base::require_unchanged(mapped.subspan(0, 1)), base::mapped_file_changed);

        const auto restored = pattern(cc.size, 2);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << restored;
        // Pages that faulted read zeros for good: the old mapping stays
        // changed once the file has its bytes again.
        if ((cc.cut + page - 1) / page * page < cc.size) {
            EXPECT_FALSE(base::mapping_unchanged(mapped));
        }
        const auto again = base::map_file(path);
        EXPECT_EQ(read_all(again), std::vector<std::uint8_t>(restored.begin(), restored.end()));
        EXPECT_NO_THROW(base::require_unchanged(again));
    }
}

// The registry on its own: a fault in a registered mapping maps zeros over
// its page and marks that mapping damaged, and no other.
TEST(map_file_cut_test, a_fault_marks_only_the_registered_mapping_it_lies_in)
{
    const test_support::temp_dir dir;
    std::vector<std::string> paths;
    std::vector<int> fds;
    std::vector<void*> maps;
    std::vector<int> slots;
    for (int k = 0; k < 3; ++k) {
        paths.push_back(dir.write("f" + std::to_string(k), pattern(4 * page, k)).string());
        fds.push_back(::open(paths.back().c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fds.back(), 0);
        maps.push_back(::mmap(nullptr, 4 * page, PROT_READ, MAP_PRIVATE, fds.back(), 0));
        ASSERT_NE(maps.back(), MAP_FAILED);
        slots.push_back(base::register_survivable_mapping(maps.back(), 4 * page));
        ASSERT_GE(slots.back(), 0);
    }
    // The middle one loses its last two pages; the first is cut as well but
    // only read below the cut.
    ASSERT_EQ(::truncate(paths[1].c_str(), 2 * page), 0);
    ASSERT_EQ(::truncate(paths[0].c_str(), 2 * page), 0);
    const auto* middle = static_cast<const volatile std::uint8_t*>(maps[1]);
    EXPECT_EQ(middle[3 * page + 5], 0);
    EXPECT_EQ(middle[page + 5], pattern_byte(page + 5, 1));
    EXPECT_EQ(static_cast<const volatile std::uint8_t*>(maps[0])[5], pattern_byte(5, 0));
    EXPECT_FALSE(base::survivable_mapping_damaged(slots[0]));
    EXPECT_TRUE(base::survivable_mapping_damaged(slots[1]));
    EXPECT_FALSE(base::survivable_mapping_damaged(slots[2]));
    for (int k = 0; k < 3; ++k) {
        base::release_survivable_mapping(slots[k]);
        ::munmap(maps[k], 4 * page);
        ::close(fds[k]);
    }
}

TEST(map_file_cut_test, buffers_not_made_by_map_file_and_empty_files_never_read_as_changed)
{
    const test_support::temp_dir dir;
    const auto empty = base::map_file(dir.write("empty", "").string());
    EXPECT_TRUE(base::mapping_unchanged(empty));
    EXPECT_NO_THROW(base::require_unchanged(empty));
    const auto copied = base::read_buffer::copy_of(std::string_view("bytes"));
    EXPECT_TRUE(base::mapping_unchanged(copied));
    EXPECT_TRUE(base::mapping_unchanged(base::read_buffer()));
}

// Only a buffer of map_file, whole or in part, is a mapping: a copy of its
// bytes, any other buffer and the empty file's buffer are not.
TEST(map_file_cut_test, a_buffer_is_a_mapping_only_when_map_file_made_it)
{
    const test_support::temp_dir dir;
    const auto mapped = base::map_file(dir.write("mapped", pattern(2 * page + 5, 1)).string());
    EXPECT_TRUE(base::is_mapped(mapped));
    EXPECT_TRUE(base::is_mapped(mapped.subspan(page, page + 10)));
    EXPECT_FALSE(base::is_mapped(base::read_buffer::copy_of(mapped.span())));
    EXPECT_FALSE(base::is_mapped(base::map_file(dir.write("empty", "").string())));
    EXPECT_FALSE(base::is_mapped(base::read_buffer()));
}

// What a cache keeps of a read: a mapping, whole or in part, becomes a copy
// of its bytes that no later cut reaches, and a copy that met a cut throws
// naming the file; any other buffer is kept as it is, without a copy.
TEST(map_file_cut_test, a_mapping_kept_past_its_read_is_copied_and_a_cut_copy_is_refused)
{
    const test_support::temp_dir dir;
    const auto bytes = pattern(3 * page + 17, 3);
    const auto path = dir.write("kept", bytes).string();
    const auto mapped = base::map_file(path);
    struct part_case {
        const char* name;
        std::size_t first;
        std::size_t last;
    };
    const std::vector<part_case> parts{{"the whole mapping", 0, bytes.size()}, {"a part", page - 3, 2 * page + 9}};
    for (const auto& p : parts) {
        SCOPED_TRACE(p.name);
        const auto kept = base::copy_if_mapped(mapped.subspan(p.first, p.last));
        EXPECT_NE(kept.owner(), mapped.owner());
        EXPECT_EQ(kept.as_string_view(), std::string_view(bytes).substr(p.first, p.last - p.first));
    }
    const auto whole = base::copy_if_mapped(mapped);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
    // The copy made before the cut still holds the bytes.
    EXPECT_EQ(whole.as_string_view(), bytes);
    for (const auto& p : parts) {
        SCOPED_TRACE(p.name);
        try {
            (void)base::copy_if_mapped(mapped.subspan(p.first, p.last));
            ADD_FAILURE() << "a copy of a cut mapping was kept";
        } catch (const base::mapped_file_changed& e) {
            EXPECT_EQ(std::string(e.what()), "The file '" + path + "' changed while it was mapped.");
        }
    }
    const auto owned = base::read_buffer::copy_of(std::string_view("owned"));
    const auto same = base::copy_if_mapped(owned);
    EXPECT_EQ(same.data(), owned.data());
    EXPECT_EQ(same.owner(), owned.owner());
    EXPECT_TRUE(base::copy_if_mapped(base::read_buffer()).empty());
}

TEST(map_file_cut_test, a_file_removed_or_replaced_by_a_rename_is_no_change_of_the_mapped_bytes)
{
    const test_support::temp_dir dir;
    const auto path = dir.write("f", pattern(2 * page, 1)).string();
    const auto removed = base::map_file(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    dir.write("f", pattern(2 * page, 1));
    const auto replaced = base::map_file(path);
    const auto other = dir.write("g", pattern(page, 2)).string();
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    for (const auto* mapped : {&removed, &replaced}) {
        EXPECT_TRUE(base::mapping_unchanged(*mapped));
        EXPECT_EQ(mapped->as_string_view(), pattern(2 * page, 1));
    }
}

// The handler installed before ours, for the fault of a mapping nobody
// registered: it jumps back to the test.
sigjmp_buf earlier_jump;
std::atomic<int> earlier_calls{0};

void earlier_handler(int, siginfo_t*, void*)
{
    earlier_calls.fetch_add(1);
    siglongjmp(earlier_jump, 1);
}

TEST(map_file_cut_test, a_fault_outside_registered_mappings_still_reaches_the_earlier_handler)
{
    struct sigaction earlier {};
    earlier.sa_sigaction = &earlier_handler;
    earlier.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&earlier.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGBUS, &earlier, &before), 0);

    const test_support::temp_dir dir;
    const auto ours_path = dir.write("ours", pattern(3 * page, 1)).string();
    const auto other_path = dir.write("other", pattern(3 * page, 1)).string();
    // Mapping a file puts our handler in front of the earlier one (it looks
    // at most once a millisecond).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto ours = base::map_file(ours_path);
    const int fd = ::open(other_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* other = ::mmap(nullptr, 3 * page, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(other, MAP_FAILED);
    ASSERT_EQ(::truncate(ours_path.c_str(), 0), 0);
    ASSERT_EQ(::truncate(other_path.c_str(), 0), 0);

    EXPECT_EQ(read_all(ours), std::vector<std::uint8_t>(3 * page, 0));
    EXPECT_EQ(earlier_calls.load(), 0);
    volatile int reached = 0;
    if (sigsetjmp(earlier_jump, 1) == 0) {
        reached = static_cast<const volatile std::uint8_t*>(other)[page + 1];
        ADD_FAILURE() << "the unregistered mapping read " << reached;
    }
    EXPECT_EQ(earlier_calls.load(), 1);
    EXPECT_FALSE(base::mapping_unchanged(ours));

    ::munmap(other, 3 * page);
    ::close(fd);
    ASSERT_EQ(::sigaction(SIGBUS, &before, nullptr), 0);
}

TEST(map_file_cut_test, with_every_slot_taken_a_mapping_is_refused_until_one_is_released)
{
    const test_support::temp_dir dir;
    const auto path = dir.write("f", pattern(100, 1)).string();
    std::vector<base::read_buffer> held;
    bool refused = false;
    for (int i = 0; i <= base::survivable_mapping_slots && !refused; ++i) {
        try {
            held.push_back(base::map_file(path));
        } catch (const base::mmap_failed& e) {
            EXPECT_EQ(std::string(e.what()), "Can't open file '" + path + "' for mmap.");
            refused = true;
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_LE(held.size(), static_cast<std::size_t>(base::survivable_mapping_slots));
    EXPECT_GT(held.size(), static_cast<std::size_t>(base::survivable_mapping_slots) / 2);
    // A refused mapping left nothing behind: one released makes room for
    // exactly one more, which reads the file and watches it as the others.
    held.pop_back();
    const auto one_more = base::map_file(path);
    EXPECT_EQ(one_more.as_string_view(), pattern(100, 1));
    EXPECT_THROW((void)base::map_file(path), base::mmap_failed);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    EXPECT_EQ(read_all(one_more), std::vector<std::uint8_t>(100, 0));
    EXPECT_FALSE(base::mapping_unchanged(one_more));
    EXPECT_FALSE(base::mapping_unchanged(held.front()));
}

// Readers map the file afresh and read all of it while another thread cuts
// it at random places and writes the lost bytes back. Bytes a reader is told
// are unchanged are the file's bytes (a prefix of the pattern when it mapped
// a file being restored), unless a restore ran while it read: the page
// holding a cut reads zeros without a fault, and a restore in the same clock
// tick leaves the file's size and times as they were.
TEST(map_file_cut_test, stress_readers_beside_cuts_and_restores_never_take_wrong_bytes_for_good)
{
    const test_support::temp_dir dir;
    const std::size_t size = 6 * page + 123;
    const auto bytes = pattern(size, 1);
    const auto path = dir.write("f", bytes).string();
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> good{0};
    std::atomic<int> changed{0};
    // Quiet spells between cuts, for reads that see none.
    test_support::cut_and_restore cutter(
        path, bytes, {std::chrono::microseconds(200), std::chrono::microseconds(200), std::chrono::microseconds(2000)});
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const auto ended_before = cutter.restores_ended();
                base::read_buffer mapped;
                try {
                    mapped = base::map_file(path);
                } catch (const base::mmap_failed&) {
                    ++wrong;
                    return;
                }
                const auto seen = read_all(mapped);
                const bool unchanged = base::mapping_unchanged(mapped);
                const bool restored_meanwhile = cutter.restored_since(ended_before);
                const bool right = std::memcmp(seen.data(), bytes.data(), seen.size()) == 0;
                if (unchanged && !right && !restored_meanwhile) {
                    ++wrong;
                }
                ++(unchanged ? good : changed);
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
    EXPECT_GT(good.load(), 0);
    EXPECT_GT(changed.load(), 0);
}

} // namespace
