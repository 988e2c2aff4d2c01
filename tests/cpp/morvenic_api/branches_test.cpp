// Branches of a writable dataset: creating, listing, looking up, renaming,
// deleting and opening them, and the guards around those changes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async/main_queue.hpp"
#include "async/queue.hpp"
#include "async/retry_policy.hpp"
#include "icm/json_wrapper/json.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/branch_changes.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvenic/dataset/meta_ops_lock.hpp"
#include "morvenic/dataset_support.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvlog/locks/lock.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/log/morvlog.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "support/await_promise.hpp"
#include "support/eventually.hpp"

namespace {

using test_support::await;
using test_support::failure_text;
using test_support::thrown_text;

constexpr const char* meta_prefix = "_morvenic_log/_meta/";

bool is_meta(const std::string& path)
{
    // Searching backwards from position 0 can match at the start alone, so this tests for a prefix
    // without scanning the rest of the path.
    return path.rfind(meta_prefix, 0) == 0;
}

// A writer over another one that can refuse, or hold until released, the
// writes of the dataset-level log (`_meta`).
class gated_writer final : public storage::writer {
public:
    explicit gated_writer(std::shared_ptr<storage::writer> inner) : inner_(std::move(inner)) {}

    // The switches are atomic because the test sets them from its own thread while writes may
    // arrive on others.
    std::atomic<bool> refuse_meta{false};
    std::atomic<bool> hold_meta{false};
    // The next creations of the "meta_ops" lock object that fail with a
    // storage error, and the creations tried so far.
    std::atomic<int> failing_lock_creations{0};
    std::atomic<int> lock_creations{0};

    // Reads go straight to the inner writer, so a test can inspect storage while writes are
    // refused or held.
    std::shared_ptr<storage::reader> get_reader() override { return inner_->get_reader(); }
    async::promise<storage::resource_meta> put(const std::string& path, base::read_buffer data) override
    {
        // The write may run long after this call has returned, so the closure owns copies of the
        // path and the buffer. It holds a plain pointer to this writer, which therefore has to
        // outlive its held writes. `mutable` lets the buffer be moved out when the write runs.
        return gate(path, [=, this]() mutable { return inner_->put(path, std::move(data)); });
    }
    // The returned writer belongs to the inner one, so what is written through it does not pass
    // the gate.
    std::shared_ptr<storage::writer> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<bool> remove(const std::string& path) override { return inner_->remove(path); }
    async::promise<bool> remove_prefix(const std::string& path) override { return inner_->remove_prefix(path); }
    async::promise<storage::resource_meta> write_exclusive(const std::string& path, base::read_buffer data) override
    {
        if (path.ends_with("/meta_ops.lock")) {
            ++lock_creations;
            // `fetch_sub` returns the value before the subtraction: set to 3, three creations see
            // 3, 2 and 1 and fail, and the fourth sees 0 and goes on. The counter then runs below
            // zero, which still lets creations pass until a test sets it again.
            if (failing_lock_creations.fetch_sub(1) > 0) {
                return async::make_error_promise<storage::resource_meta>(
                    std::make_exception_ptr(storage::storage_network_connection("The storage service did not answer")));
            }
        }
        return gate(path, [=, this]() mutable { return inner_->write_exclusive(path, std::move(data)); });
    }
    async::promise<storage::resource_meta> write_if_match(const std::string& path, base::read_buffer data,
                                                          const std::string& etag) override
    {
        return gate(path, [=, this]() mutable { return inner_->write_if_match(path, std::move(data), etag); });
    }
    // Removals are not gated, so a lock can be released while writes to the dataset-level log are
    // being refused.
    async::promise<bool> remove_if_match(const std::string& path, const std::string& etag) override
    {
        return inner_->remove_if_match(path, etag);
    }
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }

