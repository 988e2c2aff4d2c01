/*
 * Turns a finished engine query into named, typed columns, and single engine values into arrays.
 * When the query's collector has already converted the rows, those columns are returned as they
 * are; otherwise one builder per column is fed chunk after chunk and then finished into an array.
 * Column types are fixed from the engine's types before a row is read, and become nullable at the
 * end if a NULL row turned up. Builders that cannot read the engine's vectors directly come back
 * here for each cell, and nested lists recurse through the same value conversion.
 */
#include "query_engine/results/result_conversion.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/read_buffer.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/date.hpp"
#include "duckdb/common/types/time.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "duckdb/main/query_result.hpp"
#include "icm/json_wrapper/const_simd_json.hpp"
#include "nd/kinds/buffer_array.hpp"
#include "nd/kinds/dynamic_array.hpp"
#include "nd/kinds/none_array.hpp"
#include "nd/kinds/string_array.hpp"
#include "nd/kinds/vector_array.hpp"
#include "nd/values/dict.hpp"
#include "query_engine/results/result_collector.hpp"
#include "query_engine/results/result_columns.hpp"
#include "query_engine/scan/engine_dtype.hpp"

namespace query_engine {

namespace {

using id = duckdb::LogicalTypeId;

// The element type under every LIST level.
duckdb::LogicalType innermost_type(duckdb::LogicalType type)
{
    // LIST(LIST(INTEGER)) takes two passes and gives INTEGER; a type that is no list comes back
    // unchanged.
    while (type.id() == id::LIST) {
        type = duckdb::ListType::GetChildType(type);
    }
    return type;
}

// A NULL list carries the dtype of its innermost element, so a NULL INTEGER[][] is a none array of
// the INTEGER dtype.
nd::array null_of(const duckdb::LogicalType& type)
{
    return nd::impl::make_none_array(0, engine_dtype(innermost_type(type)));
}

// The stored integer of a temporal value (days, microseconds, or the
// timestamp's own unit), read without the engine's casts, which refuse
// dates and times as integers.
std::int64_t temporal_count(const duckdb::Value& v)
{
    switch (v.type().id()) {
    case id::DATE: return v.GetValueUnsafe<duckdb::date_t>().days;
    case id::TIME: return v.GetValueUnsafe<duckdb::dtime_t>().micros;
    // Every type but DATE and TIME is read as a timestamp here, so callers must pass temporal
    // values only. The unit is kept: one second after the epoch is 1000 as TIMESTAMP_MS and
    // 1000000 as TIMESTAMP.
    default: return v.GetValueUnsafe<duckdb::timestamp_t>().value;
    }
}

nd::array blob_array(const duckdb::Value& v)
{
    // The stored bytes are taken rather than `ToString`, which would escape the unprintable ones.
    const std::string& bytes = duckdb::StringValue::Get(v);
    return nd::make_buffer_array(base::read_buffer::copy_of(std::string_view(bytes)), nd::dtype::bytes);
}

// Calls `read` on each child, none of which may be NULL; `list_array` checks that before it comes
// here. An empty list gives an empty array that still has the element type T.
template <typename T>
nd::array typed_list(const duckdb::vector<duckdb::Value>& children, T (*read)(const duckdb::Value&))
{
    std::vector<T> values;
    values.reserve(children.size());
    for (const auto& child : children) {
        values.push_back(read(child));
    }
    return nd::impl::make_vector_array(std::move(values));
}

// Goes through the engine's cast, which matters where the stored type is not T: a HUGEINT must fit
// in 64 bits, and a DECIMAL becomes the nearest double, so long decimals lose digits.
template <typename T>
T plain(const duckdb::Value& v)
{
    return v.GetValue<T>();
}

// The narrowing loses nothing for a DATE, whose day count is 32 bits wide in the engine.
std::int32_t date_days(const duckdb::Value& v)
{
    return static_cast<std::int32_t>(temporal_count(v));
}
std::int64_t temporal(const duckdb::Value& v)
{
    return temporal_count(v);
}
// `std::vector<bool>` packs its elements into bits and has no contiguous values to hand over, so
// booleans in a list are collected as one byte each.
std::uint8_t bool_byte(const duckdb::Value& v)
{
    return v.GetValue<bool>() ? 1 : 0;
}
// Also serves UUIDs, which the engine stores as 128-bit integers: `ToString` gives their
// hyphenated text, where reading the stored value as a string would not work.
std::string text_of(const duckdb::Value& v)
{
    return v.ToString();
}
// The engine hands JSON over as its text; a result column of JSON holds
// objects, so each is parsed once here.
nd::dict json_of(const duckdb::Value& v)
{
    return nd::dict(icm::parse_json(duckdb::StringValue::Get(v)));
}

// A list without NULL elements and of scalar elements, as one typed array.
nd::array packed_list(const duckdb::LogicalType& element, const duckdb::vector<duckdb::Value>& children)
{
    switch (element.id()) {
    case id::BOOLEAN: return typed_list<std::uint8_t>(children, &bool_byte);
    case id::TINYINT: return typed_list<std::int8_t>(children, &plain<std::int8_t>);
    case id::SMALLINT: return typed_list<std::int16_t>(children, &plain<std::int16_t>);
    case id::INTEGER: return typed_list<std::int32_t>(children, &plain<std::int32_t>);
    case id::DATE: return typed_list<std::int32_t>(children, &date_days);
    case id::BIGINT:
    case id::HUGEINT: return typed_list<std::int64_t>(children, &plain<std::int64_t>);
    case id::TIME:
    case id::TIMESTAMP_SEC:
    case id::TIMESTAMP_MS:
    case id::TIMESTAMP:
    case id::TIMESTAMP_NS:
    case id::TIMESTAMP_TZ: return typed_list<std::int64_t>(children, &temporal);
    case id::FLOAT: return typed_list<float>(children, &plain<float>);
    case id::DOUBLE:
    case id::DECIMAL: return typed_list<double>(children, &plain<double>);
    case id::UTINYINT: return typed_list<std::uint8_t>(children, &plain<std::uint8_t>);
    case id::USMALLINT: return typed_list<std::uint16_t>(children, &plain<std::uint16_t>);
    case id::UINTEGER: return typed_list<std::uint32_t>(children, &plain<std::uint32_t>);
    case id::UBIGINT: return typed_list<std::uint64_t>(children, &plain<std::uint64_t>);
    case id::CHAR:
    case id::UUID:
    case id::VARCHAR:
        // JSON is a VARCHAR with an alias, so the type id alone does not tell them apart; this
        // test has to come before the plain text path.
        if (element.IsJSONType()) {
            icm::vector<nd::dict> objects;
            objects.reserve(children.size());
            for (const auto& child : children) {
                objects.push_back(json_of(child));
            }
            return nd::impl::make_vector_array(std::move(objects));
        }
        return typed_list<std::string>(children, &text_of);
    case id::BLOB: {
        icm::vector<nd::array> blobs;
        blobs.reserve(children.size());
        for (const auto& child : children) {
            blobs.push_back(blob_array(child));
        }
        return nd::impl::make_dynamic_array(std::move(blobs));
    }
    // Reached by the element type alone, so even an empty list of an unmapped type throws.
    default: throw_unsupported_type(element.id());
    }
}

nd::array list_array(const duckdb::Value& v)
{
    const auto element = duckdb::ListType::GetChildType(v.type());
    const auto& children = duckdb::ListValue::GetChildren(v);
    bool has_null = false;
    for (const auto& child : children) {
        has_null = has_null || child.IsNull();
    }
    // With INTEGER items, [1, 2, 3] is packed into one int32 array. [1, NULL, 3] has no packed
    // form and becomes a dynamic array of three arrays, the middle one a none array. Lists of
    // lists take the second way too, each inner list coming back here through `convert_value`.
    if (element.id() != id::LIST && !has_null) {
        return packed_list(element, children);
    }
    icm::vector<nd::array> converted;
    converted.reserve(children.size());
    for (const auto& child : children) {
        converted.push_back(convert_value(child));
    }
    return nd::impl::make_dynamic_array(std::move(converted));
}

} // namespace

void throw_unsupported_type(duckdb::LogicalTypeId id)
{
    throw duckdb::NotImplementedException("Unsupported DuckDB type: " + duckdb::LogicalType(id).ToString());
}

// Says nothing of NULLs: `finish_result_columns` adds that once the rows are known. The depth of a
// list is not kept either, so INTEGER[] and INTEGER[][] map to the same type of dynamic shape.
morvenic_core::type convert_column_type(const duckdb::LogicalType& type)
{
    switch (type.id()) {
    case id::CHAR:
    case id::UUID: return morvenic_core::type::make_text(morvenic_core::compression::null);
    case id::VARCHAR:
        if (type.IsJSONType()) {
            return morvenic_core::type(morvenic_core::dict_type{});
        }
        return morvenic_core::type::make_text(morvenic_core::compression::null);
    case id::BLOB: return morvenic_core::type::make_generic(nd::type(nd::dtype::bytes, icm::shape::dynamic()));
    case id::LIST:
        // A list of JSON holds one object per item, as a sequence of dicts does.
        if (duckdb::ListType::GetChildType(type).IsJSONType()) {
            return morvenic_core::type::make_sequence(morvenic_core::type(morvenic_core::dict_type{}));
        }
        return morvenic_core::type::make_generic(nd::type(engine_dtype(innermost_type(type)), icm::shape::dynamic()));
    default: return morvenic_core::type::make_generic(nd::type(engine_dtype(type), icm::shape{}));
    }
}

// NULL is handled first because the reads below need a value. `plain_list_rows` copies lists of
// plain numbers without coming here, and both kinds of rows end up in one column, so a change to
// how such lists convert must be made in both places.
nd::array convert_value(const duckdb::Value& v)
{
    const auto& type = v.type();
    if (v.IsNull()) {
        return null_of(type);
    }
    switch (type.id()) {
    case id::BOOLEAN: return nd::array(v.GetValue<bool>());
    case id::TINYINT: return nd::array(v.GetValue<std::int8_t>());
    case id::SMALLINT: return nd::array(v.GetValue<std::int16_t>());
    case id::INTEGER: return nd::array(v.GetValue<std::int32_t>());
    case id::DATE: return nd::array(date_days(v));
    case id::BIGINT:
    case id::HUGEINT: return nd::array(v.GetValue<std::int64_t>());
    case id::TIME:
    case id::TIMESTAMP_SEC:
    case id::TIMESTAMP_MS:
    case id::TIMESTAMP:
    case id::TIMESTAMP_NS:
    case id::TIMESTAMP_TZ: return nd::array(temporal_count(v));
    case id::FLOAT: return nd::array(v.GetValue<float>());
    case id::DOUBLE:
    case id::DECIMAL: return nd::array(v.GetValue<double>());
    case id::UTINYINT: return nd::array(v.GetValue<std::uint8_t>());
    case id::USMALLINT: return nd::array(v.GetValue<std::uint16_t>());
    case id::UINTEGER: return nd::array(v.GetValue<std::uint32_t>());
    case id::UBIGINT: return nd::array(v.GetValue<std::uint64_t>());
    case id::CHAR:
    case id::UUID:
    case id::VARCHAR:
        if (type.IsJSONType()) {
            // The empty shape makes this a single object rather than a list of one.
            return nd::impl::make_vector_array_with_shape(icm::vector<nd::dict>{json_of(v)}, icm::shape{});
        }
        return nd::make_string_array(v.ToString());
    case id::BLOB: return blob_array(v);
    case id::LIST: return list_array(v);
    default: throw_unsupported_type(type.id());
    }
}

// Names and types are filled in step, so index c means the same column in both, and `names` must
// be at least as long as `types`. Two columns called id become id and id_1.
std::shared_ptr<materialized_columns> columns_without_rows(const std::vector<std::string>& names,
                                                           const std::vector<duckdb::LogicalType>& types)
{
    auto out = std::make_shared<materialized_columns>();
    std::unordered_set<std::string> taken;
    for (std::size_t c = 0; c < types.size(); ++c) {
        out->types.push_back(convert_column_type(types[c]));
        out->names.push_back(unique_column_name(names[c], taken));
    }
    return out;
}

std::shared_ptr<materialized_columns> materialize_result(duckdb::QueryResult& result)
{
    // Must come first: the rows of such a result were never kept by the engine, so there is
    // nothing to scan or fetch below.
    if (auto converted = converted_columns(result)) {
        return converted;
    }
    // Runs before the builders are made, as they accept only types that `convert_column_type`
    // maps; an unsupported type throws here, before any row is read.
    auto out = columns_without_rows(result.names, result.types);
    const auto count = result.ColumnCount();
    std::vector<std::unique_ptr<result_column_builder>> builders;
    builders.reserve(count);
    for (duckdb::idx_t c = 0; c < count; ++c) {
        builders.push_back(make_result_column_builder(result.types[c]));
    }
    const auto append = [&](duckdb::DataChunk& chunk) {
        const auto rows = chunk.size();
        for (duckdb::idx_t c = 0; c < count; ++c) {
            builders[c]->append(chunk.data[c], rows);
        }
        // Counted once per chunk, not per column: chunks of 2048, 2048 and 500 rows give 4596.
        out->row_count += static_cast<std::int64_t>(rows);
    };
    // A failed result has no collection to read, so it goes to `Fetch` along with streamed
    // results.
    if (result.type == duckdb::QueryResultType::MATERIALIZED_RESULT && !result.HasError()) {
        // The collected rows are read in place, through one chunk for the
        // whole scan, instead of a chunk made for every fetch.
        auto& collection = result.Cast<duckdb::MaterializedQueryResult>().Collection();
        for (auto& builder : builders) {
            builder->reserve(collection.Count());
        }
        duckdb::ColumnDataScanState state;
        duckdb::DataChunk chunk;
        collection.InitializeScan(state);
        collection.InitializeScanChunk(state, chunk);
        while (collection.Scan(state, chunk) && chunk.size() > 0) {
            append(chunk);
        }
    } else {
        while (auto chunk = result.Fetch()) {
            if (chunk->size() == 0) {
                break;
            }
            append(*chunk);
        }
    }
    finish_result_columns(*out, builders);
    return out;
}

void finish_result_columns(materialized_columns& columns,
                           const std::vector<std::unique_ptr<result_column_builder>>& builders)
{
    // A result without rows keeps its names and types but gets no arrays, so `row_count` must be
    // set before this call.
    if (columns.row_count == 0) {
        return;
    }
    for (std::size_t c = 0; c < builders.size(); ++c) {
        // Asked before `finish`, which hands the rows over and clears the NULL marks of a scalar
        // builder; asked afterwards, a column of 5, NULL, 7 would look free of NULLs and keep its
        // plain type.
        if (builders[c]->saw_null()) {
            columns.types[c] = morvenic_core::type::make_nullable(columns.types[c]);
        }
        // Arrays are stored under the column's name, which is why the names have to be unique.
        columns.columns.emplace(columns.names[c], builders[c]->finish());
    }
}

} // namespace query_engine
