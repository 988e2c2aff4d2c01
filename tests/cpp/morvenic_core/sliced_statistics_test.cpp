// Statistics of columns large enough to be counted by several workers,
// against a plain model that keys every value by its decimal or "%f" text,
// counts it in a map and sums in row order. The slices split the rows at
// fixed fractions: the cases put ties, equal texts, signed zeros and
// extremes on both sides of those cuts.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "async/bg_queue_promise.hpp"
#include "async/promise.hpp"
#include "async/queue.hpp"
#include "datafile_test_support.hpp"
#include "icm/vector.hpp"
#include "morvenic_core/statistics_computation.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/type.hpp"

namespace {

using morvenic_core::column_statistics;
using morvenic_core::most_common_value;

std::uint64_t mix(std::uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

template <typename T>
std::uint64_t value_bits(T v)
{
    if constexpr (std::is_same_v<T, float>) {
        return std::bit_cast<std::uint32_t>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return std::bit_cast<std::uint64_t>(v);
    } else {
        return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v));
    }
}

// The record as one pass over the values in row order gives it: texts as
// keys, the first value of each, NaN counted as a null.
template <typename T>
column_statistics model(const std::vector<T>& items)
{
    struct group {
        most_common_value::value_type value;
        std::uint64_t count;
        std::size_t first;
    };
    column_statistics s;
    s.row_count = items.size();
    s.total_bytes = items.size() * sizeof(T);
    std::map<std::string, group> groups;
    std::string registers(128, '\0');
    double least = std::numeric_limits<double>::max();
    double most = -least;
    double sum = 0;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const T v = items[i];
        char printed[400];
        most_common_value::value_type value;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) {
                ++s.null_count;
                continue;
            }
            std::snprintf(printed, sizeof(printed), "d%f", static_cast<double>(v));
            value = static_cast<double>(v);
        } else if constexpr (std::is_signed_v<T>) {
            std::snprintf(printed, sizeof(printed), "i%lld", static_cast<long long>(v));
            value = static_cast<std::int64_t>(v);
        } else {
            std::snprintf(printed, sizeof(printed), "u%llu", static_cast<unsigned long long>(v));
            value = static_cast<std::uint64_t>(v);
        }
        auto [it, inserted] = groups.try_emplace(printed, group{value, 0, i});
        ++it->second.count;
        const double d = static_cast<double>(v);
        least = std::min(least, d);
        most = std::max(most, d);
        sum += d;
        const auto h = mix(value_bits(v));
        const auto rank = static_cast<char>(std::countl_zero((h << 7) | 0x40) + 1);
        registers[h >> 57] = std::max(registers[h >> 57], rank);
        ++seen;
    }
    if (seen == 0) {
        return s;
    }
    s.min_value = least;
    s.max_value = most;
    s.sum_value = sum;
    s.hll_sketch = registers;
    std::vector<group> ordered;
    for (const auto& [text, g] : groups) {
        ordered.push_back(g);
    }
    std::sort(ordered.begin(), ordered.end(), [](const group& a, const group& b) {
        return a.count != b.count ? a.count > b.count : a.first < b.first;
    });
    ordered.resize(std::min<std::size_t>(ordered.size(), 10));
    for (const auto& g : ordered) {
        s.most_common_vals.push_back({g.value, g.count});
    }
    return s;
}

nd::type scalar_of(nd::dtype d)
{
    return nd::type(nd::scalar_type(d));
}

// The statistics computed the way a commit does, on a worker of the general
// queue.
template <typename T>
column_statistics computed_on_a_worker(const std::vector<T>& items)
{
    auto data = nd::impl::make_vector_array(icm::vector<T>(items.begin(), items.end()));
    return async::to_std_future(
               async::run_on_bg_queue(
                   async::general_bg_queue(),
                   [data] { return morvenic_core::compute_column_statistics(data, scalar_of(data.dtype())); }))
        .get();
}

void expect_same(const column_statistics& got, const column_statistics& expected)
{
    EXPECT_EQ(got.row_count, expected.row_count);
    EXPECT_EQ(got.null_count, expected.null_count);
    EXPECT_EQ(got.total_bytes, expected.total_bytes);
    ASSERT_EQ(got.min_value.has_value(), expected.min_value.has_value());
    if (expected.min_value) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*got.min_value), std::bit_cast<std::uint64_t>(*expected.min_value));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*got.max_value), std::bit_cast<std::uint64_t>(*expected.max_value));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*got.sum_value), std::bit_cast<std::uint64_t>(*expected.sum_value));
    }
    EXPECT_EQ(got.hll_sketch, expected.hll_sketch);
    ASSERT_EQ(got.most_common_vals.size(), expected.most_common_vals.size());
    for (std::size_t k = 0; k < expected.most_common_vals.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& g = got.most_common_vals[k];
        const auto& e = expected.most_common_vals[k];
        EXPECT_EQ(g.count, e.count);
        ASSERT_EQ(g.value.index(), e.value.index());
        if (const auto* d = std::get_if<double>(&e.value)) {
            // -0.0 and 0.0 print apart and are told apart by their bits.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(g.value)), std::bit_cast<std::uint64_t>(*d));
        } else {
            EXPECT_EQ(g.value, e.value);
        }
    }
}

