/*
 * Shrinks a matrix of token vectors to a fixed number of means over consecutive, equally sized
 * groups of tokens. The index builder uses the two-dimensional form for stored rows, and the
 * search uses the flat form for its query. Both run through one routine that checks the shape,
 * passes short or non-float rows through unchanged, and otherwise hands aligned values to the loop
 * for the element type.
 */
#include "morvenic/index/matrix/token_pooling.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/f16.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace morvenic::impl {

namespace {

// Group means in float32: each sum runs over its tokens in order.
nd::array pool_float32(const float* values, std::uint64_t n, std::uint64_t dim, icm::shape shape)
{
    icm::vector<float> pooled(pooled_vectors * dim, 0.0f);
    const auto divisor = static_cast<float>(n);
    for (std::uint64_t g = 0; g < pooled_vectors; ++g) {
        float* out = pooled.data() + g * dim;
        for (std::uint64_t j = 0; j < n; ++j) {
            // Group g starts at token g * n: with n = 3, group 2 averages tokens 6, 7 and 8.
            const float* token = values + (g * n + j) * dim;
            for (std::uint64_t i = 0; i < dim; ++i) {
                out[i] += token[i];
            }
        }
        for (std::uint64_t i = 0; i < dim; ++i) {
            out[i] /= divisor;
        }
    }
    return nd::impl::make_vector_array_with_shape<float>(std::move(pooled), std::move(shape));
}

// Group means in the 16-bit type's own arithmetic: every addition and the
// division round to float16.
nd::array pool_float16(const base::half* values, std::uint64_t n, std::uint64_t dim, icm::shape shape)
{
    icm::vector<base::half> pooled(pooled_vectors * dim, base::half(0.0f));
    const base::half divisor(static_cast<float>(n));
    for (std::uint64_t g = 0; g < pooled_vectors; ++g) {
        base::half* out = pooled.data() + g * dim;
        for (std::uint64_t j = 0; j < n; ++j) {
            const base::half* token = values + (g * n + j) * dim;
            for (std::uint64_t i = 0; i < dim; ++i) {
                // The running sum is rounded after each token, so small terms can vanish: 2048
                // plus 0.5 is again 2048 in float16. Summing in float32 and rounding once would
                // give different values.
                out[i] = base::half(static_cast<float>(out[i]) + static_cast<float>(token[i]));
            }
        }
        for (std::uint64_t i = 0; i < dim; ++i) {
            out[i] = base::half(static_cast<float>(out[i]) / static_cast<float>(divisor));
        }
    }
    return nd::impl::make_vector_array_with_shape<base::half>(std::move(pooled), std::move(shape));
}

// The pooled row in `pooled_shape` (32 × dim values in either form).
nd::array pool(const nd::array& row, std::uint64_t dim, bool as_matrix)
{
    if (row.ndim() != 2) {
        throw nd::invalid_operation(
            fmt::format("Token vectors are pooled from two-dimensional rows, not {} dimensions", row.ndim()));
    }
    const auto shape = row.shape();
    if (static_cast<std::uint64_t>(shape[1]) != dim) {
        throw std::invalid_argument(
            fmt::format("Input vector dimension does not match the specified dimension. shape: ({}, {}) | dim: {}",
                        shape[0], shape[1], dim));
    }
    const auto tokens = static_cast<std::uint64_t>(shape[0]);
    // Short rows come back as they are, two-dimensional even when the flat form was asked for.
    // This also guarantees that n below is at least 1, so the division by the group size is never
    // by zero.
    if (tokens < pooled_vectors) {
        return row;
    }
    if (static_cast<std::uint8_t>(row.dtype()) > static_cast<std::uint8_t>(nd::dtype::int128)) {
        throw nd::unknown_dtype();
    }
    // Rows of the remaining dtypes are returned unpooled, with all their tokens.
    if (row.dtype() != nd::dtype::float32 && row.dtype() != nd::dtype::float16) {
        return row;
    }
    // The division rounds down, and the tokens left over enter no group: 100 tokens give 32 groups
    // of 3, covering tokens 0 to 95, and the last 4 are ignored.
    const auto n = tokens / pooled_vectors;
    const auto d = static_cast<std::int64_t>(dim);
    icm::shape pooled_shape = as_matrix ? icm::shape{static_cast<std::int64_t>(pooled_vectors), d}
                                        : icm::shape{static_cast<std::int64_t>(pooled_vectors) * d};
    // A stored row need not lie on its dtype's alignment; such a row is
    // pooled from an aligned copy.
    const auto values = nd::eval(row);
    if (values.dtype() == nd::dtype::float32) {
        // Declared outside the call because the elements may lie in this buffer, which has to live
        // until the pooling has read them.
        icm::vector<float> copy;
        return pool_float32(nd::aligned_elements(values, copy).data(), n, dim, std::move(pooled_shape));
    }
    icm::vector<base::half> copy;
    return pool_float16(nd::aligned_elements(values, copy).data(), n, dim, std::move(pooled_shape));
}

} // namespace

nd::array pool_token_vectors(const nd::array& row, std::uint64_t dim)
{
    return pool(row, dim, false);
}

nd::array pool_token_matrix(const nd::array& row, std::uint64_t dim)
{
    return pool(row, dim, true);
}

} // namespace morvenic::impl
