// A commit on local storage is durable when it is reported done: its
// datafiles synced before its commit file is written, its id's counter and
// the commit file, and their directories, all before `commit` returns.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/dataset/read_only_dataset.hpp"
#include "morvenic_api/versions/history.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/file_sync.hpp"
#include "support/predecessor_give_ups.hpp"
#include "support/sync_recorder.hpp"
#include "support/temp_dir.hpp"

namespace api_test {
namespace {

using storage::sync_target;
using test_support::sync_recorder;
using syncs_list = std::vector<sync_recorder::sync>;

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// A commit file's bytes are synced under a temporary name beside it, before
// the commit file's name is linked to them.
bool is_commit_file(const sync_recorder::sync& s)
{
    return s.target == sync_target::file && contains(s.path, "/_morvenic_log/") &&
           (contains(s.path, ".jsonl.tmp.") || contains(s.path, ".jsonl.lz4.tmp."));
}

bool is_counter(const sync_recorder::sync& s)
{
    return s.target == sync_target::file && contains(s.path, "/next_base.tmp.");
}

bool is_datafile(const sync_recorder::sync& s)
{
    return s.target == sync_target::file && !contains(s.path, "/_morvenic_log/");
}

std::vector<long> positions(const syncs_list& syncs, bool (*pick)(const sync_recorder::sync&))
{
    std::vector<long> out;
    for (std::size_t i = 0; i < syncs.size(); ++i) {
        if (pick(syncs[i])) {
            out.push_back(static_cast<long>(i));
        }
    }
    return out;
}

std::vector<long> directory_syncs(const syncs_list& syncs, const std::string& directory)
{
    std::vector<long> out;
    for (std::size_t i = 0; i < syncs.size(); ++i) {
        if (syncs[i].target == sync_target::directory && syncs[i].path == directory) {
            out.push_back(static_cast<long>(i));
        }
    }
    return out;
}

// The commit files stored in the branches' folders of the log below `root`
// (not those of the meta branch, nor files being written).
std::size_t stored_commit_files(const std::string& root)
{
    namespace fs = std::filesystem;
    std::size_t count = 0;
    for (const auto& branch : fs::directory_iterator(fs::path(root) / "_morvenic_log")) {
        if (!branch.is_directory() || branch.path().filename() == "_meta") {
            continue;
        }
        for (const auto& file : fs::directory_iterator(branch.path())) {
            const auto name = file.path().filename().string();
            count += contains(name, ".jsonl") && !contains(name, ".tmp.") ? 1 : 0;
        }
    }
    return count;
}

// The version ids of the dataset's history, oldest first.
std::vector<std::string> history_ids(const morvenic_api::read_only_dataset& ds)
{
    const auto history = await(ds.read_history());
    std::vector<std::string> ids;
    for (const auto& v : history->versions) {
        ids.push_back(v.id());
    }
    return ids;
}

std::string dump(const syncs_list& syncs)
{
    std::string out;
    for (const auto& s : syncs) {
        out += (s.target == sync_target::file ? "file " : "dir  ") + s.path + "\n";
    }
    return out;
}

TEST(durable_commit, syncs_datafiles_then_the_commit_file_and_counter_then_their_directory_before_returning)
{
    // One column writes one datafile; several write one each, in directories
    // of their own.
    for (const int columns : {1, 4}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        test_support::temp_dir dir;
        storage::credentials_map creds;
        morvenic_api::schema_map schema;
        std::map<std::string, nd::array> rows;
        for (int c = 0; c < columns; ++c) {
            schema.emplace("n" + std::to_string(c), int_column());
            rows.emplace("n" + std::to_string(c), ints({1, 2, 3}));
        }
        auto ds = await(morvenic_api::create(dir.root(), schema, creds, std::nullopt, false, plain_delete()));
        await(ds->commit("empty"));
        // Whether the new commit's file is there yet, at each sync.
        const auto stored_before = stored_commit_files(dir.root());
        sync_recorder recorder({}, [&] { return stored_commit_files(dir.root()) > stored_before; });
        await(ds->append_rows(std::move(rows)));
        await(ds->commit("three rows"));
        const auto syncs = recorder.syncs();
        SCOPED_TRACE(dump(syncs));

        const auto datafiles = positions(syncs, is_datafile);
        const auto commit_files = positions(syncs, is_commit_file);
        const auto counters = positions(syncs, is_counter);
        ASSERT_EQ(datafiles.size(), static_cast<std::size_t>(columns));
        ASSERT_EQ(commit_files.size(), 1u);
        ASSERT_EQ(counters.size(), 1u);
        const long commit = commit_files.front();

        // Each datafile is durable before the commit file that refers to it
        // is written, and the name it was renamed to before the commit
        // file's name exists (the directory is synced together with the
        // commit file's bytes).
        for (const long d : datafiles) {
            EXPECT_LT(d, commit) << syncs[d].path;
            const auto directory = storage::impl::directory_of(syncs[d].path);
            const auto synced = directory_syncs(syncs, directory);
            ASSERT_EQ(synced.size(), 1u) << directory;
            EXPECT_GT(synced.front(), d) << directory;
            EXPECT_FALSE(syncs[synced.front()].observed) << directory;
        }
        EXPECT_FALSE(syncs[commit].observed);
        // The counter and the commit file share their directory, synced once
        // after both, as the last thing before `commit` returned.
        EXPECT_LT(counters.front(), commit);
        EXPECT_TRUE(syncs.back().observed);
        const auto log_directory = storage::impl::directory_of(syncs[commit].path);
        EXPECT_EQ(storage::impl::directory_of(syncs[counters.front()].path), log_directory);
        EXPECT_EQ(directory_syncs(syncs, log_directory), std::vector<long>{static_cast<long>(syncs.size()) - 1});
    }
}

TEST(durable_commit, a_failed_sync_fails_the_commit_and_leaves_the_former_version)
{
    struct row {
        const char* name;
        bool (*failing)(const sync_recorder::sync&);
    };
    const row table[] = {
        // After the id's claim, before the commit file's write: the id is
        // marked at once.
        {"a datafile", is_datafile},
        {"the commit file", is_commit_file},
        {"the commit file's directory",
         [](const sync_recorder::sync& s) {
             return s.target == sync_target::directory && contains(s.path, "/_morvenic_log/");
         }},
        // Synced together with the commit file's bytes.
        {"a datafile's directory",
         [](const sync_recorder::sync& s) {
             return s.target == sync_target::directory && !contains(s.path, "/_morvenic_log/");
         }},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        test_support::temp_dir dir;
        storage::credentials_map creds;
        auto ds =
            await(morvenic_api::create(dir.root(), {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
        await(ds->commit("empty"));
        const auto before = ds->container()->snapshot()->version;
        const auto history_before = history_ids(*await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt)));
        {
            sync_recorder failing([&](sync_target target, const std::string& path) {
                return r.failing({target, path});
            });
            await(ds->append_rows({{"n", ints({1, 2, 3})}}));
            const auto text = failure_text<storage::write_exception>(ds->commit("three rows"));
            EXPECT_TRUE(text.starts_with("Failed to write to ") && text.ends_with(": Input/output error")) << text;
        }
        // Nothing was reported stored; reopened, the dataset is at its former
        // version, and its history unchanged.
        auto reopened = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
        EXPECT_EQ(reopened->version(), before);
        EXPECT_EQ(reopened->size(), 0);
        EXPECT_EQ(history_ids(*reopened), history_before);
        // The rows are still pending, and the next commit stores them.
        await(ds->commit("three rows again"));
        auto after = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
        EXPECT_NE(after->version(), before);
        EXPECT_EQ(after->size(), 3);
    }
}

// A commit whose earlier datafile writes still run claims its id only once
// they are done: a claimed id makes the other writers of the branch wait for
// its commit file, and a long write would have them mark it abandoned.
TEST(durable_commit, a_commit_whose_earlier_writes_still_run_claims_its_id_after_them)
{
    test_support::temp_dir dir;
    storage::credentials_map creds;
    auto ds =
        await(morvenic_api::create(dir.root(), {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
    // The datafiles' syncs wait until the test lets them go (every sync is
    // only recorded, not made); the claims are counted, and those made while
    // datafiles were held.
    std::mutex mutex;
    std::condition_variable opened;
    bool held = true;
    int claims = 0;
    int claims_while_held = 0;
    storage::set_file_sync_hook([&](sync_target target, const std::string& path, int) {
        const sync_recorder::sync s{target, path};
        std::unique_lock lock(mutex);
        if (is_counter(s)) {
            ++claims;
            claims_while_held += held ? 1 : 0;
        } else if (is_datafile(s)) {
            opened.wait(lock, [&] { return !held; });
        }
        return 0;
    });
    struct hook_reset {
        ~hook_reset() { storage::set_file_sync_hook({}); }
    } const reset;
    const auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        opened.notify_all();
    };
    // One datafile's worth of rows and half of another: the first is written
    // (and held, on one thread of the pools) while the rest are pending.
    constexpr std::int64_t rows = 1'500'000;
    icm::vector<std::int64_t> values(rows);
    std::iota(values.begin(), values.end(), std::int64_t{0});
    await(ds->append_rows(
        {{"n", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(values), icm::shape{rows})}}));
    auto committing = ds->commit("many rows");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    let_go();
    await(std::move(committing));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(claims, 1);
        EXPECT_EQ(claims_while_held, 0);
    }
    EXPECT_EQ(await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt))->size(), rows);
}

// A commit of appended rows claims its id while its datafiles are written.
// When they fail, the id is marked at once as never meant for a version: the
// history shows nothing of it, and the next commit does not wait for it.
TEST(durable_commit, a_commit_whose_datafiles_fail_after_its_claim_holds_up_neither_history_nor_the_next_commit)
{
    test_support::temp_dir dir;
    storage::credentials_map creds;
    auto ds =
        await(morvenic_api::create(dir.root(), {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
    await(ds->append_rows({{"n", ints({0})}}));
    await(ds->commit("one row"));
    const auto history_before = history_ids(*await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt)));
    const auto stored_before = stored_commit_files(dir.root());
    {
        sync_recorder failing([](sync_target target, const std::string& path) { return is_datafile({target, path}); });
        await(ds->append_rows({{"n", ints({1, 2, 3})}}));
        const auto text = failure_text<storage::write_exception>(ds->commit("three rows"));
        EXPECT_TRUE(text.ends_with(": Input/output error")) << text;
        // The claim was made, and the failed commit's id has its marker.
        EXPECT_EQ(positions(failing.syncs(), is_counter).size(), 1u);
        EXPECT_EQ(stored_commit_files(dir.root()), stored_before + 1);
    }
    // The marker holds an id, never a version: the dataset stays at the
    // version before it.
    EXPECT_EQ(await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt))->version(), history_before.back());
    // A successor that found the id missing would wait it out.
    test_support::predecessor_give_ups give_ups;
    await(ds->commit("three rows again"));
    EXPECT_EQ(give_ups.count(), 0);
    auto reopened = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
    EXPECT_EQ(reopened->size(), 4);
    const auto history = await(reopened->read_history());
    ASSERT_EQ(history->versions.size(), history_before.size() + 1);
    for (std::size_t i = 0; i < history_before.size(); ++i) {
        EXPECT_EQ(history->versions[i].id(), history_before[i]);
    }
    EXPECT_EQ(history->versions.back().message(), "three rows again");
}