std::uint64_t xorshift(std::uint64_t& state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Positions on both sides of the cuts that 2 to 8 slices make.
std::vector<std::size_t> near_cuts(std::size_t count)
{
    std::vector<std::size_t> at;
    for (std::size_t slices = 2; slices <= 8; ++slices) {
        for (std::size_t s = 1; s < slices; ++s) {
            const auto cut = count * s / slices;
            at.push_back(cut - 1);
            at.push_back(cut);
        }
    }
    return at;
}

constexpr std::size_t rows = 300000;

// Distinct values with pairs of equal ones whose first halves lie in
// different slices: more tied pairs than the ten kept, so that the cut
// among equal counts decides by first sight across the slices.
std::vector<std::int64_t> ties_across_cuts()
{
    std::vector<std::int64_t> v(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        v[i] = static_cast<std::int64_t>(i) * 3 - 400000;
    }
    const auto cuts = near_cuts(rows);
    for (std::size_t k = 0; k + 1 < cuts.size(); k += 2) {
        v[cuts[k + 1]] = v[cuts[k]];
    }
    // A pair whose first lies last in the rows ties with the others but
    // loses the cut.
    v[rows - 1] = v[rows - 2];
    return v;
}

TEST(sliced_statistics, integers_match_the_model)
{
    const datafile_test::with_background_queue pool;
    struct integer_case {
        std::string name;
        std::function<void()> check;
    };
    const std::vector<integer_case> cases = {
        {"int64 ties across the cuts",
         [] {
             const auto v = ties_across_cuts();
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int64 in 100 groups",
         [] {
             std::vector<std::int64_t> v(rows);
             std::uint64_t state = 7;
             for (auto& x : v) {
                 x = static_cast<std::int64_t>(xorshift(state) % 100);
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // Few enough keys for each slice's own table, but more than one
        // thread counts fastest: every key as often as the others, so the
        // ten kept are those first seen.
        {"int64 in 1500 groups of equal counts",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int64_t>((i * 7919) % 1500) - 700;
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int64 extremes in few groups",
         [] {
             const std::int64_t few[] = {std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max(), 0, -1};
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = few[(i * 7 + i / 1000) % 4];
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int64 extremes among distinct values",
         [] {
             std::vector<std::int64_t> v(rows);
             std::uint64_t state = 99;
             for (auto& x : v) {
                 x = static_cast<std::int64_t>(xorshift(state));
             }
             for (const auto at : near_cuts(rows)) {
                 v[at] =
                     at % 2 == 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int16 dense range, most counted at both ends",
         [] {
             std::vector<std::int16_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int16_t>(static_cast<std::int64_t>(i * 40503 % 65536) - 32768);
             }
             for (std::size_t i = 0; i < 40; ++i) {
                 v[rows / 2 + i] = i % 2 == 0 ? std::int16_t{-32768} : std::int16_t{32767};
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"uint64 spread over the whole range",
         [] {
             std::vector<std::uint64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = (i % 150000) * 0x9E3779B97F4A7C15ULL;
             }
             v[rows - 3] = std::numeric_limits<std::uint64_t>::max();
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int32 all equal but one",
         [] {
             std::vector<std::int32_t> v(rows, -5);
             v[rows / 3] = 6;
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // The first few thousand values hold few keys close together; later
        // ones fall next to them, at both edges of the room around them and
        // far away, and tie with them on counts.
        {"int64 few close keys first, then others near and far",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = 1000 + static_cast<std::int64_t>((i * 37) % 100);
             }
             const std::int64_t later[] = {999, 1100, 600, 1500, 88, 2100, -3, 1 << 20, -(1 << 20)};
             std::size_t k = 0;
             for (std::size_t i = 5000; i < rows; i += 97) {
                 v[i] = later[k++ % 9];
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // The same start, then too many distinct keys for the slices'
        // tables, spread too widely for a count per key: the most common
        // keys are those of the start.
        {"int64 few close keys first, then distinct values over the whole range",
         [] {
             std::vector<std::int64_t> v(rows);
             std::uint64_t state = 5;
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = i < 5000 || i % 3 == 0 ? static_cast<std::int64_t>(i % 50) - 20
                                               : static_cast<std::int64_t>(xorshift(state));
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // Every value once over a narrow range: each count is 1, and the ten
        // kept are the first ten values.
        {"int64 distinct values over a narrow range",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int64_t>((i * 7919) % rows) - 1000;
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // The same but for one repeat, each in a case of its own: a value
        // that the first and the last slices each hold once (neither slice
        // alone sees it twice), or one that a slice holds at two
        // neighbouring rows.
        {"int64 distinct values but for one held by the first and the last slices",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int64_t>((i * 7919) % rows) - 1000;
             }
             v[rows - 1] = v[3];
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int64 distinct values but for one held twice in a slice",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int64_t>((i * 7919) % rows) - 1000;
             }
             v[rows / 2 + 1] = v[rows / 2];
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // The same with one repeat held by two slices, of a key at either
        // end of the range or next to a 64-key boundary past its least,
        // each in a case of its own: the slices' bitmaps, each placed at its
        // own least key, meet at that key's bit alone.
        {"int64 distinct values but for one repeat across slices at word boundaries",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int64_t>((i * 7919) % rows) - 1000;
             }
             for (const std::int64_t offset : {0, 1, 63, 64, 65, 127, 128, static_cast<int>(rows) - 1}) {
                 SCOPED_TRACE(offset);
                 auto repeated = v;
                 const auto first = static_cast<std::size_t>(
                     std::find(repeated.begin(), repeated.end(), offset - 1000) - repeated.begin());
                 repeated[(first + rows / 2) % rows] = offset - 1000;
                 expect_same(computed_on_a_worker(repeated), model(repeated));
             }
         }},
        // Distinct values in a narrow range but for repeats that first show
        // near the end: every value is walked before the kept ones are seen.
        {"int64 distinct values, the repeated ones first seen last",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<std::int64_t>((i * 7919) % rows);
             }
             for (std::size_t i = 0; i < 30; ++i) {
                 v[i * 101] = v[rows - 1 - i % 12];
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // Distinct values in a narrow range, counted in parts of it cut at
        // powers of two from the least: the repeated ones lie on both sides
        // of every such offset, some tied across the cuts.
        {"int64 narrow range, repeats on both sides of every power-of-two offset",
         [] {
             constexpr std::int64_t least = -123457;
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = least + static_cast<std::int64_t>((i * 7919) % rows);
             }
             std::size_t at = 1;
             for (std::int64_t power = 2; power < static_cast<std::int64_t>(rows); power *= 2) {
                 for (const std::int64_t offset : {power - 1, power}) {
                     const auto repeats = static_cast<std::size_t>(2 + (offset % 3));
                     for (std::size_t r = 0; r < repeats; ++r) {
                         v[(at * 104729) % rows] = least + offset;
                         ++at;
                     }
                 }
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"uint64 few keys at the top of the range",
         [] {
             std::vector<std::uint64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = std::numeric_limits<std::uint64_t>::max() - (i * 13) % 40;
             }
             v[rows / 2] = 3;
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int64 few keys at the bottom of the range",
         [] {
             std::vector<std::int64_t> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>((i * 13) % 40);
             }
             v[rows / 2] = std::numeric_limits<std::int64_t>::max();
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"int8 and uint16 in few groups",
         [] {
             std::vector<std::int8_t> small(rows);
             std::vector<std::uint16_t> wide(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 small[i] = static_cast<std::int8_t>(static_cast<std::int64_t>((i * 11) % 256) - 128);
                 wide[i] = static_cast<std::uint16_t>(65535 - (i * 11) % 200);
             }
             expect_same(computed_on_a_worker(small), model(small));
             expect_same(computed_on_a_worker(wide), model(wide));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(sliced_statistics, floating_values_match_the_model_that_prints_each)
{
    const datafile_test::with_background_queue pool;
    struct floating_case {
        std::string name;
        std::function<void()> check;
    };
    const std::vector<floating_case> cases = {
        {"float32 distinct",
         [] {
             std::vector<float> v(262144);
             for (std::size_t i = 0; i < v.size(); ++i) {
                 v[i] = static_cast<float>((i * 104729) % v.size()) / static_cast<float>(v.size());
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float64 printing alike across the cuts",
         [] {
             // About ten values print alike per millionth, their groups
             // running over the cuts.
             std::vector<double> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<double>(i) * 1e-7 - 0.01;
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float64 signed zeros and tiny values at the cuts",
         [] {
             std::vector<double> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<double>(i) / 1024.0;
             }
             const double small[] = {-0.0, 0.0, -1e-9, 4e-7, -4e-7, 5e-7, 2.0000005};
             std::size_t k = 0;
             for (const auto at : near_cuts(rows)) {
                 v[at] = small[k++ % 7];
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float64 in 1200 texts of equal counts",
         [] {
             std::vector<double> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<double>((i * 389) % 1200) / 3.0 + (i % 2 == 0 ? 1e-8 : 0.0);
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // Few texts close together, each printed by values that hash apart
        // (the sketch takes every one of them), around both zeros.
        {"float64 few close texts of values that differ",
         [] {
             std::vector<double> v(rows);
             const double jitter[] = {0.0, 1e-8, -1e-8, 2e-7, -3e-7};
             for (std::size_t i = 0; i < rows; ++i) {
                 const double text = static_cast<double>((i * 17) % 60) * 1e-6 - 30e-6;
                 v[i] = text + jitter[i % 5];
             }
             for (std::size_t i = 6000; i < rows; i += 1013) {
                 v[i] = i % 2 == 0 ? -0.0 : 0.5;
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float64 all equal",
         [] {
             const std::vector<double> v(150000, 3.5);
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float32 with NaN among them",
         [] {
             std::vector<float> v(200000);
             for (std::size_t i = 0; i < v.size(); ++i) {
                 v[i] = i % 977 == 0 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i % 5000) / 8;
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // Every value once, sorted one way and the other: the least and
        // most keys lie at the first or the last slice's end.
        {"float32 distinct, sorted and reversed, negatives through positives",
         [] {
             std::vector<float> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = (static_cast<float>(i) - 100000.0f) / 4096.0f;
             }
             expect_same(computed_on_a_worker(v), model(v));
             std::reverse(v.begin(), v.end());
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // The values taken one by one (near a half millionth, at 2^20 and
        // past it, subnormal, signed zeros) at the slices' cuts and at the
        // edges of the blocks the first pass takes, among distinct ones.
        {"float32 values of the exact path at the cuts and at block edges",
         [] {
             std::vector<float> v(rows);
             for (std::size_t i = 0; i < rows; ++i) {
                 v[i] = static_cast<float>((i * 7919) % rows) / 262144.0f;
             }
             const float hard[] = {-0.0f,
                                   0.0f,
                                   std::numeric_limits<float>::denorm_min(),
                                   -std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::min(),
                                   5e-7f,
                                   -5e-7f,
                                   1.5e-6f,
                                   1048576.0f,
                                   -1048577.0f,
                                   3e10f,
                                   -8e12f};
             std::size_t k = 0;
             for (const auto at : near_cuts(rows)) {
                 v[at] = hard[k++ % 12];
             }
             for (std::size_t at = 255; at + 1 < rows; at += 256 * 97) {
                 v[at] = hard[k++ % 12];
                 v[at + 1] = hard[k++ % 12];
             }
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float32 all equal",
         [] {
             const std::vector<float> v(150000, -0.25f);
             expect_same(computed_on_a_worker(v), model(v));
         }},
        // An infinity or a value past 2^43 among them: counted in one pass.
        {"float32 with an infinity or a value too large to print alike",
         [] {
             std::vector<float> v(200000);
             for (std::size_t i = 0; i < v.size(); ++i) {
                 v[i] = static_cast<float>(i % 50000) / 64.0f;
             }
             v[150001] = -std::numeric_limits<float>::infinity();
             expect_same(computed_on_a_worker(v), model(v));
             v[150001] = 1e13f;
             expect_same(computed_on_a_worker(v), model(v));
         }},
        {"float64 with values too large to print alike",
         [] {
             std::vector<double> v(200000);
             for (std::size_t i = 0; i < v.size(); ++i) {
                 v[i] = i % 3 == 0 ? 0x1p50 + static_cast<double>(i % 7) * 1024 : static_cast<double>(i) / 1000;
             }
             v[199999] = std::numeric_limits<double>::infinity();
             expect_same(computed_on_a_worker(v), model(v));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// Several commits' statistics at once on a pool smaller than their slices:
// every computation's workers share the pool's threads and the scratch
// kept between computations.
TEST(sliced_statistics, computations_at_once_share_the_pool_and_each_match_the_model)
{
    const datafile_test::with_background_queue pool;
    const auto ties = ties_across_cuts();
    std::vector<double> close(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        close[i] = static_cast<double>(i % 70000) * 3e-7;
    }
    const auto expected_ties = model(ties);
    const auto expected_close = model(close);
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> callers;
        std::vector<column_statistics> got(6);
        for (std::size_t k = 0; k < got.size(); ++k) {
            callers.emplace_back(
                [&, k] { got[k] = k % 2 == 0 ? computed_on_a_worker(ties) : computed_on_a_worker(close); });
        }
        for (auto& t : callers) {
            t.join();
        }
        for (std::size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(k);
            expect_same(got[k], k % 2 == 0 ? expected_ties : expected_close);
        }
    }
}

} // namespace
