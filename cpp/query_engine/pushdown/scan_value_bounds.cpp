#include "query_engine/pushdown/scan_value_bounds.hpp"

#include <fmt/format.h>
#include <immintrin.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "base/cpu_features.hpp"
#include "duckdb/common/types/value.hpp"
#include "duckdb/storage/statistics/numeric_stats.hpp"

namespace query_engine {

namespace {

using duckdb::idx_t;
using duckdb::LogicalTypeId;

// Integers of up to 2^53 in magnitude are exact as doubles.
constexpr double exact_limit = 9007199254740992.0;

struct integer_range {
    double low;
    double high;
};

std::optional<integer_range> range_of(const duckdb::LogicalType& type)
{
    switch (type.id()) {
    case LogicalTypeId::TINYINT: return integer_range{-128.0, 127.0};
    case LogicalTypeId::SMALLINT: return integer_range{-32768.0, 32767.0};
    case LogicalTypeId::INTEGER: return integer_range{-2147483648.0, 2147483647.0};
    case LogicalTypeId::BIGINT: return integer_range{-exact_limit, exact_limit};
    case LogicalTypeId::UTINYINT: return integer_range{0.0, 255.0};
    case LogicalTypeId::USMALLINT: return integer_range{0.0, 65535.0};
    case LogicalTypeId::UINTEGER: return integer_range{0.0, 4294967295.0};
    case LogicalTypeId::UBIGINT: return integer_range{0.0, exact_limit};
    default: return std::nullopt;
    }
}

// All ones in the lanes of the four values at `at` outside the bounds, as
// `any_outside_avx2` compares them.
__attribute__((target("avx2"), always_inline)) inline __m256i outside_of(const std::int64_t* at, __m256i shift,
                                                                         __m256i limit) noexcept
{
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return _mm256_cmpgt_epi64(_mm256_sub_epi64(v, shift), limit);
}

// Whether any of the 64-bit values lies outside [low, high] (low <= high).
// A value is outside when its distance above `low`, read unsigned, exceeds
// high - low: so unsigned values (the bounds lie within [0, 2^53]) are
// compared as they are, a value of 2^63 or more lying far above. AVX2 has
// signed comparisons only: subtracting low + 2^63 instead of `low` gives
// the distance with its top bit flipped, and signed comparisons order such
// values as unsigned ones order the distances, so each group of four costs
// one subtraction and one comparison. Four groups a step, with an
// accumulator each, keep the comparisons free of a chain.
__attribute__((target("avx2"))) bool any_outside_avx2(const std::int64_t* data, idx_t rows, std::int64_t low,
                                                      std::int64_t high) noexcept
{
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    const auto width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    const __m256i shift = _mm256_set1_epi64x(static_cast<std::int64_t>(static_cast<std::uint64_t>(low) ^ top));
    const __m256i limit = _mm256_set1_epi64x(static_cast<std::int64_t>(width ^ top));
    __m256i out0 = _mm256_setzero_si256();
    __m256i out1 = _mm256_setzero_si256();
    __m256i out2 = _mm256_setzero_si256();
    __m256i out3 = _mm256_setzero_si256();
    idx_t r = 0;
    for (; r + 16 <= rows; r += 16) {
        out0 = _mm256_or_si256(out0, outside_of(data + r, shift, limit));
        out1 = _mm256_or_si256(out1, outside_of(data + r + 4, shift, limit));
        out2 = _mm256_or_si256(out2, outside_of(data + r + 8, shift, limit));
        out3 = _mm256_or_si256(out3, outside_of(data + r + 12, shift, limit));
    }
    for (; r + 4 <= rows; r += 4) {
        out0 = _mm256_or_si256(out0, outside_of(data + r, shift, limit));
    }
    const __m256i any = _mm256_or_si256(_mm256_or_si256(out0, out1), _mm256_or_si256(out2, out3));
    bool out = _mm256_testz_si256(any, any) == 0;
    for (; r < rows; ++r) {
        out = out || static_cast<std::uint64_t>(data[r]) - static_cast<std::uint64_t>(low) > width;
    }
    return out;
}

template <typename T>
bool typed_within(const scan_column_bounds& bounds, duckdb::Vector& vector, idx_t rows)
{
    if (vector.GetVectorType() == duckdb::VectorType::FLAT_VECTOR && duckdb::FlatVector::Validity(vector).AllValid()) {
        if constexpr (sizeof(T) == 8) {
            if (base::cpu_features().avx2) {
                return !any_outside_avx2(reinterpret_cast<const std::int64_t*>(duckdb::FlatVector::GetData<T>(vector)),
                                         rows, bounds.low, bounds.high);
            }
        }
        // The usual block: no NULL, so one pass over the values. A value is
        // inside when its distance above the low bound, unsigned, is at most
        // the width of the range; four lanes keep the pass free of a chain.
        using U = std::make_unsigned_t<T>;
        const T* data = duckdb::FlatVector::GetData<T>(vector);
        const auto low = static_cast<U>(static_cast<T>(bounds.low));
        const auto width = static_cast<U>(static_cast<U>(static_cast<T>(bounds.high)) - low);
        const auto out = [low, width](T v) { return static_cast<U>(static_cast<U>(v) - low) > width; };
        bool out0 = false;
        bool out1 = false;
        bool out2 = false;
        bool out3 = false;
        idx_t r = 0;
        for (; r + 4 <= rows; r += 4) {
            out0 |= out(data[r]);
            out1 |= out(data[r + 1]);
            out2 |= out(data[r + 2]);
            out3 |= out(data[r + 3]);
        }
        for (; r < rows; ++r) {
            out0 |= out(data[r]);
        }
        return !(out0 || out1 || out2 || out3);
    }
    duckdb::UnifiedVectorFormat format;
    vector.ToUnifiedFormat(rows, format);
    const T* data = duckdb::UnifiedVectorFormat::GetData<T>(format);
    const auto low = static_cast<T>(bounds.low);
    const auto high = static_cast<T>(bounds.high);
    bool inside = true;
    for (idx_t r = 0; r < rows; ++r) {
        const idx_t at = format.sel->get_index(r);
        if (!format.validity.RowIsValid(at)) {
            inside = inside && bounds.may_hold_null;
            continue;
        }
        inside = inside && data[at] >= low && data[at] <= high;
    }
    return inside;
}

} // namespace

std::optional<scan_column_bounds> engine_bounds(const duckdb::LogicalType& type, const heimdall::column_view& column)
{
    const auto range = range_of(type);
    if (!range) {
        return std::nullopt;
    }
    const auto stored = column.value_bounds();
    if (!stored) {
        return std::nullopt;
    }
    const double low = stored->min_value;
    const double high = stored->max_value;
    // Stored integers are whole numbers; anything else is not such a record.
    if (!(low <= high) || low < range->low || high > range->high || std::floor(low) != low ||
        std::floor(high) != high) {
        return std::nullopt;
    }
    return scan_column_bounds{static_cast<std::int64_t>(low), static_cast<std::int64_t>(high), stored->may_hold_null};
}

duckdb::BaseStatistics bounded_statistics(const duckdb::LogicalType& type, const scan_column_bounds& bounds)
{
    auto stats = duckdb::NumericStats::CreateUnknown(type);
    duckdb::NumericStats::SetMin(stats, duckdb::Value::BIGINT(bounds.low).DefaultCastAs(type));
    duckdb::NumericStats::SetMax(stats, duckdb::Value::BIGINT(bounds.high).DefaultCastAs(type));
    if (!bounds.may_hold_null) {
        stats.Set(duckdb::StatsInfo::CANNOT_HAVE_NULL_VALUES);
    }
    return stats;
}

bool within_bounds(const scan_column_bounds& bounds, duckdb::Vector& vector, idx_t rows)
{
    switch (vector.GetType().id()) {
    case LogicalTypeId::TINYINT: return typed_within<std::int8_t>(bounds, vector, rows);
    case LogicalTypeId::SMALLINT: return typed_within<std::int16_t>(bounds, vector, rows);
    case LogicalTypeId::INTEGER: return typed_within<std::int32_t>(bounds, vector, rows);
    case LogicalTypeId::BIGINT: return typed_within<std::int64_t>(bounds, vector, rows);
    case LogicalTypeId::UTINYINT: return typed_within<std::uint8_t>(bounds, vector, rows);
    case LogicalTypeId::USMALLINT: return typed_within<std::uint16_t>(bounds, vector, rows);
    case LogicalTypeId::UINTEGER: return typed_within<std::uint32_t>(bounds, vector, rows);
    case LogicalTypeId::UBIGINT: return typed_within<std::uint64_t>(bounds, vector, rows);
    default: return false;
    }
}

std::string bounds_changed_message(const std::string& table, const std::string& column)
{
    return fmt::format("pg_morvenic: table \"{}\" changed while the query ran: column \"{}\" holds a value outside "
                       "the range it had when the query was planned. Run the query again.",
                       table, column);
}

} // namespace query_engine
