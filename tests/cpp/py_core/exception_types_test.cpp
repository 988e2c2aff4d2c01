// Native errors escaping a binding, as Python sees them. Runs in the embedded
// interpreter that future_test.cpp starts for this executable.

#include <pybind11/embed.h>

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "base/exception.hpp"
#include "py_core/exception_types.hpp"
#include "storage/dispatch/exceptions.hpp"
#include "support/run_python.hpp"

namespace py = pybind11;

namespace {

// Has a row of its own, and is also the native base of every other class here that could match
// that row by inheritance.
class parent_error : public base::exception {
public:
    using base::exception::exception;
};

// Matches two rows, its own and its parent's, so the tests can tell whether the more specific one
// is chosen.
class child_error : public parent_error {
public:
    using parent_error::parent_error;
};

// Derived from a class with a row, without a row of its own.
class grandchild_error : public child_error {
public:
    using child_error::child_error;
};

// Has no row; it reaches Python as KeyError only because the key translator also accepts classes
// derived from storage_key_not_found.
class missing_key_variant : public storage::storage_key_not_found {
public:
    using storage::storage_key_not_found::storage_key_not_found;
};

} // namespace

PYBIND11_EMBEDDED_MODULE(exception_probe, m)
{
    // As the module body does: the runtime error translator first, rows in
    // order, the key translator last.
    py_core::register_runtime_error_translator();
    py_core::define_translated_exception<parent_error>(m, "ParentError");
    py_core::define_translated_exception<child_error>(m, "ChildError");
    // This row alone would make a missing key a StorageKeyNotFound. pybind11 asks the translator
    // registered last first, so the key translator below must stay after this line for Python to
    // see a KeyError.
    py_core::define_translated_exception<storage::storage_key_not_found>(m, "StorageKeyNotFound");
    py_core::register_key_error_translator();

    m.def("throw_parent", [](const std::string& text) { throw parent_error(text); });
    m.def("throw_child", [](const std::string& text) { throw child_error(text); });
    m.def("throw_grandchild", [](const std::string& text) { throw grandchild_error(text); });
    // The two arguments are joined with a space and another follows the last one: key a/b gives
    // "Key not found: a/b ", trailing space included, and the test expects exactly that.
    m.def("throw_missing_key",
          [](const std::string& key) { throw storage::storage_key_not_found("Key not found:", key); });
    m.def("throw_missing_key_variant", [](const std::string& key) { throw missing_key_variant(key); });
    // No row covers storage::exception, so this one falls to the runtime error translator and
    // arrives as RuntimeError.
    m.def("throw_unmapped", [](const std::string& text) { throw storage::exception(text); });
    // Texts of bytes as a native error may hold them: empty, or not UTF-8.
    m.def("throw_parent_bytes", [](const py::bytes& text) { throw parent_error(std::string(text)); });
    m.def("throw_unmapped_bytes", [](const py::bytes& text) { throw storage::exception(std::string(text)); });
    m.def("throw_missing_key_bytes", [](const py::bytes& text) { throw missing_key_variant(std::string(text)); });
    m.def("throw_standard", [](const py::bytes& text) { throw std::runtime_error(std::string(text)); });
    m.def("throw_invalid_argument", [](const py::bytes& text) { throw std::invalid_argument(std::string(text)); });
    // The unused argument gives this function the same call shape as its neighbours, so the
    // table-driven test can call each of them with a text.
    m.def("throw_bad_alloc", [](const py::bytes&) { throw std::bad_alloc(); });
    m.def("define_again", [](py::module_ target) {
        py_core::define_exception_type(target, "ParentError", py_core::slot_for<parent_error>());
    });
}

