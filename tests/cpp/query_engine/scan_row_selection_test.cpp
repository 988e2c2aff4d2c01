// The rows a scan emits when index searches or an index top-k choose them,
// read back through the selection and compared with the rows written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "icm/index_mapping.hpp"
#include "morvenic_core/types/type.hpp"
#include "nd/kinds/text_block_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "query_core/expr_text.hpp"
#include "query_engine/pushdown/text_pattern_match.hpp"
#include "query_engine/scan/scan_convert.hpp"
#include "query_engine/scan/scan_records.hpp"
#include "scan_test_support.hpp"
#include "sqx/index_holder_double.hpp"
#include "sqx/memory_column.hpp"
#include "support/await_promise.hpp"
#include "support/process_queues.hpp"

namespace {

using test_support::await;
using values = std::vector<std::int64_t>;

// Builds a set from a list in which neither order nor duplicates matter. The rows are 64 bits wide
// so that tests can name rows beyond the 32-bit range.
icm::roaring set_of(std::initializer_list<std::uint64_t> rows)
{
    icm::roaring set;
    for (const auto row : rows) {
        set.add(row);
    }
    return set;
}

// A search answering `rows`, counting its runs.
query_engine::scan_index_search answering(icm::roaring rows, std::shared_ptr<std::atomic<int>> runs = nullptr)
{
    // The closure keeps its own set and copies it into each answer, so the same search can be run
    // repeatedly with the same result.
    return [rows = std::move(rows), runs]() {
        // Counting is optional. The counter is atomic because the searches may be run from a scan
        // thread other than the one that reads the count.
        if (runs) {
            runs->fetch_add(1);
        }
        // The promise is fulfilled already, so these searches finish without waiting on a queue.
        // The answer is a list of sets, here with one entry.
        return async::make_fulfilled_promise(std::vector<icm::roaring>{rows});
    };
}

// Ten rows hold the values 100 to 109, so a value read back tells its source row: 107 is row 7.
// Tests add searches or orders to a state, call `morvenic_scan_ensure_row_selection`, and read the
// outcome through `selected`.
class scan_row_selection : public ::testing::Test {
protected:
    scan_row_selection()
    {
        icm::vector<std::int64_t> v;
        for (std::int64_t i = 0; i < 10; ++i) {
            v.push_back(100 + i);
        }
        std::vector<std::shared_ptr<heimdall::column_view>> columns;
        // The column shares the fixture's index, so answers a test puts into `index` are those the
        // scan gets from this column.
        columns.push_back(std::make_shared<test_index::indexed_column>(
            "v", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(v), icm::shape{10}),
            morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})), index));
        source = scan_test::make_source(std::move(columns));
        // `bind` holds a plain pointer, and the fixture's `source` keeps the object alive for as
        // long as tests use it.
        bind.source = source.get();
    }

    // Reads the values through the selection, in the order in which it holds them, so comparing
    // the list checks both the rows and their order.
    values selected(const morvenic_scan_global_state& state)
    {
        // A missing selection is recorded as a failure before the empty list is returned.
        // Otherwise a case expecting no rows would pass without a selection.
        EXPECT_TRUE(state.row_selection);
        if (!state.row_selection) {
            return {};
        }
        const auto column = state.row_selection->get_column_view(0);
        values out;
        // A selection of no rows is a valid outcome and is answered without requesting an empty
        // range.
        if (column->size() == 0) {
            return out;
        }
        const auto rows = await(column->request_range(0, column->size(), storage::fetch_options{}, nullptr));
        for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(column->size()); ++i) {
            out.push_back(rows[i].value<std::int64_t>(0));
        }
        return out;
    }

    // Declared first, so the queues are set up before the other members and torn down after them.
    test_support::process_queues queues;
    std::shared_ptr<test_index::scripted_index> index = std::make_shared<test_index::scripted_index>();
    std::unique_ptr<query_engine::dataset_view_scan_source> source;
    morvenic_scan_bind_data bind;
};

