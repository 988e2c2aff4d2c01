/*
 * Builds inverted-index blocks in memory and checks the map from keys to postings, the length
 * recorded for each row, and the total and average of those lengths. Builds run in chunks on
 * background workers, so a build test first puts a pool in scope, then starts the build, waits on
 * its promise and compares the map as a flat list of entries in key order. Some tests hold the
 * only worker at a gate, to see what dropped or cancelled chunks do to the promise. The last two
 * tests need no pool: they check the choice of key type for a dtype and the summing of lengths.
 */
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/exception.hpp"
#include "morvenic/errors/exceptions.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/posting_support.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "nd/values/exceptions.hpp"
#include "support/await_promise.hpp"

namespace {

using morvenic::impl::block_result_ptr;
using morvenic::impl::build_hashmap;
using morvenic::impl::posting;
using posting_test::entries;
using posting_test::key_postings;
using posting_test::null_row;
using posting_test::rows;
using posting_test::texts;
using posting_test::with_pool;
using posting_test::worker_gate;
using test_support::await;
using index_type = morvenic_core::morvenic_index_type;

// Starts a build and waits for it, so a pool must already be in scope. A failure inside the build
// comes out of the wait as an exception. The least chunk size is left at its default; the chunk
// count test calls build_hashmap itself to set it.
template <typename T>
block_result_ptr<T> build(const nd::array& values, std::int32_t kind = index_type::inverted_index, bool whole = false)
{
    return await(build_hashmap<T>(values, kind, whole));
}

// Copies the lengths into a plain vector to compare with an expected one: one entry per row, in
// row order.
std::vector<std::int32_t> lengths_of(const auto& result)
{
    return {result->document_lengths.begin(), result->document_lengths.end()};
}

TEST(build_hashmap, int32_rows_with_a_null_give_postings_and_lengths)
{
    with_pool pool(4);
    const auto r = build<int>(rows({nd::array(5), null_row(nd::dtype::int32), nd::array(5), nd::array(7)}));
    // The null at row 1 gives no posting but still uses up its row number, so the second 5 is
    // posted at row 2 and not at row 1.
    const key_postings<int> expected = {{5, {{0, 1}, {2, 1}}}, {7, {{3, 1}}}};
    EXPECT_EQ(entries(r->hashmap), expected);
    EXPECT_EQ(lengths_of(r), (std::vector<std::int32_t>{1, 0, 1, 1}));
    EXPECT_EQ(r->total_document_length, 3);
    // The null row counts in the divisor: 3 keys over 4 rows give 0.75, not 1.
    EXPECT_EQ(r->average_document_length, 0.75);
}

TEST(build_hashmap, statistics_of_empty_and_all_null_blocks)
{
    with_pool pool(4);
    const auto none = build<int>(nd::impl::make_vector_array(icm::vector<int>{}));
    EXPECT_TRUE(none->hashmap.empty());
    EXPECT_TRUE(none->document_lengths.empty());
    EXPECT_EQ(none->total_document_length, 0);
    // With no rows the average is 0 / 0. NaN is not equal to itself, so this needs isnan and not
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(none->average_document_length));

