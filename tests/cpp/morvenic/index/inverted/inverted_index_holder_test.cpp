// The inverted holder over a real container: blocks built by commits and
// written as datafiles (read back here by a datafile reader of their own),
// and lookups over those blocks and the rows after them, checked against
// the values written, compared here by exact arithmetic.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "morvenic/column/column.hpp"
#include "morvenic/container_fixture.hpp"
#include "morvenic/index/index_holders.hpp"
#include "morvenic/index/inverted/inverted_block_loader.hpp"
#include "morvenic_core/datafile/datafile_reader.hpp"
#include "morvenic_core/datafile/datafile_reader_factory.hpp"
#include "morvlog/operations/index_block_operations.hpp"
#include "nd/kinds/null_array.hpp"
#include "nd/values/exceptions.hpp"

namespace {

using morvenic_test::await;
using morvenic_test::column_named;
using morvenic_test::row_ids_of;
using op_t = query_core::relational_operator;
using positions = std::vector<std::uint64_t>;

// Widens the set's members into a plain vector in the order `to_vector` gives, so that a looked-up
// set compares with EXPECT_EQ against what `scan` returns, and a failure prints both lists.
positions positions_of(const icm::roaring& set)
{
    const auto all = set.to_vector();
    return {all.begin(), all.end()};
}

nd::array int32_rows(const std::vector<std::int32_t>& values)
{
    return nd::impl::make_vector_array(icm::vector<std::int32_t>(values.begin(), values.end()));
}

// The fixture keeps its own record of what it wrote: `append` extends `numbers_` and `texts_` row
// by row, and `scan` derives the expected positions from them. A test that deletes rows leaves
// this record alone and marks the rows in a `live` vector instead, so an index here is the number
// a row had when it was appended.
class inverted_index_holder : public morvenic_test::container_test {
protected:
    // Column "n" (int32, numeric inverted index) and column "t" (text,
    // inverted index); Always builds blocks at each commit.
    std::shared_ptr<morvenic::data_container> indexed()
    {
        auto c = open();
        c->set_indexing_mode(morvenic::indexing_mode::always);
        c->create_column("n", morvenic_core::type::make_generic(nd::type(nd::dtype::int32, icm::shape{})));
        c->create_column("t", morvenic_core::type::make_text());
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "n"))
            ->create_index(
                {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::numeric_index});
        std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "t"))
            ->create_index(
                {morvenic_core::morvenic_index_type::inverted_index, morvenic_core::index_category::text_index});
        // Commits the columns and their indexes before this helper's callers append anything, so
        // the blocks they count later come from their own commits.
        await(c->create_transaction());
        return c;
    }

    // Appends `rows` rows: n spread over more than 1000 distinct values (so
    // that a block has several parts), t three words of a small vocabulary,
    // some capitalised.
    void append(morvenic::data_container& c, std::int32_t rows)
    {
        std::vector<std::int32_t> numbers;
        icm::vector<std::string> texts;
        for (std::int32_t k = 0; k < rows; ++k) {
            // The row number runs on across calls, so a second batch continues the sequence
            // instead of repeating the first. Since 7919 and 4001 share no factor, the first 4001
            // rows hold 4001 different numbers from -2000 to 2000, and row 4001 starts the cycle
            // again with the number of row 0. Row 0 gets -2000 and row 1 gets 3918 - 2000 = 1918.
            const auto i = static_cast<std::int64_t>(numbers_.size());
            numbers.push_back(static_cast<std::int32_t>((i * 7919) % 4001) - 2000);
            std::ostringstream text;
            // Row 0 reads "W0 w0, and w0" and row 1 "w7 w11, and w1". The numbers stay below 50,
            // so a test can use w77 as a word that no row holds.
            text << (i % 5 == 0 ? "W" : "w") << (i * 7) % 50 << " w" << (i * 11) % 50 << ", and w" << i % 13;
            texts.push_back(text.str());
            numbers_.push_back(numbers.back());
            texts_.push_back(text.str());
        }
        await(c.append_rows({{"n", int32_rows(numbers)}, {"t", nd::make_string_vector_array(std::move(texts))}}));
    }

    // The cast gives null when the column's holder is of another kind. It takes the container as
    // an argument because some tests look at a second container opened after the commit.
    static std::shared_ptr<morvenic::impl::inverted_index_holder> holder_of(const morvenic::data_container& c,
                                                                            const std::string& name)
    {
        return std::dynamic_pointer_cast<morvenic::impl::inverted_index_holder>(column_named(c, name)->holder());
    }

    // The positions of the live rows whose value satisfies `keep`.
    template <typename F>
    positions scan(const std::vector<bool>& live, F keep) const
    {
        // Walks the rows as appended but counts positions over live rows only, which is how the
        // container numbers them after a delete. With live = {false, true, true} and only row 2
        // kept by `keep`, the result is {1}. An empty `live` means that nothing was deleted; any
        // other must have an entry for every row of `numbers_`, or `live[i]` reads past its end.
        positions out;
        std::uint64_t position = 0;
        for (std::size_t i = 0; i < numbers_.size(); ++i) {
            if (!live.empty() && !live[i]) {
                continue;
            }
            if (keep(i)) {
                out.push_back(position);
            }
            // Moves on for a live row that `keep` turned down as well, because that row still
            // takes up a position.
            ++position;
        }
        return out;
    }

    static std::set<std::string> words_of(const std::string& text)
    {
        std::set<std::string> words;
        std::string word;
        // The added space ends the last word, which would otherwise never reach the set. "W0 w14,
        // and w3" gives and, w0, w14 and w3. The casts to unsigned char are needed because
        // `isalnum` and `tolower` are undefined for negative values.
        for (const char ch : text + " ") {
            if (std::isalnum(static_cast<unsigned char>(ch))) {
                word += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            } else if (!word.empty()) {
                words.insert(word);
                word.clear();
            }
        }
        return words;
    }

    // Both vectors have one entry per appended row and must grow together: `scan` takes its row
    // count from `numbers_` even when the predicate reads `texts_`.
    std::vector<std::int32_t> numbers_;
    std::vector<std::string> texts_;
};

