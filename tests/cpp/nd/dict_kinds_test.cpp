#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <simdjson.h>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

// One logical dictionary in every form: {"y": 1, "x": "s", "o": {"k": true}, "l": [1, 2]}.
constexpr const char* compact_text = R"({"y":1,"x":"s","o":{"k":true},"l":[1,2]})";
constexpr const char* spaced_text = R"({ "y": 1, "x": "s", "o": {"k": true}, "l": [1, 2] })";
constexpr const char* map_ordered_text = R"({"l":[1,2],"o":{"k":true},"x":"s","y":1})";

template <typename Map>
nd::dict make_map_dict()
{
    Map inner;
    inner.emplace("k", nd::array(true));
    Map values;
    values.emplace("y", nd::array(std::int64_t{1}));
    values.emplace("x", nd::array::inline_value(nd::dtype::str, std::string_view("s")));
    values.emplace("o", nd::impl::scalar_array::make_holder(nd::dict(std::move(inner))));
    values.emplace("l", nd::impl::make_vector_array(icm::vector<std::int64_t>{1, 2}));
    return nd::dict(std::move(values));
}

nd::dict make_text_dict(const std::string& text)
{
    auto owner = std::make_shared<const std::string>(text);
    return nd::dict(std::string_view(*owner), owner);
}

enum class missing_key_error { std_out_of_range, icm_exception, parser_error };

struct kind_case {
    std::string name;
    std::function<nd::dict()> make;
    bool has_data;
    bool has_serialize;
    bool has_eval;
    std::vector<std::string> keys;
    std::string serialized; // empty: serialize() throws
    std::string eval_text;  // empty: eval() throws
    missing_key_error missing_key;
};

std::vector<std::string> as_std(const icm::vector<std::string>& v)
{
    return {v.begin(), v.end()};
}

template <typename F>
void expect_invalid_operation(F&& f, const std::string& text)
{
    try {
        f();
        FAIL() << "expected nd::invalid_operation: " << text;
    } catch (const nd::invalid_operation& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid Operation: " + text);
    }
}

class dict_kind_test : public ::testing::TestWithParam<kind_case> {};

const std::vector<std::string> document_order = {"y", "x", "o", "l"};
const std::vector<std::string> map_order = {"l", "o", "x", "y"};

INSTANTIATE_TEST_SUITE_P(
    kinds, dict_kind_test,
    ::testing::Values(kind_case{"map_byte_ordered", make_map_dict<nd::dict::byte_ordered_map>, false, false, true,
                                map_order, "", map_ordered_text, missing_key_error::std_out_of_range},
                      kind_case{"map_transparent", make_map_dict<nd::dict::transparent_map>, false, false, true,
                                map_order, "", map_ordered_text, missing_key_error::std_out_of_range},
                      kind_case{"const_json", [] { return nd::dict(icm::const_json::parse(spaced_text)); }, true, true,
                                true, document_order, compact_text, compact_text, missing_key_error::icm_exception},
                      kind_case{"const_simd_json", [] { return nd::dict(icm::parse_json(spaced_text)); }, true, true,
                                true, document_order, compact_text, compact_text, missing_key_error::parser_error},
                      kind_case{"unsafe_serialized", [] { return make_text_dict(spaced_text); }, true, true, false,
                                document_order, spaced_text, "", missing_key_error::icm_exception}),
    [](const auto& info) { return info.param.name; });

TEST_P(dict_kind_test, capability_flags_follow_the_kind)
{
    const auto& c = GetParam();
    const auto d = c.make();
    ASSERT_NE(d.holder(), nullptr);
    EXPECT_EQ(d.holder()->has_data(), c.has_data);
    EXPECT_EQ(d.holder()->has_serialize(), c.has_serialize);
    EXPECT_EQ(d.holder()->has_eval(), c.has_eval);
}

TEST_P(dict_kind_test, keys_in_the_natural_order_of_the_kind)
{
    const auto& c = GetParam();
    EXPECT_EQ(as_std(c.make().keys()), c.keys);
}

TEST_P(dict_kind_test, contains_exactly_the_keys)
{
    const auto& c = GetParam();
    const auto d = c.make();
    for (const auto& key : c.keys) {
        EXPECT_TRUE(d.contains(key)) << key;
    }
    for (const auto& absent : std::vector<std::string>{"z", "", "xx", "X", std::string("x\0", 2)}) {
        EXPECT_FALSE(d.contains(absent)) << absent;
    }
}

