/*
 * Checks how Python values become nd::array. Each test evaluates a Python expression in the
 * embedded interpreter, passes the object to py_core::object_to_array and compares the dtype, the
 * dimensions, the printed form, the storage or the error. Tables drive the conversions and
 * refusals, while separate tests use reference counts and data addresses to tell shared memory
 * from copied memory. Names that conversion_test::run defines in Python, such as `source` and
 * `loop`, are read by later eval calls, so the run has to come first.
 */
#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <Python.h>

#include <functional>
#include <string>
#include <vector>

#include "conversion_test_support.hpp"
#include "nd/values/dict.hpp"
#include "py_core/exception.hpp"
#include "py_core/object_to_array.hpp"

namespace py = pybind11;
using conversion_test::describe;
using conversion_test::eval;

namespace {

// `values` is the text describe gives for the whole array, so nested and mixed lists are compared
// without reading elements by dtype. `dynamic` is true in the table for the lists and tuples, even
// for `[None, None]`, and false for scalars, bytes and a numpy array taken whole.
struct value_case {
    const char* python;
    nd::dtype dtype;
    int ndim;
    bool dynamic;
    const char* values;
};

TEST(object_to_array, converts_python_and_numpy_values)
{
    // The integer rows sit on the borders between dtypes: 2**63 - 1 stays int64 and 2**63 goes to
    // int128, and -2**63 goes to int128 too, so the int64 range is symmetric here. In a mixed list
    // the first element that is not None sets the dtype: (1, 'a') is int64 and [None, 2.5] is
    // float64. One bytes value already has one dimension, so a list of them has two. A numpy
    // scalar widens (np.int32 gives int64), while a uint8 array keeps its dtype.
    const std::vector<value_case> cases = {
        {"5", nd::dtype::int64, 0, false, "5"},
        {"2**63 - 1", nd::dtype::int64, 0, false, "9223372036854775807"},
        {"-2**63 + 1", nd::dtype::int64, 0, false, "-9223372036854775807"},
        {"2**63", nd::dtype::int128, 0, false, "9223372036854775808"},
        {"-2**63", nd::dtype::int128, 0, false, "-9223372036854775808"},
        {"2**127 - 1", nd::dtype::int128, 0, false, "170141183460469231731687303715884105727"},
        {"-2**127", nd::dtype::int128, 0, false, "-170141183460469231731687303715884105728"},
        {"True", nd::dtype::boolean, 0, false, "True"},
        {"1.5", nd::dtype::float64, 0, false, "1.5"},
        {"None", nd::dtype::unknown, 0, false, "None"},
        {"'abc'", nd::dtype::str, 0, false, "\"abc\""},
        {"'é' * 20", nd::dtype::str, 0, false, "\"éééééééééééééééééééé\""},
        {"b'abc'", nd::dtype::bytes, 1, false, "b\"abc\""},
        {"[b'a', b'bc']", nd::dtype::bytes, 2, true, "[b\"a\", b\"bc\"]"},
        {"(b'a',)", nd::dtype::bytes, 2, true, "[b\"a\"]"},
        {"[b'a', 1]", nd::dtype::bytes, 2, true, "[b\"a\", 1]"},
        {"[[1, 2], [3]]", nd::dtype::int64, 2, true, "[[1, 2], [3]]"},
        {"(1, 'a')", nd::dtype::int64, 1, true, "[1, \"a\"]"},
        {"[None, 2.5]", nd::dtype::float64, 1, true, "[None, 2.5]"},
        {"[None, None]", nd::dtype::unknown, 1, true, "[None, None]"},
        {"[]", nd::dtype::uint8, 1, true, "[]"},
        {"()", nd::dtype::uint8, 1, true, "[]"},
        {"{'b': 1, 'a': [1, 2], b'c': None}", nd::dtype::object, 0, false, "{a: [1, 2], b: 1, c: None}"},
        {"np.float32(1.5)", nd::dtype::float64, 0, false, "1.5"},
        {"np.float64(2.5)", nd::dtype::float64, 0, false, "2.5"},
        {"np.int32(-7)", nd::dtype::int64, 0, false, "-7"},
        {"np.uint64(2**64 - 1)", nd::dtype::int128, 0, false, "18446744073709551615"},
        {"np.bool_(True)", nd::dtype::boolean, 0, false, "True"},
        {"np.str_('hi')", nd::dtype::str, 0, false, "\"hi\""},
        {"np.bytes_(b'xy')", nd::dtype::bytes, 1, false, "b\"xy\""},
        {"np.array(3.25)", nd::dtype::float64, 0, false, "3.25"},
        {"np.arange(6, dtype=np.uint8).reshape(2, 3)", nd::dtype::uint8, 2, false, "[[0, 1, 2], [3, 4, 5]]"},
        {"[np.arange(2), np.arange(3)]", nd::dtype::int64, 2, true, "[[0, 1], [0, 1, 2]]"},
        {"type('WithArray', (), {'array': [1.5, 2.5]})()", nd::dtype::float64, 1, false, "[1.5, 2.5]"},
        {"type('WithItem', (), {'item': lambda self: 4})()", nd::dtype::int64, 0, false, "4"},
        // item() of a long double is a long double again.
        {"np.longdouble('0.25')", nd::dtype::float64, 0, false, "0.25"},
        {"np.longdouble('-inf')", nd::dtype::float64, 0, false, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.python);
        // The test's own reference to the evaluated object ends with this statement, so the checks
        // below also need the array to keep whatever memory it reads.
        const nd::array a = py_core::object_to_array(eval(c.python));
        EXPECT_EQ(a.dtype(), c.dtype);
        EXPECT_EQ(a.ndim(), c.ndim);
        EXPECT_EQ(a.is_dynamic(), c.dynamic);
        EXPECT_EQ(describe(a), c.values);
    }
}

TEST(object_to_array, null_value_and_small_scalars_are_inline)
{
    const nd::array none = py_core::object_to_array(eval("None"));
    EXPECT_TRUE(none.is_null_value());
    // 2**100 needs int128, so the widest integer dtype is held inline as well.
    for (const char* python : {"True", "5", "2**100", "1.5"}) {
        SCOPED_TRACE(python);
        EXPECT_EQ(py_core::object_to_array(eval(python)).mode(), nd::array::storage_mode::inline_value);
    }
}

// `message` is only the varying part of the error, the text of the offending value. Each loop adds
// the fixed words around it before comparing.
struct failure_case {
    const char* python;
    const char* message;
};

TEST(object_to_array, refuses_what_it_cannot_store_exactly)
{
    const std::string supported = ". Morvenic supports only python basic types, dict, list, tuple and numpy.array.";
    // The error names the innermost value that fails, not its container: [1, [2, {3}]] reports
    // {3}. The date row shows that the value appears as str() gives it, 2020-01-02, and not as its
    // repr.
    const std::vector<failure_case> unsupported = {
        {"set()", "set()"},
        {"bytearray(b'ab')", "bytearray(b'ab')"},
        {"datetime.date(2020, 1, 2)", "2020-01-02"},
        {"[1, [2, {3}]]", "{3}"},
        {"{'a': {'b': 1j}}", "1j"},
        {"np.array([1 + 2j])", "(1+2j)"},
    };
    for (const auto& c : unsupported) {
        SCOPED_TRACE(c.python);
        try {
            (void)py_core::object_to_array(eval(c.python));
            // ADD_FAILURE records the miss and lets the loop go on. FAIL would return from the
            // test and leave the later cases unrun.
            ADD_FAILURE() << "converted";
        } catch (const py_core::unsupported_python_type& e) {
            EXPECT_EQ(e.what(), std::string("Unsupported Python type: ") + c.message + supported);
        }
    }
    // 2**127 and -2**127 - 1 lie one step outside int128, next to the two limits that the first
    // test converts. The list and the object array show that the range also holds for elements,
    // and that the message names the element.
    const std::vector<failure_case> beyond_int128 = {
        {"2**127", "170141183460469231731687303715884105728"},
        {"-2**127 - 1", "-170141183460469231731687303715884105729"},
        {"[1, 10**40]", "10000000000000000000000000000000000000000"},
        {"np.array([5, 2**127], dtype=object)", "170141183460469231731687303715884105728"},
    };
    // The long double is finite, but its exponent is too large for float64, so converting it would
    // silently give infinity. A long double that is already infinite is accepted in the first
    // test, because float64 can represent it.
    try {
        (void)py_core::object_to_array(eval("[np.longdouble('1e4000')]"));
        ADD_FAILURE() << "converted";
    } catch (const py_core::exception& e) {
        EXPECT_STREQ(e.what(), "Python value does not fit in float64: 1e+4000");
    }
    for (const auto& c : beyond_int128) {
        SCOPED_TRACE(c.python);
        try {
            (void)py_core::object_to_array(eval(c.python));
            ADD_FAILURE() << "converted";
        } catch (const py_core::unsupported_python_type&) {
            // An int that is too large has a supported type and only its value does not fit, so
            // the unsupported-type error counts as the wrong answer here.
            ADD_FAILURE() << "wrong error";
        } catch (const py_core::exception& e) {
            EXPECT_EQ(e.what(), std::string("Python int does not fit in int128 (max 2^127 - 1): ") + c.message);
        }
    }
}

TEST(object_to_array, dictionary_keys_must_be_text)
{
    // An int key is refused with pybind11's cast error and is not turned into text. A bytes key
    // does count as text, which is how 'k' and b'k' can meet in the next check.
    EXPECT_THROW((void)py_core::object_to_array(eval("{1: 2}")), py::cast_error);
    // Two keys of the same text: the later value wins.
    EXPECT_EQ(describe(py_core::object_to_array(eval("{'k': 1, b'k': 2}"))), "{k: 2}");
}

TEST(object_to_array, python_errors_of_the_value_propagate)
{
    // The conversion calls item() on an object that has one, as the WithItem case above shows, so
    // an exception raised there passes through native code and must arrive unchanged.
    conversion_test::run(R"(
class BrokenItem:
    def item(self):
        raise ValueError("no item")
)");
    try {
        (void)py_core::object_to_array(eval("BrokenItem()"));
        ADD_FAILURE() << "converted";
    } catch (const py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_ValueError));
    }
    // A list that contains itself ends in RecursionError, not a crash.
    conversion_test::run("loop = []\nloop.append(loop)");
    try {
        (void)py_core::object_to_array(eval("loop"));
        ADD_FAILURE() << "converted";
    } catch (const py::error_already_set& e) {
        EXPECT_TRUE(e.matches(PyExc_RecursionError));
    }
}