    bool wait_for_held()
    {
        // Polls up to 3000 times with a pause of a millisecond, so a write that never comes makes
        // the test fail instead of hang. The mutex is let go before each pause, or the gate could
        // hardly get in to add its write.
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (!held_.empty()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Stops holding and carries out the held writes.
    void release_held()
    {
        // Cleared first, so that writes which arrive from now on pass directly instead of landing
        // in a list that has already been emptied.
        hold_meta = false;
        std::vector<held_write> taken;
        {
            // The list is taken over under the mutex, but the writes run after it is released, so
            // nothing they set off runs while the mutex is held.
            std::lock_guard lock(mutex_);
            taken.swap(held_);
        }
        for (auto& w : taken) {
            // Passes the result or the error of the real write to the promise its caller has been
            // holding since the gate stopped it. It may do so on any thread, so it does not depend
            // on the main queue being served.
            w.run().then(
                [handle = w.handle](async::result<storage::resource_meta>&& done) {
                    async::settle_with(handle, std::move(done));
                },
                async::continuation_target::any_thread());
        }
    }

private:
    using write = absl::AnyInvocable<async::promise<storage::resource_meta>()>;
    // A stopped write together with the handle that settles the promise already given to its
    // caller. Both have to stay together until release, or the caller would wait without end.
    struct held_write {
        write run;
        async::handle_base<storage::resource_meta> handle;
    };

    async::promise<storage::resource_meta> gate(const std::string& path, write run)
    {
        // Refusing is looked at before holding, so with both switches on a write fails at once.
        // Paths outside the dataset-level log pass in either case.
        if (is_meta(path) && refuse_meta) {
            return async::make_error_promise<storage::resource_meta>(
                std::make_exception_ptr(std::runtime_error("write refused by the test")));
        }
        if (is_meta(path) && hold_meta) {
            // The caller gets a promise that stays pending; the write itself has not started and
            // storage is still unchanged.
            auto [handle, result] = async::make_promise_handle<storage::resource_meta>();
            std::lock_guard lock(mutex_);
            held_.push_back({std::move(run), std::move(handle)});
            return std::move(result);
        }
        return run();
    }

    std::shared_ptr<storage::writer> inner_;
    std::mutex mutex_;
    std::vector<held_write> held_;
};

morvenic_core::type int_column()
{
    return morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{}));
}

// Runs with a main queue of the test's own, as the dataset API runs in a
// process, and without one, when the completing threads do the work.
class branches_test : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Set before the dataset is made, so that its creation already runs under the queue being
        // tested. Without the parameter the queue stays as it was found.
        if (GetParam()) {
            async::set_current_main_queue(async::main_queue());
        }
        ds_ = await(morvenic::dataset::create(writer_));
        auto c = await(morvenic::dataset::open_branch_container(ds_, "main"));
        facade_ = morvenic_api::dataset::make(ds_, c, [](morvenic_api::dataset* p) { delete p; });
        main_id_ = c->branch()->id();
    }
    void TearDown() override
    {
        // Facade and dataset go before the old queue is put back, so that letting them go still
        // happens under the queue they worked with.
        facade_.reset();
        ds_.reset();
        async::set_current_main_queue(previous_main_);
    }

    const std::string& main_id() const { return main_id_; }
    // Read anew on each call, because a commit moves the version; a test that needs an earlier
    // head has to store it.
    std::string head() const { return facade_->container()->snapshot()->version; }

    std::vector<std::string> names() const
    {
        const auto listed = await(facade_->branches()->names());
        return {listed.begin(), listed.end()};
    }

    // The paths of all objects in storage. Tests take this before and after a step and compare, to
    // show that the step added and removed no object.
    std::set<std::string> stored_paths() const
    {
        std::set<std::string> paths;
        for (const auto& m : await(writer_->get_reader()->list(""))) {
            paths.insert(m.path);
        }
        return paths;
    }

    // The dataset as a new writer sees it in storage.
    std::shared_ptr<morvenic::dataset> reopened() const { return await(morvenic::dataset::open_log(writer_)); }

    static std::set<std::string> names_in(const morvenic::dataset_view& view)
    {
        std::set<std::string> out;
        const auto table = view.branches();
        for (const auto& [id, b] : table->live) {
            out.insert(b->name());
        }
        return out;
    }

    std::shared_ptr<gated_writer> writer_ =
        std::make_shared<gated_writer>(morvenic_test::writer_at(morvenic_test::fresh_memory_location("branches")));
    std::shared_ptr<morvenic::dataset> ds_;
    std::shared_ptr<morvenic_api::dataset> facade_;
    std::string main_id_;
    // Initialized when the fixture is constructed, which is before `SetUp` replaces the queue, so
    // it holds the one to restore.
    async::queue previous_main_ = async::current_main_queue();
};