    const auto nulls = build<int>(rows({null_row(nd::dtype::int32), null_row(nd::dtype::int32)}));
    EXPECT_TRUE(nulls->hashmap.empty());
    EXPECT_EQ(lengths_of(nulls), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(nulls->total_document_length, 0);
    // Two null rows still make a block of two rows, so the average is 0 / 2 = 0 and not NaN.
    EXPECT_EQ(nulls->average_document_length, 0.0);
}

// Whatever the number of chunks, each key lists its rows once, ascending:
// compared with a map built here row by row.
TEST(build_hashmap, chunk_count_never_changes_the_block_result)
{
    // A fixed seed keeps runs repeatable. 20011 rows over 301 possible keys give about 66 rows a
    // key, so keys recur across chunks and their lists have to be joined in the merge.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> key(0, 300);
    icm::vector<int> values;
    std::map<int, std::vector<posting>> reference;
    for (int i = 0; i < 20011; ++i) {
        values.push_back(key(random));
        // Rows are visited in ascending order, so the reference lists are ascending without a
        // sort; a merge that joined chunks out of order would differ from them.
        reference[values.back()].push_back({i, 1});
    }
    const key_postings<int> expected(reference.begin(), reference.end());
    const nd::array array = nd::impl::make_vector_array(icm::vector<int>(values));
    for (const int workers : {1, 3, 4, 8}) {
        // Chunks of one worker's share, of at least 8192 rows (three
        // chunks), and of the whole block.
        for (const std::int64_t min_chunk : {1, 8192, 30000}) {
            SCOPED_TRACE(std::to_string(workers) + " workers, chunks of at least " + std::to_string(min_chunk));
            with_pool pool(workers);
            const auto r = await(build_hashmap<int>(array, index_type::inverted_index, false, min_chunk));
            EXPECT_EQ(entries(r->hashmap), expected);
            EXPECT_EQ(r->total_document_length, 20011);
            EXPECT_EQ(r->average_document_length, 1.0);
        }
    }
}

TEST(build_hashmap, every_element_of_a_multi_element_row_is_a_key)
{
    with_pool pool(2);
    const auto r = build<int>(rows({nd::impl::make_vector_array(icm::vector<int>{5, 7, 5}), nd::array(7)}));
    // Row 0 holds 5 twice, which makes one posting with frequency 2 and not two postings. The
    // scalar 7 in row 1 acts as a row of one element.
    const key_postings<int> expected = {{5, {{0, 2}}}, {7, {{0, 1}, {1, 1}}}};
    EXPECT_EQ(entries(r->hashmap), expected);
    // A length counts elements with their repeats: {5, 7, 5} has length 3 though it has two
    // distinct keys.
    EXPECT_EQ(lengths_of(r), (std::vector<std::int32_t>{3, 1}));
}

TEST(build_hashmap, nan_is_no_key_but_keeps_its_document_length)
{
    with_pool pool(3);
    const float nan = std::nanf("");
    const auto r = build<float>(nd::impl::make_vector_array(icm::vector<float>{1.5f, nan, 1.5f}));
    // Row 1 is missing from the postings, yet its length of 1 stays in the statistics below, so
    // the total is 3 for only two postings.
    const key_postings<float> expected = {{1.5f, {{0, 1}, {2, 1}}}};
    EXPECT_EQ(entries(r->hashmap), expected);
    EXPECT_EQ(lengths_of(r), (std::vector<std::int32_t>{1, 1, 1}));
    EXPECT_EQ(r->total_document_length, 3);
}

TEST(build_hashmap, signed_zeros_are_one_key_kept_from_the_lowest_row)
{
    // One row per chunk: the two zeros meet only in the merge.
    for (const bool negative_first : {false, true}) {
        SCOPED_TRACE(negative_first);
        with_pool pool(2);
        const float first = negative_first ? -0.0f : 0.0f;
        const auto r = build<float>(nd::impl::make_vector_array(icm::vector<float>{first, -first}));
        // 0.0f and -0.0f compare equal, so they must end up as one entry. The assert also guards
        // the begin() and front() calls that follow.
        ASSERT_EQ(r->hashmap.size(), 1u);
        // An equality check could not tell the two zeros apart; the sign bit shows that the key
        // kept is the one from row 0.
        EXPECT_EQ(std::signbit(r->hashmap.begin()->first), negative_first);
        EXPECT_EQ(entries(r->hashmap).front().second, (std::vector<posting>{{0, 1}, {1, 1}}));
    }
}

TEST(build_hashmap, bool_keys_of_a_uint8_column)
{
    with_pool pool(2);
    const auto r = build<bool>(nd::impl::make_vector_array(icm::vector<std::uint8_t>{0, 3, 1, 0}));
    // A nonzero byte is true, so the 3 in row 1 and the 1 in row 2 share one key.
    const key_postings<bool> expected = {{false, {{0, 1}, {3, 1}}}, {true, {{1, 1}, {2, 1}}}};
    EXPECT_EQ(entries(r->hashmap), expected);
}

TEST(build_hashmap, text_rows_give_their_words_with_term_frequencies)
{
    with_pool pool(3);
    std::vector<std::string> list(8, "x");
    list[7] = "the cat sat on the mat";
    const auto r = build<std::string>(texts(list), index_type::bm25);
    const auto found = entries(r->hashmap);
    // "the" stands twice in row 7, hence its frequency of 2. The key "x" sorts after these five
    // and is checked apart, by name only.
    const key_postings<std::string> expected_tail = {
        {"cat", {{7, 1}}}, {"mat", {{7, 1}}}, {"on", {{7, 1}}}, {"sat", {{7, 1}}}, {"the", {{7, 2}}}};
    ASSERT_EQ(found.size(), 6u);
    EXPECT_EQ(key_postings<std::string>(found.begin(), found.begin() + 5), expected_tail);
    EXPECT_EQ(found.back().first, "x");
    EXPECT_EQ(r->document_lengths[7], 6);
    // Seven rows of one word and one row of six words: 7 + 6 = 13.
    EXPECT_EQ(r->total_document_length, 13);
}

TEST(build_hashmap, many_text_rows_over_several_chunks_give_every_word_count_in_row_order)
{
    with_pool pool(4);
    std::vector<std::string> list;
    std::map<std::string, std::vector<morvenic::impl::posting>> expected;
    for (std::int32_t row = 0; row < 5000; ++row) {
        std::map<std::string, std::int32_t> counts;
        std::string text;
        // Row r gets 1 + r % 9 words out of 57 possible ones, so rows differ in length and words
        // recur over many rows.
        for (std::int32_t w = 0; w < 1 + row % 9; ++w) {
            const std::string word = "w" + std::to_string((row * 31 + w * w * 7) % 57);
            // The first and then each third word is written with a capital W, while the expected
            // counts use the lower-case form, so the build must fold case. Row 4 reads "W10 w17
            // w38 W16 w8" and is expected under w10, w17, w38, w16 and w8.
            text += (w == 0 ? "" : " ") + (w % 3 == 0 ? "W" + word.substr(1) : word);
            ++counts[word];
        }
        list.push_back(text);
        for (const auto& [word, n] : counts) {
            expected[word].push_back({row, n});
        }
    }
    const auto r = build<std::string>(texts(list), index_type::bm25);
    const key_postings<std::string> want(expected.begin(), expected.end());
    EXPECT_EQ(entries(r->hashmap), want);
}

TEST(build_hashmap, whole_text_or_tokens_by_kind_and_whole_value)
{
    struct mode_case {
        std::int32_t kind;
        bool whole_value;
        std::vector<std::string> keys;
    };
    // Exact text keeps the whole value as its key even with the flag off, while the inverted index
    // does so only with the flag on. Kept whole, the empty text is a key of its own; split into
    // words, it gives no key.
    const std::vector<mode_case> cases = {
        {index_type::exact_text, false, {"", "Hello World"}},
        {index_type::inverted_index, true, {"", "Hello World"}},
        {index_type::bm25, false, {"hello", "world"}},
        {index_type::inverted_index, false, {"hello", "world"}},
    };
    with_pool pool(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << c.whole_value);
        const auto r = build<std::string>(texts({"Hello World", ""}), c.kind, c.whole_value);
        std::vector<std::string> keys;
        for (const auto& [k, p] : r->hashmap) {
            keys.push_back(k);
        }
        EXPECT_EQ(keys, c.keys);
        // An empty first key marks the whole-value cases, where each row is one key of length 1.
        // In the others "Hello World" has length 2 and the empty text 0.
        const std::int32_t first_length = c.keys.front().empty() ? 1 : 2;
        const std::int32_t empty_length = c.keys.front().empty() ? 1 : 0;
        EXPECT_EQ(lengths_of(r), (std::vector<std::int32_t>{first_length, empty_length}));
    }
}

