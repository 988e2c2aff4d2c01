/*
 * Draws weighted samples from lists of row positions and checks their size, their members, their
 * repeatability and the errors for unusable input. Columns with made-up shape and chunk details
 * steer the choice between plain sampling and sampling by chunks. The random seed is process-wide,
 * so the fixture sets it before each test and puts the old one back afterwards. Positions, records
 * and source rows share one numbering here: record k has row k, and its weight applies to position
 * k.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "bifrost/random.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/compile/exception.hpp"
#include "sqx/flow/sample_positions.hpp"
#include "sqx/memory_column.hpp"

namespace {

// A column of `rows` rows with a chosen largest shape and chunk layout.
class shaped_column final : public test_columns::memory_column {
public:
    // The cells are all zero; the tests vary only the row count and the details reported about
    // shape and chunks.
    shaped_column(std::int64_t rows, icm::shape largest, bool chunked, std::vector<std::int64_t> ends,
                  std::int64_t chunk_bytes)
        : memory_column("c", nd::impl::make_vector_array(std::vector<std::int64_t>(static_cast<std::size_t>(rows))),
                        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})))
        , chunked_(chunked)
        , ends_(std::move(ends))
        , chunk_bytes_(chunk_bytes)
    {
        // Assigned in the body because an inherited member cannot be named in this constructor's
        // initializer list.
        max = std::move(largest);
    }
    bool is_chunked() const override { return chunked_; }
    std::int64_t max_chunk_size() const override { return chunk_bytes_; }
    // Exclusive row ends, one per chunk: {3, 6, 8} describes rows 0 to 2, 3 to 5 and 6 to 7.
    std::vector<std::int64_t> chunk_boundaries() const override { return ends_; }

private:
    bool chunked_;
    std::vector<std::int64_t> ends_;
    std::int64_t chunk_bytes_;
};

// The order of the columns is kept, and it matters when two columns have equally large samples.
sqx::table table_of(std::vector<std::shared_ptr<heimdall::column_view>> columns)
{
    sqx::table t;
    t.datasets["ds"] = std::make_shared<test_columns::memory_dataset>(std::move(columns));
    return t;
}

// A weight of 0 means the row must never be drawn; the position of a weight in the list is also
// the row number.
icm::vector<sqx::all_t<long>> weighted_records(const std::vector<double>& weights)
{
    icm::vector<sqx::all_t<long>> records;
    for (std::size_t k = 0; k < weights.size(); ++k) {
        sqx::all_t<long> record;
        record.weight = weights[k];
        record.row = static_cast<long>(k);
        records.push_back(std::move(record));
    }
    return records;
}

// The type of the size carries its meaning: an integer is a count of rows, a double a percentage
// of the positions. That is why the callers spell out std::int64_t.
query_core::statement sampling(query_core::sample_size_spec size, bool replace)
{
    query_core::statement s;
    s.sample_size = size;
    s.sample_replace = replace;
    return s;
}

// Fixes the loader's seed for a test and restores it afterwards.
class seeded_sampling : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the fixed seed replaces it; the optional lets TearDown also restore the
        // state of having no seed.
        previous_ = bifrost::random::instance().seed();
        bifrost::random::instance().set_seed(1234);
        if (!async::general_bg_queue()) {
            async::set_general_bg_queue(async::bg_queue(4));
        }
    }
    void TearDown() override { bifrost::random::instance().set_seed(previous_); }

    // Waits for the sample, so an error thrown by the call and one delivered through its promise
    // both come out of this function.
    std::vector<std::int64_t> draw(const query_core::statement& s, std::vector<std::int64_t> positions,
                                   const icm::vector<sqx::all_t<long>>& records, const sqx::table& source)
    {
        auto drawn =
            async::to_std_future(sqx::impl::sample_positions(
                                     s, icm::vector<std::int64_t>(positions.begin(), positions.end()), records, source))
                .get();
        return {drawn.begin(), drawn.end()};
    }

private:
    std::optional<std::uint32_t> previous_;
};

TEST_F(seeded_sampling, draws_the_count_from_the_positions_by_weight)
{
    const auto source =
        table_of({std::make_shared<shaped_column>(8, icm::shape{1}, false, std::vector<std::int64_t>{}, 0)});
    // Only rows 1, 3 and 5 can be drawn.
    const auto records = weighted_records({0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 0.0});
    struct case_type {
        const char* name;
        query_core::statement statement;
        std::vector<std::int64_t> positions;
        std::size_t count;
        // Every drawn position is in this set; without replacement each once.
        std::set<std::int64_t> allowed;
    };
    // Fifty rows from two positions without replacement are cut to 2, while 20 from three are
    // allowed with replacement and must all be row 5, the only one with weight. Half of six
    // positions is 3. That list runs backwards, so looking weights up by place in the list instead
    // of by position would draw 4, 2 and 0.
    const std::vector<case_type> cases = {
        {"without replacement only weighted rows", sampling(std::int64_t{3}, false), {0, 1, 2, 3, 4, 5}, 3, {1, 3, 5}},
        {"without replacement the count is clamped", sampling(std::int64_t{50}, false), {1, 3}, 2, {1, 3}},
        {"with replacement beyond the positions", sampling(std::int64_t{20}, true), {7, 5, 6}, 20, {5}},
        {"a percentage of the positions", sampling(50.0, false), {5, 4, 3, 2, 1, 0}, 3, {1, 3, 5}},
        {"a count of zero", sampling(std::int64_t{0}, true), {1, 3}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto drawn = draw(c.statement, c.positions, records, source);
        ASSERT_EQ(drawn.size(), c.count);
        for (auto p : drawn) {
            EXPECT_TRUE(c.allowed.contains(p)) << p;
        }
        // The set drops repeats, so equal sizes mean that no position was drawn twice.
        if (!c.statement.sample_replace) {
            EXPECT_EQ(std::set<std::int64_t>(drawn.begin(), drawn.end()).size(), drawn.size());
        }
        // The same seed draws the same sample again.
        EXPECT_EQ(draw(c.statement, c.positions, records, source), drawn);
    }
}

TEST_F(seeded_sampling, another_seed_draws_another_order)
{
    const auto source =
        table_of({std::make_shared<shaped_column>(64, icm::shape{1}, false, std::vector<std::int64_t>{}, 0)});
    const auto records = weighted_records(std::vector<double>(64, 1.0));
    std::vector<std::int64_t> positions(64);
    for (std::size_t k = 0; k < positions.size(); ++k) {
        positions[k] = static_cast<std::int64_t>(63 - k);
    }
    // All 64 equally weighted positions are drawn without replacement, so the members are fixed
    // and only their order can depend on the seed.
    const auto first = draw(sampling(std::int64_t{64}, false), positions, records, source);
    bifrost::random::instance().set_seed(99);
    const auto second = draw(sampling(std::int64_t{64}, false), positions, records, source);
    EXPECT_NE(first, second);
    // The order changed, but no position was lost or repeated.
    EXPECT_TRUE(std::is_permutation(first.begin(), first.end(), second.begin()));
}

TEST_F(seeded_sampling, refuses_empty_positions_and_negative_counts)
{
    const auto source =
        table_of({std::make_shared<shaped_column>(4, icm::shape{1}, false, std::vector<std::int64_t>{}, 0)});
    const auto records = weighted_records({1.0, 1.0, 1.0, 1.0});
    struct case_type {
        const char* name;
        query_core::statement statement;
        std::vector<std::int64_t> positions;
        std::string message;
    };
    // A negative count is refused with and without replacement, so it is not treated like a count
    // that merely needs clamping. Minus ten percent of two positions is -0.2, which must be
    // refused too and not rounded to zero.
    const std::vector<case_type> cases = {
        {"no positions", sampling(std::int64_t{2}, true), {}, "Can't sample empty column."},
        {"a negative count with replacement",
         sampling(std::int64_t{-1}, true),
         {0, 1},
         "Sample count can't be negative."},
        {"a negative count without", sampling(std::int64_t{-5}, false), {0, 1}, "Sample count can't be negative."},
        {"a negative percentage", sampling(-10.0, false), {0, 1}, "Sample count can't be negative."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls the function directly and not through draw, so the error has to be thrown at once
        // and not wait in the promise.
        try {
            (void)sqx::impl::sample_positions(
                c.statement, icm::vector<std::int64_t>(c.positions.begin(), c.positions.end()), records, source);
            ADD_FAILURE() << "no error";
        } catch (const sqx::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(seeded_sampling, whole_columns_in_row_order_are_drawn_by_chunks)
{
    const auto records = weighted_records(std::vector<double>(8, 1.0));
    const std::vector<std::int64_t> in_order = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<std::int64_t> ends = {3, 6, 8};
    // A chunked reference column that reports no chunks is refused where the
    // chunk-aware road is taken, and sampled plainly elsewhere.
    auto no_chunks = std::make_shared<shaped_column>(8, icm::shape{1}, true, std::vector<std::int64_t>{}, 0);
    auto small = std::make_shared<shaped_column>(8, icm::shape{1}, false, std::vector<std::int64_t>{}, 0);
    // Its largest sample has 512 * 512 * 3 = 786,432 elements against 1 in the other columns,
    // which makes it the reference column wherever it is placed.
    auto image = std::make_shared<shaped_column>(8, icm::shape{512, 512, 3}, true, std::vector<std::int64_t>{}, 0);
    struct case_type {
        const char* name;
        sqx::table source;
        std::vector<std::int64_t> positions;
        bool chunk_aware;
    };
    // The chunk road needs as many positions as the column has rows, starting at 0 and never
    // falling. Repeats are accepted, so {0, 1, 1, 2, 3, 4, 5, 7} qualifies although row 6 is
    // missing, while {1, ..., 7, 7} has eight entries but starts at 1. Between equally large
    // columns the first one decides, so the unchunked one in front leads to plain sampling.
    const std::vector<case_type> cases = {
        {"every row in order", table_of({no_chunks}), in_order, true},
        {"repeated rows in order", table_of({no_chunks}), {0, 1, 1, 2, 3, 4, 5, 7}, true},
        {"rows in another order", table_of({no_chunks}), {1, 0, 2, 3, 4, 5, 6, 7}, false},
        {"not from row 0", table_of({no_chunks}), {1, 2, 3, 4, 5, 6, 7, 7}, false},
        {"fewer rows than the column", table_of({no_chunks}), {0, 1, 2}, false},
        {"an unchunked reference column", table_of({small}), in_order, false},
        {"the largest sample's column is the reference", table_of({small, image}), in_order, true},
        {"the earliest of equal columns", table_of({small, no_chunks}), in_order, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error serves as the probe: these columns claim to be chunked but report no
        // boundaries, so it shows which road was taken.
        if (c.chunk_aware) {
            EXPECT_THROW(draw(sampling(std::int64_t{4}, true), c.positions, records, c.source), sqx::exception);
        } else {
            EXPECT_EQ(draw(sampling(std::int64_t{4}, true), c.positions, records, c.source).size(), 4u);
        }
    }
    // With boundaries present the same road has to succeed: three chunks covering the eight rows,
    // and a largest chunk of 4 MiB.
    const auto chunked = table_of({std::make_shared<shaped_column>(8, icm::shape{1}, true, ends, 4 << 20)});
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "chunk-aware with replacement" : "chunk-aware without replacement");
        const auto drawn = draw(sampling(std::int64_t{5}, replace), in_order, records, chunked);
        ASSERT_EQ(drawn.size(), 5u);
        for (auto p : drawn) {
            // Which rows come out depends on the seed, so only the range is checked.
            EXPECT_TRUE(p >= 0 && p < 8) << p;
        }
        // Drawing by chunks must not pick a row twice when replacement is off, even across chunks.
        if (!replace) {
            EXPECT_EQ(std::set<std::int64_t>(drawn.begin(), drawn.end()).size(), 5u);
        }
    }
}

} // namespace
