// A scan thread's best values of an ORDER BY ... LIMIT key against a model
// that sorts every value seen so far: each block must keep exactly its rows
// that are not after the count-th best value of all the rows offered up to
// and including that block (every row while fewer than count are), in
// ascending row order, NaN after every number, -0.0 equal to 0.0. A block
// holding NULL keeps all its rows and offers none.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "query_engine/pushdown/scan_top_rows.hpp"

namespace {

using duckdb::idx_t;

// The model's order: a total key, NaN last, -0.0 as 0.0.
template <typename T>
bool model_before(T a, T b, bool descending)
{
    // Pairs compare by their first member, so every NaN has the key (1, 0.0): equal to other NaNs
    // and greater than any number. Integers keep their own type, since a double would round large
    // 64-bit values.
    const auto key = [](T v) {
        if constexpr (std::is_floating_point_v<T>) {
            return std::make_pair(std::isnan(v) ? 1 : 0, std::isnan(v) ? 0.0 : static_cast<double>(v) + 0.0);
        } else {
            return std::make_pair(0, v);
        }
    };
    // Descending swaps the operands, so NaN, being the greatest key, comes first there:
    // model_before(NaN, 7, true) is true. Equal keys are not before each other in either
    // direction.
    return descending ? key(b) < key(a) : key(a) < key(b);
}

// One chunk of key values, with nullopt standing for NULL. Rows in given must be in ascending
// order, and since an empty list means every row, a filter that kept nothing cannot be expressed.
template <typename T>
struct block {
    std::vector<std::optional<T>> values;
    // The rows an earlier filter kept; every row when empty.
    std::vector<idx_t> given;
};

template <typename T>
void check(const std::string& name, duckdb::PhysicalType physical, const duckdb::LogicalType& type,
           const std::vector<block<T>>& blocks, std::int64_t count, bool descending)
{
    SCOPED_TRACE(name + (descending ? " DESC" : " ASC") + " count " + std::to_string(count));
    // Made once and used for all the blocks, because the best values it remembers must carry over
    // from one block to the next, as seen does for the model.
    auto top = query_engine::make_scan_top_rows(0, physical, count, descending);
    ASSERT_NE(top, nullptr);
    std::vector<T> seen;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const auto& values = blocks[b].values;
        duckdb::DataChunk chunk;
        chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {type}, values.size());
        bool has_null = false;
        for (idx_t r = 0; r < values.size(); ++r) {
            if (values[r]) {
                chunk.data[0].SetValue(r, duckdb::Value::CreateValue<T>(*values[r]));
            } else {
                chunk.data[0].SetValue(r, duckdb::Value(type));
                // Set for a NULL anywhere in the block, even in a row that given leaves out. The
                // partial uint8 blocks have such a case: the NULL is in row 32 of block 3, where
                // only multiples of 3 are given.
                has_null = true;
            }
        }
        chunk.SetCardinality(values.size());
        const bool all = blocks[b].given.empty();
        std::vector<idx_t> given = blocks[b].given;
        if (all) {
            for (idx_t r = 0; r < values.size(); ++r) {
                given.push_back(r);
            }
        }
        duckdb::SelectionVector selection(values.size());
        for (idx_t k = 0; k < given.size(); ++k) {
            selection.set_index(k, given[k]);
        }
        // The selection is both input and output: select overwrites it with the rows it keeps and
        // returns how many there are.
        const idx_t kept = top->select(chunk, selection, given.size(), all);
        std::vector<idx_t> got;
        for (idx_t k = 0; k < kept; ++k) {
            got.push_back(selection.get_index(k));
        }
        std::vector<idx_t> want = given;
        if (!has_null) {
            for (const auto r : given) {
                // Rows are added before the cut is worked out, so a block's own values already
                // tighten the limit applied to it.
                seen.push_back(*values[r]);
            }
            if (seen.size() >= static_cast<std::size_t>(count)) {
                auto sorted = seen;
                std::stable_sort(sorted.begin(), sorted.end(),
                                 [&](T a, T c) { return model_before(a, c, descending); });
                const T last = sorted[static_cast<std::size_t>(count) - 1];
                want.clear();
                for (const auto r : given) {
                    // Ties with the count-th best value are kept, so more than count rows can
                    // remain. With count 3 ascending and values 0, 0, 0, -1, 1 the cut is 0, and
                    // four rows stay; only the 1 is dropped.
                    if (!model_before(last, *values[r], descending)) {
                        want.push_back(r);
                    }
                }
            }
        }
        EXPECT_EQ(got, want) << "block " << b;
    }
}

