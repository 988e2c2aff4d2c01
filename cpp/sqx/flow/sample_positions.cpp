#include "sqx/flow/sample_positions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <utility>

#include "async/continuation_target.hpp"
#include "bifrost/chunk_aware_weighted_sampler.hpp"
#include "bifrost/random.hpp"
#include "bifrost/weighted_sampler.hpp"
#include "heimdall/exceptions.hpp"
#include "heimdall_common/exceptions.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/row_count_bounds.hpp"

namespace sqx::impl {
namespace {

constexpr std::uint64_t sample_bytes_per_row = 64;

// Elements of a column's largest sample; a shape without extents or a
// dynamic one counts 1.
std::int64_t shape_elements(const icm::shape& shape)
{
    if (shape.is_dynamic() || shape.empty()) {
        return 1;
    }
    return shape.volume();
}

// The column of the first source view whose largest sample has the most
// elements, the earliest on ties; none for a view without columns.
std::shared_ptr<heimdall::column_view> reference_column(const table& source)
{
    if (source.datasets.empty()) {
        return nullptr;
    }
    const auto& view = source.datasets.begin()->second;
    auto columns = view->column_views();
    if (columns.empty()) {
        return nullptr;
    }
    auto best = columns.front();
    std::int64_t best_elements = shape_elements(best->max_shape());
    for (std::size_t c = 1; c < columns.size(); ++c) {
        auto& column = columns[c];
        const std::int64_t elements = shape_elements(column->max_shape());
        if (elements > best_elements) {
            best = std::move(column);
            best_elements = elements;
        }
    }
    return best;
}

std::int64_t sample_count(const query_core::statement& statement, std::int64_t length)
{
    std::int64_t n = 0;
    if (const auto* percent = std::get_if<double>(&statement.sample_size)) {
        if (!(*percent >= 0.0)) {
            throw exception("Sample count can't be negative.");
        }
        const double drawn = static_cast<double>(length) * *percent / 100.0;
        // Beyond the 64-bit range only a draw with replacement could ask for
        // so many; it saturates instead of wrapping.
        n = drawn >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(drawn);
    } else {
        n = std::get<std::int64_t>(statement.sample_size);
        if (n < 0) {
            throw exception("Sample count can't be negative.");
        }
    }
    if (!statement.sample_replace) {
        n = std::min(n, length);
    }
    // What a drawn row costs at the peak, measured: the sampler's order and
    // the drawn positions (a 64-bit index each, the vectors grown by
    // doubling), the result's row list and the views over it, about 48 bytes
    // in all; bounded with room above that.
    check_produced_rows("Sample count", n, sample_bytes_per_row);
    return n;
}

// Whether the positions name every row of the column in row order.
bool covers_column_in_order(const icm::vector<std::int64_t>& positions, const heimdall::column_view& column)
{
    if (!column.is_chunked() || positions.front() != 0 ||
        static_cast<std::int64_t>(positions.size()) != column.size()) {
        return false;
    }
    for (std::size_t k = 1; k < positions.size(); ++k) {
        if (positions[k] < positions[k - 1]) {
            return false;
        }
    }
    return true;
}

// Takes the weights over only when it builds the sampler.
std::shared_ptr<bifrost::sampler<long>> chunk_aware_sampler(std::int64_t n, bool replace, std::uint32_t seed,
                                                            icm::vector<double>& weights,
                                                            const heimdall::column_view& column)
{
    std::vector<std::int64_t> boundaries;
    std::int64_t chunk_bytes = 0;
    try {
        boundaries = column.chunk_boundaries();
        chunk_bytes = column.max_chunk_size();
    } catch (const heimdall::invalid_operation&) {
        // A virtual column or an adapter (the side of a join, a filtered
        // view) may fetch its source's bytes yet refuse the chunk questions:
        // it is drawn plainly.
        return nullptr;
    } catch (const heimdall_common::invalid_operation&) {
        return nullptr;
    }
    if (boundaries.empty()) {
        throw exception("Can't sample a chunked column that reports no chunks.");
    }
    const std::int64_t mib = chunk_bytes < 2097152 ? 1 : (chunk_bytes >> 20);
    const auto k = static_cast<std::int64_t>(boundaries.size());
    const std::int64_t chunks = std::min(64 * mib, k);
    const auto by_root = static_cast<std::int64_t>(std::sqrt(static_cast<double>(n)));
    // 128-bit product: rows times chunks may pass 2^63 for huge columns.
    const auto by_chunks =
        static_cast<std::int64_t>(static_cast<__int128>(chunks) * boundaries.back() / static_cast<__int128>(k));
    const std::int64_t window = std::max(by_root, by_chunks);
    icm::vector<long> ends(boundaries.begin(), boundaries.end());
    return std::make_shared<bifrost::chunk_aware_weighted_sampler>(n, replace, seed, std::move(weights),
                                                                   std::move(ends), window);
}

} // namespace

async::promise<icm::vector<std::int64_t>> sample_positions(const query_core::statement& statement,
                                                           icm::vector<std::int64_t> positions,
                                                           const icm::vector<all_t<long>>& records, const table& source)
{
    if (positions.empty()) {
        throw exception("Can't sample empty column.");
    }
    const auto length = static_cast<std::int64_t>(positions.size());
    const std::int64_t n = sample_count(statement, length);
    icm::vector<double> weights;
    weights.reserve(positions.size());
    for (auto p : positions) {
        // A missing weight (the missing side of a join reads NaN) is never
        // drawn.
        const double weight = records[static_cast<std::size_t>(p)].weight;
        weights.push_back(std::isnan(weight) ? 0.0 : weight);
    }
    const auto column = reference_column(source);
    std::random_device device("default");
    const std::uint32_t drawn_seed = device();
    const std::uint32_t seed = bifrost::random::instance().seed().value_or(drawn_seed);

    std::shared_ptr<bifrost::sampler<long>> sampler;
    if (column && covers_column_in_order(positions, *column)) {
        sampler = chunk_aware_sampler(n, statement.sample_replace, seed, weights, *column);
    }
    if (!sampler) {
        sampler = std::make_shared<bifrost::weighted_sampler>(n, statement.sample_replace, seed, std::move(weights));
    }
    auto computed = sampler->compute_order();
    return std::move(computed).then(
        [sampler, positions = std::move(positions)] {
            const auto& order = sampler->indices();
            icm::vector<std::int64_t> sampled;
            sampled.reserve(order.size());
            for (auto index : order) {
                sampled.push_back(positions[static_cast<std::size_t>(index)]);
            }
            return sampled;
        },
        async::targets::here());
}

} // namespace sqx::impl