TEST_P(dict_kind_test, at_converts_every_member)
{
    const auto& c = GetParam();
    const auto d = c.make();

    const auto y = d.at("y");
    EXPECT_EQ(y.dtype(), nd::dtype::int64);
    EXPECT_EQ(y.value<std::int64_t>(0), 1);

    const auto x = d.at("x");
    EXPECT_EQ(x.dtype(), nd::dtype::str);
    const auto x_bytes = x.data();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x_bytes.data()), x_bytes.size()), "s");

    const auto o = d.at("o");
    EXPECT_EQ(o.dtype(), nd::dtype::object);
    EXPECT_EQ(o.ndim(), 0);
    EXPECT_EQ(as_std(nd::element_at(o, 0).keys()), std::vector<std::string>{"k"});
    EXPECT_TRUE(nd::element_at(o, 0).at("k").value<bool>(0));

    EXPECT_EQ(nd::to_json(d.at("l")).dump(), "[1,2]");
}

TEST_P(dict_kind_test, at_of_a_missing_key_fails_with_the_kind_error)
{
    const auto& c = GetParam();
    const auto d = c.make();
    switch (c.missing_key) {
    case missing_key_error::std_out_of_range:
        try {
            (void)d.at("z");
            FAIL();
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Key not found");
        }
        break;
    case missing_key_error::icm_exception:
        try {
            (void)d.at("z");
            FAIL();
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), "Key not found");
        }
        break;
    case missing_key_error::parser_error: EXPECT_THROW((void)d.at("z"), simdjson::simdjson_error); break;
    }
}

TEST_P(dict_kind_test, data_is_the_json_object_or_the_default_error)
{
    const auto& c = GetParam();
    const auto d = c.make();
    if (!c.has_data) {
        expect_invalid_operation([&] { (void)d.data(); }, "data() method is not implemented for this array.");
        return;
    }
    const auto value = d.data();
    EXPECT_TRUE(value.is_object());
    EXPECT_EQ(value.dump(), compact_text);
}

TEST_P(dict_kind_test, serialize_gives_the_text_or_the_default_error)
{
    const auto& c = GetParam();
    const auto d = c.make();
    if (c.serialized.empty()) {
        expect_invalid_operation([&] { (void)d.serialize(); }, "serialize() method is not implemented for this array.");
        return;
    }
    EXPECT_EQ(d.serialize(), c.serialized);
}

TEST_P(dict_kind_test, eval_gives_a_json_backed_copy_or_the_default_error)
{
    const auto& c = GetParam();
    const auto d = c.make();
    if (c.eval_text.empty()) {
        expect_invalid_operation([&] { (void)d.eval(); }, "eval() method is not implemented for this array.");
        return;
    }
    const auto evaluated = d.eval();
    ASSERT_NE(evaluated.holder(), nullptr);
    EXPECT_NE(evaluated.holder(), d.holder());
    EXPECT_TRUE(evaluated.has_data());
    EXPECT_TRUE(evaluated.has_serialize());
    EXPECT_EQ(evaluated.serialize(), c.eval_text);
    EXPECT_EQ(evaluated.data().dump(), c.eval_text);
}

TEST_P(dict_kind_test, text_form_goes_through_the_json_form_when_needed)
{
    const auto& c = GetParam();
    const auto d = c.make();
    const auto expected = c.serialized.empty() ? c.eval_text : c.serialized;
    EXPECT_EQ(nd::dict_to_text(d), expected);
    EXPECT_TRUE(d.evaluated().has_data());
}

TEST(map_dict, eval_orders_members_byte_wise_and_converts_values)
{
    nd::dict::transparent_map values;
    values.emplace("b", nd::array(std::int64_t{2}));
    values.emplace("a", nd::array(1.5f));
    values.emplace("B", nd::array(std::uint8_t{7}));
    values.emplace("ab", nd::array(std::uint32_t{7}));
    const auto evaluated = nd::dict(std::move(values)).eval();
    EXPECT_EQ(evaluated.serialize(), R"({"B":7,"a":1.5,"ab":7,"b":2})");
    EXPECT_TRUE(evaluated.data()["a"].is_double());
    EXPECT_TRUE(evaluated.data()["b"].is_int64());
}

TEST(map_dict, empty_map_evaluates_to_the_empty_object)
{
    const auto evaluated = nd::dict(nd::dict::byte_ordered_map{}).eval();
    EXPECT_TRUE(evaluated.keys().empty());
    EXPECT_EQ(evaluated.serialize(), "{}");
}

TEST(map_dict, eval_fails_when_a_value_cannot_be_converted)
{
    nd::dict::byte_ordered_map values;
    values.emplace("u", nd::array::inline_value(nd::dtype::unknown, std::string_view("")));
    const nd::dict d(std::move(values));
    expect_invalid_operation([&] { (void)d.eval(); }, "Can't convert array of dtype 'unknown' to json");
}

TEST(map_dict, nested_map_dictionaries_evaluate_recursively)
{
    nd::dict::byte_ordered_map inner;
    inner.emplace("n", nd::impl::make_vector_array(icm::vector<float>{0.5f, 1.0f}));
    nd::dict::byte_ordered_map outer;
    outer.emplace("inner", nd::impl::scalar_array::make_holder(nd::dict(std::move(inner))));
    EXPECT_EQ(nd::dict(std::move(outer)).eval().serialize(), R"({"inner":{"n":[0.5,1.0]}})");
}

