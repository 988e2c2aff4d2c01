/*
 * Gives the index interface its defaults and decides whether partial coverage is enough for an
 * ordered read.
 */
#include "query_core/index_holder.hpp"

namespace query_core {

index_holder::~index_holder() = default;

index_holder::text_tokenizer index_holder::contains_tokenizer() const
{
    return nullptr;
}

bool index_holder::answers_lookup(const inverted_index_search_info&) const
{
    return supports_inverted_search();
}

bool index_coverage_serves_order(std::int64_t rows, std::int64_t indexed_rows) noexcept
{
    constexpr std::int64_t max_unindexed_rows = 50000;
    // Tested first, since 0 indexed of 0 rows would pass below.
    if (rows == 0) {
        return false;
    }
    // With 70000 rows and 20000 indexed the half test fails, but exactly 50000 remain, so the
    // answer is true.
    return indexed_rows >= rows || 2 * indexed_rows >= rows || rows - indexed_rows <= max_unindexed_rows;
}

} // namespace query_core