// The null value of a row, as a nullable column reads it.
nd::array null_row()
{
    return nd::make_null_run_array(1, nd::dtype::int32)[0];
}

nd::array doubles(std::initializer_list<double> values)
{
    return nd::impl::make_vector_array(icm::vector<double>(values));
}
nd::array longs(std::initializer_list<std::int64_t> values)
{
    return nd::impl::make_vector_array(icm::vector<std::int64_t>(values));
}

// One comparison as the query language makes it: the literal's exact value
// against the column's.
struct value_case {
    const char* name;
    op_t op;
    nd::array values;
    std::vector<long double> literal;
};

// A long double holds every int32 exactly, so no comparison here rounds the column's value. This
// is the reference that the index's own rounding and clamping are measured against.
bool satisfies(std::int32_t v, const value_case& c)
{
    const long double x = v;
    const auto& l = c.literal;
    switch (c.op) {
    // With several literals this is an IN list: one match is enough, and neither order nor repeats
    // matter.
    case op_t::equal: return std::find(l.begin(), l.end(), x) != l.end();
    // Both ends are included. A reversed pair such as 250, -100 would need x >= 250 and x <= -100
    // at once, so it matches no row.
    case op_t::between: return l.size() == 2 && l[0] <= x && x <= l[1];
    case op_t::less: return x < l[0];
    case op_t::less_or_equal: return x <= l[0];
    case op_t::greater: return x > l[0];
    case op_t::greater_or_equal: return x >= l[0];
    default: return false;
    }
}

