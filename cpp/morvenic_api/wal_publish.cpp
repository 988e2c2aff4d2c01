#include "morvenic_api/wal_publish.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "async/post_to_main_queue.hpp"
#include "base/read_buffer.hpp"
#include "heimdall/schema_view.hpp"
#include "morvenic/exceptions.hpp"
#include "morvenic/wal_entry.hpp"
#include "morvenic/wal_names.hpp"
#include "morvenic/wal_overlay.hpp"
#include "morvenic/wal_path.hpp"
#include "morvenic/wal_rate_tracker.hpp"
#include "morvenic/wal_readable_form.hpp"
#include "morvenic/wal_row_dtype.hpp"
#include "morvenic_core/conversion/json_text_check.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "storage/writer.hpp"

namespace morvenic_api {

namespace {

// Rows appended since the last commit live in the current segment; one is
// open from the first finished append until a commit or roll-back closes it.
bool holds_uncommitted_appends(const morvenic::data_container& container)
{
    return container.with_state(
        [&] { return container.row_ids().current_segment() != morvenic::impl::row_id_index::no_segment; });
}

std::uint64_t unix_seconds_now()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Published rows are stored as given: text for a dict column must be JSON
// now, or every read of the column after the fold would fail. Names of no
// column are left to the fold.
void check_json_columns(const morvenic::data_container& container, const std::map<std::string, nd::array>& values)
{
    const auto schema = container.schema_view();
    for (const auto& definition : *schema) {
        const auto found = values.find(definition.name);
        if (found == values.end()) {
            continue;
        }
        try {
            morvenic_core::check_json_text_batch(definition.type, found->second);
        } catch (const morvenic_core::exception& e) {
            throw morvenic::invalid_column_value_exception(definition.name, e.what());
        }
    }
}

std::uint64_t first_column_rows(const std::map<std::string, nd::array>& values)
{
    return values.empty() ? 0 : values.begin()->second.size();
}

async::promise<std::uint64_t> publish_step(const std::shared_ptr<morvenic::data_container>& container,
                                           std::map<std::string, nd::array> values, const std::string& trailer)
{
    if (!container->wal_read_enabled()) {
        throw morvenic::exception(wal_flag_required);
    }
    container->publish_rate_tracker().record(morvenic::impl::steady_clock_ns());
    if (holds_uncommitted_appends(*container)) {
        throw morvenic::exception(wal_mixed_with_appends);
    }
    check_json_columns(*container, values);
    for (auto& [name, value] : values) {
        value = morvenic::impl::rows_in_one_dtype(std::move(value));
    }
    const auto wal = morvenic::impl::wal_path(*container);
    auto writer = container->dataset_writer();
    if (writer == nullptr) {
        throw morvenic::exception("publish_wal_insert needs a dataset opened for writing");
    }
    // From here on a failure skips this number in the directory.
    const std::uint64_t sequence = morvenic::impl::take_wal_sequence(wal.directory);
    auto bytes = morvenic::impl::encode_wal_entry(wal.writer_id, sequence, values, trailer);
    const std::uint64_t row_count = first_column_rows(values);
    const std::string path =
        wal.directory + "/" + morvenic::impl::wal_entry_file_name(unix_seconds_now(), wal.writer_id, sequence);

    // The overlay keeps its own form of the rows; the entry keeps them as
    // published, for the fold.
    auto readable_input = values;
    return writer->put(path, base::read_buffer::adopt(std::move(bytes)))
        .then([container, readable_input = std::move(readable_input)](storage::resource_meta) mutable {
            return morvenic::impl::readable_staged_columns(container, std::move(readable_input));
        })
        .then([container, writer_id = wal.writer_id, sequence, row_count,
               values = std::move(values)](morvenic::impl::staged_columns readable) mutable {
            morvenic::impl::record_published_wal_entry(
                *container, {writer_id, sequence, row_count, std::move(values), std::move(readable)});
            return sequence;
        });
}

} // namespace

async::promise<std::uint64_t> publish_wal_insert(std::shared_ptr<morvenic::data_container> container,
                                                 std::map<std::string, nd::array> values, std::string trailer)
{
    if (container == nullptr) {
        throw std::invalid_argument("publish_wal_insert needs a data container");
    }
    return async::post_to_main_queue(
        [container = std::move(container), values = std::move(values), trailer = std::move(trailer)]() mutable {
            return publish_step(container, std::move(values), trailer);
        });
}

} // namespace morvenic_api
