// Row and column requests of a writable dataset. Each records itself while
// the recorder is on and then hands the change to the branch's data
// container, whose errors pass to the caller unchanged. Row updates reach
// the columns with the columns' own recording quiet, so that each update is
// recorded once, in the form the replay reads.

#include <memory>
#include <stdexcept>
#include <utility>

#include "heimdall/exceptions.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic_api/dataset/dataset.hpp"
#include "morvenic_api/dataset/exceptions.hpp"
#include "morvenic_api/recording/debug_log.hpp"
#include "morvenic_api/recording/span.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace morvenic_api {

namespace {

// std::int64_t is long on some platforms and long long on others; the cast gives the json
// constructor the same type on each.
icm::json row_id_json(std::int64_t row_id)
{
    return icm::json(static_cast<long long>(row_id));
}

// The column's id in the container; an unknown name throws
// heimdall::column_does_not_exist with that name.
std::uint32_t column_id_of(const morvenic::data_container& container, const std::string& name)
{
    try {
        return container.column_id_by_name(name);
    } catch (const std::out_of_range&) {
        throw heimdall::column_does_not_exist(name);
    }
}

// The first column of exactly that name, in column order.
std::shared_ptr<heimdall::column> column_by_name(const dataset& facade, const std::string& name)
{
    // A null view and a view that is not a heimdall::column both give a null cast, so both end in
    // the exception below.
    if (auto column = std::dynamic_pointer_cast<heimdall::column>(facade.column_view_named(name))) {
        return column;
    }
    throw heimdall::column_does_not_exist(name);
}

} // namespace

// An empty name is refused before the recorder sees the call. An error from create_column comes
// after the record was made, so a recorded add_column is not proof that the column exists.
void dataset::add_column(const std::string& name, const morvenic_core::type& column_type,
                         std::optional<nd::array> default_value)
{
    const auto span = make_span("Adding column");
    if (name.empty()) {
        throw empty_column_name_exception();
    }
    copy_build_multiplier();
    if (is_logging()) {
        auto args = icm::json::object({{"name", icm::json(name)}, {"type", morvenic_core::type_to_json(column_type)}});
        if (default_value) {
            args.set("default_value", debug_log::array_json(*default_value));
        }
        debug_log::record(*this, "add_column", args);
    }
    // The default value is moved away here, so the record above has to be built first.
    container()->create_column(name, column_type, std::move(default_value));
    if (is_logging()) {
        // The hook has to wait for create_column: column_by_name looks the new column up by its
        // name and throws while it is not there.
        debug_log::install_column_hook(*this, *column_by_name(*this, name));
    }
}

// Recorded before the name is looked up, so a call with an unknown name is in the record even
// though it then throws.
void dataset::remove_column(const std::string& name)
{
    if (is_logging()) {
        debug_log::record(*this, "remove_column", icm::json::object({{"name", icm::json(name)}}));
    }
    const auto id = column_id_of(*container(), name);
    try {
        container()->drop_column(id);
    } catch (const std::out_of_range&) {
        // The lookup and the drop are separate calls on the container. If the id is no longer
        // known by the time of the drop, the caller still gets the same exception as for an
        // unknown name.
        throw heimdall::column_does_not_exist(name);
    }
}

// The record comes first, so a rename refused for an empty new name or an unknown old one is
// recorded too.
void dataset::rename_column(const std::string& name, const std::string& new_name)
{
    if (is_logging()) {
        debug_log::record(*this, "rename_column",
                          icm::json::object({{"name", icm::json(name)}, {"new_name", icm::json(new_name)}}));
    }
    // Tested ahead of the lookup: when the new name is empty and the old one unknown, the caller
    // gets the empty-name exception.
    if (new_name.empty()) {
        throw empty_column_name_exception();
    }
    const auto id = column_id_of(*container(), name);
    try {
        container()->rename_column(id, new_name);
    } catch (const std::out_of_range&) {
        // Carries the old name, since that is the column that could not be found; new_name plays
        // no part in this error.
        throw heimdall::column_does_not_exist(name);
    }
}

async::promise<void> dataset::append_row(row_values row)
{
    if (is_logging()) {
        debug_log::record(*this, "append_row", icm::json::object({{"row", debug_log::row_values_json(row)}}));
    }
    // The row is given away here, so it must be turned into json before this line. The same order
    // holds in each request below that moves its arguments.
    return container()->append_row(std::move(row));
}

