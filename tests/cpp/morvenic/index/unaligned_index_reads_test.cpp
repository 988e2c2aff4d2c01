// Stored index data need not lie on its element's alignment: an in-memory
// datafile packs its samples end to end, so a part's keys, its position
// lists and a row of token vectors may start at any byte. Every read here
// goes through bytes placed 1 to 7 bytes past an aligned start; under the
// sanitizer build a typed load off the alignment fails the test. The
// references are plain loops over the values written.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <variant>
#include <vector>

#include "algos/kmeans_clustering.hpp"
#include "base/f16.hpp"
#include "base/read_buffer.hpp"
#include "icm/index_mapping.hpp"
#include "icm/shape.hpp"
#include "icm/vector.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/matrix/token_pooling.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"

namespace {

using morvenic::impl::bit_matches;
using morvenic::impl::listed_matches;
using morvenic::impl::part_matches;
using morvenic::impl::part_search_state;
using op_t = query_core::relational_operator;

// `values` written `offset` bytes past a 64-byte boundary, viewed in place
// as an array of `shape`.
template <typename T>
nd::array offset_array(const std::vector<T>& values, std::size_t offset, const icm::shape& shape)
{
    const std::size_t bytes = values.size() * sizeof(T);
    auto storage = std::make_shared<std::vector<std::uint8_t>>(bytes + 128);
    auto base = reinterpret_cast<std::uintptr_t>(storage->data());
    base = (base + 63) / 64 * 64;
    auto* at = reinterpret_cast<std::uint8_t*>(base) + offset;
    for (std::size_t k = 0; k < values.size(); ++k) {
        std::memcpy(at + k * sizeof(T), &values[k], sizeof(T));
    }
    return nd::adapt_buffer(base::read_buffer(at, bytes, storage), shape, nd::dtype_of_v<T>);
}

template <typename T>
nd::array offset_list(const std::vector<T>& values, std::size_t offset)
{
    return offset_array(values, offset, icm::shape{static_cast<std::int64_t>(values.size())});
}

constexpr std::size_t key_count = 20;
constexpr std::size_t lists_per_key = 3;

// Key k: ascending, reaching the upper bits of the wider types.
template <typename T>
T key_value(std::size_t k)
{
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(k) * static_cast<T>(0.5) - static_cast<T>(3);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<T>(k) * 3 - 10) *
               (sizeof(T) == 8 ? static_cast<T>(std::int64_t{1} << 40) : static_cast<T>(1));
    } else {
        return static_cast<T>(k) * 3 + (sizeof(T) == 8 ? (std::uint64_t{1} << 63) : 0);
    }
}

// Key k holds block positions k, k + 20 and k + 40.
std::int32_t position_of(std::size_t k, std::size_t j)
{
    return static_cast<std::int32_t>(k + key_count * j);
}

// A part whose keys start `offset` bytes off alignment, and whose position
// lists start at offsets that differ list by list.
template <typename T>
std::tuple<nd::array, nd::array> offset_part(std::size_t offset)
{
    std::vector<T> keys;
    for (std::size_t k = 0; k < key_count; ++k) {
        keys.push_back(key_value<T>(k));
    }
    icm::vector<nd::array> lists;
    for (std::size_t k = 0; k < key_count; ++k) {
        std::vector<std::int32_t> positions;
        for (std::size_t j = 0; j < lists_per_key; ++j) {
            positions.push_back(position_of(k, j));
        }
        lists.push_back(offset_list(positions, 1 + (offset + k) % 7));
    }
    return {offset_list(keys, offset), nd::impl::make_dynamic_array(std::move(lists))};
}