TEST_P(branches_test, a_branch_made_from_the_current_version_starts_at_the_head_of_the_facade_branch)
{
    const auto made = await(facade_->create_branch("dev"));
    const auto id = await(made.id());
    EXPECT_TRUE(morvenic_test::is_lower_hex_id(id));
    EXPECT_EQ(await(made.name()), "dev");
    const auto base = await(made.base());
    ASSERT_TRUE(base);
    // The base is a pair of the parent branch's id, not its name, and the version the new branch
    // starts from.
    EXPECT_EQ(base->first, main_id());
    EXPECT_EQ(base->second, head());

    EXPECT_EQ(names(), (std::vector<std::string>{"dev", "main"}));
    const auto by_name = await(facade_->branches()->get("dev"));
    const auto by_id = await(facade_->branches()->get(id));
    // A branch can be looked up by name or by id, and both give the very record the creation
    // returned, so a change made through one value is visible through the others.
    EXPECT_EQ(by_name.record(), made.record());
    EXPECT_EQ(by_id.record(), made.record());
    EXPECT_FALSE(await(by_name.is_link()));

    const auto stored = reopened();
    // Reads the dataset again from storage, since the table in memory alone would not show that
    // the creation was committed.
    ASSERT_TRUE(stored->branches()->live.contains(id));
    const auto origin = stored->branches()->live.at(id)->base();
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->second, head());
}

TEST_P(branches_test, a_branch_made_from_the_current_version_commits_pending_changes_first)
{
    facade_->add_column("x", int_column());
    ASSERT_TRUE(facade_->container()->has_uncommitted_changes());
    const auto before = head();

    const auto made = await(facade_->create_branch("dev"));

    EXPECT_FALSE(facade_->container()->has_uncommitted_changes());
    // The waiting column was committed on "main" first, so the new branch starts at the moved
    // head, not at the one seen before the call.
    EXPECT_NE(head(), before);
    EXPECT_EQ(await(made.base())->second, head());
}

TEST_P(branches_test, a_branch_made_from_a_given_version_keeps_that_version)
{
    facade_->add_column("x", int_column());
    await(facade_->commit("first"));
    const auto first = head();
    facade_->add_column("y", int_column());
    await(facade_->commit("second"));
    // Makes sure the two commits differ; otherwise a branch that ignored the given version and
    // took the head would pass as well.
    ASSERT_NE(head(), first);

    const auto made = await(facade_->create_branch("at-first", first));
    const auto base = await(made.base());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->first, main_id());
    EXPECT_EQ(base->second, first);
    // The stored record has to name the first version too, not just the value returned to the
    // caller.
    EXPECT_EQ(reopened()->branches()->live.at(await(made.id()))->base()->second, first);
}

TEST_P(branches_test, the_table_counts_and_shows_its_names_in_byte_order)
{
    const auto table = facade_->branches();
    EXPECT_EQ(await(table->to_string()), "Branches: main");
    await(facade_->create_branch("zeta"));
    await(facade_->create_branch("Alpha"));
    await(facade_->create_branch("beta"));
    EXPECT_EQ(await(table->size()), 4u);
    // Capital letters have smaller byte values than small ones, so "Alpha" comes first because of
    // its case, and the order does not follow the order of creation.
    EXPECT_EQ(await(table->to_string()), "Branches: Alpha, beta, main, zeta");
    EXPECT_EQ(failure_text<morvenic::branch_not_found_exception>(table->get("gamma")),
              "The branch gamma does not exist");
}

TEST_P(branches_test, a_renamed_branch_answers_to_its_new_name_here_and_in_storage)
{
    const auto made = await(facade_->create_branch("dev"));
    await(made.rename("feature"));

    EXPECT_EQ(await(made.name()), "feature");
    EXPECT_EQ(names(), (std::vector<std::string>{"feature", "main"}));
    // The record is the same one as before: a rename changes it in place, so values handed out
    // earlier show the new name.
    EXPECT_EQ(await(facade_->branches()->get("feature")).record(), made.record());
    EXPECT_EQ(failure_text<morvenic::branch_not_found_exception>(facade_->branches()->get("dev")),
              "The branch dev does not exist");
    EXPECT_EQ(names_in(*reopened()), (std::set<std::string>{"feature", "main"}));

    // The same name again writes nothing.
    const auto paths = stored_paths();
    await(made.rename("feature"));
    EXPECT_EQ(stored_paths(), paths);
}

