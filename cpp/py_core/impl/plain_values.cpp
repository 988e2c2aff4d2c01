#include "py_core/impl/plain_values.hpp"

#include <algorithm>

#include "nd/kinds/span_array.hpp"

namespace py = pybind11;

namespace py_core::impl {

namespace {

// Text and bytes arrays come in two layouts: the bytes of one value (one
// byte per element, as read from storage), or one record per element that
// refers to that element's own bytes (a list of values). Only the first may
// be read as one value; reading records as text would hand out the records'
// own memory.
bool holds_value_bytes(const nd::array& a)
{
    const auto shape = a.shape();
    return shape.empty() || a.data().size() == static_cast<std::uint64_t>(shape.volume());
}

} // namespace

bool holds_encoded_payload(const nd::array& a)
{
    if (a.is_null() || a.is_null_value() || a.is_dynamic() || !a.is_contiguous() || a.ndim() == 0) {
        return false;
    }
    return nd::impl::rows_bytes(a.shape(), a.dtype()) > a.data().size();
}

py::object bytes_to_python(const nd::array& a)
{
    const auto rank = a.shape().size();
    if ((rank <= 1 && holds_value_bytes(a)) || holds_encoded_payload(a)) {
        const auto bytes = a.data();
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    py::list values;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        values.append(bytes_to_python(*it));
    }
    return values;
}

std::string int128_text(__int128 value)
{
    // Digits of the magnitude, taken as unsigned so that the smallest value
    // has one too.
    unsigned __int128 magnitude =
        value < 0 ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
    std::string text;
    do {
        text.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        text.push_back('-');
    }
    std::reverse(text.begin(), text.end());
    return text;
}

py::object text_to_python(const nd::array& a)
{
    if (holds_value_bytes(a)) {
        const auto bytes = a.data();
        return py::str(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    py::list values;
    for (auto it = a.begin(), end = a.end(); !(it == end); ++it) {
        values.append(text_to_python(*it));
    }
    return values;
}

} // namespace py_core::impl
