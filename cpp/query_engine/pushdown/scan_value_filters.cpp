/*
 * Splits simple column-to-constant comparisons out of filter expressions and runs them over blocks
 * of rows, leaving in a selection vector the rows that pass. Planning goes through
 * `split_value_filters`, which turns each AND part it can into a flat filter record and hands back
 * the rest as an expression. At run time `select_value_filters` applies the records one after
 * another: the first pass reads every row and writes the selection, and later passes narrow it in
 * place. Each pass picks its value type and test once, then runs a loop compiled for that pair,
 * with AVX2 paths for dense columns without NULLs. Floats follow the engine's order throughout,
 * where NaN equals itself and lies above every number.
 */
#include "query_engine/pushdown/scan_value_filters.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/cpu_features.hpp"
#include "duckdb/common/types/vector.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_conjunction_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"

namespace query_engine {

namespace {

using duckdb::ExpressionType;
using duckdb::idx_t;
using duckdb::LogicalTypeId;
using duckdb::PhysicalType;

// Goes by the logical type, not the physical one: a DATE or a small DECIMAL is also stored as an
// integer, but is turned down here and its comparison stays an expression.
bool is_plain_number(const duckdb::LogicalType& type)
{
    switch (type.id()) {
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::FLOAT:
    case LogicalTypeId::DOUBLE: return true;
    default: return false;
    }
}

// The DISTINCT FROM comparisons are left out because they give an answer for NULL, while the
// passes below drop every NULL row whatever the test.
bool is_plain_comparison(ExpressionType type)
{
    switch (type) {
    case ExpressionType::COMPARE_EQUAL:
    case ExpressionType::COMPARE_NOTEQUAL:
    case ExpressionType::COMPARE_LESSTHAN:
    case ExpressionType::COMPARE_GREATERTHAN:
    case ExpressionType::COMPARE_LESSTHANOREQUALTO:
    case ExpressionType::COMPARE_GREATERTHANOREQUALTO: return true;
    default: return false;
    }
}

// Copies the value's bytes to the front of `filter.constant`, from where `select_typed` reads them
// back as the same T. Bytes past sizeof(T) stay as they were, and the duplicate check in
// `split_value_filters` compares those too.
template <typename T>
void store_constant(scan_value_filter& filter, const duckdb::Value& value)
{
    const T typed = value.GetValue<T>();
    std::memcpy(filter.constant, &typed, sizeof(T));
}

// Needs `filter.physical` to be set already, since that picks the width written. These cases must
// match those in `select_value_filters`, or a constant would be read back as another type than it
// was stored as.
bool store_constant(scan_value_filter& filter, const duckdb::Value& value)
{
    switch (filter.physical) {
    case PhysicalType::INT8: store_constant<std::int8_t>(filter, value); return true;
    case PhysicalType::INT16: store_constant<std::int16_t>(filter, value); return true;
    case PhysicalType::INT32: store_constant<std::int32_t>(filter, value); return true;
    case PhysicalType::INT64: store_constant<std::int64_t>(filter, value); return true;
    case PhysicalType::UINT8: store_constant<std::uint8_t>(filter, value); return true;
    case PhysicalType::UINT16: store_constant<std::uint16_t>(filter, value); return true;
    case PhysicalType::UINT32: store_constant<std::uint32_t>(filter, value); return true;
    case PhysicalType::UINT64: store_constant<std::uint64_t>(filter, value); return true;
    case PhysicalType::FLOAT: store_constant<float>(filter, value); return true;
    case PhysicalType::DOUBLE: store_constant<double>(filter, value); return true;
    default: return false;
    }
}

// A part `reference op constant` (either way round) as a value filter.
bool as_value_filter(const duckdb::Expression& part, scan_value_filter& filter)
{
    // A nested conjunction, an OR or a function call ends here, so the caller keeps such a part
    // whole.
    if (part.GetExpressionClass() != duckdb::ExpressionClass::BOUND_COMPARISON ||
        !is_plain_comparison(part.GetExpressionType())) {
        return false;
    }
    const auto& comparison = part.Cast<duckdb::BoundComparisonExpression>();
    const duckdb::Expression* column = comparison.left.get();
    const duckdb::Expression* constant = comparison.right.get();
    auto type = comparison.GetExpressionType();
    if (column == nullptr || constant == nullptr) {
        return false;
    }
    // Puts the column on the left and mirrors the operator with it: `5 < x` becomes `x > 5`. With
    // constants on both sides the swap still leaves a constant as `column`, which the next check
    // turns down.
    if (column->GetExpressionClass() == duckdb::ExpressionClass::BOUND_CONSTANT) {
        std::swap(column, constant);
        type = duckdb::FlipComparisonExpression(type);
    }
    // The column must be a bare reference. One wrapped in a cast is not a BOUND_REF, so its
    // comparison stays an expression.
    if (column->GetExpressionClass() != duckdb::ExpressionClass::BOUND_REF ||
        constant->GetExpressionClass() != duckdb::ExpressionClass::BOUND_CONSTANT) {
        return false;
    }
    return make_value_filter(column->Cast<duckdb::BoundReferenceExpression>().index, column->return_type, type,
                             constant->Cast<duckdb::BoundConstantExpression>().value, filter);
}

// The tests a pass makes. A comparison with a NaN constant is one of the
// last four: NaN equals NaN and is above every other value.
enum class test { eq, ne, lt, gt, le, ge, is_nan, not_nan, none, any };

// Whether v passes the test against c, without a branch: the outcome of a
// filter over real data is unpredictable.
template <test Test, typename T>
bool keeps(T v, T c)
{
    if constexpr (Test == test::is_nan) {
        return v != v;
    } else if constexpr (Test == test::not_nan) {
        return v == v;
    } else if constexpr (Test == test::none) {
        return false;
    } else if constexpr (Test == test::any) {
        return true;
    } else if constexpr (Test == test::eq) {
        return v == c;
    } else if constexpr (Test == test::ne) {
        // A NaN value is not equal to any number, so it passes here, as the engine's order wants.
        return !(v == c);
    } else if constexpr (Test == test::lt) {
        // False for a NaN value, which is right without further care: NaN lies above every number.
        // The same holds for `<=`.
        return v < c;
    } else if constexpr (Test == test::le) {
        return v <= c;
    } else if constexpr (std::is_floating_point_v<T>) {
        // A NaN value is above every number.
        if constexpr (Test == test::gt) {
            // The two outcomes are joined as ints with `|`, since `||` could bring back the branch
            // this function avoids.
            return static_cast<bool>(static_cast<int>(v > c) | static_cast<int>(v != v));
        } else {
            return static_cast<bool>(static_cast<int>(v >= c) | static_cast<int>(v != v));
        }
    } else if constexpr (Test == test::gt) {
        return v > c;
    } else {
        return v >= c;
    }
}

// The rows an equality tests together before it selects any of them.
constexpr idx_t selective_run = 32;

// The first run of `selective_run` rows from `row` on (runs start at `row`,
// each a whole run before `end`) that holds a value equal to `c`, or the
// start of the first run that does not fit before `end`. One function per
// width and kind of value: integers equal bit for bit, floats as IEEE
// numbers (so -0.0 equals 0.0; `c` is never NaN here).
__attribute__((target("avx2"))) idx_t next_equal_run(const std::int64_t* data, idx_t row, idx_t end,
                                                     std::int64_t c) noexcept
{
    // The broadcast compares whole 64-bit patterns, so unsigned values can go through this signed
    // version too. Call it only after checking for AVX2 at run time.
    const __m256i wanted = _mm256_set1_epi64x(c);
    for (; row + selective_run <= end; row += selective_run) {
        __m256i any = _mm256_setzero_si256();
        for (idx_t k = 0; k < selective_run; k += 4) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + row + k));
            any = _mm256_or_si256(any, _mm256_cmpeq_epi64(v, wanted));
        }
        // testz gives 1 when no bit is set, so 0 means at least one of the 32 rows matched. Which
        // one is left to the caller, which goes over the run row by row.
        if (_mm256_testz_si256(any, any) == 0) {
            return row;
        }
    }
    // No full run is left. From row 0 with end 100 and no match, the runs at 0, 32 and 64 are
    // passed over and 96 is returned; the caller sees that 96 + 32 > 100 and tests the last 4 rows
    // itself.
    return row;
}