namespace {

using test_support::run_python;

TEST(python_exception_types, types_are_flat_subclasses_of_exception_named_after_the_module)
{
    // The native classes inherit from one another, but their Python types must each have Exception
    // as the sole base. The script does not import probe itself: that name is bound to
    // future_probe by the environment in future_test.cpp.
    run_python(R"(
import exception_probe as exc_probe
kinds = [exc_probe.ParentError, exc_probe.ChildError, exc_probe.StorageKeyNotFound]
for kind in kinds:
    assert kind.__bases__ == (Exception,), kind.__bases__
    assert kind.__module__ == "exception_probe" and kind.__qualname__ in dir(exc_probe), kind
    assert not any(issubclass(kind, other) for other in kinds if other is not kind), kind
assert str(exc_probe.ChildError("raised by Python")) == "raised by Python"
first = exc_probe.ParentError
exc_probe.define_again(probe)
assert exc_probe.ParentError is first, "a second definition must reuse the type"
)");
}

TEST(python_exception_types, the_most_specific_row_wins_with_the_native_text)
{
    // Types are compared with "is", since isinstance would also accept a subclass. The grandchild
    // has no row and natively fits both ChildError and ParentError; the nearer one must win.
    run_python(R"(
import exception_probe as exc_probe

def caught(call, text):
    try:
        call(text)
    except Exception as error:
        assert str(error) == text, (str(error), text)
        return type(error)
    raise AssertionError("nothing raised")

kind = caught(exc_probe.throw_parent, "parent text")
assert kind is exc_probe.ParentError, kind
kind = caught(exc_probe.throw_child, "child text")
assert kind is exc_probe.ChildError, kind
kind = caught(exc_probe.throw_grandchild, "grandchild text")
assert kind is exc_probe.ChildError, kind
kind = caught(exc_probe.throw_unmapped, "no row for me ")
assert kind is RuntimeError, kind

# Flat types: a handler of the parent's type does not catch the child.
try:
    try:
        exc_probe.throw_child("child text")
    except exc_probe.ParentError:
        raise AssertionError("ChildError caught as ParentError")
except exc_probe.ChildError:
    pass
)");
}

TEST(python_exception_types, a_missing_storage_key_is_a_key_error_carrying_the_native_text)
{
    // The last word of each expected text is the key to throw with: "Key not found: a/b " yields
    // a/b. The check reads error.args because str() of a KeyError gives the repr of its argument,
    // quotes included. An AssertionError from the inner handler is no KeyError, so it escapes and
    // fails the test.
    run_python(R"(
import exception_probe as exc_probe
for call, text in ((exc_probe.throw_missing_key, "Key not found: a/b "), (exc_probe.throw_missing_key_variant, "c/d ")):
    try:
        try:
            call(text.split()[-1])
        except exc_probe.StorageKeyNotFound:
            raise AssertionError("caught as StorageKeyNotFound")
    except KeyError as error:
        assert error.args == (text,), error.args
    else:
        raise AssertionError("no KeyError")
)");
}

// No native error reaches Python without a message: an empty text becomes
// one naming the native type, bytes that are not UTF-8 become escapes, and
// the types the binding library maps to other Python errors keep them.
TEST(python_exception_types, every_error_reaches_python_with_a_message)
{
    // In "uid \xd5.2.840" the byte d5 opens a two-byte UTF-8 sequence, but a full stop follows, so
    // only that byte becomes the four characters \xd5. In the "caf" row c3 a9 is valid and stays
    // one letter, while ff is escaped. An expected value of None stands for any message containing
    // "without a message".
    run_python(R"(
import exception_probe as exc_probe

rows = [
    # (call, native text, Python type, expected message or None for "names the type")
    (exc_probe.throw_parent_bytes, b"", exc_probe.ParentError, None),
    (exc_probe.throw_unmapped_bytes, b"", RuntimeError, None),
    (exc_probe.throw_missing_key_bytes, b"", KeyError, None),
    (exc_probe.throw_standard, b"", RuntimeError, None),
    (exc_probe.throw_parent_bytes, b"uid \xd5.2.840", exc_probe.ParentError, "uid \\xd5.2.840"),
    (exc_probe.throw_unmapped_bytes, b"uid \xd5.2.840", RuntimeError, "uid \\xd5.2.840"),
    (exc_probe.throw_standard, b"caf\xc3\xa9 \xff", RuntimeError, "caf\u00e9 \\xff"),
    (exc_probe.throw_invalid_argument, b"bad argument", ValueError, "bad argument"),
    (exc_probe.throw_bad_alloc, b"", MemoryError, "std::bad_alloc"),
]
for call, text, kind, expected in rows:
    try:
        call(text)
    except Exception as error:
        assert type(error) is kind, (call, type(error))
        message = error.args[0] if kind is KeyError else str(error)
        assert message, (call, text)
        if expected is None:
            assert "without a message" in message, (call, message)
        else:
            assert message == expected, (call, message)
    else:
        raise AssertionError(f"{call} raised nothing")
)");
}

} // namespace