TEST_P(branches_test, a_deleted_branch_leaves_the_table_and_its_value_still_answers)
{
    const auto made = await(facade_->create_branch("dev"));
    const auto id = await(made.id());
    await(made.remove());

    EXPECT_EQ(names(), (std::vector<std::string>{"main"}));
    EXPECT_EQ(failure_text<morvenic::branch_not_found_exception>(facade_->branches()->get("dev")),
              "The branch dev does not exist");
    // The value holds on to its record, so id and name can still be read after the branch has left
    // the table.
    EXPECT_EQ(await(made.id()), id);
    EXPECT_EQ(await(made.name()), "dev");
    EXPECT_TRUE(made.record()->is_deleted());
    EXPECT_FALSE(reopened()->branches()->live.contains(id));

    // Deleting again is a no-op; renaming is refused.
    const auto paths = stored_paths();
    await(made.remove());
    EXPECT_EQ(stored_paths(), paths);
    EXPECT_EQ(failure_text<std::runtime_error>(made.rename("other")), "Cannot rename deleted branch");
    // The name is free again.
    EXPECT_NE(await(await(facade_->create_branch("dev")).id()), id);
}

TEST_P(branches_test, the_main_branch_can_be_neither_renamed_nor_deleted)
{
    const auto main = await(facade_->branches()->get("main"));
    EXPECT_EQ(failure_text<morvenic::cannot_rename_main_branch_exception>(main.rename("trunk")),
              "Cannot rename the main branch");
    // Renaming "main" to its own name is refused as well, so the check for the main branch comes
    // before the shortcut that lets an unchanged name pass.
    EXPECT_EQ(failure_text<morvenic::cannot_rename_main_branch_exception>(main.rename("main")),
              "Cannot rename the main branch");
    EXPECT_EQ(failure_text<morvenic::cannot_delete_main_branch_exception>(main.remove()),
              "Cannot delete the main branch");
    EXPECT_EQ(names(), (std::vector<std::string>{"main"}));
}

TEST_P(branches_test, a_name_taken_by_a_branch_or_a_tag_is_refused_without_a_commit)
{
    const auto dev = await(facade_->create_branch("dev"));
    const auto dev_id = await(dev.id());
    // Gives the tag an id that differs from its name, so that a clash with either can be told
    // apart below.
    ds_->stage(morvenic_test::meta_ops::create_tag("t-id", "release", main_id(), head()));
    await(ds_->commit(std::nullopt));
    // Taken after the tag's own commit, so that a later difference could come just from the
    // refused calls.
    const auto paths = stored_paths();

    EXPECT_EQ(failure_text<morvenic::branch_exists_exception>(facade_->create_branch("dev")),
              "The branch dev already exists");
    // An id is refused as a new name because lookups accept both: a branch named like another's id
    // would make `get` ambiguous. The same goes for the id of a tag.
    EXPECT_EQ(failure_text<morvenic::branch_exists_exception>(facade_->create_branch(dev_id, head())),
              "The branch " + dev_id + " already exists");
    EXPECT_EQ(failure_text<morvenic::tag_exists_exception>(facade_->create_branch("release")),
              "The tag release already exists");
    EXPECT_EQ(failure_text<morvenic::tag_exists_exception>(facade_->create_branch("t-id", head())),
              "The tag t-id already exists");
    EXPECT_EQ(failure_text<morvenic::branch_exists_exception>(dev.rename("main")), "The branch main already exists");
    EXPECT_EQ(failure_text<morvenic::tag_exists_exception>(dev.rename("release")), "The tag release already exists");

    EXPECT_EQ(stored_paths(), paths);
    EXPECT_EQ(await(dev.name()), "dev");
    // A refused change must not stay staged, or the next unrelated commit would write it.
    EXPECT_FALSE(ds_->has_pending_operations());
}

TEST_P(branches_test, a_name_that_could_escape_or_collide_as_a_path_is_refused_before_any_write)
{
    const auto dev = await(facade_->create_branch("dev"));
    const auto paths = stored_paths();
    // The zero byte needs the explicit length; from the bare literal the string would be "a", a
    // valid name.
    const std::vector<std::string> refused = {
        "",          "/",      "a/b", "../x", "\\", "a\\b", ".", "..", ".hidden", "a\nb", std::string("a\0b", 3),
        "tab\there", "del\x7f"};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        // There is no wait on the promise here: an invalid name makes `create_branch` throw from
        // the call itself. For the rename the wait is inside the check, so the error may come from
        // either.
        EXPECT_THROW(facade_->create_branch(name), morvenic::exception);
        EXPECT_THROW(facade_->create_branch(name, head()), morvenic::exception);
        EXPECT_THROW(await(dev.rename(name)), morvenic::exception);
    }
    EXPECT_EQ(thrown_text<morvenic::exception>([&] { facade_->create_branch("../escape"); }),
              "Invalid branch name '../escape': a branch name cannot contain '/' or '\\'");
    EXPECT_EQ(stored_paths(), paths);
    EXPECT_EQ(names(), (std::vector<std::string>{"dev", "main"}));
    EXPECT_FALSE(ds_->has_pending_operations());
    // Dots inside a name are harmless.
    EXPECT_EQ(await(await(facade_->create_branch("release-1..2")).name()), "release-1..2");
}

