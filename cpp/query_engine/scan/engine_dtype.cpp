/*
 * Maps an engine type to the dtype its values are held in, through one switch over the logical
 * type id, and throws for an id that has no case.
 */
#include "query_engine/scan/engine_dtype.hpp"

#include "duckdb/common/exception.hpp"

namespace query_engine {

nd::dtype engine_dtype(const duckdb::LogicalType& type)
{
    using id = duckdb::LogicalTypeId;
    switch (type.id()) {
    case id::BOOLEAN: return nd::dtype::boolean;
    case id::TINYINT: return nd::dtype::int8;
    case id::SMALLINT: return nd::dtype::int16;
    case id::INTEGER:
    case id::DATE: return nd::dtype::int32;
    case id::BIGINT:
    case id::TIME:
    case id::TIMESTAMP_SEC:
    case id::TIMESTAMP_MS:
    case id::TIMESTAMP:
    case id::TIMESTAMP_NS:
    case id::TIMESTAMP_TZ:
    case id::HUGEINT: return nd::dtype::int64;
    case id::FLOAT: return nd::dtype::float32;
    case id::DOUBLE:
    case id::DECIMAL: return nd::dtype::float64;
    case id::CHAR:
    case id::UUID: return nd::dtype::str;
    // JSON shares the VARCHAR id and differs by its alias, so the id alone cannot decide here.
    case id::VARCHAR: return type.IsJSONType() ? nd::dtype::object : nd::dtype::str;
    case id::BLOB: return nd::dtype::bytes;
    case id::UTINYINT: return nd::dtype::uint8;
    case id::USMALLINT: return nd::dtype::uint16;
    case id::UINTEGER: return nd::dtype::uint32;
    case id::UBIGINT: return nd::dtype::uint64;
    default:
        // The type is rebuilt from its id, so the message leaves out parameters such as a list's
        // element type.
        throw duckdb::NotImplementedException("Unsupported DuckDB type: " + duckdb::LogicalType(type.id()).ToString());
    }
}

} // namespace query_engine