// The bytes of every stored commit file of the branches' folders of the log
// below `root` (as `stored_commit_files` counts them), by file name.
std::map<std::string, std::string> stored_commit_bytes(const std::string& root)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (const auto& branch : fs::directory_iterator(fs::path(root) / "_morvenic_log")) {
        if (!branch.is_directory() || branch.path().filename() == "_meta") {
            continue;
        }
        for (const auto& file : fs::directory_iterator(branch.path())) {
            const auto name = file.path().filename().string();
            if (contains(name, ".jsonl") && !contains(name, ".tmp.")) {
                std::ifstream in(file.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                out.emplace(name, bytes.str());
            }
        }
    }
    return out;
}

// A commit whose own commit file fails after its id was claimed leaves that
// id with the marker of a commit that was never a version, at once: no
// history lists it, the dataset stays at the version before it, and the next
// commit of the branch does not wait for a file that never comes.
TEST(durable_commit, a_commit_whose_commit_file_fails_leaves_its_id_refused_at_once)
{
    struct row {
        const char* name;
        bool (*failing)(const sync_recorder::sync&);
    };
    const row table[] = {
        {"the commit file's bytes", is_commit_file},
        {"the commit file's directory",
         [](const sync_recorder::sync& s) {
             return s.target == sync_target::directory && contains(s.path, "/_morvenic_log/");
         }},
        // Synced together with the commit file's bytes, before its name is linked.
        {"a datafile's directory",
         [](const sync_recorder::sync& s) {
             return s.target == sync_target::directory && !contains(s.path, "/_morvenic_log/");
         }},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        test_support::temp_dir dir;
        storage::credentials_map creds;
        auto ds =
            await(morvenic_api::create(dir.root(), {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
        await(ds->append_rows({{"n", ints({0})}}));
        await(ds->commit("one row"));
        const auto history_before = history_ids(*await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt)));
        const auto stored_before = stored_commit_bytes(dir.root());
        {
            // Only the first such sync fails: the marker's own write goes through.
            std::atomic<bool> failed{false};
            sync_recorder failing([&](sync_target target, const std::string& path) {
                return r.failing({target, path}) && !failed.exchange(true);
            });
            await(ds->append_rows({{"n", ints({1, 2, 3})}}));
            const auto text = failure_text<storage::write_exception>(ds->commit("three rows"));
            EXPECT_TRUE(text.starts_with("Failed to write to _morvenic_log/") && text.ends_with(": Input/output error"))
                << text;
            EXPECT_TRUE(failed.load());
            EXPECT_EQ(positions(failing.syncs(), is_counter).size(), 1u);
        }
        // One file more: the marker of the claimed id, an empty commit under
        // the id's plain name whose one line says why it holds no version.
        auto stored = stored_commit_bytes(dir.root());
        for (const auto& [name, bytes] : stored_before) {
            ASSERT_EQ(stored.count(name), 1u) << name;
            EXPECT_EQ(stored.at(name), bytes) << name;
            stored.erase(name);
        }
        ASSERT_EQ(stored.size(), 1u);
        const auto& [marker_name, marker] = *stored.begin();
        EXPECT_EQ(marker_name, "0000000003c00000000.jsonl");
        EXPECT_TRUE(marker.starts_with("{\"commit\":{") && marker.ends_with("}}\n")) << marker;
        EXPECT_EQ(std::count(marker.begin(), marker.end(), '\n'), 1) << marker;
        EXPECT_TRUE(contains(marker, "\"message\":\"Abandoned commit\"")) << marker;
        EXPECT_TRUE(contains(marker, "\"abandoned\":\"refused\"")) << marker;

        auto reopened = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
        EXPECT_EQ(reopened->version(), history_before.back());
        EXPECT_EQ(reopened->size(), 1);
        EXPECT_EQ(history_ids(*reopened), history_before);
        // The rows are still pending; their next commit finds the id settled
        // instead of waiting out the 2 s a missing id costs.
        test_support::predecessor_give_ups give_ups;
        await(ds->commit("three rows again"));
        EXPECT_EQ(give_ups.count(), 0);
        auto after = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
        EXPECT_EQ(after->size(), 4);
        const auto history = await(after->read_history());
        ASSERT_EQ(history->versions.size(), history_before.size() + 1);
        for (std::size_t i = 0; i < history_before.size(); ++i) {
            EXPECT_EQ(history->versions[i].id(), history_before[i]);
        }
        EXPECT_EQ(history->versions.back().message(), "three rows again");
        EXPECT_EQ(history->versions.back().id(), after->version());
    }
}

// Every directory below `root`, spelled with a trailing '/'.
std::vector<std::string> directories_below(const std::string& root)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) {
            out.push_back(entry.path().string() + "/");
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The directories a commit makes (its datafiles' folders) are synced in their
// parents before its commit file exists: after a crash they are there with
// the datafiles the commit names.
TEST(durable_commit, the_directories_a_commit_makes_are_synced_in_their_parents_before_its_commit_file)
{
    test_support::temp_dir dir;
    storage::credentials_map creds;
    auto ds = await(morvenic_api::create(dir.root(), {{"n", int_column()}, {"m", int_column()}}, creds, std::nullopt,
                                         false, plain_delete()));
    const auto before = directories_below(dir.root());
    const auto stored_before = stored_commit_files(dir.root());
    sync_recorder recorder({}, [&] { return stored_commit_files(dir.root()) > stored_before; });
    await(ds->append_rows({{"n", ints({1, 2, 3})}, {"m", ints({4, 5, 6})}}));
    await(ds->commit("three rows"));
    const auto syncs = recorder.syncs();
    SCOPED_TRACE(dump(syncs));
    const auto after = directories_below(dir.root());
    std::vector<std::string> made;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
    ASSERT_FALSE(made.empty());
    for (const auto& directory : made) {
        SCOPED_TRACE(directory);
        const auto parent = storage::impl::directory_of(directory.substr(0, directory.size() - 1));
        const auto synced = directory_syncs(syncs, parent);
        ASSERT_EQ(synced.size(), 1u);
        EXPECT_FALSE(syncs[synced.front()].observed);
    }
}

} // namespace
} // namespace api_test
