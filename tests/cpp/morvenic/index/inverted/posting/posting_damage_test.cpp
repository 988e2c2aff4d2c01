// Loaded parts come from stored files: a damaged or cut part must fail its
// search with an error, never read outside the arrays or the block.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/exception.hpp"
#include "morvenic/index/inverted/posting/block_lookup.hpp"
#include "morvenic/posting_support.hpp"

namespace {

using morvenic::impl::bit_matches;
using morvenic::impl::id_matches;
using morvenic::impl::listed_matches;
using morvenic::impl::lookup_in_part;
using morvenic::impl::match_in_part;
using morvenic::impl::part_matches;
using morvenic::impl::part_search_state;
using op_t = query_core::relational_operator;

// Keys and position lists are both stored as flat int32 arrays; an empty vector gives an array
// with no elements, which is not the same as a null array.
nd::array ints(std::vector<std::int32_t> v)
{
    return nd::impl::make_vector_array(icm::vector<std::int32_t>(v.begin(), v.end()));
}

// List i holds the row positions of key i, so a sound part has as many lists as keys. An entry may
// be a null array, which one damage case uses.
nd::array doc_lists(std::vector<nd::array> lists)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(lists.begin(), lists.end()));
}

// One stored part, as its key array and its lists of row positions, with the outcome of searching
// it for keys of at least 2.
struct damage_case {
    const char* what;
    nd::array keys;
    nd::array doc_ids;
    // Empty: the search fails; otherwise the rows it must give.
    bool fails;
    // Row ids and not positions, so position 1 appears here as 11. Left empty when the search must
    // fail.
    std::vector<std::uint64_t> rows;
};

TEST(lookup_in_part, damaged_parts_fail_instead_of_reading_past_their_data)
{
    // Keys 1, 2, 3 of a block of 4 rows mapped to row ids 10 to 13.
    const nd::array keys = ints({1, 2, 3});
    // In the intact part, keys 2 and 3 read positions {1, 2} and {3}, which map to rows 11, 12 and
    // 13. The damage sits where this search reads: position 4 is the first one past a block of 4
    // rows, and with two lists key 3 has none. An empty list is valid and adds no rows. Keys
    // stored as int64 are still searched with an int value.
    const std::vector<damage_case> cases = {
        {"intact", keys, doc_lists({ints({0}), ints({1, 2}), ints({3})}), false, {11, 12, 13}},
        {"fewer doc-id lists than keys", keys, doc_lists({ints({0}), ints({1})}), true, {}},
        {"no doc-id lists", keys, doc_lists({}), true, {}},
        {"a position past the block", keys, doc_lists({ints({0}), ints({1}), ints({4})}), true, {}},
        {"a negative position", keys, doc_lists({ints({0}), ints({-1}), ints({3})}), true, {}},
        {"a huge position", keys, doc_lists({ints({0}), ints({1}), ints({2147483647})}), true, {}},
        {"null doc ids", keys, nd::array(), true, {}},
        {"scalar doc ids", keys, nd::array(std::int32_t{1}), true, {}},
        {"null keys", nd::array(), doc_lists({ints({0})}), true, {}},
        {"no keys", ints({}), doc_lists({}), false, {}},
        {"a null doc-id list", keys, doc_lists({ints({0}), nd::array(), ints({3})}), true, {}},
        {"an empty doc-id list", keys, doc_lists({ints({0}), ints({}), ints({3})}), false, {13}},
        {"keys stored wider",
         nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2, 3}),
         doc_lists({ints({0}), ints({1}), ints({2})}),
         false,
         {11, 12}},
        {"text doc ids", keys, doc_lists({ints({0}), posting_test::texts({"x"}), ints({3})}), true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // greater-or-equal 2 reads keys 2 and 3.
        part_search_state<int> state{icm::index_mapping_t<std::uint64_t>::slice(10, 14, 1), {}, op_t::greater_or_equal};
        // The value the stored keys are compared with. The slice above maps position p to row 10 +
        // p, up to row 13.
        state.values.push_back(2);
        const std::tuple<nd::array, nd::array> loaded(c.keys, c.doc_ids);
        if (c.fails) {
            EXPECT_THROW((void)lookup_in_part<int>(loaded, state), base::exception);
            // The block's rows are consecutive ids: the search giving bits
            // checks the same.
            EXPECT_THROW((void)match_in_part<int>(loaded, state), base::exception);
        } else {
            const auto rows = lookup_in_part<int>(loaded, state);
            EXPECT_EQ(std::vector<std::uint64_t>(rows.begin(), rows.end()), c.rows);
            // The result is one of several forms, depending on how the search chose to give its
            // matches. Each form is turned back into row ids below, so that all can be held
            // against the same expected rows.
            const part_matches matches = match_in_part<int>(loaded, state);
            std::vector<std::uint64_t> from_bits;
            // This form already holds row ids, so nothing is added to them.
            if (const auto* found = std::get_if<id_matches>(&matches)) {
                from_bits.assign(found->ids.begin(), found->ids.end());
            }
            if (const auto* listed = std::get_if<listed_matches>(&matches)) {
                for (const auto& list : listed->lists) {
                    for (std::uint64_t j = 0; j < list.size(); ++j) {
                        // Listed positions count from the start of the block: with first_id 10,
                        // position 1 is row 11.
                        from_bits.push_back(listed->first_id + static_cast<std::uint64_t>(list.value<std::int32_t>(j)));
                    }
                }
            }
            if (const auto* marked = std::get_if<bit_matches>(&matches)) {
                // Position p is bit p % 64 of word p / 64. The loop runs over whole words, so a
                // stray bit set past the block's last row would show up as an extra row.
                for (std::size_t p = 0; p < marked->bits.size() * 64; ++p) {
                    if ((marked->bits[p / 64] >> (p % 64)) & 1) {
                        from_bits.push_back(marked->first_id + p);
                    }
                }
            }
            // Lists come in key order, so their rows need not ascend across keys; sorting makes
            // the comparison independent of the form.
            std::sort(from_bits.begin(), from_bits.end());
            EXPECT_EQ(from_bits, c.rows);
        }
    }
}