// The literals sit around the column's edges. Less than -1499.5 must keep -1500 and drop -1499;
// between -100.5 and 250.5 must give the integers -100 to 250. 5000000000 lies outside int32, so
// cutting it down to 32 bits would compare with some other number: "greater" must find nothing
// there and "less" every row.
std::vector<value_case> value_cases()
{
    return {
        {"equal to a stored value", op_t::equal, longs({17}), {17}},
        {"a fraction equals no integer", op_t::equal, doubles({2.9}), {2.9L}},
        {"a whole double equals its integer", op_t::equal, doubles({-1995.0}), {-1995}},
        {"in, in any order", op_t::equal, longs({1999, -3, 5, -2000}), {1999, -3, 5, -2000}},
        {"equal beyond int32 finds nothing", op_t::equal, longs({5000000000LL}), {5000000000.0L}},
        {"less", op_t::less, longs({-1500}), {-1500}},
        {"less than a fraction rounds inward", op_t::less, doubles({-1499.5}), {-1499.5L}},
        {"less or equal", op_t::less_or_equal, longs({0}), {0}},
        {"less or equal to a fraction", op_t::less_or_equal, doubles({0.5}), {0.5L}},
        {"greater", op_t::greater, longs({1200}), {1200}},
        {"greater than a fraction", op_t::greater, doubles({1199.5}), {1199.5L}},
        {"greater or equal", op_t::greater_or_equal, longs({1999}), {1999}},
        {"greater than everything", op_t::greater, longs({5000000000LL}), {5000000000.0L}},
        {"greater than a value below the type clamps", op_t::greater, longs({-5000000000LL}), {-5000000000.0L}},
        {"less than a value above the type clamps", op_t::less, longs({5000000000LL}), {5000000000.0L}},
        {"between", op_t::between, longs({-100, 250}), {-100, 250}},
        {"between fractions rounds inward", op_t::between, doubles({-100.5, 250.5}), {-100.5L, 250.5L}},
        {"between a reversed range", op_t::between, longs({250, -100}), {250, -100}},
        {"between one value", op_t::between, longs({5}), {5}},
    };
}

TEST_F(inverted_index_holder, a_commit_builds_blocks_whose_files_hold_the_rows_postings)
{
    auto c = indexed();
    append(*c, 3000);
    await(c->create_transaction());
    // The checks go through a second container opened after the commit, so the block has to be
    // found from what the commit recorded.
    const auto reopened = open_fresh();
    const auto holder = holder_of(*reopened, "n");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->indexed_rows(row_ids_of(*reopened)), 3000u);
    ASSERT_EQ(holder->block_count(), 1u);
    const auto block = holder->blocks().front();
    const auto* data = static_cast<const morvenic::impl::inverted_hmaps_t*>(block.data.get());
    // 3000 rows of 4001 possible values, 1000 keys per part.
    std::set<std::int32_t> distinct(numbers_.begin(), numbers_.end());
    // Rounds up to whole parts: the 3000 numbers are all different, and (3000 + 999) / 1000 gives
    // 3. The later loop indexes into these parts, hence an ASSERT.
    ASSERT_EQ(data->invertedIndexData.size(), (distinct.size() + 999) / 1000);
    EXPECT_EQ(data->startToken.value<std::int32_t>(0), *distinct.begin());
    EXPECT_EQ(data->endToken.value<std::int32_t>(0), *distinct.rbegin());
    // A number counts as one token, so a block without nulls averages exactly 1.
    EXPECT_DOUBLE_EQ(data->avgDocLength, 1.0);

    // Every stored key with its rows, read back by a reader of our own.
    const auto read = [&](const morvenic_core::datafile& file) {
        return await(morvenic_core::make_datafile_reader(file->format, file, writer_->get_reader())->all_values());
    };
    // Gathers the lists of all parts under their keys. The comparison below is then exact in both
    // directions: a lost row, an extra one, a wrong key or rows out of ascending order within a
    // list all make the maps differ.
    std::map<std::int32_t, std::vector<std::int32_t>> stored;
    for (const auto& part : data->invertedIndexData) {
        const auto keys = read(part.invertedTokenFile);
        const auto doc_ids = read(part.invertedDocidsFile);
        const auto frequencies = read(part.invertedTermFrequencyFile);
        ASSERT_EQ(doc_ids.size(), keys.size());
        ASSERT_EQ(frequencies.size(), keys.size());
        for (std::uint64_t k = 0; k < keys.size(); ++k) {
            auto& rows = stored[keys.value<std::int32_t>(k)];
            // The three files of a part run in parallel: entry k of the doc-id and frequency files
            // belongs to key k, and place j in one list to place j in the other.
            const nd::array list = doc_ids[k];
            for (std::uint64_t j = 0; j < list.size(); ++j) {
                rows.push_back(list.value<std::int32_t>(j));
                EXPECT_EQ(nd::array(frequencies[k]).value<std::int32_t>(j), 1);
            }
        }
    }
    std::map<std::int32_t, std::vector<std::int32_t>> expected;
    for (std::size_t i = 0; i < numbers_.size(); ++i) {
        expected[numbers_[i]].push_back(static_cast<std::int32_t>(i));
    }
    EXPECT_EQ(stored, expected);
    const auto lengths = read(data->documentLengthFile);
    // The file holds a single entry, the list with one length for each row of the block.
    ASSERT_EQ(lengths.size(), 1u);
    EXPECT_EQ(nd::array(lengths[0]).size(), 3000u);
}

