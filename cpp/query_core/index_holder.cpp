#include "query_core/index_holder.hpp"

namespace query_core {

index_holder::~index_holder() = default;

bool index_coverage_serves_order(std::int64_t rows, std::int64_t indexed_rows) noexcept
{
    constexpr std::int64_t max_unindexed_rows = 50000;
    if (rows == 0) {
        return false;
    }
    return indexed_rows >= rows || 2 * indexed_rows >= rows || rows - indexed_rows <= max_unindexed_rows;
}

} // namespace query_core
