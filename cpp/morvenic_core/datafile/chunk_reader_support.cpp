/*
 * Turns what a datafile record says about its chunk into the column and location descriptions the
 * loaders take, and turns rows or a chunk's shape table into the arrays a reader returns. The
 * description makers rearrange their arguments and start no read. The array makers work on data
 * already loaded. Their failures differ by cause: a bad row range throws nd::index_out_of_bounds,
 * a shape table that does not fit its samples throws chunk_corrupted.
 */
#include "morvenic_core/datafile/chunk_reader_support.hpp"

#include <algorithm>
#include <string>

#include "chunk_format/exception.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/datafile/datafile_removed.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/empty_array.hpp"
#include "nd/kinds/range_array.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic_core::impl {

chunk_format::impl::chunk_column reader_chunk_column(nd::dtype dtype, std::uint8_t chunk_compression,
                                                     std::uint8_t sample_compression, std::uint32_t row_count,
                                                     std::shared_ptr<std::atomic<std::uint64_t>> fetched_bytes)
{
    // The cap keeps the signed cast below from going negative: 3,000,000,000 rows become
    // 2,147,483,647.
    const auto rows = std::min<std::uint32_t>(row_count, std::numeric_limits<std::int32_t>::max());
    return {dtype, stored_sample_compression(chunk_compression, sample_compression), chunk_compression,
            static_cast<std::int32_t>(rows), std::move(fetched_bytes)};
}

chunk_format::impl::chunk_location whole_chunk_location(std::shared_ptr<storage::reader> reader, std::string path,
                                                        std::uint64_t offset, std::uint64_t length)
{
    if (length == 0 && offset != 0) {
        length = unrecorded_chunk_length;
    }
    return {std::move(reader), std::move(path), offset, length, name_removed_datafile};
}

chunk_format::impl::chunk_location partial_chunk_location(std::shared_ptr<storage::reader> reader, std::string path,
                                                          std::uint64_t offset, std::uint64_t length)
{
    // Unlike the whole-chunk location, a zero length is replaced even at offset 0.
    return {std::move(reader), std::move(path), offset, length == 0 ? unrecorded_chunk_length : length,
            name_removed_datafile};
}

nd::array row_range(const nd::array& rows, std::int32_t start, std::int32_t end)
{
    const icm::shape shape = rows.shape();
    // A shape without dimensions counts as zero rows, so only the range [0, 0) passes.
    const std::int64_t count = shape.empty() ? 0 : shape[0];
    // Past this check both bounds are non-negative, so the casts to unsigned below keep their
    // values.
    if (start < 0 || end < start || end > count) {
        throw nd::index_out_of_bounds("Row range [" + std::to_string(start) + ", " + std::to_string(end) +
                                      ") is outside the datafile's " + std::to_string(count) + " rows");
    }
    return nd::range(rows, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
}

nd::array empty_sample_shapes(const chunk_format::shape_table& shapes, std::uint64_t count, nd::dtype dtype)
{
    // Checked before the reserve, so a count beyond the table is refused without allocating for
    // it.
    if (count > shapes.sample_count()) {
        throw chunk_format::chunk_corrupted("chunk shape table covers " + std::to_string(shapes.sample_count()) +
                                            " of its " + std::to_string(count) + " samples");
    }
    nd::shape_list list;
    list.reserve(count);
    // Each run stores the index of its last sample, inclusive, so -1 makes the first run start at
    // sample 0. With last indexes 2 and 4 and a count of 4, the first run adds samples 0 to 2 and
    // the second adds sample 3 and stops.
    std::int64_t previous_last = -1;
    for (std::uint32_t run = 0; run < shapes.rows() && list.size() < count; ++run) {
        const std::int64_t last = shapes.last_index(run);
        // Last indexes must strictly rise. This also rejects a negative first one, so the unsigned
        // cast below is exact.
        if (last <= previous_last) {
            throw chunk_format::chunk_corrupted("chunk shape runs do not advance at run " + std::to_string(run));
        }
        // Looked up once per run, since all samples of a run share one shape.
        const icm::shape shape = chunk_format::impl::shape_of_sample(shapes, std::uint64_t(last));
        for (std::int64_t i = previous_last + 1; i <= last && list.size() < count; ++i) {
            list.push_back(shape);
        }
        previous_last = last;
    }
    return nd::make_empty_multidimensional_array(dtype, std::move(list));
}

nd::array empty_sample_shape(const chunk_format::shape_table& shapes, std::uint64_t i, nd::dtype dtype)
{
    if (i >= shapes.sample_count()) {
        throw chunk_format::chunk_corrupted();
    }
    return nd::make_empty_array(dtype, chunk_format::impl::shape_of_sample(shapes, i));
}

} // namespace morvenic_core::impl
