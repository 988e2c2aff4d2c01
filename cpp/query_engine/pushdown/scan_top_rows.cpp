/*
 * Tests blocks of an order column against a bounded heap of the best values seen, and narrows each
 * block's selection to the rows that could still make the top `count`. The factory maps a physical
 * type and a direction to one class instance, whose heap lives on from block to block. Each call
 * to select first filters by the heap's front, then offers the survivors to the heap, then filters
 * again by the front as it stands after the block. Until the heap is full there is no bound and
 * every row passes.
 */
#include "query_engine/pushdown/scan_top_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "duckdb/common/types/vector.hpp"
#include "query_engine/pushdown/scan_value_filters.hpp"

namespace query_engine {

namespace {

using duckdb::idx_t;

// Whether `a` comes strictly before `b` in ascending order, as the engine
// orders numbers.
template <typename T>
bool ascending_before(T a, T b)
{
    if constexpr (std::is_floating_point_v<T>) {
        // Two NaNs are before each other in neither direction, so they tie, and 1.0 comes before
        // NaN. This keeps the strict weak ordering that the heap functions need, which a bare `<`
        // would break.
        return !std::isnan(a) && (std::isnan(b) || a < b);
    } else {
        return a < b;
    }
}

template <typename T, bool Descending>
bool before(T a, T b)
{
    // Swapping the arguments, not negating the result, keeps ties strict: equal values are before
    // each other in neither direction. Descending order therefore puts NaN first.
    return Descending ? ascending_before(b, a) : ascending_before(a, b);
}

// The front of a full heap only ever moves earlier in the order, so a row dropped once could never
// come back. select changes the heap without locking, so an instance must not be shared by threads
// running at once.
template <typename T, bool Descending>
class typed_top_rows final : public scan_top_rows {
public:
    typed_top_rows(idx_t position, duckdb::PhysicalType physical, std::int64_t count)
        : position_(position)
        , count_(static_cast<std::size_t>(count))
    {
        best_.reserve(count_);
        // A row not after the last best value is one at or before it.
        auto& bound = bound_.emplace_back();
        bound.position = position;
        bound.physical = physical;
        // Equality is included so that ties with the last best value stay, as in the row-by-row
        // test. The constant is filled in by select before each use.
        bound.comparison = Descending ? duckdb::ExpressionType::COMPARE_GREATERTHANOREQUALTO
                                      : duckdb::ExpressionType::COMPARE_LESSTHANOREQUALTO;
    }

    idx_t select(duckdb::DataChunk& chunk, duckdb::SelectionVector& selection, idx_t kept, bool all) override
    {
        auto& vector = chunk.data[position_];
        if (vector.GetVectorType() != duckdb::VectorType::FLAT_VECTOR ||
            !duckdb::FlatVector::Validity(vector).AllValid()) {
            // Rows this cannot judge all stay.
            if (all) {
                for (idx_t k = 0; k < chunk.size(); ++k) {
                    selection.set_index(k, k);
                }
                return chunk.size();
            }
            // The heap is left as it was, since none of these values is offered.
            return kept;
        }
        const T* values = duckdb::FlatVector::GetData<T>(vector);
        const idx_t rows = all ? chunk.size() : kept;
        // The rows not after the last of the best values so far; written in
        // place, never ahead of the entry read.
        idx_t n = 0;
        if (best_.size() < count_) {
            for (idx_t k = 0; k < rows; ++k) {
                selection.set_index(k, all ? k : selection.get_index(k));
            }
            n = rows;
        } else if (all) {
            // The whole block, as the value filters test it.
            const T last = best_.front();
            // The front may have moved since the previous block, so the constant is written afresh
            // each time.
            std::memcpy(bound_.front().constant, &last, sizeof(T));
            n = select_value_filters(bound_, chunk, selection);
        } else {
            const T last = best_.front();
            for (idx_t k = 0; k < rows; ++k) {
                const idx_t i = all ? k : selection.get_index(k);
                // The write is unconditional and n advances only for a row that stays, so the next
                // row overwrites a dropped one. Ascending with last 5, rows 2, 5, 7 holding 4, 9,
                // 5 leave 2, 7.
                selection.set_index(n, i);
                n += before<T, Descending>(last, values[i]) ? 0 : 1;
            }
        }
        if (n == 0) {
            return 0;
        }
        for (idx_t k = 0; k < n; ++k) {
            offer(values[selection.get_index(k)]);
        }
        if (best_.size() < count_) {
            return n;
        }
        // The best values moved on during the block: its earlier rows are
        // tested against where they ended.
        const T last = best_.front();
        // With count 2, ascending and an empty heap, values 9, 4, 7, 3 all pass the first step and
        // leave 4 and 3 in the heap. The front is 4, so rows 1 and 3 remain.
        idx_t left = 0;
        for (idx_t k = 0; k < n; ++k) {
            const idx_t i = selection.get_index(k);
            selection.set_index(left, i);
            left += before<T, Descending>(last, values[i]) ? 0 : 1;
        }
        return left;
    }

private:
    // A heap whose front is the last of the best values.
    void offer(T value)
    {
        const auto order = [](T a, T b) { return before<T, Descending>(a, b); };
        if (best_.size() < count_) {
            best_.push_back(value);
            std::push_heap(best_.begin(), best_.end(), order);
            return;
        }
        // A value tied with the front changes nothing, so the heap is not touched.
        if (before<T, Descending>(value, best_.front())) {
            // pop_heap moves the old front to the back, where the new value replaces it, so the
            // size stays at count_.
            std::pop_heap(best_.begin(), best_.end(), order);
            best_.back() = value;
            std::push_heap(best_.begin(), best_.end(), order);
        }
    }

