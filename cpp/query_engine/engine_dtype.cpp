/*
 * Maps DuckDB logical types to array dtypes and measures the byte lengths of string vectors. The
 * two functions are independent and share no state. The type mapping is a switch that throws for
 * an id it does not list. The length kernel branches on the input's physical layout: constant and
 * flat vectors have direct paths, and every other layout goes through DuckDB's unified format.
 */
#include "query_engine/engine_dtype.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/string_type.hpp"

namespace query_engine {

nd::dtype engine_dtype(const duckdb::LogicalType& type)
{
    using duckdb::LogicalTypeId;
    switch (type.id()) {
    case LogicalTypeId::BOOLEAN:
        return nd::dtype::boolean;
    case LogicalTypeId::TINYINT:
        return nd::dtype::int8;
    case LogicalTypeId::SMALLINT:
        return nd::dtype::int16;
    case LogicalTypeId::INTEGER:
    // DuckDB stores a DATE as a 32-bit day count, hence the integer dtype.
    case LogicalTypeId::DATE:
        return nd::dtype::int32;
    case LogicalTypeId::BIGINT:
    // TIME and the timestamps are 64-bit counts in DuckDB; the dtype does not carry their unit, so
    // seconds and nanoseconds look alike here.
    case LogicalTypeId::TIME:
    case LogicalTypeId::TIMESTAMP_SEC:
    case LogicalTypeId::TIMESTAMP_MS:
    case LogicalTypeId::TIMESTAMP:
    case LogicalTypeId::TIMESTAMP_NS:
    case LogicalTypeId::TIMESTAMP_TZ:
    case LogicalTypeId::HUGEINT:
        return nd::dtype::int64;
    case LogicalTypeId::FLOAT:
        return nd::dtype::float32;
    case LogicalTypeId::DOUBLE:
    case LogicalTypeId::DECIMAL:
        return nd::dtype::float64;
    case LogicalTypeId::CHAR:
    case LogicalTypeId::UUID:
        return nd::dtype::str;
    case LogicalTypeId::VARCHAR:
        // DuckDB's JSON type is a VARCHAR with an alias, so the id alone cannot tell it from plain
        // text.
        return type.HasAlias() && type.GetAlias() == "JSON" ? nd::dtype::object : nd::dtype::str;
    case LogicalTypeId::BLOB:
        return nd::dtype::bytes;
    case LogicalTypeId::UTINYINT:
        return nd::dtype::uint8;
    case LogicalTypeId::USMALLINT:
        return nd::dtype::uint16;
    case LogicalTypeId::UINTEGER:
        return nd::dtype::uint32;
    case LogicalTypeId::UBIGINT:
        return nd::dtype::uint64;
    default:
        break;
    }
    throw duckdb::NotImplementedException("Unsupported DuckDB type: " + type.ToString());
}

void byte_length_kernel(duckdb::Vector& input, duckdb::idx_t count, duckdb::Vector& result)
{
    using duckdb::string_t;
    switch (input.GetVectorType()) {
    case duckdb::VectorType::CONSTANT_VECTOR: {
        result.SetVectorType(duckdb::VectorType::CONSTANT_VECTOR);
        // A constant vector holds one value for all rows, so `count` plays no part, and NULL must
        // be settled before the string is read.
        if (duckdb::ConstantVector::IsNull(input)) {
            duckdb::ConstantVector::SetNull(result, true);
            return;
        }
        *duckdb::ConstantVector::GetData<std::int64_t>(result) =
            static_cast<std::int64_t>(duckdb::ConstantVector::GetData<string_t>(input)->GetSize());
        return;
    }
    case duckdb::VectorType::FLAT_VECTOR: {
        result.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
        const auto* values = duckdb::FlatVector::GetData<string_t>(input);
        auto* lengths = duckdb::FlatVector::GetData<std::int64_t>(result);
        auto& validity = duckdb::FlatVector::Validity(input);
        // The result takes over the input's validity mask, so the loop only fills valid rows; the
        // length slots of NULL rows stay unwritten.
        duckdb::FlatVector::SetValidity(result, validity);
        for (duckdb::idx_t i = 0; i < count; ++i) {
            if (validity.RowIsValid(i)) {
                lengths[i] = static_cast<std::int64_t>(values[i].GetSize());
            }
        }
        return;
    }
    default:
        break;
    }
    duckdb::UnifiedVectorFormat format;
    // Dictionary and other layouts are read through a selection: row i lives at position sel[i].
    // With a selection of 2, 0, 2 the rows get the lengths of values 2, 0 and 2.
    input.ToUnifiedFormat(count, format);
    result.SetVectorType(duckdb::VectorType::FLAT_VECTOR);
    const auto* values = duckdb::UnifiedVectorFormat::GetData<string_t>(format);
    auto* lengths = duckdb::FlatVector::GetData<std::int64_t>(result);
    auto& out_validity = duckdb::FlatVector::Validity(result);
    for (duckdb::idx_t i = 0; i < count; ++i) {
        const auto at = format.sel->get_index(i);
        // Input validity is indexed by the selected position, output validity by the row; mixing
        // them would mark the wrong rows NULL.
        if (!format.validity.RowIsValid(at)) {
            out_validity.SetInvalid(i);
            continue;
        }
        lengths[i] = static_cast<std::int64_t>(values[at].GetSize());
    }
}

} // namespace query_engine
