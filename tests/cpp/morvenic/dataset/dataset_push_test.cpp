// Pushing a dataset's stored files into another copy of it: which files go
// over, which targets are refused before anything is written, and the
// settled-commit rule that guards the target's branches.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container_fixture.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/dataset_push.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvlog/commit/settled_commit.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/dispatch/copy_files.hpp"

namespace morvenic_test {
namespace {

namespace fs = std::filesystem;
using morvenic::impl::pushed_commit_file;

// Commit file times are held in nanoseconds; at() takes whole seconds and scales them with this,
// so 600 becomes 600'000'000'000.
constexpr std::int64_t second_ns = 1'000'000'000;

// Gives every entry the same size and tag and an empty time, so that two listings differ by path
// alone until a test changes an entry.
storage::meta_list listing(std::vector<std::string> paths)
{
    storage::meta_list out;
    for (auto& p : paths) {
        out.push_back({std::move(p), 1, {}, "etag"});
    }
    return out;
}

// Keeps the order of the entries, so comparing the result with a list checks the sorting as well
// as the selection.
std::vector<std::string> paths_of(const std::vector<storage::resource_meta>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.path);
    }
    return out;
}

TEST(push_selection, missing_files_are_the_sorted_difference_by_path_alone)
{
    struct row {
        std::vector<std::string> source, target, missing;
    };
    // The first row gives its source unsorted and still expects a, c in order. In the last row
    // "zzz" exists only at the target and has no effect: the result holds source files the target
    // lacks, never the reverse.
    const std::vector<row> cases = {
        {{"b", "a", "c"}, {"b"}, {"a", "c"}},
        {{"a", "b"}, {"a", "b"}, {}},
        {{"x", "y"}, {"a"}, {"x", "y"}},
        {{"a"}, {"b", "c"}, {"a"}},
        {{"_morvenic_log/_meta/x", "data/1"}, {"data/1", "zzz"}, {"_morvenic_log/_meta/x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.source));
        // A separate listing, so its sizes and tags can be changed while the source keeps the
        // values that listing() gave it.
        auto target = listing(c.target);
        // Other sizes, times and tags do not make a present file missing.
        for (auto& t : target) {
            t.size = 99;
            t.etag = "other";
        }
        EXPECT_EQ(paths_of(morvenic::impl::missing_files(listing(c.source), std::move(target))), c.missing);
    }
}

TEST(push_selection, pushed_commit_files_are_commit_names_of_named_branches_greatest_first)
{
    // Two of the seven entries qualify. next_base and lock are not commit names, the double slash
    // leaves the branch name empty, the next path has no slash after the log directory, and the
    // last one lies outside the log.
    const std::vector<storage::resource_meta> missing = {
        {"_morvenic_log/_meta/0000000002c0000abcd.jsonl", 0, {}, {}},
        {"_morvenic_log/_meta/next_base", 0, {}, {}},
        {"_morvenic_log/b1/0000000001c0000abcd.jsonl.lz4", 0, {}, {}},
        {"_morvenic_log/b1/lock", 0, {}, {}},
        {"_morvenic_log//0000000001c0000abcd.jsonl", 0, {}, {}},
        {"_morvenic_log0000000001c0000abcd.jsonl", 0, {}, {}},
        {"data/0000000001c0000abcd.jsonl", 0, {}, {}},
    };
    const auto pushed = morvenic::impl::select_pushed_commit_files(missing);
    ASSERT_EQ(pushed.size(), 2u);
    // The branch counts before the commit id: "b1" sorts after "_meta", so with the greatest first
    // its commit 1 comes ahead of commit 2 of _meta, although the input lists them the other way
    // round.
    EXPECT_EQ(pushed[0].branch, "b1");
    EXPECT_EQ(pushed[0].file_name, "0000000001c0000abcd.jsonl.lz4");
    EXPECT_EQ(pushed[1].branch, "_meta");
    EXPECT_EQ(pushed[1].file_name, "0000000002c0000abcd.jsonl");
}

TEST(push_selection, log_paths_start_with_the_log_directory)
{
    // A plain prefix test: no slash is needed after the directory name, so "_morvenic_logx"
    // counts, while the same name further inside a path does not.
    for (const auto& [path, expected] : std::vector<std::pair<std::string, bool>>{
             {"_morvenic_log/_meta/x", true},
             {"_morvenic_logx", true},
             {"_morvenic_log", true},
             {"_morvenic_lo", false},
             {"data/_morvenic_log/x", false},
         }) {
        SCOPED_TRACE(path);
        EXPECT_EQ(morvenic::impl::is_log_path(path), expected);
    }
}

// A commit file of main whose age is set by the test; only the distances between the times matter
// to the cases below.
morvlog::commit_file at(std::uint32_t id, std::int64_t seconds)
{
    auto f = morvlog::commit_file::make("main", id, 0, 'c');
    f.last_modified = seconds * second_ns;
    return f;
}

TEST(push_selection, the_settled_commit_is_ten_minutes_older_than_every_later_file)
{
    struct row {
        const char* name;
        std::vector<morvlog::commit_file> files;
        // The greatest settled commit id, or 0 when no commit is settled.
        std::uint32_t settled;
    };
    // The window is 600 s and inclusive: 1000 - 400 = 600 settles commit 1. With times 0, 100 and
    // 1000, commit 2 is 900 s older than commit 3 and is settled; with 0, 900 and 1000 it is only
    // 100 s older, so the answer falls back to 1. In the last row commit 1 is just 500 s older
    // than commit 3, yet it is settled because the newest time seen, 1000 from commit 2, is the
    // one that counts.
    const std::vector<row> cases = {
        {"no files", {}, 0},
        {"one file", {at(1, 0)}, 0},
        {"900 s before the last", {at(1, 0), at(2, 100), at(3, 1000)}, 2},
        {"only the first is old enough", {at(1, 0), at(2, 900), at(3, 1000)}, 1},
        {"exactly the window", {at(1, 400), at(2, 1000)}, 1},
        {"all recent", {at(1, 900), at(2, 950), at(3, 1000)}, 0},
        {"times going backwards use the newest seen", {at(1, 0), at(2, 1000), at(3, 500)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(morvlog::impl::find_settled_commit_id(c.files), c.settled);
    }
    auto untimed = at(1, 0);
    // A single file with a time gives 0, but without one the call throws: the time is required
    // even when there is no later file to compare it with.
    untimed.last_modified.reset();
    const std::vector<morvlog::commit_file> untimed_only{untimed};
    EXPECT_THROW(morvlog::impl::find_settled_commit_id(untimed_only), std::bad_optional_access);
}

TEST(push_selection, the_commit_id_is_read_after_backslashes_become_slashes)
{
    // The escaped literal holds single backslashes. The id is the zero-padded number before the
    // 'c', so 0000000042 gives 42; neither the digits after the 'c' nor the .lz4 ending changes
    // it.
    EXPECT_EQ(morvenic::impl::pushed_commit_id("_morvenic_log\\main\\0000000042c00000000.jsonl"), 42u);
    EXPECT_EQ(morvenic::impl::pushed_commit_id("_morvenic_log/main/0000000007c00000000.jsonl.lz4"), 7u);
}

// Stored datasets on local files, so that tests can age commit files.
class dataset_push : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_json_columns();
        // The random suffix keeps test runs that share the temporary directory from using each
        // other's files.
        root_ = fs::temp_directory_path() / ("push-" + base::random_string(12, "0123456789abcdef"));
        fs::create_directories(root_);
    }
    // googletest runs this after a failed assertion too, so the files do not pile up.
    void TearDown() override { fs::remove_all(root_); }

    std::shared_ptr<storage::writer> writer(const std::string& name)
    {
        // Each call makes another writer over the same directory, so writer("b") can be asked for
        // repeatedly and still reaches the same stored files.
        return writer_at((root_ / name).string() + "/");
    }

    // A copy of every stored file of `from` at `to`.
    void clone(const std::string& from, const std::string& to)
    {
        // The copy takes the log files along with the rest, so the clone carries the source's
        // dataset id. A push into a dataset with another id is refused, which is why the tests
        // start from a clone and not from a second create.
        auto source = writer(from)->get_reader();
        auto listed = await(source->list(""));
        await(storage::copy_files({listed.begin(), listed.end()}, source, writer(to)));
    }

    static void meta_commit(const std::shared_ptr<morvenic::dataset>& ds, const std::string& name)
    {
        // Staging followed by one commit adds exactly one commit file to _meta, so the number of
        // calls fixes the commit ids that the tests count on.
        ds->stage(meta_ops::set_name(name));
        await(ds->commit("rename"));
    }

    std::vector<std::string> meta_files(const std::string& name)
    {
        std::vector<std::string> out;
        // The directory can also hold files that are not commits, so only commit names are
        // collected.
        for (const auto& e : fs::directory_iterator(root_ / name / "_morvenic_log" / "_meta")) {
            if (morvlog::is_commit_file_name(e.path().filename().string())) {
                out.push_back(e.path().filename().string());
            }
        }
        // Directory iteration has no fixed order. Names start with a zero-padded id, so sorting
        // them as text also puts them in commit order, with the newest at the back.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Renames the newest commit file of `name` as if another process (with
    // another client id) had written it: within one process every log names
    // its commit of a given id alike.
    void as_if_from_another_process(const std::string& name)
    {
        // Needs at least one commit file, since back() of an empty vector is undefined.
        const auto files = meta_files(name);
        const auto dir = root_ / name / "_morvenic_log" / "_meta";
        std::string renamed = files.back();
        // A name is ten digits of id, a 'c' at index 10 and eight characters of client id from
        // index 11. So 0000000002c00000000.jsonl becomes 0000000002c0000beef.jsonl: the commit id
        // stays and only the client part changes.
        renamed.replace(11, 8, "0000beef");
        fs::rename(dir / files.back(), dir / renamed);
    }

    void age(const std::string& name, const std::string& file, std::chrono::seconds by)
    {
        const auto p = root_ / name / "_morvenic_log" / "_meta" / file;
        // Moves the time back from its present value instead of setting it, so ageing the same
        // file twice adds up.
        fs::last_write_time(p, fs::last_write_time(p) - by);
    }

    fs::path root_;
};

TEST_F(dataset_push, new_commits_reach_the_target_and_it_reads_them)
{
    auto source = await(morvenic::dataset::create(writer("a")));
    clone("a", "b");
    // Committed after the clone, so this commit is what "b" lacks.
    meta_commit(source, "renamed in a");

    await(source->push(writer("b")));

    // Opened only after the push, so the name it shows has to come from the files that were
    // pushed.
    auto target = await(morvenic::dataset::open_log(writer("b")));
    EXPECT_EQ(target->fields()->name, "renamed in a");
    // Commit files arrive under their own names; nothing is renumbered on the way.
    EXPECT_EQ(meta_files("b"), meta_files("a"));
    // Pushing again finds nothing missing and succeeds.
    await(source->push(writer("b")));
}

TEST_F(dataset_push, refused_targets_are_left_untouched)
{
    auto source = await(morvenic::dataset::create(writer("a")));
    meta_commit(source, "second");
    // The directory exists but holds no log, which makes it an empty target.
    fs::create_directories(root_ / "empty");
    auto other = await(morvenic::dataset::create(writer("other")));
    // A log whose history never set an id.
    await(morvlog::morvlog::create(writer("no_id"), meta_ops::list(meta_ops::set_name("x")), "made by hand"));

    struct row {
        const char* target;
        std::string message;
    };
    // One row for each reason to refuse: no dataset at the target, a dataset with a different id,
    // and a log that does not tell its id.
    const std::vector<row> cases = {
        {"empty", morvenic::push_to_empty_refusal},
        {"other", morvenic::unique_dataset_refusal},
        {"no_id", morvenic::unknown_target_id_refusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto w = writer(c.target);
        const auto before = await(w->get_reader()->list(""));
        EXPECT_EQ(failure_text<morvenic::push_exception>(source->push(w)), c.message);
        // Compares the number of stored files before and after, so data or log files copied before
        // the refusal would be noticed.
        EXPECT_EQ(await(w->get_reader()->list("")).size(), before.size());
    }
}

TEST_F(dataset_push, a_commit_id_the_target_has_settled_refuses_the_push)
{
    // The order matters: the clone shares commit 1, then "b" adds its own 2 and 3 while the source
    // adds a different commit 2.
    auto source = await(morvenic::dataset::create(writer("a")));
    clone("a", "b");
    auto target = await(morvenic::dataset::open_log(writer("b")));
    meta_commit(target, "b second");
    meta_commit(target, "b third");
    meta_commit(source, "a second");
    // Without the new name the source's commit 2 would be called the same as the target's. Files
    // are matched by path, so it would count as present and there would be no conflict to refuse.
    as_if_from_another_process("a");
    // The target's commits 1 and 2 are old against its commit 3: it has
    // settled 2, the id of the source's new commit.
    const auto files = meta_files("b");
    ASSERT_EQ(files.size(), 3u);
    // Measured from commit 3, commit 1 is now about 2000 s old and commit 2 about 1000 s. Both are
    // past the 600 s window, so the settled id is 2 and a pushed commit 2 comes too late.
    age("b", files[0], std::chrono::seconds(2000));
    age("b", files[1], std::chrono::seconds(1000));
    auto w = writer("b");
    const auto before = await(w->get_reader()->list(""));

    const auto message = failure_text<morvenic::push_exception>(source->push(w));

    // Looks for a part of the message only and prints the whole text if that part is not there.
    EXPECT_NE(message.find("because the transaction history is incompatible"), std::string::npos) << message;
    EXPECT_EQ(await(w->get_reader()->list("")).size(), before.size());
}

TEST_F(dataset_push, recent_target_commits_do_not_block_a_push)
{
    auto source = await(morvenic::dataset::create(writer("a")));
    clone("a", "b");
    // The same split history as in the test before, but no file is aged. The commits lie far less
    // than 600 s apart, so nothing is settled and the source's commit 2 may still go in.
    auto target = await(morvenic::dataset::open_log(writer("b")));
    meta_commit(target, "b second");
    meta_commit(source, "a second");
    as_if_from_another_process("a");

    await(source->push(writer("b")));

    // The shared commit 1 and two files with id 2, one from each side; their client parts differ,
    // so neither replaces the other.
    EXPECT_EQ(meta_files("b").size(), 3u);
}

TEST_F(dataset_push, pushes_from_several_threads_while_the_source_commits_lose_nothing)
{
    auto source = await(morvenic::dataset::create(writer("a")));
    clone("a", "b");
    constexpr int pushers = 4;
    constexpr int rounds = 5;
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < pushers; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                // An exception that leaves a thread's function ends the whole process, so it is
                // caught here and its text is kept for the check after the join.
                try {
                    await(source->push(writer("b")));
                } catch (const std::exception& e) {
                    std::lock_guard lock(failures_mutex);
                    failures.push_back(e.what());
                }
            }
        });
    }
    // Commits are made on this thread alone while four threads make five pushes each from the same
    // source object, so a push may start before, between or after the commits.
    for (int r = 0; r < rounds; ++r) {
        meta_commit(source, "round " + std::to_string(r));
    }
    // After the join no pusher is left, so `failures` can be read below without the mutex.
    for (auto& t : threads) {
        t.join();
    }
    // The pushers may all finish before the last commit is made. This push brings over whatever
    // they missed; without it the comparison of the two file lists would depend on timing.
    await(source->push(writer("b")));

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(meta_files("b"), meta_files("a"));
    auto target = await(morvenic::dataset::open_log(writer("b")));
    // Rounds count from 0, so the last of the five names is "round 4"; changing `rounds` changes
    // this text as well.
    EXPECT_EQ(target->fields()->name, "round 4");
}

} // namespace
} // namespace morvenic_test
