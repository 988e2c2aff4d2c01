/*
 * Writes a numeric array as literal text by recursion over its dimensions. The dtype is checked
 * once, before any text is produced; append_literal then descends row by row, and append_value
 * writes the single element at each leaf. All levels append to one string owned by
 * array_literal_text, so an exception from an element read discards the partial text.
 */
#include "nd/values/array_text.hpp"

#include <string>

#include "base/f16.hpp"
#include "base/int128_text.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace {

void check_numeric(nd::dtype d)
{
    // Tested before the code range, so that these dtypes get the error that carries their name,
    // whatever their codes are.
    if (is_non_numeric(d)) {
        throw non_numeric_dtype(dtype_name(d));
    }
    if (to_code(d) > to_code(nd::dtype::int128)) {
        throw unknown_dtype();
    }
}

void append_value(const nd::array& a, std::string& out)
{
    switch (a.dtype()) {
    case nd::dtype::boolean: out += a.value<bool>(0) ? '1' : '0'; return;
    case nd::dtype::uint8:
    case nd::dtype::uint16:
    case nd::dtype::uint32:
    case nd::dtype::uint64: out += std::to_string(a.value<std::uint64_t>(0)); return;
    case nd::dtype::int8:
    case nd::dtype::int16:
    case nd::dtype::int32:
    case nd::dtype::int64: out += std::to_string(a.value<std::int64_t>(0)); return;
    case nd::dtype::int128: out += base::int128_to_string(a.value<__int128>(0)); return;
    case nd::dtype::float32:
    case nd::dtype::bfloat16:
    case nd::dtype::float16: out += std::to_string(static_cast<double>(a.value<float>(0))); return;
    default: out += std::to_string(a.value<double>(0)); return;
    }
}

void append_literal(const nd::array& a, std::string& out)
{
    const icm::shape shape = a.shape();
    // A shape of unknown rank must not take the scalar branch; it ends as "ARRAY[]". A 2x2 array
    // holding 1 to 4 gives "ARRAY[ARRAY[1, 2], ARRAY[3, 4]]".
    if (shape.empty() && !shape.is_dynamic()) {
        append_value(a, out);
        return;
    }
    out += "ARRAY[";
    const std::int64_t rows = shape.is_dynamic() ? 0 : shape[0];
    for (std::int64_t i = 0; i < rows; ++i) {
        if (i != 0) {
            out += ", ";
        }
        append_literal(a[static_cast<std::uint64_t>(i)], out);
    }
    out += ']';
}

} // namespace

std::string array_literal_text(const nd::array& a)
{
    check_numeric(a.dtype());
    std::string out;
    append_literal(a, out);
    return out;
}

} // namespace nd
