#include <cmath>

#include "nd/eval.hpp"
#include "nd/kernels_cast.hpp"
#include "nd/vector_functions.hpp"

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
    float sum = 0.0f;
    for (const float x : values.typed_data<float>()) {
        sum += std::fabs(x);
    }
    return array(sum);
}

array l2_norm(array a)
{
    const array values = float32_elements(std::move(a));
    float sum = 0.0f;
    for (const float x : values.typed_data<float>()) {
        sum += x * x;
    }
    return array(std::sqrt(sum));
}

array linf_norm(array a)
{
    const array values = float32_elements(std::move(a));
    float largest = 0.0f;
    for (const float x : values.typed_data<float>()) {
        // A NaN compares false and is passed over.
        const float magnitude = std::fabs(x);
        largest = magnitude > largest ? magnitude : largest;
    }
    return array(largest);
}

} // namespace nd