TEST_F(inverted_index_holder, the_posting_map_of_a_block_with_a_null_and_an_all_null_block)
{
    auto c = indexed();
    append(*c, 4);
    const auto holder = holder_of(*c, "n");
    // The four appended rows only supply row ids for the range. The values indexed are the ones
    // passed to `build_block` below, so the files must show 5 and 7 and none of the numbers
    // `append` wrote.
    const morvenic::impl::index_holder::block_range range{row_ids_of(*c).row_id_at(0), 4};
    icm::vector<nd::array> rows;
    rows.push_back(nd::array(std::int32_t{5}));
    rows.push_back(null_row());
    rows.push_back(nd::array(std::int32_t{5}));
    rows.push_back(nd::array(std::int32_t{7}));
    const auto op = await(holder->build_block(range, nd::impl::make_dynamic_array(std::move(rows))));
    ASSERT_NE(op, nullptr);
    const auto& block = dynamic_cast<const morvenic::impl::add_inverted_block_op&>(*op);
    EXPECT_EQ(std::get<morvenic::impl::index_row_range>(block.range).size, 4u);
    EXPECT_EQ(block.columnId, column_named(*c, "n")->id());
    ASSERT_EQ(block.data->invertedIndexData.size(), 1u);
    // The null row has length 0 but still counts as a row: (1 + 0 + 1 + 1) / 4 = 0.75.
    EXPECT_DOUBLE_EQ(block.data->avgDocLength, 0.75);
    const auto& part = block.data->invertedIndexData.front();
    const auto read = [&](const morvenic_core::datafile& file) {
        return nd::to_json(
                   await(morvenic_core::make_datafile_reader(file->format, file, writer_->get_reader())->all_values()))
            .dump();
    };
    EXPECT_EQ(read(part.invertedTokenFile), "[5,7]");
    // Row 1, the null, appears in no list, yet it keeps its number: the second 5 is row 2 and the
    // 7 is row 3, not 1 and 2.
    EXPECT_EQ(read(part.invertedDocidsFile), "[[0,2],[3]]");
    EXPECT_EQ(read(part.invertedTermFrequencyFile), "[[1,1],[1]]");
    EXPECT_EQ(read(block.data->documentLengthFile), "[[1,0,1,1]]");

    // No keys at all: no operation, and no file is written for it.
    const auto prefix = root_ / std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "n"))->index_prefix();
    // Counted after the first build, whose files are already there, so any difference afterwards
    // comes from the all-null build. The empty braces make the end iterator.
    const auto files_before = std::distance(std::filesystem::recursive_directory_iterator(prefix), {});
    icm::vector<nd::array> nulls;
    nulls.push_back(null_row());
    nulls.push_back(null_row());
    EXPECT_EQ(await(holder->build_block(range, nd::impl::make_dynamic_array(std::move(nulls)))), nullptr);
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(prefix), {}), files_before);
}

