/*
 * Checks three JSON wrappers side by side: read-only values parsed by simdjson, a second read-only
 * document type, and a mutable tree that is built in place. A typical test parses a short text,
 * calls readers on the result and compares values, dumped text or error text. Failures pass
 * through one helper that turns an exception into its message, so success and failure can stand in
 * the same table. The wrappers differ on purpose in what a missing key or wrong kind gives, so an
 * expectation for one does not carry over to the others.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "icm/exception.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "icm/json_wrapper/json.hpp"
#include "icm/json_wrapper/json_error.hpp"

namespace {

// These messages are compared in full with what(), so a change in wording fails the tests even
// when the same kind of error is raised.
constexpr const char* incorrect_type = "INCORRECT_TYPE: The JSON element does not have the requested type.";
constexpr const char* out_of_range =
    "NUMBER_OUT_OF_RANGE: The JSON number is too large or too small to fit within the requested type.";
constexpr const char* no_such_field = "NO_SUCH_FIELD: The JSON field referenced does not exist in this object.";
constexpr const char* index_out_of_bounds =
    "INDEX_OUT_OF_BOUNDS: Attempted to access an element of a JSON array that is beyond its length.";

// Runs f and gives the message of what it threw, or "no error" when it returned. The exception's
// type is lost here, so tests that care about the type add their own EXPECT_THROW. Something
// thrown that is not a std::exception passes through and fails the test.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(const_simd_json, text_that_is_not_one_json_value_fails_to_parse)
{
    // Besides empty and cut-off texts, the list holds "[1] [2]" and {"a":1}x: a complete value
    // followed by anything but blanks is refused too.
    for (const char* text : {"", "   ", "{", "[1, 2", "{\"a\": }", "[1] [2]", "tru", "{\"a\":1}x", "\"open"}) {
        EXPECT_EQ(error_of([&] { (void)icm::parse_json(text); }), "Failed to parse JSON") << text;
        EXPECT_THROW((void)icm::parse_json(text), icm::exception);
    }
    // Blanks around the value are allowed, and a bare number may be the whole document.
    EXPECT_NO_THROW((void)icm::parse_json("  [1, 2]  "));
    EXPECT_NO_THROW((void)icm::parse_json("7"));
}

TEST(const_simd_json, parses_text_without_terminator_or_padding)
{
    const std::string text = R"({"k":[1,2,3]}garbage)";
    // The object ends at its 13th character and the next one is the g of garbage. Reading past the
    // given length would therefore meet trailing text and fail.
    const auto v = icm::parse_json(text.data(), 13);
    EXPECT_EQ(v["k"].array_size(), 3U);
}

TEST(const_simd_json, object_members_come_in_document_order_with_repeats)
{
    const auto v = icm::parse_json(R"({"zeta": 1, "alpha": "two", "mid\u0041": [3], "zeta": null})");
    std::vector<std::string> names;
    std::vector<std::string> texts;
    for (const auto& [name, value] : v.members()) {
        names.emplace_back(name);
        texts.push_back(value.dump());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zeta", "alpha", "midA", "zeta"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "\"two\"", "[3]", "null"}));
    // keys() keeps the repeated zeta as well, four names in all.
    EXPECT_EQ(v.keys(), names);
    EXPECT_EQ(v["zeta"].get_int64(), 1); // the first match
    // Other kinds have no members.
    const auto array = icm::parse_json("[1]");
    // An array gives an empty member range instead of an error, so callers can loop without
    // testing the kind first.
    EXPECT_EQ(array.members().begin(), array.members().end());
    int count = 0;
    for (const auto& element : icm::parse_json("[4, 5, 6]").elements()) {
        EXPECT_EQ(element.get_int64(), 4 + count++);
    }
    EXPECT_EQ(count, 3);
}

TEST(const_simd_json, number_readers_follow_the_stored_kind)
{
    struct number_case {
        const char* text;
        std::function<void(const icm::const_simd_json&)> read;
        std::string expected_error;
    };
    // The readers drop the value they get, since the table compares errors alone.
    const auto i64 = [](const icm::const_simd_json& v) { (void)v.get_int64(); };
    const auto u64 = [](const icm::const_simd_json& v) { (void)v.get_uint64(); };
    const auto dbl = [](const icm::const_simd_json& v) { (void)v.get_double(); };
    const auto str = [](const icm::const_simd_json& v) { (void)v.get_string(); };
    const auto boolean = [](const icm::const_simd_json& v) { (void)v.get_bool(); };
    // A number of the right sort that does not fit is out of range: 9223372036854775808 is one
    // above the int64 maximum, and -1 has no unsigned form. A number with a fraction, such as 1.5
    // read as an integer, is a wrong type instead. Integers are accepted as doubles.
    const std::vector<number_case> cases = {
        {"9223372036854775807", i64, "no error"},
        {"9223372036854775808", i64, out_of_range},
        {"-5", i64, "no error"},
        {"1.5", i64, incorrect_type},
        {"\"5\"", i64, incorrect_type},
        {"true", i64, incorrect_type},
        {"18446744073709551615", u64, "no error"},
        {"-1", u64, out_of_range},
        {"null", u64, incorrect_type},
        {"-1", dbl, "no error"},
        {"[]", dbl, incorrect_type},
        {"5", str, incorrect_type},
        {"null", boolean, incorrect_type},
        {"false", boolean, "no error"},
    };
    for (const auto& c : cases) {
        const auto v = icm::parse_json(c.text);
        EXPECT_EQ(error_of([&] { c.read(v); }), c.expected_error) << c.text;
    }
    // The table cannot show a wrong value, so the largest uint64 is read once more and compared.
    EXPECT_EQ(icm::parse_json("18446744073709551615").get_uint64(), 18446744073709551615ULL);
}

TEST(const_simd_json, member_lookup_errors)
{
    const auto object = icm::parse_json(R"({"a": 1, "b": "x", "l": "long"})");
    const auto array = icm::parse_json("[1]");
    EXPECT_EQ(error_of([&] { (void)object["missing"]; }), no_such_field);
    EXPECT_EQ(error_of([&] { (void)array["a"]; }), incorrect_type);
    // The index is spelled std::size_t because a plain 0 is also a null pointer constant and could
    // match the overload that takes a name.
    EXPECT_EQ(error_of([&] { (void)array[std::size_t{1}]; }), index_out_of_bounds);
    EXPECT_EQ(error_of([&] { (void)object[std::size_t{0}]; }), incorrect_type);
    EXPECT_THROW((void)object["missing"], simdjson::simdjson_error);

    // at() reports "Key not found" both for an absent name and for a value that is no object,
    // where operator[] above tells the two apart.
    EXPECT_EQ(error_of([&] { (void)object.at("missing"); }), "Key not found");
    EXPECT_EQ(error_of([&] { (void)array.at("a"); }), "Key not found");
    EXPECT_EQ(error_of([&] { (void)object.at("long", "s"); }), "Key not found");
    // Both names exist here and the answer is b's value, so the first name given does not win.
    // With only l present, the next line falls back to it.
    EXPECT_EQ(object.at("l", "b").get_string(), "x");
    EXPECT_EQ(object.at("l", "nope").get_string(), "long");

    EXPECT_TRUE(object.contains("a"));
    EXPECT_FALSE(object.contains("A"));
    EXPECT_FALSE(array.contains("a"));
    EXPECT_EQ(object.string_member_or("b", "d"), "x");
    EXPECT_EQ(object.string_member_or("z", "d"), "d");
    EXPECT_EQ(array.string_member_or("b", "d"), "d");
    // The default covers an absent member or a value that is no object. A member that is there but
    // is not a string is still an error.
    EXPECT_EQ(error_of([&] { (void)object.string_member_or("a", "d"); }), incorrect_type);
}

TEST(const_simd_json, emptiness_tests_and_default_value)
{
    struct empty_case {
        const char* text;
        bool null_or_empty_object;
        bool null_or_empty_array;
    };
    // An empty object does not count as an empty array, nor the reverse, while null counts as
    // both. The number 0 and the array [0] are neither.
    const std::vector<empty_case> cases = {
        {"null", true, true},  {"{}", true, false},         {"[]", false, true},
        {"[0]", false, false}, {"{\"a\":0}", false, false}, {"0", false, false},
    };
    for (const auto& c : cases) {
        const auto v = icm::parse_json(c.text);
        EXPECT_EQ(v.is_null_or_empty_object(), c.null_or_empty_object) << c.text;
        EXPECT_EQ(v.is_null_or_empty_array(), c.null_or_empty_array) << c.text;
        EXPECT_EQ(v.is_null_or_empty(), c.null_or_empty_object || c.null_or_empty_array) << c.text;
    }
    // A default-made value is an empty object, not null.
    const icm::const_simd_json empty;
    EXPECT_TRUE(empty.is_object());
    EXPECT_EQ(empty.size(), 0U);
}

TEST(const_simd_json, values_outlive_the_text_and_each_other)
{
    icm::const_simd_json member;
    {
        std::string text = R"({"outer": {"inner": "kept"}})";
        // The root is a temporary, so after this line the member alone must keep the parsed data
        // alive.
        member = icm::parse_json(text)["outer"];
        // Overwriting the text with x makes a value that still pointed into it show the wrong
        // characters, even before the memory is freed.
        text.assign(text.size(), 'x');
    }
    EXPECT_EQ(member["inner"].get_string(), "kept");
    EXPECT_EQ(member.dump(), R"({"inner":"kept"})");
}

TEST(const_simd_json, each_thread_parses_with_its_own_pool)
{
    std::vector<std::thread> threads;
    std::vector<long> sums(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &sums] {
            for (int i = 0; i < 200; ++i) {
                // Each thread adds to its own element and the vector is not resized meanwhile, so
                // no lock is needed. The parsed value dies at the end of the statement, before the
                // next parse.
                sums[t] += icm::parse_json("[" + std::to_string(i) + "]")[std::size_t{0}].get_int64();
            }
            // After 200 parses one idle parser is left, which shows it was returned and used again
            // rather than one being made per parse. The check runs inside the thread because
            // current() is asked for that thread's pool.
            EXPECT_EQ(icm::impl::parser_pool::current()->idle_count(), 1U);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (long sum : sums) {
        EXPECT_EQ(sum, 199 * 200 / 2);
    }
}

TEST(const_json, members_and_errors)
{
    // The text starts with a UTF-8 byte order mark, which parsing must skip. 4294967296 is 2^32,
    // too big for get_int() but not for get_int64().
    const auto v = icm::const_json::parse("\xEF\xBB\xBF{\"b\": 1, \"a\": [true, 2.5, \"s\"], \"u\": 4294967296}");
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"b", "a", "u"}));
    EXPECT_EQ(v["b"].get_int(), 1);
    EXPECT_EQ(v["a"][std::size_t{2}].get_string(), "s");
    EXPECT_EQ(v["a"].size(), 3U);
    EXPECT_EQ(v["u"].get_int64(), 4294967296);
    EXPECT_EQ(error_of([&] { (void)v["missing"]; }), "Key not found");
    // b holds a number, and looking up a name in it gives the same error as an absent name. The
    // simdjson wrapper calls this a wrong type.
    EXPECT_EQ(error_of([&] { (void)v["b"]["x"]; }), "Key not found");
    EXPECT_EQ(error_of([&] { (void)v["u"].get_int(); }), out_of_range);
    EXPECT_EQ(error_of([&] { (void)v["a"].get_int(); }), incorrect_type);
    EXPECT_EQ(error_of([&] { (void)v["a"][std::size_t{0}].get_int64(); }), incorrect_type);
    EXPECT_EQ(error_of([&] { (void)v["a"][std::size_t{3}]; }), index_out_of_bounds);
    EXPECT_EQ(v.dump(), R"({"b":1,"a":[true,2.5,"s"],"u":4294967296})");
    // An empty key names the member whose name is empty.
    EXPECT_EQ(icm::const_json::parse(R"({"x": 1, "": 2})")[""].get_int(), 2);
    EXPECT_EQ(error_of([&] { (void)v["a"][""]; }), "Key not found");

    std::vector<std::string> names;
    for (const auto& [name, value] : icm::const_json::parse(R"({"x":1,"y":2})").members()) {
        names.emplace_back(name);
        EXPECT_TRUE(value.is_number());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y"}));

    // The last text reaches parse() as a C string, so it ends at its leading zero byte and acts
    // like the empty one.
    for (const char* text : {"", "  ", "[1][2]", "{", "\0[1]"}) {
        EXPECT_EQ(error_of([&] { (void)icm::const_json::parse(text); }), "Failed to parse JSON") << text;
    }
}

TEST(const_json, single_values_and_arrays_own_their_documents)
{
    EXPECT_EQ(icm::const_json().dump(), "{}");
    EXPECT_EQ(icm::const_json(true).dump(), "true");
    EXPECT_EQ(icm::const_json(std::int32_t{-3}).dump(), "-3");
    EXPECT_EQ(icm::const_json(std::uint64_t{18446744073709551615ULL}).dump(), "18446744073709551615");
    // The explicit length of 3 keeps the zero byte inside the string; a length found by scanning
    // would stop after a.
    EXPECT_EQ(icm::const_json(std::string_view("a\0b", 3)).get_string(), std::string_view("a\0b", 3));
    // A string literal converts to bool more readily than to a string view, so this guards against
    // the text being stored as true.
    EXPECT_EQ(icm::const_json("text").get_string(), "text");
    const auto list = icm::const_json::make_array({icm::const_json(1.5), icm::const_json::parse(R"({"k":[1]})")});
    EXPECT_EQ(list.dump(), R"([1.5,{"k":[1]}])");
    EXPECT_EQ(icm::const_json::make_array(std::vector<icm::const_json>{}).dump(), "[]");
    // Strings are copied into the array's document: it outlives its inputs.
    icm::const_json copied;
    {
        const auto word = icm::const_json::parse(R"({"w": "a longer string than inline storage holds"})");
        // The source document dies with this block, and the string is long enough that it has to
        // live in memory outside the value itself.
        copied = icm::const_json::make_array({word["w"]});
    }
    EXPECT_EQ(copied[std::size_t{0}].get_string(), "a longer string than inline storage holds");
}

TEST(json, builds_objects_in_insertion_order)
{
    icm::json j;
    j["z"] = 1;
    // Writing through an absent name creates the member, and the null found there becomes an
    // object for the nested name.
    j["a"]["nested"] = "x";
    j["z"] = 2; // replaces, keeps the place
    j.set("b", icm::json::array({1, "two", nullptr}));
    // push_back on a member just created turns it into an array in the same way.
    j["list"].push_back(1U);
    j["list"].push_back(-1L);
    EXPECT_EQ(j.dump(), R"({"z":2,"a":{"nested":"x"},"b":[1,"two",null],"list":[1,-1]})");
    EXPECT_EQ(j.keys(), (std::vector<std::string>{"z", "a", "b", "list"}));

    // Through a const reference an absent name reads as null and nothing is inserted.
    const icm::json& view = j;
    EXPECT_TRUE(view["absent"].is_null());
    EXPECT_EQ(view["a"]["nested"].get_string(), "x");

    icm::json scalar = 5;
    scalar["k"] = true; // a non-object becomes an object first
    EXPECT_EQ(scalar.dump(), R"({"k":true})");

    // The number 3 is skipped, being no object. The later x replaces 1 with 9 but keeps its first
    // place, so x still comes before y.
    const auto merged = icm::json::merge_objects(
        {icm::json::object({{"x", 1}}), icm::json::object(), icm::json(3), icm::json::object({{"y", 2}, {"x", 9}})});
    EXPECT_EQ(merged.dump(), R"({"x":9,"y":2})");
}

TEST(json, readers_convert_numbers_and_refuse_other_kinds)
{
    const auto j = icm::json::parse(R"({"i":-3,"u":18446744073709551615,"d":7.9,"s":"t","n":null,"v":[1,2]})");
    EXPECT_EQ(j["u"].get_uint64(), 18446744073709551615ULL);
    // A fraction is cut off, not rounded: 7.9 reads as 7. A negative number is refused as out of
    // range rather than wrapped around.
    EXPECT_EQ(j["d"].get_uint64(), 7U);
    EXPECT_EQ(j["i"].get_int64(), -3);
    EXPECT_EQ(error_of([&] { (void)j["i"].get_uint64(); }), out_of_range);
    EXPECT_EQ(error_of([&] { (void)j["s"].get_uint64(); }), incorrect_type);
    EXPECT_EQ(error_of([&] { (void)j["n"].get_string(); }), incorrect_type);
    EXPECT_EQ(error_of([&] { (void)j["u"].get_int64(); }), out_of_range);
    EXPECT_EQ(j["v"].get<std::vector<int>>(), (std::vector<int>{1, 2}));
    EXPECT_EQ(j["s"].get<std::string>(), "t");
    // Only the fact of failure is checked here; the exception's type and text are left open.
    EXPECT_ANY_THROW((void)j["s"].get<std::vector<int>>());
    EXPECT_ANY_THROW((void)icm::json::parse("{"));
}

} // namespace
