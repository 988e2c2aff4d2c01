/*
 * Turns the sample references of a statement into a map from reference to array. Each row is
 * checked and made non-negative, one read is requested per reference, and a continuation on the
 * joined reads pairs arrays with references by index.
 */
#include "sqx/flow/referenced_samples.hpp"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "async/continuation_target.hpp"
#include "async/when_all.hpp"
#include "sqx/compile/evaluation_target.hpp"
#include "storage/dispatch/records.hpp"

namespace sqx::impl {

async::promise<query_core::data_map> fetch_referenced_samples(const std::vector<query_core::data_reference>& references,
                                                              const table& tables)
{
    std::vector<async::promise<nd::array>> reads;
    reads.reserve(references.size());
    for (const auto& reference : references) {
        const auto column = find_table_column(tables, reference.alias, reference.column);
        const std::int64_t n = column->size();
        std::int64_t row = reference.row;
        // With n = 5 the rows -5 to 4 pass; an empty column has n = 0 and refuses every row.
        if (row < -n || row >= n) {
            throw std::out_of_range("Index " + std::to_string(row) + " is out of range. Allowed range is from " +
                                    std::to_string(-n) + " to " + std::to_string(n - 1) + ".");
        }
        if (row < 0) {
            // Row -1 of 5 is read as row 4; only this local copy changes.
            row += n;
        }
        storage::fetch_options options;
        options.priority = std::numeric_limits<std::int32_t>::max();
        options.memory_policy = storage::fetch_options::copy_policy;
        reads.push_back(column->request_sample(row, options));
    }
    return async::when_all(std::move(reads), impl::evaluation_target())
        .then(
            [references](std::vector<nd::array> arrays) {
                query_core::data_map samples;
                for (std::size_t i = 0; i < references.size(); ++i) {
                    // The reads were pushed in reference order, so arrays[i] belongs to
                    // references[i].
                    samples.try_emplace(references[i], std::move(arrays[i]));
                }
                return samples;
            },
            impl::evaluation_target());
}

} // namespace sqx::impl
