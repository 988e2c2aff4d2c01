// Opening datasets: for writing over a writer, read-only at a URL, and a
// branch as a writable container.

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "morvenic/container/data_container.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvlog/log/exceptions.hpp"

namespace morvenic_test {
namespace {

using morvenic::dataset;

// Each test gets its own fresh memory location and one writer over it, so a dataset made through
// writer_ can be opened again either by writer or by URL. Members are initialised in declaration
// order, so location_ has to stay above writer_, whose initialiser reads it.
class dataset_open : public ::testing::Test {
protected:
    void SetUp() override { install_json_columns(); }

    std::string location_ = fresh_memory_location("open");
    std::shared_ptr<storage::writer> writer_ = writer_at(location_);
};

TEST_F(dataset_open, an_empty_location_holds_no_dataset_and_stays_empty)
{
    // One text serves all three ways of opening, whether the caller passes a writer, a promise of
    // a writer or a URL.
    const auto expected = "Dataset does not exist at path '" + location_ + "'";
    EXPECT_EQ(failure_text<morvlog::log_notexists_exception>(dataset::open_log(writer_)), expected);
    EXPECT_EQ(
        failure_text<morvlog::log_notexists_exception>(dataset::open_on_writer(async::make_fulfilled_promise(writer_))),
        expected);
    EXPECT_EQ(failure_text<morvlog::log_notexists_exception>(morvenic::dataset_view::open_from_reader(location_, {})),
              expected);
    // Listed after the three failed opens, so an open that left a file behind before failing would
    // show up here.
    EXPECT_TRUE(await(writer_->get_reader()->list("")).empty());
}

TEST_F(dataset_open, a_created_dataset_opens_for_writing_and_read_only)
{
    const auto created = await(dataset::create(writer_));
    const auto writable = await(dataset::open_log(writer_));
    // Equal ids show that the open found the stored dataset rather than starting another one.
    EXPECT_EQ(writable->fields()->id, created->fields()->id);
    EXPECT_FALSE(writable->log->is_read_only());
    EXPECT_EQ(writable->fields()->meta_version, created->fields()->meta_version);

    // Goes by the URL alone, without writer_, so the data has to be found through the location's
    // name.
    const auto read_only = await(morvenic::dataset_view::open_from_reader(location_, {}));
    EXPECT_EQ(read_only->fields()->id, created->fields()->id);
    EXPECT_TRUE(read_only->log->is_read_only());
    // The first key of the live map is a branch id. It is read from the created dataset because
    // the test does not choose it.
    EXPECT_EQ(read_only->branches()->live.begin()->first, created->branches()->live.begin()->first);
}

TEST_F(dataset_open, refreshing_reports_new_meta_commits_only)
{
    const auto ds = await(dataset::create(writer_));
    // Nothing has been committed since create, so there is no newer version to report.
    EXPECT_FALSE(await(ds->from_snapshot()));
    // The pointer is kept so that the check after the refresh compares branch objects and not just
    // ids.
    const auto main = ds->branches()->live.begin()->second;

    // Commits straight through the log instead of staging on the dataset, so the refresh below is
    // what brings the change into ds.
    auto t = ds->log->begin_transaction(ds->log->meta_branch());
    // The empty branch id puts the tag on the branch named main, which is why it is looked up on
    // `main` below.
    t->operations = meta_ops::list(meta_ops::set_name("renamed"), meta_ops::create_tag("t1", "v1", ""));
    await(ds->log->commit(t));
    EXPECT_TRUE(await(ds->from_snapshot()));
    EXPECT_EQ(ds->fields()->name, "renamed");
    EXPECT_EQ(ds->branches()->live.begin()->second, main);
    EXPECT_TRUE(main->find_tag("t1"));
    // The version applied a moment ago is still the newest, so a second refresh reports no change.
    EXPECT_FALSE(await(ds->from_snapshot()));
}

TEST_F(dataset_open, branch_containers_are_refused_before_any_storage_access)
{
    const auto ds = await(dataset::create(writer_));
    // The result is not awaited: the refusal has to be thrown by the call itself, not delivered
    // through a promise.
    EXPECT_EQ(
        thrown_text<morvenic::branch_not_found_exception>([&] { (void)dataset::open_branch_container(ds, "nope"); }),
        "The branch nope does not exist");

    const auto main = ds->branches()->live.begin()->second;
    // Links the branch in memory only; no dataset is made at this address, and the refusal must
    // come all the same.
    main->set_link("mem://elsewhere/");
    EXPECT_EQ(thrown_text<std::runtime_error>([&] { (void)dataset::open_branch_container(ds, "main"); }),
              "Cannot checkout linked branch 'main' in writable mode. Linked branches are read-only. Please use "
              "open_read_only() to access this dataset.");
}

TEST_F(dataset_open, an_ordinary_branch_opens_by_name_or_id_over_the_dataset_log)
{
    const auto ds = await(dataset::create(writer_));
    const auto main = ds->branches()->live.begin()->second;
    const auto by_name = await(dataset::open_branch_container(ds, "main"));
    // Compares pointers: the container works on the dataset's own log object, not on a second log
    // over the same files.
    EXPECT_EQ(by_name->log(), ds->log);
    EXPECT_EQ(by_name->branch(), main);
    EXPECT_EQ(by_name->columns_count(), 0);
    // The same argument also takes an id, and both lookups must end at the same branch object.
    const auto by_id = await(dataset::open_branch_container(ds, main->id()));
    EXPECT_EQ(by_id->branch(), main);
}

} // namespace
} // namespace morvenic_test
