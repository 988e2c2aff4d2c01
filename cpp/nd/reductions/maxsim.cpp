/*
 * Scores query vectors against document vectors held in arrays, in three forms. maxsim checks two
 * matrices, converts both to float32 and hands their elements to impl::maxsim_kernel;
 * pooled_maxsim does the same with a fixed row length and no checks; quantized_maxsim reads raw
 * bytes and compares codes by differing bits. In each, the local evaluated arrays own the memory
 * being read, so they have to stay alive until the score is computed.
 */
#include <algorithm>
#include <string>

#include "icm/vector.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/reductions/vector_kernels.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

array float32_elements(array a)
{
    return eval(cast(std::move(a), dtype::float32));
}

void check_maxsim_dtype(const array& a)
{
    if (a.dtype() != dtype::float32 && a.dtype() != dtype::float16) {
        throw invalid_operation("maxsim requires float16 or float32 arrays");
    }
}

void check_maxsim_rank(const array& a)
{
    if (a.ndim() != 2) {
        throw invalid_operation("maxsim requires 2D arrays");
    }
}

void check_maxsim_rows(const array& a)
{
    if (a.size() == 0) {
        throw invalid_operation("shape()[0] for query or document was 0");
    }
}

// Bits in a 16-byte code.
constexpr std::size_t code_bytes = 16;
// 16 * 8, so it has to change together with code_bytes. It is both the divisor of a distance and
// the largest distance possible.
constexpr float code_bits = 128.0f;
// The row length pooled vectors are scored at.
constexpr std::int32_t pooled_dimension = 128;

} // namespace

array maxsim(array d, array q)
{
    check_maxsim_dtype(q);
    check_maxsim_dtype(d);
    check_maxsim_rank(q);
    check_maxsim_rank(d);
    // Rank and row count are checked before q[0] and d[0] are taken below, since an array without
    // rows has no first row to measure.
    check_maxsim_rows(q);
    check_maxsim_rows(d);
    const std::uint64_t q_length = q[0].size();
    const std::uint64_t d_length = d[0].size();
    if (q_length != d_length) {
        throw invalid_operation("dimensions of query and document are different: (" + std::to_string(q_length) +
                                " != " + std::to_string(d_length) + ")");
    }
    // The kernel takes the row length as int32, so a longer one would not survive the cast below.
    if (q_length > static_cast<std::uint64_t>(INT32_MAX)) {
        throw invalid_operation("maxsim rows are longer than 2147483647 values");
    }

    // The arrays are moved from here, so the row lengths have to be read beforehand.
    const array qv = float32_elements(std::move(q));
    const array dv = float32_elements(std::move(d));
    return array(
        impl::maxsim_kernel(qv.typed_data<float>(), dv.typed_data<float>(), static_cast<std::int32_t>(q_length)));
}

namespace impl {

array pooled_maxsim(array a, array b)
{
    const array av = float32_elements(std::move(a));
    const array bv = float32_elements(std::move(b));
    return array(maxsim_kernel(av.typed_data<float>(), bv.typed_data<float>(), pooled_dimension));
}

// The operand order is the reverse of pooled_maxsim: here a holds the document codes and b the
// queries.
array quantized_maxsim(array a, array b)
{
    const array av = eval(std::move(a));
    const array bv = eval(std::move(b));
    const auto codes = av.data();
    const auto queries = bv.data();
    const std::size_t code_count = codes.size() / code_bytes;
    const std::size_t query_count = queries.size() / code_bytes;

    // Left uninitialised and reused for each query; hamming_distances_into has to fill it before
    // the minimum is taken.
    icm::vector<std::uint16_t> distances(code_count, boost::container::default_init);
    float sum = 0.0f;
    for (std::size_t i = 0; i < query_count; ++i) {
        hamming_distances_into(queries.data() + i * code_bytes, code_bytes, codes.data(), code_count, distances.data());
        // With no code to compare with, the query counts as wholly different.
        std::uint16_t smallest = static_cast<std::uint16_t>(code_bits);
        for (const std::uint16_t distance : distances) {
            smallest = std::min(smallest, distance);
        }
        // A closest code with 32 differing bits adds 1 - 32 / 128 = 0.75, and an identical one
        // adds 1.
        sum += 1.0f - static_cast<float>(smallest) / code_bits;
    }
    return array(sum);
}

} // namespace impl
} // namespace nd
