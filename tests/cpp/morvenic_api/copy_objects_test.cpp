// A copy whose source loses an object between the listing and the read: a
// lock of the commit log is left behind, anything else fails the copy.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api_support.hpp"
#include "base/read_buffer.hpp"
#include "morvenic_api/dataset/open.hpp"
#include "morvenic_api/transfer/transfer.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "nd/values/json_conversion.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "storage/dispatch/reader.hpp"
#include "storage/dispatch/writer.hpp"

namespace api_test {
namespace {

// Lists what the store holds, then lets `after_listing` change the store
// before the listing is handed on: an object can be listed and be gone by
// the time it is read, as when another process deletes it at that moment.
class listing_hook_reader final : public storage::reader {
public:
    // The callback runs on every list call of this reader, not just the first.
    listing_hook_reader(std::shared_ptr<storage::reader> inner,
                        std::function<void(const storage::meta_list&)> after_listing)
        : inner_(std::move(inner))
        , after_listing_(std::move(after_listing))
    {
    }

    // Everything except list goes straight to the inner reader, so reading an object the callback
    // removed gives the store's own error and not one made up here.
    storage::settings_map options() const override { return inner_->options(); }
    std::string url() const override { return inner_->url(); }
    async::promise<void> ensure_fresh_credentials() override { return inner_->ensure_fresh_credentials(); }
    async::promise<std::int64_t> length(const std::string& path) override { return inner_->length(path); }
    async::promise<storage::meta_list> list(const std::string& path) override
    {
        // The listing must be complete before the callback runs. What the callback then deletes is
        // still named in the result, which is how a caller comes to read an object that is gone.
        auto listed = await(inner_->list(path));
        after_listing_(listed);
        return async::make_fulfilled_promise(std::move(listed));
    }
    async::promise<storage::dir_list> list_dirs(const std::string& path) override { return inner_->list_dirs(path); }
    async::promise<std::optional<storage::resource_meta>> meta(const std::string& path) override
    {
        return inner_->meta(path);
    }
    async::promise<base::read_buffer> get(const std::string& path, storage::byte_range range,
                                          storage::fetch_options options) override
    {
        return inner_->get(path, range, options);
    }
    async::promise<void> download_into(const std::string& path, std::span<std::uint8_t> destination,
                                       storage::byte_range range, storage::fetch_options options) const override
    {
        return inner_->download_into(path, destination, range, options);
    }
    async::promise<storage::download_result> get_with_etag(const std::string& path, storage::byte_range range,
                                                           storage::fetch_options options) override
    {
        return inner_->get_with_etag(path, range, options);
    }
    async::promise<bool> exists(const std::string& path) override { return inner_->exists(path); }
    // The result is the inner reader's own, without the hook, so a listing made through a subpath
    // does not run the callback. The same holds for a reader reached through get_writer.
    std::shared_ptr<storage::reader> subpath(const std::string& path) override { return inner_->subpath(path); }
    async::promise<std::string> sign_url(const std::string& path) override { return inner_->sign_url(path); }
    std::shared_ptr<storage::writer> get_writer() override { return inner_->get_writer(); }

private:
    std::shared_ptr<storage::reader> inner_;
    std::function<void(const storage::meta_list&)> after_listing_;
};

// What a test needs to alter the source behind the dataset's back: the writer puts and removes
// objects directly, without going through a commit.
struct source_dataset {
    std::string location;
    std::shared_ptr<storage::writer> writer;
    // Ends in a slash, so a bare file name can be appended: adding meta_ops.lock gives the path of
    // a lock in the branch's log.
    std::string branch_log;
};

// Two commits of rows in a fresh memory location.
source_dataset make_source()
{
    source_dataset made;
    made.location = fresh_memory_location("copy-source");
    auto ds = make_facade(made.location);
    ds->add_column("n", int_column());
    await(ds->append_rows({{"n", ints({1, 2, 3})}}));
    await(ds->commit());
    await(ds->append_rows({{"n", ints({4, 5})}}));
    await(ds->commit());
    // Built from the branch id, not its name, and relative to the location, the same form as the
    // paths in a listing. The tests rely on this when they compare the two for equality.
    made.branch_log = std::string(morvlog::log_directory) + "/" + ds->container()->branch()->id() + "/";
    made.writer = storage::create_writer(made.location, {});
    return made;
}

// Opens the location anew as a dataset, so it checks that a copy can be read as a whole and not
// merely that its objects arrived. Rows come back as compact JSON, for example [1,2,3,4,5] for the
// two commits of make_source.
std::string rows_of(const std::string& location)
{
    storage::credentials_map creds;
    const auto copied = await(morvenic_api::open_read_only(location, creds, std::nullopt));
    const auto column = copied->column_view_named("n");
    EXPECT_NE(column, nullptr);
    // EXPECT_NE does not stop the function, so this return keeps the null column from being used
    // below. The empty string then fails the caller's comparison as well.
    if (column == nullptr) {
        return {};
    }
    return nd::to_json(await(column->request_range(0, column->size(), {}, nullptr))).dump();
}

bool holds(const std::shared_ptr<storage::writer>& writer, const std::string& path)
{
    return await(writer->get_reader()->exists(path));
}

TEST(copy_objects, a_lock_of_the_commit_log_gone_before_its_read_is_left_behind)
{
    struct lock_case {
        const char* name;
        std::string file;
    };
    const std::vector<lock_case> cases = {
        {"a writer's lock object", "meta_ops.lock"},
        {"the lock file a store keeps beside a log object", "next_base.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own source, because the callback deletes from it during the copy.
        const auto source = make_source();
        const auto lock_path = source.branch_log + c.file;
        await(source.writer->put(lock_path, base::read_buffer()));
        // Shows that the copy really was offered the lock. Without this flag the test would also
        // pass if the lock had never been listed, and the case of a vanished object would go
        // untested.
        bool listed = false;
        auto reader =
            std::make_shared<listing_hook_reader>(source.writer->get_reader(), [&](const storage::meta_list& entries) {
                for (const auto& entry : entries) {
                    // Keeps an earlier match, so later entries cannot reset the flag to false.
                    listed = listed || entry.path == lock_path;
                }
                await(source.writer->remove(lock_path));
            });
        const auto destination = fresh_memory_location("copy-destination");
        const auto target = storage::create_writer(destination, {});

        // The callback holds references to locals of this iteration, so the copy has to finish
        // before they go out of scope.
        await(morvenic_api::copy_objects(reader, target));

        EXPECT_TRUE(listed);
        EXPECT_EQ(rows_of(destination), "[1,2,3,4,5]");
        EXPECT_FALSE(holds(target, lock_path));
    }
}

// No hook here: the lock stays readable throughout, so its absence from the destination cannot be
// put down to a failed read.
TEST(copy_objects, a_lock_still_held_at_the_source_is_not_carried_to_the_destination)
{
    const auto source = make_source();
    const auto lock_path = source.branch_log + "meta_ops.lock";
    await(source.writer->put(lock_path, base::read_buffer()));
    const auto destination = fresh_memory_location("copy-destination");
    const auto target = storage::create_writer(destination, {});

    await(morvenic_api::copy_objects(source.writer->get_reader(), target));

    EXPECT_EQ(rows_of(destination), "[1,2,3,4,5]");
    EXPECT_FALSE(holds(target, lock_path));
}

TEST(copy_objects, a_data_object_gone_before_its_read_fails_the_copy_with_the_stores_error)
{
    const auto source = make_source();
    std::string vanished;
    auto reader =
        std::make_shared<listing_hook_reader>(source.writer->get_reader(), [&](const storage::meta_list& entries) {
            for (const auto& entry : entries) {
                // Takes the first object outside the commit log, which is therefore not a log lock
                // that the copy may leave behind.
                if (!entry.path.starts_with(morvlog::log_directory)) {
                    vanished = entry.path;
                    break;
                }
            }
            // A fatal assertion returns from the callback only. It keeps remove from being called
            // with an empty path, while the copy itself carries on.
            ASSERT_FALSE(vanished.empty());
            await(source.writer->remove(vanished));
        });
    const auto destination = fresh_memory_location("copy-destination");

    const auto text = failure_text<storage::storage_key_not_found>(
        morvenic_api::copy_objects(reader, storage::create_writer(destination, {})));

    // The memory store's text: the key and a space.
    EXPECT_EQ(text, vanished + " ");
    // The first commit is in the last group of the copy plan, so a copy that fails on a data
    // object must not have written it.
    EXPECT_FALSE(holds(storage::create_writer(destination, {}), morvlog::meta_first_commit_path()));
}

} // namespace
} // namespace api_test
