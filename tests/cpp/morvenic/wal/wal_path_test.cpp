// Where the write-ahead log of a branch lives and how its entry files are
// named: the branch folder, the process's writer id and the per-folder
// sequence numbers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/json_columns.hpp"
#include "morvenic/wal/wal_names.hpp"
#include "morvenic/wal/wal_path.hpp"
#include "storage/dispatch/provider_selection.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::wal_directory_for;

// The sequence counters are reached by folder name alone and outlive a test, so a test that
// expects counting to start at zero needs a folder that nothing in the process has used. Twelve
// random hex digits make a repeat practically impossible, also when the tests are run several
// times in one process.
std::string fresh_directory(const std::string& label)
{
    return "_morvenic_wal/" + label + "-" + base::random_string(12, "0123456789abcdef");
}

TEST(wal_names, pad_the_seconds_to_thirteen_digits_and_never_cut_them)
{
    EXPECT_EQ(morvenic::impl::format_wal_seconds(0), "0000000000000");
    EXPECT_EQ(morvenic::impl::format_wal_seconds(999), "0000000000999");
    EXPECT_EQ(morvenic::impl::format_wal_seconds(1700000000), "0001700000000");
    // Thirteen is a minimum width: this value has fourteen digits and keeps them all. Up to
    // thirteen digits, names sorted as text are also sorted by time.
    EXPECT_EQ(morvenic::impl::format_wal_seconds(12345678901234), "12345678901234");
}

TEST(wal_names, join_seconds_writer_and_sequence)
{
    // The writer is padded to eight hex digits (255 becomes 000000ff), while the sequence is plain
    // decimal without padding. Sorted as text, sequence 10 would therefore come before 2, so the
    // order of entries has to come from the parsed number.
    EXPECT_EQ(morvenic::impl::wal_entry_file_name(1700000000, 255, 0), "0001700000000_000000ff_0.wal");
    EXPECT_EQ(morvenic::impl::wal_entry_file_name(1700000000, 255, 1), "0001700000000_000000ff_1.wal");
    EXPECT_EQ(morvenic::impl::wal_entry_file_name(999, 42, 17), "0000000000999_0000002a_17.wal");
    EXPECT_EQ(morvenic::impl::wal_entry_file_name(1, 4294967294u, 18446744073709551615u),
              "0000000000001_fffffffe_18446744073709551615.wal");
}

TEST(wal_directory, is_the_branch_name_under_the_wal_root_and_main_for_an_empty_name)
{
    EXPECT_EQ(wal_directory_for("main"), "_morvenic_wal/main");
    // An empty branch name shares the folder of "main", so the two must not stand for different
    // branches.
    EXPECT_EQ(wal_directory_for(""), "_morvenic_wal/main");
    EXPECT_EQ(wal_directory_for("feature-1"), "_morvenic_wal/feature-1");
    EXPECT_EQ(wal_directory_for("a..b"), "_morvenic_wal/a..b");
    // A leading dot is accepted here, although creating a branch of such a name is refused; this
    // function rejects just what could point outside the folder or holds control characters.
    EXPECT_EQ(wal_directory_for(".hidden"), "_morvenic_wal/.hidden");
}

TEST(wal_directory, refuses_names_that_would_leave_their_folder)
{
    // The string with the embedded zero byte needs its length given; built from the literal alone
    // it would end at "a", which is a valid name.
    const std::vector<std::string> refused = {
        ".", "..", "../x", "x/..", "a/b", "/abs", "a\\b", "..\\x", "x/", std::string("a\0b", 3), "tab\tname", "\x7f"};
    for (const auto& name : refused) {
        EXPECT_THROW(wal_directory_for(name), morvenic::exception) << "name of " << name.size() << " bytes";
    }
}

TEST(wal_writer_id, is_drawn_once_per_process_within_its_range)
{
    const auto id = morvenic::impl::process_wal_writer_id();
    EXPECT_GE(id, 1u);
    EXPECT_LE(id, 4294967294u);
    // Starts at 0, which lies outside the range of ids, so the comparison cannot pass by accident
    // if the thread stores nothing. The join comes before the read, so the two threads do not race
    // on it.
    std::uint32_t seen_on_other_thread = 0;
    std::thread([&] { seen_on_other_thread = morvenic::impl::process_wal_writer_id(); }).join();
    EXPECT_EQ(seen_on_other_thread, id);
}

