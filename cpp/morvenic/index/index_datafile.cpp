/*
 * Stores an index array as a single datafile by picking a format for the element type, handing the
 * array to a writer on the column's container, and pairing the written header with the format and
 * row count.
 */
#include "morvenic/index/index_datafile.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include "morvenic/column/column.hpp"
#include "morvenic/container/data_container_base.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile_format_choice.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic::impl {

async::promise<morvenic_core::datafile> write_index_datafile(const morvenic::column& column, nd::array data,
                                                             const nd::type& element_type)
{
    // A scalar has no rows to write: refused before anything is stored.
    if (data.ndim() == 0) {
        return async::make_error_promise<morvenic_core::datafile>(
            std::make_exception_ptr(nd::invalid_operation("Can't get size of scalar array.")));
    }
    // The default settings: no sample or chunk compression, no sequence.
    const auto format = morvenic_core::choose_datafile_format(element_type, 0, 0, false);
    const auto writer =
        morvenic_core::make_datafile_writer(format, column.container()->dataset_writer(), column.index_prefix());
    // Read before the array is moved into the write below, which leaves nothing to count.
    const auto rows = static_cast<std::int32_t>(data.size());
    // The continuation captures the format and row count by value because it can run after this
    // function has returned.
    return writer->write(std::move(data))
        .then(
            [format, rows](morvenic_core::datafile_header written) {
                return morvenic_core::datafile(std::move(written.meta), std::move(written.info), format, rows);
            },
            async::continuation_target::any_thread());
}

} // namespace morvenic::impl