    idx_t position_;
    std::size_t count_;
    // Holds values, not rows, and duplicates each take a place: with count 2, the values 3 and 3
    // fill it.
    std::vector<T> best_;
    // The test of a whole block against the last best value.
    std::vector<scan_value_filter> bound_;
};

template <typename T>
std::unique_ptr<scan_top_rows> make_typed(idx_t position, duckdb::PhysicalType physical, std::int64_t count,
                                          bool descending)
{
    if (descending) {
        return std::make_unique<typed_top_rows<T, true>>(position, physical, count);
    }
    return std::make_unique<typed_top_rows<T, false>>(position, physical, count);
}

} // namespace

bool scan_top_rows_serve(const duckdb::LogicalType& type)
{
    // Goes by logical type, because types such as DATE share a physical integer type that
    // make_scan_top_rows would accept.
    switch (type.id()) {
    case duckdb::LogicalTypeId::TINYINT:
    case duckdb::LogicalTypeId::SMALLINT:
    case duckdb::LogicalTypeId::INTEGER:
    case duckdb::LogicalTypeId::BIGINT:
    case duckdb::LogicalTypeId::UTINYINT:
    case duckdb::LogicalTypeId::USMALLINT:
    case duckdb::LogicalTypeId::UINTEGER:
    case duckdb::LogicalTypeId::UBIGINT:
    case duckdb::LogicalTypeId::FLOAT:
    case duckdb::LogicalTypeId::DOUBLE: return true;
    default: return false;
    }
}

std::unique_ptr<scan_top_rows> make_scan_top_rows(idx_t position, duckdb::PhysicalType physical, std::int64_t count,
                                                  bool descending)
{
    // A count of zero would make the empty heap look full, and select would then read the front of
    // an empty vector.
    if (count <= 0) {
        return nullptr;
    }
    // T must match the physical type, since select reads the vector's data directly as an array of
    // T.
    switch (physical) {
    case duckdb::PhysicalType::INT8: return make_typed<std::int8_t>(position, physical, count, descending);
    case duckdb::PhysicalType::INT16: return make_typed<std::int16_t>(position, physical, count, descending);
    case duckdb::PhysicalType::INT32: return make_typed<std::int32_t>(position, physical, count, descending);
    case duckdb::PhysicalType::INT64: return make_typed<std::int64_t>(position, physical, count, descending);
    case duckdb::PhysicalType::UINT8: return make_typed<std::uint8_t>(position, physical, count, descending);
    case duckdb::PhysicalType::UINT16: return make_typed<std::uint16_t>(position, physical, count, descending);
    case duckdb::PhysicalType::UINT32: return make_typed<std::uint32_t>(position, physical, count, descending);
    case duckdb::PhysicalType::UINT64: return make_typed<std::uint64_t>(position, physical, count, descending);
    case duckdb::PhysicalType::FLOAT: return make_typed<float>(position, physical, count, descending);
    case duckdb::PhysicalType::DOUBLE: return make_typed<double>(position, physical, count, descending);
    default: return nullptr;
    }
}

} // namespace query_engine