TEST_F(scan_row_selection, the_searches_rows_are_intersected_and_emitted_in_row_order)
{
    struct case_t {
        const char* name;
        std::vector<icm::roaring> sets;
        values expected;
    };
    // Separate searches must agree on a row: {1, 5, 9} and {5, 9, 2} share 5 and 9, giving 105 and
    // 109. In the last case row 10 is the first past the end, and 2^33 is a row that would turn
    // into row 0, and so add 100, if it were cut to 32 bits.
    const std::vector<case_t> cases = {
        {"two searches", {set_of({1, 5, 9}), set_of({5, 9, 2})}, {105, 109}},
        {"one search", {set_of({7, 0, 3})}, {100, 103, 107}},
        {"a search matching nothing", {set_of({1, 2}), set_of({})}, {}},
        {"rows past the source's end are not emitted", {set_of({4, 10, 11, std::uint64_t{1} << 33})}, {104}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The computed selection is stored in the state, so each case needs a new one.
        morvenic_scan_global_state state;
        for (const auto& set : c.sets) {
            state.index_searches.push_back(answering(set));
        }
        morvenic_scan_ensure_row_selection(bind, state);
        EXPECT_EQ(selected(state), c.expected);
    }
}

// Sets inside one search's answer are united, while the answers of different searches are
// intersected. Here {1} and {6} share nothing, yet both rows come out.
TEST_F(scan_row_selection, a_search_answering_several_sets_admits_the_rows_of_any)
{
    morvenic_scan_global_state state;
    state.index_searches.push_back([] {
        return async::make_fulfilled_promise(std::vector<icm::roaring>{set_of({1}), set_of({6})});
    });
    morvenic_scan_ensure_row_selection(bind, state);
    EXPECT_EQ(selected(state), (values{101, 106}));
}

// The scan keeps its chosen rows in one of two forms: a bit per source row in `selected_rows`, or
// a view in `row_selection`. The first state here must take the bits, and the three after it must
// each take the view for a different reason.
TEST_F(scan_row_selection, whole_column_matches_keeping_many_rows_are_kept_as_bits_of_the_source_rows)
{
    // A source of more than one block.
    icm::vector<std::int64_t> v(5000, 0);
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_index::indexed_column>(
        "v", nd::impl::make_vector_array_with_shape<std::int64_t>(std::move(v), icm::shape{5000}),
        morvenic_core::type::make_generic(nd::type(nd::dtype::int64, icm::shape{})), index));
    const auto large = scan_test::make_source(std::move(columns));
    morvenic_scan_bind_data large_bind;
    large_bind.source = large.get();
    // Holds 500 of the 5000 rows: 0, 10, and so on up to 4990.
    icm::roaring every_tenth;
    for (std::uint64_t row = 0; row < 5000; row += 10) {
        every_tenth.add(row);
    }
    // Rows past the source's end are not the scan's to emit.
    every_tenth.add(std::uint64_t{1} << 33);
    // A search together with an entry in `read_columns` is what makes it a whole-column match. The
    // `indexed` state below adds the search without that entry.
    const auto match_of = [](icm::roaring rows, morvenic_scan_global_state& state) {
        state.index_searches.push_back(answering(std::move(rows)));
        state.read_columns.emplace_back(0, std::make_shared<query_engine::read_rows_sink>());
    };
    morvenic_scan_global_state state;
    match_of(every_tenth, state);
    morvenic_scan_ensure_row_selection(large_bind, state);
    ASSERT_TRUE(state.selected_rows);
    EXPECT_FALSE(state.row_selection);
    // The match left no rows it read: the scan reads the column itself.
    EXPECT_TRUE(state.selected_rows->texts.empty());
    const auto& words = state.selected_rows->words;
    // Rounded up to whole words, 5000 bits need 5063 / 64 = 79 words, which have room for 5056
    // rows.
    ASSERT_EQ(words.size(), (5000u + 63) / 64);
    // The loop runs over the whole last word, so it also checks that the spare bits for rows 5000
    // to 5055 stay clear.
    for (std::uint64_t row = 0; row < words.size() * 64; ++row) {
        // A row's bit is at row % 64 in word row / 64. Row 130, for example, is bit 2 of word 2,
        // and is set because 130 is a multiple of 10.
        EXPECT_EQ((words[row / 64] >> (row % 64)) & 1, row < 5000 && row % 10 == 0 ? 1u : 0u) << row;
    }

    // Few rows, a source of one block, or an index's answer: the view.
    morvenic_scan_global_state few;
    // Two rows out of 5000 are too few for the bits.
    match_of(set_of({3, 4000}), few);
    morvenic_scan_ensure_row_selection(large_bind, few);
    EXPECT_FALSE(few.selected_rows);
    EXPECT_TRUE(few.row_selection);
    morvenic_scan_global_state small;
    // Four rows out of ten are a large share, but this source fits in a single block.
    match_of(set_of({0, 1, 2, 3}), small);
    morvenic_scan_ensure_row_selection(bind, small);
    EXPECT_EQ(selected(small), (values{100, 101, 102, 103}));
    morvenic_scan_global_state indexed;
    // The same rows as in the first state, so the missing `read_columns` entry is what changes the
    // form.
    indexed.index_searches.push_back(answering(every_tenth));
    morvenic_scan_ensure_row_selection(large_bind, indexed);
    EXPECT_FALSE(indexed.selected_rows);
    EXPECT_TRUE(indexed.row_selection);
}

