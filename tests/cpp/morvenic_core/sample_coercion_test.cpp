/*
 * Pins down which values a column type accepts and what they become when brought to it. The check
 * tests run tables of values through check_sample and check_batch, and for refused ones compare
 * the exception's class and whole text. The coerce tests read back dtype, rank, shape and
 * elements. Small builders make the regular arrays, None values, JSON objects and dynamic arrays
 * that serve as input. A batch carries one dimension more than the sample type it is checked
 * against.
 */
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/coercion/sample_coercion.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"
#include "nd/values/json_conversion.hpp"

namespace {

using morvenic_core::check_batch;
using morvenic_core::check_sample;
using morvenic_core::coerce_batch;
using morvenic_core::coerce_sample;

// Callers name T themselves: left to deduction, {1, 2, 3, 4} would make an int array instead of
// the uint8 or int16 one a case needs. The shape goes through unaltered, so its extents have to
// multiply to the item count: {2, 2} goes with four items, {0, 4} with none.
template <typename T>
nd::array values(std::initializer_list<T> items, icm::shape shape)
{
    return nd::impl::make_vector_array_with_shape<T>(icm::vector<T>(items), std::move(shape));
}

// Three items give shape {3}. The cast is needed because a braced list does not accept an unsigned
// size where a signed 64-bit extent is expected.
template <typename T>
nd::array vec(std::initializer_list<T> items)
{
    return values<T>(items, icm::shape{static_cast<std::int64_t>(items.size())});
}

// The defaults give an object None of rank 0 whatever the column, so the dtype and rank seen after
// coercion must come from the column type.
nd::array none(std::uint8_t ndim = 0, nd::dtype d = nd::dtype::object)
{
    return nd::impl::make_none_array(ndim, d);
}

// Integers in the text arrive as int64, as the message expected for {"x": 5} shows, so an int32 or
// int8 field fed this way goes through a cast.
nd::array json_value(std::string_view text)
{
    return nd::from_json(icm::parse_json(text));
}

// Rows stay separate arrays, so they may differ in length, rank and dtype or be None, which a
// regular array could not express.
nd::array dynamic(std::initializer_list<nd::array> rows)
{
    return nd::impl::make_dynamic_array(icm::vector<nd::array>(rows));
}

nd::type scalar(nd::dtype d)
{
    return nd::type(d);
}

nd::type dims(nd::dtype d, std::size_t n)
{
    return nd::type(d, n);
}

// {a: int32, b: text}
nd::type pair_struct()
{
    nd::type_schema fields;
    fields.add("a", scalar(nd::dtype::int32));
    fields.add("b", scalar(nd::dtype::str));
    return nd::type(nd::make_schema_scalar(std::move(fields)));
}

// {a: int32, n: {x: text}}
nd::type nested_struct()
{
    nd::type_schema inner;
    inner.add("x", scalar(nd::dtype::str));
    nd::type_schema fields;
    fields.add("a", scalar(nd::dtype::int32));
    fields.add("n", nd::type(nd::make_schema_scalar(std::move(inner))));
    return nd::type(nd::make_schema_scalar(std::move(fields)));
}

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. It also matches
// classes derived from E, so a check for a base class needs a further condition to rule out a
// derived one.
template <typename E>
bool is_class(const std::exception& e)
{
    return dynamic_cast<const E*>(&e) != nullptr;
}

// One refused value. The predicate is a std::function so that an is_class instance and a lambda
// combining several fit the same table; the message is compared whole, punctuation included.
struct refusal {
    std::string name;
    nd::type t;
    nd::array value;
    std::function<bool(const std::exception&)> has_class;
    std::string message;
};

// Takes the check as a parameter so that the sample and batch tables share this loop. A check that
// returns normally reaches ADD_FAILURE, which records the failure and lets the next case run.
void expect_refusals(const std::vector<refusal>& cases,
                     const std::function<void(const nd::type&, const nd::array&)>& check)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            check(c.t, c.value);
            ADD_FAILURE() << "no exception";
        } catch (const std::exception& e) {
            EXPECT_TRUE(c.has_class(e)) << e.what();
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(check_sample, refuses_misfits_with_their_messages)
{
    const auto dims_error = is_class<nd::invalid_type_dimensions>;
    const auto cast_error = is_class<nd::cannot_cast_dtype>;
    const auto operation_error = is_class<nd::invalid_operation>;
    // Excludes cannot_cast_dtype explicitly, because a test for nd::exception alone would let
    // classes derived from it through, and a schema mismatch must not be mistaken for a failed
    // cast.
    const auto model_error = [](const std::exception& e) {
        return is_class<nd::exception>(e) && !is_class<nd::cannot_cast_dtype>(e);
    };
    // For structs the key count is compared before the keys are looked up: {a, b, c} against two
    // fields reports the count, while {a, c} has the right count and gets as far as the unknown
    // key c. For a nested struct the message names the innermost key, x, not n.
    const std::vector<refusal> cases = {
        {"null array", scalar(nd::dtype::int32), nd::array(), operation_error, "Invalid Operation: Null array"},
        {"None for an int64 scalar", scalar(nd::dtype::int64), none(), operation_error,
         "Invalid Operation: None value for scalar type"},
        {"None for a float32 scalar", scalar(nd::dtype::float32), none(), operation_error,
         "Invalid Operation: None value for scalar type"},
        {"None with dimensions for a str scalar", scalar(nd::dtype::str), none(1), dims_error,
         "Data must have 0 dimensions provided 1"},
        {"two dimensions for three", dims(nd::dtype::uint8, 3), values<std::uint8_t>({1, 2, 3, 4}, {2, 2}), dims_error,
         "Data must have 3 dimensions provided 2"},
        {"a vector for a scalar", scalar(nd::dtype::int32), vec<std::int32_t>({1}), dims_error,
         "Data must have 0 dimensions provided 1"},
        {"str for int32", scalar(nd::dtype::int32), nd::make_string_array("7"), cast_error,
         "Cannot cast from type str to type int32"},
        {"float32 for str", dims(nd::dtype::str, 1), vec<float>({1.5f}), cast_error,
         "Cannot cast from type float32 to type str"},
        {"str for bytes", scalar(nd::dtype::bytes), nd::make_string_array("x"), cast_error,
         "Cannot cast from type str to type bytes"},
        {"a dictionary for a plain object column", scalar(nd::dtype::int8), json_value(R"({"a": 1})"), cast_error,
         "Cannot cast from type object to type int8"},
        {"three keys for two fields", pair_struct(), json_value(R"({"a": 1, "b": "x", "c": 2})"), model_error,
         "Schema has 2 key(s), while provided 3."},
        {"a key the schema lacks", pair_struct(), json_value(R"({"a": 1, "c": "x"})"), model_error,
         "Key 'c' does not exists in schema."},
        {"str for an int32 field", pair_struct(), json_value(R"({"a": "one", "b": "x"})"), cast_error,
         "Cannot cast from type str to type int32 for key 'a'"},
        {"number for a nested text field", nested_struct(), json_value(R"({"a": 1, "n": {"x": 5}})"), cast_error,
         "Cannot cast from type int64 to type str for key 'x'"},
        {"nested key count", nested_struct(), json_value(R"({"a": 1, "n": {}})"), model_error,
         "Schema has 1 key(s), while provided 0."},
        {"None for an int32 field is still checked", pair_struct(), json_value(R"({"a": null, "b": "x"})"),
         operation_error, "Invalid Operation: None value for scalar type"},
    };
    expect_refusals(cases, [](const nd::type& t, const nd::array& v) { check_sample(t, v); });
}

TEST(check_sample, accepts_what_can_be_stored)
{
    // The check goes by dtype and rank, not by the value: 2.5 passes for boolean and 1.5 for an
    // int32 field. A rank of 255 is not compared with the data's rank, and a dynamic shape takes
    // even a null array or text. None passes for str, bytes, unknown and columns with dimensions,
    // even with rank 5 against 2. Text without elements passes for float32, as there is nothing to
    // cast.
    const std::vector<std::pair<nd::type, nd::array>> cases = {
        {scalar(nd::dtype::float32), nd::array(std::int32_t(3))},
        {scalar(nd::dtype::boolean), nd::array(2.5)},
        {nd::type(nd::dtype::int8, icm::shape::dynamic()), nd::array()},
        {nd::type(nd::dtype::int8, icm::shape::dynamic()), nd::make_string_array("anything")},
        {dims(nd::dtype::int8, 255), vec<float>({1.0f})},
        {dims(nd::dtype::int64, 1), none()},
        {dims(nd::dtype::int64, 2), none(5)},
        {scalar(nd::dtype::str), none()},
        {scalar(nd::dtype::bytes), none()},
        {scalar(nd::dtype::unknown), none()},
        {dims(nd::dtype::float32, 1), values<std::string_view>({}, icm::shape{0})},
        {dims(nd::dtype::float32, 2), values<std::string_view>({}, icm::shape{0, 4})},
        {dims(nd::dtype::str, 1), values<std::string_view>({"a", "b"}, icm::shape{2})},
        {pair_struct(), json_value(R"({"b": "x", "a": 1})")},
        {pair_struct(), json_value(R"({"a": 1.5, "b": null})")},
        {nested_struct(), json_value(R"({"a": 1, "n": {"x": "y"}})")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NO_THROW(check_sample(cases[i].first, cases[i].second)) << "case " << i;
    }
}

TEST(check_batch, refuses_misfits_with_their_messages)
{
    // The expected rank is the sample's plus one: a one-dimensional sample type wants 2, and
    // vec({1, 2, 3}) provides 1. None rows excuse a batch from this only if all rows are None, so
    // {None, 5} is still measured. An int32 scalar column takes no None, be it one row, all rows
    // or the whole batch.
    const std::vector<refusal> cases = {
        {"mixed None and values for an int32 scalar", scalar(nd::dtype::int32),
         dynamic({none(), nd::array(std::int32_t(5))}), is_class<nd::invalid_operation>,
         "Invalid Operation: None value for scalar type"},
        {"only None for an int32 scalar", scalar(nd::dtype::int32),
         dynamic({none(0, nd::dtype::int32), none(0, nd::dtype::int32)}), is_class<nd::invalid_operation>,
         "Invalid Operation: None value for scalar type"},
        {"a None batch for an int32 scalar", scalar(nd::dtype::int32), none(1), is_class<nd::invalid_operation>,
         "Invalid Operation: None value for scalar type"},
        {"mixed batch for one dimension is not all None", dims(nd::dtype::int32, 1),
         dynamic({none(), nd::array(std::int32_t(5))}), is_class<nd::invalid_type_dimensions>,
         "Data must have 2 dimensions provided 1"},
        {"rows of the wrong rank", dims(nd::dtype::float32, 1), vec<float>({1, 2, 3}),
         is_class<nd::invalid_type_dimensions>, "Data must have 2 dimensions provided 1"},
        {"str rows for int32", scalar(nd::dtype::int32), values<std::string_view>({"a"}, icm::shape{1}),
         is_class<nd::cannot_cast_dtype>, "Cannot cast from type str to type int32"},
        {"a bad struct row", pair_struct(),
         dynamic({json_value(R"({"a": 1, "b": "x"})"), json_value(R"({"a": 1, "z": "x"})")}), is_class<nd::exception>,
         "Key 'z' does not exists in schema."},
        // Rows of differently shaped batches report the first row's rank and
        // dtype; a later row that differs is refused as the sample it is.
        {"a matrix after a scalar", scalar(nd::dtype::int32),
         dynamic({nd::array(std::int32_t(5)), values<std::int32_t>({1, 2, 3, 4}, icm::shape{2, 2})}),
         is_class<nd::invalid_type_dimensions>, "Data must have 0 dimensions provided 2"},
        {"a matrix after a vector", dims(nd::dtype::float32, 1),
         dynamic({vec<float>({1, 2}), none(1), values<float>({1, 2}, icm::shape{1, 2})}),
         is_class<nd::invalid_type_dimensions>, "Data must have 1 dimensions provided 2"},
        {"text after numbers", dims(nd::dtype::float32, 1),
         dynamic({vec<float>({1, 2}), values<std::string_view>({"a"}, icm::shape{1})}), is_class<nd::cannot_cast_dtype>,
         "Cannot cast from type str to type float32"},
    };
    expect_refusals(cases, [](const nd::type& t, const nd::array& v) { check_batch(t, v); });
}

TEST(check_batch, accepts_what_can_be_stored)
{
    // Rows of lengths 2 and 1 pass together, since only the rank is fixed. For a column with
    // dimensions an empty dynamic batch passes, and so does a None batch that reports rank 7
    // against a sample rank of 2.
    const std::vector<std::pair<nd::type, nd::array>> cases = {
        {scalar(nd::dtype::float64), vec<std::int64_t>({1, 2, 3})},
        {dims(nd::dtype::float32, 1), values<std::int16_t>({1, 2, 3, 4}, {2, 2})},
        {dims(nd::dtype::float32, 1), dynamic({vec<float>({1, 2}), vec<float>({3})})},
        {dims(nd::dtype::float32, 1), dynamic({vec<float>({1, 2}), none(1)})},
        {dims(nd::dtype::float32, 1), dynamic({none(), none()})},
        {dims(nd::dtype::float32, 1), dynamic({})},
        {dims(nd::dtype::float32, 2), none(7)},
        {scalar(nd::dtype::str), dynamic({none(), nd::make_string_array("x")})},
        {scalar(nd::dtype::str), dynamic({none(), none()})},
        {nd::type(nd::dtype::int8, icm::shape::dynamic()), nd::array()},
        {pair_struct(), dynamic({json_value(R"({"a": 1, "b": "x"})"), json_value(R"({"a": 2, "b": "y"})")})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_NO_THROW(check_batch(cases[i].first, cases[i].second)) << "case " << i;
    }
}

TEST(coerce_sample, brings_values_to_the_column_dtype)
{
    // Index 0 is the only element of a rank-0 array, and 3 is exact in float32, so plain equality
    // is enough.
    const nd::array f = coerce_sample(scalar(nd::dtype::float32), nd::array(std::int32_t(3)));
    EXPECT_EQ(f.dtype(), nd::dtype::float32);
    EXPECT_EQ(f.ndim(), 0);
    EXPECT_EQ(f.value<float>(0), 3.0f);

    // The cast is evaluated first, then read in row-major order: index 1 is row 0, column 1, which
    // holds -2.
    const nd::array m =
        nd::eval(coerce_sample(dims(nd::dtype::float64, 2), values<std::int64_t>({1, -2, 3, 4}, {2, 2})));
    EXPECT_EQ(m.dtype(), nd::dtype::float64);
    EXPECT_EQ(m.shape(), (icm::shape{2, 2}));
    EXPECT_EQ(m.value<double>(1), -2.0);

    const nd::array same = coerce_sample(dims(nd::dtype::int16, 1), vec<std::int16_t>({7, 8}));
    EXPECT_EQ(same.dtype(), nd::dtype::int16);
    EXPECT_EQ(same.value<std::int16_t>(1), 8);

    struct none_case {
        nd::type t;
        nd::dtype dtype;
        std::uint8_t ndim;
    };
    // The None passed in is object with rank 0 and must take over the column's dtype and rank:
    // dims(float32, 3) yields a float32 None of rank 3. A dynamic shape shows as rank 255, and a
    // struct column gives an object None of rank 0.
    const std::vector<none_case> nones = {
        {scalar(nd::dtype::str), nd::dtype::str, 0},
        {dims(nd::dtype::int8, 1), nd::dtype::int8, 1},
        {dims(nd::dtype::float32, 3), nd::dtype::float32, 3},
        {nd::type(nd::dtype::float32, icm::shape::dynamic()), nd::dtype::float32, 255},
        {pair_struct(), nd::dtype::object, 0},
    };
    for (const auto& c : nones) {
        const nd::array n = coerce_sample(c.t, none());
        EXPECT_TRUE(n.is_null_value());
        EXPECT_EQ(n.dtype(), c.dtype);
        EXPECT_EQ(n.ndim(), c.ndim);
    }

    // Text is otherwise refused for float32, but with no elements only the dtype changes. The
    // shape must survive as {0, 4}, whose element count is 0 * 4 = 0.
    const nd::array empty = coerce_sample(dims(nd::dtype::float32, 2), values<std::string_view>({}, icm::shape{0, 4}));
    EXPECT_EQ(empty.dtype(), nd::dtype::float32);
    EXPECT_EQ(empty.shape(), (icm::shape{0, 4}));
    EXPECT_EQ(empty.element_count(), 0u);
}

TEST(coerce_sample, coerces_struct_values_field_by_field)
{
    // The fields are added as b, a, s and the JSON below lists s, b, a, so the order a, b, s
    // asserted for the result matches neither.
    nd::type_schema fields;
    fields.add("b", scalar(nd::dtype::int8));
    fields.add("a", scalar(nd::dtype::float32));
    fields.add("s", scalar(nd::dtype::str));
    const nd::type t(nd::make_schema_scalar(std::move(fields)));

    const nd::array coerced = coerce_sample(t, json_value(R"({"s": null, "b": 2, "a": 1})"));
    EXPECT_EQ(coerced.dtype(), nd::dtype::object);
    EXPECT_EQ(coerced.ndim(), 0);
    const nd::dict d = nd::element_at(coerced, 0);
    const auto keys = d.keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], "a");
    EXPECT_EQ(keys[1], "b");
    EXPECT_EQ(keys[2], "s");
    EXPECT_EQ(d.at("a").dtype(), nd::dtype::float32);
    EXPECT_EQ(d.at("a").value<float>(0), 1.0f);
    EXPECT_EQ(d.at("b").dtype(), nd::dtype::int8);
    EXPECT_EQ(d.at("b").value<std::int8_t>(0), 2);
    // A null field is not dropped: key s stays, with a None that carries the field's own dtype,
    // str.
    EXPECT_TRUE(d.at("s").is_null_value());
    EXPECT_EQ(d.at("s").dtype(), nd::dtype::str);

    // Unchecked, a key outside the schema reaches the field lookup.
    EXPECT_THROW((void)morvenic_core::coerce_struct_sample(t, json_value(R"({"zz": 1})")), std::out_of_range);
    // Without a schema the value is handed back.
    const nd::array plain = json_value(R"({"q": 1})");
    EXPECT_EQ(morvenic_core::coerce_struct_sample(scalar(nd::dtype::object), plain).dtype(), nd::dtype::object);
}

TEST(coerce_batch, casts_regular_batches_whole_and_dynamic_ones_row_by_row)
{
    // A regular batch stays one array with one dtype instead of being split into rows, so value(2)
    // reads the third sample directly.
    const nd::array regular = coerce_batch(scalar(nd::dtype::float64), vec<std::int64_t>({1, 2, 3}));
    EXPECT_EQ(regular.dtype(), nd::dtype::float64);
    EXPECT_FALSE(regular.is_dynamic());
    EXPECT_EQ(regular.size(), 3u);
    EXPECT_EQ(regular.value<double>(2), 3.0);

    // The rows have lengths 2 and 1 with a None between them, so the result has to stay dynamic.
    // The None row becomes a float32 None of rank 1 rather than being skipped, which keeps row
    // indexes aligned with the input.
    const nd::array rows = coerce_batch(dims(nd::dtype::float32, 1),
                                        dynamic({vec<std::int32_t>({1, 2}), none(1), vec<std::int32_t>({3})}));
    EXPECT_TRUE(rows.is_dynamic());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].dtype(), nd::dtype::float32);
    EXPECT_EQ(rows[0].value<float>(1), 2.0f);
    EXPECT_TRUE(rows[1].is_null_value());
    EXPECT_EQ(rows[1].dtype(), nd::dtype::float32);
    EXPECT_EQ(rows[1].ndim(), 1);
    EXPECT_EQ(rows[2].shape(), (icm::shape{1}));
    EXPECT_EQ(rows[2].value<float>(0), 3.0f);
}

