// The writable and read-only dataset faces: opening and creating, commits,
// versions and history, refresh, auto-commit and rollback.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "api_support.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/history.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "nd/values/json_conversion.hpp"
#include "recorder_fixture.hpp"
#include "support/temp_dir.hpp"

namespace api_test {
namespace {

using morvenic_api::uncommitted_version;

// Opens the dataset at `url` for writing with a fresh credentials map.
std::shared_ptr<morvenic_api::dataset> open_writable(const std::string& url)
{
    // The map is a local that lives until the awaited open has finished, so a caller needs no
    // credentials of its own. Each call gives a new handle, which is how the tests read back what
    // was stored instead of what an older handle remembers.
    storage::credentials_map creds;
    return await(morvenic_api::open(url, creds, std::nullopt, plain_delete()));
}

// Opens a handle that stays at the state found by this call: commits made later through another
// handle show up only after its `refresh`, or in a handle opened afterwards.
std::shared_ptr<morvenic_api::read_only_dataset> open_reading(const std::string& url)
{
    storage::credentials_map creds;
    return await(morvenic_api::open_read_only(url, creds, std::nullopt));
}

// Leaves a dataset with one int column "n" holding 1, 2, 3 and "three rows" as its newest commit,
// with nothing pending on the returned handle. Many tests count on these values: a size of 3 means
// the starting state, 4 or 5 means rows were added since.
std::shared_ptr<morvenic_api::dataset> create_with_numbers(const std::string& url)
{
    storage::credentials_map creds;
    auto ds = await(morvenic_api::create(url, {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
    await(ds->append_rows({{"n", ints({1, 2, 3})}}));
    await(ds->commit("three rows"));
    return ds;
}

// Stages a dataset-level operation and commits it on its own.
void commit_meta(morvenic_api::dataset& ds, morvlog::operation_ptr op)
{
    // The operation goes straight to the dataset state, past the facade's own methods, so a test
    // can choose ids and names that those methods would pick or refuse. The commit carries no
    // message.
    ds.dataset_state()->stage(std::move(op));
    await(ds.commit(std::nullopt));
}

// Reads the version from the container's snapshot, which still names the last commit while rows
// are pending. `ds.version()` gives the uncommitted marker in that time, so the two agree only
// when nothing is staged.
std::string committed_head(const morvenic_api::dataset& ds)
{
    return ds.container()->snapshot()->version;
}

// The multiplier exists twice: in the facade's build config, which a caller edits freely, and in
// the container, which the index build reads. The commit carries the first over to the second.
TEST(writable_dataset, starts_with_the_default_settings_and_copies_the_build_multiplier_at_commit)
{
    auto ds = make_facade(fresh_memory_location("defaults"));
    EXPECT_EQ(ds->query_config().accuracy_factor, 10);
    EXPECT_EQ(ds->query_config().cluster_search_accuracy_factor, 1.0);
    EXPECT_EQ(ds->build_config().build_multiplier, 4);
    EXPECT_EQ(ds->auto_commit_timer(), 0u);
    EXPECT_TRUE(ds->reopen_on_identity_change());
    EXPECT_EQ(ds->branch_lookup_max_age_ms(), 30000u);
    EXPECT_FALSE(ds->is_logging());
    EXPECT_EQ(ds->container()->index_build_multiplier(), 4u);
    ds->build_config().build_multiplier = 8;
    // Editing the config alone must not reach the container: it stays at 4 here and becomes 8 only
    // after the commit below, although no rows are staged for that commit.
    EXPECT_EQ(ds->container()->index_build_multiplier(), 4u);
    await(ds->commit());
    EXPECT_EQ(ds->container()->index_build_multiplier(), 8u);
}

TEST(writable_dataset, reports_the_uncommitted_marker_until_the_commit_and_keeps_it_out_of_storage)
{
    const auto url = fresh_memory_location("versions");
    storage::credentials_map creds;
    auto ds = await(morvenic_api::create(url, {{"n", int_column()}}, creds, std::nullopt, false, plain_delete()));
    const auto created = ds->version();
    EXPECT_EQ(created, committed_head(*ds));
    // Creating with a schema already makes a commit, so the new dataset starts at a real version
    // and not at the marker.
    EXPECT_EQ(ds->history()->versions.back().message(), "Created initial schema");

    await(ds->append_rows({{"n", ints({7, 8})}}));
    // The marker is spelled out here instead of taken from the constant, so a change of the
    // constant's value fails this line even though the comparisons with `uncommitted_version`
    // would still pass.
    EXPECT_EQ(ds->version(), "9999999999vzzzzzzzz");
    const auto staged = ds->history();
    const auto& last = staged->versions.back();
    EXPECT_EQ(last.id(), uncommitted_version);
    EXPECT_EQ(last.message(), "UNCOMMITTED CHANGES");
    EXPECT_EQ(last.commit()->release, "4.7.4");
    // The entry's time must be a multiple of 1'000'000'000, with no remainder below that step.
    EXPECT_EQ(last.timestamp() % 1'000'000'000, 0);
    // The call itself has to throw. Nothing is awaited inside the lambda, so an error delivered
    // through the returned promise would not satisfy this check.
    EXPECT_EQ(thrown_text<morvenic_api::cannot_open_uncommitted_version>([&] { (void)last.open(); }),
              "Cannot open an uncommitted version. Please use the original dataset instead.");

    await(ds->commit("c1"));
    EXPECT_NE(ds->version(), uncommitted_version);
    EXPECT_EQ(ds->version(), committed_head(*ds));
    const auto committed = ds->history();
    EXPECT_EQ(committed->versions.back().message(), "c1");
    // The commit takes the place of the uncommitted entry and adds none: the list ended in
    // "Created initial schema" and the marker, and now ends in "Created initial schema" and "c1".
    // That is why size() - 2 below is the version without rows.
    EXPECT_EQ(committed->versions.size(), staged->versions.size());

    // The version before the rows still reads without them.
    const auto before = await(committed->versions[committed->versions.size() - 2].open());
    EXPECT_EQ(before->size(), 0);
    EXPECT_EQ(await(committed->versions.back().open())->size(), 2);
}

TEST(dataset_entry_points, exists_create_and_open_agree)
{
    const auto url = fresh_memory_location("entry");
    storage::credentials_map creds;
    EXPECT_FALSE(await(morvenic_api::exists(url, creds, std::nullopt)));
    create_with_numbers(url);
    EXPECT_TRUE(await(morvenic_api::exists(url, creds, std::nullopt)));
    // A branch suffix is accepted by the existence check too, and is not taken as part of the
    // path.
    EXPECT_TRUE(await(morvenic_api::exists(url + "@main", creds, std::nullopt)));

    auto reopened = open_writable(url);
    EXPECT_EQ(reopened->size(), 3);
    EXPECT_EQ(reopened->history()->versions.back().message(), "three rows");
    EXPECT_EQ(open_reading(url)->size(), 3);
    EXPECT_EQ(open_reading(url)->version(), reopened->version());

    // Creating over an existing dataset fails and leaves it as it was.
    EXPECT_FALSE(failure_text<morvlog::log_exists_exception>(
                     morvenic_api::create(url, creds, std::nullopt, false, plain_delete()))
                     .empty());
    EXPECT_EQ(open_writable(url)->size(), 3);
}

// `create` writes the token argument into the caller's own map, so "old" becomes "new" there.
// Without an argument the map keeps what it had, which the call to `exists` shows with "kept".
TEST(dataset_entry_points, the_token_argument_replaces_the_one_in_the_credentials)
{
    const auto url = fresh_memory_location("token");
    storage::credentials_map creds{{"token", "old"}};
    await(morvenic_api::create(url, creds, std::string("new"), false, plain_delete()));
    EXPECT_EQ(creds.at("token"), "new");
    storage::credentials_map untouched{{"token", "kept"}};
    await(morvenic_api::exists(url, untouched, std::nullopt));
    EXPECT_EQ(untouched.at("token"), "kept");
}

TEST(dataset_entry_points, the_location_descriptor_carries_no_secrets)
{
    const auto url = fresh_memory_location("secrets");
    storage::credentials_map creds{{"token", "t0ps3cret"},
                                   {"aws_secret_access_key", "k3y"},
                                   {"sas_token", "s1g"},
                                   {"endpoint_url", "http://127.0.0.1:1"}};
    auto ds = await(morvenic_api::create(url, creds, std::nullopt, false, plain_delete()));
    const auto text = ds->to_json().dump();
    for (const char* secret : {"t0ps3cret", "k3y", "s1g"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // Finding this key shows that the descriptor was really written out; an empty text would pass
    // the three searches above without proving anything.
    EXPECT_NE(text.find("branch_id"), std::string::npos) << text;
}

TEST(dataset_entry_points, a_writable_open_of_a_named_branch_opens_that_branch_or_fails)
{
    const auto url = fresh_memory_location("at-branch");
    auto ds = create_with_numbers(url);
    auto dev = std::make_unique<morvenic::impl::create_branch_op>();
    // The id is chosen by hand, 32 characters like the ids the dataset makes itself, so the test
    // can tell which branch a handle ended up on by comparing against a known value.
    dev->id = std::string(32, 'd');
    dev->name = "dev";
    // The branch starts at the version with three rows, given as the parent branch's id together
    // with the version in it. `version()` must be read while nothing is pending, or it would be
    // the marker and not a real version.
    dev->parent = std::make_pair(ds->container()->branch()->id(), ds->version());
    commit_meta(*ds, std::move(dev));

    auto on_dev = open_writable(url + "@dev");
    EXPECT_EQ(on_dev->container()->branch()->id(), std::string(32, 'd'));
    await(on_dev->append_rows({{"n", ints({4})}}));
    await(on_dev->commit("on dev"));
    // One row on top of the three inherited ones gives 4 on "dev", while the main branch still has
    // 3: the commit went to the named branch only.
    EXPECT_EQ(open_writable(url + "@dev")->size(), 4);
    EXPECT_EQ(open_writable(url)->size(), 3);

    storage::credentials_map creds;
    EXPECT_EQ(failure_text<morvenic::branch_not_found_exception>(
                  morvenic_api::open(url + "@nope", creds, std::nullopt, plain_delete())),
              "The branch nope does not exist");
}

// Branch "twin" is made at three rows and tag "twin" at five, so the size tells which of them the
// name was resolved to: 5 for the tag, 3 for the branch.
TEST(dataset_entry_points, a_read_only_open_takes_a_tag_before_a_branch_of_the_same_name)
{
    const auto url = fresh_memory_location("at-tag");
    auto ds = create_with_numbers(url);
    const auto three_rows = ds->version();
    auto twin = std::make_unique<morvenic::impl::create_branch_op>();
    twin->id = std::string(32, 'e');
    twin->name = "twin";
    twin->parent = std::make_pair(ds->container()->branch()->id(), three_rows);
    // Committed before the two further rows are appended, so the branch and the later tag stand at
    // different versions.
    commit_meta(*ds, std::move(twin));
    await(ds->append_rows({{"n", ints({4, 5})}}));
    await(ds->commit("five rows"));
    // The tag is staged as a raw operation because the facade's `tag` refuses a name that a branch
    // already has, and this test needs exactly that clash.
    auto tag = std::make_unique<morvenic::impl::create_tag_op>();
    tag->id = std::string(32, 'f');
    tag->name = "twin";
    tag->branch_id = ds->container()->branch()->id();
    tag->version = ds->version();
    commit_meta(*ds, std::move(tag));

    EXPECT_EQ(open_reading(url + "@twin")->size(), 5);
    EXPECT_EQ(open_reading(url)->size(), 5);
    storage::credentials_map creds;
    EXPECT_EQ(failure_text<morvenic::branch_not_found_exception>(
                  morvenic_api::open_read_only(url + "@nope", creds, std::nullopt)),
              "The branch nope does not exist");
}

// A linked dataset holds a reference to another one instead of rows of its own. A writable open
// must fail with the fixed refusal text, while a read-only open of such a dataset works, as the
// next test shows.
TEST(dataset_entry_points, a_linked_dataset_is_refused_for_writing)
{
    const auto source = fresh_memory_location("link-source");
    create_with_numbers(source);
    const auto url = fresh_memory_location("link");
    await(morvenic::dataset::create_linked(async::make_fulfilled_promise(storage::create_writer(url, {})), source));
    storage::credentials_map creds;
    EXPECT_EQ(failure_text<std::runtime_error>(morvenic_api::open(url, creds, std::nullopt, plain_delete())),
              morvenic_api::linked_dataset_refusal);
}

// A link to a long source location makes a first commit of more than 512
// bytes, which is stored under its compressed name only.
TEST(dataset_entry_points, a_dataset_whose_first_commit_is_stored_compressed_exists_and_opens)
{
    test_support::temp_dir dir;
    const auto source = fresh_memory_location("long-source-" + std::string(600, 's'));
    create_with_numbers(source);
    // The same steps run once in memory and once on local disk, since both storages have to find a
    // first commit that has only its compressed name.
    for (const auto& url : {fresh_memory_location("compressed-first"), dir.root() + "compressed-first"}) {
        SCOPED_TRACE(url);
        await(morvenic::dataset::create_linked(async::make_fulfilled_promise(storage::create_writer(url, {})), source));
        auto reader = storage::create_writer(url, {})->get_reader();
        // These two checks are fatal because the rest depends on them: were the plain name
        // present, the calls below would pass without ever looking for the compressed one.
        ASSERT_TRUE(await(reader->exists(morvlog::meta_first_commit_path() + ".lz4")));
        ASSERT_FALSE(await(reader->exists(morvlog::meta_first_commit_path())));

        storage::credentials_map creds;
        EXPECT_TRUE(await(morvenic_api::exists(url, creds, std::nullopt)));
        EXPECT_EQ(failure_text<std::runtime_error>(morvenic_api::open(url, creds, std::nullopt, plain_delete())),
                  morvenic_api::linked_dataset_refusal);
        // The three rows are those of the source, read through the link.
        EXPECT_EQ(open_reading(url)->size(), 3);
    }
}

// `refresh` returns true only if it brought in something new. With changes pending it commits them
// first, and since that commit already puts the handle at the newest version, the answer is then
// false.
TEST(writable_dataset, refresh_catches_up_with_another_handle_and_commits_its_own_changes_first)
{
    const auto url = fresh_memory_location("refresh");
    auto writer = create_with_numbers(url);
    auto reader = open_writable(url);
    // Both handles stand at the same commit, so there is nothing to fetch.
    EXPECT_FALSE(await(reader->refresh()));

    await(writer->append_rows({{"n", ints({4})}}));
    await(writer->commit("four rows"));
    EXPECT_TRUE(await(reader->refresh()));
    EXPECT_EQ(reader->size(), 4);

    // Its own commit already brought the handle up to date.
    await(reader->append_rows({{"n", ints({5})}}));
    EXPECT_FALSE(await(reader->refresh()));
    // Such a commit has a message of its own, different from the "Auto commit" that the timer
    // writes.
    EXPECT_EQ(reader->history()->versions.back().message(), "Auto commit to refresh");
    EXPECT_EQ(reader->size(), 5);
    EXPECT_NE(reader->version(), uncommitted_version);
}

// Shortens the auto-commit period for one test.
class short_auto_commit_period : public ::testing::Test {
protected:
    // The period is a static member shared by every handle in the process, so it is set before the
    // test makes its dataset and must be put back afterwards. Left at 40 ms, it would let later
    // tests with auto-commit on commit far sooner than they expect.
    void SetUp() override { morvenic_api::dataset::auto_commit_period_ms = 40; }
    void TearDown() override { morvenic_api::dataset::auto_commit_period_ms = 60000; }
};

TEST_F(short_auto_commit_period, commits_pending_changes_with_the_auto_commit_message)
{
    auto ds = create_with_numbers(fresh_memory_location("auto"));
    EXPECT_FALSE(await(ds->auto_commit_enabled()));
    await(ds->set_auto_commit_enabled(true));
    // Enabling a second time must be harmless. The timer is read after this call and compared
    // again after a commit, to show that it is kept and not replaced.
    await(ds->set_auto_commit_enabled(true));
    EXPECT_TRUE(await(ds->auto_commit_enabled()));
    const auto timer = ds->auto_commit_timer();

    const auto commits_before = ds->history()->versions.size();
    // About five periods of 40 ms pass, enough for several ticks. A tick with nothing staged must
    // add no version to the history.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ds->history()->versions.size(), commits_before) << "nothing pending, nothing committed";

    await(ds->append_rows({{"n", ints({9})}}));
    // The rows leave the pending state when the commit takes them, before the
    // commit is written: wait for the commit itself.
    const auto last_message = [&] { return ds->history()->versions.back().message(); };
    // The deadline only bounds a broken run; normally the loop ends a few periods after the
    // append. The checks below decide the outcome, so a timeout is reported as a wrong message and
    // not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (last_message() != "Auto commit" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last_message(), "Auto commit");
    EXPECT_NE(ds->version(), uncommitted_version);
    EXPECT_EQ(ds->auto_commit_timer(), timer);

    await(ds->set_auto_commit_enabled(false));
    EXPECT_FALSE(await(ds->auto_commit_enabled()));
    // Switching it off when it is already off is accepted as well.
    await(ds->set_auto_commit_enabled(false));
}

TEST_F(short_auto_commit_period, rollback_drops_staged_rows_and_keeps_auto_commit_as_it_was)
{
    auto ds = create_with_numbers(fresh_memory_location("rollback"));
    const auto head = ds->version();
    // With nothing staged a rollback changes nothing, and the head keeps its version.
    await(ds->rollback());
    EXPECT_EQ(ds->version(), head);

    // Auto-commit off, so the staged rows wait for the rollback.
    await(ds->append_rows({{"n", ints({4, 5})}}));
    EXPECT_EQ(ds->size(), 5);
    await(ds->rollback());
    EXPECT_EQ(ds->size(), 3);
    // The version is the committed head again and no longer the marker, so the handle counts as
    // having no changes.
    EXPECT_EQ(ds->version(), head);
    EXPECT_FALSE(await(ds->auto_commit_enabled()));
}

// Each case changes one kind of dataset-level state on top of a committed baseline and rolls back.
// The checks after it are the same for all cases, so a rollback that restores one thing but
// damages another is caught too.
TEST(writable_dataset, rollback_restores_what_the_dropped_dataset_operations_changed_in_memory)
{
    using morvenic::dataset_fields;
    // The name labels a failure in the trace. The function takes the inner dataset state, not the
    // facade, since it has to edit the fields and stage the operation separately.
    struct staged_change {
        const char* name;
        // Changes the dataset in memory and stages the operation that
        // would commit the change.
        std::function<void(morvenic::dataset&)> stage;
    };
    const std::vector<staged_change> cases = {
        {"name",
         [](morvenic::dataset& state) {
             // The edit in memory and the staged operation are two separate steps, and a rollback
             // has to undo both: dropping only the operation would leave "changed" visible in the
             // fields.
             state.update_fields([](dataset_fields& f) { f.name = "changed"; });
             auto op = std::make_unique<morvenic::impl::set_name_op>();
             op->name = "changed";
             state.stage(std::move(op));
         }},
        {"description",
         [](morvenic::dataset& state) {
             state.update_fields([](dataset_fields& f) { f.description = "changed"; });
             auto op = std::make_unique<morvenic::impl::set_description_op>();
             op->description = "changed";
             state.stage(std::move(op));
         }},
        {"metadata",
         [](morvenic::dataset& state) {
             // One key overwrites a committed value and one is new, so the rollback must both
             // bring back the old value of "k" and remove "added".
             state.update_fields([](dataset_fields& f) {
                 f.metadata.insert_or_assign("k", text("changed"));
                 f.metadata.insert_or_assign("added", text("new"));
             });
             auto op = std::make_unique<morvenic::impl::set_metadata_op_v2>();
             op->data = {{"k", text("changed")}, {"added", text("new")}};
             state.stage(std::move(op));
         }},
        {"tag",
         [](morvenic::dataset& state) {
             // No field is edited here, only the operation is staged; the tag "staged" must not be
             // found after the rollback or after the next commit.
             auto op = std::make_unique<morvenic::impl::create_tag_op>();
             op->id = std::string(32, 't');
             op->name = "staged";
             state.stage(std::move(op));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ds = create_with_numbers(fresh_memory_location("rollback-identity"));
        const auto state = ds->dataset_state();
        // The baseline is committed step by step: name "kept", metadata "k" set to "kept", and a
        // tag "release". Each gives the rollback a value to return to that differs from an empty
        // dataset.
        auto named = std::make_unique<morvenic::impl::set_name_op>();
        named->name = "kept";
        commit_meta(*ds, std::move(named));
        auto described = std::make_unique<morvenic::impl::set_metadata_op_v2>();
        described->data = {{"k", text("kept")}};
        commit_meta(*ds, std::move(described));
        (void)await(ds->tag("release", "tagged"));
        // Held across the rollback so that the dataset's id can be compared with the one from
        // before.
        const auto committed = state->fields();

        c.stage(*state);
        // Operations staged directly on the state must count as pending changes for the facade. If
        // they did not, the rollback would have nothing to drop and the checks below would say
        // little.
        ASSERT_TRUE(ds->has_pending_changes());
        await(ds->rollback());

        const auto now = state->fields();
        EXPECT_FALSE(state->has_pending_operations());
        EXPECT_EQ(now->name, "kept");
        EXPECT_EQ(now->description, "");
        EXPECT_EQ(now->id, committed->id);
        // The value is compared as JSON text, so the quotes belong to the expected string.
        EXPECT_EQ(nd::to_json(now->metadata.at("k")).dump(), "\"kept\"");
        EXPECT_FALSE(now->metadata.contains("added"));
        EXPECT_TRUE(morvenic::impl::has_tag(state, "release"));
        EXPECT_FALSE(morvenic::impl::has_tag(state, "staged"));
        EXPECT_EQ(ds->size(), 3);

        // What was dropped is not written by the next commit either.
        await(ds->commit(std::string("after the rollback")));
        // Reloading the state makes the checks below look at what the commit stored and not at the
        // fields still held in memory.
        await(state->from_snapshot());
        EXPECT_EQ(state->fields()->name, "kept");
        EXPECT_FALSE(state->fields()->metadata.contains("added"));
        EXPECT_FALSE(morvenic::impl::has_tag(state, "staged"));
    }
}

// The promise returned by `commit` must keep alive whatever the commit needs, as a caller may let
// go of its last handle before awaiting it.
TEST(writable_dataset, dropping_the_handle_while_its_commit_is_queued_still_commits)
{
    const auto url = fresh_memory_location("dropped");
    auto ds = create_with_numbers(url);
    await(ds->append_rows({{"n", ints({4})}}));
    auto pending = ds->commit("after the handle");
    // This drops the test's own reference while the commit may still be running; the result is
    // then read through a new handle.
    ds.reset();
    await(std::move(pending));
    EXPECT_EQ(open_writable(url)->size(), 4);
}

TEST(read_only_dataset, refresh_reloads_the_newest_state_in_place)
{
    const auto url = fresh_memory_location("ro-refresh");
    auto writer = create_with_numbers(url);
    auto reading = open_reading(url);
    // Set to 20, away from its starting value, so that a refresh which rebuilt the settings would
    // show.
    reading->query_config.accuracy_factor = 20;
    EXPECT_EQ(reading->build_config.build_multiplier, 4);
    // Kept to compare after the refresh: the container must be the same object with newer
    // contents, so code that already holds it sees the new state too.
    const auto container = reading->container;
    await(writer->append_rows({{"n", ints({4})}}));
    await(writer->commit("four"));
    // The other handle's commit is not visible until `refresh` is called: 3 rows before it, 4
    // after.
    EXPECT_EQ(reading->size(), 3);
    EXPECT_TRUE(await(reading->refresh()));
    EXPECT_EQ(reading->size(), 4);
    EXPECT_EQ(reading->container, container);
    EXPECT_EQ(reading->history()->versions.back().message(), "four");
    // Search settings are the dataset's own and stay as they were.
    EXPECT_EQ(reading->query_config.accuracy_factor, 20);
    // Already at the newest commit, so a second refresh reports no change.
    EXPECT_FALSE(await(reading->refresh()));
}

} // namespace
} // namespace api_test

namespace api_test {
namespace {

// A commit made by the timer has no caller to receive its error, so the log is where a failure
// shows. The rows must stay pending afterwards.
TEST_F(short_auto_commit_period, a_failed_auto_commit_is_logged_as_an_error)
{
    auto log = std::make_shared<recorder_test::kept_log>();
    base::logger_registry::add(log);
    // The dataset is put together by hand from here on, because the facade has to sit on top of
    // this wrapped writer, which can be told to refuse datafiles.
    auto refusing = std::make_shared<morvenic_test::refusing_writer>(
        storage::create_writer(fresh_memory_location("auto-fails"), {}));
    auto ds = await(morvenic::dataset::create(refusing));
    auto main = await(morvenic::dataset::open_branch_container(ds, "main"));
    auto facade = morvenic_api::dataset::make(ds, main, plain_delete());
    facade->add_column("n", int_column());
    // The schema is committed while the writer still accepts everything. Refusal starts only
    // afterwards, so the failure comes from the row's datafile and not from setting up the
    // dataset.
    await(facade->commit("schema"));
    refusing->refuse_datafiles = true;
    await(facade->append_rows({{"n", ints({1})}}));
    await(facade->set_auto_commit_enabled(true));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log->has_line_starting("3 morvenic: Auto commit failed") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Auto-commit is stopped before the final checks, so no further attempt is started while they
    // run.
    await(facade->set_auto_commit_enabled(false));
    // The registry is shared by the process, so the sink is taken out before the test ends. The
    // local pointer still owns the log, and its lines can be read below.
    base::logger_registry::remove(recorder_test::kept_log::sink_name);
    EXPECT_TRUE(log->has_line_starting("3 morvenic: Auto commit failed")) << ::testing::PrintToString(log->lines());
    EXPECT_EQ(facade->version(), morvenic_api::uncommitted_version);
}

} // namespace
} // namespace api_test

namespace api_test {
namespace {

// A handle on "dev" while another handle deletes "dev" and makes a new
// branch of that name.
struct recreated_branch {
    std::shared_ptr<morvenic_api::dataset> on_dev;
    // The id of the second "dev", which the older handle on the first one does not know yet.
    std::string new_id;
};

// The order matters: `on_dev` is opened while the first "dev" exists, and the removal and new
// creation go through a different handle. `on_dev` therefore still refers to the removed branch
// when it is returned, and learns of the change only by refreshing.
recreated_branch recreate_dev_under(const std::string& url)
{
    auto main = create_with_numbers(url);
    await(main->create_branch("dev"));
    storage::credentials_map creds;
    auto on_dev = await(morvenic_api::open(url + "@dev", creds, std::nullopt, plain_delete()));
    auto other = await(morvenic_api::open(url, creds, std::nullopt, plain_delete()));
    // The inner await fetches the branch, the outer one waits for its removal. The name must be
    // free before "dev" is created again.
    await(await(other->branches()->get("dev")).remove());
    auto again = await(other->create_branch("dev"));
    return {on_dev, await(again.id())};
}

// By default a refresh looks the branch up by name and moves to the new id. With
// `set_reopen_on_identity_change(false)` it throws instead, and the exception carries the branch
// name and the new id so that the caller can open it again.
TEST(writable_dataset, refresh_follows_a_branch_made_again_under_its_name_or_refuses_when_told)
{
    auto followed = recreate_dev_under(fresh_memory_location("recreated"));
    EXPECT_TRUE(await(followed.on_dev->refresh()));
    EXPECT_EQ(followed.on_dev->container()->branch()->id(), followed.new_id);

    auto refused = recreate_dev_under(fresh_memory_location("recreated-refused"));
    refused.on_dev->set_reopen_on_identity_change(false);
    try {
        await(refused.on_dev->refresh());
        // Reached only if the refresh did not throw. An exception of another type is not caught
        // here and fails the test as well.
        ADD_FAILURE() << "the refresh followed the new branch";
    } catch (const morvlog::branch_identity_changed_exception& e) {
        EXPECT_STREQ(e.what(),
                     ("Branch 'dev' identity changed (now id '" + refused.new_id + "'); handle must re-open").c_str());
        EXPECT_EQ(e.branch_name(), "dev");
        EXPECT_EQ(e.new_branch_id(), refused.new_id);
    }
}

} // namespace
} // namespace api_test