TEST(build_hashmap, text_keys_in_unsigned_byte_order)
{
    with_pool pool(4);
    const auto r = build<std::string>(texts({"\xC3\xA9t\xC3\xA9", "abc", "B", "ab", "a"}), index_type::exact_text);
    std::vector<std::string> keys;
    for (const auto& [k, p] : r->hashmap) {
        keys.push_back(k);
    }
    // The last text starts with byte 0xC3, which is above the ASCII letters as an unsigned value
    // but negative as a signed char, and would then sort first. "B" (0x42) comes before "a"
    // (0x61), and a prefix before the longer text.
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "abc", "\xC3\xA9t\xC3\xA9"}));
}

TEST(build_hashmap, text_lengths_sum_and_average_in_single_precision)
{
    with_pool pool(2);
    const auto r = build<std::string>(
        rows({nd::make_string_array("a b"), null_row(nd::dtype::str), nd::make_string_array("c d e")}));
    EXPECT_EQ(lengths_of(r), (std::vector<std::int32_t>{2, 0, 3}));
    EXPECT_EQ(r->total_document_length, 5);
    // The division is done in float and then widened. 5.0 / 3.0 in double gives a different value,
    // so an exact comparison would fail against it.
    EXPECT_EQ(r->average_document_length, static_cast<double>(5.0f / 3.0f));
}