TEST_P(branches_test, a_change_whose_commit_fails_changes_nothing_in_memory_or_later)
{
    const auto dev = await(facade_->create_branch("dev"));
    // From here on a commit fails when it writes to the dataset-level log, which is after the
    // change has passed its checks and been staged.
    writer_->refuse_meta = true;
    EXPECT_EQ(failure_text<std::runtime_error>(dev.rename("feature")), "write refused by the test");
    EXPECT_EQ(failure_text<std::runtime_error>(dev.remove()), "write refused by the test");
    EXPECT_EQ(failure_text<std::runtime_error>(facade_->create_branch("other")), "write refused by the test");
    writer_->refuse_meta = false;

    EXPECT_EQ(await(dev.name()), "dev");
    EXPECT_FALSE(dev.record()->is_deleted());
    EXPECT_EQ(names(), (std::vector<std::string>{"dev", "main"}));
    EXPECT_EQ(await(facade_->branches()->get("dev")).record(), dev.record());
    // Neither change rides along with a later commit.
    EXPECT_FALSE(ds_->has_pending_operations());
    // A fresh change is committed on purpose: had a failed rename, removal or creation stayed
    // behind among the pending operations, this commit would carry it to storage and the names
    // read back would differ.
    ds_->stage(morvenic_test::meta_ops::set_name("later"));
    await(facade_->commit("later"));
    EXPECT_EQ(names_in(*reopened()), (std::set<std::string>{"dev", "main"}));

    // And both work once storage does.
    await(dev.rename("feature"));
    await(dev.remove());
    EXPECT_EQ(names(), (std::vector<std::string>{"main"}));
}

TEST_P(branches_test, a_branch_opens_as_a_writable_dataset_after_the_pending_operations_are_committed)
{
    const auto dev = await(facade_->create_branch("dev"));
    ds_->stage(morvenic_test::meta_ops::set_name("named"));

    const auto opened = await(dev.open());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->container()->branch()->id(), await(dev.id()));
    // The opened branch works on the same dataset object as the first facade, so both see one
    // table of branches and one list of pending operations.
    EXPECT_EQ(opened->dataset_state(), ds_);
    EXPECT_FALSE(ds_->has_pending_operations());
    // The name was just staged; finding it in storage shows that opening committed it.
    EXPECT_EQ(reopened()->fields()->name, "named");

    // With nothing pending no commit is made.
    const auto paths = stored_paths();
    EXPECT_TRUE(await(dev.open()));
    EXPECT_EQ(stored_paths(), paths);
}

TEST_P(branches_test, opening_a_branch_deleted_meanwhile_fails_with_branch_not_found)
{
    const auto dev = await(facade_->create_branch("dev"));
    // A second value for the same branch. The removal goes through it, so `dev` has to learn of
    // the deletion from the shared state and not from a call of its own.
    const auto same = await(facade_->branches()->get("dev"));
    await(same.remove());
    auto opening = dev.open();
    EXPECT_EQ(failure_text<std::runtime_error>(std::move(opening)), "Branch not found");

    // A newer branch of the same name does not stand in for it.
    await(facade_->create_branch("dev"));
    // The branch is found by its id, and the new "dev" has another one. Going by the name would
    // open a branch the value was not made for.
    EXPECT_EQ(failure_text<std::runtime_error>(dev.open()), "Branch not found");
}

TEST_P(branches_test, values_of_a_dataset_that_is_gone_report_it_unavailable)
{
    const auto table = facade_->branches();
    const auto dev = await(facade_->create_branch("dev"));
    // Watches the dataset without keeping it alive. That it expires also shows that `table` and
    // `dev`, which are still in scope, hold no owning reference.
    const std::weak_ptr<morvenic::dataset> watched = ds_;
    facade_.reset();
    ds_.reset();
    // Work that just finished may let its last reference go a moment later.
    test_support::eventually([&] { return watched.expired(); });
    ASSERT_TRUE(watched.expired());
    const std::string gone = "Attempted to access an unavailable dataset";
    EXPECT_EQ(failure_text<morvenic::dataset_unavailable_exception>(table->names()), gone);
    EXPECT_EQ(failure_text<morvenic::dataset_unavailable_exception>(table->get("dev")), gone);
    EXPECT_EQ(failure_text<morvenic::dataset_unavailable_exception>(dev.rename("other")), gone);
    EXPECT_EQ(failure_text<morvenic::dataset_unavailable_exception>(dev.remove()), gone);
    EXPECT_EQ(failure_text<morvenic::dataset_unavailable_exception>(dev.open()), gone);
    // The name is kept in the value's own record, so reading it needs no dataset, unlike the calls
    // above.
    EXPECT_EQ(await(dev.name()), "dev");
}

