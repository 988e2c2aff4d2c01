// Creating datasets: the first `_meta` commit of plain and linked datasets,
// the refusal to create over an existing one, and creation with an initial
// schema.

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "morvenic/container/data_container.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic_test {
namespace {

using morvenic::dataset;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class dataset_creation : public ::testing::Test {
protected:
    void SetUp() override { install_json_columns(); }

    // Declared before writer_ because members are initialised in order and the writer is built
    // from this location.
    std::string location_ = fresh_memory_location("creation");
    std::shared_ptr<storage::writer> writer_ = writer_at(location_);
};

TEST_F(dataset_creation, the_first_commit_holds_the_identity_and_the_main_branch)
{
    const auto before = now_ns();
    const auto ds = await(dataset::create(writer_));
    const auto after = now_ns();

    const auto& path = morvlog::meta_first_commit_path();
    // The literal pins the stored name, so a change in the helper that supplies the path does not
    // pass unnoticed.
    ASSERT_EQ(path, "_morvenic_log/_meta/0000000001c00000000.jsonl");
    const auto lines = stored_commit_lines(*writer_->get_reader(), path);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["commit"]["message"].as_string(), "Created dataset");
    std::vector<std::string> kinds;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].keys().size(), 1u);
        kinds.push_back(lines[i].keys()[0]);
    }
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"setId", "setCreatedTime", "setMinReader", "setMinWriter", "createBranch"}));
    const auto dataset_id = lines[1]["setId"]["id"].as_string();
    EXPECT_TRUE(is_lower_hex_id(dataset_id)) << dataset_id;
    const auto created_ms = lines[2]["setCreatedTime"]["createdTime"].get_int64();
    // The stored time is in whole milliseconds, so the nanosecond bounds are cut down to the same
    // unit. With before at 5,900,000 ns and the creation at 5,950,000 ns the stored value is 5;
    // the division turns the bound into 5 as well, where a comparison with 5.9 would fail.
    EXPECT_GE(created_ms, before / 1'000'000);
    EXPECT_LE(created_ms, after / 1'000'000);
    EXPECT_EQ(lines[3]["setMinReader"]["minReader"].get_uint64(), 4u);
    EXPECT_EQ(lines[4]["setMinWriter"]["minWriter"].get_uint64(), 4u);
    const auto branch = lines[5]["createBranch"];
    EXPECT_EQ(branch.keys(), (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(branch["name"].as_string(), "main");
    const auto branch_id = branch["id"].as_string();
    EXPECT_TRUE(is_lower_hex_id(branch_id)) << branch_id;
    EXPECT_NE(branch_id, dataset_id);

    // The dataset handed back is the one replayed from that commit.
    EXPECT_EQ(ds->fields()->id, dataset_id);
    // The replayed time is the stored milliseconds turned into nanoseconds, so its last six digits
    // are zero. A dataset that had kept a finer clock reading in memory would as a rule differ.
    EXPECT_EQ(ds->fields()->created_time, created_ms * 1'000'000);
    EXPECT_EQ(ds->fields()->min_reader_version, 4);
    EXPECT_EQ(ds->fields()->min_writer_version, 4);
    ASSERT_EQ(ds->branches()->live.size(), 1u);
    EXPECT_EQ(ds->branches()->live.begin()->first, branch_id);
    EXPECT_EQ(ds->branches()->live.begin()->second->name(), "main");
    EXPECT_FALSE(ds->fields()->meta_version.empty());
    EXPECT_FALSE(ds->has_pending_operations());
}

TEST_F(dataset_creation, two_datasets_get_different_ids)
{
    const auto first = await(dataset::create(writer_));
    const auto second = await(dataset::create(writer_at(fresh_memory_location("creation"))));
    EXPECT_NE(first->fields()->id, second->fields()->id);
    // Each of the two datasets has a single live branch, so begin() is its main. Branch ids must
    // differ between datasets just as dataset ids do.
    EXPECT_NE(first->branches()->live.begin()->first, second->branches()->live.begin()->first);
}

TEST_F(dataset_creation, a_second_creation_is_refused_and_writes_nothing)
{
    const auto ds = await(dataset::create(writer_));
    // The listing taken before the refused call is the yardstick. The two listings are matched by
    // index, so their sizes are asserted first; the etag is compared too because a rewrite under
    // the same path would leave the paths equal.
    const auto stored = await(writer_->get_reader()->list(""));
    EXPECT_EQ(failure_text<morvlog::log_exists_exception>(dataset::create(writer_)),
              "Dataset already exists at path '" + location_ + "'");
    const auto after = await(writer_->get_reader()->list(""));
    ASSERT_EQ(after.size(), stored.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].path, stored[i].path);
        EXPECT_EQ(after[i].etag, stored[i].etag);
    }
}

