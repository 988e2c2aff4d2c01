/*
 * Tests the Python array class that define_array_class registers, by running Python scripts in an
 * embedded interpreter. The embedded module `array_probe` registers the class and offers functions
 * that each build one native array and return it in a shared wrapper. The fixture makes sure an
 * interpreter and a main queue exist, then binds the module as `probe` and defines the helper
 * `raises`. The test bodies are scripts that index, await and print those arrays and compare the
 * outcome with plain Python values.
 */
#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/main_queue.hpp"
#include "icm/vector.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/array.hpp"
#include "py_core/define_array.hpp"
#include "py_core/define_future.hpp"
#include "py_core/future.hpp"
#include "py_core/nd_array_wrapper.hpp"
#include "python_test_scope.hpp"

namespace py = pybind11;

namespace {

template <typename T>
nd::array matrix(std::vector<T> values, icm::shape shape)
{
    icm::vector<T> elements(values.begin(), values.end());
    return nd::impl::make_vector_array_with_shape<T>(std::move(elements), std::move(shape));
}

std::shared_ptr<py_core::nd_array_wrapper> wrap(nd::array a)
{
    return std::make_shared<py_core::nd_array_wrapper>(std::move(a));
}

// The rows have 3 and 5 values, so the second dimension has no single extent and scripts see the
// shape (2, None).
nd::array ragged_rows()
{
    icm::vector<nd::array> rows;
    rows.push_back(matrix<std::int32_t>({1, 2, 3}, {3}));
    rows.push_back(matrix<std::int32_t>({4, 5, 6, 7, 8}, {5}));
    return nd::impl::make_dynamic_array(std::move(rows));
}

} // namespace

PYBIND11_EMBEDDED_MODULE(array_probe, m)
{
    // The futures `get_async` returns come first; the executable's other
    // embedded modules may have registered them already (a type is
    // registered once per interpreter).
    if (py::detail::get_type_info(typeid(py_core::typed_future_wrapper)) == nullptr) {
        py_core::define_future(m);
    }
    py_core::define_array_class(m);
    // Values 0 to 11 fill 4 rows of 3, so row r, column c holds 3 * r + c; row 1 is 3, 4, 5.
    m.def("matrix", [] {
        std::vector<float> values(12);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<float>(i);
        }
        return wrap(matrix<float>(values, {4, 3}));
    });
    m.def("float_matrix_2x3", [] { return wrap(matrix<float>({0, 1, 2, 3, 4, 5}, {2, 3})); });
    m.def("scalar_int64", [] { return wrap(nd::array(std::int64_t{9})); });
    m.def("ragged", [] { return wrap(ragged_rows()); });
    m.def("int128", [] { return wrap(matrix<__int128>({1, 2}, {2})); });
    m.def("bfloat16", [] { return wrap(matrix<base::bfloat16>({base::bfloat16::from_bits(0x3F80)}, {1})); });
    m.def("text", [] { return wrap(nd::make_string_array("abc")); });
    m.def("null", [] { return wrap(nd::array()); });
}

namespace {

class array_class : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come first: the import below needs a running interpreter.
        python_test::ensure_interpreter();
        // A queue that is already current is kept, so only the first test to find none sets it.
        if (!async::current_main_queue()) {
            async::set_current_main_queue(async::main_queue());
        }
        python_.bind("probe", py::module_::import("array_probe"));
        // `raises` compares the message only when `text` is given; an error of another kind passes
        // through its except clause and ends the script.
        python_.run(R"(
import asyncio

def raises(call, kind, text=None):
    try:
        call()
    except kind as error:
        assert text is None or str(error) == text, repr(error)
        return error
    raise AssertionError("no error from " + repr(call))
)");
    }

    python_test::scope python_;
};

