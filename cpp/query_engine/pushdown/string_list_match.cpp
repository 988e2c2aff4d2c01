#include "query_engine/pushdown/string_list_match.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "async/bg_queue_promise.hpp"
#include "async/queue.hpp"
#include "async/when_all.hpp"
#include "morvenic/column/column.hpp"
#include "nd/values/exceptions.hpp"
#include "query_engine/scan/string_block_accessor.hpp"
#include "storage/dispatch/records.hpp"

namespace query_engine {

namespace {

// Rows per slice of a long column: the slices are matched on the general
// pool at once, and a short column is matched in one piece.
constexpr std::uint64_t slice_rows = 65536;

// The bytes of a row's text, or nothing for a null row (no value, or the
// null mark of a nullable column) and for an element that has no bytes to
// read. A null row must not count as the empty string: `WHERE t = ''` would
// then select rows the engine's own comparison rejects.
bool row_text(const nd::array& element, std::string_view& text)
{
    if (element.is_null() || element.is_null_value()) {
        return false;
    }
    try {
        const auto bytes = element.data();
        text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    } catch (const nd::invalid_operation&) {
        return false;
    }
}

// Rows [first, last) of `rows` whose text is in `values`. The array's own
// iterator walks a stored column about twice as fast as taking element after
// element by position. An element that cannot be taken at all is no match.
icm::roaring match_slice(const nd::array& rows, const std::vector<std::string>& values, std::uint64_t first,
                         std::uint64_t last, bool missing_is_empty)
{
    icm::roaring matches;
    // Views into `values`, which outlives the set.
    const std::unordered_set<std::string_view> wanted(values.begin(), values.end());
    // A missing row of a column whose texts are never missing is the empty
    // text; otherwise it matches nothing.
    const bool missing_matches = missing_is_empty && wanted.contains(std::string_view());
    // Rows over loaded chunks are compared in the chunks' own bytes, with no
    // sub-array per row.
    const string_block_accessor accessor(rows);
    if (accessor.has_parts()) {
        for (std::uint64_t i = first; i < last; ++i) {
            const auto bytes = accessor.chunk_string_at(i);
            if (!bytes) {
                if (missing_matches) {
                    matches.add(i);
                }
                continue;
            }
            if (wanted.contains(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
                matches.add(i);
            }
        }
        return matches;
    }
    std::string_view text;
    auto it = rows.begin();
    it += static_cast<std::int64_t>(first);
    for (std::uint64_t i = first; i < last; ++i, ++it) {
        try {
            if (row_text(*it, text) ? wanted.contains(text) : missing_matches) {
                matches.add(i);
            }
        } catch (const nd::invalid_operation&) {
        }
    }
    return matches;
}

async::promise<std::vector<icm::roaring>> match_row_slices(nd::array rows, row_slice_match match,
                                                           std::shared_ptr<read_rows_sink> sink)
{
    const auto one = [](icm::roaring set) {
        std::vector<icm::roaring> sets;
        sets.push_back(std::move(set));
        return sets;
    };
    if (rows.is_null()) {
        return async::make_fulfilled_promise(one({}));
    }
    // A scalar answer throws nd::invalid_operation here.
    const std::uint64_t n = rows.size();
    const auto pool = async::general_bg_queue();
    if (n <= slice_rows || !pool) {
        return async::make_fulfilled_promise(one(match(rows, 0, n, *sink)));
    }
    auto shared = std::make_shared<const nd::array>(std::move(rows));
    auto shared_match = std::make_shared<const row_slice_match>(std::move(match));
    std::vector<async::promise<icm::roaring>> slices;
    for (std::uint64_t first = 0; first < n; first += slice_rows) {
        const std::uint64_t last = std::min(n, first + slice_rows);
        slices.push_back(async::run_on_bg_queue(
            pool, [shared, shared_match, sink, first, last] { return (*shared_match)(*shared, first, last, *sink); }));
    }
    return async::when_all(std::move(slices))
        .then(
            [one](std::vector<icm::roaring> parts) {
                icm::roaring all;
                for (const auto& part : parts) {
                    all |= part;
                }
                return one(std::move(all));
            },
            async::targets::here());
}

} // namespace

async::promise<std::vector<icm::roaring>> match_column_rows(const std::shared_ptr<heimdall::column_view>& column,
                                                            std::int64_t row_count, row_slice_match match,
                                                            std::shared_ptr<read_rows_sink> sink)
{
    if (!sink) {
        sink = std::make_shared<read_rows_sink>();
    }
    auto* stored = dynamic_cast<morvenic::column_view*>(column.get());
    const bool as_stored = stored != nullptr && stored->reads_missing_as_empty_text();
    storage::fetch_options options;
    options.priority = std::numeric_limits<std::int32_t>::max();
    auto rows = as_stored ? stored->request_range_with_missing_texts(0, row_count)
                          : column->request_range(0, row_count, options, nullptr);
    // The continuation keeps the column alive until its read has answered.
    return std::move(rows).then(
        [column, match = std::move(match), sink = std::move(sink), as_stored](nd::array answer) mutable {
            sink->rows = answer;
            sink->missing_is_empty = as_stored;
            return match_row_slices(std::move(answer), std::move(match), std::move(sink));
        },
        async::targets::on_queue_or_here(async::general_bg_queue()));
}

void read_rows_sink::keep(kept_text_slice slice)
{
    const std::lock_guard lock(mutex_);
    kept_.push_back(std::move(slice));
}

std::vector<kept_text_slice> read_rows_sink::take_kept()
{
    std::vector<kept_text_slice> kept;
    {
        const std::lock_guard lock(mutex_);
        kept.swap(kept_);
    }
    std::sort(kept.begin(), kept.end(),
              [](const kept_text_slice& a, const kept_text_slice& b) { return a.first < b.first; });
    return kept;
}

match_string_list::match_string_list(std::shared_ptr<heimdall::column_view> column, std::int64_t row_count,
                                     std::vector<std::string> values, std::shared_ptr<read_rows_sink> sink)
    : column_(std::move(column))
    , row_count_(row_count)
    , values_(std::make_shared<const std::vector<std::string>>(std::move(values)))
    , sink_(std::move(sink))
{
}

async::promise<std::vector<icm::roaring>> match_string_list::operator()()
{
    return match_column_rows(
        column_, row_count_,
        [values = values_](const nd::array& rows, std::uint64_t first, std::uint64_t last, read_rows_sink& sink) {
            return match_slice(rows, *values, first, last, sink.missing_is_empty);
        },
        sink_);
}

icm::roaring rows_matching_strings(const nd::array& rows, const std::vector<std::string>& values)
{
    if (rows.is_null()) {
        return {};
    }
    return match_slice(rows, values, 0, rows.size(), false);
}

} // namespace query_engine
