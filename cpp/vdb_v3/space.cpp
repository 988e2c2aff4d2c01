/*
 * Builds the distance space for a metric code. Each constructor picks its kernel for the given
 * dimension and hands both to float_space, which keeps them for the object's life.
 */
#include "vdb_v3/space.hpp"

#include "distance/exceptions.hpp"

namespace vdb_v3 {

l2_space::l2_space(std::int32_t dimension) : float_space(select_l2_squared(dimension), dimension) {}

std::string l2_space::name() const
{
    return "L2Norm";
}

inner_product_space::inner_product_space(std::int32_t dimension)
    : float_space(select_inner_product(dimension), dimension)
{
}

std::string inner_product_space::name() const
{
    return "InnerProduct";
}

cosine_similarity_space::cosine_similarity_space(std::int32_t dimension)
    : float_space(select_cosine_distance(dimension), dimension)
{
}

std::string cosine_similarity_space::name() const
{
    return "CosineSimilarity";
}

std::unique_ptr<space<float>> create_space(std::int32_t metric, std::int32_t dimension)
{
    // The enum has a fixed underlying type, so casting an unknown code is well defined. A code
    // such as 0 or 4 matches no case and reaches the throw.
    switch (static_cast<distance_type>(metric)) {
    case distance_type::l2_norm: return std::make_unique<l2_space>(dimension);
    case distance_type::inner_product: return std::make_unique<inner_product_space>(dimension);
    case distance_type::cosine_similarity: return std::make_unique<cosine_similarity_space>(dimension);
    }
    throw exception("Unknown distance type");
}

} // namespace vdb_v3
