#pragma once

// Distance spaces: a metric bound to one dimension and to the kernel the
// selection rule picks for it. Spaces are immutable after construction and
// may be called from any number of threads at once. Every metric's value is
// "smaller is closer": squared L2, the inner product itself, and one minus
// the cosine.

#include <cstdint>
#include <memory>
#include <string>

#include "distance/distance_kernels.hpp"

namespace vdb_v3 {

template <typename T>
class space {
public:
    virtual ~space() = default;
    // Bytes of one vector.
    virtual std::int32_t data_size() const = 0;
    // The kernel chosen at construction; call it with `dimension()` as n.
    virtual distance_kernel distance_function() const = 0;
    virtual std::int32_t dimension() const = 0;
    virtual std::string name() const = 0;
};

// The metric codes of the stored index descriptions.
enum class distance_type : std::int32_t {
    l2_norm = 1,
    inner_product = 2,
    cosine_similarity = 3,
};

namespace impl {

// The three fields every concrete space holds.
class float_space : public space<float> {
public:
    float_space(distance_kernel kernel, std::int32_t dimension) noexcept
        : kernel_(kernel)
        , data_size_(dimension * static_cast<std::int32_t>(sizeof(float)))
        , dimension_(dimension)
    {
    }
    std::int32_t data_size() const final { return data_size_; }
    distance_kernel distance_function() const final { return kernel_; }
    std::int32_t dimension() const final { return dimension_; }

private:
    distance_kernel kernel_;
    std::int32_t data_size_;
    std::int32_t dimension_;
};

} // namespace impl

// Squared Euclidean distance (no square root), "L2Norm".
class l2_space final : public impl::float_space {
public:
    explicit l2_space(std::int32_t dimension);
    std::string name() const override;
};

// The inner product itself, "InnerProduct".
class inner_product_space final : public impl::float_space {
public:
    explicit inner_product_space(std::int32_t dimension);
    std::string name() const override;
};

// One minus the cosine of the angle, "CosineSimilarity".
class cosine_similarity_space final : public impl::float_space {
public:
    explicit cosine_similarity_space(std::int32_t dimension);
    std::string name() const override;
};

// The space of a metric code (1, 2 or 3); any other code throws
// vdb_v3::exception "Unknown distance type".
std::unique_ptr<space<float>> create_space(std::int32_t metric, std::int32_t dimension);

} // namespace vdb_v3
