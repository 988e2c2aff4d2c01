#include "morvenic/wal/wal_published_rows.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/when_all.hpp"
#include "base/exception.hpp"
#include "base/random.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/column/column.hpp"
#include "morvenic/column/type_levels.hpp"
#include "morvenic/container/data_container.hpp"
#include "morvenic/wal/wal_async.hpp"
#include "morvenic_core/types/records.hpp"
#include "storage/dispatch/writer.hpp"

namespace morvenic::impl {

bool checked_when_published(const morvenic_core::type& t)
{
    // Serial numbers are claimed by the fold's append; a publish that gives
    // values for them is refused as an append is (`check_append_columns`).
    return walk_type_levels(
        t, [](const morvenic_core::type& level, bool) { return level.kind() != morvenic_core::type_kind::serial; });
}

bool converts_without_storing(const morvenic_core::type& t)
{
    using kind = morvenic_core::type_kind;
    return walk_type_levels(t, [](const morvenic_core::type& level, bool nested) {
        switch (level.kind()) {
        case kind::image:
        case kind::bmask:
        case kind::smask:
        case kind::video:
        case kind::medical:
        case kind::audio:
        case kind::mesh:
        case kind::serial: return false;
        // Without storage a link takes references only; its inner type is
        // never reached.
        case kind::link: return nested;
        default: return true;
        }
    });
}

namespace {

bool has_rows(const nd::array& value)
{
    return !value.is_null() && value.ndim() > 0 && value.size() > 0;
}

struct checked_column {
    std::string name;
    // Whether the converted rows are what the overlay keeps.
    bool stored_form;
};

// A folder of its own beside the branches' write-ahead logs for the linked
// data that one check stores; removed, whole, whatever the check gave.
std::string link_staging_path()
{
    return "_morvenic_wal/.staging-" + base::random_string(32, "0123456789abcdef");
}

// The columns to convert, each with whether its converted rows are kept.
std::vector<checked_column> columns_to_check(data_container& container, const staged_columns& columns)
{
    std::vector<checked_column> checked;
    container.with_state([&] {
        for (const auto& [name, value] : columns) {
            std::uint32_t id = 0;
            try {
                id = container.column_id_by_name_locked(name);
            } catch (const heimdall::column_does_not_exist&) {
                continue;
            }
            const auto& column_type = container.column_by_id_locked(id)->type();
            if (has_rows(value) && checked_when_published(column_type)) {
                checked.push_back({name, converts_without_storing(column_type) && reads_stored_form(column_type)});
            }
        }
    });
    return checked;
}

// Converts the rows of every checked column as an append converts them,
// linked data into a staging folder that is removed once every conversion
// has ended, whichever way (after a refusal a link's data may still be on
// its way into it); fails with the refusal of the first column refused.
async::promise<std::vector<nd::array>> convert_checked(const std::shared_ptr<data_container>& container,
                                                       const std::vector<checked_column>& checked,
                                                       const staged_columns& columns)
{
    auto link_writer = container->link_writer();
    std::string staging_path;
    std::shared_ptr<storage::writer> staging;
    if (link_writer) {
        staging_path = link_staging_path();
        staging = link_writer->subpath(staging_path);
    }
    // Each conversion's continuation fills its own slot; they are read once
    // every one has run.
    struct outcomes {
        std::vector<async::result<nd::array>> results;
    };
    auto gathered = std::make_shared<outcomes>();
    gathered->results.resize(checked.size());
    std::vector<async::promise<void>> settled;
    settled.reserve(checked.size());
    for (std::size_t k = 0; k < checked.size(); ++k) {
        async::promise<nd::array> conversion;
        try {
            conversion = container->converted_column_rows(checked[k].name, columns.at(checked[k].name), staging);
        } catch (...) {
            // Refused before it started: the conversions already started
            // still settle before the folder goes.
            conversion = async::make_error_promise<nd::array>(std::current_exception());
        }
        settled.push_back(after_settled(std::move(conversion), [gathered, k](async::result<nd::array>&& r) {
            gathered->results[k] = std::move(r);
            return async::make_fulfilled_void();
        }));
    }
    auto [handle, out] = async::make_promise_handle<std::vector<nd::array>>();
    async::when_all(std::move(settled))
        .then(
            [handle = handle, gathered, link_writer, staging_path](async::result<void>&&) mutable {
                auto removed =
                    link_writer ? link_writer->remove_prefix(staging_path + "/") : async::make_fulfilled_promise(true);
                std::move(removed).then(
                    [handle, gathered](async::result<bool>&&) mutable {
                        std::vector<nd::array> converted;
                        converted.reserve(gathered->results.size());
                        for (auto& r : gathered->results) {
                            if (r.has_exception()) {
                                handle.set_exception(r.exception());
                                return;
                            }
                            if (!r.has_value()) {
                                handle.cancel();
                                return;
                            }
                            converted.push_back(std::move(r.value()));
                        }
                        handle.set_value(std::move(converted));
                    },
                    async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
    return std::move(out);
}

} // namespace

async::promise<staged_columns> published_columns(const std::shared_ptr<data_container>& container,
                                                 staged_columns columns)
{
    // An entry without rows is folded without an append.
    if (std::any_of(columns.begin(), columns.end(), [](const auto& c) { return has_rows(c.second); })) {
        container->check_append_columns(columns);
    }
    auto checked = columns_to_check(*container, columns);
    auto conversions = convert_checked(container, checked, columns);
    return std::move(conversions)
        .then(
            [container, columns = std::move(columns),
             checked = std::move(checked)](std::vector<nd::array> converted) mutable {
                // The converted rows of a stored-form column are what the
                // overlay keeps; the other columns go the overlay's own way.
                staged_columns readable;
                for (std::size_t k = 0; k < checked.size(); ++k) {
                    if (checked[k].stored_form) {
                        readable.insert_or_assign(checked[k].name, std::move(converted[k]));
                        columns.erase(checked[k].name);
                    }
                }
                return readable_staged_columns(container, std::move(columns))
                    .then(
                        [readable = std::move(readable)](staged_columns rest) mutable {
                            readable.merge(rest);
                            return std::move(readable);
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

async::promise<std::optional<std::string>> fold_refusal(const std::shared_ptr<data_container>& container,
                                                        const staged_columns& rows)
{
    std::optional<std::string> unknown;
    container->with_state([&] {
        for (const auto& [name, value] : rows) {
            try {
                (void)container->column_id_by_name_locked(name);
            } catch (const heimdall::column_does_not_exist&) {
                unknown = unknown ? unknown : name;
            }
        }
    });
    if (unknown) {
        return async::make_fulfilled_promise(std::optional<std::string>(
            fmt::format("WAL entry holds rows of column '{}', which the branch does not have", *unknown)));
    }
    std::vector<checked_column> checked;
    try {
        if (std::any_of(rows.begin(), rows.end(), [](const auto& c) { return has_rows(c.second); })) {
            container->check_append_columns(rows);
        }
        checked = columns_to_check(*container, rows);
    } catch (const std::exception& e) {
        return async::make_fulfilled_promise(std::optional<std::string>(std::string(e.what())));
    }
    auto [handle, out] = async::make_promise_handle<std::optional<std::string>>();
    convert_checked(container, checked, rows)
        .then(
            [handle = handle](async::result<std::vector<nd::array>>&& converted) mutable {
                if (converted.has_exception()) {
                    handle.set_value(base::exception_text(converted.exception()));
                } else {
                    handle.set_value(std::nullopt);
                }
            },
            async::continuation_target::any_thread());
    return std::move(out);
}

} // namespace morvenic::impl
