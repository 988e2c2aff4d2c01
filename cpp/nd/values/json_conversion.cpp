/*
 * Converts arrays to JSON documents and JSON values to arrays. Writing recurses along the first
 * dimension, with one JSON array per level, until it reaches a 0-d or bytes value, which is
 * written according to its dtype. The whole tree uses the allocator of the document that will hold
 * it, so finished elements move into their parents without a copy. Reading branches on the kind of
 * the outermost value only and hands objects and arrays on whole.
 */
#include "nd/values/json_conversion.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <rapidjson/document.h>

#include "base/base64.hpp"
#include "base/int128_text.hpp"
#include "icm/json_wrapper/const_json.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/json_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/scalar_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/exceptions.hpp"

namespace nd {

namespace impl {

namespace {

using allocator_type = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;

// rapidjson counts string lengths in its SizeType, so the cast would cut a longer text short; such
// a text is refused first. Passing the allocator makes rapidjson copy the characters, so the
// caller's buffer may be temporary, as the base64 text is.
void set_string(rapidjson::Value& out, std::string_view text, allocator_type& allocator)
{
    if (text.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
        throw invalid_operation("String of " + std::to_string(text.size()) + " bytes is too long for json");
    }
    out.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The element readers have no 16-byte read: the value comes from the bytes.
__int128 int128_element(const array& a)
{
    const auto evaluated = nd::eval(a);
    const auto bytes = evaluated.data();
    if (bytes.size() < sizeof(__int128)) {
        throw invalid_operation("Null array");
    }
    // Copying the bytes avoids a read through a pointer that may not be aligned for a 16-byte
    // integer.
    __int128 value;
    std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

// No JSON number is wider than 64 bits. A value beyond both 64-bit ranges is
// refused: written as text it would read back as a string, not a number.
void set_int128(rapidjson::Value& out, __int128 value)
{
    // The signed range is tried first: -5 and 2^63 - 1 are written as int64, 2^63 as uint64, while
    // 2^64 and -2^63 - 1 reach the exception.
    if (value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max()) {
        out.SetInt64(static_cast<std::int64_t>(value));
    } else if (value > 0 && value <= static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
        out.SetUint64(static_cast<std::uint64_t>(value));
    } else {
        throw exception(fmt::format("Can't convert int128 value {} to json: json numbers hold at most 64 bits",
                                    base::int128_to_string(value)));
    }
}

// Expects a single value: a 0-d array, or a one-dimensional one of dtype bytes. Integers are
// widened to 64 bits and the small float types pass through float to double. The switch has no
// default, so a dtype value outside the listed ones ends at the final throw.
void write_scalar(const array& a, rapidjson::Value& out, allocator_type& allocator)
{
    switch (a.dtype()) {
    case dtype::boolean: out.SetBool(a.value<bool>(0)); return;
    case dtype::uint8:
    case dtype::uint16:
    case dtype::uint32:
    case dtype::uint64: out.SetUint64(a.value<std::uint64_t>(0)); return;
    case dtype::int8:
    case dtype::int16:
    case dtype::int32:
    case dtype::int64: out.SetInt64(a.value<std::int64_t>(0)); return;
    case dtype::float32:
    case dtype::bfloat16:
    case dtype::float16: out.SetDouble(static_cast<double>(a.value<float>(0))); return;
    case dtype::float64: out.SetDouble(a.value<double>(0)); return;
    case dtype::int128: set_int128(out, int128_element(a)); return;
    case dtype::str: {
        // The evaluated array stays in a local until the text has been copied, because the string
        // view built below points into its bytes.
        const auto evaluated = nd::eval(a);
        const auto bytes = evaluated.data();
        set_string(out, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, allocator);
        return;
    }
    case dtype::bytes: {
        const auto evaluated = nd::eval(a);
        set_string(out, base::base64_encode(evaluated.data()), allocator);
        return;
    }
    case dtype::object: {
        const auto value = element_at(a, 0).evaluated().data();
        // Assignment between rapidjson values moves from the source, so an object held by the
        // array has to be copied, with the target's allocator.
        out.CopyFrom(value.value(), allocator);
        return;
    }
    case dtype::unknown:
        throw invalid_operation(fmt::format("Can't convert array of dtype '{}' to json", dtype_name(dtype::unknown)));
    }
    throw unknown_dtype();
}

} // namespace

void write_json(const array& a, rapidjson::Value& out, allocator_type& allocator)
{
    // An array without a value and an array holding null are different cases: the first becomes
    // {}, the second null.
    if (a.is_null()) {
        out.SetObject();
        return;
    }
    if (a.is_null_value()) {
        out.SetNull();
        return;
    }
    const auto shape = a.shape();
    // The dynamic marker has no extents either, so an empty shape alone does not prove that this
    // is a scalar.
    if (shape.empty() && !shape.is_dynamic()) {
        write_scalar(a, out, allocator);
        return;
    }
    // A bytes value is one array of its bytes: it is one JSON value (its
    // base64 text), not a list of one-byte values.
    if (a.dtype() == dtype::bytes && shape.size() == 1 && !shape.is_dynamic()) {
        write_scalar(a, out, allocator);
        return;
    }
    out.SetArray();
    const std::int64_t rows = shape.front();
    // Growing step by step could leave outgrown blocks in the pool, which frees its memory only as
    // a whole.
    if (rows > 0) {
        out.Reserve(static_cast<rapidjson::SizeType>(rows), allocator);
    }
    for (std::int64_t i = 0; i < rows; ++i) {
        rapidjson::Value element;
        // For shape (2, 3) this call sees a row of shape (3), whose own calls see the 0-d
        // elements, giving two lists of three values.
        write_json(a[static_cast<std::uint64_t>(i)], element, allocator);
        out.PushBack(element, allocator);
    }
}

} // namespace impl

namespace {

// As make_string_array, copying the text once.
array text_array(std::string_view text)
{
    if (text.size() <= array::max_inline_bytes) {
        return array::inline_value(dtype::str, text);
    }
    return impl::make_shared_string_array(std::string(text));
}

} // namespace

icm::const_json to_json(const array& a)
{
    // The written values live in the document's allocator, so the result shares ownership of the
    // document itself.
    auto document = std::make_shared<rapidjson::Document>();
    impl::write_json(a, *document, document->GetAllocator());
    return icm::const_json(std::shared_ptr<const rapidjson::Document>(std::move(document)));
}

array from_json(const icm::const_simd_json& value)
{
    using kind = icm::const_simd_json::kind_type;
    switch (value.kind()) {
    case kind::object: return impl::scalar_array::make_holder(dict(value));
    case kind::null: return impl::make_none_array(0, dtype::object);
    case kind::boolean: return array(value.get_bool());
    case kind::floating: return array(value.get_double());
    case kind::int64: return array(value.get_int64());
    case kind::uint64: return array(value.get_uint64());
    case kind::string: return text_array(value.get_string());
    case kind::array: return impl::make_json_array(value);
    }
    return array();
}

array from_json(const icm::const_json& value)
{
    using kind = icm::const_json::kind_type;
    switch (value.kind()) {
    case kind::object: return impl::scalar_array::make_holder(dict(value));
    case kind::null: return impl::make_none_array(0, dtype::object);
    case kind::false_value:
    case kind::true_value: return array(value.get_bool());
    case kind::number:
        if (value.is_double()) {
            return array(value.get_double());
        }
        // Whole numbers prefer int64: 7 becomes int64, and uint64 is left for values such as 2^63
        // that do not fit.
        if (value.is_int64()) {
            return array(value.get_int64());
        }
        return array(value.get_uint64());
    case kind::string: return text_array(value.get_string());
    case kind::array: {
        // The JSON array kind is built from the other JSON representation, so the value is written
        // out as text and parsed again. The cost grows with the size of the array, whereas the
        // overload above passes its value straight on.
        const auto text = value.dump();
        return impl::make_json_array(icm::parse_json(text));
    }
    }
    return array();
}

} // namespace nd
