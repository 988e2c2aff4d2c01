/*
 * Serializes dictionary values to JSON text on writing and parses that text on reading. The sample
 * and batch writers share dict_value_to_text, so a value is stored alike by either path. The
 * readers differ: a sample is parsed by itself, while a batch is joined into one JSON array text
 * and parsed in a single pass. No step waits for other work, so results are handed back through
 * ready(), and the context is not used.
 */
#include <string>

#include <fmt/format.h>

#include "icm/json_wrapper/const_simd_json.hpp"
#include "morvenic_core/conversion/impl/kind_converters.hpp"
#include "morvenic_core/media/impl/media_tasks.hpp"
#include "morvenic_core/types/exceptions.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/json_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/values/dict.hpp"
#include "nd/values/eval.hpp"
#include "nd/values/json_conversion.hpp"

// Dictionaries are stored as their JSON text and read back as parsed
// dictionaries.
namespace morvenic_core::impl {

namespace {

[[noreturn]] void refuse_dict_dtype(nd::dtype d)
{
    throw exception(fmt::format("Array with dtype={} cannot be converted to dict.", nd::dtype_name(d)));
}

std::string text_of(const nd::array& str_value)
{
    const auto bytes = bytes_of(str_value);
    // The text is copied out while `bytes` is still in scope, so the returned string does not
    // depend on it.
    return std::string(bytes.as_string_view());
}

// One written value: object values become their JSON text.
nd::array dict_value_to_text(nd::array value)
{
    // Text is taken as already serialized and is not parsed here; the decoding functions parse it.
    if (is_none(value) || value.dtype() == nd::dtype::str) {
        return value;
    }
    if (value.dtype() != nd::dtype::object) {
        refuse_dict_dtype(value.dtype());
    }
    return nd::make_string_array(nd::dict_to_text(nd::element_at(value, 0)));
}

// One stored row as JSON text of one value.
std::string row_json_text(const nd::array& row)
{
    if (is_none(row)) {
        return "null";
    }
    if (row.dtype() == nd::dtype::object) {
        return nd::dict_to_text(nd::element_at(row, 0));
    }
    if (row.dtype() == nd::dtype::str) {
        auto text = text_of(row);
        // Each row must be one JSON value on its own, so that the rows
        // cannot run into each other when they are joined.
        (void)icm::parse_json(text);
        return text;
    }
    refuse_dict_dtype(row.dtype());
}

} // namespace

nd::array dict_rows_to_text(const nd::array& batch)
{
    const auto n = row_count(batch);
    icm::vector<nd::array> rows;
    rows.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        rows.push_back(dict_value_to_text(batch[i]));
    }
    // Rows may be texts of different lengths or none values, which a dynamic array holds side by
    // side.
    return nd::impl::make_dynamic_array(std::move(rows));
}

async::promise<nd::array> kind_convert_sample(const dict_type&, nd::array value, convert_context*)
{
    return ready(dict_value_to_text(std::move(value)));
}

async::promise<nd::array> kind_convert_batch(const dict_type&, nd::array batch, convert_context*)
{
    return ready(dict_rows_to_text(batch));
}

async::promise<nd::array> kind_decode_sample(const dict_type&, nd::array value, convert_context*)
{
    // An object value is already a dictionary and needs no parsing.
    if (is_none(value) || value.dtype() == nd::dtype::object) {
        return ready(std::move(value));
    }
    if (value.dtype() != nd::dtype::str) {
        refuse_dict_dtype(value.dtype());
    }
    return ready(nd::from_json(icm::parse_json(text_of(value))));
}

async::promise<nd::array> kind_decode_batch(const dict_type&, nd::array batch, convert_context*)
{
    const auto n = row_count(batch);
    std::string text = "[";
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i != 0) {
            text += ',';
        }
        // Element i of the array is row i, a none row included: a row {"a":1} followed by None
        // gives [{"a":1},null]. A batch without rows gives [].
        text += row_json_text(batch[i]);
    }
    text += ']';
    return ready(nd::impl::make_json_array(icm::parse_json(text)));
}

} // namespace morvenic_core::impl