TEST(build_hashmap, refusals_and_failures)
{
    {
        // The scope ends this pool before the pool without workers is made below. A scalar is
        // refused by the call itself, before there is a promise to wait on.
        with_pool pool(2);
        EXPECT_EQ(test_support::thrown_text<nd::invalid_operation>(
                      [] { (void)build_hashmap<int>(nd::array(5), index_type::inverted_index, false); }),
                  "Invalid Operation: Can't get size of scalar array.");
        // A text column given to a numeric build fails through the promise.
        EXPECT_EQ(test_support::failure_text<nd::non_numeric_dtype>(
                      build_hashmap<int>(texts({"a", "b"}), index_type::inverted_index, false)),
                  "Dtype str is not numeric.");
    }
    // With no workers the call still returns a promise, and the error arrives through it.
    with_pool no_workers(0);
    EXPECT_EQ(test_support::failure_text<morvenic::exception>(
                  build_hashmap<int>(nd::impl::make_vector_array(icm::vector<int>{1}), 1, false)),
              "There is no background worker to build the index block on.");
}

TEST(build_hashmap, chunk_tasks_dropped_unrun_fail_the_build)
{
    with_pool pool(1);
    // The gate keeps the only worker busy, so the build's chunks stay queued. They must be cleared
    // before the gate opens, or the worker would run them and the build would succeed.
    worker_gate gate(pool.pool());
    auto p = build_hashmap<int>(nd::impl::make_vector_array(icm::vector<int>{1, 2, 3}), 1, false);
    pool.pool().clear();
    gate.open();
    // Dropping the tasks has to settle the promise with an error; otherwise this wait would never
    // end.
    EXPECT_THROW(await(std::move(p)), async::operation_cancelled);
}

TEST(build_hashmap, cancel_takes_waiting_chunks_off_the_pool)
{
    with_pool pool(1);
    worker_gate gate(pool.pool());
    auto p = build_hashmap<int>(nd::impl::make_vector_array(icm::vector<int>{1, 2, 3}), 1, false);
    // Three rows make a single chunk, and it waits behind the gate.
    EXPECT_EQ(pool.pool().pending_count(), 1u);
    EXPECT_TRUE(p.cancel());
    EXPECT_TRUE(p.is_cancelled());
    // The gate is still shut here, so the queue was emptied by the cancel and not by the worker
    // running the chunk.
    EXPECT_EQ(pool.pool().pending_count(), 0u);
}

