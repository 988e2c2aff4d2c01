/*
 * Converts metadata dictionaries between named arrays and the two JSON forms a record may hold.
 * The base64 pair passes each value through the array serialiser, while the plain pair goes
 * through ordinary JSON and rebuilds lists recursively. Both readers let the last of a repeated
 * key win.
 */
#include "morvlog/operations/metadata_values.hpp"

#include "icm/json_wrapper/const_json.hpp"
#include "icm/vector.hpp"
#include "nd/files/serialize.hpp"
#include "nd/kinds/array_makers.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/values/json_conversion.hpp"

namespace morvenic::impl::metadata_values {

namespace {

// Recurses once per nesting level: [[1,2],[3]] becomes a joined array of two joined arrays, with
// the scalars as the innermost pieces.
nd::array rebuilt(const icm::const_simd_json& value)
{
    if (!value.is_array()) {
        return nd::from_json(value);
    }
    // Handled apart so that the join below gets at least one piece.
    if (value.size() == 0) {
        return nd::make_empty_array(nd::dtype::object, icm::shape{0});
    }
    icm::vector<nd::array> pieces;
    for (const auto& element : value.elements()) {
        pieces.push_back(rebuilt(element));
    }
    return nd::impl::make_dynamic_array(std::move(pieces));
}

} // namespace

icm::json to_base64_object(const std::map<std::string, nd::array>& data)
{
    auto out = icm::json::object();
    for (const auto& [key, value] : data) {
        out.set(key, icm::json(boost::json::value(nd::to_base64(value))));
    }
    return out;
}

std::map<std::string, nd::array> from_base64_object(const icm::const_simd_json& object)
{
    std::map<std::string, nd::array> data;
    for (const auto& [key, value] : object.members()) {
        data.insert_or_assign(std::string(key), nd::from_base64(value));
    }
    return data;
}

icm::json to_plain_object(const std::map<std::string, nd::array>& data)
{
    auto out = icm::json::object();
    for (const auto& [key, value] : data) {
        // Goes through text to turn the array library's JSON value into an icm::json.
        out.set(key, icm::json::parse(nd::to_json(value).dump()));
    }
    return out;
}

std::map<std::string, nd::array> from_plain_object(const icm::const_simd_json& object)
{
    std::map<std::string, nd::array> data;
    for (const auto& [key, value] : object.members()) {
        data.insert_or_assign(std::string(key), rebuilt(value));
    }
    return data;
}

} // namespace morvenic::impl::metadata_values
