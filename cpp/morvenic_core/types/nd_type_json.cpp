/*
 * Reads and writes the JSON form of an nd type: a scalar part, which is either a dtype or a set of
 * named fields, and a shape. The fields are themselves complete type documents, so reading and
 * writing both recurse through them. The writer emits the short keys, which the reader accepts
 * beside the long ones. The key "s" means the schema inside the scalar part but the shape at the
 * top level.
 */
#include <vector>

#include "morvenic_core/types/impl/json_values.hpp"
#include "morvenic_core/types/type_json.hpp"

namespace morvenic_core {

namespace {

nd::scalar_type read_scalar_type(const icm::const_simd_json& value)
{
    // A schema is looked for first, so it wins over a dtype when a document holds both.
    if (value.contains("s") || value.contains("schema")) {
        nd::type_schema fields;
        for (const auto& [name, field] : value.at("schema", "s").members()) {
            fields.add(std::string(name), nd_type_from_json(field));
        }
        return nd::make_schema_scalar(std::move(fields));
    }
    const icm::const_simd_json d = value.at("dtype", "d");
    // The dtype reader handles null itself; this test lets an empty object give unknown with the
    // same warning.
    if (d.is_null_or_empty_object()) {
        impl::warn_null_datatype();
        return nd::dtype::unknown;
    }
    return impl::read_dtype_value(d);
}

icm::shape read_shape(const icm::const_simd_json& document)
{
    std::optional<icm::const_simd_json> value = document.find("s");
    if (!value) {
        value = document.find("shape");
    }
    // The shape is optional: a missing or non-array value gives the default shape instead of an
    // error.
    if (!value || !value->is_array()) {
        return icm::shape();
    }
    std::vector<std::int64_t> extents;
    extents.reserve(value->array_size());
    for (const icm::const_simd_json extent : value->elements()) {
        extents.push_back(extent.get_int64());
    }
    return icm::shape(std::span<const std::int64_t>(extents));
}

icm::json write_shape(const icm::shape& s)
{
    icm::json extents = icm::json::array();
    // A dynamic shape has no list of extents to write, so the marker value stands alone in the
    // array.
    if (s.is_dynamic()) {
        extents.push_back(icm::json(icm::shape::dynamic_extent));
        return extents;
    }
    for (const std::int64_t extent : s) {
        extents.push_back(icm::json(extent));
    }
    return extents;
}

} // namespace

nd::type nd_type_from_json(const icm::const_simd_json& document)
{
    nd::scalar_type scalar = read_scalar_type(document.at("scalar_type", "t"));
    return nd::type(std::move(scalar), read_shape(document));
}

icm::json nd_type_to_json(const nd::type& t)
{
    icm::json scalar = icm::json::object();
    if (const nd::type_schema* fields = t.schema()) {
        icm::json members = icm::json::object();
        for (const auto& [name, field_type] : *fields) {
            members.set(name, nd_type_to_json(field_type));
        }
        scalar.set("s", std::move(members));
    } else {
        scalar.set("d", impl::write_dtype_value(t.dtype()));
    }
    icm::json document = icm::json::object();
    document.set("t", std::move(scalar));
    document.set("s", write_shape(t.shape()));
    return document;
}

} // namespace morvenic_core