// Takes 8 values per vector, so a run of 32 costs four compares instead of eight.
__attribute__((target("avx2"))) idx_t next_equal_run(const std::int32_t* data, idx_t row, idx_t end,
                                                     std::int32_t c) noexcept
{
    const __m256i wanted = _mm256_set1_epi32(c);
    for (; row + selective_run <= end; row += selective_run) {
        __m256i any = _mm256_setzero_si256();
        for (idx_t k = 0; k < selective_run; k += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + row + k));
            any = _mm256_or_si256(any, _mm256_cmpeq_epi32(v, wanted));
        }
        if (_mm256_testz_si256(any, any) == 0) {
            return row;
        }
    }
    return row;
}

__attribute__((target("avx2"))) idx_t next_equal_run(const double* data, idx_t row, idx_t end, double c) noexcept
{
    const __m256d wanted = _mm256_set1_pd(c);
    for (; row + selective_run <= end; row += selective_run) {
        __m256d any = _mm256_setzero_pd();
        for (idx_t k = 0; k < selective_run; k += 4) {
            // EQ_OQ is false when either side is NaN, so NaN values never make a run look like a
            // match.
            any = _mm256_or_pd(any, _mm256_cmp_pd(_mm256_loadu_pd(data + row + k), wanted, _CMP_EQ_OQ));
        }
        // Each lane is all ones or all zeros after the compares, so its sign bit alone tells
        // whether it matched.
        if (_mm256_movemask_pd(any) != 0) {
            return row;
        }
    }
    return row;
}

