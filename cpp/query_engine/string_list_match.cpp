#include "query_engine/string_list_match.hpp"

#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "async/queue.hpp"
#include "nd/exceptions.hpp"
#include "storage/records.hpp"

namespace query_engine {

namespace {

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

} // namespace

match_string_list::match_string_list(std::shared_ptr<heimdall::column_view> column, std::int64_t row_count,
                                     std::vector<std::string> values)
    : column_(std::move(column)), row_count_(row_count),
      values_(std::make_shared<const std::vector<std::string>>(std::move(values)))
{
}

async::promise<std::vector<icm::roaring>> match_string_list::operator()()
{
    storage::fetch_options options;
    options.priority = std::numeric_limits<std::int32_t>::max();
    auto rows = column_->request_range(0, row_count_, options, nullptr);
    // The continuation keeps the column alive until its read has answered.
    return std::move(rows).then(
        [column = column_, values = values_](nd::array answer) {
            std::vector<icm::roaring> sets;
            sets.push_back(rows_matching_strings(answer, *values));
            return sets;
        },
        async::targets::on_queue_or_here(async::general_bg_queue()));
}

icm::roaring rows_matching_strings(const nd::array& rows, const std::vector<std::string>& values)
{
    icm::roaring matches;
    if (rows.is_null()) {
        return matches;
    }
    // Views into `values`, which outlives the set.
    const std::unordered_set<std::string_view> wanted(values.begin(), values.end());
    // The array's own iterator walks a stored column about twice as fast as
    // taking element after element by position. An element that cannot be
    // taken at all is no match either.
    const std::uint64_t n = rows.size();
    std::uint64_t i = 0;
    std::string_view text;
    for (auto it = rows.begin(); i < n; ++i) {
        try {
            if (row_text(*it, text) && wanted.contains(text)) {
                matches.add(i);
            }
        } catch (const nd::invalid_operation&) {
        }
        ++it;
    }
    return matches;
}

} // namespace query_engine