// An index answer in which the score at position i belongs to the row at position i. The rows are
// kept as a list, so their order survives.
query_core::query_result answer(std::vector<float> scores, std::vector<long> rows)
{
    return {nd::impl::make_vector_array_with_shape<float>(icm::vector<float>(scores.begin(), scores.end()),
                                                          icm::shape{static_cast<std::int64_t>(scores.size())}),
            icm::index_mapping_t<long>::list(icm::vector<long>(rows.begin(), rows.end()))};
}

TEST_F(scan_row_selection, a_similarity_order_emits_the_index_rows_by_score)
{
    // The answer is not sorted: row 4 scores 0.2, row 7 scores 0.9 and row 1 scores 0.5. By
    // falling score that makes rows 7, 1, 4, hence 107, 101, 104 below.
    index->answers.push_back(answer({0.2f, 0.9f, 0.5f}, {4, 7, 1}));
    bind.similarity_order = query_engine::scan_similarity_order{0, nd::array(1.0f), 10, "COSINE_SIMILARITY", true};
    morvenic_scan_global_state state;
    // Row 8 passes the search but is not in the index's answer, so it is not emitted.
    state.index_searches.push_back(answering(set_of({1, 4, 7, 8})));
    morvenic_scan_ensure_row_selection(bind, state);
    EXPECT_EQ(selected(state), (values{107, 101, 104}));
    // The searches' rows restrict the index's answer.
    ASSERT_TRUE(index->allowed);
    EXPECT_EQ(*index->allowed, set_of({1, 4, 7, 8}));
}

TEST_F(scan_row_selection, a_column_order_keeps_the_index_order)
{
    // The scores are all equal and the rows are in no sorted order, so 9, 2, 5 can come out only
    // if the index's own order is kept.
    index->answers.push_back(answer({0.0f, 0.0f, 0.0f}, {9, 2, 5}));
    bind.column_order = query_engine::scan_column_order{0, 3, false};
    morvenic_scan_global_state state;
    morvenic_scan_ensure_row_selection(bind, state);
    EXPECT_EQ(selected(state), (values{109, 102, 105}));
    // Without searches there is nothing to restrict, and the index is asked with no set of allowed
    // rows.
    EXPECT_FALSE(index->allowed);
}

TEST_F(scan_row_selection, a_failing_search_fails_the_call_and_frees_the_lock)
{
    morvenic_scan_global_state state;
    // The flag is shared with the search and read at each run, so the test can make the same
    // search succeed later.
    auto fail = std::make_shared<std::atomic<bool>>(true);
    state.index_searches.push_back(answering(set_of({1, 2})));
    state.index_searches.push_back([fail]() {
        if (fail->load()) {
            return async::make_error_promise<std::vector<icm::roaring>>(
                std::make_exception_ptr(std::runtime_error("index unreadable")));
        }
        return async::make_fulfilled_promise(std::vector<icm::roaring>{set_of({2, 3})});
    });
    EXPECT_EQ(test_support::thrown_text<std::runtime_error>([&] { morvenic_scan_ensure_row_selection(bind, state); }),
              "index unreadable");
    // The first search did succeed, but its rows must not remain as a partial selection.
    EXPECT_FALSE(state.row_selection);
    // Taking the lock shows that the failed call released it. It is given back at once because the
    // next call needs it.
    ASSERT_TRUE(state.selection_mutex.try_lock());
    state.selection_mutex.unlock();
    // The searches are still there for the next caller.
    fail->store(false);
    // The second attempt runs both searches: {1, 2} and {2, 3} share row 2, which is 102.
    morvenic_scan_ensure_row_selection(bind, state);
    EXPECT_EQ(selected(state), (values{102}));
}

TEST_F(scan_row_selection, without_searches_or_orders_the_lock_is_never_taken)
{
    morvenic_scan_global_state state;
    // The test holds the mutex itself and makes the call on another thread. A call that tried to
    // take the mutex could not finish within the wait.
    std::lock_guard held(state.selection_mutex);
    auto call = std::async(std::launch::async, [&] { morvenic_scan_ensure_row_selection(bind, state); });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    call.get();
    EXPECT_FALSE(state.row_selection);
}

// Eight threads ask for the selection at once. One computation must serve them all, which is
// checked by the number of search runs and by every thread seeing the same view object.
TEST_F(scan_row_selection, concurrent_scan_threads_compute_the_selection_once)
{
    morvenic_scan_global_state state;
    auto runs = std::make_shared<std::atomic<int>>(0);
    state.index_searches.push_back(answering(set_of({3, 6, 8}), runs));
    state.index_searches.push_back(answering(set_of({0, 3, 8}), runs));
    std::vector<std::future<std::shared_ptr<heimdall::dataset_view>>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::async(std::launch::async, [&] {
            morvenic_scan_ensure_row_selection(bind, state);
            // The pointer is written under this mutex by whichever thread computes the selection,
            // so it is copied under it as well.
            std::lock_guard lock(state.selection_mutex);
            return state.row_selection;
        }));
    }
    std::shared_ptr<heimdall::dataset_view> first;
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto view = thread.get();
        ASSERT_TRUE(view);
        if (!first) {
            first = view;
        }
        EXPECT_EQ(view, first);
    }
    // Two runs in total are one for each of the two searches, not one for each thread.
    EXPECT_EQ(runs->load(), 2);
    EXPECT_EQ(selected(state), (values{103, 108}));
}

