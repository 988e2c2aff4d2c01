// Tag and index-build requests of a writable dataset.

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvlog/log/exceptions.hpp"

namespace api_test {
namespace {

// Column and rows go into the single commit "three", so the returned handle has nothing pending
// and its version is a committed one that can be tagged.
std::shared_ptr<morvenic_api::dataset> numbers_at(const std::string& url)
{
    auto ds = make_facade(url);
    ds->add_column("n", int_column());
    await(ds->append_rows({{"n", ints({1, 2, 3})}}));
    await(ds->commit("three"));
    return ds;
}

// Without a version argument, `tag` first commits pending rows as "Auto commit" and then tags the
// result, so "four" covers 4 rows. With a version it tags that one, so "three" still opens with 3
// rows although the head has moved on.
TEST(tag_requests, tag_the_current_version_after_committing_what_is_pending)
{
    const auto url = fresh_memory_location("tags");
    auto ds = numbers_at(url);
    const auto three = ds->version();
    await(ds->append_rows({{"n", ints({4})}}));

    auto made = await(ds->tag("four", "after four"));
    EXPECT_EQ(ds->history()->versions.back().message(), "Auto commit");
    EXPECT_EQ(made.version(), ds->version());
    EXPECT_EQ(made.message(), "after four");
    EXPECT_EQ(made.id().size(), 32u);
    EXPECT_EQ(await(made.open())->size(), 4);

    auto older = await(ds->tag("three", three, ""));
    EXPECT_EQ(await(older.open())->size(), 3);
    storage::credentials_map creds;
    // The same tag, reached through its name in the location instead of through the tag object.
    EXPECT_EQ(await(morvenic_api::open_read_only(url + "@three", creds, std::nullopt))->size(), 3);
    EXPECT_EQ(ds->tags()->names(), (std::vector<std::string>{"four", "three"}));
    EXPECT_EQ(ds->tags()->at("three").version(), three);
}

TEST(tag_requests, refusals_write_no_commit)
{
    auto ds = numbers_at(fresh_memory_location("tag-refusals"));
    await(ds->tag("t", ds->version(), ""));
    // Counts the commits of the dataset-level log, where tags are recorded, after the one valid
    // tag has been made.
    const auto commits = ds->dataset_state()->fields()->meta_snapshot->commits.size();
    EXPECT_EQ(failure_text<morvenic::tag_exists_exception>(ds->tag("t", ds->version(), "")),
              "The tag t already exists");
    EXPECT_EQ(failure_text<morvenic::branch_exists_exception>(ds->tag("main", ds->version(), "")),
              "The branch main already exists");
    EXPECT_EQ(failure_text<morvlog::version_not_found_exception>(ds->tag("x", "nope", "")),
              "The version nope does not exist");
    // This refusal is thrown by the call itself, whereas the three above arrive through the
    // returned promise.
    EXPECT_EQ(thrown_text<morvenic::floating_tag_requires_query_exception>(
                  [&] { (void)ds->tag_on_head("head", "", "", "", ""); }),
              "Cannot create head-tracking tag head without a query");
    // The state is reloaded from storage before counting, so a commit that a refused request had
    // written would show even if the memory had not followed it.
    await(ds->dataset_state()->from_snapshot());
    EXPECT_EQ(ds->dataset_state()->fields()->meta_snapshot->commits.size(), commits);
}

TEST(tag_requests, query_tags_keep_their_definition)
{
    auto ds = numbers_at(fresh_memory_location("query-tags"));
    auto fixed = await(ds->tag("big", ds->version(), "", "SELECT * WHERE n > 1", "", ""));
    EXPECT_EQ(fixed.query(), "SELECT * WHERE n > 1");
    auto head = await(ds->tag_on_head("moving", "", "SELECT * WHERE n > 2", "pg", "src"));
    // A tag on the head has no version of its own and stores an empty one, while a tag with a
    // given version keeps that version next to its query.
    EXPECT_EQ(head.version(), "");
    EXPECT_EQ(head.query(), "SELECT * WHERE n > 2");
    EXPECT_EQ(head.record()->dialect, "pg");
    EXPECT_EQ(head.record()->source, "src");
}

TEST(index_requests, refuse_uncommitted_changes_and_commit_nothing_without_pending_blocks)
{
    auto ds = numbers_at(fresh_memory_location("indexes"));
    const auto head = ds->version();
    // With no index blocks waiting, the request succeeds and makes no commit, so the version stays
    // the same.
    await(ds->build_indexes());
    EXPECT_EQ(ds->version(), head);
    await(ds->append_rows({{"n", ints({4})}}));
    EXPECT_EQ(failure_text<std::runtime_error>(ds->build_indexes()), "Cannot build indexes with uncommitted changes");
}

} // namespace
} // namespace api_test
