/*
 * Computes cosine similarity and Euclidean distance between two columns of float lists. Both
 * kernels run one shared loop that reads each side through a list_reader and picks the formula by
 * metric at the end of the row.
 */
#include <algorithm>
#include <cmath>

#include "duckdb/common/types/vector.hpp"
#include "query_engine/functions/scalar_kernels.hpp"

namespace query_engine {

namespace {

// Reads a list column whatever its vector layout: row numbers and element numbers each go through
// their own selection before they index the data.
struct list_reader {
    duckdb::UnifiedVectorFormat lists;
    duckdb::UnifiedVectorFormat elements;
    const duckdb::list_entry_t* entries = nullptr;
    const float* values = nullptr;

    list_reader(duckdb::Vector& vector, duckdb::idx_t count)
    {
        vector.ToUnifiedFormat(count, lists);
        entries = duckdb::UnifiedVectorFormat::GetData<duckdb::list_entry_t>(lists);
        auto& child = duckdb::ListVector::GetEntry(vector);
        // The child vector holds the elements of all lists together, so its length is the list
        // size, not the row count.
        child.ToUnifiedFormat(duckdb::ListVector::GetListSize(vector), elements);
        values = duckdb::UnifiedVectorFormat::GetData<float>(elements);
    }

    // The list of row r, or null for a NULL row.
    const duckdb::list_entry_t* row(duckdb::idx_t r) const
    {
        const auto at = lists.sel->get_index(r);
        return lists.validity.RowIsValid(at) ? &entries[at] : nullptr;
    }

    float element(duckdb::idx_t i) const { return values[elements.sel->get_index(i)]; }
};

enum class metric { cosine, l2 };

// One pass accumulates the four sums both metrics need.
void similarity(duckdb::DataChunk& args, duckdb::Vector& result, metric m)
{
    const auto count = args.size();
    const list_reader a(args.data[0], count);
    const list_reader b(args.data[1], count);
    // The FlatVector accessors below need a flat result, so this comes first.
    result.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
    auto* out = duckdb::FlatVector::GetData<float>(result);
    auto& validity = duckdb::FlatVector::Validity(result);
    for (duckdb::idx_t r = 0; r < count; ++r) {
        const auto* la = a.row(r);
        const auto* lb = b.row(r);
        if (la == nullptr || lb == nullptr) {
            validity.SetInvalid(r);
            continue;
        }
        // Lists of unequal length are compared over the shorter one's length; with no common
        // element the result is 0 for both metrics.
        const auto n = std::min(la->length, lb->length);
        double aa = 0, bb = 0, ab = 0, diff = 0;
        for (duckdb::idx_t i = 0; i < n; ++i) {
            const double x = a.element(la->offset + i);
            const double y = b.element(lb->offset + i);
            aa += x * x;
            bb += y * y;
            ab += x * y;
            diff += (x - y) * (x - y);
        }
        double value = 0;
        if (n > 0) {
            if (m == metric::l2) {
                value = std::sqrt(diff);
            } else {
                // A zero vector gives 0, not NaN.
                const double d = std::sqrt(aa) * std::sqrt(bb);
                // For (3, 4) and (4, 3) this is 24 / 25 = 0.96, where l2 gives the root of 2.
                value = d > 0 ? ab / d : 0;
            }
        }
        out[r] = static_cast<float>(value);
    }
}

} // namespace

void cosine_similarity_kernel(duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result)
{
    similarity(args, result, metric::cosine);
}

void l2_distance_kernel(duckdb::DataChunk& args, duckdb::ExpressionState&, duckdb::Vector& result)
{
    similarity(args, result, metric::l2);
}

} // namespace query_engine