TEST(coerce_batch, struct_batches_become_dynamic_arrays_of_dictionaries)
{
    // JSON 1.0 has to end up as int32 1. The None row has no dictionary to coerce and comes out as
    // an object None of rank 0.
    const nd::array rows = coerce_batch(pair_struct(), dynamic({json_value(R"({"b": "x", "a": 1.0})"), none()}));
    EXPECT_TRUE(rows.is_dynamic());
    ASSERT_EQ(rows.size(), 2u);
    const nd::dict first = nd::element_at(rows[0], 0);
    EXPECT_EQ(first.at("a").dtype(), nd::dtype::int32);
    EXPECT_EQ(first.at("a").value<std::int32_t>(0), 1);
    EXPECT_EQ(first.at("b").dtype(), nd::dtype::str);
    EXPECT_TRUE(rows[1].is_null_value());
    EXPECT_EQ(rows[1].dtype(), nd::dtype::object);
    EXPECT_EQ(rows[1].ndim(), 0);
}

} // namespace

// A Python list such as [1, 2.5] arrives as a dynamic array that reports its
// first element's dtype while each row keeps its own.
TEST(coerce_sample, rows_of_mixed_dtypes_are_each_cast_from_their_own)
{
    struct mixed_case {
        const char* name;
        nd::array value;
        std::vector<float> expected;
    };
    // Applying the first row's dtype to the rest would break these: with int64 first, 2.5 could
    // not come through as 2.5. A bool row counts as a number, true giving 1.0. The expected values
    // are exact in float32, so plain equality holds.
    const std::vector<mixed_case> cases = {
        {"int then float", dynamic({nd::array(std::int64_t(1)), nd::array(2.5)}), {1.0f, 2.5f}},
        {"float then int", dynamic({nd::array(1.5), nd::array(std::int64_t(2))}), {1.5f, 2.0f}},
        {"bool among them",
         dynamic({nd::array(0.5), nd::array(true), nd::array(std::int64_t(-3))}),
         {0.5f, 1.0f, -3.0f}},
    };
    for (const auto& c : cases) {
        const nd::array coerced = nd::eval(coerce_sample(dims(nd::dtype::float32, 1), c.value));
        EXPECT_EQ(coerced.dtype(), nd::dtype::float32) << c.name;
        // Stops on a wrong shape so that the loop below cannot read past the end; three scalar
        // rows must give shape {3}.
        ASSERT_EQ(coerced.shape(), (icm::shape{static_cast<std::int64_t>(c.expected.size())})) << c.name;
        for (std::size_t k = 0; k < c.expected.size(); ++k) {
            EXPECT_EQ(coerced.value<float>(k), c.expected[k]) << c.name << " element " << k;
        }
    }

    // Nested rows: a batch of two such rows, the second row's own rows mixed.
    const nd::array batch = dynamic({dynamic({nd::array(std::int64_t(4)), nd::array(std::int64_t(5))}),
                                     dynamic({nd::array(std::int64_t(6)), nd::array(0.25)})});
    // The sample type has one dimension, so each batch row is itself a dynamic array of scalars.
    // The second one mixes int64 6 with 0.25 and must give float64 6.0 and 0.25.
    const nd::array rows = coerce_batch(dims(nd::dtype::float64, 1), batch);
    ASSERT_EQ(rows.size(), 2u);
    const nd::array second = nd::eval(rows[1]);
    EXPECT_EQ(second.dtype(), nd::dtype::float64);
    EXPECT_EQ(second.value<double>(0), 6.0);
    EXPECT_EQ(second.value<double>(1), 0.25);

    // An integer column still refuses what it cannot hold, and a text row is
    // refused rather than read as numbers.
    EXPECT_THROW((void)coerce_sample(dims(nd::dtype::int8, 1), dynamic({nd::array(std::int64_t(1)), nd::array(2.5)})),
                 nd::exception);
    EXPECT_THROW((void)coerce_sample(dims(nd::dtype::float32, 1),
                                     dynamic({nd::array(std::int64_t(1)), nd::make_string_array("a")})),
                 nd::cannot_cast_dtype);
}
