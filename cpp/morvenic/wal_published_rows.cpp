/*
 * Tries the rows of a publish against their column types before anything is written, then builds
 * the form the read overlay keeps. published_columns picks the columns under the state lock,
 * starts one conversion for each, and waits for them all. Converted rows are kept for stored-form
 * columns; elsewhere the conversion serves as a check and the original rows go on to
 * readable_staged_columns. The two sets are joined at the end.
 */
#include "morvenic/wal_published_rows.hpp"

#include <string>
#include <utility>
#include <vector>

#include "async/when_all.hpp"
#include "heimdall/exceptions.hpp"
#include "morvenic/column.hpp"
#include "morvenic/data_container.hpp"
#include "morvenic/type_levels.hpp"
#include "morvenic_core/types/records.hpp"

namespace morvenic::impl {

bool checked_when_published(const morvenic_core::type& t)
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
        case kind::serial:
            return false;
        // Without storage a link takes references only; its inner type is
        // never reached.
        case kind::link:
            return nested;
        default:
            return true;
        }
    });
}

namespace {

// The order matters: null is ruled out before ndim() is asked, and a scalar, with ndim 0, before
// size().
bool has_rows(const nd::array& value) { return !value.is_null() && value.ndim() > 0 && value.size() > 0; }

struct checked_column {
    std::string name;
    bool stored_form;
};

} // namespace

async::promise<staged_columns> published_columns(const std::shared_ptr<data_container>& container,
                                                 staged_columns columns)
{
    // Names and flags are copied out here so that no reference to a column's type is used after
    // the state lock is released; the conversions below are started outside with_state because
    // they take that lock themselves.
    std::vector<checked_column> checked;
    container->with_state([&] {
        for (const auto& [name, value] : columns) {
            std::uint32_t id = 0;
            try {
                id = container->column_id_by_name_locked(name);
            } catch (const heimdall::column_does_not_exist&) {
                // The value is skipped for checking but stays in `columns`, so it still reaches
                // readable_staged_columns.
                continue;
            }
            const auto& column_type = container->column_by_id_locked(id)->type();
            if (has_rows(value) && checked_when_published(column_type)) {
                checked.push_back({name, reads_stored_form(column_type)});
            }
        }
    });
    std::vector<async::promise<nd::array>> conversions;
    conversions.reserve(checked.size());
    for (const auto& column : checked) {
        // Each conversion gets its rows while `columns` is still whole; the map is moved into the
        // continuation below, after the last conversion has been started.
        conversions.push_back(container->converted_column_rows(column.name, columns.at(column.name)));
    }
    return async::when_all(std::move(conversions))
        .then(
            [container, columns = std::move(columns),
             checked = std::move(checked)](std::vector<nd::array> converted) mutable {
                // The converted rows of a stored-form column are what the
                // overlay keeps; the other columns go the overlay's own way.
                staged_columns readable;
                // converted[k] belongs to checked[k], as both were filled in one order. With a
                // stored-form column a and another column b, a's converted rows go to `readable`,
                // while b's are dropped and its original rows stay in `columns`.
                for (std::size_t k = 0; k < checked.size(); ++k) {
                    if (checked[k].stored_form) {
                        readable.insert_or_assign(checked[k].name, std::move(converted[k]));
                        // Taken out so that the overlay's own conversion does not see this column,
                        // and the merge below meets no name twice.
                        columns.erase(checked[k].name);
                    }
                }
                return readable_staged_columns(container, std::move(columns))
                    .then(
                        [readable = std::move(readable)](staged_columns rest) mutable {
                            readable.merge(rest);
                            // A captured variable is not moved by a plain return, so without
                            // std::move the whole map would be copied.
                            return std::move(readable);
                        },
                        async::continuation_target::any_thread());
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
