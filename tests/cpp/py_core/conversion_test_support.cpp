/*
 * Gives the conversion tests a Python namespace to build inputs in and a plain text form to
 * compare native arrays by. eval and run share one dictionary of globals, filled on first use, so
 * the interpreter must be running before either is called. describe handles nulls, fixed bytes and
 * rows itself and hands zero-dimensional arrays to scalar_text, which calls back into describe for
 * dictionary values.
 */
#include "conversion_test_support.hpp"

#include <pybind11/embed.h>

#include <cstdio>
#include <typeinfo>

#include "morvenic_core/types/type.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/type.hpp"

namespace py = pybind11;

namespace {

template <typename T>
bool registered()
{
    // pybind11 refuses to register a C++ type twice, so the module body asks here first. A type
    // not yet known gives a null pointer, not an exception.
    return py::detail::get_type_info(typeid(T)) != nullptr;
}

} // namespace

// Stand-ins for the module's classes over nd::dict, nd::type and
// morvenic_core::type, registered unless another module already did.
PYBIND11_EMBEDDED_MODULE(conversion_probe, m)
{
    if (!registered<nd::dict>()) {
        py::class_<nd::dict>(m, "Dict");
    }
    if (!registered<nd::type>()) {
        py::class_<nd::type>(m, "DataType");
    }
    if (!registered<morvenic_core::type>()) {
        py::class_<morvenic_core::type>(m, "Type");
    }
    m.def("make_dict", [] {
        nd::dict::byte_ordered_map values;
        values.emplace("k", nd::array(std::int64_t{7}));
        return nd::dict(std::move(values));
    });
    m.def("int32_type", [] { return nd::type(nd::dtype::int32, icm::shape()); });
    m.def("text", [] { return morvenic_core::type::make_text(); });
    m.def("five", [] { return 5; });
}

namespace conversion_test {

namespace {

py::dict& scope()
{
    // Lives as long as the interpreter of the test program; never destroyed
    // after it.
    static auto* const globals = [] {
        // An import that throws leaves the static uninitialized, so the next call runs this block
        // again.
        auto* g = new py::dict();
        py::exec(R"(
import datetime, typing, weakref
import numpy as np
import conversion_probe as probe
)",
                 *g);
        return g;
    }();
    return *globals;
}

std::string int128_text(__int128 v)
{
    if (v == 0) {
        return "0";
    }
    const bool negative = v < 0;
    // Negating in unsigned arithmetic also covers the lowest value, whose positive counterpart
    // does not fit in __int128. For -42 the cast gives 2^128 - 42, and 0 minus that wraps round to
    // 42.
    auto magnitude = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                              : static_cast<unsigned __int128>(v);
    std::string digits;
    while (magnitude != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    }
    return negative ? "-" + digits : digits;
}

std::string scalar_text(const nd::array& a)
{
    switch (a.dtype()) {
    case nd::dtype::boolean: return a.value<bool>(0) ? "True" : "False";
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64: return std::to_string(a.value<std::uint64_t>(0));
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: return std::to_string(a.value<std::int64_t>(0));
    case nd::dtype::int128: return int128_text(a.typed_data<__int128>()[0]);
    case nd::dtype::float16:
    case nd::dtype::bfloat16:
    case nd::dtype::float32:
    case nd::dtype::float64: {
        char text[32];
        // Keeps six significant digits: 0.1 prints as 0.1 but 1234567 as 1.23457e+06, so expected
        // texts must use the rounded form.
        std::snprintf(text, sizeof text, "%g", a.value<double>(0));
        return text;
    }
    case nd::dtype::str: {
        const auto bytes = a.data();
        return "\"" + std::string(bytes.begin(), bytes.end()) + "\"";
    }
    case nd::dtype::object: {
        const nd::dict d = a.value<nd::dict>(0);
        std::string text = "{";
        for (const auto& key : d.keys()) {
            // A size of 1 means that only the opening brace is there, so the first entry gets no
            // comma. Keys are written without quotes, as in {a: 1, b: None}.
            text += (text.size() > 1 ? ", " : "") + key + ": " + describe(d.at(key));
        }
        return text + "}";
    }
    default: return "?";
    }
}

} // namespace

py::object eval(const std::string& expression)
{
    return py::eval(expression, scope());
}

void run(const std::string& statements)
{
    py::exec(statements, scope());
}

std::string describe(const nd::array& a)
{
    if (a.is_null() || a.is_null_value()) {
        return "None";
    }
    if (a.ndim() == 0) {
        return scalar_text(a);
    }
    if (a.dtype() == nd::dtype::bytes && a.ndim() == 1 && !a.is_dynamic()) {
        const auto bytes = a.data();
        return "b\"" + std::string(bytes.begin(), bytes.end()) + "\"";
    }
    std::string text = "[";
    for (std::uint64_t i = 0; i < a.size(); ++i) {
        text += (i > 0 ? ", " : "") + describe(a[i]);
    }
    return text + "]";
}

} // namespace conversion_test