__attribute__((target("avx2"))) idx_t next_equal_run(const float* data, idx_t row, idx_t end, float c) noexcept
{
    const __m256 wanted = _mm256_set1_ps(c);
    for (; row + selective_run <= end; row += selective_run) {
        __m256 any = _mm256_setzero_ps();
        for (idx_t k = 0; k < selective_run; k += 8) {
            any = _mm256_or_ps(any, _mm256_cmp_ps(_mm256_loadu_ps(data + row + k), wanted, _CMP_EQ_OQ));
        }
        if (_mm256_movemask_ps(any) != 0) {
            return row;
        }
    }
    return row;
}

// The type whose `next_equal_run` serves values of T, or void.
template <typename T>
using run_type = std::conditional_t<
    std::is_same_v<T, float> || std::is_same_v<T, double>, T,
    std::conditional_t<std::is_integral_v<T> && sizeof(T) == 8, std::int64_t,
                       std::conditional_t<std::is_integral_v<T> && sizeof(T) == 4, std::int32_t, void>>>;

// For each mask of 8 rows, the lanes whose bits are set, in order, and how
// many there are: the selected rows of 8 are then written with one store.
struct lane_order_table {
    // Entries past the count stay 0. `select_masked` stores them along with the real ones, but
    // does not count them.
    std::uint8_t lanes[256][8] = {};
    std::uint8_t counts[256] = {};
};

// For mask 165 (bits 0, 2, 5 and 7) the row of `lanes` becomes 0, 2, 5, 7, 0, 0, 0, 0 and the
// count 4. Lanes are taken from low to high, which keeps the selected rows in ascending order.
constexpr lane_order_table make_lane_order()
{
    lane_order_table table;
    for (unsigned mask = 0; mask < 256; ++mask) {
        std::uint8_t count = 0;
        for (std::uint8_t lane = 0; lane < 8; ++lane) {
            if ((mask >> lane) & 1U) {
                table.lanes[mask][count++] = lane;
            }
        }
        table.counts[mask] = count;
    }
    return table;
}