TEST(object_to_array, bytes_are_viewed_in_place_and_kept_alive)
{
    py::object value = eval("b'payload' * 3");
    // The count is taken while `value` is already held, so the checks below measure only what the
    // arrays add.
    const auto references = Py_REFCNT(value.ptr());
    {
        const nd::array a = py_core::object_to_array(value);
        // Equal addresses prove that the payload is read inside the bytes object and not copied.
        // Python bytes never change, so the view cannot go stale.
        EXPECT_EQ(a.data().data(), reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr())));
        EXPECT_EQ(Py_REFCNT(value.ptr()), references + 1);
        const nd::array copy = a;
        // Copying the array shares the holder it already has. The count stays at one above the
        // start and does not rise to two.
        EXPECT_EQ(Py_REFCNT(value.ptr()), references + 1);
    }
    // Both arrays are gone at the end of the block, and the single reference they shared must have
    // been returned.
    EXPECT_EQ(Py_REFCNT(value.ptr()), references);
}

TEST(object_to_array, dict_objects_share_the_dictionary)
{
    py::object wrapped = eval("probe.make_dict()");
    // `native` refers into the object that `wrapped` owns, so `wrapped` must stay alive while it
    // is read.
    const nd::dict& native = wrapped.cast<const nd::dict&>();
    const nd::array a = py_core::object_to_array(wrapped);
    EXPECT_EQ(a.dtype(), nd::dtype::object);
    EXPECT_EQ(a.ndim(), 0);
    // Comparing the holders proves that both sides use one dictionary. The printed form alone
    // would also match for an equal copy.
    EXPECT_EQ(a.value<nd::dict>(0).holder(), native.holder());
    EXPECT_EQ(describe(a), "{k: 7}");
}