// The block row ids of keys [first, key_count), block position p being row
// id 1000 + p.
std::vector<std::uint64_t> rows_from_key(std::size_t first)
{
    std::vector<std::uint64_t> rows;
    for (std::size_t k = first; k < key_count; ++k) {
        for (std::size_t j = 0; j < lists_per_key; ++j) {
            rows.push_back(1000 + static_cast<std::uint64_t>(position_of(k, j)));
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<std::uint64_t> matched_rows(const part_matches& matches)
{
    std::vector<std::uint64_t> rows;
    if (const auto* listed = std::get_if<listed_matches>(&matches)) {
        morvenic::impl::for_each_listed_position(listed->lists,
                                                 [&](std::uint32_t p) { rows.push_back(listed->first_id + p); });
    }
    if (const auto* marked = std::get_if<bit_matches>(&matches)) {
        for (std::size_t p = 0; p < marked->bits.size() * 64; ++p) {
            if ((marked->bits[p / 64] >> (p % 64)) & 1) {
                rows.push_back(marked->first_id + p);
            }
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

template <typename T>
void check_offset_parts()
{
    // A block of 64 rows gives its matches as bits, one of 4096 as the
    // stored lists themselves.
    for (const std::uint64_t block_size : {std::uint64_t{64}, std::uint64_t{4096}}) {
        for (std::size_t offset = 1; offset <= 7; ++offset) {
            SCOPED_TRACE(testing::Message() << "block of " << block_size << ", offset " << offset);
            const auto loaded = offset_part<T>(offset);
            const std::size_t first = 5;
            part_search_state<T> state{
                icm::index_mapping_t<std::uint64_t>::slice(1000, 1000 + block_size, 1), {}, op_t::greater_or_equal};
            state.values.push_back(key_value<T>(first));
            const auto expected = rows_from_key(first);

            const auto found = morvenic::impl::lookup_in_part<T>(loaded, state);
            std::vector<std::uint64_t> rows(found.begin(), found.end());
            std::sort(rows.begin(), rows.end());
            EXPECT_EQ(rows, expected);

            const part_matches matches = morvenic::impl::match_in_part<T>(loaded, state);
            EXPECT_EQ(block_size == 64 ? std::holds_alternative<bit_matches>(matches)
                                       : std::holds_alternative<listed_matches>(matches),
                      true);
            EXPECT_EQ(matched_rows(matches), expected);
        }
    }
}

TEST(unaligned_index_reads, part_searches_read_keys_and_position_lists_at_any_offset)
{
    check_offset_parts<std::int32_t>();
    check_offset_parts<std::int64_t>();
    check_offset_parts<std::uint64_t>();
    check_offset_parts<double>();
}

// Token t, component i: small integers, so that every group mean is exact
// in float16 as in float32.
float token_value(std::size_t t, std::size_t i)
{
    return static_cast<float>(static_cast<int>((t * 3 + i * 5) % 17) - 8);
}

template <typename T>
void check_offset_pooling()
{
    constexpr std::size_t tokens = 2 * morvenic::impl::pooled_vectors;
    constexpr std::size_t dim = 3;
    std::vector<T> values;
    for (std::size_t t = 0; t < tokens; ++t) {
        for (std::size_t i = 0; i < dim; ++i) {
            values.push_back(T(token_value(t, i)));
        }
    }
    // Vector g: the mean of tokens 2g and 2g + 1.
    std::vector<float> expected;
    for (std::size_t g = 0; g < morvenic::impl::pooled_vectors; ++g) {
        for (std::size_t i = 0; i < dim; ++i) {
            expected.push_back((token_value(2 * g, i) + token_value(2 * g + 1, i)) / 2.0f);
        }
    }
    for (std::size_t offset = 1; offset <= 7; ++offset) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        const nd::array row =
            offset_array(values, offset, icm::shape{static_cast<std::int64_t>(tokens), static_cast<std::int64_t>(dim)});
        for (const bool matrix : {false, true}) {
            const nd::array pooled = nd::eval(matrix ? morvenic::impl::pool_token_matrix(row, dim)
                                                     : morvenic::impl::pool_token_vectors(row, dim));
            ASSERT_EQ(pooled.dtype(), nd::dtype_of_v<T>);
            ASSERT_EQ(pooled.volume(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                T v;
                std::memcpy(&v, pooled.data().data() + k * sizeof(T), sizeof(T));
                ASSERT_EQ(static_cast<float>(v), expected[k]) << "value " << k;
            }
        }
    }
}

TEST(unaligned_index_reads, token_rows_pool_at_any_offset)
{
    check_offset_pooling<float>();
    check_offset_pooling<base::half>();
}

// The rows a clustering starts from are read as they lie: without
// normalising they come back as written.
TEST(unaligned_index_reads, rows_cluster_at_any_offset)
{
    constexpr std::size_t rows = 12;
    constexpr std::size_t dim = 5;
    std::vector<float> values;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < dim; ++i) {
            values.push_back(token_value(r, i) * 0.25f);
        }
    }
    for (std::size_t offset = 1; offset <= 7; ++offset) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        const nd::array matrix =
            offset_array(values, offset, icm::shape{static_cast<std::int64_t>(rows), static_cast<std::int64_t>(dim)});
        const auto result =
            algos::kmeans_clustering::cluster_now(matrix, 3, 2, algos::kmeans_clustering::distance_type::none);
        ASSERT_EQ(result.labels.size(), rows);
        const nd::array clustered = nd::eval(result.vectors);
        ASSERT_EQ(clustered.volume(), values.size());
        for (std::size_t k = 0; k < values.size(); ++k) {
            float v;
            std::memcpy(&v, clustered.data().data() + k * sizeof(float), sizeof(float));
            ASSERT_EQ(v, values[k]) << "value " << k;
        }
    }
}

// Rows gathered into one array, some of them empty (an empty row may hold
// no bytes at all), at any offset.
TEST(unaligned_index_reads, rows_gather_with_empty_rows_at_any_offset)
{
    for (std::size_t offset = 1; offset <= 7; ++offset) {
        SCOPED_TRACE(testing::Message() << "offset " << offset);
        icm::vector<nd::array> rows;
        for (std::size_t r = 0; r < 3; ++r) {
            rows.push_back(offset_list(std::vector<std::int64_t>{}, offset));
        }
        const nd::array gathered = nd::eval(nd::impl::make_dynamic_array(std::move(rows)));
        EXPECT_EQ(gathered.shape(), (icm::shape{3, 0}));
        EXPECT_EQ(gathered.volume(), 0u);
    }
}

} // namespace