TEST_F(inverted_index_holder, value_lookups_give_the_rows_the_comparison_gives)
{
    auto c = indexed();
    append(*c, 3000);
    await(c->create_transaction());
    append(*c, 2000);
    await(c->create_transaction());
    // Rows no block covers yet: Automatic waits for full blocks.
    c->set_indexing_mode(morvenic::indexing_mode::automatic);
    append(*c, 700);
    await(c->create_transaction());
    const auto holder = holder_of(*c, "n");
    // Pins the layout the lookups depend on: blocks of 3000 and 2000 rows with 700 rows after
    // them. Without it the checks could pass while only one of the two ways of finding rows was
    // used.
    ASSERT_EQ(holder->block_count(), 2u);
    ASSERT_EQ(holder->indexed_rows(row_ids_of(*c)), 5000u);
    ASSERT_TRUE(holder->supports_inverted_search());

    // Runs every value case against the holder as it stands now; `live` tells `scan` which
    // appended rows are left. It is called again after each change to the container.
    const auto check = [&](const std::vector<bool>& live) {
        for (const auto& one : value_cases()) {
            SCOPED_TRACE(one.name);
            query_core::inverted_index_search_info info;
            info.column_name = "n";
            info.op = one.op;
            info.values.push_back(one.values);
            const auto sets = await(holder->run_query(info));
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(positions_of(sets[0]), scan(live, [&](std::size_t i) { return satisfies(numbers_[i], one); }));
        }
    };
    check({});

    // Deleted rows leave the results, whether a block covers them or not;
    // the others are found at their new positions.
    std::vector<bool> live(numbers_.size(), true);
    // Row numbers as they were before the delete, handed over in one call. Removing the rows one
    // by one from the front would shift the numbers of those still to go.
    std::vector<std::int64_t> gone;
    // Row 4999 is the last row of the last block: the rows after it are
    // still found, and the next block continues the blocks.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(numbers_.size()); ++i) {
        // 4999 is no multiple of 3, so it has to be named. The condition removes 1901 of the 5700
        // rows, from both blocks and from the rows after them.
        if (i % 3 == 0 || i == 4999) {
            gone.push_back(i);
            live[static_cast<std::size_t>(i)] = false;
        }
    }
    c->delete_rows(gone);
    await(c->create_transaction());
    check(live);

    c->set_indexing_mode(morvenic::indexing_mode::always);
    append(*c, 100);
    // `append` has just added 100 rows to `numbers_`, and `scan` reads `live` for each of them.
    // The resize marks only the new rows as live and leaves the deleted ones as they were.
    live.resize(numbers_.size(), true);
    await(c->create_transaction());
    // One new block takes both the 467 rows left over after the old blocks and the 100 new ones,
    // so every row is covered again.
    EXPECT_EQ(holder->block_count(), 3u);
    EXPECT_EQ(holder->indexed_rows(row_ids_of(*c)), row_ids_of(*c).size());
    check(live);
}

TEST_F(inverted_index_holder, one_row_set_per_searched_value_list_and_one_for_none)
{
    auto c = indexed();
    append(*c, 1000);
    await(c->create_transaction());
    c->set_indexing_mode(morvenic::indexing_mode::automatic);
    append(*c, 300);
    await(c->create_transaction());
    const auto holder = holder_of(*c, "n");
    query_core::inverted_index_search_info info;
    info.op = op_t::equal;
    // Values held only by indexed rows, only by later rows, and by both.
    const std::int32_t early = numbers_[10];
    const std::int32_t late = numbers_[1100];
    info.values.push_back(longs({early}));
    info.values.push_back(longs({late}));
    const auto sets = await(holder->run_query(info));
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(positions_of(sets[0]), scan({}, [&](std::size_t i) { return numbers_[i] == early; }));
    EXPECT_EQ(positions_of(sets[1]), scan({}, [&](std::size_t i) { return numbers_[i] == late; }));

    // A request without value lists still gets one set, an empty one. The text search differs:
    // there, no query texts give no sets at all.
    info.values.clear();
    const auto none = await(holder->run_query(info));
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].empty());
}

