/*
 * Checks index mappings, which describe a sequence of indexes in one of several forms, through
 * their three ways of reading (by position, by iteration and materialized) and through JSON. Small
 * helpers turn each way of reading into a plain vector, so one list of expected elements serves
 * them all. Further tests cover what sharing, casting and merging keep, how incomplete JSON is
 * read, and which of two exception types a refused text raises.
 */
#include "icm/index_mapping.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "icm/json_wrapper/json_error.hpp"

namespace {

using mapping = icm::index_mapping_t<long>;
using narrow_mapping = icm::index_mapping_t<int>;

std::vector<long> by_index(const mapping& m)
{
    // Goes through size() and operator[] alone, so a kind whose iterator is wrong still passes
    // here and fails in by_iteration.
    std::vector<long> out;
    for (std::size_t i = 0; i < m.size(); ++i) {
        out.push_back(m[i]);
    }
    return out;
}

std::vector<long> by_iteration(const mapping& m)
{
    std::vector<long> out;
    for (long v : m) {
        out.push_back(v);
    }
    return out;
}

std::vector<long> materialized(const mapping& m)
{
    // Kept in a local so that both iterators below come from the same container.
    auto values = m.materialize();
    return {values.begin(), values.end()};
}

mapping round_trip(const mapping& m)
{
    // Goes through the dumped text and not just the JSON value, so number formatting and parsing
    // are covered too.
    return mapping::from_json(icm::parse_json(m.to_json().dump()));
}

icm::vector<long> values(std::initializer_list<long> v)
{
    return icm::vector<long>(v.begin(), v.end());
}

icm::vector<mapping> parts(std::initializer_list<mapping> v)
{
    return icm::vector<mapping>(v.begin(), v.end());
}

// The elements are compared in order, and the JSON text character by character, so the order of
// its fields and the lack of spaces count.
struct kind_case {
    std::string name;
    // A function, so the mapping is built inside the loop, where the trace already names the case.
    std::function<mapping()> make;
    mapping::kind_type kind;
    std::vector<long> elements;
    const char* json_text;
};

TEST(index_mapping, every_kind_gives_size_elements_iteration_and_json)
{
    // A mapping without elements keeps its kind: trivial(0) and slice(2, 2, 1) are not turned into
    // the empty kind. The end of a slice is left out in both directions, so slice(5, 0, -2) gives
    // 5, 3, 1. The wide slice has bounds beyond 32 bits and needs a long of 64 bits.
    const std::vector<kind_case> cases = {
        {"empty", [] { return mapping(); }, mapping::empty_kind, {}, R"({"type":"empty"})"},
        {"trivial",
         [] { return mapping::trivial(4); },
         mapping::trivial_kind,
         {0, 1, 2, 3},
         R"({"type":"trivial","data":4})"},
        {"trivial_zero",
         [] { return mapping::trivial(0); },
         mapping::trivial_kind,
         {},
         R"({"type":"trivial","data":0})"},
        {"slice",
         [] { return mapping::slice(0, 10, 3); },
         mapping::slice_kind,
         {0, 3, 6, 9},
         R"({"type":"slice","data":[0,10,3]})"},
        {"slice_empty",
         [] { return mapping::slice(2, 2, 1); },
         mapping::slice_kind,
         {},
         R"({"type":"slice","data":[2,2,1]})"},
        {"slice_down",
         [] { return mapping::slice(5, 0, -2); },
         mapping::slice_kind,
         {5, 3, 1},
         R"({"type":"slice","data":[5,0,-2]})"},
        {"slice_wide",
         [] { return mapping::slice(0, 1L << 40, 1L << 38); },
         mapping::slice_kind,
         {0, 1L << 38, 2L << 38, 3L << 38},
         R"({"type":"slice","data":[0,1099511627776,274877906944]})"},
        {"list",
         [] {
             return mapping::list(values({7, 3, 9}));
         },
         mapping::list_kind,
         {7, 3, 9},
         R"({"type":"list","data":[7,3,9]})"},
        {"chain",
         [] {
             // The second mapping gives positions in the first: 0 and 2 pick 10 and 30 out of 10,
             // 20, 30.
             return mapping::chain(mapping::list(values({10, 20, 30})), mapping::slice(0, 3, 2));
         },
         mapping::chain_kind,
         {10, 30},
         R"({"type":"chain","data":{"first":{"type":"list","data":[10,20,30]},"second":{"type":"slice","data":[0,3,2]}}})"},
        {"single_index",
         [] { return mapping::single_index(42); },
         mapping::single_index_kind,
         {42},
         R"({"type":"single_index","data":42})"},
        {"cast",
         [] {
             return mapping::cast(narrow_mapping::list(icm::vector<int>{-1, 5}));
         },
         mapping::cast_kind,
         {-1, 5},
         R"({"type":"cast","data":{"type":"list","data":[-1,5]}})"},
        {"repeated",
         [] { return mapping::repeated(6, 3); },
         mapping::repeated_kind,
         {6, 6, 6},
         R"({"type":"repeated","data":[6,3]})"},
        {"merged",
         [] {
             return mapping::merged(parts({mapping::trivial(2), mapping::list(values({7, 8}))}));
         },
         mapping::merged_kind,
         {0, 1, 7, 8},
         R"({"type":"merged","data":[{"type":"trivial","data":2},{"type":"list","data":[7,8]}]})"},
        {"merged_with_empty_parts",
         [] {
             // The first and third parts add no elements, yet both stay in the JSON, so reading it
             // back gives the same four parts.
             return mapping::merged(
                 parts({mapping::trivial(0), mapping::slice(4, 6, 1), mapping(), mapping::single_index(1)}));
         },
         mapping::merged_kind,
         {4, 5, 1},
         R"({"type":"merged","data":[{"type":"trivial","data":0},{"type":"slice","data":[4,6,1]},{"type":"empty"},{"type":"single_index","data":1}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const mapping m = c.make();
        EXPECT_EQ(m.kind(), c.kind);
        EXPECT_EQ(m.size(), c.elements.size());
        EXPECT_EQ(by_index(m), c.elements);
        EXPECT_EQ(by_iteration(m), c.elements);
        EXPECT_EQ(materialized(m), c.elements);
        EXPECT_EQ(m.to_json().dump(), c.json_text);

        // The kind is compared as well as the elements, since a list with the same numbers would
        // otherwise pass for a slice.
        const mapping back = round_trip(m);
        EXPECT_EQ(back.kind(), c.kind);
        EXPECT_EQ(by_index(back), c.elements);
        EXPECT_EQ(back.to_json().dump(), c.json_text);
    }
}

TEST(index_mapping, merged_keeps_start_offsets)
{
    // The offsets hold where each part starts, 0 and 2, and not the total of 4 as a last entry.
    const auto m = mapping::merged(parts({mapping::trivial(2), mapping::list(values({7, 8}))}));
    const auto& offsets = m.merged_parts().offsets;
    EXPECT_EQ(std::vector<std::size_t>(offsets.begin(), offsets.end()), (std::vector<std::size_t>{0, 2}));
}

TEST(index_mapping, cast_converts_between_widths)
{
    // 2^32 + 7 does not fit in an int; keeping its low 32 bits leaves 7, while -3 fits and stays
    // as it is.
    const auto wide = mapping::list(values({(1L << 32) + 7, -3}));
    const auto narrow = narrow_mapping::cast(wide);
    EXPECT_EQ(narrow[0], 7);
    EXPECT_EQ(narrow[1], -3);
    const auto back = narrow_mapping::from_json(icm::parse_json(narrow.to_json().dump()));
    EXPECT_EQ(back.kind(), narrow_mapping::cast_kind);
    // A cast keeps its source in the wide type, and so does its JSON: the value read back is still
    // 2^32 + 7, not the narrowed 7.
    EXPECT_EQ(back.cast_source()[0], (1L << 32) + 7);
}

TEST(index_mapping, copies_share_payloads)
{
    const auto a = mapping::list(values({1, 2, 3}));
    const mapping b = a;
    // Equal addresses, not just equal values: the copy refers to the same list, so a change to
    // that storage would show in both mappings.
    EXPECT_EQ(&a.list_values(), &b.list_values());
}

struct read_case {
    const char* text;
    mapping::kind_type kind;
    std::vector<long> elements;
};

TEST(index_mapping, reading_follows_the_json_rules)
{
    // Missing or null data reads as the empty kind, and so does an unknown type whose data is an
    // empty object. A chain with one empty side becomes its other side, and a merge of no parts
    // becomes empty. A repeated with three numbers, or a list whose data is a number, keeps its
    // kind but has no elements.
    const std::vector<read_case> cases = {
        {R"({"type":"empty"})", mapping::empty_kind, {}},
        {R"({"type":"list"})", mapping::empty_kind, {}},
        {R"({"type":"trivial","data":null})", mapping::empty_kind, {}},
        {R"({"type":"nonsense","data":{}})", mapping::empty_kind, {}},
        {R"({"type":"chain","data":{"first":{"type":"empty"},"second":{"type":"list","data":[4,5]}}})",
         mapping::list_kind,
         {4, 5}},
        {R"({"type":"chain","data":{"first":{"type":"trivial","data":3},"second":{"type":"empty"}}})",
         mapping::trivial_kind,
         {0, 1, 2}},
        {R"({"type":"repeated","data":[1,2,3]})", mapping::repeated_kind, {}},
        {R"({"type":"list","data":5})", mapping::list_kind, {}},
        {R"({"type":"merged","data":[]})", mapping::empty_kind, {}},
        {R"({"type":"trivial","data":3})", mapping::trivial_kind, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto m = mapping::from_json(icm::parse_json(c.text));
        EXPECT_EQ(m.kind(), c.kind);
        EXPECT_EQ(by_index(m), c.elements);
        EXPECT_EQ(by_iteration(m), c.elements);
    }
}

TEST(index_mapping, reading_rejects_what_it_cannot_rebuild)
{
    struct error_case {
        const char* text;
        const char* message;
    };
    // The type empty is accepted only without data; with data 5 it is refused like an unknown
    // name. The slices fail for having two numbers instead of three, and for a step of 0.
    const std::vector<error_case> cases = {
        {R"({"data":5})", "Cannot deserialize input json"},
        {R"({"type":"nonsense","data":5})", "Type nonsense is not known"},
        {R"({"type":"empty","data":5})", "Type empty is not known"},
        // A slice without a usable step has no size: it is refused.
        {R"({"type":"slice","data":[1,2]})", "Cannot deserialize input json"},
        {R"({"type":"slice","data":[0,10,0]})", "Cannot deserialize input json"},
    };
    for (const auto& c : cases) {
        try {
            (void)mapping::from_json(icm::parse_json(c.text));
            // Reached only when reading did not throw. An exception of a type the handler does not
            // catch leaves the test body, and gtest reports that as a failure too.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(index_mapping, reading_passes_on_the_json_accessor_errors)
{
    struct error_case {
        const char* text;
        const char* message;
    };
    // These errors come as json_error with the accessor's own text. The chain fails for its absent
    // second side even though its first is empty, and 18446744073709551615 is 2^64 - 1, above the
    // largest signed 64-bit value.
    const std::vector<error_case> cases = {
        {R"({"type":"merged","data":5})", "INCORRECT_TYPE: The JSON element does not have the requested type."},
        {R"({"type":"chain","data":{"first":{"type":"empty"}}})",
         "NO_SUCH_FIELD: The JSON field referenced does not exist in this object."},
        {R"({"type":"trivial","data":"x"})", "INCORRECT_TYPE: The JSON element does not have the requested type."},
        {R"({"type":"trivial","data":18446744073709551615})",
         "NUMBER_OUT_OF_RANGE: The JSON number is too large or too small to fit within the requested type."},
    };
    for (const auto& c : cases) {
        try {
            (void)mapping::from_json(icm::parse_json(c.text));
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const icm::json_error& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

TEST(index_mapping, merged_random_access_uses_offsets_across_many_parts)
{
    icm::vector<mapping> many;
    std::vector<long> expected;
    for (long k = 0; k < 50; ++k) {
        // Part sizes run 0, 1, 2, 3 and start over, so every fourth part is empty and shares its
        // start with the part after it: the first six start at 0, 0, 1, 3, 6, 6. Position 6 must
        // therefore give 500 from part 5, not something from the empty part 4.
        many.push_back(mapping::slice(k * 100, k * 100 + k % 4, 1));
        for (long j = 0; j < k % 4; ++j) {
            expected.push_back(k * 100 + j);
        }
    }
    // The parts are moved in, so the expected elements were gathered in the loop above and many is
    // not read again.
    const auto m = mapping::merged(std::move(many));
    EXPECT_EQ(by_index(m), expected);
    EXPECT_EQ(by_iteration(m), expected);
}

} // namespace