TEST(scan_row_selection_texts, scan_threads_share_one_text_match_and_convert_its_rows)
{
    test_support::process_queues queues;
    // More than one block of texts; every third one begins with "wo".
    constexpr std::int64_t rows = 6000;
    // One block of bytes, read in place as a stored column is.
    nd::text_block_builder builder;
    for (std::int64_t i = 0; i < rows; ++i) {
        // The texts are longer than the twelve bytes DuckDB stores inside a string_t, so the
        // converted strings refer to bytes held elsewhere. Each starts with its row number after
        // the prefix, which makes a misplaced text visible.
        builder.push((i % 3 == 0 ? "wo" : "x") + std::to_string(i) + " a text longer than twelve bytes");
    }
    const nd::array texts = builder.finish(nd::dtype::str);
    std::vector<std::shared_ptr<heimdall::column_view>> columns;
    columns.push_back(std::make_shared<test_columns::memory_column>("t", texts, morvenic_core::type::make_text()));
    const auto source = scan_test::make_source(std::move(columns));
    morvenic_scan_bind_data bind;
    bind.source = source.get();
    morvenic_scan_global_state state;
    auto sink = std::make_shared<query_engine::read_rows_sink>();
    // The sink is registered with the state before it is moved into the search, so both sides
    // share one object: the match can leave the rows it read where the scan looks for them.
    state.read_columns.emplace_back(0, sink);
    state.index_searches.push_back(query_engine::match_text_pattern(
        source->column(0), rows, *query_engine::text_pattern::prefix("wo"), std::move(sink)));
    // The texts every thread converts from, as the scan's threads share them.
    const auto stored = query_engine::stored_text_rows::make(texts);
    // The threads below dereference `stored` without a check of their own.
    ASSERT_TRUE(stored);
    // Each thread makes sure of the selection, then converts every block's
    // kept rows into a vector of its own.
    std::vector<std::future<std::vector<std::string>>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::async(std::launch::async, [&] {
            morvenic_scan_ensure_row_selection(bind, state);
            std::vector<std::string> kept;
            const auto bits = state.selected_rows;
            // Returning an empty list is enough to report missing bits, because the comparison at
            // the end expects 2000 texts.
            if (!bits) {
                return kept;
            }
            for (std::int64_t start = 0; start < rows; start += 2048) {
                // The blocks hold 2048, 2048 and 1904 rows, the last one being cut to what is
                // left.
                const auto n = static_cast<duckdb::idx_t>(std::min<std::int64_t>(2048, rows - start));
                duckdb::Vector vector(duckdb::LogicalType::VARCHAR, n);
                duckdb::SelectionVector needed(n);
                duckdb::idx_t count = 0;
                for (duckdb::idx_t r = 0; r < n; ++r) {
                    // The bits are numbered by source row and the vector by position in the block,
                    // so the block's start is added. In the block starting at 2048 the first kept
                    // row is 2049, which is position 1.
                    const auto row = static_cast<std::uint64_t>(start) + r;
                    if ((bits->words[row / 64] >> (row % 64)) & 1) {
                        needed.set_index(count++, r);
                    }
                }
                morvenic_scan_convert_stored_texts(*stored, start, vector, n, &needed, count);
                // The converted texts lie at their own positions in the block, not packed at the
                // front, so they are read through `needed`. Other positions are left alone, as no
                // text was asked for there.
                for (duckdb::idx_t k = 0; k < count; ++k) {
                    // GetString copies the bytes, which lets the texts outlive the block's vector.
                    kept.push_back(
                        duckdb::FlatVector::GetData<duckdb::string_t>(vector)[needed.get_index(k)].GetString());
                }
            }
            return kept;
        }));
    }
    // Every third row from 0, in row order: 2000 texts. Each thread must produce this entire list,
    // since the threads share the match but do not divide the blocks.
    std::vector<std::string> expected;
    for (std::int64_t i = 0; i < rows; i += 3) {
        expected.push_back("wo" + std::to_string(i) + " a text longer than twelve bytes");
    }
    for (auto& thread : threads) {
        ASSERT_EQ(thread.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(thread.get(), expected);
    }
}

} // namespace
