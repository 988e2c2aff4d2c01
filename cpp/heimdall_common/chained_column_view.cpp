/*
 * Supplies the defaults for adapters over a single column: whole-column reads become range reads
 * over the adapter's own rows, while chunk questions and the two sample variants are refused. A
 * helper strips a stack of such adapters down to the column beneath.
 */
#include "heimdall_common/chained_column_view.hpp"

#include "heimdall_common/exceptions.hpp"

namespace heimdall_common {

async::promise<nd::array> chained_column_view::request_shapes(storage::fetch_options options)
{
    return request_range_shape(0, size(), options);
}

async::promise<nd::array> chained_column_view::request_all_bytes(storage::fetch_options options)
{
    return request_range_bytes(0, size(), options);
}

bool chained_column_view::has_chunk_sizes() const
{
    return false;
}

std::int64_t chained_column_view::max_chunk_size() const
{
    throw invalid_operation("The column is not chunked.");
}

std::vector<std::int64_t> chained_column_view::chunk_boundaries() const
{
    throw invalid_operation("The column is not chunked.");
}

async::promise<nd::array> chained_column_view::request_sample_variant_a(std::int64_t, bool, storage::fetch_options)
{
    throw exception("Not implemented");
}

async::promise<nd::array> chained_column_view::request_sample_variant_b(std::int64_t, std::int64_t, std::int64_t,
                                                                        storage::fetch_options)
{
    throw exception("Not implemented");
}

heimdall::column_view* innermost_column(heimdall::column_view* column)
{
    // A column that is not a chained adapter comes back unchanged, and null comes back as null,
    // because dynamic_cast of a null pointer ends the loop.
    while (auto* chained = dynamic_cast<chained_column_view*>(column)) {
        column = chained->source().get();
    }
    return column;
}

} // namespace heimdall_common