TEST(wal_sequence, counts_each_folder_from_zero)
{
    const auto first = fresh_directory("first");
    const auto second = fresh_directory("second");
    // The calls for the two folders are interleaved: `first` goes on with 2 after `second` was
    // served, which a counter shared between folders would not do.
    EXPECT_EQ(morvenic::impl::take_wal_sequence(first), 0u);
    EXPECT_EQ(morvenic::impl::take_wal_sequence(first), 1u);
    EXPECT_EQ(morvenic::impl::take_wal_sequence(second), 0u);
    EXPECT_EQ(morvenic::impl::take_wal_sequence(first), 2u);
}

TEST(wal_sequence, hands_out_distinct_numbers_to_concurrent_publishers)
{
    const auto directory = fresh_directory("threads");
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    // Sized before the threads start, and each thread appends to its own inner vector, so the
    // collecting needs no lock and `take_wal_sequence` is the one thing they contend for.
    std::vector<std::vector<std::uint64_t>> taken(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run; what is captured by reference outlives the joins below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                taken[t].push_back(morvenic::impl::take_wal_sequence(directory));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    std::set<std::uint64_t> all;
    for (const auto& numbers : taken) {
        all.insert(numbers.begin(), numbers.end());
    }
    // The set drops duplicates, so 8 * 500 = 4000 elements mean that no number was handed out
    // twice. With 0 as the smallest and 3999 as the largest, there is no gap either.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
    EXPECT_EQ(*all.begin(), 0u);
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(threads * per_thread - 1));
}

std::shared_ptr<morvenic::dataset> fresh_dataset()
{
    morvenic_test::install_json_columns();
    const auto location = "mem://wal-path-" + base::random_string(12, "0123456789abcdef") + "/";
    return test_support::await(morvenic::dataset::create(storage::create_writer(location, {})));
}

TEST(wal_path, is_made_once_per_container_from_the_branch_name)
{
    auto ds = fresh_dataset();
    auto main = test_support::await(morvenic::dataset::open_branch_container(ds, "main"));
    const auto location = morvenic::impl::wal_path(*main);
    EXPECT_EQ(location.directory, "_morvenic_wal/main");
    EXPECT_EQ(location.writer_id, morvenic::impl::process_wal_writer_id());
    EXPECT_TRUE(morvenic::impl::own_wal_entries(*main).empty());
    const auto again = morvenic::impl::wal_path(*main);
    EXPECT_EQ(again.directory, location.directory);
    EXPECT_EQ(again.writer_id, location.writer_id);
}

TEST(wal_path, refuses_a_stored_branch_name_that_would_leave_its_folder_and_keeps_refusing)
{
    // Names read from stored records bypass the checks of branch creation.
    auto ds = fresh_dataset();
    // Building the branch record directly skips the name check of branch creation, which is how
    // "../main" gets as far as the path.
    auto branch = std::make_shared<morvlog::branch>(std::string(32, 'a'), "../main", 0);
    auto container = std::make_shared<morvenic::data_container>(branch, ds->log);
    EXPECT_THROW(morvenic::impl::wal_path(*container), morvenic::exception);
    // The second call must fail like the first: a refused attempt may not leave a half-made
    // location behind that later calls would return.
    EXPECT_THROW(morvenic::impl::wal_path(*container), morvenic::exception);
}

} // namespace

TEST(wal_writer_id, a_forked_child_draws_its_own_and_its_engine_is_seeded_afresh)
{
    // The parent's id and its next draw, against what a child takes right
    // after the fork: the child inherits the forking thread's engine, so
    // without a new seed both would draw the same number.
    const auto parent_id = morvenic::impl::process_wal_writer_id();
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        // The elements of a braced list are evaluated left to right, so both ids are taken before
        // the draw from the engine.
        const std::uint64_t seen[3] = {morvenic::impl::process_wal_writer_id(), morvenic::impl::process_wal_writer_id(),
                                       base::random_engine()()};
        const bool written = write(pipe_ends[1], seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
        // Leaves without returning into the test runner, which would otherwise go on running the
        // parent's tests in the child and flush its buffers a second time.
        _exit(written ? 0 : 1);
    }
    // The parent must give up its write end before reading: if the child died without writing,
    // `read` would then see the end of the pipe instead of waiting forever.
    close(pipe_ends[1]);
    const std::uint64_t parent_draw = base::random_engine()();
    std::uint64_t seen[3] = {};
    const auto got = read(pipe_ends[0], seen, sizeof seen);
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
    EXPECT_NE(seen[0], parent_id);
    EXPECT_GE(seen[0], 1u);
    EXPECT_LE(seen[0], 4294967294u);
    EXPECT_EQ(seen[1], seen[0]); // drawn once in the child too
    EXPECT_NE(seen[2], parent_draw);
    // The fork must not disturb the parent, whose entries already carry the id drawn earlier.
    EXPECT_EQ(morvenic::impl::process_wal_writer_id(), parent_id);
}
