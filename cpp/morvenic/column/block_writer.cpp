/*
 * Decides how many of a column's values go into one datafile and starts the writes. A row count
 * comes from the type's storage options, either directly as a row limit or as a byte limit divided
 * by an average value size. That count becomes cut points, and neighbouring cut points bound one
 * piece. Each piece is gathered into one array, put in its stored form, split where its rows
 * differ in dimensions, and passed to a writer together with its statistics. Nothing here waits
 * for a write: callers receive promises in row order, paired with row counts.
 */
#include "morvenic/column/block_writer.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <tuple>
#include <variant>

#include "async/bg_queue_promise.hpp"
#include "async/combine.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/column/piece_forms.hpp"
#include "morvenic_core/datafile/chunk_datafile_writers.hpp"
#include "morvenic_core/datafile/datafile_format_choice.hpp"
#include "morvenic_core/statistics_computation.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/dtype.hpp"

namespace morvenic::impl {

namespace {

constexpr std::int32_t statistics_priority = std::numeric_limits<std::int32_t>::max();
// Serves both as the cap on random draws and as the count up to which the average is exact,
// because each value is then measured once.
constexpr std::uint64_t most_samples = 100;

// One engine per thread, seeded on that thread's first draw, so concurrent flushes draw without a
// lock. The seed differs between runs, so the same column of more than 100 unequal values may be
// cut differently each time.
std::mt19937& random_engine()
{
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

// Tells whether a dtype has a fixed element size to multiply by. The four excluded dtypes are
// weighed as one byte per element instead.
bool sized_by_item(nd::dtype d) noexcept
{
    return d != nd::dtype::str && d != nd::dtype::object && d != nd::dtype::bytes && d != nd::dtype::unknown;
}

std::uint64_t item_size(nd::dtype d)
{
    return sized_by_item(d) ? nd::dtype_size(d) : 1;
}

// What a value adds to the average: its elements' bytes (one per element of
// a text, object or blob), or nothing for a null array and a value without
// elements, which the average passes over.
std::optional<std::uint64_t> measured_bytes(const nd::array& value)
{
    // The null test comes first, so the volume and dtype are read from non-null arrays only.
    if (value.is_null()) {
        return std::nullopt;
    }
    const auto elements = value.volume();
    if (elements == 0) {
        return std::nullopt;
    }
    return sized_by_item(value.dtype()) ? elements * nd::dtype_size(value.dtype()) : elements;
}

// The rows per piece from the limit and an average over values measured by
// `measure_at` (see measured_bytes) among `count` values; `value_at` gives
// the first value's dtype when none adds to it.
template <typename MeasureAt, typename ValueAt>
std::uint64_t rows_for(const morvenic_core::type& column_type, std::uint64_t count, MeasureAt&& measure_at,
                       ValueAt&& value_at)
{
    const auto options = column_type.storage();
    // A negative limit is raised to 0 before the cast, since -1 as an unsigned number would be an
    // enormous limit. A limit of 0 ends up as one row per piece.
    const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(options.strategy.count, 0));
    if (options.strategy.unit == morvenic_core::chunk_unit::rows) {
        return std::max<std::uint64_t>(limit, 1);
    }
    // Must precede the sampling: with no values, count - 1 would wrap around and value_at(0) would
    // read past the end.
    if (count == 0) {
        return std::max<std::uint64_t>(limit, 1);
    }
    std::uniform_int_distribution<std::uint64_t> pick(0, count - 1);
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    // No more values than samples: each is taken once, the exact average
    // without drawing (a small flush, such as a query's result, is most).
    const bool every_value = count <= most_samples;
    const auto draws = std::min(count, most_samples);
    // Above 100 values the draws are independent, so one value may be measured twice. Values
    // without a measure are left out of the divisor as well as the sum: 100 draws with 40 nulls
    // average over 60.
    for (std::uint64_t k = 0; k < draws; ++k) {
        if (const auto bytes = measure_at(every_value ? k : pick(random_engine()))) {
            total += *bytes;
            ++used;
        }
    }
    const auto average = used != 0 ? std::max<std::uint64_t>(total / used, 1) : item_size(value_at(0).dtype());
    // Three values of 70 bytes in total average 23, so a limit of 1000 gives 43 rows. A value
    // larger than the limit would give 0; it is raised to 1 because the cutting loop advances by
    // this number and would never end on 0.
    return std::max<std::uint64_t>(limit / average, 1);
}

// Needs first <= end, as the difference is unsigned and sizes the reservation.
template <typename Container>
nd::array gather(const Container& values, std::uint64_t first, std::uint64_t end)
{
    icm::vector<nd::array> rows;
    rows.reserve(end - first);
    for (auto i = first; i < end; ++i) {
        rows.push_back(values[i]);
    }
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace

// The cuts are offsets from first_new, not positions in the queue. With 10 pending, first_new 3
// and 3 rows per piece, 7 values are new and the cuts are 0, 3, 6, 7: two full pieces and one of a
// single row. rows_per_piece must not be 0.
std::vector<std::int64_t> piece_cut_points(std::uint64_t pending, std::uint64_t first_new, std::uint64_t rows_per_piece)
{
    std::vector<std::int64_t> cuts;
    // Checked before the subtraction, which would wrap around for unsigned numbers.
    if (pending < first_new) {
        cuts.push_back(0);
        return cuts;
    }
    const auto count = pending - first_new;
    cuts.reserve(count / rows_per_piece + 2);
    for (std::uint64_t v = 0; v < count; v += rows_per_piece) {
        cuts.push_back(static_cast<std::int64_t>(v));
    }
    cuts.push_back(static_cast<std::int64_t>(count));
    return cuts;
}

// Tries the cheapest measure first: one size shared by all the rows, then the total length of the
// texts, and sampling last. A row limit skips the first two, since rows_for returns it without
// measuring anything.
std::uint64_t rows_per_piece(const morvenic_core::type& column_type, const pending_rows& values, std::uint64_t first,
                             std::uint64_t count)
{
    const auto options = column_type.storage();
    if (options.strategy.unit != morvenic_core::chunk_unit::rows) {
        // Rows of one size (numeric batches of one row shape, as results and
        // most appends hand them over) average to that size: drawing them
        // would make an array per draw to learn it.
        if (const auto bytes = values.uniform_row_bytes(first, first + count)) {
            // A limit of 1000 bytes over rows of 300 bytes gives 3 rows per piece.
            const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(options.strategy.count, 0));
            return std::max<std::uint64_t>(limit / *bytes, 1);
        }
        // Rows all of texts, no more than are drawn: their exact average is
        // read off the blocks' offsets. (Empty texts are passed over, as
        // their arrays would be; with none left a text weighs one byte.)
        if (count <= most_samples) {
            if (const auto texts = values.text_bytes(first, first + count)) {
                const auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(options.strategy.count, 0));
                const auto average = texts->nonempty != 0 ? std::max<std::uint64_t>(texts->bytes / texts->nonempty, 1)
                                                          : item_size(nd::dtype::str);
                return std::max<std::uint64_t>(limit / average, 1);
            }
        }
    }
    // A row of a block of texts is measured in place: its array would be a
    // copy of its text.
    return rows_for(
        column_type, count,
        [&](std::uint64_t i) {
            // An empty text becomes "no measure", so it is passed over here just as measured_bytes
            // passes over an array without elements.
            if (const auto bytes = values.text_bytes(first + i)) {
                return *bytes != 0 ? bytes : std::nullopt;
            }
            return measured_bytes(values[first + i]);
        },
        [&](std::uint64_t i) { return values[first + i]; });
}

std::uint64_t rows_per_piece(const morvenic_core::type& column_type, const std::vector<nd::array>& values)
{
    const auto value_at = [&](std::uint64_t i) { return values[i]; };
    return rows_for(
        column_type, values.size(), [&](std::uint64_t i) { return measured_bytes(values[i]); }, value_at);
}

// For 10 values in pieces of 4 the cuts are 0, 4, 8, 10; with whole_only they are 0, 4, 8 and two
// values stay back. For 8 values whole_only leaves 0, 4, so a last piece that happens to be full
// waits too.
std::vector<std::int64_t> cut_into_pieces(std::uint64_t count, std::uint64_t rows, bool whole_only)
{
    auto cuts = piece_cut_points(count, 0, rows);
    if (whole_only) {
        // With no values the single cut 0 is removed and the result is empty, so callers must test
        // the size before subtracting one from it.
        cuts.pop_back();
        // A lone 0 means no piece is left. With 3,000,000 values and 5,000,000 rows per piece, the
        // first 2,000,000 are cut and 1,000,000 stay back.
        if (cuts.size() <= 1 && count >= forced_piece_rows) {
            cuts = {0, static_cast<std::int64_t>(forced_piece_rows)};
        }
    }
    return cuts;
}

morvenic_core::datafile_format datafile_format_of(const morvenic_core::type& column_type)
{
    const auto options = column_type.storage();
    const auto element = column_type.stored_type();
    if (const auto* chunked = std::get_if<morvenic_core::chunked_storage>(&options.layout)) {
        return morvenic_core::choose_datafile_format(element, chunked->sample_compression, chunked->chunk_compression,
                                                     chunked->is_sequence);
    }
    (void)std::get<morvenic_core::video_storage>(options.layout);
    return morvenic_core::video_datafile_format{element, 0};
}

namespace {

// The element type the statistics of the type's values are computed for;
// a type without a kind has none, and only the counts are computed.
nd::type statistics_element_type(const morvenic_core::type& column_type)
{
    try {
        return column_type.element_type();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

morvenic_core::column_statistics piece_statistics(const nd::array& values, const morvenic_core::type& column_type)
{
    if (column_type.is_nullable()) {
        return morvenic_core::compute_nullable_column_statistics(values, statistics_element_type(column_type));
    }
    return morvenic_core::compute_column_statistics(values, statistics_element_type(column_type));
}

nd::array gather_values(const std::vector<nd::array>& values, std::uint64_t first, std::uint64_t end)
{
    return gather(values, first, end);
}

// row_count is narrowed to 32 signed bits in the datafile, so it must fit there. It is taken as
// given and not compared with the rows.
async::promise<morvenic_core::datafile> write_piece(const std::shared_ptr<morvenic_core::datafile_writer>& writer,
                                                    const morvenic_core::datafile_format& format,
                                                    const morvenic_core::type& column_type, nd::array rows,
                                                    std::uint64_t row_count, bool deferred_statistics)
{
    if (deferred_statistics) {
        // Built before the write because it needs the rows too, and the write below moves them
        // away.
        auto deferred = std::make_shared<const morvenic_core::deferred_statistics>(
            rows, statistics_element_type(column_type), column_type.is_nullable());
        auto written = writer->write(std::move(rows));
        // The format and row count are captured by value, as this may run after write_piece has
        // returned and its reference arguments are gone.
        auto make = [format, row_count, deferred = std::move(deferred)](morvenic_core::datafile_header header) mutable {
            return morvenic_core::datafile(std::move(header.meta), std::move(header.info), format,
                                           static_cast<std::int32_t>(row_count), std::move(deferred));
        };
        // A small piece is encoded and stored by the time the write returns:
        // its record is made here, without a continuation.
        if (written.holds_value()) {
            // An exception while making the record is turned into a failed promise, so the caller
            // meets it where it meets a failed write.
            try {
                return async::make_fulfilled_promise(make(written.get()));
            } catch (...) {
                return async::make_error_promise<morvenic_core::datafile>(std::current_exception());
            }
        }
        return std::move(written).then(std::move(make), async::continuation_target::any_thread());
    }
    // The task holds its own rows and column_type, so the rows can be moved into the write below
    // while it is still queued or running.
    auto statistics = async::run_on_bg_queue(
        async::general_bg_queue(), [rows, column_type]() { return piece_statistics(rows, column_type); },
        statistics_priority);
    auto header = writer->write(std::move(rows));
    return async::combine(std::move(header), std::move(statistics))
        .then(
            [format, row_count](std::tuple<morvenic_core::datafile_header, morvenic_core::column_statistics> parts) {
                auto& [header, stats] = parts;
                return morvenic_core::datafile(std::move(header.meta), std::move(header.info), format,
                                               static_cast<std::int32_t>(row_count), std::move(stats), 0, 0);
            },
            async::continuation_target::any_thread());
}

std::vector<written_block> write_piece_runs(const std::shared_ptr<morvenic_core::datafile_writer>& writer,
                                            const morvenic_core::datafile_format& format,
                                            const morvenic_core::type& column_type, nd::array rows,
                                            std::uint64_t row_count, bool deferred_statistics)
{
    // Conversion comes before the split, since the runs are found in, and index into, the stored
    // form.
    rows = stored_rows(column_type, std::move(rows));
    const auto runs = same_dimension_runs(column_type, format, rows);
    std::vector<written_block> blocks;
    // A piece with a single run, or none, is written as it stands, without rebuilding its array
    // row by row. It still yields one block with the full row_count.
    if (runs.size() <= 1) {
        blocks.emplace_back(row_count,
                            write_piece(writer, format, column_type, std::move(rows), row_count, deferred_statistics));
        return blocks;
    }
    blocks.reserve(runs.size());
    // Runs are half-open: [0, 3) and [3, 5) give two datafiles, of 3 and 2 rows.
    for (const auto& [first, end] : runs) {
        icm::vector<nd::array> run;
        run.reserve(end - first);
        for (auto i = first; i < end; ++i) {
            run.push_back(rows[i]);
        }
        blocks.emplace_back(end - first,
                            write_piece(writer, format, column_type, nd::impl::make_dynamic_array(std::move(run)),
                                        end - first, deferred_statistics));
    }
    return blocks;
}

morvenic_core::datafile empty_rows_datafile(const morvenic_core::datafile_format& format, std::uint32_t rows)
{
    auto record = std::make_shared<morvenic_core::datafile::data>();
    // Format and row count are the only fields set; the rest keep their defaults.
    record->format = format;
    record->size = rows;
    return morvenic_core::datafile(std::move(record));
}

std::vector<written_block> write_datafile_blocks(const morvenic_core::type& column_type,
                                                 const std::shared_ptr<storage::writer>& storage,
                                                 const std::vector<nd::array>& values, const std::string& storage_name,
                                                 bool whole_only)
{
    std::vector<written_block> blocks;
    if (values.empty()) {
        return blocks;
    }
    const auto cuts = cut_into_pieces(values.size(), rows_per_piece(column_type, values), whole_only);
    // No cut or a single one bounds no piece. Returning here also keeps the size() - 1 below from
    // wrapping around.
    if (cuts.size() <= 1) {
        return blocks;
    }
    const auto format = datafile_format_of(column_type);
    const auto writer = morvenic_core::make_datafile_writer(format, storage, storage_name);
    // A lower estimate: a piece of several runs adds more than one block.
    blocks.reserve(cuts.size() - 1);
    // Values from the last cut onward are not written. The caller can tell how many were taken by
    // adding up the blocks' row counts.
    for (std::size_t j = 0; j + 1 < cuts.size(); ++j) {
        const auto b = static_cast<std::uint64_t>(cuts[j]);
        const auto e = static_cast<std::uint64_t>(cuts[j + 1]);
        for (auto& block : write_piece_runs(writer, format, column_type, gather_values(values, b, e), e - b)) {
            blocks.push_back(std::move(block));
        }
    }
    return blocks;
}

} // namespace morvenic::impl
