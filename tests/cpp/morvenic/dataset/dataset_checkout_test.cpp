// Checkout of branches and tags into read-only tables, and links into other
// stored datasets: the reference rules, chains of links, the bound that ends
// a cycle, refused schemes and where credentials may go.

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/container/data_container.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvenic/errors/exceptions.hpp"

namespace morvenic_test {
namespace {

using morvenic::dataset;
using morvenic::dataset_view;
using namespace meta_ops;

// create_linked takes a promise of a writer, so the writer is wrapped in one that is already
// fulfilled. The source goes in as it stands: a suffix such as "@nope" or an ftp address is
// accepted here and fails only when the link is opened.
std::shared_ptr<dataset> create_linked_at(const std::string& location, const std::string& source)
{
    return await(dataset::create_linked(async::make_fulfilled_promise(writer_at(location)), source));
}

// Commits the operations to the meta branch, then reloads the view from its snapshot. The reload
// comes last so that ds shows the new tags and branches, which callers look up straight away.
void commit_meta(dataset_view& ds, ops operations)
{
    auto t = ds.log->begin_transaction(ds.log->meta_branch());
    t->operations = std::move(operations);
    await(ds.log->commit(t));
    await(ds.from_snapshot());
}

// Column "x" of a table as JSON text; "-" when the table has no such column.
std::string rows_of(const std::shared_ptr<morvenic::data_container_view>& view)
{
    if (view->columns_count() == 0) {
        return "-";
    }
    const auto n = static_cast<std::int64_t>(view->row_count());
    const auto& column = view->column_by_id(view->column_id_by_name("x"));
    return nd::to_json(await(column->request_range(0, n, {}, nullptr))).dump();
}

// A source dataset whose main holds x = [1, 2] at `first_version_` and
// [1, 2, 3] at its head, with a tag "at-two" on the first version and a
// branch and a tag both named "dev".
class dataset_checkout : public ::testing::Test {
protected:
    // The column factory goes in first because creating the schema already makes column "x". Each
    // append is followed by its own transaction, which gives main two versions with different row
    // counts, so the rows of an opened table tell which version it is.
    void SetUp() override
    {
        install_json_columns();
        auto [ds, main] = await(dataset::create_with_schema(async::make_fulfilled_promise(writer_at(source_location_)),
                                                            {{"x", int_column()}}));
        source_ = ds;
        main_ = morvenic::branches(ds).find_branch("main");
        await(main->append_rows({{"x", ints({1, 2})}}));
        await(main->create_transaction("two rows"));
        // Read between the two commits: at this point the head is still the two-row version. The
        // same call after the second commit yields the three-row one.
        first_version_ = await(ds->log->load_snapshot(main_))->version;
        await(main->append_row({{"x", nd::array(std::int64_t{3})}}));
        await(main->create_transaction("three rows"));
        const auto head = await(ds->log->load_snapshot(main_))->version;
        // The tags "dev" and "main" rest on the two-row version while the branches of the same
        // names reach the three-row head, so [1,2] means the tag was taken and [1,2,3] the branch.
        // "at-head" is given no version and opens at the head.
        commit_meta(*ds,
                    list(create_tag("t-two", "at-two", "main", first_version_), create_tag("t-head", "at-head", "main"),
                         create_branch(std::string(32, 'd'), "dev", {{main_->id(), head}}),
                         create_tag("t-dev", "dev", "main", first_version_),
                         create_tag("t-main", "main", "main", first_version_)));
    }

