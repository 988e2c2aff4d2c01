// Bringing a new dataset into existence: its first `_meta` commit, and
// optionally an initial schema on "main".

#include <chrono>
#include <vector>

#include "base/random.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/dataset/dataset.hpp"
#include "morvlog/commit/commit_file.hpp"
#include "morvlog/log/exceptions.hpp"
#include "morvlog/operations/dataset_operations.hpp"
#include "morvlog/snapshot/snapshot.hpp"

namespace morvenic {

using async::targets::here;

namespace {

constexpr std::uint16_t initial_min_version = 4;

std::string new_id()
{
    return base::random_string(32, "0123456789abcdef");
}

// Set id, set created time (the clock read once), minimum reader and writer
// versions: the head of every first commit.
std::vector<morvlog::operation_ptr> identity_operations()
{
    std::vector<morvlog::operation_ptr> ops;
    auto set_id = std::make_unique<impl::set_id_op>();
    set_id->id = new_id();
    ops.push_back(std::move(set_id));
    auto created = std::make_unique<impl::set_created_time_op>();
    created->createdTime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ops.push_back(std::move(created));
    auto reader = std::make_unique<impl::set_min_reader_op>();
    reader->minReader = initial_min_version;
    ops.push_back(std::move(reader));
    auto writer = std::make_unique<impl::set_min_writer_op>();
    writer->minWriter = initial_min_version;
    ops.push_back(std::move(writer));
    return ops;
}

// Writes the first commit and loads the dataset over the new log. A first
// commit of 512 bytes or more is stored compressed under the ".jsonl.lz4"
// name, which the log's own test for an existing dataset does not look at,
// so that name is tested here first.
template <typename Create>
auto after_compressed_check(const std::shared_ptr<storage::writer>& writer, Create create)
{
    return writer->get_reader()
        ->exists(morvlog::meta_first_commit_path() + ".lz4")
        .then(
            [writer, create = std::move(create)](bool compressed_exists) mutable {
                if (compressed_exists) {
                    throw morvlog::log_exists_exception(morvlog::impl::display_location(*writer));
                }
                return create();
            },
            here());
}

async::promise<std::shared_ptr<dataset>> write_first_commit(std::shared_ptr<storage::writer> writer,
                                                            std::vector<morvlog::operation_ptr> ops,
                                                            std::string message)
{
    auto pending = std::make_shared<std::vector<morvlog::operation_ptr>>(std::move(ops));
    auto log = after_compressed_check(writer, [writer, pending, message = std::move(message)]() mutable {
        return morvlog::morvlog::create(writer, std::move(*pending), std::move(message));
    });
    return dataset::load_from_log(std::move(log));
}

// The operations of a plain dataset's first commit: its identity and the
// branch "main".
std::vector<morvlog::operation_ptr> plain_dataset_operations()
{
    auto ops = identity_operations();
    auto main = std::make_unique<impl::create_branch_op>();
    main->id = new_id();
    main->name = "main";
    ops.push_back(std::move(main));
    return ops;
}

constexpr const char* plain_dataset_message = "Created dataset";

} // namespace

async::promise<std::shared_ptr<dataset>> dataset::create(std::shared_ptr<storage::writer> writer)
{
    return write_first_commit(std::move(writer), plain_dataset_operations(), plain_dataset_message);
}

async::promise<std::shared_ptr<dataset>> dataset::create_in_new_store(std::shared_ptr<storage::writer> writer)
{
    // A store made for the dataset holds no first commit, compressed or
    // plain, to test for.
    return morvlog::morvlog::create_in_new_store(std::move(writer), plain_dataset_operations(), plain_dataset_message)
        .then(
            [](std::pair<std::shared_ptr<morvlog::morvlog>, std::shared_ptr<morvlog::snapshot>> created) {
                auto ds = std::make_shared<dataset>(std::move(created.first));
                ds->apply_snapshot(std::move(created.second));
                ds->unshared_branch_available_.store(true);
                return ds;
            },
            here());
}

async::promise<std::shared_ptr<dataset>> dataset::create_linked(writer_promise writer, std::string source)
{
    return std::move(writer).then(
        [source = std::move(source)](std::shared_ptr<storage::writer> w) {
            auto ops = identity_operations();
            auto link = std::make_unique<impl::link_tag_op>();
            link->id = new_id();
            link->name = "main";
            link->target = source;
            ops.push_back(std::move(link));
            return write_first_commit(std::move(w), std::move(ops), "Created linked dataset");
        },
        here());
}

async::promise<dataset::created_with_schema> dataset::create_with_schema(writer_promise writer, schema_map schema)
{
    return std::move(writer)
        .then([](std::shared_ptr<storage::writer> w) { return create(std::move(w)); }, here())
        .then(
            [schema = std::move(schema)](std::shared_ptr<dataset> ds) mutable {
                return open_branch_container(ds, "main")
                    .then(
                        [ds, schema = std::move(schema)](std::shared_ptr<data_container> container) {
                            for (const auto& [column, column_type] : schema) {
                                container->create_column(column, column_type, std::nullopt);
                            }
                            return container->create_transaction("Created initial schema")
                                .then(
                                    [ds, container] {
                                        return created_with_schema{ds, container};
                                    },
                                    here());
                        },
                        here());
            },
            here());
}

} // namespace morvenic