TEST_F(inverted_index_holder, text_lookups_find_the_rows_holding_every_word)
{
    auto c = indexed();
    append(*c, 2500);
    await(c->create_transaction());
    c->set_indexing_mode(morvenic::indexing_mode::automatic);
    append(*c, 400);
    await(c->create_transaction());
    const auto holder = holder_of(*c, "t");
    ASSERT_EQ(holder->block_count(), 1u);
    // Both helpers work on the lower-cased words of `texts_`. This one keeps a row that holds any
    // of the words, `rows_with_all` a row that holds every word of at least one text.
    const auto rows_with = [&](std::vector<std::string> words) {
        return scan({}, [&](std::size_t i) {
            const auto held = words_of(texts_[i]);
            return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return held.contains(w); });
        });
    };
    // The rows holding every word of one of the texts (each a list of
    // words).
    const auto rows_with_all = [&](std::vector<std::vector<std::string>> texts) {
        return scan({}, [&](std::size_t i) {
            const auto held = words_of(texts_[i]);
            return std::any_of(texts.begin(), texts.end(), [&](const std::vector<std::string>& words) {
                return std::all_of(words.begin(), words.end(), [&](const std::string& w) { return held.contains(w); });
            });
        });
    };
    struct text_case {
        const char* name;
        std::vector<std::string> texts;
        positions expected;
    };
    // The text without words has its empty result written out: `rows_with_all` would call an empty
    // word list satisfied and return every row. In "w1 w77" the second word is never written, so
    // that text adds nothing to its list's union.
    const std::vector<text_case> cases = {
        {"one word", {"w7"}, rows_with({"w7"})},
        {"upper case reads as lower case", {"W12"}, rows_with({"w12"})},
        {"every word of a text, in any order", {"w4 W3"}, rows_with_all({{"w3", "w4"}})},
        {"a repeated word counts once", {"w3 w3 w4"}, rows_with_all({{"w3", "w4"}})},
        {"a list is the union of its texts", {"w1", "w49"}, rows_with({"w1", "w49"})},
        {"texts of several words in a list",
         {"w2 w5", "w49", "w1 w77"},
         rows_with_all({{"w2", "w5"}, {"w49"}, {"w1", "w77"}})},
        {"a word no row holds with one many rows hold", {"w77 w1"}, {}},
        {"a word no row holds", {"w77"}, {}},
        {"a text without words", {" ,. "}, {}},
        {"no texts", {}, {}},
    };
    query_core::text_search_info info;
    for (const auto& one : cases) {
        // All cases go into one search, and set k answers case k. The case with no texts must
        // still get its own empty set, or the sets after it would be matched with the wrong cases.
        info.query_texts.push_back(one.texts);
    }
    ASSERT_TRUE(holder->supports_text_search(info));
    const auto sets = await(holder->run_query(info));
    ASSERT_EQ(sets.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(positions_of(sets[k]), cases[k].expected);
    }
    EXPECT_TRUE(await(holder->run_query(query_core::text_search_info{})).empty());
}

TEST_F(inverted_index_holder, refusals)
{
    auto c = indexed();
    append(*c, 10);
    await(c->create_transaction());
    query_core::inverted_index_search_info values;
    values.op = op_t::equal;
    values.values.push_back(longs({1}));
    // The promise is never awaited, so the error has to be thrown by `run_query` itself, before it
    // returns. The same holds for the text search on the numeric column below.
    EXPECT_EQ(test_support::thrown_text<nd::non_numeric_dtype>([&] { (void)holder_of(*c, "t")->run_query(values); }),
              "Dtype str is not numeric.");
    EXPECT_THROW((void)holder_of(*c, "n")->run_query(query_core::text_search_info{}), std::bad_variant_access);
    // Top-k is not served yet: the scans order.
    query_core::top_k_request order;
    EXPECT_FALSE(holder_of(*c, "n")->can_order_by(order));
}

} // namespace

