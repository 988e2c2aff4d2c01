#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async/promise.hpp"
#include "morvenic/column/pending_rows.hpp"
#include "morvenic_core/datafile/datafile.hpp"
#include "morvenic_core/datafile/datafile_format.hpp"
#include "morvenic_core/statistics.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/values/array.hpp"

namespace storage {
class writer;
}

namespace morvenic_core {
class datafile_writer;
}

// Cutting a column's values into datafile-sized pieces and writing each
// piece as one datafile, with its statistics computed beside the write.
namespace morvenic::impl {

// No whole piece yet: an intermediate write still writes this many rows.
inline constexpr std::uint64_t forced_piece_rows = 2'000'000;

// Cut points over the `count` values from position `first_new` of a queue
// of `pending` values: 0, r, 2r, ... below f = pending - first_new, then f.
// Fewer pending values than first_new, or none new, give the single cut 0.
std::vector<std::int64_t> piece_cut_points(std::uint64_t pending, std::uint64_t first_new,
                                           std::uint64_t rows_per_piece);

// The rows one datafile holds for the type's datafile options: the row
// limit, or the byte limit over the average size of up to 100 values drawn
// at random from `values` [first, first + count); at least 1.
std::uint64_t rows_per_piece(const morvenic_core::type& column_type, const pending_rows& values, std::uint64_t first,
                             std::uint64_t count);
// The same over a vector of values.
std::uint64_t rows_per_piece(const morvenic_core::type& column_type, const std::vector<nd::array>& values);

// The cut points of `count` values into pieces of `rows` rows; with
// `whole_only` the last (possibly short) piece stays back, and when nothing
// is left and at least 2,000,000 values are there, one piece of exactly
// 2,000,000 is cut.
std::vector<std::int64_t> cut_into_pieces(std::uint64_t count, std::uint64_t rows, bool whole_only);

// The datafile format of the type's new datafiles: the chunk layouts by the
// stored element type and the type's compressions, or the video layout;
// std::bad_variant_access for a type without a layout.
morvenic_core::datafile_format datafile_format_of(const morvenic_core::type& column_type);

// The statistics of one piece's values.
morvenic_core::column_statistics piece_statistics(const nd::array& values, const morvenic_core::type& column_type);

// Copies of values [first, end) as one array of rows.
nd::array gather_values(const std::vector<nd::array>& values, std::uint64_t first, std::uint64_t end);

// Writes one piece as one datafile: the statistics task on the background
// queue, submitted first, and the write joined with it into the datafile.
// With `deferred_statistics` no task runs: the datafile keeps the rows and
// computes the same statistics when they are first read.
async::promise<morvenic_core::datafile> write_piece(const std::shared_ptr<morvenic_core::datafile_writer>& writer,
                                                    const morvenic_core::datafile_format& format,
                                                    const morvenic_core::type& column_type, nd::array rows,
                                                    std::uint64_t row_count, bool deferred_statistics = false);

// A datafile being written, with its row count.
using written_block = std::pair<std::uint64_t, async::promise<morvenic_core::datafile>>;

// Writes one piece in its stored form (`stored_rows`) as one datafile per
// run of `same_dimension_runs`, in row order.
std::vector<written_block> write_piece_runs(const std::shared_ptr<morvenic_core::datafile_writer>& writer,
                                            const morvenic_core::datafile_format& format,
                                            const morvenic_core::type& column_type, nd::array rows,
                                            std::uint64_t row_count, bool deferred_statistics = false);

// The datafile of rows that have no value: no path, no samples.
morvenic_core::datafile empty_rows_datafile(const morvenic_core::datafile_format& format, std::uint32_t rows);

// Cuts the values into datafile-sized blocks and starts one write per
// block under `storage_name`; per block its row count and datafile.
std::vector<written_block> write_datafile_blocks(const morvenic_core::type& column_type,
                                                 const std::shared_ptr<storage::writer>& storage,
                                                 const std::vector<nd::array>& values, const std::string& storage_name,
                                                 bool whole_only);

} // namespace morvenic::impl