// Built at compile time, so the passes only read it and threads can share it without locking.
constexpr lane_order_table lane_order = make_lane_order();

// The tests `select_masked` makes 8 rows at a time: those that keep a
// large share of the rows, whose outcome per row no branch predicts.
template <typename T, test Test>
inline constexpr bool masked_test =
    (std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int32_t> ||
     std::is_same_v<T, std::int64_t>)&&(Test == test::ne || Test == test::lt || Test == test::gt || Test == test::le ||
                                        Test == test::ge || (Test == test::not_nan && std::is_floating_point_v<T>));

// The lanes of `v` that pass the test against `c`, as `keeps` decides.
template <test Test>
__attribute__((target("avx2"))) inline __m256 passing_lanes(__m256 v, __m256 c) noexcept
{
    // The unordered form NEQ_UQ is true for a NaN value, matching `!(v == c)` in `keeps`. An
    // ordered compare would drop those rows.
    if constexpr (Test == test::ne) {
        return _mm256_cmp_ps(v, c, _CMP_NEQ_UQ);
    } else if constexpr (Test == test::lt) {
        return _mm256_cmp_ps(v, c, _CMP_LT_OQ);
    } else if constexpr (Test == test::le) {
        return _mm256_cmp_ps(v, c, _CMP_LE_OQ);
    } else if constexpr (Test == test::gt) {
        // An ordered greater-than is false for NaN, so the lanes where v is unordered with itself,
        // the NaN ones, are added by hand.
        return _mm256_or_ps(_mm256_cmp_ps(v, c, _CMP_GT_OQ), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    } else if constexpr (Test == test::ge) {
        return _mm256_or_ps(_mm256_cmp_ps(v, c, _CMP_GE_OQ), _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    } else {
        // What remains is `not_nan`: a value is ordered with itself unless it is NaN. `c` plays no
        // part.
        return _mm256_cmp_ps(v, v, _CMP_ORD_Q);
    }
}

// Four lanes of doubles, under the same NaN rules as the float version. The two must stay in step
// with `keeps`, which finishes the tail rows of the same block.
template <test Test>
__attribute__((target("avx2"))) inline __m256d passing_lanes(__m256d v, __m256d c) noexcept
{
    if constexpr (Test == test::ne) {
        return _mm256_cmp_pd(v, c, _CMP_NEQ_UQ);
    } else if constexpr (Test == test::lt) {
        return _mm256_cmp_pd(v, c, _CMP_LT_OQ);
    } else if constexpr (Test == test::le) {
        return _mm256_cmp_pd(v, c, _CMP_LE_OQ);
    } else if constexpr (Test == test::gt) {
        return _mm256_or_pd(_mm256_cmp_pd(v, c, _CMP_GT_OQ), _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
    } else if constexpr (Test == test::ge) {
        return _mm256_or_pd(_mm256_cmp_pd(v, c, _CMP_GE_OQ), _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
    } else {
        return _mm256_cmp_pd(v, v, _CMP_ORD_Q);
    }
}

// The same for signed integers, given `v > c` (`greater`), `c > v` (`less`)
// and `v == c` (`equal`) as lane masks.
template <test Test>
__attribute__((target("avx2"))) inline __m256i passing_lanes(__m256i greater, __m256i less, __m256i equal) noexcept
{
    // AVX2 has only greater-than and equality for integers, so the other tests are made by
    // flipping all bits of a mask. For v = 5 and c = 5 `greater` is zero, and its complement lets
    // the row pass `<=`.
    const __m256i all = _mm256_set1_epi32(-1);
    if constexpr (Test == test::ne) {
        return _mm256_xor_si256(equal, all);
    } else if constexpr (Test == test::lt) {
        return less;
    } else if constexpr (Test == test::le) {
        return _mm256_xor_si256(greater, all);
    } else if constexpr (Test == test::gt) {
        return greater;
    } else {
        return _mm256_xor_si256(less, all);
    }
}

// The bits of the rows [row, row + 8) that pass, row k of them at bit k.
template <typename T, test Test>
__attribute__((target("avx2"))) inline unsigned passing_mask(const T* data, T c) noexcept
{
    // Reads 8 values from `data` on, so the caller must have that many left.
    if constexpr (std::is_same_v<T, float>) {
        const __m256 lanes = passing_lanes<Test>(_mm256_loadu_ps(data), _mm256_set1_ps(c));
        return static_cast<unsigned>(_mm256_movemask_ps(lanes));
    } else if constexpr (std::is_same_v<T, double>) {
        const __m256d wanted = _mm256_set1_pd(c);
        const auto low = static_cast<unsigned>(_mm256_movemask_pd(passing_lanes<Test>(_mm256_loadu_pd(data), wanted)));
        const auto high =
            static_cast<unsigned>(_mm256_movemask_pd(passing_lanes<Test>(_mm256_loadu_pd(data + 4), wanted)));
        // The second four rows go to bits 4 to 7. If rows 0, 1 and 7 pass, low is 3 and high is 8,
        // giving 3 + 128 = 131.
        return low | (high << 4);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
        const __m256i wanted = _mm256_set1_epi32(c);
        // These compares are signed, which is why `masked_test` admits no unsigned type.
        const __m256i lanes = passing_lanes<Test>(_mm256_cmpgt_epi32(v, wanted), _mm256_cmpgt_epi32(wanted, v),
                                                  _mm256_cmpeq_epi32(v, wanted));
        // The cast only relabels the bits, so that the float movemask can take one sign bit from
        // each 32-bit lane.
        return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(lanes)));
    } else {
        const __m256i wanted = _mm256_set1_epi64x(c);
        unsigned mask = 0;
        for (int half = 0; half < 2; ++half) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 4 * half));
            const __m256i lanes = passing_lanes<Test>(_mm256_cmpgt_epi64(v, wanted), _mm256_cmpgt_epi64(wanted, v),
                                                      _mm256_cmpeq_epi64(v, wanted));
            mask |= static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(lanes))) << (4 * half);
        }
        return mask;
    }
}