TEST_P(branches_test, a_facade_dropped_while_its_branch_waits_for_the_auto_commit_makes_no_branch)
{
    // A pending operation makes the creation commit first, and holding that commit's write stops
    // the creation exactly between the commit and the making of the branch.
    ds_->stage(morvenic_test::meta_ops::set_name("pending"));
    writer_->hold_meta = true;
    auto creating = facade_->create_branch("late");
    ASSERT_TRUE(writer_->wait_for_held());
    // The fixture's `ds_` still keeps the dataset itself alive, so the error comes from the
    // dropped facade. The wait above has to come first, or the facade could be gone before the
    // commit began.
    facade_.reset();
    writer_->release_held();
    EXPECT_EQ(failure_text<morvenic::dataset_unavailable_exception>(std::move(creating)),
              "Attempted to access an unavailable dataset");
    // The held commit was carried out on release, yet "main" is still alone: the creation did not
    // go on without its facade.
    EXPECT_EQ(names_in(*reopened()), (std::set<std::string>{"main"}));
}

TEST_P(branches_test, a_branch_creation_is_recorded_before_its_checks_and_a_rename_is_not)
{
    facade_->start_logging();
    facade_->add_column("x", int_column());
    const auto made = await(facade_->create_branch("dev"));
    await(made.rename("feature"));
    const std::string given = head();
    // Both calls fail, the first on a taken name and the second on a version that does not exist,
    // and both are expected among the recorded operations, since recording comes before the
    // checks.
    EXPECT_THROW(await(facade_->create_branch("feature", given)), morvenic::branch_exists_exception);
    EXPECT_THROW(await(facade_->create_branch("unknown", "0000000099v00000000")), morvlog::version_not_found_exception);
    facade_->stop_logging();

    std::vector<std::pair<std::string, std::string>> created;
    std::vector<std::string> operations;
    const auto reader = writer_->get_reader();
    for (const auto& m : await(reader->list("debug_logs/"))) {
        const auto bytes = await(reader->get(m.path, storage::whole_object, {}));
        const auto record = icm::json::parse(bytes.as_string_view());
        operations.emplace_back(record["operation"].get_string());
        if (operations.back() == "create_branch") {
            created.emplace_back(record["args"]["name"].get_string(), record["args"]["version"].get_string());
        }
    }
    // Sorted because the listing of the log objects need not follow the order of the calls.
    std::sort(created.begin(), created.end());
    // For "dev" no version was given; the recorded one is the version the branch started from, so
    // it was resolved after the pending column had been committed.
    EXPECT_EQ(created,
              (std::vector<std::pair<std::string, std::string>>{
                  {"dev", await(made.base())->second}, {"feature", given}, {"unknown", "0000000099v00000000"}}));
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "rename_branch"), 0);
}

TEST_P(branches_test, changes_to_a_read_only_dataset_are_refused)
{
    const auto view = await(morvenic::dataset_view::open_from_reader(writer_->url(), {}));
    // The dataset was just created, so "main" is the one live branch and the first element is
    // known to be it.
    const morvenic_api::branch main(view->branches()->live.begin()->second);
    const std::string refused = "Cannot modify dataset in read-only mode";
    // Reported before the main-branch refusal.
    EXPECT_EQ(failure_text<morvenic::read_only_dataset_modification_exception>(main.rename("trunk")), refused);
    EXPECT_EQ(failure_text<morvenic::read_only_dataset_modification_exception>(main.remove()), refused);
    EXPECT_EQ(failure_text<morvenic::read_only_dataset_modification_exception>(main.open()), refused);

    // A dataset loaded through a bare reader has no writer, so asking for write access has to fail
    // here with the same kind of error as the branch calls on a view.
    const auto read_only = await(morvenic::dataset::load_from_log(morvlog::morvlog::open(writer_->get_reader())));
    EXPECT_THROW(morvenic::impl::lock_dataset_for_write(std::weak_ptr<morvenic::dataset>(read_only)),
                 morvenic::read_only_dataset_modification_exception);
}