async::promise<void> dataset::append_rows(row_values rows)
{
    if (is_logging()) {
        debug_log::record(*this, "append_rows", icm::json::object({{"rows", debug_log::row_values_json(rows)}}));
    }
    return container()->append_rows(std::move(rows));
}

// Changes one column of one row. The overload that takes row_values records under the same
// "update_row" name, and the two are told apart by their arguments: column_name with new_value
// here, new_values there.
async::promise<void> dataset::update_row(std::int64_t row_id, std::string column_name, nd::array new_value)
{
    if (is_logging()) {
        debug_log::record(*this, "update_row",
                          icm::json::object({{"row_id", row_id_json(row_id)},
                                             {"column_name", icm::json(column_name)},
                                             {"new_value", debug_log::array_json(new_value)}}));
    }
    // Has to be a named local: it then lives until the function returns and so spans the
    // container's call. An unnamed temporary would end on this line, and the column would record
    // the update a second time. Work that continues later on the returned promise runs after the
    // scope has ended.
    const morvenic::column::quiet_recording_scope recorded_here;
    return container()->update_row(row_id, std::move(column_name), std::move(new_value));
}

// The two row ids are recorded and passed on as given; their order and bounds are not checked
// here, so whatever the container makes of them is what the caller gets.
async::promise<void> dataset::update_rows(std::int64_t start_row_id, std::int64_t end_row_id, std::string column_name,
                                          nd::array new_value)
{
    if (is_logging()) {
        debug_log::record(*this, "update_rows",
                          icm::json::object({{"start_row_id", row_id_json(start_row_id)},
                                             {"end_row_id", row_id_json(end_row_id)},
                                             {"column_name", icm::json(column_name)},
                                             {"new_value", debug_log::array_json(new_value)}}));
    }
    const morvenic::column::quiet_recording_scope recorded_here;
    return container()->update_rows(start_row_id, end_row_id, std::move(column_name), std::move(new_value));
}

async::promise<void> dataset::update_row(std::int64_t row_id, row_values new_values)
{
    if (is_logging()) {
        debug_log::record(*this, "update_row",
                          icm::json::object({{"row_id", row_id_json(row_id)},
                                             {"new_values", debug_log::row_values_json(new_values)}}));
    }
    const morvenic::column::quiet_recording_scope recorded_here;
    return container()->update_row(row_id, std::move(new_values));
}

// The range form for several columns: a record named "update_rows" with new_values came from here,
// one with column_name and new_value from the overload above.
async::promise<void> dataset::update_rows(std::int64_t start_row_id, std::int64_t end_row_id, row_values new_values)
{
    if (is_logging()) {
        debug_log::record(*this, "update_rows",
                          icm::json::object({{"start_row_id", row_id_json(start_row_id)},
                                             {"end_row_id", row_id_json(end_row_id)},
                                             {"new_values", debug_log::row_values_json(new_values)}}));
    }
    const morvenic::column::quiet_recording_scope recorded_here;
    return container()->update_rows(start_row_id, end_row_id, std::move(new_values));
}

// Returns no promise, unlike the appends and updates, so an error the container throws leaves this
// very call.
void dataset::delete_row(std::int64_t row_id)
{
    if (is_logging()) {
        debug_log::record(*this, "delete_row", icm::json::object({{"row_id", row_id_json(row_id)}}));
    }
    container()->delete_row(row_id);
}

// The ids are recorded in the order given, repeats included; nothing is sorted or dropped before
// the container gets them.
void dataset::delete_rows(std::vector<std::int64_t> row_ids)
{
    if (is_logging()) {
        debug_log::record(*this, "delete_rows", icm::json::object({{"row_ids", debug_log::row_ids_json(row_ids)}}));
    }
    container()->delete_rows(std::move(row_ids));
}

// Shares its recorded name with the list form, and the argument names tell them apart:
// delete_rows(3, 7) is recorded with start_row_id 3 and end_row_id 7, while a list of 3 and 7 is
// recorded under row_ids.
void dataset::delete_rows(std::int64_t start_row_id, std::int64_t end_row_id)
{
    if (is_logging()) {
        debug_log::record(
            *this, "delete_rows",
            icm::json::object({{"start_row_id", row_id_json(start_row_id)}, {"end_row_id", row_id_json(end_row_id)}}));
    }
    container()->delete_rows(start_row_id, end_row_id);
}

} // namespace morvenic_api