// Selects the passing rows of [0, n) 8 at a time, up to the last whole 8,
// into `selected` (which holds at least n entries); returns the rows it
// went through and, in `kept`, how many it selected. The 8 entries stored
// at `kept` never reach past the rows gone through.
template <typename T, test Test>
__attribute__((target("avx2"))) idx_t select_masked(const T* data, T c, idx_t n, duckdb::sel_t* selected,
                                                    idx_t& kept) noexcept
{
    idx_t row = 0;
    idx_t count = 0;
    for (; row + 8 <= n; row += 8) {
        const unsigned mask = passing_mask<T, Test>(data + row, c);
        // Loads exactly the 8 bytes of this mask's row in the table.
        const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lane_order.lanes[mask]));
        // Widens the lane numbers to 32 bits and adds the block's first row. With row 16 and mask
        // 5 the entries are 16 and 18, then six leftover 16s. The row must fit a signed 32-bit
        // int, which the caller checks through n.
        const __m256i rows = _mm256_add_epi32(_mm256_cvtepu8_epi32(lanes), _mm256_set1_epi32(static_cast<int>(row)));
        // Stores all 8 entries whatever the mask. `count` is at most `row`, so the store ends by
        // row + 8, which is within n; the next store begins at the new count and writes over the
        // leftovers.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(selected + count), rows);
        count += lane_order.counts[mask];
    }
    kept = count;
    return row;
}

