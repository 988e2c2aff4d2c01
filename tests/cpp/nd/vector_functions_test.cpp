/*
 * Checks norms, dot products, cosine similarity, Hamming distance and maxsim on whole arrays:
 * values, result dtype and shape, and the errors for operands that are refused. Most tests are
 * tables of named cases run through one loop, with SCOPED_TRACE naming the failing row. Error
 * cases go through message_of or dot_error, which turn an exception into text to compare. Small
 * builders lay flat values out as matrices or packed codes, and expect_float32_scalar checks the
 * form shared by results that are a single score.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "eval_test_support.hpp"
#include "nd/kernels/arithmetic.hpp"
#include "nd/reductions/vector_functions.hpp"
#include "nd/values/eval.hpp"

namespace {

using nd::dtype;
using nd::testing::make;
using nd::testing::values_of;

// The message of the error that f throws as E, or a failure.
template <typename E, typename F>
std::string message_of(F&& f)
{
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // Reached only when f returned normally. An exception of another type is not caught here and
    // fails the test by itself. The empty string returned next also fails the callers' substring
    // search.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// Checks the form of a score as well as its value: a zero-dimensional float32 stored inline,
// whatever the dtype of the operands. A result left in a shared holder fails here even if its
// value is right.
void expect_float32_scalar(const nd::array& a, float expected)
{
    EXPECT_EQ(a.dtype(), dtype::float32);
    EXPECT_EQ(a.ndim(), 0);
    EXPECT_EQ(a.mode(), nd::array::storage_mode::inline_value);
    EXPECT_FLOAT_EQ(a.value<float>(0), expected);
}

TEST(vector_norms, worked_values)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each row carries the function to call, so one loop covers three norms. A matrix is treated
    // as one flat list: {1, -2, 2, 4} gives sqrt(1 + 4 + 4 + 16) = 5. Empty input gives 0 for all
    // three, and the maximum norm skips a NaN instead of returning it.
    const struct {
        const char* name;
        nd::array (*norm)(nd::array);
        nd::array input;
        float expected;
    } cases[] = {
        {"l2_of_3_4", nd::l2_norm, make<float>({3, 4}, {2}), 5.0f},
        {"l1_of_minus_1_2", nd::l1_norm, make<float>({-1, 2}, {2}), 3.0f},
        {"linf_of_minus_7_2", nd::linf_norm, make<float>({-7, 2}, {2}), 7.0f},
        {"linf_passes_over_nan", nd::linf_norm, make<float>({nan, -2}, {2}), 2.0f},
        {"l2_empty", nd::l2_norm, make<float>({}, {0}), 0.0f},
        {"l1_empty", nd::l1_norm, make<float>({}, {0}), 0.0f},
        {"linf_empty", nd::linf_norm, make<float>({}, {0}), 0.0f},
        {"l2_of_an_integer_matrix", nd::l2_norm, make<std::int32_t>({1, -2, 2, 4}, {2, 2}), 5.0f},
        {"l1_of_float16", nd::l1_norm, make<base::half>({base::half(-1.5f), base::half(2.5f)}, {2}), 4.0f},
        {"l1_of_float64", nd::l1_norm, make<double>({-0.25, 0.5}, {1, 2}), 0.75f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_float32_scalar(c.norm(c.input), c.expected);
    }
}

TEST(vector_norms, sums_accumulate_in_float32_in_order)
{
    // 2^24 + 1 + 1 in float stays 2^24 when added one at a time.
    const nd::array a = make<float>({16777216.0f, 1.0f, 1.0f}, {3});
    // Compared exactly on purpose. Adding the two ones first, or summing in a wider type, would
    // give 16777218, so a reordered or widened loop fails here.
    EXPECT_EQ(nd::l1_norm(a).value<float>(0), 16777216.0f);
}

TEST(vector_dot, shapes_and_values)
{
    // Integer range applies to the finished entry, not to the steps. In int8, 127 + 127 - 128
    // passes 254 on the way and is accepted as 126, and int64 products beyond the type may cancel
    // to 0. Floats behave the other way and round at each step: in float16, 2048 + 1 falls back to
    // 2048, because neighbouring values there are 2 apart. Booleans combine with and, then or.
    const struct {
        const char* name;
        nd::array a, b;
        // The inner extent disappears from the shape: {2, 3} by {3} gives {2}, {2, 2} by {2, 2}
        // stays {2, 2}, and two vectors give the empty shape of a scalar. With an inner extent of
        // 0, {2, 0} by {0, 3} still gives a full {2, 3} of zeros.
        icm::shape shape;
        // Equal operand dtypes are kept, while int32 with float32 is computed and returned in
        // float64.
        dtype result;
        // Held as double for every result dtype, so one table can serve integers, floats and
        // booleans.
        std::vector<double> expected;
    } cases[] = {
        {"two_vectors", make<float>({1, 2, 3}, {3}), make<float>({4, 5, 6}, {3}), icm::shape(), dtype::float32, {32}},
        {"matrix_by_vector",
         make<float>({1, 2, 3, 4, 5, 6}, {2, 3}),
         make<float>({1, 0, -1}, {3}),
         {2},
         dtype::float32,
         {-2, -2}},
        {"vector_by_matrix",
         make<std::int64_t>({1, 2}, {2}),
         make<std::int64_t>({1, 2, 3, 4, 5, 6}, {2, 3}),
         {3},
         dtype::int64,
         {9, 12, 15}},
        {"matrix_by_matrix",
         make<double>({1, 2, 3, 4}, {2, 2}),
         make<double>({5, 6, 7, 8}, {2, 2}),
         {2, 2},
         dtype::float64,
         {19, 22, 43, 50}},
        {"int32_by_float32_computes_in_float64",
         make<std::int32_t>({1, 2}, {2}),
         make<float>({0.5f, 0.25f}, {2}),
         icm::shape(),
         dtype::float64,
         {1.0}},
        {"uint8_at_its_largest",
         make<std::uint8_t>({100, 55}, {2}),
         make<std::uint8_t>({2, 1}, {2}),
         icm::shape(),
         dtype::uint8,
         {255}},
        {"int8_sum_back_inside_after_passing_it",
         make<std::int8_t>({127, 127, -128}, {3}),
         make<std::int8_t>({1, 1, 1}, {3}),
         icm::shape(),
         dtype::int8,
         {126}},
        {"int64_products_past_it_that_cancel",
         make<std::int64_t>({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()}, {2}),
         make<std::int64_t>({2, -2}, {2}),
         icm::shape(),
         dtype::int64,
         {0}},
        {"bool_is_or_of_and",
         make<bool>({false, true}, {2}),
         make<bool>({true, true}, {2}),
         icm::shape(),
         dtype::boolean,
         {1}},
        {"float16_rounds_each_step",
         make<base::half>({base::half(2048.0f), base::half(1.0f)}, {2}),
         make<base::half>({base::half(1.0f), base::half(1.0f)}, {2}),
         icm::shape(),
         dtype::float16,
         {2048}},
        {"int128",
         make<__int128>({static_cast<__int128>(1) << 70, 1}, {2}),
         make<__int128>({2, 3}, {2}),
         icm::shape(),
         dtype::int128,
         {std::ldexp(1.0, 71) + 3}},
        {"empty_inner_extent",
         make<float>({}, {2, 0}),
         make<float>({}, {0, 3}),
         {2, 3},
         dtype::float32,
         {0, 0, 0, 0, 0, 0}},
        {"matrix_by_column_matrix",
         make<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {2, 5}),
         make<float>({1, 1, 1, 1, 1}, {5, 1}),
         {2, 1},
         dtype::float32,
         {15, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array r = nd::dot(c.a, c.b);
        EXPECT_EQ(r.dtype(), c.result);
        EXPECT_EQ(r.shape(), c.shape);
        EXPECT_EQ(values_of<double>(r), c.expected);
    }
}

// Gives the overflow message, or a marker that matches no expected text when the product succeeds.
// Other exception types pass through and fail the test.
std::string dot_error(const nd::array& a, const nd::array& b)
{
    try {
        (void)nd::dot(a, b);
    } catch (const nd::integer_overflow& e) {
        return e.what();
    }
    return "no error";
}

TEST(vector_dot, an_integer_entry_past_its_dtype_is_refused)
{
    constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
    // The message carries the exact entry when it can be computed: 200 * 2 + 100 = 500 for uint8.
    // In the int32 case the first row, 3 + 131072, fits, and only the second, 196608 + 2147483648
    // = 2147680256, does not. When the sum itself leaves 128 bits, as with 2^126 + 2^126, the text
    // ends at the dtype name.
    const struct {
        const char* name;
        nd::array a, b;
        std::string error;
    } cases[] = {
        {"uint8", make<std::uint8_t>({200, 100}, {2}), make<std::uint8_t>({2, 1}, {2}),
         "Integer overflow in DOT of uint8: 500"},
        {"int8", make<std::int8_t>({127, 127}, {2}), make<std::int8_t>({1, 1}, {2}),
         "Integer overflow in DOT of int8: 254"},
        {"int8 below", make<std::int8_t>({-128, -1}, {2}), make<std::int8_t>({1, 1}, {2}),
         "Integer overflow in DOT of int8: -129"},
        {"int32 only the second row's entry", make<std::int32_t>({1, 2, 65536, 32768}, {2, 2}),
         make<std::int32_t>({3, 65536}, {2}), "Integer overflow in DOT of int32: 2147680256"},
        {"int64 smallest times -1", make<std::int64_t>({int64_min}, {1}), make<std::int64_t>({-1}, {1}),
         "Integer overflow in DOT of int64: 9223372036854775808"},
        {"uint64", make<std::uint64_t>({std::numeric_limits<std::uint64_t>::max()}, {1}), make<std::uint64_t>({2}, {1}),
         "Integer overflow in DOT of uint64: 36893488147419103230"},
        {"int64 partial sum past 128 bits", make<std::int64_t>({int64_min, int64_min}, {2}),
         make<std::int64_t>({int64_min, int64_min}, {2}), "Integer overflow in DOT of int64"},
        {"int128", make<__int128>({static_cast<__int128>(1) << 126}, {1}), make<__int128>({2}, {1}),
         "Integer overflow in DOT of int128"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole message is compared, so a number appearing where none is expected fails as
        // well.
        EXPECT_EQ(dot_error(c.a, c.b), c.error);
    }
}

TEST(vector_dot, a_result_no_array_can_hold_is_refused)
{
    // Operands without elements: 2^32 x 2^32 entries, whose count wraps 64
    // bits, and 2^32 x 2^31, past any array's element count.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{std::int64_t{1} << 32, std::int64_t{1} << 32},
                                                           {std::int64_t{1} << 32, std::int64_t{1} << 31}};
    // The operands hold no elements, so the huge extents cost no memory. The first count, 2^64,
    // wraps to 0 in 64 bits and could pass for an empty result; the second, 2^63, does not wrap
    // and has to be caught by its size.
    for (const auto& [m, n] : cases) {
        SCOPED_TRACE(n);
        try {
            (void)nd::dot(make<float>({}, {m, 0}), make<float>({}, {0, n}));
            // FAIL records the failure and returns from the test without throwing, so the handler
            // below cannot swallow it.
            FAIL() << "no error";
        } catch (const nd::invalid_operation& e) {
            EXPECT_NE(std::string(e.what()).find("The dot product's result has more elements than an array can hold."),
                      std::string::npos)
                << e.what();
        }
    }
    // Small ones of no inner extent are zeros.
    EXPECT_EQ(values_of<double>(nd::dot(make<float>({}, {2, 0}), make<float>({}, {0, 2}))),
              (std::vector<double>{0, 0, 0, 0}));
}

TEST(vector_dot, long_float32_vectors_match_a_double_sum)
{
    // The lengths sit just below, at and just above 4 and 16, then go well past them, so loops
    // that work in groups of those sizes meet whole groups as well as leftovers.
    for (const int k : {1, 3, 4, 5, 15, 16, 17, 128, 1000}) {
        SCOPED_TRACE(k);
        icm::vector<float> a, b;
        double expected = 0;
        for (int i = 0; i < k; ++i) {
            a.push_back(std::sin(0.1f * static_cast<float>(i)));
            b.push_back(std::cos(0.3f * static_cast<float>(i)));
            // Sums the values after they were rounded to float, so the difference from the result
            // comes from the arithmetic of the dot product and not from the inputs.
            expected += double{a.back()} * double{b.back()};
        }
        const nd::array r =
            nd::dot(nd::impl::make_vector_array(std::move(a)), nd::impl::make_vector_array(std::move(b)));
        EXPECT_NEAR(r.value<float>(0), expected, 1e-4);
    }
}

TEST(vector_dot, two_scalars_multiply_and_mismatched_extents_fail)
{
    // Two scalars multiply, but a scalar is not stretched to match a vector: both mixed orders
    // appear among the refused cases below.
    EXPECT_EQ(nd::dot(nd::array(3), nd::array(4)).value<int>(0), 12);
    const std::string different = "Can't compute dot product of different length arrays.";
    const struct {
        const char* name;
        nd::array a, b;
    } cases[] = {
        {"lengths_2_and_3", make<float>({1, 2}, {2}), make<float>({1, 2, 3}, {3})},
        {"scalar_and_vector", nd::array(1.0f), make<float>({1, 2}, {2})},
        {"vector_and_scalar", make<float>({1, 2}, {2}), nd::array(1.0f)},
        {"inner_extents_differ", make<float>({1, 2, 3, 4, 5, 6}, {2, 3}), make<float>({1, 2, 3, 4}, {2, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(message_of<nd::invalid_operation>([&] { nd::dot(c.a, c.b); }).find(different), std::string::npos);
    }
    // Text arrays have matching lengths, so the refusal here is about the dtype and comes as a
    // different exception type.
    const nd::array texts = nd::testing::iota_of(dtype::str, {2});
    EXPECT_NE(message_of<nd::non_numeric_dtype>([&] { nd::dot(texts, texts); }).find("Dtype str is not numeric."),
              std::string::npos);
}

TEST(vector_cosine_similarity, worked_values)
{
    // A zero vector has no direction. The similarity is defined as 0 instead of the NaN that
    // dividing by its norm would give, and it comes back as an inline scalar.
    expect_float32_scalar(nd::cosine_similarity(make<float>({1, 0}, {2}), make<float>({0, 0}, {2})), 0.0f);
    const nd::array parallel = nd::cosine_similarity(make<float>({1, 2}, {2}), make<float>({2, 4}, {2}));
    EXPECT_EQ(parallel.dtype(), dtype::float32);
    // Read through eval, and with a tolerance, because the normal path divides by rounded norms.
    // Length does not matter: {2, 4} is {1, 2} doubled and still scores 1.
    EXPECT_NEAR(nd::eval(parallel).value<float>(0), 1.0f, 1e-6f);
    const nd::array opposite = nd::cosine_similarity(make<float>({1, 1}, {2}), make<float>({-3, -3}, {2}));
    EXPECT_NEAR(nd::eval(opposite).value<float>(0), -1.0f, 1e-6f);
    // Matrices: the product divided by the norms of the whole operands.
    const nd::array m = nd::cosine_similarity(make<float>({3, 0, 0, 4}, {2, 2}), make<float>({1, 0}, {2}));
    EXPECT_EQ(m.shape(), icm::shape({2}));
    const auto values = values_of<float>(nd::eval(m));
    // The matrix norm covers all entries, sqrt(9 + 16) = 5, and the product is {3, 0}, so the
    // first entry is 3 / 5. Normalising row by row would give 1 here.
    EXPECT_FLOAT_EQ(values[0], 3.0f / 5.0f);
    EXPECT_FLOAT_EQ(values[1], 0.0f);
}

TEST(vector_hamming_distance, counts_per_chunk_of_the_longer_operand)
{
    // The shorter operand is a pattern compared with each chunk of its own length in the longer
    // one, whichever side it is on. 255 against {0, 15} gives 8 and 4 differing bits. Equal
    // lengths make a single chunk, so {1, 2, 3} against {1, 2, 0} gives one entry, 2. An int32 259
    // becomes the byte 3 before comparing. If either side is empty, the result is a
    // one-dimensional array without entries.
    const struct {
        const char* name;
        nd::array x, y;
        std::vector<std::uint16_t> expected;
    } cases[] = {
        {"pattern_first", make<std::uint8_t>({255}, {1}), make<std::uint8_t>({0, 15}, {2}), {8, 4}},
        {"pattern_second", make<std::uint8_t>({0, 15}, {2}), make<std::uint8_t>({255}, {1}), {8, 4}},
        {"equal_lengths_one_entry", make<std::uint8_t>({1, 2, 3}, {3}), make<std::uint8_t>({1, 2, 0}, {3}), {2}},
        {"int32_is_cast_to_uint8_first", make<std::int32_t>({256 + 3}, {1}), make<std::uint8_t>({0}, {1}), {2}},
        {"empty_span", make<std::uint8_t>({1}, {1}), make<std::uint8_t>({}, {0}), {}},
        {"empty_pattern", make<std::uint8_t>({}, {0}), make<std::uint8_t>({1, 2}, {2}), {}},
        {"both_empty", make<std::uint8_t>({}, {0}), make<std::uint8_t>({}, {0}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const nd::array r = nd::hamming_distance(c.x, c.y);
        EXPECT_EQ(r.dtype(), dtype::uint16);
        EXPECT_EQ(r.ndim(), 1);
        EXPECT_EQ(values_of<std::uint16_t>(r), c.expected);
    }
}

TEST(vector_hamming_distance, refusals)
{
    // Three bytes cannot be divided into chunks of two, so neither operand can act as a pattern
    // for the other.
    EXPECT_NE(message_of<nd::invalid_operation>([] {
                  nd::hamming_distance(make<std::uint8_t>({1, 2, 3}, {3}), make<std::uint8_t>({1, 2}, {2}));
              }).find("Hamming distance requires arrays of the same size"),
              std::string::npos);
    // A chunk whose count no 16-bit entry holds is refused, not wrapped.
    icm::vector<std::uint8_t> long_chunk(8192, 0xff);
    const nd::array long_array = nd::impl::make_vector_array(std::move(long_chunk));
    // 8192 bytes are 65536 bits, one more than a 16-bit entry can hold. Both operands are the same
    // array, whose distance is 0, so the refusal depends on the chunk's length and not on the bits
    // found.
    EXPECT_THROW(nd::hamming_distance(long_array, long_array), nd::invalid_operation);
}

// Lays values out row after row as an n by dim matrix. The caller must pass exactly n * dim of
// them.
nd::array rows(std::vector<float> values, std::int64_t n, std::int64_t dim)
{
    icm::vector<float> v(values.begin(), values.end());
    return nd::impl::make_vector_array_with_shape(std::move(v), icm::shape({n, dim}));
}

TEST(vector_maxsim, scores_query_rows_against_document_rows)
{
    // Documents are the first argument and the query is the second. The order matters, because the
    // score sums over query rows and takes the best over document rows.
    const nd::array documents = rows({1, 0, 0, 1, 1, 1}, 3, 2);
    const nd::array query = rows({2, 0, -1, -1}, 2, 2);
    // Row (2, 0) matches (1, 0) exactly; (-1, -1) points away from all rows.
    expect_float32_scalar(nd::maxsim(documents, query), 1.0f);
    icm::vector<base::half> halves;
    for (const float x : {1.0f, 0.0f, 0.0f, 1.0f}) {
        halves.push_back(base::half(x));
    }
    const nd::array half_query = nd::impl::make_vector_array_with_shape(std::move(halves), icm::shape({2, 2}));
    // A half-precision query may meet float32 documents. Both of its rows are unit vectors present
    // among the documents, so each adds 1.
    expect_float32_scalar(nd::maxsim(documents, half_query), 2.0f);
}

TEST(vector_maxsim, refusals_in_order)
{
    const nd::array good = rows({1, 0}, 1, 2);
    // Each row is meant to break one requirement: dtype, number of dimensions, row count or row
    // length. In the last case the message gives the query's row length first, 4, and then the
    // documents' 5, the reverse of the argument order.
    const struct {
        const char* name;
        nd::array d, q;
        std::string message;
    } cases[] = {
        {"float64_query", good, make<double>({1, 0}, {1, 2}), "maxsim requires float16 or float32 arrays"},
        {"int32_document", make<std::int32_t>({1, 0}, {1, 2}), good, "maxsim requires float16 or float32 arrays"},
        {"one_dimensional_query", good, make<float>({1, 0}, {2}), "maxsim requires 2D arrays"},
        {"three_dimensional_document", make<float>({1, 0}, {1, 1, 2}), good, "maxsim requires 2D arrays"},
        {"empty_query", good, make<float>({}, {0, 2}), "shape()[0] for query or document was 0"},
        {"empty_document", make<float>({}, {0, 2}), good, "shape()[0] for query or document was 0"},
        {"row_lengths", rows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 3, 5),
         rows({1, 2, 3, 4, 5, 6, 7, 8}, 2, 4), "dimensions of query and document are different: (4 != 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(message_of<nd::invalid_operation>([&] { nd::maxsim(c.d, c.q); }).find(c.message), std::string::npos);
    }
}

TEST(vector_maxsim, pooled_rows_of_128)
{
    // Flat arrays are cut into rows of 128. The five extra floats do not fill a row and must not
    // affect the score.
    std::vector<float> query(2 * 128 + 5, 0.0f), documents(128, 0.0f);
    query[0] = 1.0f;       // row 0 along axis 0
    query[128 + 1] = 1.0f; // row 1 along axis 1, which no document has
    documents[0] = 3.0f;
    const auto flat = [](const std::vector<float>& v) {
        return nd::impl::make_vector_array(icm::vector<float>(v.begin(), v.end()));
    };
    // Row 0 points the same way as the only document, whose length of 3 is divided out, and adds
    // 1. Row 1 is perpendicular to it and adds 0.
    expect_float32_scalar(nd::impl::pooled_maxsim(flat(query), flat(documents)), 1.0f);
    // With 100 floats there is not one whole row, so the score is 0 and not an error.
    expect_float32_scalar(nd::impl::pooled_maxsim(flat(std::vector<float>(100, 1.0f)), flat(documents)), 0.0f);
}

nd::array codes(std::vector<std::uint8_t> bytes)
{
    return nd::impl::make_vector_array(icm::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

TEST(vector_maxsim, quantized_codes)
{
    // A code is 16 bytes, or 128 bits, and a pair scores 1 minus the differing bits over 128.
    // Identical codes therefore give 1 and complements, which differ in every bit, give 0.
    std::vector<std::uint8_t> code(16), complement(16), near_code(16);
    for (std::size_t i = 0; i < 16; ++i) {
        code[i] = static_cast<std::uint8_t>(37 * i + 11);
        complement[i] = static_cast<std::uint8_t>(~code[i]);
        near_code[i] = code[i];
    }
    near_code[5] ^= 0x0f; // 4 bits differ
    auto both = complement;
    both.insert(both.end(), near_code.begin(), near_code.end());
    auto two_queries = code;
    two_queries.insert(two_queries.end(), complement.begin(), complement.end());
    two_queries.push_back(1); // no whole code: ignored

    // The first operand holds the codes to search and the second the queries. Searching both for
    // code picks the nearer one, 1 - 4/128 = 0.96875. Adding the complement as a second query
    // finds its exact match there and adds 1, for 1.96875.
    const struct {
        const char* name;
        nd::array a, b;
        float expected;
    } cases[] = {
        {"identical", codes(code), codes(code), 1.0f},
        {"complement", codes(code), codes(complement), 0.0f},
        {"best_of_several", codes(both), codes(code), 1.0f - 4.0f / 128.0f},
        {"two_queries_summed", codes(both), codes(two_queries), (1.0f - 4.0f / 128.0f) + 1.0f},
        {"no_whole_query_code", codes(code), codes({1, 2, 3}), 0.0f},
        {"no_code_to_compare_with", codes({1, 2, 3}), codes(code), 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_float32_scalar(nd::impl::quantized_maxsim(c.a, c.b), c.expected);
    }
}

} // namespace