TEST_F(dataset_creation, a_linked_dataset_has_a_main_tag_instead_of_a_branch)
{
    const std::string source = "mem://somewhere/else@dev";
    // This test stores nothing at the source, and creation succeeds all the same: the string goes
    // into the tag as given, with its "@dev" part, and is not opened here.
    const auto ds = await(dataset::create_linked(async::make_fulfilled_promise(writer_), source));
    const auto lines = stored_commit_lines(*writer_->get_reader(), morvlog::meta_first_commit_path());
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0]["commit"]["message"].as_string(), "Created linked dataset");
    EXPECT_EQ(lines[4].keys()[0], "setMinWriter");
    const auto link = lines[5]["linkTag"];
    EXPECT_EQ(link["name"].as_string(), "main");
    EXPECT_EQ(link["target"].as_string(), source);
    const auto link_id = link["id"].as_string();
    EXPECT_TRUE(is_lower_hex_id(link_id)) << link_id;

    // The one live branch is the holder made for the link tag. There is no branch called "main",
    // so that name leads only to the tag.
    ASSERT_EQ(ds->branches()->live.size(), 1u);
    EXPECT_EQ(ds->branches()->live.begin()->second->name(), "__link_holder__");
    const auto tag = morvenic::impl::find_tag(ds, "main");
    EXPECT_EQ(tag->id, link_id);
    EXPECT_EQ(tag->link, source);
    EXPECT_FALSE(morvenic::branches(ds).has_branch("main"));
}

TEST_F(dataset_creation, a_compressed_first_commit_still_counts_as_an_existing_dataset)
{
    // A long link target makes the first commit large enough to be stored
    // compressed under the ".jsonl.lz4" name.
    const std::string source = "mem://" + std::string(600, 'x') + "/";
    const auto linked = await(dataset::create_linked(async::make_fulfilled_promise(writer_), source));
    const auto reader = writer_->get_reader();
    // Both checks are asserted because the rest has meaning only if the commit lies under the
    // compressed name alone. A test for existence that looked at the plain name only would find
    // nothing and create a second dataset over the first.
    ASSERT_FALSE(await(reader->exists(morvlog::meta_first_commit_path())));
    ASSERT_TRUE(await(reader->exists(morvlog::meta_first_commit_path() + ".lz4")));

    EXPECT_EQ(failure_text<morvlog::log_exists_exception>(dataset::create(writer_)),
              "Dataset already exists at path '" + location_ + "'");
    EXPECT_FALSE(await(reader->exists(morvlog::meta_first_commit_path())));
    const auto reopened = await(dataset::open_log(writer_));
    EXPECT_EQ(reopened->fields()->id, linked->fields()->id);
    EXPECT_EQ(morvenic::impl::find_tag(reopened, "main")->link, source);
}

TEST_F(dataset_creation, a_failed_writer_fails_every_continuation)
{
    // A function and not a single promise, so that each call below gets a failed promise of its
    // own. The three entry points must hand on the writer's exception with its type and text
    // intact.
    const auto failed = [] {
        return async::make_error_promise<std::shared_ptr<storage::writer>>(
            std::make_exception_ptr(std::runtime_error("no writer")));
    };
    EXPECT_EQ(failure_text<std::runtime_error>(dataset::create_linked(failed(), "mem://x/")), "no writer");
    EXPECT_EQ(failure_text<std::runtime_error>(dataset::create_with_schema(failed(), {})), "no writer");
    EXPECT_EQ(failure_text<std::runtime_error>(dataset::open_on_writer(failed())), "no writer");
}

// ---------------------------------------------------------------- initial schema