TEST(build_hashmap, a_result_is_handed_over_once)
{
    with_pool pool(2);
    auto p = build_hashmap<int>(nd::impl::make_vector_array(icm::vector<int>{4, 4}), 1, false);
    // The promise is polled in place, because the await helper is given it by move and this test
    // needs it for two calls of get. The deadline turns a build that never finishes into a failed
    // assert instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!p.is_ready() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(p.is_ready());
    // The first get takes the result; the second must throw and not hand out an empty or shared
    // one.
    EXPECT_EQ(p.get()->hashmap.at(4).size(), 2u);
    try {
        (void)p.get();
        ADD_FAILURE() << "a second get succeeded";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Request already handled");
    }
}

} // namespace

#include "morvenic/index/inverted/posting/key_type.hpp"

namespace {

TEST(visit_key_type, every_indexable_dtype_has_its_key_type)
{
    using morvenic::impl::visit_key_type;
    // Sizes alone cannot separate types of equal width, such as int32 and float32, so the loop
    // also maps each key type back to its dtype.
    const std::vector<std::pair<nd::dtype, std::size_t>> sizes = {
        {nd::dtype::boolean, 1}, {nd::dtype::uint8, 1},    {nd::dtype::uint16, 2},
        {nd::dtype::uint32, 4},  {nd::dtype::uint64, 8},   {nd::dtype::int8, 1},
        {nd::dtype::int16, 2},   {nd::dtype::int32, 4},    {nd::dtype::int64, 8},
        {nd::dtype::int128, 16}, {nd::dtype::float32, 4},  {nd::dtype::float64, 8},
        {nd::dtype::float16, 2}, {nd::dtype::bfloat16, 2}, {nd::dtype::str, sizeof(std::string)},
    };
    for (const auto& [d, size] : sizes) {
        SCOPED_TRACE(nd::dtype_name(d));
        EXPECT_EQ(visit_key_type(d, [](auto key) { return sizeof(key); }), size);
        // The key type reads back as the dtype it serves.
        EXPECT_EQ(visit_key_type(d,
                                 [](auto key) {
                                     using K = decltype(key);
                                     // Only the branch that applies is instantiated, so dtype_of_v
                                     // is not asked for std::string.
                                     if constexpr (std::is_same_v<K, std::string>) {
                                         return nd::dtype::str;
                                     } else {
                                         return nd::dtype_of_v<K>;
                                     }
                                 }),
                  d);
    }
    // These dtypes have no key type: the visitor must not be called, and the error names the
    // dtype.
    for (const nd::dtype d : {nd::dtype::object, nd::dtype::bytes, nd::dtype::unknown}) {
        SCOPED_TRACE(nd::dtype_name(d));
        EXPECT_EQ(test_support::thrown_text<morvenic::exception>([&] { visit_key_type(d, [](auto) { return 0; }); }),
                  "Dtype " + std::string(nd::dtype_name(d)) + " has no index key type.");
    }
}

} // namespace

#include "morvenic/index/inverted/posting/chunk_hashmap.hpp"

namespace {

TEST(fill_document_statistics, sums_past_two_to_the_31_do_not_wrap)
{
    // 3 * 2147483647 = 6442450941 does not fit in 32 bits, so the sum has to be kept in 64.
    const icm::vector<std::int32_t> lengths(3, 2147483647);
    std::int64_t total = 0;
    double average = 0.0;
    morvenic::impl::fill_document_statistics(lengths, total, average);
    EXPECT_EQ(total, 6442450941);
    // The average is taken in float: the total rounds to 6442450944, and a third of that is
    // 2147483648, not 2147483647.
    EXPECT_EQ(average, static_cast<double>(6442450941.0f / 3.0f));
}

} // namespace