TEST(const_json_dict, value_that_is_not_an_object_has_no_keys)
{
    const nd::dict d(icm::const_json::parse("[1, 2]"));
    EXPECT_TRUE(d.keys().empty());
    EXPECT_FALSE(d.contains("0"));
    EXPECT_FALSE(d.contains(""));
}

TEST(const_json_dict, data_and_eval_share_the_document)
{
    const auto value = icm::const_json::parse(R"({"a":1})");
    const nd::dict d(value);
    EXPECT_EQ(d.data().document(), value.document());
    EXPECT_EQ(d.eval().data().document(), value.document());
    EXPECT_EQ(&d.eval().data().value(), &value.value());
}

TEST(const_json_dict, member_of_duplicate_name_is_listed_per_member)
{
    const nd::dict d(icm::const_json::parse(R"({"a":1,"a":2})"));
    EXPECT_EQ(as_std(d.keys()), (std::vector<std::string>{"a", "a"}));
}

TEST(const_simd_json_dict, data_and_eval_parse_into_new_documents)
{
    const auto element = icm::parse_json(R"({"a":[1,{"b":null}]})");
    const nd::dict d(element);
    const auto first = d.data();
    const auto second = d.data();
    EXPECT_NE(first.document(), second.document());
    EXPECT_EQ(first.dump(), R"({"a":[1,{"b":null}]})");
    const auto evaluated = d.eval();
    EXPECT_TRUE(evaluated.has_eval());
    EXPECT_EQ(evaluated.serialize(), R"({"a":[1,{"b":null}]})");
}

TEST(const_simd_json_dict, element_that_is_not_an_object_has_no_keys)
{
    const nd::dict d(icm::parse_json("[1,2]"));
    EXPECT_TRUE(d.keys().empty());
    EXPECT_FALSE(d.contains("a"));
}

struct text_case {
    std::string name;
    std::string text;
    std::vector<std::string> keys;
};

class unsafe_text_test : public ::testing::TestWithParam<text_case> {};

INSTANTIATE_TEST_SUITE_P(texts, unsafe_text_test,
                         ::testing::Values(text_case{"object_in_text_order", R"({"y":1,"x":2})", {"y", "x"}},
                                           text_case{"array_has_no_keys", "[1,2,3]", {}},
                                           text_case{"scalar_has_no_keys", "42", {}},
                                           text_case{"empty_name", R"({"":1,"b":2})", {"", "b"}},
                                           text_case{"byte_order_mark", "\xEF\xBB\xBF{\"m\":true}", {"m"}}),
                         [](const auto& info) { return info.param.name; });

TEST_P(unsafe_text_test, keys_and_contains_parse_the_text)
{
    const auto& c = GetParam();
    const auto d = make_text_dict(c.text);
    EXPECT_EQ(as_std(d.keys()), c.keys);
    for (const auto& key : c.keys) {
        EXPECT_TRUE(d.contains(key));
    }
    const bool has_empty_name = std::find(c.keys.begin(), c.keys.end(), "") != c.keys.end();
    EXPECT_EQ(d.contains(""), has_empty_name);
    EXPECT_EQ(d.serialize(), c.text);
}

TEST(unsafe_serialized_dict, invalid_text_fails_only_when_queried)
{
    const std::string text = R"({"a": 1,  oops)";
    const auto d = make_text_dict(text);
    EXPECT_EQ(d.serialize(), text);
    for (const auto& query : std::vector<std::function<void()>>{
             [&] { (void)d.keys(); },
             [&] { (void)d.contains("a"); },
             [&] { (void)d.data(); },
             [&] { (void)d.at("a"); },
         }) {
        try {
            query();
            FAIL();
        } catch (const icm::exception& e) {
            EXPECT_STREQ(e.what(), "Failed to parse JSON");
        }
    }
}

TEST(unsafe_serialized_dict, byte_order_mark_does_not_change_the_data)
{
    const auto with_mark = make_text_dict("\xEF\xBB\xBF{\"a\":[1,2]}");
    const auto without_mark = make_text_dict("{\"a\":[1,2]}");
    EXPECT_EQ(with_mark.data().dump(), without_mark.data().dump());
    EXPECT_EQ(nd::to_json(with_mark.at("a")).dump(), "[1,2]");
}

TEST(unsafe_serialized_dict, owner_keeps_the_text_alive)
{
    nd::dict d;
    {
        auto owner = std::make_shared<const std::string>(R"({"k":"v"})");
        d = nd::dict(std::string_view(*owner), owner);
    }
    EXPECT_EQ(d.serialize(), R"({"k":"v"})");
    EXPECT_TRUE(d.contains("k"));
}

} // namespace