// `change_seen` tells whether the converted array prints differently once `change` has run.
struct buffer_case {
    const char* setup;  // defines `source` (the caller's array) and `given`
    const char* change; // what the caller does afterwards
    py_core::numpy_buffers buffers;
    bool change_seen;
};

// Values handed over for storage must not follow the caller's later writes;
// only an explicit shared conversion reads the caller's buffer live.
TEST(object_to_array, stored_values_do_not_follow_the_callers_buffer)
{
    using py_core::numpy_buffers;
    // The read-only view is the subtle row: clearing writeable on `given` does not stop writes
    // through `source`, which owns the same memory, so that flag alone is no reason to share the
    // buffer. The rows with a list, a dict and an object array check that the snapshot reaches
    // arrays nested inside other values.
    const std::vector<buffer_case> cases = {
        {"source = np.zeros(4, dtype=np.float32); given = source", "source[0] = 9", numpy_buffers::snapshot, false},
        {"source = np.zeros(4, dtype=np.float32); given = [source]", "source[0] = 9", numpy_buffers::snapshot, false},
        {"source = np.zeros(4, dtype=np.float32); given = {'x': source}", "source[0] = 9", numpy_buffers::snapshot,
         false},
        {"source = np.zeros(4, dtype=np.float32); given = source.view(); given.flags.writeable = False",
         "source[0] = 9", numpy_buffers::snapshot, false},
        {"source = np.zeros((2, 2), dtype=np.float32); given = np.empty(1, dtype=object); given[0] = source",
         "source[0, 0] = 9", numpy_buffers::snapshot, false},
        {"source = np.zeros(4, dtype=np.float32); given = source", "source[0] = 9", numpy_buffers::shared, true},
        {"source = np.zeros(4, dtype=np.float32); given = [source]", "source[0] = 9", numpy_buffers::shared, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup);
        conversion_test::run(c.setup);
        const nd::array a = py_core::object_to_array(eval("given"), c.buffers);
        // The text has to be taken before the change runs, because a shared array would already
        // show the new 9 afterwards.
        const std::string before = describe(a);
        conversion_test::run(c.change);
        EXPECT_EQ(describe(a) != before, c.change_seen) << describe(a);
    }
    // The one-argument form is the storing one.
    conversion_test::run("source = np.zeros(3, dtype=np.int64)");
    const nd::array stored = py_core::object_to_array(eval("source"));
    conversion_test::run("source[:] = 5");
    EXPECT_EQ(describe(stored), "[0, 0, 0]");
}

TEST(object_to_array, buffers_nothing_can_change_are_shared_even_when_stored)
{
    // The memory under this array belongs to a bytes object, so no writable array can exist behind
    // it, unlike the read-only view above. Sharing it is therefore allowed even for a snapshot,
    // and the address check below tells sharing from copying.
    conversion_test::run("frozen = b'\\x01\\x02\\x03\\x04'; over_bytes = np.frombuffer(frozen, dtype=np.uint8)");
    py::object over_bytes = eval("over_bytes");
    const nd::array a = py_core::object_to_array(over_bytes, py_core::numpy_buffers::snapshot);
    EXPECT_EQ(a.data().data(), static_cast<const std::uint8_t*>(over_bytes.cast<py::array>().data()));
    EXPECT_EQ(describe(a), "[1, 2, 3, 4]");
}

} // namespace