class dataset_schema_creation : public dataset_creation {
protected:
    // The messages of the commits of a branch, oldest first.
    static std::vector<std::string> messages_of(const dataset& ds, const std::shared_ptr<morvenic::branch>& b)
    {
        const auto snapshot = await(ds.log->load_snapshot(b));
        std::vector<std::string> out;
        for (const auto& c : snapshot->commits) {
            out.push_back(c->message.value_or(""));
        }
        return out;
    }
};

TEST_F(dataset_schema_creation, columns_are_added_in_name_order_and_committed)
{
    // The schema is given as "b" then "a" and comes out as "a", "b". Adding both columns makes one
    // commit, which is why a single message is expected on main; the "Created dataset" commit
    // belongs to the meta log.
    const auto [ds, container] = await(dataset::create_with_schema(
        async::make_fulfilled_promise(writer_), {{"b", morvenic_core::type::make_text()}, {"a", int_column()}}));
    ASSERT_TRUE(ds);
    ASSERT_TRUE(container);
    const auto schema = container->schema();
    ASSERT_EQ(schema->size(), 2u);
    EXPECT_EQ((*schema)[0].name, "a");
    EXPECT_EQ((*schema)[1].name, "b");
    EXPECT_FALSE(container->has_uncommitted_changes());
    EXPECT_EQ(container->log(), ds->log);
    const auto main = morvenic::branches(ds).find_branch("main");
    EXPECT_EQ(container->branch(), main);
    EXPECT_EQ(messages_of(*ds, main), std::vector<std::string>{"Created initial schema"});
}

TEST_F(dataset_schema_creation, an_empty_schema_yields_the_dataset_and_an_empty_main)
{
    // The schema commit is still requested; with nothing pending the
    // container has nothing to write.
    const auto [ds, container] = await(dataset::create_with_schema(async::make_fulfilled_promise(writer_), {}));
    ASSERT_TRUE(ds);
    EXPECT_EQ(container->columns_count(), 0);
    EXPECT_EQ(container->branch(), morvenic::branches(ds).find_branch("main"));
    EXPECT_FALSE(container->has_uncommitted_changes());
}

// Refuses text columns; others go to the JSON test columns.
class refusing_factory final : public morvenic::column_factory {
public:
    std::shared_ptr<morvenic::column> make_writable(std::uint32_t id, morvenic_core::type column_type,
                                                    std::weak_ptr<morvenic::impl::data_container_base> owner,
                                                    std::uint32_t next_offset) override
    {
        // The check must come before the call below, which moves column_type away. Throwing here
        // makes the failure arise in the middle of adding columns.
        if (column_type == morvenic_core::type::make_text()) {
            throw std::invalid_argument("text columns are refused");
        }
        return inner_.make_writable(id, std::move(column_type), std::move(owner), next_offset);
    }
    std::shared_ptr<morvenic::column_view>
    make_read_only(std::uint32_t id, morvenic_core::type column_type,
                   std::weak_ptr<morvenic::impl::data_container_base> owner) override
    {
        return inner_.make_read_only(id, std::move(column_type), std::move(owner));
    }

private:
    json_column_factory inner_;
};

// Column "a" comes first by name and is accepted, then "t" is refused, so the failure strikes
// after one column was already added. That column must not be stored: the reopened main has no
// columns, and nothing lies under its log directory. The dataset itself was committed earlier and
// can still be opened.
TEST_F(dataset_schema_creation, a_refused_column_keeps_the_dataset_without_a_schema_commit)
{
    morvenic::set_column_factory(std::make_shared<refusing_factory>());
    EXPECT_EQ(
        failure_text<std::invalid_argument>(dataset::create_with_schema(
            async::make_fulfilled_promise(writer_), {{"a", int_column()}, {"t", morvenic_core::type::make_text()}})),
        "text columns are refused");
    // The factory is set for the whole process and not for one dataset, so the usual one is put
    // back before the dataset is opened again.
    install_json_columns();

    const auto ds = await(dataset::open_log(writer_));
    const auto main = morvenic::branches(ds).find_branch("main");
    const auto container = await(dataset::open_branch_container(ds, "main"));
    EXPECT_EQ(container->columns_count(), 0);
    EXPECT_TRUE(await(writer_->get_reader()->list("_morvenic_log/" + main->id() + "/")).empty());
}

} // namespace
} // namespace morvenic_test