namespace {

TEST_F(inverted_index_holder, exact_text_lookups_match_whole_texts_case_sensitively)
{
    auto c = open();
    c->set_indexing_mode(morvenic::indexing_mode::always);
    c->create_column("e", morvenic_core::type::make_text());
    std::dynamic_pointer_cast<morvenic::column>(column_named(*c, "e"))
        ->create_index({morvenic_core::morvenic_index_type::exact_text, morvenic_core::index_category::text_index});
    // Rows 0 to 4 go into the block. The next batch is committed in automatic mode and stays
    // outside it as rows 5 and 6, so "Hello" has to be found in both places.
    await(c->append_rows({{"e", nd::make_string_vector_array({"Hello", "hello", "Hello World", "", "Hello"})}}));
    await(c->create_transaction());
    c->set_indexing_mode(morvenic::indexing_mode::automatic);
    await(c->append_rows({{"e", nd::make_string_vector_array({"Hello", "World"})}}));
    await(c->create_transaction());
    const auto holder = holder_of(*c, "e");
    ASSERT_EQ(holder->block_count(), 1u);
    query_core::text_search_info info;
    info.mode = query_core::text_search_info::whole_value_mode;
    info.query_texts = {{"Hello"}, {"hello"}, {"Hello World"}, {"World", "missing"}};
    ASSERT_TRUE(holder->supports_text_search(info));
    const auto sets = await(holder->run_query(info));
    // "Hello" gives rows 0, 4 and 5 but neither "hello" nor "Hello World". The last list gives
    // only row 6: "World" is not the whole of row 2, and "missing" matches nothing.
    const std::vector<positions> expected = {{0, 4, 5}, {1}, {2}, {6}};
    ASSERT_EQ(sets.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(positions_of(sets[k]), expected[k]);
    }
}

// The postings cache keeps what the blocks applied now hold, within its
// budget, oldest out first.
TEST(inverted_postings_cache, keeps_parts_of_applied_blocks_within_its_budget)
{
    morvenic::impl::inverted_postings_cache cache(100);
    auto first = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    // Entries are looked up by the address of a part, so the vector gets its final size before any
    // pointer is taken. A later resize could move the parts and leave those pointers dangling.
    first->invertedIndexData.resize(2);
    auto second = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    second->invertedIndexData.resize(1);
    const auto keys = int32_rows({1, 2});
    const auto* a = &first->invertedIndexData[0];
    const auto* b = &first->invertedIndexData[1];
    const auto* s = &second->invertedIndexData[0];
    // The last argument is the size charged to the budget, given by the caller and not measured
    // from the arrays. After the two stores, 80 of the 100 bytes are used.
    cache.store(first, a, {keys, keys}, 40);
    cache.store(first, b, {keys, keys}, 40);
    ASSERT_TRUE(cache.find(a).has_value());
    EXPECT_EQ(std::get<0>(*cache.find(a)).size(), 2u);
    // Past the budget the oldest part goes; a part above the whole budget
    // is never kept.
    cache.store(second, s, {keys, keys}, 40);
    EXPECT_FALSE(cache.find(a).has_value());
    EXPECT_TRUE(cache.find(b).has_value());
    // 101 bytes can never fit, so the call changes nothing. The entry for `s` stored before stays
    // with its 40 bytes and is found again below; the total is still 40 for `b` plus 40 for `s`.
    cache.store(second, s, {keys, keys}, 101);
    EXPECT_EQ(cache.bytes(), 80u);
    // Only the parts of applied blocks stay.
    std::vector<morvenic::impl::indexed_block> applied(1);
    applied[0].data = second;
    cache.keep_blocks(applied);
    EXPECT_FALSE(cache.find(b).has_value());
    EXPECT_TRUE(cache.find(s).has_value());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 40u);
}