TEST(lookup_in_part, cut_text_parts_fail_instead_of_reading_past_their_data)
{
    // The search for keys greater than "a" reads the lists of "b" and "c" only.
    const nd::array keys = posting_test::texts({"a", "b", "c"});
    struct text_damage {
        const char* what;
        nd::array doc_ids;
        bool fails;
    };
    // The short part keeps just the list of "a", so the keys that match have no list. Position 3
    // is the first one outside a block of 3 rows.
    const std::vector<text_damage> cases = {
        {"intact", doc_lists({ints({0}), ints({1}), ints({2})}), false},
        {"fewer doc-id lists than keys", doc_lists({ints({0})}), true},
        {"a position past the block", doc_lists({ints({0}), ints({1}), ints({3})}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With the trivial mapping a row id equals its position, so the intact part gives rows 1
        // and 2.
        part_search_state<std::string> state{icm::index_mapping_t<std::uint64_t>::trivial(3), {}, op_t::greater};
        state.values.push_back("a");
        const std::tuple<nd::array, nd::array> loaded(keys, c.doc_ids);
        if (c.fails) {
            EXPECT_THROW((void)lookup_in_part<std::string>(loaded, state), base::exception);
        } else {
            const auto rows = lookup_in_part<std::string>(loaded, state);
            EXPECT_EQ(std::vector<std::uint64_t>(rows.begin(), rows.end()), (std::vector<std::uint64_t>{1, 2}));
        }
    }
}

// Long position lists (read many at a time) handed on as they are: every
// position is checked, the message names the first one outside, and the
// search records whether the positions strictly ascend.
TEST(match_in_part, long_position_lists_are_checked_and_their_order_recorded)
{
    // Valid positions run from 0 to 4999. The cases use both 4999 and 5000 as a last position, to
    // pin down the limit.
    constexpr std::int32_t block = 5000;
    // Gives count values starting at first and step apart: run(200, 41, 7) ends at 200 + 40 * 7 =
    // 480.
    const auto run = [](std::int32_t first, std::int32_t count, std::int32_t step) {
        std::vector<std::int32_t> out;
        for (std::int32_t i = 0; i < count; ++i) {
            out.push_back(first + i * step);
        }
        return out;
    };
    // Takes its list by value and returns the changed copy, so calls can be nested to damage two
    // places.
    const auto with = [](std::vector<std::int32_t> v, std::size_t at, std::int32_t value) {
        v[at] = value;
        return v;
    };
    // Two lists for two keys, both read by the search, with either the full error text or the
    // order to be recorded.
    struct long_case {
        const char* what;
        std::vector<std::int32_t> first_key;
        std::vector<std::int32_t> second_key;
        // Empty: the search succeeds.
        std::string error;
        // Describes both lists read one after the other, not each alone. It is not looked at when
        // an error is expected.
        bool ascending;
    };
    const std::string outside = "The index part is damaged: row position ";
    // The repeat puts 57 at index 20, where index 19 already holds 19 * 3 = 57. The descents put
    // 200 ahead of 93 or 117, or 5 after 210. Lists that meet go from 15 to 16; lists that touch
    // hold 15 twice, which is not strictly ascending. With two positions outside, 9999 at index 30
    // must be named and not -1 at index 35.
    const std::vector<long_case> cases = {
        {"ascending lists", run(0, 40, 3), run(200, 41, 7), "", true},
        {"ascending within, not across", run(300, 40, 3), run(0, 17, 7), "", false},
        {"a repeat in the middle", with(run(0, 40, 3), 20, 57), run(200, 9, 1), "", false},
        {"a descent in a vector step", with(run(0, 40, 3), 30, 200), run(400, 3, 1), "", false},
        {"a descent near the end", with(run(0, 40, 3), 38, 200), run(400, 3, 1), "", false},
        {"a descent in the tail", run(0, 40, 3), with(run(200, 12, 1), 11, 5), "", false},
        {"lists that meet", run(0, 16, 1), run(16, 16, 1), "", true},
        {"lists that touch", run(0, 16, 1), run(15, 16, 1), "", false},
        {"a position past the block mid-list", with(run(0, 40, 3), 17, block), run(200, 9, 1),
         outside + "5000 is outside its block of 5000 rows.", false},
        {"a negative position in a vector step", run(0, 40, 3), with(run(200, 33, 1), 3, -2),
         outside + "-2 is outside its block of 5000 rows.", false},
        {"two outside: the first is named", with(with(run(0, 40, 3), 30, 9999), 35, -1), run(200, 9, 1),
         outside + "9999 is outside its block of 5000 rows.", false},
        {"the last position past the block", run(0, 40, 3), run(block - 8, 9, 1),
         outside + "5000 is outside its block of 5000 rows.", false},
        {"the largest position inside", run(0, 40, 3), run(block - 9, 9, 1), "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const nd::array keys = ints({1, 2});
        const nd::array doc_ids = doc_lists({ints(c.first_key), ints(c.second_key)});
        part_search_state<int> state{
            icm::index_mapping_t<std::uint64_t>::slice(10, 10 + block, 1), {}, op_t::greater_or_equal};
        // At least 1 matches both keys, so both lists are checked and handed on in key order.
        state.values.push_back(1);
        const std::tuple<nd::array, nd::array> loaded(keys, doc_ids);
        if (!c.error.empty()) {
            try {
                (void)match_in_part<int>(loaded, state);
                ADD_FAILURE() << "no error";
            } catch (const base::exception& e) {
                // The whole text is compared, so the message must name the position as stored
                // (5000) and not the row id it would map to (5010).
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        const part_matches found = match_in_part<int>(loaded, state);
        const auto* m = std::get_if<listed_matches>(&found);
        // Lists this long must come back as lists and not as ids or bits. The assert stops the
        // test before the null pointer is used.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->ascending, c.ascending);
        // The count is a plain sum of list sizes: two lists of 16 that share position 15 count as
        // 32.
        EXPECT_EQ(m->count, c.first_key.size() + c.second_key.size());
        // Positions are compared as stored, without adding the first row id, because the lists are
        // handed on unchanged.
        std::vector<std::int32_t> listed;
        for (const auto& list : m->lists) {
            for (std::uint64_t j = 0; j < list.size(); ++j) {
                listed.push_back(list.value<std::int32_t>(j));
            }
        }
        std::vector<std::int32_t> want = c.first_key;
        want.insert(want.end(), c.second_key.begin(), c.second_key.end());
        EXPECT_EQ(listed, want);
        // Checks the table itself: adjacent_find looks for a neighbouring pair whose left value is
        // greater than or equal to the right one, and finding none means strictly ascending.
        EXPECT_EQ(std::adjacent_find(want.begin(), want.end(), std::greater_equal<>()) == want.end(), c.ascending);
    }
}

} // namespace
