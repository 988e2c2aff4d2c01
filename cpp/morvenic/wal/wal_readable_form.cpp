/*
 * Turns staged columns into the form the read overlay can decode. Under the container's state
 * lock, each column name is looked up, its type is tested, and a conversion is started where the
 * type needs one. Once all conversions have settled, their results replace the written values in
 * the same map. A conversion that fails yields the written value, so one bad column does not fail
 * the whole set.
 */
#include "morvenic/wal/wal_readable_form.hpp"

#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "base/exception.hpp"
#include "base/logger.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/column_convert_context.hpp"
#include "morvenic/column/type_levels.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic_core/conversion/value_conversion.hpp"
#include "morvenic_core/types/records.hpp"

namespace morvenic::impl {

namespace {

// The value converted through the column's type, or the value as written
// when the conversion fails.
async::promise<nd::array> converted_or_written(const std::shared_ptr<data_container_base>& container, std::uint32_t id,
                                               const std::string& name, nd::array value)
{
    auto [handle, outcome] = async::make_promise_handle<nd::array>();
    // The caller holds the state lock here, which the lookup by id relies on.
    auto context = make_column_context(*container, id);
    const auto column_type = container->column_by_id_locked(id)->type();
    // A conversion that throws at once becomes a failed promise, so it takes the same fallback
    // below as one that fails later, and the caller's loop goes on to the next column.
    auto conversion = [&] {
        try {
            return morvenic_core::convert_batch(column_type, value, context.get());
        } catch (...) {
            return async::make_error_promise<nd::array>(std::current_exception());
        }
    }();
    // The continuation holds the context, so it lives until the conversion has ended, and a copy
    // of the written value to fall back on. The handle gets a value on both paths, so the returned
    // promise does not carry the conversion's error.
    std::move(conversion)
        .then(
            [handle = handle, context, name, value](async::result<nd::array>&& done) mutable {
                if (done.has_value()) {
                    handle.set_value(std::move(done.value()));
                    return;
                }
                base::log_warning("morvenic", "Staged rows of column '{}' are kept as written: {}", name,
                                  done.has_exception() ? base::exception_text(done.exception(), "unknown error")
                                                       : "conversion cancelled");
                handle.set_value(std::move(value));
            },
            async::continuation_target::any_thread());
    return std::move(outcome);
}

} // namespace

bool reads_stored_form(const morvenic_core::type& t)
{
    using kind = morvenic_core::type_kind;
    // Both conditions must hold: a nullable type without links gives true, a type with no nullable
    // level gives false, and a link that is not nested gives false even beside a nullable level.
    bool nullable = false;
    // A struct or sequence level converts its parts without a context, so a
    // link there never writes linked data.
    const bool convertible = walk_type_levels(t, [&](const morvenic_core::type& level, bool nested) {
        nullable = nullable || level.kind() == kind::nullable;
        return level.kind() != kind::link || nested;
    });
    return convertible && nullable;
}

async::promise<staged_columns> readable_staged_columns(const std::shared_ptr<data_container_base>& container,
                                                       staged_columns columns)
{
    // Filled in step: the conversion at index k belongs to the name at index k.
    std::vector<std::string> names;
    std::vector<async::promise<nd::array>> conversions;
    container->with_state([&] {
        for (const auto& [name, value] : columns) {
            std::uint32_t id = 0;
            try {
                id = container->column_id_by_name_locked(name);
            } catch (const heimdall::column_does_not_exist&) {
                // The column stays in the map with its value as given.
                continue;
            }
            if (reads_stored_form(container->column_by_id_locked(id)->type())) {
                names.push_back(name);
                conversions.push_back(converted_or_written(container, id, name, value));
            }
        }
    });
    if (conversions.empty()) {
        return async::make_fulfilled_promise(std::move(columns));
    }
    return async::when_all(std::move(conversions))
        .then(
            [columns = std::move(columns), names = std::move(names)](std::vector<nd::array> converted) mutable {
                // Each name was taken from this map, so the assignment overwrites an existing
                // entry and the set of columns stays the same.
                for (std::size_t k = 0; k < names.size(); ++k) {
                    columns.insert_or_assign(names[k], std::move(converted[k]));
                }
                return std::move(columns);
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