// One pass over the rows (all of them on the first pass, else those still
// selected) for one test.
template <typename T, test Test>
idx_t select_with(const duckdb::UnifiedVectorFormat& format, T c, idx_t n, bool first,
                  duckdb::SelectionVector& selection, idx_t count)
{
    const T* data = duckdb::UnifiedVectorFormat::GetData<T>(format);
    // Without a selection of its own the vector keeps row r at position r, so the values can be
    // read as one plain array.
    const bool flat = !format.sel->IsSet();
    const bool all_valid = format.validity.AllValid();
    idx_t kept = 0;
    // The vector paths need consecutive rows and no NULLs. A later pass reads scattered rows, so
    // it takes the general loop even over a flat column.
    if (first && flat && all_valid) {
        idx_t row = 0;
        if constexpr (Test == test::eq && !std::is_void_v<run_type<T>>) {
            if (base::cpu_features().avx2) {
                using R = run_type<T>;
                const auto* values = reinterpret_cast<const R*>(data);
                R wanted;
                // Copies the bits unchanged, so an unsigned constant above the signed range still
                // matches its own pattern.
                std::memcpy(&wanted, &c, sizeof(R));
                for (;;) {
                    row = next_equal_run(values, row, n, wanted);
                    // Means that the search ran out of full runs, not that it found one. `row`
                    // then marks where the tail loop takes over.
                    if (row + selective_run > n) {
                        break;
                    }
                    for (idx_t k = 0; k < selective_run; ++k) {
                        // Writes every row and moves `kept` on only for those that pass, so a
                        // failing row is overwritten by the next. This needs no branch, and `kept`
                        // never gets ahead of the row being tested.
                        selection.set_index(kept, row + k);
                        kept += static_cast<idx_t>(keeps<Test>(data[row + k], c));
                    }
                    row += selective_run;
                }
            }
        }
        if constexpr (masked_test<T, Test>) {
            // The limit on n keeps row numbers within the 32-bit sums of `select_masked`. Without
            // AVX2 `row` stays 0 and the tail loop tests the whole block.
            if (base::cpu_features().avx2 && n <= std::numeric_limits<std::int32_t>::max()) {
                row = select_masked<T, Test>(data, c, n, selection.data(), kept);
            }
        }
        // Serves the 8 and 16-bit integers, the NaN test and machines without AVX2. After the AVX2
        // search fewer than 32 rows remain, so the loop does not start.
        if constexpr (Test == test::eq || Test == test::is_nan) {
            // An equality keeps few rows of most blocks: a run of rows none
            // of which passes is passed over after one test of them all,
            // which the compiler makes a few vector compares.
            for (; row + selective_run <= n; row += selective_run) {
                bool any = false;
                for (idx_t k = 0; k < selective_run; ++k) {
                    any |= keeps<Test>(data[row + k], c);
                }
                if (!any) {
                    continue;
                }
                for (idx_t k = 0; k < selective_run; ++k) {
                    selection.set_index(kept, row + k);
                    kept += static_cast<idx_t>(keeps<Test>(data[row + k], c));
                }
            }
        }
        // Picks up at `row` and `kept` wherever the faster paths stopped, and so must agree with
        // them on every value.
        for (; row < n; ++row) {
            selection.set_index(kept, row);
            kept += static_cast<idx_t>(keeps<Test>(data[row], c));
        }
        return kept;
    }
    const idx_t rows = first ? n : count;
    for (idx_t k = 0; k < rows; ++k) {
        const idx_t row = first ? k : selection.get_index(k);
        // `row` counts rows of the block and `at` is where the value is stored. If a dictionary
        // puts row 3 at position 7, value and validity are read at 7, but 3 goes into the
        // selection, since the next filter's column has its own mapping.
        const idx_t at = flat ? row : format.sel->get_index(row);
        const bool valid = all_valid || format.validity.RowIsValid(at);
        // Written before the test: kept never passes k, so the entries still
        // to be read are untouched.
        selection.set_index(kept, row);
        // A NULL row is dropped under every test, even `any`, and its stored value is not
        // compared.
        kept += static_cast<idx_t>(valid && keeps<Test>(data[at], c));
    }
    return kept;
}

