// Text and JSON keys of ORDER, GROUP and JOIN expressions: the bytes or the
// document each row becomes, and the rows that cannot become a key.

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "morvenic_core/sample_range.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "query_core/exception.hpp"
#include "query_core/order_functor.hpp"

namespace {

using query_core::data_map;
using array_functor = query_core::generic_functor<nd::array>;

// A batch functor that returns `values` whatever the range.
array_functor returning(nd::array values, nd::dtype dtype, morvenic_core::htype htype)
{
    // The array is captured by value, so the functor owns what it returns. The declared dtype and
    // htype need not match the array: they decide which key type meta_to_order picks, and the
    // refusal test below relies on that.
    return array_functor::range_functor([values](morvenic_core::sample_range) { return values; },
                                        query_core::column_expr{"x", ""}, nd::type(nd::scalar_type(dtype)), htype,
                                        true);
}

// The keys of one evaluation of the key functor.
template <typename T>
icm::vector<T> keys_of(const query_core::order_functor& key)
{
    // A batch without columns and an empty range are enough, as the functors here ignore the
    // range. The number of keys therefore follows the returned array: five texts give five keys.
    morvenic_core::batch b;
    // Throws std::bad_variant_access when the key functor is of another type than T, so a wrong
    // choice of key type fails the test.
    const auto& typed = std::get<query_core::generic_functor<T>>(key);
    return typed(morvenic_core::sample_range::slice(b, 0, 0), data_map{}, 0);
}

TEST(meta_to_order, text_keys_are_owned_copies_of_each_rows_bytes)
{
    // Each text could break a copy in its own way: empty, with a zero byte inside (hence the
    // explicit length 3), long, and not valid UTF-8.
    const std::vector<std::string> texts = {"", "a", std::string("x\0y", 3), std::string(300, 'q'), "\xff\xfe"};
    const auto key =
        query_core::meta_to_order(returning(nd::make_string_vector_array(nd::string_list(texts.begin(), texts.end())),
                                            nd::dtype::str, morvenic_core::htype::text));
    ASSERT_EQ(key.index(), 2u);
    const auto keys = keys_of<std::string>(key);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), texts);
}

nd::array dict_row(const char* json)
{
    icm::vector<nd::dict> rows;
    rows.push_back(nd::dict(icm::const_json::parse(json)));
    // Indexing the one-element array yields the row itself, in the form a functor would see for an
    // object column.
    return nd::impl::make_vector_array(std::move(rows))[0];
}

TEST(meta_to_order, json_keys_follow_the_rows_dtype)
{
    struct case_type {
        const char* what;
        nd::array row;
        const char* json;
    };
    const std::vector<case_type> cases = {
        {"bool", nd::array(true), "true"},
        {"uint64 max", nd::array(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"int64", nd::array(std::int64_t{-5}), "-5"},
        {"float32 widened", nd::array(2.5F), "2.5"},
        {"float64", nd::array(0.125), "0.125"},
        {"str", nd::make_string_array("ab"), "\"ab\""},
        {"object", dict_row(R"({"a":[1]})"), R"({"a":[1]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        icm::vector<nd::array> rows;
        // A dynamic array lets the row keep its own dtype while the functor declares object, so
        // the JSON written depends on the row and not on the declared type.
        rows.push_back(c.row);
        const auto key = query_core::meta_to_order(
            returning(nd::impl::make_dynamic_array(std::move(rows)), nd::dtype::object, morvenic_core::htype::json));
        ASSERT_EQ(key.index(), 3u);
        const auto keys = keys_of<icm::const_json>(key);
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].dump(), c.json);
    }
}

TEST(meta_to_order, rows_that_cannot_become_a_key_are_refused)
{
    // Builds one row that is itself a list of two strings. The outer array has size 1, so the
    // refusal concerns the content of a row and not the number of rows.
    const auto list_of_strings = [] {
        icm::vector<nd::array> parts;
        parts.push_back(nd::make_string_array("a"));
        parts.push_back(nd::make_string_array("b"));
        icm::vector<nd::array> rows;
        rows.push_back(nd::impl::make_dynamic_array(std::move(parts)));
        return nd::impl::make_dynamic_array(std::move(rows));
    };
    struct case_type {
        const char* what;
        nd::dtype dtype;
        morvenic_core::htype htype;
        const char* message;
    };
    // The same rows are used each time; only the declared dtype and htype change, and with them
    // the key type and the wording of the refusal.
    const std::vector<case_type> cases = {
        {"text", nd::dtype::str, morvenic_core::htype::text,
         "Can't convert list of strings to string in ORDER expression."},
        {"json", nd::dtype::object, morvenic_core::htype::json, "Can't convert array to json in ORDER expression."},
        {"number", nd::dtype::int64, morvenic_core::htype::generic,
         "Can't convert array to scalar in ORDER/SAMPLE/GROUP expressions."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stands outside the try block because choosing the key type succeeds even for these rows.
        // Only the evaluation below may refuse them.
        const auto key = query_core::meta_to_order(returning(list_of_strings(), c.dtype, c.htype));
        try {
            morvenic_core::batch b;
            // The three cases give three different key types, so the call goes through visit and
            // not through keys_of, which needs the type in advance.
            std::visit(
                [&](const auto& typed) { (void)typed(morvenic_core::sample_range::slice(b, 0, 0), data_map{}, 0); },
                key);
            ADD_FAILURE() << "converted";
        } catch (const query_core::exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(meta_to_order, a_batch_of_no_rows_gives_no_keys)
{
    // No rows is a valid result and gives an empty list of keys, unlike a present row of the wrong
    // size, which is refused.
    const auto text = query_core::meta_to_order(
        returning(nd::make_string_vector_array(nd::string_list{}), nd::dtype::str, morvenic_core::htype::text));
    EXPECT_TRUE(keys_of<std::string>(text).empty());
    const auto numbers = query_core::meta_to_order(returning(nd::impl::make_vector_array(icm::vector<std::int64_t>{}),
                                                             nd::dtype::int64, morvenic_core::htype::generic));
    EXPECT_TRUE(keys_of<std::int64_t>(numbers).empty());
}

} // namespace
