// The replayable operations and the replay step that runs one of them.

#include <chrono>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "heimdall/column.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/container/branch_settings.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/versions/branch.hpp"
#include "morvenic_api/versions/replay.hpp"
#include "morvenic_api/versions/tag.hpp"
#include "morvenic_core/index_type.hpp"
#include "morvenic_core/types/type_json.hpp"
#include "nd/files/serialize.hpp"

namespace morvenic_api::debug_log {

using async::targets::main_queue;

namespace {

using dataset_ptr = std::shared_ptr<dataset>;
using args_ref = const icm::const_simd_json&;

// For handlers whose dataset call finishes before it returns and yields no promise to wait for.
async::promise<void> done()
{
    return async::make_fulfilled_void();
}

std::string text(args_ref args, std::string_view key)
{
    return args.at(key).as_string();
}

// Only a missing key gives no value. A key that is present goes through `text`, so a value of the
// wrong type is treated there as for a required argument.
std::optional<std::string> optional_text(args_ref args, std::string_view key)
{
    if (!args.contains(key)) {
        return std::nullopt;
    }
    return text(args, key);
}

std::int64_t integer(args_ref args, std::string_view key)
{
    return args.at(key).get_int64();
}

heimdall::column& column_named(dataset& ds, const std::string& name)
{
    // The cast gives null both for a missing view and for a view that is not a `heimdall::column`,
    // so both cases end in the same exception.
    if (const auto column = std::dynamic_pointer_cast<heimdall::column>(ds.column_view_named(name))) {
        return *column;
    }
    throw heimdall::column_does_not_exist(name);
}

// A handler must return `promise<void>`, while `create_branch` and `tag` deliver a value that a
// replay has no use for. The chain still waits until the call has settled.
template <typename T>
async::promise<void> discard(async::promise<T> p)
{
    return std::move(p).then([](T&&) {}, main_queue());
}

// "update_row" and "update_rows" after their row-id members.
template <typename ByColumn, typename ByValues>
async::promise<void> update_with(args_ref args, ByColumn by_column, ByValues by_values)
{
    // A record has one of two forms: one column with its new value, or an object of several
    // columns. The first wins if both are present, and a record with neither changes nothing and
    // counts as done. The callbacks run before this function returns, which is why the handlers
    // can capture their row ids by reference.
    if (args.contains("column_name")) {
        auto column = text(args, "column_name");
        return by_column(std::move(column), nd::from_base64(args.at("new_value")));
    }
    if (args.contains("new_values")) {
        return by_values(row_values_from_json(args.at("new_values")));
    }
    return done();
}

std::unordered_map<std::string, operation_handler> make_handlers()
{
    // The keys are matched exactly against the recorded operation name. Handlers may throw on bad
    // arguments, since `replay_entry` turns that into a failed step. Those that start asynchronous
    // work must return its promise, or the next entry would run before the work is finished.
    std::unordered_map<std::string, operation_handler> table;
    table["add_column"] = [](dataset_ptr ds, args_ref args) {
        auto name = text(args, "name");
        auto type = morvenic_core::type_from_json(args.at("type"));
        // Stays empty when the record has no default, which `add_column` receives as "none given"
        // rather than as an empty array.
        std::optional<nd::array> default_value;
        if (args.contains("default_value")) {
            default_value = nd::from_base64(args.at("default_value"));
        }
        ds->add_column(name, type, std::move(default_value));
        return done();
    };
    table["remove_column"] = [](dataset_ptr ds, args_ref args) {
        ds->remove_column(text(args, "name"));
        return done();
    };
    table["rename_column"] = [](dataset_ptr ds, args_ref args) {
        auto new_name = text(args, "new_name");
        ds->rename_column(text(args, "name"), new_name);
        return done();
    };
    table["append_row"] = [](dataset_ptr ds, args_ref args) {
        return ds->append_row(row_values_from_json(args.at("row")));
    };
    table["append_rows"] = [](dataset_ptr ds, args_ref args) {
        return ds->append_rows(row_values_from_json(args.at("rows")));
    };
    table["update_row"] = [](dataset_ptr ds, args_ref args) {
        const auto row_id = integer(args, "row_id");
        // A record with row_id 7, column_name "x" and a new_value becomes `update_row(7, "x",
        // value)`; with new_values it becomes `update_row(7, values)`.
        return update_with(
            args, [&](std::string column, nd::array value) { return ds->update_row(row_id, column, value); },
            [&](dataset::row_values values) { return ds->update_row(row_id, std::move(values)); });
    };
    table["update_rows"] = [](dataset_ptr ds, args_ref args) {
        const auto start = integer(args, "start_row_id");
        const auto end = integer(args, "end_row_id");
        return update_with(
            args, [&](std::string column, nd::array value) { return ds->update_rows(start, end, column, value); },
            [&](dataset::row_values values) { return ds->update_rows(start, end, std::move(values)); });
    };
    table["delete_row"] = [](dataset_ptr ds, args_ref args) {
        ds->delete_row(integer(args, "row_id"));
        return done();
    };
    table["delete_rows"] = [](dataset_ptr ds, args_ref args) {
        // An explicit id list takes precedence over a range. A "row_ids" that is not an array is
        // read as an empty list and does not fall back to the range.
        if (args.contains("row_ids")) {
            ds->delete_rows(row_ids_from_json(args.at("row_ids")));
        } else {
            const auto end = integer(args, "end_row_id");
            ds->delete_rows(integer(args, "start_row_id"), end);
        }
        return done();
    };
    table["commit"] = [](dataset_ptr ds, args_ref args) { return ds->commit(optional_text(args, "message")); };
    table["create_branch"] = [](dataset_ptr ds, args_ref args) {
        auto name = text(args, "name");
        auto version = optional_text(args, "version");
        // Without a version the overload that takes only the name is called, so the choice of
        // starting point is left to the dataset.
        return discard(version ? ds->create_branch(name, *version) : ds->create_branch(name));
    };
    table["tag"] = [](dataset_ptr ds, args_ref args) {
        auto name = text(args, "name");
        auto message = text(args, "message");
        auto version = optional_text(args, "version");
        // This test comes first because the forms below dereference `version`.
        if (!version) {
            return discard(ds->tag(name, message));
        }
        if (args.contains("query_string")) {
            return discard(ds->tag(name, *version, message, text(args, "query_string"), {}, {}));
        }
        if (args.contains("rows")) {
            // Tags defined by a row selection are not replayed.
            return done();
        }
        return discard(ds->tag(name, *version, message));
    };
    table["create_index"] = [](dataset_ptr ds, args_ref args) {
        auto column = text(args, "column_name");
        column_named(*ds, column).create_index(morvenic_core::index_type_from_json(args.at("index_type")));
        return done();
    };
    table["drop_index"] = [](dataset_ptr ds, args_ref args) {
        auto column = text(args, "column_name");
        column_named(*ds, column).drop_index(morvenic_core::index_type_from_json(args.at("index_type")));
        return done();
    };
    table["set_indexing_mode"] = [](dataset_ptr ds, args_ref args) {
        // The mode is recorded as a number and cast straight to the enum. The enumerators' numeric
        // values are therefore part of the record format: renumbering them would change what
        // existing records do. The same holds for the compaction mode.
        ds->set_indexing_mode(static_cast<morvenic::indexing_mode>(static_cast<std::uint32_t>(integer(args, "mode"))));
        return done();
    };
    table["set_compaction_mode"] = [](dataset_ptr ds, args_ref args) {
        ds->set_compaction_mode(
            static_cast<morvenic::compaction_mode>(static_cast<std::uint32_t>(integer(args, "mode"))));
        return done();
    };
    // The promise is returned as it is, so the next entry waits for the index build; `compact`
    // below works the same way.
    table["build_indexes"] = [](dataset_ptr ds, args_ref) { return ds->build_indexes(); };
    table["merge"] = [](dataset_ptr ds, args_ref args) {
        // Only the branch name is required; a missing version or message is passed on as no value.
        return ds->merge(text(args, "branch_name"), optional_text(args, "version"), optional_text(args, "message"));
    };
    table["compact"] = [](dataset_ptr ds, args_ref) { return ds->compact(); };
    return table;
}

} // namespace

std::map<std::string, nd::array> row_values_from_json(const icm::const_simd_json& value)
{
    std::map<std::string, nd::array> values;
    if (!value.is_object()) {
        return values;
    }
    for (const auto& [key, member] : value.members()) {
        // If a name occurs twice, the later member replaces the earlier one.
        values.insert_or_assign(std::string(key), nd::from_base64(member));
    }
    return values;
}

std::vector<std::int64_t> row_ids_from_json(const icm::const_simd_json& value)
{
    std::vector<std::int64_t> ids;
    if (!value.is_array()) {
        return ids;
    }
    ids.reserve(value.array_size());
    for (const auto& element : value.elements()) {
        ids.push_back(element.get_int64());
    }
    return ids;
}

const std::unordered_map<std::string, operation_handler>& operation_handlers()
{
    // A function-local static is built once, even if several threads make the first call together,
    // and the returned reference stays valid until the program shuts down.
    static const auto table = make_handlers();
    return table;
}

async::promise<void> replay_entry(async::result<void>&& previous, std::shared_ptr<dataset> ds, const log_entry& entry,
                                  std::chrono::steady_clock::time_point due)
{
    // Checked before the sleep, so that after a failure the remaining steps pass the error along
    // at once instead of waiting for their due times.
    if (previous.has_exception()) {
        return async::make_error_promise<void>(previous.exception());
    }
    // The recorded spacing is kept by a plain sleep on this thread.
    std::this_thread::sleep_until(due);
    const auto& handlers = operation_handlers();
    // `find` is used since the table is const and an unknown name must not add an entry.
    const auto found = handlers.find(entry.operation);
    if (found == handlers.end()) {
        std::cerr << "Unknown operation: " << entry.operation << std::endl;
        // A fulfilled promise keeps the chain going, so one unknown name costs only its own entry.
        return done();
    }
    try {
        // The step holds the dataset until the call it started has settled:
        // the dataset's branches go with it, and a call still running on
        // them (the refresh that ends a merge or a compaction) would find
        // its branch deleted if the last step let the dataset go early.
        return found->second(ds, std::get<icm::const_simd_json>(entry.args)).then([ds]() {}, main_queue());
    } catch (const std::exception& e) {
        // This covers errors thrown while the call is being started, such as a missing argument.
        // An error that arrives later through the handler's promise is not printed here, but it
        // fails the step as well.
        std::cerr << "Failed to execute operation " << entry.operation << " at timestamp " << entry.timestamp << ": "
                  << e.what() << std::endl;
        return async::make_error_promise<void>(std::current_exception());
    } catch (...) {
        return async::make_error_promise<void>(std::current_exception());
    }
}

} // namespace morvenic_api::debug_log