TEST_P(branches_test, branch_changes_wait_for_a_held_meta_ops_lock_and_give_up_on_a_lasting_one)
{
    const auto lock_path = "_morvenic_log/" + main_id() + "/meta_ops.lock";
    auto held = await(morvlog::lock::acquire(writer_, main_id(), "meta_ops", 30));
    ASSERT_TRUE(held.held());
    ASSERT_EQ(held.path(), lock_path);

    // Waits far shorter than the default, so that both calls give up while the lock is still held.
    // The creation reports the contention itself, not an error of its own.
    const morvenic::impl::meta_ops_lock_wait brief{300, 20, 50};
    EXPECT_EQ(failure_text<std::runtime_error>(morvenic::impl::acquire_meta_ops_lock(ds_, brief)),
              "meta_ops lock contended");
    EXPECT_EQ(failure_text<std::runtime_error>(morvenic::impl::create_branch(ds_, main_id(), head(), "x", brief)),
              "meta_ops lock contended");

    auto creating = facade_->create_branch("dev", head());
    // Long enough for a creation that ignored the lock to finish, and far below the default
    // deadline of 45 seconds, so the promise has to be pending still.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(creating.is_ready());
    // Moves the lock away and deletes its object, after which the next retry of the waiting
    // creation can succeed.
    await(morvlog::lock::release(std::move(held)));
    EXPECT_EQ(await(await(std::move(creating)).name()), "dev");

    // The creation let its own lock go.
    EXPECT_TRUE(test_support::eventually([&] { return !stored_paths().contains(lock_path); }));
}

TEST(meta_ops_retry, delays_are_drawn_up_to_bounds_doubling_from_25_to_500_ms_with_full_jitter)
{
    const auto policy = morvenic::impl::meta_ops_retry_policy({});
    EXPECT_TRUE(policy.deadline_enforced);
    EXPECT_EQ(policy.deadline_ms, 45000);
    EXPECT_EQ(policy.max_attempts, 2147483647);
    EXPECT_EQ(policy.jitter, 1.0);
    // The bound for attempt n is 25 * 2^n, cut off at 500: attempt 4 gives 400, and attempt 5
    // would give 800 and stays at 500.
    const std::vector<std::int64_t> bounds{25, 50, 100, 200, 400, 500, 500, 500};
    auto backoff = async::backoff_state::seeded(policy.initial_delay_ms, policy.max_delay_ms, policy.jitter);
    for (std::size_t n = 0; n < bounds.size(); ++n) {
        SCOPED_TRACE(n);
        // Started at the opposite ends, so that the first draw replaces them wherever it falls.
        std::int64_t low = bounds[n];
        std::int64_t high = 0;
        for (int draw = 0; draw < 2000; ++draw) {
            const auto d = async::retry_policy::next_delay(backoff, static_cast<std::int32_t>(n));
            low = std::min(low, d);
            high = std::max(high, d);
        }
        // Uniform over [0, bound]: 2000 draws reach both ends' neighbourhoods.
        EXPECT_GE(low, 0);
        // For a bound of 25 the margin is 25 / 10 = 2, so the draws must reach 2 or less and 23 or
        // more. About a tenth of the range lies in each margin, so 2000 uniform draws missing one
        // is practically impossible, while a delay with a fixed part would fail.
        EXPECT_LE(low, bounds[n] / 10);
        EXPECT_LE(high, bounds[n]);
        EXPECT_GE(high, bounds[n] - bounds[n] / 10);
    }
}

TEST(meta_ops_retry, contention_and_storage_errors_alike_are_retried)
{
    const auto policy = morvenic::impl::meta_ops_retry_policy({});
    ASSERT_TRUE(policy.is_retryable);
    // Even a denied access is retried, so it is the deadline and not the kind of error that ends
    // the waiting.
    for (const auto& error : {std::make_exception_ptr(std::runtime_error("meta_ops lock contended")),
                              std::make_exception_ptr(storage::storage_network_connection("down")),
                              std::make_exception_ptr(storage::storage_access_denied("denied"))}) {
        EXPECT_TRUE(policy.is_retryable(error));
    }
}

