/*
 * Reduces an array of any shape to one float32 norm. Each function converts and evaluates its
 * argument, then folds the elements in a single pass. The evaluated array and the buffer given to
 * aligned_elements are declared before the loop because the elements read may lie in either.
 */
#include <cmath>

#include "icm/vector.hpp"
#include "nd/kernels/kernels_cast.hpp"
#include "nd/reductions/aligned_elements.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/values/eval.hpp"

namespace nd {

namespace {

// The elements as contiguous float32 values; the evaluated array owns them.
array float32_elements(array a)
{
    return eval(cast(std::move(a), dtype::float32));
}

} // namespace

array l1_norm(array a)
{
    const array values = float32_elements(std::move(a));
    icm::vector<float> copy;
    float sum = 0.0f;
    for (const float x : aligned_elements(values, copy)) {
        sum += std::fabs(x);
    }
    return array(sum);
}

// (3, 4) gives √(9 + 16) = 5. The squares are float32 too, so an element of 1e20 already makes the
// result infinite.
array l2_norm(array a)
{
    const array values = float32_elements(std::move(a));
    icm::vector<float> copy;
    float sum = 0.0f;
    for (const float x : aligned_elements(values, copy)) {
        sum += x * x;
    }
    return array(std::sqrt(sum));
}

array linf_norm(array a)
{
    const array values = float32_elements(std::move(a));
    icm::vector<float> copy;
    float largest = 0.0f;
    for (const float x : aligned_elements(values, copy)) {
        // A NaN compares false and is passed over.
        const float magnitude = std::fabs(x);
        largest = magnitude > largest ? magnitude : largest;
    }
    return array(largest);
}

} // namespace nd
