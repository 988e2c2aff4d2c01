/*
 * Checks the evaluation of a filter over a chunk of rows into shared bit vectors, one vector for
 * each parameter set. Filters here compute their truth from row positions alone, so the expected
 * bit of a row can be worked out independently. The first tests run one chunk on the calling
 * thread, at various alignments to the 64-bit words, and then chunks that must be refused. Later
 * ones run chunks on a worker pool, where neighbours may write to the same word. The last test
 * merges sorted chunk caches, with a main queue installed by the fixture.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/bg_queue.hpp"
#include "async/bg_queue_promise.hpp"
#include "async/main_queue.hpp"
#include "async/when_all.hpp"
#include "nd/kernels/comparison.hpp"
#include "nd/kinds/vector_array.hpp"
#include "sqx/flow/cache_merges.hpp"
#include "sqx/flow/evaluate_predicates.hpp"

namespace {

using range_functor = query_core::generic_functor<nd::array>::range_functor;

// Whether source row `row` passes under parameter set k.
bool passes(std::int64_t row, std::int64_t k)
{
    // For k = 0 the remainders of rows 0 to 4 are 0, 2, 4, 1, 3, so rows 0 and 3 pass; for k = 1
    // it is rows 1 and 4. The pattern repeats every 5 rows, which does not divide 64, so a result
    // shifted by a word or stored under the wrong set shows up.
    return (row * 7 + k * 3) % 5 < 2;
}

// A filter computing `passes` for every row of the range, from its position.
range_functor pattern_filter()
{
    range_functor f;
    f.function = [](morvenic_core::sample_range range, const query_core::data_map&, std::int64_t k) {
        icm::vector<bool> truth;
        for (std::size_t i = 0; i < range.size(); ++i) {
            // The position counts from the start of the source, with the batch offset included,
            // while i counts from the start of the range. The truth of a row thus does not depend
            // on how the rows were cut into chunks.
            truth.push_back(passes(range.position(i), k));
        }
        return nd::impl::make_vector_array(std::move(truth));
    };
    return f;
}

// The same truth as a lazy comparison over a column of the range, as a
// WHERE clause compiles to: packed straight into the bit words.
range_functor comparison_filter()
{
    range_functor f;
    f.function = [](morvenic_core::sample_range range, const query_core::data_map&, std::int64_t k) {
        icm::vector<std::int64_t> column;
        for (std::size_t i = 0; i < range.size(); ++i) {
            // Stores the remainder and leaves the test against 2 to the comparison below, so both
            // filters give the same truth for the same row and k.
            column.push_back((range.position(i) * 7 + k * 3) % 5);
        }
        return nd::less(nd::impl::make_vector_array(std::move(column)), nd::array(std::int64_t{2}));
    };
    return f;
}

// The first row is relative to the batch, so the chunk covers source rows from batch_offset +
// first up to, but not including, batch_offset + first + count. The batch carries only its offset
// and no columns, which is enough for filters that read positions alone.
sqx::impl::predicate_chunk chunk_of(range_functor filter, std::int64_t batch_offset, long first, long count)
{
    auto batch = std::make_shared<morvenic_core::batch>();
    batch->offset = batch_offset;
    return {std::move(filter), std::move(batch), std::make_shared<query_core::data_map>(),
            icm::index_mapping_t<long>::slice(first, first + count, 1)};
}

// Bits of a recognisable pattern that a chunk must leave alone outside its rows.
icm::bit_vector background(std::size_t n)
{
    icm::bit_vector bits(n);
    for (std::size_t r = 0; r < n; ++r) {
        bits.set(r, r % 3 == 0);
    }
    return bits;
}

TEST(evaluate_predicates, writes_exactly_the_chunk_rows_at_any_alignment)
{
    struct case_type {
        const char* name;
        std::int64_t batch_offset;
        long first;
        long count;
        std::size_t rows;
    };
    const std::vector<case_type> cases = {
        {"one whole word", 0, 0, 64, 64},
        {"several whole words", 64, 0, 192, 256},
        {"the last chunk ends inside a word", 0, 128, 100, 228},
        {"one row", 64, 0, 1, 130},
        {"a chunk that starts inside a word", 0, 100, 50, 300},
        {"two rows across a word boundary", 0, 63, 2, 128},
        {"a long chunk starting at row 1", 0, 1, 300, 301},
        {"a batch offset that is not a word", 37, 5, 200, 300},
        {"an empty chunk", 0, 64, 0, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two vectors mean two parameter sets: the filter is evaluated with k = 0 for the first
        // and k = 1 for the second.
        std::vector<icm::bit_vector> outputs{background(c.rows), background(c.rows)};
        sqx::impl::evaluate_predicates(chunk_of(pattern_filter(), c.batch_offset, c.first, c.count), outputs);
        // Bits are numbered by source row, so the batch offset counts too. With offset 37 and
        // first row 5 the chunk writes bits 42 to 241.
        const std::int64_t base = c.batch_offset + c.first;
        for (std::int64_t k = 0; k < 2; ++k) {
            const auto& bits = outputs[static_cast<std::size_t>(k)];
            // Goes over the whole vector and not just the chunk, since a write outside the chunk's
            // rows would damage the results of another chunk.
            for (std::size_t r = 0; r < c.rows; ++r) {
                const auto row = static_cast<std::int64_t>(r);
                const bool inside = row >= base && row < base + c.count;
                const bool expected = inside ? passes(row, k) : r % 3 == 0;
                ASSERT_EQ(bits.test(r), expected) << "set " << k << " row " << r;
            }
        }
    }
}

TEST(evaluate_predicates, a_last_partial_word_clears_its_bits_past_the_rows)
{
    range_functor all_true;
    all_true.function = [](morvenic_core::sample_range range, const query_core::data_map&, std::int64_t) {
        return nd::impl::make_vector_array(icm::vector<bool>(range.size(), true));
    };
    // 228 bits take four words: three full ones and 36 bits of the fourth. The chunk of 100 rows
    // from 128 fills the third word and those 36 bits.
    std::vector<icm::bit_vector> outputs(1, icm::bit_vector(228));
    sqx::impl::evaluate_predicates(chunk_of(all_true, 0, 128, 100), outputs);
    const auto& words = outputs[0].words();
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], 0u);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], ~std::uint64_t{0});
    // Bits 36 to 63 of the last word belong to no row and must stay zero, or work on whole words,
    // such as counting, would see rows that do not exist.
    EXPECT_EQ(words[3], (std::uint64_t{1} << 36) - 1);
}

TEST(evaluate_predicates, a_one_row_chunk_may_be_answered_with_a_scalar)
{
    struct case_type {
        const char* name;
        long first;
        bool value;
    };
    // Row 64 is the first bit of the second word and row 70 lies inside it, so a scalar answer is
    // tried both at a word boundary and away from one.
    const std::vector<case_type> cases = {
        {"a set row on a word", 64, true},
        {"a clear row on a word", 64, false},
        {"a set row inside a word", 70, true},
        {"a clear row inside a word", 70, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        range_functor scalar;
        scalar.function = [value = c.value](morvenic_core::sample_range, const query_core::data_map&, std::int64_t) {
            return nd::array(value);
        };
        std::vector<icm::bit_vector> outputs{background(200)};
        sqx::impl::evaluate_predicates(chunk_of(scalar, 0, c.first, 1), outputs);
        icm::bit_vector expected = background(200);
        expected.set(static_cast<std::size_t>(c.first), c.value);
        // Comparing whole words also proves that the other 199 rows kept their background.
        EXPECT_EQ(outputs[0].words(), expected.words());
    }
}

TEST(evaluate_predicates, refuses_chunks_the_bit_vectors_cannot_hold)
{
    range_functor short_result;
    short_result.function = [](morvenic_core::sample_range range, const query_core::data_map&, std::int64_t) {
        // One value too few: 63 answers for a chunk of 64 rows.
        return nd::impl::make_vector_array(icm::vector<bool>(range.size() - 1, true));
    };
    struct case_type {
        const char* name;
        sqx::impl::predicate_chunk chunk;
        std::size_t rows;
    };
    std::vector<case_type> cases;
    // Rows 64 to 163 run past the 128 bits, though the chunk starts inside them. In the next case
    // the batch offset of 128 already puts the first row past the end.
    cases.push_back({"a chunk past the rows", chunk_of(pattern_filter(), 0, 64, 100), 128});
    cases.push_back({"a batch offset past the rows", chunk_of(pattern_filter(), 128, 0, 64), 128});
    cases.push_back({"a filter of fewer values than rows", chunk_of(short_result, 0, 0, 64), 128});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All bits start set, so a bit cleared before the exception would lower the count checked
        // below.
        std::vector<icm::bit_vector> outputs{icm::bit_vector(c.rows, true)};
        EXPECT_THROW(sqx::impl::evaluate_predicates(c.chunk, outputs), std::out_of_range);
        EXPECT_EQ(outputs[0].count(), c.rows);
    }
}

TEST(evaluate_predicates_task, a_failing_filter_fails_the_task)
{
    range_functor failing;
    failing.function = [](morvenic_core::sample_range, const query_core::data_map&, std::int64_t) -> nd::array {
        throw std::runtime_error("bad value");
    };
    const async::queue workers = async::bg_queue(1);
    // The outputs are shared with the task, which writes to them from a worker thread while the
    // test keeps its own handle to inspect them afterwards.
    auto outputs = std::make_shared<std::vector<icm::bit_vector>>(1, icm::bit_vector(64));
    auto done =
        async::to_std_future(sqx::impl::evaluate_predicates_task(workers, chunk_of(failing, 0, 0, 64), outputs));
    // The exception is thrown on the worker and has to pass through the promise and the future to
    // reach this thread.
    EXPECT_THROW(done.get(), std::runtime_error);
    EXPECT_EQ(outputs->at(0).count(), 0u);
}

// Installs a main queue for the test, so that merges run on its thread.
class with_main_queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Remembers the queue that was current, so that TearDown can put it back for later tests.
        previous_ = async::current_main_queue();
        async::set_current_main_queue(async::main_queue());
    }
    void TearDown() override
    {
        // Each pass submits a marker and waits until it has run. One pass would not be enough if a
        // task already queued submits another, so the wait is repeated before the queue is
        // replaced.
        for (int pass = 0; pass < 3; ++pass) {
            // The lambda shares ownership of the promise, so it stays alive until set_value has
            // returned, even if the waiting thread wakes earlier and drops its own handle.
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            async::current_main_queue().submit([done] { done->set_value(); });
            finished.wait();
        }
        async::set_current_main_queue(previous_);
    }

private:
    async::queue previous_;
};

using parallel_filter = with_main_queue;

TEST_F(parallel_filter, chunks_of_one_batch_fill_shared_bit_vectors_at_once)
{
    const async::queue workers = async::bg_queue(4);
    // Cuts at word boundaries and inside words, so neighbouring chunks share
    // words as well as owning whole ones.
    const std::vector<long> cuts = {0, 64, 100, 128, 129, 192, 640, 700, 701, 1024, 2000, 2111};
    // Equal to the last cut, so the 11 chunks cover each row exactly once. It is not a multiple of
    // 64: the last word holds 63 rows.
    const std::size_t rows = 2111;
    // Repeated because the order in which threads reach a shared word changes from run to run, and
    // a single round could miss a lost update.
    for (int round = 0; round < 20; ++round) {
        // Evaluated truth values and lazy comparisons, alternately.
        const range_functor filter = round % 2 == 0 ? pattern_filter() : comparison_filter();
        auto outputs = std::make_shared<std::vector<icm::bit_vector>>(3, icm::bit_vector(rows));
        std::vector<async::promise<void>> tasks;
        // Chunks 64 to 100 and 100 to 128 both write to the second word. If one stored the whole
        // word back without regard to the other, bits of its neighbour would vanish.
        for (std::size_t c = 0; c + 1 < cuts.size(); ++c) {
            tasks.push_back(sqx::impl::evaluate_predicates_task(
                workers, chunk_of(filter, 0, cuts[c], cuts[c + 1] - cuts[c]), outputs));
        }
        // The bits may be read only after all tasks have finished; get also rethrows a failure of
        // a task.
        async::to_std_future(async::when_all(std::move(tasks))).get();
        for (std::int64_t k = 0; k < 3; ++k) {
            for (std::size_t r = 0; r < rows; ++r) {
                ASSERT_EQ(outputs->at(static_cast<std::size_t>(k)).test(r), passes(static_cast<std::int64_t>(r), k))
                    << "round " << round << " set " << k << " row " << r;
            }
        }
    }
}

TEST_F(parallel_filter, chunk_caches_computed_on_the_pool_merge_on_the_main_queue)
{
    using cache_t = sqx::query_result_cache<sqx::order_t<long>>;
    const async::queue workers = async::bg_queue(4);
    constexpr long chunk_rows = 250;
    constexpr long chunks = 16;
    for (int round = 0; round < 10; ++round) {
        std::vector<async::promise<cache_t>> parts;
        for (long c = 0; c < chunks; ++c) {
            parts.push_back(async::run_on_bg_queue(workers, [c] {
                cache_t cache;
                for (long r = 0; r < chunk_rows; ++r) {
                    // Rows are numbered across chunks, while positions index the chunk's own
                    // records. For c = 2 and r = 3 the row is 503 and its value 27, since 503 * 37
                    // = 18611 and 18611 % 101 = 27.
                    const long row = c * chunk_rows + r;
                    sqx::order_t<long> record;
                    // Only 101 different values exist for 4000 rows, so equal values occur within
                    // a chunk and between chunks, and the order of ties is tested as well.
                    record.value.emplace<std::int64_t>((row * 37) % 101);
                    record.row = row;
                    cache.records.push_back(std::move(record));
                    cache.positions.push_back(r);
                }
                // Each part is put in order before it is handed to the merge.
                sqx::impl::sort_positions(cache.records, cache.positions);
                return cache;
            }));
        }
        const auto merged = async::to_std_future(sqx::impl::merge_chunk_caches(std::move(parts))).get();
        // 16 chunks of 250 rows give 4000 positions, so none may be dropped by the merge.
        ASSERT_EQ(merged.positions.size(), static_cast<std::size_t>(chunks * chunk_rows));
        for (std::size_t k = 1; k < merged.positions.size(); ++k) {
            // Merged positions index the merged records, so the chunk-local positions 0 to 249
            // have to be adjusted when the parts are joined.
            const auto& a = merged.records[static_cast<std::size_t>(merged.positions[k - 1])];
            const auto& b = merged.records[static_cast<std::size_t>(merged.positions[k])];
            const auto ka = std::get<std::int64_t>(a.value);
            const auto kb = std::get<std::int64_t>(b.value);
            // Values ascend, and equal ones are ordered by source row. The strict comparison of
            // rows also rules out a record that appears twice in a row.
            ASSERT_TRUE(ka < kb || (ka == kb && a.row < b.row)) << k;
        }
    }
}

} // namespace