TEST_P(branches_test, a_storage_error_while_the_lock_is_made_is_retried_and_the_last_one_ends_the_wait)
{
    writer_->failing_lock_creations = 3;
    const auto start = std::chrono::steady_clock::now();
    {
        // The lease lives just for this block; leaving it gives the lock up again before the rest
        // of the test needs it.
        auto lease = await(morvenic::impl::acquire_meta_ops_lock(ds_));
        EXPECT_EQ(lease->path(), "_morvenic_log/" + main_id() + "/meta_ops.lock");
    }
    // Three failed creations and the one that succeeded.
    EXPECT_EQ(writer_->lock_creations, 4);
    // Three delays of at most 25, 50 and 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(175 + 2000));
    // The branch operation goes on once the storage answers.
    writer_->lock_creations = 0;
    writer_->failing_lock_creations = 2;
    EXPECT_EQ(await(await(facade_->create_branch("dev")).name()), "dev");
    // Two failures and a success make three. There can be more, because the object of the lease
    // dropped above may still be there when the creation first tries.
    EXPECT_GE(writer_->lock_creations, 3);

    // A storage failure that lasts: the wait ends at the deadline with it.
    test_support::eventually([&] { return !stored_paths().contains("_morvenic_log/" + main_id() + "/meta_ops.lock"); });
    writer_->lock_creations = 0;
    // More failures than the short wait could use up, so no attempt gets through.
    writer_->failing_lock_creations = 1 << 30;
    const morvenic::impl::meta_ops_lock_wait brief{300, 25, 500};
    // The caller sees the error of the last attempt, which tells a failing storage apart from a
    // lock held by someone else.
    EXPECT_EQ(failure_text<storage::storage_network_connection>(morvenic::impl::acquire_meta_ops_lock(ds_, brief)),
              "The storage service did not answer");
    // More than one creation was tried, so the error ended the wait after retries and not on its
    // first appearance.
    EXPECT_GT(writer_->lock_creations, 1);
    writer_->failing_lock_creations = 0;
}

TEST_P(branches_test, a_held_meta_ops_lock_is_renewed_and_its_release_deletes_only_its_own_object)
{
    const auto lock_path = "_morvenic_log/" + main_id() + "/meta_ops.lock";
    const auto meta = [&] { return await(writer_->get_reader()->meta(lock_path)); };
    morvenic::impl::meta_ops_lock_wait renewing;
    // Short enough that several renewals fall within the test; the other settings keep their
    // defaults.
    renewing.renew_interval_ms = 20;
    {
        auto lease = await(morvenic::impl::acquire_meta_ops_lock(ds_, renewing));
        ASSERT_EQ(lease->path(), lock_path);
        const auto first = lease->etag();
        // Bounded: a few renewals take well under a second.
        test_support::eventually([&] { return lease->renewals() >= 3; });
        ASSERT_GE(lease->renewals(), 3u);
        // A renewal writes the lock object again, which gives it a new tag; the lease has to
        // follow it, because a release with the old tag would no longer match its own object.
        EXPECT_NE(lease->etag(), first);
        const auto stored = meta();
        ASSERT_TRUE(stored);
        // The object renewed last is the holder's.
        for (int i = 0; i < 20 && stored->etag != lease->etag(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const morvenic::impl::meta_ops_lock_wait brief{100, 10, 20};
        // Another caller still finds the lock taken after it has been renewed several times.
        EXPECT_EQ(failure_text<std::runtime_error>(morvenic::impl::acquire_meta_ops_lock(ds_, brief)),
                  "meta_ops lock contended");
    }
    EXPECT_TRUE(test_support::eventually([&] { return !meta().has_value(); }));

    // A lease whose object another writer has replaced stops renewing and,
    // dropped, leaves the other writer's object in place.
    morvenic::impl::meta_ops_lock_wait slow;
    // A minute lies far beyond this block, so no renewal notices the replacement and it is the
    // release alone that has to tell the objects apart.
    slow.renew_interval_ms = 60000;
    {
        auto lease = await(morvenic::impl::acquire_meta_ops_lock(ds_, slow));
        // An unconditional write, standing in for another holder: the path stays the same, but the
        // tag is no longer the one the lease knows.
        await(writer_->put(lock_path, base::read_buffer{}));
        ASSERT_NE(meta()->etag, lease->etag());
    }
    // The release may finish after the lease is gone, so it is given time to do its damage before
    // the object is checked; looking at once could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(meta().has_value());
}

// Runs each test of the fixture twice, without and with a main queue, and names the runs
// accordingly so that a failure tells which one it was.
INSTANTIATE_TEST_SUITE_P(queues, branches_test, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "on_main_queue" : "on_completing_threads";
});

} // namespace
