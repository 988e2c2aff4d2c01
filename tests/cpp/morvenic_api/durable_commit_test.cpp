// A commit on local storage is durable when it is reported done: its
// datafiles synced before its commit file is written, the commit file and
// the counter after, and their directories, all before `commit` returns.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic_api/open.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/local/file_sync.hpp"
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
        sync_recorder recorder;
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

        // Each datafile and the name it was renamed to are durable before the
        // commit file that refers to them is written.
        for (const long d : datafiles) {
            EXPECT_LT(d, commit) << syncs[d].path;
            const auto directory = storage::impl::directory_of(syncs[d].path);
            const auto synced = directory_syncs(syncs, directory);
            ASSERT_EQ(synced.size(), 1u) << directory;
            EXPECT_GT(synced.front(), d) << directory;
            EXPECT_LT(synced.front(), commit) << directory;
        }
        // The counter and the commit file share their directory, synced once
        // after both, as the last thing before `commit` returned.
        EXPECT_LT(counters.front(), commit);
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
        {"a datafile", is_datafile},
        {"the commit file", is_commit_file},
        {"the commit file's directory",
         [](const sync_recorder::sync& s) {
             return s.target == sync_target::directory && contains(s.path, "/_morvenic_log/");
         }},
        // Synced while the id is claimed, then again before the commit file.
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
        {
            sync_recorder failing([&](sync_target target, const std::string& path) {
                return r.failing({target, path});
            });
            await(ds->append_rows({{"n", ints({1, 2, 3})}}));
            const auto text = failure_text<storage::write_exception>(ds->commit("three rows"));
            EXPECT_TRUE(text.starts_with("Failed to write to ") && text.ends_with(": Input/output error")) << text;
        }
        // Nothing was reported stored; reopened, the dataset is at its former
        // version.
        auto reopened = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
        EXPECT_EQ(reopened->version(), before);
        EXPECT_EQ(reopened->size(), 0);
        // The rows are still pending, and the next commit stores them.
        await(ds->commit("three rows again"));
        auto after = await(morvenic_api::open_read_only(dir.root(), creds, std::nullopt));
        EXPECT_NE(after->version(), before);
        EXPECT_EQ(after->size(), 3);
    }
}

} // namespace
} // namespace api_test
