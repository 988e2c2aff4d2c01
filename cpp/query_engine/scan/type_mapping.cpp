/*
 * Turns a column's type into the DuckDB type the engine sees. Nullable wrappers come off first,
 * then text, dict and media kinds are settled by kind alone. What remains is built from its
 * element dtype, wrapped in one LIST per dimension. An unmapped dtype throws, an error that a
 * column settled by its kind never reaches.
 */
#include "query_engine/scan/type_mapping.hpp"

#include <string>

#include "duckdb/common/exception.hpp"
#include "nd/values/dtype.hpp"
#include "nd/values/type.hpp"

namespace query_engine {

namespace {

using duckdb::LogicalType;

LogicalType element_logical_type(nd::dtype d)
{
    switch (d) {
    case nd::dtype::boolean: return LogicalType::BOOLEAN;
    case nd::dtype::uint8: return LogicalType::UTINYINT;
    case nd::dtype::uint16: return LogicalType::USMALLINT;
    case nd::dtype::uint32: return LogicalType::UINTEGER;
    case nd::dtype::uint64: return LogicalType::UBIGINT;
    case nd::dtype::int8: return LogicalType::TINYINT;
    case nd::dtype::int16: return LogicalType::SMALLINT;
    case nd::dtype::int32: return LogicalType::INTEGER;
    case nd::dtype::int64: return LogicalType::BIGINT;
    // Both 16-bit floats widen to FLOAT, which represents their values exactly.
    case nd::dtype::float32:
    case nd::dtype::bfloat16:
    case nd::dtype::float16: return LogicalType::FLOAT;
    case nd::dtype::float64: return LogicalType::DOUBLE;
    case nd::dtype::str: return LogicalType::VARCHAR;
    case nd::dtype::object: return json_logical_type();
    case nd::dtype::bytes: return LogicalType::BLOB;
    case nd::dtype::int128: return LogicalType::HUGEINT;
    // Leaves the switch for the throw below, so an unmapped dtype never yields a type.
    case nd::dtype::unknown: break;
    }
    throw duckdb::NotImplementedException("Unsupported morvenic dtype for DuckDB mapping: " +
                                          std::string(nd::dtype_name(d)));
}

} // namespace

LogicalType json_logical_type()
{
    LogicalType json(duckdb::LogicalTypeId::VARCHAR);
    // The alias changes the type's name only; values are still held as strings.
    json.SetAlias("JSON");
    return json;
}

LogicalType to_logical_type(const morvenic_core::type& type)
{
    // Nullable wrappers add nothing the engine needs; unwrap them in a loop.
    const morvenic_core::type* current = &type;
    while (const auto* nullable = current->get_if<morvenic_core::nullable_type>()) {
        current = nullable->inner.get();
    }
    using morvenic_core::type_kind;
    switch (current->kind()) {
    case type_kind::text: return LogicalType::VARCHAR;
    case type_kind::dict: return json_logical_type();
    case type_kind::image:
    case type_kind::bmask:
    case type_kind::smask:
    case type_kind::link:
    case type_kind::video:
    case type_kind::medical:
    case type_kind::audio:
    case type_kind::mesh: return LogicalType::BLOB;
    default: break;
    }
    // A sequence of arrays of no fixed rank holds a list of such arrays, each
    // at least a list itself: the rank its element type gives is unknown.
    if (const auto* sequence = current->get_if<morvenic_core::sequence_type>();
        sequence != nullptr && sequence->inner->kind() == type_kind::generic &&
        sequence->inner->element_type().shape().is_dynamic()) {
        // The recursive call gives the inner array one LIST level, so int32 elements end as
        // LIST(LIST(INTEGER)).
        return LogicalType::LIST(to_logical_type(*sequence->inner));
    }
    const nd::type element = current->element_type();
    LogicalType result = element_logical_type(element.dtype());
    const icm::shape& shape = element.shape();
    // An unknown rank counts as one level. A fixed rank of 2 over float32 gives LIST(LIST(FLOAT)),
    // and rank 0 leaves the bare element type.
    const std::size_t levels = shape.is_dynamic() ? 1 : shape.ndim();
    for (std::size_t i = 0; i < levels; ++i) {
        // Only the rank survives: a LIST carries no extent, so shapes 3x4 and 5x6 map alike.
        result = LogicalType::LIST(result);
    }
    return result;
}

} // namespace query_engine