    std::string source_location_ = fresh_memory_location("source");
    std::shared_ptr<dataset> source_;
    std::shared_ptr<morvenic::branch> main_;
    std::string first_version_;
};

TEST_F(dataset_checkout, branches_open_at_their_head_by_name_or_id)
{
    EXPECT_EQ(rows_of(await(source_->checkout(main_->id()))), "[1,2,3]");
    const auto read_only = await(dataset_view::open_from_reader(source_location_, {}));
    const auto container = await(read_only->checkout("main"));
    EXPECT_EQ(rows_of(container), "[1,2,3]");
    // Both sides are shared pointers, so this asks for the very branch object that the view holds,
    // not an equal copy.
    EXPECT_EQ(container->branch(), morvenic::branches(read_only).find_branch("main"));
    EXPECT_TRUE(container->log()->is_read_only());
}

TEST_F(dataset_checkout, tags_open_their_branch_at_their_version)
{
    EXPECT_EQ(rows_of(await(source_->checkout("at-two"))), "[1,2]");
    EXPECT_EQ(rows_of(await(source_->checkout("t-two"))), "[1,2]");
    EXPECT_EQ(rows_of(await(source_->checkout("at-head"))), "[1,2,3]");
    EXPECT_EQ(rows_of(await(source_->open_tag(*main_->find_tag("t-two")))), "[1,2]");
}

TEST_F(dataset_checkout, a_tag_that_narrows_its_rows_opens_by_reference_at_its_version)
{
    // A reference names the version a tag rests on; only the tag's own open
    // applies what the tag selects.
    const auto rows = icm::index_mapping_t<std::int64_t>::slice(0, 1, 1);
    struct narrowing_case {
        const char* name;
        morvenic::impl::tag_selection selection;
        std::string query_string;
        std::string dialect;
    };
    // Applying a selection would show in the rows: "x > 1" over [1,2] leaves [2], and "x < 2"
    // leaves [1]. A result of [1,2] therefore means that the tag's version was used and its
    // selection was not. std::monostate stands for a tag that has query text but no selection.
    const std::vector<narrowing_case> cases = {
        {"stored query", std::string("SELECT * WHERE x > 1"), "SELECT * WHERE x > 1", ""},
        {"query text only", std::monostate{}, "SELECT * WHERE x > 1", "sqx"},
        {"row selection", rows, "", ""},
        {"row selection with its query", rows, "SELECT * WHERE x < 2", "pg"},
        {"pg query", std::string("SELECT * FROM t"), "", "pg"},
        {"postgres query", std::monostate{}, "SELECT * FROM t", "postgres"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        morvenic::tag t = *main_->find_tag("t-two");
        t.query = c.selection;
        t.query_string = c.query_string;
        t.dialect = c.dialect;
        EXPECT_EQ(rows_of(await(source_->open_tag(t))), "[1,2]");
    }

    // A stored tag with a query, reached by name, opens the same way.
    auto narrowed = create_tag("t-big", "big", "main", first_version_);
    // The cast holds only because create_tag builds a create_tag_op. The query has to be set
    // before the operation is moved into the list below.
    static_cast<morvenic::impl::create_tag_op&>(*narrowed).queryString = "SELECT * WHERE x > 1";
    commit_meta(*source_, list(std::move(narrowed)));
    EXPECT_EQ(rows_of(await(source_->checkout("big"))), "[1,2]");
    EXPECT_EQ(rows_of(await(source_->checkout("at-two"))), "[1,2]") << "plain tags open as before";
}

TEST_F(dataset_checkout, a_branch_wins_over_a_tag_of_the_same_name)
{
    EXPECT_EQ(rows_of(await(source_->checkout("main"))), "[1,2,3]");
    EXPECT_EQ(rows_of(await(source_->checkout("dev"))), "[1,2,3]");
}

// Nothing is awaited here: the exception comes out of the call itself, before a promise is
// returned. A wrong reference inside a link behaves otherwise and fails the promise.
TEST_F(dataset_checkout, unknown_references_are_refused_by_the_call)
{
    EXPECT_EQ(thrown_text<morvenic::branch_not_found_exception>([&] { (void)source_->checkout("nope"); }),
              "The branch nope does not exist");
    morvenic::tag orphan;
    orphan.branch_id = "gone";
    EXPECT_EQ(thrown_text<morvenic::branch_not_found_exception>([&] { (void)source_->open_tag(orphan); }),
              "The branch gone does not exist");
    EXPECT_THROW((void)source_->open_tag_link(main_->find_tag("t-two")), std::bad_optional_access);
}

TEST_F(dataset_checkout, a_linked_dataset_opens_the_main_of_its_source)
{
    const auto linked_location = fresh_memory_location("linked");
    const auto linked = create_linked_at(linked_location, source_location_);
    auto container = await(linked->checkout("main"));
    EXPECT_EQ(rows_of(container), "[1,2,3]");
    // The source's view stays with the container: its branch is not
    // detached while the container is in use.
    EXPECT_FALSE(container->branch()->is_deleted());

    const auto read_only = await(dataset_view::open_from_reader(linked_location, {}));
    EXPECT_EQ(rows_of(await(read_only->checkout("main"))), "[1,2,3]");
}

// The order here is the reverse of a direct checkout: "@dev" in a link finds the two-row tag,
// whereas checkout("dev") finds the three-row branch. The second link gives the branch's id, which
// no tag has as its name or id, so the search goes on to the branches.
TEST_F(dataset_checkout, a_link_reference_tries_tags_before_branches)
{
    const auto linked = create_linked_at(fresh_memory_location("linked"), source_location_ + "@dev");
    EXPECT_EQ(rows_of(await(linked->checkout("main"))), "[1,2]");
    const auto by_branch =
        create_linked_at(fresh_memory_location("linked"), source_location_ + "@" + std::string(32, 'd'));
    EXPECT_EQ(rows_of(await(by_branch->checkout("main"))), "[1,2,3]");
}

// The local reference "main" resolves to the link tag, so the call returns. The name that cannot
// be found belongs to the source, and its error arrives through the promise.
TEST_F(dataset_checkout, a_link_reference_that_names_nothing_fails_the_promise)
{
    const auto linked = create_linked_at(fresh_memory_location("linked"), source_location_ + "@nope");
    EXPECT_EQ(failure_text<morvenic::branch_not_found_exception>(linked->checkout("main")),
              "The branch nope does not exist");
}

TEST_F(dataset_checkout, a_branch_link_without_a_reference_opens_main)
{
    const auto other = await(dataset::create(writer_at(fresh_memory_location("plain"))));
    morvenic::branches(other).find_branch("main")->set_link(source_location_);
    // The plain dataset has no columns of its own and would read as "-", so the three rows can
    // only come from the source.
    EXPECT_EQ(rows_of(await(other->checkout("main"))), "[1,2,3]");
}

TEST_F(dataset_checkout, chains_are_followed_through_tag_links_only)
{
    const auto middle_location = fresh_memory_location("middle");
    create_linked_at(middle_location, source_location_);

    // The middle dataset has no branch called main, only its link tag of that name. Reached from
    // another link tag, that tag is followed as a link in turn, so the path runs from outer to
    // middle to source.
    const auto through_tag = create_linked_at(fresh_memory_location("outer"), middle_location + "@main");
    EXPECT_EQ(rows_of(await(through_tag->checkout("main"))), "[1,2,3]");

    // Through a branch link the middle dataset's link tag is opened as a
    // plain tag: its empty holder branch.
    const auto through_branch = await(dataset::create(writer_at(fresh_memory_location("outer"))));
    morvenic::branches(through_branch).find_branch("main")->set_link(middle_location + "@main");
    EXPECT_EQ(rows_of(await(through_branch->checkout("main"))), "-");
}

// The dataset's main tag points at its own location, so every step arrives at the same tag again.
// Only the bound on the number of steps ends this, and it does so as a failed promise.
TEST_F(dataset_checkout, a_cycle_of_links_ends_at_the_bound)
{
    const auto location = fresh_memory_location("cycle");
    const auto looping = create_linked_at(location, location);
    EXPECT_EQ(failure_text<morvenic::link_depth_exceeded_exception>(looping->checkout("main")),
              "The chain of links is longer than 16 steps");
}

TEST_F(dataset_checkout, links_outside_the_dataset_schemes_are_not_followed)
{
    const auto linked = create_linked_at(fresh_memory_location("linked"), "ftp://example.invalid/data");
    EXPECT_EQ(failure_text<morvenic::link_refused_exception>(linked->checkout("main")),
              "Links to 'ftp' locations are not followed");
}

// ---------------------------------------------------------------- credentials of followed links

class provider_with_options final : public storage::provider_base {
public:
    provider_with_options(std::string url, storage::settings_map options)
        : url_(std::move(url))
        , options_(std::move(options))
    {
    }
    storage::settings_map options() const override { return options_; }
    std::string url() const override { return url_; }
    async::promise<void> ensure_fresh_credentials() override { return async::make_fulfilled_void(); }

private:
    std::string url_;
    storage::settings_map options_;
};

TEST(dataset_link_options, credentials_go_only_to_the_same_bucket_or_host)
{
    const provider_with_options current("s3://bucket/datasets/a/", {{"aws_secret_access_key", "secret"}});
    const auto same = morvenic::impl::options_for_link(current, "s3://bucket/datasets/b/");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same.at("aws_secret_access_key"), "secret");
    EXPECT_TRUE(morvenic::impl::options_for_link(current, "s3://other-bucket/datasets/b/").empty());
    EXPECT_TRUE(morvenic::impl::options_for_link(current, "https://bucket/datasets/b").empty());
    EXPECT_TRUE(morvenic::impl::options_for_link(current, "/local/path/").empty());
    // "bucket.evil" begins with "bucket", so the name has to be compared as a whole; a comparison
    // of prefixes would hand over the secret.
    EXPECT_TRUE(morvenic::impl::options_for_link(current, "s3://bucket.evil/").empty());

    const provider_with_options platform("s3://resolved/path/", {{"original_url", "tw://org/ds"}, {"token", "secret"}});
    EXPECT_EQ(morvenic::impl::options_for_link(platform, "tw://org/other/").size(), 2u);
    EXPECT_TRUE(morvenic::impl::options_for_link(platform, "tw://other-org/ds/").empty());

    EXPECT_EQ(thrown_text<morvenic::link_refused_exception>(
                  [&] { (void)morvenic::impl::options_for_link(current, "tmp://scratch/"); }),
              "Links to 'tmp' locations are not followed");
}

} // namespace
} // namespace morvenic_test