// The test of a comparison with c.
template <typename T>
test test_of(ExpressionType comparison, T c)
{
    // A NaN constant cannot go through the usual operators, which would call it unequal to itself.
    // Since NaN is the highest value, `x > NaN` keeps nothing, `x <= NaN` keeps every row that is
    // not NULL, and `x >= NaN` keeps just the NaNs.
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(c)) {
            switch (comparison) {
            case ExpressionType::COMPARE_EQUAL: return test::is_nan;
            case ExpressionType::COMPARE_NOTEQUAL: return test::not_nan;
            case ExpressionType::COMPARE_LESSTHAN: return test::not_nan;
            case ExpressionType::COMPARE_GREATERTHAN: return test::none;
            case ExpressionType::COMPARE_LESSTHANOREQUALTO: return test::any;
            default: return test::is_nan;
            }
        }
    }
    switch (comparison) {
    case ExpressionType::COMPARE_EQUAL: return test::eq;
    case ExpressionType::COMPARE_NOTEQUAL: return test::ne;
    case ExpressionType::COMPARE_LESSTHAN: return test::lt;
    case ExpressionType::COMPARE_GREATERTHAN: return test::gt;
    case ExpressionType::COMPARE_LESSTHANOREQUALTO: return test::le;
    default: return test::ge;
    }
}

// Turns the comparison, known only at run time, into a template argument, so the choice is made
// once per filter and block and not for each row.
template <typename T>
idx_t select_typed(const scan_value_filter& filter, const duckdb::UnifiedVectorFormat& format, idx_t n, bool first,
                   duckdb::SelectionVector& selection, idx_t count)
{
    T c;
    std::memcpy(&c, filter.constant, sizeof(T));
    switch (test_of(filter.comparison, c)) {
    case test::eq: return select_with<T, test::eq>(format, c, n, first, selection, count);
    case test::ne: return select_with<T, test::ne>(format, c, n, first, selection, count);
    case test::lt: return select_with<T, test::lt>(format, c, n, first, selection, count);
    case test::gt: return select_with<T, test::gt>(format, c, n, first, selection, count);
    case test::le: return select_with<T, test::le>(format, c, n, first, selection, count);
    case test::ge: return select_with<T, test::ge>(format, c, n, first, selection, count);
    case test::is_nan: return select_with<T, test::is_nan>(format, c, n, first, selection, count);
    case test::not_nan: return select_with<T, test::not_nan>(format, c, n, first, selection, count);
    case test::none: return select_with<T, test::none>(format, c, n, first, selection, count);
    default: return select_with<T, test::any>(format, c, n, first, selection, count);
    }
}

} // namespace

bool make_value_filter(duckdb::idx_t position, const duckdb::LogicalType& type, duckdb::ExpressionType comparison,
                       const duckdb::Value& constant, scan_value_filter& filter)
{
    // The constant must have exactly the column's type: a BIGINT constant against an INTEGER
    // column is refused, not narrowed. A NULL constant is refused too, as the record has no way to
    // hold one. `filter` is untouched when this check fails.
    if (!is_plain_comparison(comparison) || constant.IsNull() || !is_plain_number(type) || constant.type() != type) {
        return false;
    }
    filter.position = position;
    filter.comparison = comparison;
    filter.physical = type.InternalType();
    return store_constant(filter, constant);
}

