#include "icm/vector.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/reductions/vector_kernels.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

// Whether `length` bytes are a whole number of `unit`-byte chunks; only 0 is
// a multiple of 0.
bool is_multiple(std::size_t length, std::size_t unit) noexcept
{
    return unit == 0 ? length == 0 : length % unit == 0;
}

// A 16-bit count holds the bits of at most 8191 bytes.
constexpr std::size_t largest_counted_chunk = 8191;

} // namespace

array hamming_distance(array x, array y)
{
    const array xv = eval(cast(std::move(x), dtype::uint8));
    const array yv = eval(cast(std::move(y), dtype::uint8));
    auto pattern = xv.data();
    auto span = yv.data();
    if (!is_multiple(span.size(), pattern.size())) {
        if (!is_multiple(pattern.size(), span.size())) {
            throw invalid_operation("Hamming distance requires arrays of the same size");
        }
        std::swap(pattern, span);
    }
    if (pattern.size() > largest_counted_chunk && span.size() >= pattern.size()) {
        throw invalid_operation("Hamming distance counts chunks of at most 8191 bytes");
    }
    return impl::make_vector_array(impl::hamming_distances(pattern, span));
}

} // namespace nd