template <typename T>
std::vector<block<T>> random_blocks(std::mt19937_64& rng, const std::vector<T>& pool, int blocks, int rows,
                                    bool partial, bool with_null)
{
    std::vector<block<T>> out(static_cast<std::size_t>(blocks));
    // Both ends of the range are included, so the pool must not be empty. A value listed twice in
    // a pool is drawn twice as often.
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    for (int b = 0; b < blocks; ++b) {
        auto& one = out[static_cast<std::size_t>(b)];
        for (int r = 0; r < rows; ++r) {
            one.values.emplace_back(pool[pick(rng)]);
            // An earlier filter kept every third row of odd blocks.
            if (partial && b % 2 == 1 && r % 3 == 0) {
                // Gives 22 of 64 rows. Row 0 always qualifies, so the list is never empty and
                // cannot be mistaken for "every row".
                one.given.push_back(static_cast<idx_t>(r));
            }
        }
        if (with_null && b == blocks / 2) {
            one.values[static_cast<std::size_t>(rows / 2)].reset();
        }
    }
    return out;
}

TEST(scan_top_rows, each_block_keeps_the_rows_not_after_the_best_values_so_far)
{
    // The fixed seed makes a failure repeatable. All checks draw from this one generator in turn,
    // so adding or reordering checks changes the data of those after it.
    std::mt19937_64 rng(1054);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> floats = {nan, inf, -inf, -0.0f, 0.0f, 1.5f, 1.5f, -2.25f, 7.0f, 3.0f};
    for (int k = 0; k < 200; ++k) {
        floats.push_back(std::uniform_real_distribution<float>(-100, 100)(rng));
    }
    // More than half the draws are NaN, so the count-th best value is often NaN itself: soon in
    // descending order, and in ascending order once the numbers run out.
    const std::vector<float> mostly_nan = {nan, nan, nan, nan, 1.0f, -1.0f, 0.5f};
    std::vector<std::int64_t> ints = {
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, 0, 0, -1, 1};
    for (int k = 0; k < 20; ++k) {
        ints.push_back(static_cast<std::int64_t>(rng() % 1000) - 500);
    }
    std::vector<double> doubles = {std::nan(""), -0.0, 0.0, 1e300, -1e300};
    for (int k = 0; k < 100; ++k) {
        doubles.push_back(std::uniform_real_distribution<double>(-1, 1)(rng));
    }
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 3, 255, 254, 7, 7, 7};
    for (const bool descending : {false, true}) {
        // 500 covers the stretch where everything is kept: twelve full blocks of 64 reach it in
        // the eighth, at 512 rows, while the six uint8 blocks hold only 384 and never do.
        for (const std::int64_t count : {1, 3, 10, 500}) {
            for (const bool partial : {false, true}) {
                for (const bool with_null : {false, true}) {
                    const std::string shape = std::string(partial ? " partial" : "") + (with_null ? " null" : "");
                    check<float>("float" + shape, duckdb::PhysicalType::FLOAT, duckdb::LogicalType::FLOAT,
                                 random_blocks(rng, floats, 12, 64, partial, with_null), count, descending);
                    check<float>("mostly NaN" + shape, duckdb::PhysicalType::FLOAT, duckdb::LogicalType::FLOAT,
                                 random_blocks(rng, mostly_nan, 8, 64, partial, with_null), count, descending);
                    check<std::int64_t>("int64" + shape, duckdb::PhysicalType::INT64, duckdb::LogicalType::BIGINT,
                                        random_blocks(rng, ints, 12, 64, partial, with_null), count, descending);
                    check<double>("double" + shape, duckdb::PhysicalType::DOUBLE, duckdb::LogicalType::DOUBLE,
                                  random_blocks(rng, doubles, 12, 64, partial, with_null), count, descending);
                    check<std::uint8_t>("uint8" + shape, duckdb::PhysicalType::UINT8, duckdb::LogicalType::UTINYINT,
                                        random_blocks(rng, bytes, 6, 64, partial, with_null), count, descending);
                }
            }
        }
    }
}

TEST(scan_top_rows, only_plain_numbers_are_ordered)
{
    EXPECT_EQ(query_engine::make_scan_top_rows(0, duckdb::PhysicalType::VARCHAR, 10, true), nullptr);
    EXPECT_EQ(query_engine::make_scan_top_rows(0, duckdb::PhysicalType::INT128, 10, true), nullptr);
    EXPECT_EQ(query_engine::make_scan_top_rows(0, duckdb::PhysicalType::FLOAT, 0, true), nullptr);
    EXPECT_FALSE(query_engine::scan_top_rows_serve(duckdb::LogicalType::VARCHAR));
    // DuckDB stores this decimal as a 64-bit integer, a physical type the checks above do order,
    // so the refusal must come from the logical type.
    EXPECT_FALSE(query_engine::scan_top_rows_serve(duckdb::LogicalType::DECIMAL(18, 3)));
    EXPECT_TRUE(query_engine::scan_top_rows_serve(duckdb::LogicalType::FLOAT));
}

} // namespace
