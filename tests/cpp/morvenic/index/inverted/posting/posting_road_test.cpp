// The whole road of a block: values -> posting map -> stored groups ->
// lookups, checked against a scan of the values written.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/index/inverted/posting/build_hashmap.hpp"
#include "morvenic/index/inverted/posting/posting_groups.hpp"
#include "morvenic/posting_support.hpp"
#include "morvenic_core/types/morvenic_index_type.hpp"
#include "support/await_promise.hpp"

namespace {

using op_t = query_core::relational_operator;
using morvenic::impl::block_posting_samples;
using morvenic::impl::indexed_block_list;
using test_support::await;

// Stored blocks built from samples; the loader hands out a group's tokens
// and doc ids.
class built_index {
public:
    // Takes over the samples of one block whose rows start at first_row in the numbering shared by
    // all blocks. A block without groups is left out, as it has no tokens to find.
    void add(std::uint64_t first_row, std::uint64_t rows, block_posting_samples samples)
    {
        if (samples.groups.empty()) {
            return;
        }
        auto data = std::make_shared<morvenic::impl::inverted_hmaps_t>();
        data->startToken = samples.start_token;
        data->endToken = samples.end_token;
        for (auto& g : samples.groups) {
            morvenic::impl::inverted_data_t part;
            part.startToken = g.start_token;
            part.endToken = g.end_token;
            // groups_ grows by one entry per part, in part order; the index computed below relies
            // on that. The tuple order, tokens then doc ids, is what the loader returns.
            groups_.push_back({g.tokens, g.doc_ids});
            data->invertedIndexData.push_back(part);
        }
        // The lookups hand the loader the block's own part records.
        for (std::size_t p = 0; p < data->invertedIndexData.size(); ++p) {
            // Addresses are taken only after the last push_back, because growing the vector would
            // move the records. The index counts back from the end of groups_: for the second of
            // two blocks with five groups each, part 2 gets 10 - 5 + 2 = 7.
            part_index_.emplace_back(&data->invertedIndexData[p], groups_.size() - data->invertedIndexData.size() + p);
        }
        // Doc ids start at 0 within a block, and the slice shifts them: with first_row 12,000, doc
        // id 5 becomes row 12,005.
        blocks_.push_back({icm::index_mapping_t<std::uint64_t>::slice(first_row, first_row + rows, 1), data});
    }

    const indexed_block_list& blocks() const { return blocks_; }

