/*
 * Checks how native arrays, dictionaries, JSON values and string maps turn into Python objects,
 * and how Python objects turn into string maps. array_to_object gives the numpy mode result and
 * array_to_list the plain one, while to_python picks the mode by its flag and array_to_alternative
 * returns the numpy mode result still tagged by kind. The tests build native arrays with the
 * helpers here, bind the converted objects into a python_test::scope and compare them in a script.
 * The scope is made before the first conversion, because Python objects need a running
 * interpreter. Ownership is checked from the C++ side through use_count.
 */
#include "py_core/array_to_object.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/read_buffer.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/repeated_runs_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/subscript.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/exceptions.hpp"
#include "python_test_scope.hpp"

namespace py = pybind11;

namespace {

template <typename T>
nd::array matrix(std::vector<T> values, icm::shape shape)
{
    // Copying through iterators also works for std::vector<bool>, whose packed bits offer no bool
    // array to copy as a block. The caller must pass as many values as the shape spans; this
    // helper does not compare the two.
    icm::vector<T> elements(values.begin(), values.end());
    return nd::impl::make_vector_array_with_shape<T>(std::move(elements), std::move(shape));
}

nd::array bytes_array(const std::string& bytes, icm::shape shape)
{
    // The buffer adopts a fresh copy, so the array does not depend on the caller's string. The
    // byte count is not compared with the shape, which lets tests pair 21 bytes with the shape {4,
    // 5, 2}.
    auto buffer = base::read_buffer::adopt(std::string(bytes));
    return nd::array::make_holder<nd::impl::buffer_array_with_shape>(static_cast<std::uint8_t>(shape.size()),
                                                                     nd::dtype::bytes, nd::array::flag_contiguous,
                                                                     std::move(buffer), shape, nd::dtype::bytes);
}

// Takes no shape: the whole buffer is a single value, whatever its length.
nd::array one_bytes_value(const std::string& bytes)
{
    return nd::make_buffer_array(base::read_buffer::adopt(std::string(bytes)), nd::dtype::bytes);
}

// The elements stay separate arrays, so they may differ in length, as the ragged tests need.
nd::array dynamic(std::vector<nd::array> elements)
{
    icm::vector<nd::array> list(elements.begin(), elements.end());
    return nd::impl::make_dynamic_array(std::move(list));
}

// The start of the array's memory as an integer, to compare with the data pointer numpy reports;
// equal numbers mean that nothing was copied.
std::uintptr_t data_address(const nd::array& a)
{
    return reinterpret_cast<std::uintptr_t>(a.data().data());
}

// `make` is a function so that each array is built inside the running test and not while the
// parameters are being registered. Every case must use the shape {2, 3}, because the test asserts
// it.
struct numeric_case {
    const char* name;
    std::function<nd::array()> make;
    const char* numpy_type;
    const char* values; // the list-mode result, as a Python expression
};

class numeric_conversion : public ::testing::TestWithParam<numeric_case> {};

// Every numeric dtype: numpy mode gives a read-only view of the native
// memory with the dtype's numpy type; list mode gives the plain values.
TEST_P(numeric_conversion, numpy_view_and_plain_values)
{
    const auto& c = GetParam();
    python_test::scope python;
    const nd::array native = c.make();
    python.bind("view", py_core::array_to_object(native))
        .bind("plain", py_core::array_to_list(native))
        .bind("numpy_type", py::str(c.numpy_type))
        .bind("address", py::int_(data_address(native)));
    // The expected values are pasted in as Python source, so the interpreter evaluates them. The
    // element type is compared separately because Python holds True == 1 == 1.0, and equal lists
    // could hide a bool that came back as an int.
    python.run(("expected = " + std::string(c.values) + "\n" + R"(
assert isinstance(view, np.ndarray), type(view)
assert str(view.dtype) == numpy_type, view.dtype
assert view.shape == (2, 3), view.shape
assert not view.flags.writeable
assert view.__array_interface__['data'][0] == address, "the view does not share the native memory"
assert view.tolist() == expected, view.tolist()
assert type(plain) is list and plain == expected, plain
assert type(plain[0][0]) is type(expected[0][0])
)")
                   .c_str());
}

// Integer cases include the limits of their type, so a wrong width or sign shows up: the uint8
// value 255 read as int8 would come back as -1.
INSTANTIATE_TEST_SUITE_P(
    every_numeric_dtype, numeric_conversion,
    ::testing::Values(
        numeric_case{"bool",
                     [] {
                         return matrix<bool>({true, false, true, false, false, true}, {2, 3});
                     },
                     "bool", "[[True, False, True], [False, False, True]]"},
        numeric_case{"uint8",
                     [] {
                         return matrix<std::uint8_t>({0, 1, 2, 3, 254, 255}, {2, 3});
                     },
                     "uint8", "[[0, 1, 2], [3, 254, 255]]"},
        numeric_case{"uint16",
                     [] {
                         return matrix<std::uint16_t>({0, 1, 2, 3, 4, 65535}, {2, 3});
                     },
                     "uint16", "[[0, 1, 2], [3, 4, 65535]]"},
        numeric_case{"uint32",
                     [] {
                         return matrix<std::uint32_t>({0, 1, 2, 3, 4, 4294967295u}, {2, 3});
                     },
                     "uint32", "[[0, 1, 2], [3, 4, 4294967295]]"},
        numeric_case{"uint64",
                     [] {
                         return matrix<std::uint64_t>({0, 1, 2, 3, 4, 18446744073709551615ull}, {2, 3});
                     },
                     "uint64", "[[0, 1, 2], [3, 4, 18446744073709551615]]"},
        numeric_case{"int8",
                     [] {
                         return matrix<std::int8_t>({-128, -1, 0, 1, 2, 127}, {2, 3});
                     },
                     "int8", "[[-128, -1, 0], [1, 2, 127]]"},
        numeric_case{"int16",
                     [] {
                         return matrix<std::int16_t>({-32768, -1, 0, 1, 2, 32767}, {2, 3});
                     },
                     "int16", "[[-32768, -1, 0], [1, 2, 32767]]"},
        numeric_case{"int32",
                     [] {
                         return matrix<std::int32_t>({-7, -1, 0, 1, 2, 2147483647}, {2, 3});
                     },
                     "int32", "[[-7, -1, 0], [1, 2, 2147483647]]"},
        numeric_case{"int64",
                     [] {
                         // The minimum is written as a subtraction because 9223372036854775808
                         // does not fit in long long, so it cannot be a literal with a minus sign
                         // in front.
                         return matrix<std::int64_t>({-9223372036854775807ll - 1, -1, 0, 1, 2, 5}, {2, 3});
                     },
                     "int64", "[[-9223372036854775808, -1, 0], [1, 2, 5]]"},
        numeric_case{"float32",
                     [] {
                         // These values survive the widening to a Python float exactly, so the
                         // lists can be compared with ==. For example 1e10 is 9765625 * 2^10, and
                         // 9765625 fits in the 24 significant bits of a float.
                         return matrix<float>({0.5f, -1.25f, 0.0f, 3.0f, 1e10f, -0.0f}, {2, 3});
                     },
                     "float32", "[[0.5, -1.25, 0.0], [3.0, 1e10, -0.0]]"},
        numeric_case{"float64",
                     [] {
                         return matrix<double>({0.1, -1.5, 2.0, 1e300, -3.0, 7.0}, {2, 3});
                     },
                     "float64", "[[0.1, -1.5, 2.0], [1e300, -3.0, 7.0]]"},
        numeric_case{"float16",
                     [] {
                         return matrix<base::half>({base::half(1.5f), base::half(-2.0f), base::half(0.25f),
                                                    base::half(0.0f), base::half(65504.0f), base::half(-1.0f)},
                                                   {2, 3});
                     },
                     "float16", "[[1.5, -2.0, 0.25], [0.0, 65504.0, -1.0]]"},
        numeric_case{"bfloat16",
                     [] {
                         // numpy has no bfloat16 of its own, so both modes give the two raw bytes
                         // of each value, low byte first: 0x1234 is expected as b'\x34\x12'.
                         // Comparing bytes also avoids any float comparison, where a NaN would not
                         // equal itself.
                         return matrix<base::bfloat16>(
                             {base::bfloat16::from_bits(0x3F80), base::bfloat16::from_bits(0),
                              base::bfloat16::from_bits(0xC000), base::bfloat16::from_bits(0x1234),
                              base::bfloat16::from_bits(0xFFC0), base::bfloat16::from_bits(0x0001)},
                             {2, 3});
                     },
                     "|V2", R"([[b'\x80\x3f', b'\x00\x00', b'\x00\xc0'], [b'\x34\x12', b'\xc0\xff', b'\x01\x00']])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(array_to_object, scalar_is_a_zero_dimensional_view_in_numpy_mode_and_a_number_in_list_mode)
{
    // The last binding goes through to_python, whose flag true selects list mode, so the int64
    // scalar must arrive as a Python int and not as an array of shape ().
    python_test::scope python;
    python.bind("view", py_core::array_to_object(nd::array(2.5f)))
        .bind("plain", py_core::array_to_list(nd::array(2.5f)))
        .bind("through_entry", py_core::to_python(nd::array(std::int64_t{-3}), true));
    python.run(R"(
assert isinstance(view, np.ndarray) and view.shape == () and view.dtype == np.float32, repr(view)
assert view[()] == 2.5
assert type(plain) is float and plain == 2.5, repr(plain)
assert type(through_entry) is int and through_entry == -3
)");
}

// Writing through a view fails with numpy's own error and leaves the native
// array unchanged.
TEST(array_to_object, views_refuse_writes)
{
    python_test::scope python;
    const auto native = matrix<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
    python.bind("view", py_core::array_to_object(native));
    python.run(R"(
try:
    view[0, 0] = 99
    raise AssertionError("the write went through")
except ValueError as error:
    assert "read-only" in str(error), str(error)
)");
    // The script shows only that numpy raised; this reads the native memory itself to show that 99
    // was not stored.
    EXPECT_EQ(native.value<std::int32_t>(0), 1);
}

// A one-dimensional int16 array over its own buffer, held in one shared block
// whose owner count shows every copy.
nd::array shared_int16(std::vector<std::int16_t> values)
{
    std::string bytes(values.size() * sizeof(std::int16_t), '\0');
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return nd::make_buffer_array(base::read_buffer::adopt(std::move(bytes)), nd::dtype::int16);
}

// The view's base object owns a copy of the array: the memory stays valid
// after the caller's array is gone, and the copy goes with the last view.
TEST(array_to_object, view_keeps_the_native_array_alive_until_it_goes)
{
    python_test::scope python;
    auto native = shared_int16({7, 8, 9});
    // The counts below have meaning only for an array in a shared block with one owner, so the
    // test stops here if that does not hold.
    ASSERT_EQ(native.mode(), nd::array::storage_mode::shared_holder);
    ASSERT_EQ(native.use_count(), 1);
    python.bind("view", py_core::array_to_object(native)).bind("address", py::int_(data_address(native)));
    EXPECT_EQ(native.use_count(), 2);
    // A numpy slice refers to the memory of the view it was cut from, so `part` needs the native
    // block as well.
    python.run("part = view[1:]");
    // Drops the caller's owner; from here only the copy held on the Python side keeps the block
    // alive.
    native = nd::array();
    // The 64 blocks of 64 KiB are there to reuse and overwrite memory that was released too early;
    // if the block had been freed, the values read afterwards would probably be wrong.
    python.run(R"(
import gc
junk = [bytearray(1 << 16) for _ in range(64)]
del junk
gc.collect()
assert view.__array_interface__['data'][0] == address
assert view.tolist() == [7, 8, 9] and part.tolist() == [8, 9]
)");

    // Here the native array stays, so that its count can be read at each step: 2 while the view or
    // its slice lives, and 1 once both are deleted.
    auto watched = shared_int16({1, 2});
    python.bind("second", py_core::array_to_object(watched)).run("second_part = second[1:]");
    EXPECT_EQ(watched.use_count(), 2);
    python.run("del second");
    EXPECT_EQ(watched.use_count(), 2) << "a slice of the view still needs the memory";
    python.run("del second_part");
    EXPECT_EQ(watched.use_count(), 1);
}

TEST(array_to_object, null_values_and_arrays_without_storage)
{
    python_test::scope python;
    // A null value and an array without storage are different things: the first has a dtype and
    // becomes None, the second becomes an empty list. Both modes agree on this.
    const auto none = nd::impl::make_none_array(1, nd::dtype::float32);
    python.bind("numpy_none", py_core::array_to_object(none))
        .bind("list_none", py_core::array_to_list(none))
        .bind("numpy_empty", py_core::array_to_object(nd::array()))
        .bind("list_empty", py_core::array_to_list(nd::array()));
    python.run(R"(
assert numpy_none is None and list_none is None
assert numpy_empty == [] and list_empty == []
)");
}

TEST(array_to_object, dynamic_arrays_become_one_view_or_a_list_of_views)
{
    python_test::scope python;
    // Two rows of 3 values join into one array of shape (2, 3). Rows of 3 and 2 values have no
    // common shape, so numpy mode gives a list with one read-only array per row.
    const auto uniform = dynamic({matrix<std::int32_t>({1, 2, 3}, {3}), matrix<std::int32_t>({4, 5, 6}, {3})});
    const auto ragged = dynamic({matrix<std::int32_t>({1, 2, 3}, {3}), matrix<std::int32_t>({4, 5}, {2})});
    python.bind("uniform", py_core::array_to_object(uniform))
        .bind("ragged", py_core::array_to_object(ragged))
        .bind("ragged_plain", py_core::array_to_list(ragged));
    python.run(R"(
assert isinstance(uniform, np.ndarray) and uniform.shape == (2, 3) and not uniform.flags.writeable
assert uniform.tolist() == [[1, 2, 3], [4, 5, 6]]
assert type(ragged) is list and len(ragged) == 2
assert all(isinstance(r, np.ndarray) and not r.flags.writeable for r in ragged)
assert [r.tolist() for r in ragged] == [[1, 2, 3], [4, 5]]
assert ragged_plain == [[1, 2, 3], [4, 5]]
)");
}

TEST(array_to_object, text_becomes_str)
{
    python_test::scope python;
    // Covers short and long texts, with characters beyond ASCII in both. The text of 40 letters
    // and a euro sign takes 43 bytes but must give 41 characters, so lengths in bytes and in
    // characters cannot be mixed up.
    nd::string_list words{"a", "bé", "a much longer text than fits inline in an array"};
    python.bind("short_text", py_core::array_to_object(nd::make_string_array("héllo")))
        .bind("long_text", py_core::array_to_list(nd::make_string_array(std::string(40, 'x') + "\xe2\x82\xac")))
        .bind("words", py_core::array_to_object(nd::make_string_vector_array(std::move(words))));
    python.run(R"(
assert short_text == "héllo"
assert long_text == "x" * 40 + "€"
assert words == ["a", "bé", "a much longer text than fits inline in an array"], words
)");
}

TEST(array_to_object, bytes_become_bytes_objects)
{
    python_test::scope python;
    // The length is passed explicitly because the constructor from a plain literal would stop at
    // the zero byte and keep only "a".
    const std::string with_zero("a\0b", 3);
    python.bind("one", py_core::array_to_object(one_bytes_value(with_zero)))
        .bind("rows", py_core::array_to_object(bytes_array("abcdef", {2, 3})))
        .bind("rows_plain", py_core::array_to_list(bytes_array("abcdef", {2, 3})))
        .bind("ragged", py_core::array_to_object(dynamic({one_bytes_value("xy"), one_bytes_value("z")})))
        .bind("scalar", py_core::array_to_object(bytes_array("q", {})));
    // The last dimension is the width of one value and not a list level: six bytes of shape {2, 3}
    // are two values of three bytes. With no dimensions the whole buffer is the value.
    python.run(R"(
assert one == b"a\x00b", one
assert rows == [b"abc", b"def"] and rows_plain == rows, rows
assert ragged == [b"xy", b"z"], ragged
assert scalar == b"q", scalar
)");
}

// A bytes array's shape is not checked against its bytes when it is made: an
// encoded sample is carried with its decoded shape. Conversions read such an
// array as the one value it is and never walk the shape past the bytes; a
// shape that fits is walked row by row, and bytes after its last row are not
// read.
TEST(array_to_object, bytes_shapes_against_their_buffer_sizes)
{
    // `expected` is a Python expression over `b`, the same bytes bound as a bytes object, so the
    // rows need not spell out their contents.
    struct row {
        const char* name;
        std::size_t bytes;
        icm::shape shape;
        const char* expected;
    };
    // For {4, 5, 2} a row takes 5 * 2 = 10 bytes, so the value at r, c starts at r * 10 + c * 2;
    // the last one, r = 3 and c = 4, covers bytes 38 and 39. With 47 bytes the last 7 are ignored,
    // with 21 the whole buffer is one value. A single dimension equal to the byte count, such as
    // {6} over 6 bytes, is also one value, while {3} over 7 bytes gives three one-byte values.
    // That is why {0} over nothing gives b'' but {0, 5} gives [].
    const std::vector<row> rows = {
        {"exact", 40, {4, 5, 2}, "[[b[r*10+c*2:r*10+c*2+2] for c in range(5)] for r in range(4)]"},
        {"payload smaller than its shape", 21, {4, 5, 2}, "b"},
        {"buffer larger than its shape",
         47,
         {4, 5, 2},
         "[[b[r*10+c*2:r*10+c*2+2] for c in range(5)] for r in range(4)]"},
        {"one dimension over fewer bytes", 21, {40}, "b"},
        {"one dimension over its bytes", 6, {6}, "b"},
        {"one dimension over more bytes", 7, {3}, "[b[0:1], b[1:2], b[2:3]]"},
        {"two dimensions over fewer bytes", 5, {2, 3}, "b"},
        {"no dimensions", 5, {}, "b"},
        {"zero rows", 0, {0, 5}, "[]"},
        {"zero rows over bytes", 9, {0, 5}, "[]"},
        {"rows of no bytes", 3, {4, 0}, "[b'', b'', b'', b'']"},
        {"empty", 0, {0}, "b''"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string bytes(r.bytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // A step of 7 is odd, so no two of the first 256 bytes are equal, and a slice taken at
            // a wrong offset cannot match by chance.
            bytes[i] = static_cast<char>(i * 7 + 1);
        }
        python_test::scope python;
        python.bind("b", py::bytes(bytes))
            .bind("got", py_core::array_to_object(bytes_array(bytes, r.shape)))
            .bind("got_plain", py_core::array_to_list(bytes_array(bytes, r.shape)));
        // Both modes are held to the same expected value, since bytes have no numpy form here.
        const std::string check =
            std::string("expected = ") + r.expected +
            "\nassert got == expected, (got, expected)\nassert got_plain == expected, got_plain\n";
        python.run(check.c_str());
    }
}

// Arrays of one record per value (a list of strings or byte strings) give
// lists of values, never the records' own memory as text.
TEST(array_to_object, record_arrays_of_text_and_bytes_become_lists)
{
    python_test::scope python;
    // The string_view records only point at these strings, so both must outlive every conversion
    // of `text_rows`.
    const std::string first = "first";
    const std::string second = "a second text, longer than one record";
    icm::vector<std::string_view> texts{first, second};
    const auto text_rows = nd::impl::make_vector_array_with_shape<std::string_view>(std::move(texts), icm::shape{2});
    // Here the records are std::string objects that own their text, which gives the conversion a
    // second record type to read.
    const auto owned_texts = nd::impl::make_vector_array(std::vector<std::string>{"x", "yz"});
    // Both spans start at the same byte and differ only in length, so the results b"\x01\x00\x02"
    // and b"\x01" show that each record's own length is used. The array must outlive the
    // conversions.
    const std::uint8_t raw[] = {1, 0, 2};
    icm::vector<std::span<const std::uint8_t>> blobs{std::span(raw, 3), std::span(raw, 1)};
    const auto blob_rows =
        nd::impl::make_vector_array_with_shape<std::span<const std::uint8_t>>(std::move(blobs), icm::shape{2});
    python.bind("texts", py_core::array_to_object(text_rows))
        .bind("texts_plain", py_core::array_to_list(text_rows))
        .bind("owned", py_core::array_to_object(owned_texts))
        .bind("blobs", py_core::array_to_object(blob_rows))
        .bind("blobs_plain", py_core::array_to_list(blob_rows));
    python.run(R"(
assert texts == ["first", "a second text, longer than one record"], texts
assert texts_plain == texts
assert owned == ["x", "yz"], owned
assert blobs == [b"\x01\x00\x02", b"\x01"] and blobs_plain == blobs, blobs
)");
}

TEST(array_to_object, int128_values_become_exact_python_ints)
{
    python_test::scope python;
    const __int128 big = static_cast<__int128>(1) << 100;
    // The minimum, -2^127, is reached by doubling -2^126, because +2^127 does not fit in a signed
    // 128-bit integer and could not be negated.
    const __int128 smallest = -(static_cast<__int128>(1) << 126) * 2;
    const auto values = matrix<__int128>({big, -big, 0, smallest}, {4});
    python.bind("view", py_core::array_to_object(values)).bind("plain", py_core::array_to_list(values));
    // numpy has no 128-bit integer type, so the array holds Python ints as objects. 2**100 is far
    // beyond 64 bits, so a conversion that passed through a 64-bit integer would show.
    python.run(R"(
expected = [2**100, -2**100, 0, -2**127]
assert view.dtype == object and not view.flags.writeable
assert view.tolist() == expected and all(type(v) is int for v in view.tolist())
assert plain == expected
)");
    // Only one dimension is supported for int128. The exception is caught by hand because its
    // message is compared too.
    try {
        (void)py_core::array_to_object(matrix<__int128>({1, 2, 3, 4}, {2, 2}));
        ADD_FAILURE() << "a two-dimensional int128 array converted";
    } catch (const py::value_error& error) {
        EXPECT_STREQ(error.what(), "array has incorrect number of dimensions: 2; expected 1");
    }
}

// One number, one text and one null value, so a converted dictionary shows three different
// conversions at once. The map orders its keys by bytes, so "missing" comes before "name" although
// it is inserted last.
nd::dict sample_dict()
{
    nd::dict::byte_ordered_map values;
    values.emplace("count", nd::array(std::int64_t{2}));
    values.emplace("name", nd::make_string_array("cat"));
    values.emplace("missing", nd::impl::make_none_array(0, nd::dtype::int64));
    return nd::dict(std::move(values));
}

TEST(array_to_object, object_arrays_become_dicts)
{
    python_test::scope python;
    icm::vector<nd::dict> two{sample_dict(), sample_dict()};
    const auto rows = nd::impl::make_vector_array_with_shape<nd::dict>(std::move(two), icm::shape{2});
    icm::vector<nd::dict> one{sample_dict()};
    // An empty shape makes this one dictionary and not a list of one, so the result must be a
    // plain dict.
    const auto scalar = nd::impl::make_vector_array_with_shape<nd::dict>(std::move(one), icm::shape{});
    python.bind("rows_numpy", py_core::to_python(rows, false))
        .bind("rows_plain", py_core::to_python(rows, true))
        .bind("scalar_plain", py_core::to_python(scalar, true))
        .bind("null_object", py_core::to_python(nd::impl::make_none_array(0, nd::dtype::object), true));
    // The mode carries over to the values inside: in numpy mode "count" is a zero-dimensional
    // int64 array, in list mode the int 2. Text and null values look the same in both.
    python.run(R"(
expected = {"count": 2, "missing": None, "name": "cat"}
assert type(rows_plain) is list and rows_plain == [expected, expected], rows_plain
assert type(rows_numpy) is list and len(rows_numpy) == 2
count = rows_numpy[0]["count"]
assert isinstance(count, np.ndarray) and count.shape == () and count.dtype == np.int64
assert rows_numpy[0]["name"] == "cat" and rows_numpy[0]["missing"] is None
assert scalar_plain == expected
assert list(scalar_plain) == ["count", "missing", "name"]
assert null_object is None
)");
}

// The tagged result names what numpy mode made; a dictionary stays native
// (the dictionary of element 0) until it is handed to Python.
TEST(array_to_object, numpy_mode_results_carry_their_alternative)
{
    python_test::scope python;
    icm::vector<nd::dict> two{sample_dict(), sample_dict()};
    const auto dicts = nd::impl::make_vector_array_with_shape<nd::dict>(std::move(two), icm::shape{2});
    const auto object_result = py_core::array_to_alternative(dicts);
    ASSERT_EQ(object_result.index(), 2u);
    // Both dictionaries have equal entries, so the holders are compared in place of the contents.
    EXPECT_EQ(std::get<nd::dict>(object_result).holder(), dicts.value<nd::dict>(0).holder());

    struct tag_case {
        const char* what;
        nd::array array;
        std::size_t tag;
    };
    // The tags follow the kind of result: 0 for a numpy array, 1 for a list, 3 for text, 4 for
    // bytes and 5 for a null value; 2 is the dictionary checked above. An object array with no
    // elements has no element 0 to return, so it is a list.
    const tag_case cases[] = {
        {"numeric", matrix<std::int8_t>({1, 2}, {2}), 0},
        {"int128", matrix<__int128>({1}, {1}), 0},
        {"no storage", nd::array(), 1},
        {"ragged", dynamic({matrix<std::int8_t>({1}, {1}), matrix<std::int8_t>({1, 2}, {2})}), 1},
        {"bytes rows", bytes_array("abcd", {2, 2}), 1},
        {"text", nd::make_string_array("t"), 3},
        {"bytes", one_bytes_value("b"), 4},
        {"null value", nd::impl::make_none_array(2, nd::dtype::int32), 5},
        {"no dictionaries", nd::make_empty_array(nd::dtype::object, icm::shape{0}), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_core::array_to_alternative(c.array).index(), c.tag) << c.what;
    }
}

TEST(array_to_object, strided_views_are_evaluated_before_conversion)
{
    python_test::scope python;
    const auto dense = matrix<float>({0, 1, 2, 3, 4, 5, 6, 7, 8}, {3, 3});
    // Picks row 2 and then row 0. Reading the dense memory straight from its start would give 0 to
    // 5, so the expected 6, 7, 8, 0, 1, 2 shows that the selection was applied.
    const auto picked = nd::subscript(dense, icm::index_mapping_t<long>::list({2, 0}));
    python.bind("view", py_core::array_to_object(picked));
    python.run(R"(
assert view.tolist() == [[6.0, 7.0, 8.0], [0.0, 1.0, 2.0]], view.tolist()
assert not view.flags.writeable
)");
}

TEST(array_to_object, named_arrays_become_a_dict_of_numpy_mode_values)
{
    python_test::scope python;
    // The name "label" appears twice: the result keeps one key, and the later array replaces the
    // earlier one.
    const std::vector<std::pair<std::string, nd::array>> batch{
        {"id", matrix<std::int64_t>({1, 2}, {2})},
        {"label", nd::make_string_array("first")},
        {"label", nd::make_string_array("second")},
    };
    python.bind("batch", py_core::named_arrays_to_python(batch));
    python.run(R"(
assert list(batch) == ["id", "label"]
assert isinstance(batch["id"], np.ndarray) and batch["id"].tolist() == [1, 2]
assert batch["label"] == "second"
)");
}

TEST(array_to_object, json_values_keep_their_full_range)
{
    python_test::scope python;
    // The integers lie outside 32 bits and reach both ends of the 64-bit range, the largest
    // unsigned and the smallest signed value. "k" is given twice at the top level and the last
    // value, 2, wins; the "k" inside "nested" is separate. The raw literal passes the zero
    // character's escape on to the parser.
    const auto document = icm::const_json::parse(
        R"({"big": 4294967296, "negative": -4294967296, "top": 18446744073709551615, "low": -9223372036854775808,)"
        R"( "list": [1.5, "a\u0000b", null, true, false], "nested": {"k": {}}, "k": 1, "k": 2})");
    python.bind("value", py_core::json_to_python(document));
    python.run(R"(
assert value["big"] == 4294967296 and value["negative"] == -4294967296
assert value["top"] == 18446744073709551615 and value["low"] == -9223372036854775808
assert value["list"] == [1.5, "a\x00b", None, True, False], value["list"]
assert value["nested"] == {"k": {}}
assert value["k"] == 2
)");
}

TEST(array_to_object, string_maps_in_both_directions)
{
    python_test::scope python;
    python.run(R"(
given = {"a": "x", "b": None, "c": 2, b"raw": b"\xff\x00", 5: "number key"}
pairs = [("p", "1"), ("p", "2")]
)");
    const auto map = py_core::python_to_string_map(python.get("given"));
    // Only two of the five entries remain: the None value, the int value and the int key are left
    // out without an error. Bytes are taken as they are, even when they are not valid UTF-8.
    const std::map<std::string, std::string, std::less<>> expected{{"a", "x"}, {"raw", std::string("\xff\0", 2)}};
    EXPECT_EQ(map, expected);
    // A sequence of pairs is accepted like a dict, and a later pair replaces an earlier one with
    // the same key.
    const auto from_pairs = py_core::python_to_string_map(python.get("pairs"));
    EXPECT_EQ(from_pairs, (std::map<std::string, std::string, std::less<>>{{"p", "2"}}));
    // An int is neither a mapping nor iterable, so this raises a Python error instead of giving an
    // empty map.
    EXPECT_THROW((void)py_core::python_to_string_map(py::int_(3)), py::error_already_set);

    // Lengths are explicit so that the zero bytes become part of the strings. In Python the value
    // keeps all 3 characters, while the key ends at its zero byte and reads "key".
    const std::map<std::string, std::string, std::less<>> stored{{std::string("key\0tail", 8), std::string("v\0w", 3)},
                                                                 {"z", "last"}};
    python.bind("back", py_core::string_map_to_python(stored));
    python.run(R"(
assert back == {"key": "v\x00w", "z": "last"}, back
)");
    // The byte 0xff cannot occur in UTF-8, so the value cannot become a str and the call raises.
    // The other direction accepted the same byte because it came from a bytes object.
    const std::map<std::string, std::string, std::less<>> broken{{"k", "\xff"}};
    EXPECT_THROW((void)py_core::string_map_to_python(broken), py::error_already_set);
}

TEST(array_to_object, unknown_dtype_is_refused)
{
    python_test::scope python;
    // The value has storage but no element type to read it by. Both modes must throw the native
    // nd::unknown_dtype, not a Python error.
    const auto unknown = nd::array::inline_value(nd::dtype::unknown, std::string_view("ab"));
    EXPECT_THROW((void)py_core::array_to_object(unknown), nd::unknown_dtype);
    EXPECT_THROW((void)py_core::array_to_list(unknown), nd::unknown_dtype);
}

} // namespace

namespace {

// Runs that each repeat one text, in the form the key column of a grouped
// result reads them: one text and one length per run.
nd::array text_runs(const std::vector<std::pair<std::string, std::size_t>>& runs)
{
    std::vector<nd::array> texts;
    std::vector<std::int64_t> lengths;
    // Fills both vectors in step, so that text i belongs to length i. A count of zero is kept as a
    // run and not skipped.
    for (const auto& [text, count] : runs) {
        texts.push_back(nd::make_string_array(text));
        lengths.push_back(static_cast<std::int64_t>(count));
    }
    return nd::impl::make_repeated_runs_array(dynamic(std::move(texts)),
                                              std::make_shared<const std::vector<std::int64_t>>(std::move(lengths)), 0,
                                              runs.size());
}

} // namespace

// Runs of one text each read as one list per run holding the run's text as
// often as the run is long; the lists are ordinary ones (they regrow and
// shrink), and a text that cannot be decoded part way through raises
// without leaving the lists made before it or their slots behind.
TEST(array_to_object, runs_of_one_text_become_lists_and_a_bad_text_midway_raises)
{
    python_test::scope python;
    // Large runs, so that their slots take many pages.
    const auto good = text_runs({{"caf\xc3\xa9", 40'000}, {"", 3}, {"x", 0}, {"\xe6\x97\xa5", 25'000}});
    python.bind("got", py_core::array_to_object(good));
    // The entries of a run are one shared str, so its reference count must be at least the run's
    // 40000 slots; too low a count would free the text while the list still uses it. After 10000
    // tails are added and the first 39999 entries deleted, one "café" and the tails remain. The
    // run of length 0 gives an empty list that can still grow.
    python.run(R"(
assert got == [["café"] * 40000, [""] * 3, [], ["日"] * 25000], [len(g) for g in got]
import sys
shared = got[0][0]
assert all(v is shared for v in got[0])
assert sys.getrefcount(shared) >= 40000
got[0].extend(["tail"] * 10000)
del got[0][:39999]
got[2].append("new")
assert got[0] == ["café"] + ["tail"] * 10000 and got[2] == ["new"]
)");
    // Puts the undecodable text first, in the middle and last, so the failure comes with zero, one
    // or two finished lists of 30000 entries to release.
    for (std::size_t bad = 0; bad < 3; ++bad) {
        std::vector<std::pair<std::string, std::size_t>> runs{{"a", 30'000}, {"b", 30'000}, {"c", 30'000}};
        runs[bad].first = "\xff\xfe";
        EXPECT_THROW(py_core::array_to_object(text_runs(runs)), py::error_already_set) << bad;
        // Makes sure no Python error is left pending, which could disturb the next conversion.
        PyErr_Clear();
    }
    // The conversion goes on as before after the failures.
    python.bind("again", py_core::array_to_object(text_runs({{"a", 30'000}, {"b", 2}})));
    python.run(R"(assert again == [["a"] * 30000, ["b"] * 2])");
}
