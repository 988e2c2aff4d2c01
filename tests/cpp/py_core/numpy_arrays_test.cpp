/*
 * Checks the way from Python values through numpy to native arrays, and from native dtypes to
 * numpy's descriptors. Sources are Python expressions run in the embedded interpreter; results are
 * compared by dtype, shape and printed text, and by data address where the memory has to be
 * shared. Further tests write to the source or delete its names after the conversion, to show what
 * the native arrays share and what they keep alive.
 */
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "conversion_test_support.hpp"
#include "nd/values/exceptions.hpp"
#include "py_core/exception.hpp"
#include "py_core/numpy_arrays.hpp"

namespace py = pybind11;
using conversion_test::describe;
using conversion_test::eval;

namespace {

// The address belongs to the numpy array and is valid only while that array lives, so callers keep
// the Python object.
const std::uint8_t* numpy_data(const py::object& array)
{
    return static_cast<const std::uint8_t*>(array.cast<py::array>().data());
}

// One conversion: the expression, the expected dtype and shape, whether the result must use
// numpy's own memory, and its printed text. An extent of -1 marks a dimension whose length differs
// between rows.
struct numpy_case {
    const char* python;
    nd::dtype dtype;
    icm::shape shape;
    bool in_place;
    const char* values;
};

TEST(numpy_to_array, reads_each_shared_element_type_in_place_and_converts_the_rest)
{
    const std::vector<numpy_case> cases = {
        {"np.array([True, False])", nd::dtype::boolean, {2}, true, "[True, False]"},
        {"np.array([0, 255], dtype=np.uint8)", nd::dtype::uint8, {2}, true, "[0, 255]"},
        {"np.array([-128, 127], dtype=np.int8)", nd::dtype::int8, {2}, true, "[-128, 127]"},
        {"np.array([65535], dtype=np.uint16)", nd::dtype::uint16, {1}, true, "[65535]"},
        {"np.array([-32768], dtype=np.int16)", nd::dtype::int16, {1}, true, "[-32768]"},
        {"np.array([2**32 - 1], dtype=np.uint32)", nd::dtype::uint32, {1}, true, "[4294967295]"},
        {"np.array([-2**31], dtype=np.int32)", nd::dtype::int32, {1}, true, "[-2147483648]"},
        {"np.array([2**64 - 1], dtype=np.uint64)", nd::dtype::uint64, {1}, true, "[18446744073709551615]"},
        {"np.array([-2**63], dtype=np.int64)", nd::dtype::int64, {1}, true, "[-9223372036854775808]"},
        {"np.arange(6, dtype=np.float32).reshape(2, 3) / 2",
         nd::dtype::float32,
         {2, 3},
         true,
         "[[0, 0.5, 1], [1.5, 2, 2.5]]"},
        {"np.array([[1e300]])", nd::dtype::float64, {1, 1}, true, "[[1e+300]]"},
        {"np.array([1.5, -2], dtype=np.float16)", nd::dtype::float16, {2}, true, "[1.5, -2]"},
        {"np.array(2.5)", nd::dtype::float64, {}, true, "2.5"},
        {"np.zeros((0, 3), dtype=np.int32)", nd::dtype::int32, {0, 3}, true, "[]"},
        // Copied by numpy into a row-major array first.
        {"np.arange(6).reshape(2, 3).T", nd::dtype::int64, {3, 2}, false, "[[0, 3], [1, 4], [2, 5]]"},
        {"np.arange(6)[::2]", nd::dtype::int64, {3}, false, "[0, 2, 4]"},
        {"[[1.5, 2.5]]", nd::dtype::float64, {1, 2}, false, "[[1.5, 2.5]]"},
        // Element by element.
        {"np.array([1.5, 2.5], dtype='>f4')", nd::dtype::float64, {2}, false, "[1.5, 2.5]"},
        {"np.array([1, -2], dtype=np.longlong)", nd::dtype::int64, {2}, false, "[1, -2]"},
        {"np.array([2**64 - 1], dtype=np.ulonglong)", nd::dtype::int128, {1}, false, "[18446744073709551615]"},
        {"np.array([0.5], dtype=np.longdouble)", nd::dtype::float64, {1}, false, "[0.5]"},
        {"np.array(['ab', 'c'])", nd::dtype::str, {2}, false, "[\"ab\", \"c\"]"},
        {"np.array([b'ab', b'c'])", nd::dtype::bytes, {2, -1}, false, "[b\"ab\", b\"c\"]"},
        {"np.array([[1, 'x']], dtype=object)", nd::dtype::int64, {1, 2}, false, "[[1, \"x\"]]"},
        {"np.array([(1, 2.5)], dtype=[('a', 'i4'), ('b', 'f8')])", nd::dtype::int64, {1, 2}, false, "[[1, 2.5]]"},
        // Python ints of an object array: int128.
        {"np.array([2**100, -5], dtype=object)", nd::dtype::int128, {2}, true, "[1267650600228229401496703205376, -5]"},
        {"np.array([], dtype=object)", nd::dtype::int128, {0}, true, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python);
        py::object value = eval(c.python);
        nd::array a;
        // A conversion that throws is reported and skipped, so one bad case does not hide those
        // after it.
        try {
            a = py_core::numpy_to_array(value);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_EQ(a.dtype(), c.dtype);
        // A dynamic result need not have one shape for all its rows, so only the number of rows is
        // compared.
        if (!a.is_dynamic()) {
            EXPECT_EQ(a.shape(), c.shape);
        } else {
            EXPECT_EQ(a.size(), static_cast<std::uint64_t>(c.shape[0]));
        }
        // Checked for dynamic results too: the array of two bytes values has one dimension in
        // numpy and two here, as each value becomes a row of its own.
        EXPECT_EQ(a.ndim(), c.shape.size());
        EXPECT_EQ(describe(a), c.values);
        // An object array stores references to Python ints, not 128-bit numbers, so there is no
        // common address to compare for int128.
        if (c.in_place && c.dtype != nd::dtype::int128) {
            EXPECT_EQ(a.data().data(), numpy_data(value));
        }
    }
}

TEST(numpy_to_array, shared_buffers_follow_writes_and_views_share_them)
{
    conversion_test::run("shared = np.arange(6, dtype=np.float32).reshape(2, 3)");
    const nd::array a = py_core::numpy_to_array(eval("shared"));
    // Both views are taken before the write, so the 40 that replaces the 5 can reach them only
    // through shared memory. Once the name is deleted, that memory lives on through the native
    // arrays alone.
    const nd::array row = a[1];
    const nd::array rows = a.holder()->range(0, 2);
    conversion_test::run("shared[1, 2] = 40; del shared");
    EXPECT_EQ(describe(a), "[[0, 1, 2], [3, 4, 40]]");
    EXPECT_EQ(describe(row), "[3, 4, 40]");
    EXPECT_EQ(describe(rows), "[[0, 1, 2], [3, 4, 40]]");
    std::vector<std::string> iterated;
    const auto end = a.end();
    for (auto it = a.begin(); !(it == end); ++it) {
        iterated.push_back(describe(*it));
    }
    EXPECT_EQ(iterated, (std::vector<std::string>{"[0, 1, 2]", "[3, 4, 40]"}));
}

TEST(numpy_to_array, keeps_the_owner_until_the_last_array_goes_even_on_another_thread)
{
    conversion_test::run(R"(
class Frames:
    pass
frames_owner = Frames()
owner_ref = weakref.ref(frames_owner)
frames = np.ones((2, 2), dtype=np.uint8)
frames_ref = weakref.ref(frames)
)");
    // Held by pointer so that another thread can destroy it at a chosen moment. The second
    // argument is a separate object to be kept alive along with the numpy array.
    auto a = std::make_unique<nd::array>(py_core::numpy_to_array(eval("frames"), eval("frames_owner")));
    const nd::array row = (*a)[0];
    conversion_test::run("del frames_owner, frames");
    EXPECT_FALSE(eval("owner_ref() is None").cast<bool>());
    {
        // The worker takes the interpreter lock to drop the references.
        py::gil_scoped_release release;
        // The join has to happen with the lock released, or the worker would wait for it forever.
        std::thread([&a] { a.reset(); }).join();
    }
    EXPECT_TRUE(eval("owner_ref() is None").cast<bool>());
    // The row view keeps the numpy array (not the owner).
    EXPECT_FALSE(eval("frames_ref() is None").cast<bool>());
    EXPECT_EQ(describe(row), "[1, 1]");
}

TEST(numpy_to_array, values_numpy_cannot_turn_into_an_array_fail)
{
    try {
        (void)py_core::numpy_to_array(eval("[[1], [2, 3]]"));
        ADD_FAILURE() << "converted";
    } catch (const py_core::exception& e) {
        EXPECT_STREQ(e.what(), "Non contiguous numpy array is not supported in morvenic.");
    }
    // A Python error left pending would surface in some later, unrelated call, so the failed
    // conversion must have cleared it.
    EXPECT_FALSE(PyErr_Occurred());
}

// A type number of -1 selects the failing path, where the message is compared instead.
struct dtype_case {
    nd::dtype dtype;
    int type_number; // -1: fails
    const char* message;
};

TEST(dtype_to_numpy, gives_numpys_built_in_descriptor)
{
    // numpy has two 64-bit integer types, long (7, unsigned 8) and long long (9, unsigned 10). The
    // table pins the first pair, which fits the conversions above, where long arrays are read in
    // place and longlong ones element by element.
    const std::vector<dtype_case> cases = {
        {nd::dtype::boolean, 0, ""},
        {nd::dtype::uint8, 2, ""},
        {nd::dtype::int8, 1, ""},
        {nd::dtype::uint16, 4, ""},
        {nd::dtype::int16, 3, ""},
        {nd::dtype::uint32, 6, ""},
        {nd::dtype::int32, 5, ""},
        {nd::dtype::uint64, 8, ""},
        {nd::dtype::int64, 7, ""},
        {nd::dtype::float32, 11, ""},
        {nd::dtype::float64, 12, ""},
        {nd::dtype::float16, 23, ""},
        {nd::dtype::str, -1, "Dtype str is not numeric."},
        {nd::dtype::object, -1, "Dtype object is not numeric."},
        {nd::dtype::bytes, -1, "Dtype bytes is not numeric."},
        {nd::dtype::int128, -1, "Dtype is unknown."},
        {nd::dtype::unknown, -1, "Dtype is unknown."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nd::dtype_name(c.dtype)));
        if (c.type_number < 0) {
            try {
                (void)py_core::dtype_to_numpy(c.dtype);
                ADD_FAILURE() << "no error";
            } catch (const nd::exception& e) {
                EXPECT_STREQ(e.what(), c.message);
            }
            continue;
        }
        const py::dtype d = py_core::dtype_to_numpy(c.dtype);
        EXPECT_EQ(d.num(), c.type_number);
        // Compares identity, not just equality: the result must be the very descriptor object
        // numpy returns for that type number.
        EXPECT_TRUE(d.is(py::dtype(c.type_number)));
    }
    // Kept out of the table because it is expected to fail with another exception type than the
    // one the loop catches.
    EXPECT_THROW((void)py_core::dtype_to_numpy(nd::dtype::bfloat16), py_core::exception);
}

} // namespace