    // The loader captures this, so the index must outlive it and every lookup using it. Parts are
    // matched by address, not by token range, so a copy of a part record would not be recognised.
    morvenic::impl::part_loader loader() const
    {
        return [this](const morvenic::impl::inverted_data_t& d) {
            for (const auto& [part, index] : part_index_) {
                if (part == &d) {
                    return async::make_fulfilled_promise(groups_[index]);
                }
            }
            // Throwing makes a wrong part record show up as an error, where an empty group would
            // look like a lookup without hits.
            throw std::runtime_error("unknown part");
        };
    }

private:
    indexed_block_list blocks_;
    std::vector<std::tuple<nd::array, nd::array>> groups_;
    // Points into the part records owned by the block data and pairs each with its position in
    // groups_, which is numbered across all blocks.
    std::vector<std::pair<const morvenic::impl::inverted_data_t*, std::size_t>> part_index_;
};

// Awaits every promise and sorts the union, since the scan lists rows in ascending order.
// Duplicates are kept, so a row reported by two parts fails the comparison.
std::vector<std::uint64_t> joined(std::vector<morvenic::impl::row_ids_promise> promises)
{
    std::vector<std::uint64_t> out;
    for (auto& p : promises) {
        const auto r = await(std::move(p));
        out.insert(out.end(), r.begin(), r.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(posting_road, typed_lookups_over_built_blocks_give_the_scanned_rows)
{
    posting_test::with_pool pool(4);
    // Two blocks of 12,000 rows, keys 0 to 4,999 and some nulls: about
    // 4,550 distinct keys per block in five groups of up to 1,095.
    std::mt19937 random(11);
    std::uniform_int_distribution<int> key(0, 4999);
    std::vector<std::optional<int>> values;
    built_index index;
    for (int b = 0; b < 2; ++b) {
        std::vector<nd::array> rows;
        for (int i = 0; i < 12000; ++i) {
            // Rows 5, 102, 199 and so on are null, 124 in each block. They go into both lists, so
            // a position in values stays the row number over both blocks.
            if (i % 97 == 5) {
                values.push_back(std::nullopt);
                rows.push_back(posting_test::null_row(nd::dtype::int32));
            } else {
                values.push_back(key(random));
                rows.push_back(nd::array(*values.back()));
            }
        }
        auto result = await(morvenic::impl::build_hashmap<int>(posting_test::rows(rows), 1, false));
        auto samples = morvenic::impl::cut_block_postings(*result, 12000);
        // About 4,550 keys at up to 1,095 per group fill four groups and part of a fifth. The
        // check makes sure the range cases below really cross group borders.
        ASSERT_EQ(samples.groups.size(), 5u);
        index.add(static_cast<std::uint64_t>(b) * 12000, 12000, std::move(samples));
    }
    struct road_case {
        op_t op;
        std::vector<int> values;
    };
    // 1,095 and 2,190 are one and two times the group limit, so those bounds fall close to group
    // borders. Equal to -1 and greater than 4,999 lie outside the keys and must give no rows.
    const std::vector<road_case> cases = {
        {op_t::equal, {1234}},
        {op_t::less, {700}},
        {op_t::less_or_equal, {1095}},
        {op_t::greater, {4000}},
        {op_t::greater_or_equal, {2190}},
        {op_t::between, {1000, 3300}},
        {op_t::equal, {-1}},
        {op_t::greater, {4999}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " " << c.values.front());
        std::vector<std::uint64_t> expected;
        for (std::size_t row = 0; row < values.size(); ++row) {
            // A null row matches no operator, not even less.
            if (!values[row]) {
                continue;
            }
            const int v = *values[row];
            const int x = c.values[0];
            // The last arm is between, the only case with a second value, so values[1] is read
            // only there.
            const bool hit = c.op == op_t::equal              ? v == x
                             : c.op == op_t::less             ? v < x
                             : c.op == op_t::less_or_equal    ? v <= x
                             : c.op == op_t::greater          ? v > x
                             : c.op == op_t::greater_or_equal ? v >= x
                                                              : v >= x && v <= c.values[1];
            if (hit) {
                expected.push_back(row);
            }
        }
        const icm::vector<int> query(c.values.begin(), c.values.end());
        EXPECT_EQ(joined(morvenic::impl::lookup_relational<int>(index.blocks(), query, c.op, index.loader())),
                  expected);
    }
}

TEST(posting_road, token_lookups_over_built_blocks_give_the_rows_holding_the_word)
{
    posting_test::with_pool pool(3);
    std::mt19937 random(5);
    std::vector<std::string> words;
    // 100003 is prime and larger than 3000, so the words are all distinct. Their text order is
    // mixed: word 17 is w34620, as 17 * 7919 = 134623 and 134623 - 100003 = 34620.
    for (int w = 0; w < 3000; ++w) {
        words.push_back("w" + std::to_string(w * 7919 % 100003));
    }
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::vector<std::string> docs;
    for (int i = 0; i < 4000; ++i) {
        std::string doc;
        for (int k = 0; k < 6; ++k) {
            doc += (k ? " " : "") + words[pick(random)];
        }
        docs.push_back(doc);
    }
    built_index index;
    for (int b = 0; b < 2; ++b) {
        const std::vector<std::string> part(docs.begin() + b * 2000, docs.begin() + (b + 1) * 2000);
        auto result = await(morvenic::impl::build_hashmap<std::string>(
            posting_test::texts(part), morvenic_core::morvenic_index_type::bm25, false));
        // The length counts every word occurrence, so a word drawn twice for one document counts
        // twice.
        EXPECT_EQ(result->total_document_length, 2000 * 6);
        index.add(static_cast<std::uint64_t>(b) * 2000, 2000, morvenic::impl::cut_block_postings(*result, 2000));
    }
    query_core::text_search_info info;
    // The fourth search has a capital W and a second term, x, that no document holds, so it must
    // give the rows of words[5] alone. No document holds "absent" either, and its result must be
    // empty.
    const std::vector<std::string> searched = {words[0], words[17], words[2999], "W" + words[5].substr(1) + " x",
                                               "absent"};
    for (const auto& s : searched) {
        info.query_texts.push_back({s});
    }
    auto result = morvenic::impl::lookup_tokens(index.blocks(), info, morvenic_core::morvenic_index_type::bm25,
                                                index.loader(), false);
    // One list of promises is expected per query text, in the same order; the loop below indexes
    // result by q.
    ASSERT_EQ(result.size(), searched.size());
    for (std::size_t q = 0; q < searched.size(); ++q) {
        SCOPED_TRACE(searched[q]);
        // Without a space, find returns npos and substr keeps the whole text. For the fourth
        // search the first word is enough, because x adds no rows.
        std::string word = searched[q].substr(0, searched[q].find(' '));
        std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
        std::vector<std::uint64_t> expected;
        for (std::size_t row = 0; row < docs.size(); ++row) {
            std::istringstream in(docs[row]);
            std::string w;
            while (in >> w) {
                if (w == word) {
                    expected.push_back(row);
                    // A row is listed once even if its document repeats the word, so the lookup
                    // must not report it twice.
                    break;
                }
            }
        }
        EXPECT_EQ(joined(std::move(result[q])), expected);
    }
}

} // namespace