// Data decoded from a block's files shares the parts' budget and goes with
// its block; a part and a file entry never stand for each other.
TEST(inverted_postings_cache, keeps_decoded_files_with_their_blocks)
{
    morvenic::impl::inverted_postings_cache cache(100);
    auto first = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    first->invertedIndexData.resize(1);
    auto second = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    const auto keys = int32_rows({1, 2});
    const auto* part = &first->invertedIndexData[0];
    const auto* frequencies = &part->invertedTermFrequencyFile;
    const auto* lengths = &second->documentLengthFile;
    cache.store(first, part, {keys, keys}, 30);
    // Filed under the address of a member of the part stored just before. The two lookups have to
    // stay apart, as a struct and its first member can share one address.
    cache.store_file(first, frequencies, std::make_shared<const int>(7), 30);
    EXPECT_EQ(cache.find_file(lengths), nullptr);
    ASSERT_NE(cache.find_file(frequencies), nullptr);
    // The cache returns the decoded data without its type, so the caller must cast to the type it
    // stored.
    EXPECT_EQ(*std::static_pointer_cast<const int>(cache.find_file(frequencies)), 7);
    EXPECT_TRUE(cache.find(part).has_value());
    // Replacing an entry counts its bytes once; past the budget the oldest
    // entry, the part, goes.
    cache.store_file(first, frequencies, std::make_shared<const int>(8), 30);
    EXPECT_EQ(cache.bytes(), 60u);
    // 60 + 50 = 110 is over the budget. Dropping the part's 30 is enough and leaves 30 + 50 = 80.
    cache.store_file(second, lengths, std::make_shared<const int>(9), 50);
    EXPECT_FALSE(cache.find(part).has_value());
    EXPECT_EQ(*std::static_pointer_cast<const int>(cache.find_file(frequencies)), 8);
    EXPECT_EQ(cache.bytes(), 80u);
    // Too large to keep, and the value 9 already stored under this file survives the attempt.
    cache.store_file(second, lengths, std::make_shared<const int>(10), 101);
    EXPECT_EQ(*std::static_pointer_cast<const int>(cache.find_file(lengths)), 9);
    std::vector<morvenic::impl::indexed_block> applied(1);
    applied[0].data = second;
    cache.keep_blocks(applied);
    EXPECT_EQ(cache.find_file(frequencies), nullptr);
    EXPECT_NE(cache.find_file(lengths), nullptr);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 50u);
}

// Asked again for the same blocks, the cache still drops what a search over
// an older block list stored since: a search that started before a commit
// may keep a part of a block the commit replaced.
TEST(inverted_postings_cache, drops_parts_of_unapplied_blocks_stored_after_the_last_keep)
{
    // The budget is far above the few tens of bytes stored here, so an entry that disappears was
    // dropped by `keep_blocks` and not pushed out by size.
    morvenic::impl::inverted_postings_cache cache(1000);
    auto old_block = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    old_block->invertedIndexData.resize(1);
    auto new_block = std::make_shared<morvenic::impl::inverted_hmaps_t>();
    new_block->invertedIndexData.resize(2);
    const auto keys = int32_rows({1, 2});
    const auto* stale = &old_block->invertedIndexData[0];
    const auto* first = &new_block->invertedIndexData[0];
    const auto* second = &new_block->invertedIndexData[1];
    std::vector<morvenic::impl::indexed_block> applied(1);
    applied[0].data = new_block;
    // This first call, on an empty cache, makes the next one a repeat with the same list. An early
    // return for an unchanged list would leave the old block's two entries in place.
    cache.keep_blocks(applied);
    cache.store(new_block, first, {keys, keys}, 10);
    cache.store(old_block, stale, {keys, keys}, 10);
    cache.store_file(old_block, &old_block->documentLengthFile, std::make_shared<const int>(1), 10);
    // This entry is stored without a block, so a block list cannot rule it out. It must outlast
    // every `keep_blocks` call in this test.
    cache.store_unindexed({1, 0, 2, 0}, std::make_shared<const morvenic::impl::text_postings>(), 10);
    cache.keep_blocks(applied);
    EXPECT_FALSE(cache.find(stale).has_value());
    EXPECT_EQ(cache.find_file(&old_block->documentLengthFile), nullptr);
    EXPECT_TRUE(cache.find(first).has_value());
    EXPECT_NE(cache.find_unindexed({1, 0, 2, 0}), nullptr);
    // The entry for `first` and the unindexed one remain; both entries of the old block are gone.
    EXPECT_EQ(cache.size(), 2u);
    // Entries of applied blocks stored since stay; so does everything when
    // nothing changed.
    cache.store(new_block, second, {keys, keys}, 10);
    cache.keep_blocks(applied);
    cache.keep_blocks(applied);
    EXPECT_TRUE(cache.find(first).has_value());
    EXPECT_TRUE(cache.find(second).has_value());
    EXPECT_EQ(cache.size(), 3u);
    // A list of other blocks still drops the ones left out.
    std::vector<morvenic::impl::indexed_block> replaced(2);
    replaced[0].data = old_block;
    replaced[1].data = old_block;
    cache.keep_blocks(replaced);
    EXPECT_FALSE(cache.find(first).has_value());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.bytes(), 10u);
}

} // namespace