TEST_F(array_class, indexes_select_along_the_first_dimension)
{
    // With 4 rows, -3 starts the slice at row 1, and 1:100 stops at row 4, leaving 3 rows. A tuple
    // acts like a list of rows here, so (2,) keeps the first dimension, where numpy would drop it.
    python_.run(R"(
a = probe.matrix()
row = a[1]
assert isinstance(row, np.ndarray) and not row.flags.writeable
assert row.tolist() == [3.0, 4.0, 5.0]
assert a[-3:].tolist() == [[3.0, 4.0, 5.0], [6.0, 7.0, 8.0], [9.0, 10.0, 11.0]]
assert a[::2].tolist() == [[0.0, 1.0, 2.0], [6.0, 7.0, 8.0]]
assert a[1:100].shape == (3, 3)
assert a[[3, 0]].tolist() == [[9.0, 10.0, 11.0], [0.0, 1.0, 2.0]]
assert a[(2,)].tolist() == [[6.0, 7.0, 8.0]]
assert np.asarray(a[[]]).size == 0 and np.asarray(a[()]).size == 0
)");
}

TEST_F(array_class, indexes_of_other_types_are_refused)
{
    // An index of a wrong type is a TypeError, raised by get_async at the call and not through its
    // future. A wrong element inside a list is a RuntimeError instead.
    python_.run(R"(
a = probe.matrix()
raises(lambda: a[1.5], TypeError)
raises(lambda: a["1"], TypeError)
raises(lambda: a.get_async(1.5), TypeError)
raises(lambda: a.get_async(None), TypeError)
raises(lambda: a[[1, "x"]], RuntimeError)
)");
}

TEST_F(array_class, a_negative_int_reaches_the_subscript_unchanged)
{
    // The subscript refuses negative single indices itself.
    python_.run(R"(
a = probe.matrix()
raises(lambda: a[-1], RuntimeError)
)");
}

TEST_F(array_class, get_async_gives_what_getitem_gives)
{
    // The call with -1 stands outside `raises` on purpose: it must return a future, and the error
    // appears only when the result is asked for.
    python_.run(R"(
a = probe.matrix()
for index in (2, slice(1, None), [3, 1], (0,)):
    direct = a[index]
    assert a.get_async(index).result().tolist() == direct.tolist(), index

async def awaited():
    return await a.get_async(slice(-2, None))
value = asyncio.run(awaited())
assert isinstance(value, np.ndarray) and not value.flags.writeable
assert value.tolist() == a[-2:].tolist()

future = a.get_async(-1)
raises(future.result, RuntimeError)
)");
}

TEST_F(array_class, the_array_outlives_its_python_object_while_a_future_needs_it)
{
    // The array object has no name, so after this statement nothing in the script but the future
    // can keep its memory alive.
    python_.run(R"(
import gc
future = probe.matrix().get_async([1])
gc.collect()
assert future.result().tolist() == [[3.0, 4.0, 5.0]]
)");
}

TEST_F(array_class, shape_reports_fixed_and_varying_extents)
{
    python_.run(R"(
assert probe.matrix().shape == (4, 3)
assert probe.scalar_int64().shape == ()
assert probe.ragged().shape == (2, None), probe.ragged().shape
assert probe.null().shape == ()
assert all(type(e) is int for e in probe.matrix().shape)
)");
}

TEST_F(array_class, dtype_is_the_numpy_element_type)
{
    python_.run(R"(
assert probe.matrix().dtype == np.dtype("float32")
assert probe.scalar_int64().dtype == np.dtype("int64")
assert probe.int128().dtype == np.dtype(object)
raises(lambda: probe.text().dtype, Exception, "Dtype str is not numeric.")
raises(lambda: probe.bfloat16().dtype, RuntimeError)
)");
}

TEST_F(array_class, text_names_shape_and_dtype)
{
    // Printing also works where the `dtype` property raises: a text array prints as str.
    python_.run(R"(
assert str(probe.float_matrix_2x3()) == "Array: shape=(2, 3), dtype=float32"
assert repr(probe.float_matrix_2x3()) == "Array: shape=(2, 3), dtype=float32"
assert str(probe.scalar_int64()) == "Array: shape=(), dtype=int64"
assert str(probe.ragged()) == "Array: shape=(2, None), dtype=int32", str(probe.ragged())
assert str(probe.text()) == "Array: shape=(), dtype=str"
assert str(probe.null()) == "Array: shape=(), dtype=unknown"
)");
}

TEST_F(array_class, has_no_python_constructor)
{
    python_.run(R"(
raises(lambda: type(probe.matrix())(), TypeError)
doc = probe.Array.get_async.__doc__
assert "Union[int, slice, list, tuple]" in doc, doc
)");
}

} // namespace