// Adds to `filters`, which may already hold entries from earlier calls, and leaves `expression` as
// it is. For `a > 5 AND b = 3 AND f(c)` it appends two filters and returns a copy of `f(c)`; null
// means that nothing is left to evaluate.
std::unique_ptr<duckdb::Expression> split_value_filters(const duckdb::Expression& expression,
                                                        std::vector<scan_value_filter>& filters)
{
    std::vector<const duckdb::Expression*> parts;
    // Only the top AND is taken apart, because a row must pass each of its parts. An AND nested
    // inside it goes to the rest as one piece.
    if (expression.GetExpressionType() == ExpressionType::CONJUNCTION_AND &&
        expression.GetExpressionClass() == duckdb::ExpressionClass::BOUND_CONJUNCTION) {
        for (const auto& child : expression.Cast<duckdb::BoundConjunctionExpression>().children) {
            parts.push_back(child.get());
        }
    } else {
        parts.push_back(&expression);
    }
    duckdb::vector<duckdb::unique_ptr<duckdb::Expression>> rest;
    for (const auto* part : parts) {
        scan_value_filter filter;
        if (part != nullptr && as_value_filter(*part, filter)) {
            // A comparison given twice (the engine hands a filter over both
            // as a pushed filter and as a complex one) is tested once: the
            // second test would keep every row the first kept.
            const auto same = [&filter](const scan_value_filter& other) {
                // Constants are compared as bytes, so two NaNs with the same bits count as the
                // same. 0.0 and -0.0 do not, which costs a second pass but does not change the
                // rows kept.
                return other.position == filter.position && other.comparison == filter.comparison &&
                       other.physical == filter.physical &&
                       std::memcmp(other.constant, filter.constant, sizeof(filter.constant)) == 0;
            };
            if (std::none_of(filters.begin(), filters.end(), same)) {
                filters.push_back(filter);
            }
        } else if (part != nullptr) {
            rest.push_back(part->Copy());
        }
    }
    if (rest.empty()) {
        return nullptr;
    }
    // A single part is returned bare, without a conjunction of one child around it.
    if (rest.size() == 1) {
        return std::move(rest.front());
    }
    auto all = std::make_unique<duckdb::BoundConjunctionExpression>(ExpressionType::CONJUNCTION_AND);
    for (auto& part : rest) {
        all->children.push_back(std::move(part));
    }
    return all;
}

// Returns how many rows passed, with their numbers in ascending order at the front of `selection`,
// which needs room for all rows of the chunk. With no filters the count is the chunk's size and
// `selection` is not written. The order of the filters changes the cost, not the result.
idx_t select_value_filters(const std::vector<scan_value_filter>& filters, duckdb::DataChunk& chunk,
                           duckdb::SelectionVector& selection)
{
    const idx_t n = chunk.size();
    idx_t count = n;
    bool first = true;
    for (const auto& filter : filters) {
        duckdb::UnifiedVectorFormat format;
        // Covers all n rows even on later passes, because the selection holds row numbers of the
        // whole chunk.
        chunk.data[filter.position].ToUnifiedFormat(n, format);
        switch (filter.physical) {
        case PhysicalType::INT8: count = select_typed<std::int8_t>(filter, format, n, first, selection, count); break;
        case PhysicalType::INT16: count = select_typed<std::int16_t>(filter, format, n, first, selection, count); break;
        case PhysicalType::INT32: count = select_typed<std::int32_t>(filter, format, n, first, selection, count); break;
        case PhysicalType::INT64: count = select_typed<std::int64_t>(filter, format, n, first, selection, count); break;
        case PhysicalType::UINT8: count = select_typed<std::uint8_t>(filter, format, n, first, selection, count); break;
        case PhysicalType::UINT16:
            count = select_typed<std::uint16_t>(filter, format, n, first, selection, count);
            break;
        case PhysicalType::UINT32:
            count = select_typed<std::uint32_t>(filter, format, n, first, selection, count);
            break;
        case PhysicalType::UINT64:
            count = select_typed<std::uint64_t>(filter, format, n, first, selection, count);
            break;
        case PhysicalType::FLOAT: count = select_typed<float>(filter, format, n, first, selection, count); break;
        case PhysicalType::DOUBLE: count = select_typed<double>(filter, format, n, first, selection, count); break;
        default: break;
        }
        // From here on `selection` holds the surviving rows, and `count` says how many of its
        // entries the next pass may read.
        first = false;
        // No later filter can bring a row back, so the remaining columns need not be read.
        if (count == 0) {
            break;
        }
    }
    return count;
}

} // namespace query_engine
